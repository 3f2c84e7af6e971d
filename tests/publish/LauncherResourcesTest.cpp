// The launcher made the publisher's: icon files read (PNG and DIB images, 1 to 64, 1 to 256 pixels)
// and refused with what is wrong; the icon replaced in both forms (the group keeps its name, the
// images get ids 1..N in the file's order, no old image is left); the version resource built to
// the format's rules (lengths, 32-bit alignment of every child) and read back; its settings and
// defaults, and the settings refused.
#include <gtest/gtest.h>

#include <map>

#include <zlib.h>

#include "publish/IconResources.h"
#include "publish/LauncherPackage.h"
#include "publish/VersionResource.h"
#include "rtl/Files.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"

using namespace azip;

namespace {

// Appends the low 16 bits, low byte first, as the icon format and DIB headers store numbers. It
// takes a uint32_t so that callers can pass sizes and counts; bits above the sixteenth are
// dropped.
void Put16(TBytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); }
void Put32(TBytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }
// PNG stores numbers high byte first, unlike the little-endian helpers above: 13 becomes 00 00 00
// 0D.
void PutBig32(TBytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
// Reads back what Put16 wrote. There is no range check, so the caller must know that `at + 1` lies
// inside the bytes.
uint16_t U16(const TBytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t U32(const TBytes& b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// A DIB icon image: BITMAPINFOHEADER (its height counting the mask), then the bitfield masks when
// they are outside the header, the palette, pixels and mask, all that the header says.
TBytes DibImage(int width, int height, uint16_t bits, uint32_t compression = 0, uint32_t colorsUsed = 0, uint8_t shade = 0) {
  TBytes b;
  Put32(b, 40), Put32(b, static_cast<uint32_t>(width)), Put32(b, static_cast<uint32_t>(2 * height)), Put16(b, 1), Put16(b, bits);
  Put32(b, compression);
  for (int i = 0; i < 3; ++i) Put32(b, 0);
  Put32(b, colorsUsed), Put32(b, 0);
  if (compression == 3) b.insert(b.end(), 12, 0xFF);
  const uint32_t colors = colorsUsed != 0 ? colorsUsed : bits <= 8 ? 1u << bits : 0;
  b.insert(b.end(), 4 * colors, 0x33);
  b.insert(b.end(), static_cast<size_t>((width * bits + 31) / 32 * 4 * height), shade);
  b.insert(b.end(), static_cast<size_t>((width + 31) / 32 * 4 * height), 0);
  return b;
}
TBytes Dib(int width, int height, uint8_t shade) { return DibImage(width, height, 32, 0, 0, shade); }

// A PNG's chunk: length, type, data, CRC (all big-endian).
void PutChunk(TBytes& b, const char* type, const TBytes& data) {
  PutBig32(b, static_cast<uint32_t>(data.size()));
  const size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  PutBig32(b, static_cast<uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))));
}

// A PNG as far as the icon reader looks: signature, IHDR, IDAT (its pixels not a real image's) and
// IEND.
TBytes Png(uint32_t width, uint32_t height) {
  TBytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  TBytes header;
  PutBig32(header, width), PutBig32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  PutChunk(b, "IHDR", header);
  PutChunk(b, "IDAT", {0x78, 0x9C, 1, 2});
  PutChunk(b, "IEND", {});
  return b;
}

struct Image {
  int width, height;  // as the directory entry says (256 written as 0)
  TBytes data;
};

// Lays out a 6-byte header, one 16-byte entry per image, then the image data. The entry's size is
// what the caller claims and is not taken from the data, which lets a test make the two disagree.
// Type 1 is an icon; the cursor case passes 2.
TBytes IconFile(const std::vector<Image>& images, uint16_t type = 1) {
  TBytes b;
  Put16(b, 0), Put16(b, type), Put16(b, static_cast<uint32_t>(images.size()));
  // The data starts after the whole directory. For kThreeImages the offsets come out as 6 + 48 =
  // 54, then 54 + 1128 = 1182, then 1182 + 4264 = 5446.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const Image& i : images) {
    // The cast to a byte turns 256 into 0, which is how the format writes that size.
    b.push_back(static_cast<uint8_t>(i.width)), b.push_back(static_cast<uint8_t>(i.height)), b.push_back(0), b.push_back(0);
    Put16(b, 1), Put16(b, 32), Put32(b, static_cast<uint32_t>(i.data.size())), Put32(b, offset);
    offset += static_cast<uint32_t>(i.data.size());
  }
  // The data must follow in the same order as the entries, since their offsets were summed in that
  // order.
  for (const Image& i : images) b.insert(b.end(), i.data.begin(), i.data.end());
  return b;
}

// The images are 1128, 4264 and 37 bytes long and the file they make is 5483. The messages
// expected in RefusesWhatIsNotAnIcon contain these numbers, so a change here changes those too.
// Different shades and sizes make a swapped image show.
const std::vector<Image> kThreeImages = {{16, 16, Dib(16, 16, 0x11)}, {32, 32, Dib(32, 32, 0x22)}, {256, 256, Png(256, 256)}};

TEST(IconFileTest, ReadsDibAndPngImagesInTheFilesOrder) {
  const auto images = ReadIconFile(IconFile(kThreeImages), u"app.ico");
  ASSERT_EQ(images.size(), 3u);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(images[i].Data, kThreeImages[i].data);
    // Both sides are single bytes, so the 256-pixel image is compared as 0.
    EXPECT_EQ(images[i].Width, static_cast<uint8_t>(kThreeImages[i].width));
    EXPECT_EQ(images[i].BitCount, 32);
  }
  std::vector<Image> many;
  // Fills the file up to the limit itself, the largest count that is still accepted;
  // SixtyFiveImages below tests one more.
  for (int i = 1; i <= kMaxIconImages; ++i) many.push_back({i, i, Dib(i, i, 0)});
  EXPECT_EQ(ReadIconFile(IconFile(many), u"many.ico").size(), 64u) << "64 images, 1 to 64 pixels";
}

// `file` is a function so that each faulty file is built when its case runs. `message` leaves out
// the file name, which the loop puts in front.
struct IconFault {
  const char* name;
  std::function<TBytes()> file;
  const char16_t* message;
};

TEST(IconFileTest, RefusesWhatIsNotAnIcon) {
  const TBytes good = IconFile(kThreeImages);
  const std::vector<IconFault> cases = {
      {"Empty", [] { return TBytes(); }, u"the file is empty"},
      {"Truncated", [&] { return TBytes(good.begin(), good.begin() + 4); }, u"the file is too short for an icon directory"},
      {"Cursor", [] { return IconFile({{16, 16, Dib(16, 16, 0)}}, 2); }, u"not an icon file (no icon directory)"},
      {"AnExecutable", [] { return TBytes{'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0}; }, u"not an icon file (no icon directory)"},
      {"NoImages", [] { return IconFile({}); }, u"it lists 0 images; an icon holds 1 to 64"},
      {"SixtyFiveImages",
       [] {
         std::vector<Image> many(65, {1, 1, Dib(1, 1, 0)});
         return IconFile(many);
       },
       u"it lists 65 images; an icon holds 1 to 64"},
      {"CountDoesNotMatch",
       [&] {
         TBytes b = IconFile({{16, 16, Dib(16, 16, 0)}});
         b.resize(6 + 16 + 10);
         b[4] = 3;
         return b;
       },
       u"its directory counts 3 images but holds 1 entries"},
      {"ImageCutOff", [&] { return TBytes(good.begin(), good.end() - 5); },
       u"image 3 (61 bytes at 5446) lies outside the file's 5502 bytes"},
      {"ImageOffsetPastTheEnd",
       [&] {
         TBytes b = good;
         b[6 + 16 + 12 + 3] = 0x7F;
         return b;
       },
       u"image 2 (4264 bytes at 2130707614) lies outside the file's 5507 bytes"},
      {"ImageOverTheDirectory",
       [&] {
         TBytes b = good;
         b[6 + 12] = 0, b[6 + 13] = 0;
         return b;
       },
       u"image 1 (1128 bytes at 0) overlaps the icon directory, which takes the file's first 54 bytes"},
      {"EmptyImage", [] { return IconFile({{16, 16, {}}}); }, u"image 1 is empty"},
      {"NeitherPngNorDib", [] { return IconFile({{16, 16, TBytes(100, 0x41)}}); }, u"image 1 is neither a PNG nor a DIB"},
      {"PngWithoutHeader",
       [] {
         TBytes png = Png(16, 16);
         png[12] = 'X';
         return IconFile({{16, 16, png}});
       },
       u"image 1 is a damaged PNG (no IHDR header)"},
      {"DibBitCount", [] {
         TBytes dib = Dib(16, 16, 0);
         dib[14] = 7;
         return IconFile({{16, 16, dib}});
       },
       u"image 1 is a damaged DIB (planes or bit count)"},
      {"TooLarge", [] { return IconFile({{0, 0, Png(512, 512)}}); }, u"image 1 is 512x512 pixels; icons are 1 to 256 a side"},
      {"EntryDisagrees", [] { return IconFile({{16, 16, Dib(32, 32, 0)}}); },
       u"image 1 is 32x32 pixels but its entry says 16x16"},
      // A PNG's chunks lie within the image, from IHDR through IDAT to IEND.
      {"PngCut",
       [] {
         TBytes png = Png(32, 32);
         png.resize(45);  // into the IDAT chunk
         return IconFile({{32, 32, png}});
       },
       u"image 1 is a damaged PNG (a chunk of 4 bytes at 33 runs past the image's 45 bytes)"},
      {"PngWithoutIend",
       [] {
         TBytes png = Png(32, 32);
         png.resize(png.size() - 12);
         return IconFile({{32, 32, png}});
       },
       u"image 1 is a damaged PNG (it ends before its IEND chunk)"},
      {"PngWithoutIdat",
       [] {
         TBytes png = Png(32, 32);
         png.erase(png.begin() + 33, png.begin() + 49);
         return IconFile({{32, 32, png}});
       },
       u"image 1 is a damaged PNG (no IDAT chunk)"},
      {"PngChunkLengthPastFourGigabytes",
       [] {
         TBytes png = Png(32, 32);
         png[33] = 0xFF, png[34] = 0xFF, png[35] = 0xFF, png[36] = 0xF0;
         return IconFile({{32, 32, png}});
       },
       u"image 1 is a damaged PNG (a chunk of 4294967280 bytes at 33 runs past the image's 61 bytes)"},
      {"PngHeaderOfWrongLength",
       [] {
         TBytes png = Png(32, 32);
         png[11] = 12;
         return IconFile({{32, 32, png}});
       },
       u"image 1 is a damaged PNG (no IHDR header)"},
      // A DIB holds what its header says: pixels, palette and mask.
      {"DibOf8BitsCut",
       [] {
         TBytes dib = DibImage(32, 32, 8);
         dib.resize(100);
         return IconFile({{32, 32, dib}});
       },
       u"image 1 is a damaged DIB: 32x32 at 8 bits takes 2216 bytes with its palette and mask, and it has 100"},
      {"DibHeaderAlone",
       [] {
         TBytes dib = Dib(32, 32, 0);
         dib.resize(62);
         return IconFile({{32, 32, dib}});
       },
       u"image 1 is a damaged DIB: 32x32 at 32 bits takes 4264 bytes with its palette and mask, and it has 62"},
      {"DibWithoutItsMask",
       [] {
         TBytes dib = DibImage(24, 24, 24);
         dib.resize(dib.size() - 4 * 24);
         return IconFile({{24, 24, dib}});
       },
       u"image 1 is a damaged DIB: 24x24 at 24 bits takes 1864 bytes with its palette and mask, and it has 1768"},
      {"DibPaletteLongerThanTheImage",
       [] {
         TBytes dib = DibImage(16, 16, 8);
         dib[35] = 1;  // biClrUsed 0x01000000
         return IconFile({{16, 16, dib}});
       },
       u"image 1 is a damaged DIB: 16x16 at 8 bits takes 67109224 bytes with its palette and mask, and it has 1384"},
      {"DibBitfieldsWithoutMasks",
       [] {
         TBytes dib = DibImage(16, 16, 32, 3);
         dib.resize(dib.size() - 12);
         return IconFile({{16, 16, dib}});
       },
       u"image 1 is a damaged DIB: 16x16 at 32 bits takes 1140 bytes with its palette and mask, and it has 1128"},
      // Compressed DIBs make no icon.
      {"DibRle8", [] { return IconFile({{32, 32, DibImage(32, 32, 8, 1)}}); },
       u"image 1 is a DIB of 8 bits compressed with BI_RLE8; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)"},
      {"DibRle4", [] { return IconFile({{32, 32, DibImage(32, 32, 4, 2)}}); },
       u"image 1 is a DIB of 4 bits compressed with BI_RLE4; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)"},
      {"DibBitfieldsAt24Bits", [] { return IconFile({{32, 32, DibImage(32, 32, 24, 3)}}); },
       u"image 1 is a DIB of 24 bits compressed with BI_BITFIELDS; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)"},
      {"DibPng", [] { return IconFile({{32, 32, DibImage(32, 32, 32, 5)}}); },
       u"image 1 is a DIB of 32 bits compressed with BI_PNG; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)"},
      {"DibUnknownCompression", [] { return IconFile({{32, 32, DibImage(32, 32, 32, 0x4000)}}); },
       u"image 1 is a DIB of 32 bits compressed with compression 16384; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 "
       u"bits)"},
  };
  for (const IconFault& c : cases) {
    SCOPED_TRACE(c.name);
    const TBytes file = c.file();
    testsupport::ExpectThrows<EIconFileError>([&] { ReadIconFile(file, u"dir/app.ico"); }, String(u"dir/app.ico: ") + c.message);
  }
}

TEST(IconFileTest, AcceptsEveryImageLayoutOfIcons) {
  const struct {
    const char* name;
    Image image;
  } cases[] = {
      {"Dib1Bit", {32, 32, DibImage(32, 32, 1)}},
      {"Dib4Bits", {16, 16, DibImage(16, 16, 4)}},
      {"Dib8BitsShortPalette", {32, 32, DibImage(32, 32, 8, 0, 16)}},
      {"Dib16BitsBitfields", {16, 16, DibImage(16, 16, 16, 3)}},
      {"Dib24BitsOddRows", {24, 24, DibImage(24, 24, 24)}},
      {"Dib32BitsBitfields", {48, 48, DibImage(48, 48, 32, 3)}},
      {"Dib32BitsOneColumn", {1, 1, DibImage(1, 1, 32)}},
      {"DibWithBytesAfterIt", {16, 16, [] { TBytes d = Dib(16, 16, 0); d.resize(d.size() + 7); return d; }()}},
      {"PngWithMoreChunks", {48, 48, [] {
         TBytes png = Png(48, 48);
         TBytes text;
         PutChunk(text, "tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'});
         png.insert(png.begin() + 33, text.begin(), text.end());
         return png;
       }()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto images = ReadIconFile(IconFile({c.image}), u"app.ico");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].Data, c.image.data);
  }
}

// ResourcesOf: the resources of the image in `bytes` (the appended form's package after it is
// beyond the image and not read).
std::vector<TPeResource> ResourcesOf(const TBytes& bytes) {
  rtl::TReadOnlyMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  return ReadResources(stream, ReadPeHeaders(stream));
}

// The pointers refer into `resources`, so the caller must keep that vector alive and unchanged
// while using them. The tests hold it in a local variable for this reason.
std::vector<const TPeResource*> OfType(const std::vector<TPeResource>& resources, uint16_t type) {
  std::vector<const TPeResource*> found;
  // Resource types are either numbers or names; the empty text makes this match the numbered type.
  for (const TPeResource& r : resources)
    if (r.Type == TResourceId{type, {}}) found.push_back(&r);
  return found;
}

TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// Runs the publishing steps in order: plan a folder of two small files, check the launcher for the
// form, write the package to memory. An empty `resources` leaves the launcher's icon as it is.
// Errors from each step pass through to the caller, which NeedsOneIconToReplace relies on.
TBytes PackTiny(TPackageForm form, const TLauncherResources& resources, const char* fixture = "tiny.exe") {
  testsupport::ScratchFolder folder;
  folder.Write("Corvella.exe", "viewer");
  folder.Write("execonfig.xml", "<config><title><![CDATA[Book]]></title></config>");
  TPackOptions options;
  options.Store = true;
  options.FirstNames = {u"execonfig.xml", u"Corvella.exe"};
  const TPackPlan plan = PlanFolder(folder.Path(), options);
  const TBytes launcherBytes = ReadFile(rtl::PathCombine(rtl::FromUtf8(BRISOLT_PE_FIXTURES), rtl::FromUtf8(fixture)));
  rtl::TReadOnlyMemoryStream launcher(launcherBytes.data(), static_cast<int64_t>(launcherBytes.size()));
  CheckLauncher(launcher, form);
  rtl::TBytesStream output;
  WriteLauncher(launcher, plan, form, output, {}, resources);
  return output.Bytes();
}

TEST(LauncherIconTest, ReplacesTheGroupAndEveryImageInBothForms) {
  TLauncherResources resources;
  resources.Icon = ReadIconFile(IconFile(kThreeImages), u"app.ico");
  for (TPackageForm form : {pfAppended, pfResource}) {
    SCOPED_TRACE(form == pfAppended ? "appended" : "resource");
    const auto after = ResourcesOf(PackTiny(form, resources));
    const auto groups = OfType(after, kRtGroupIcon);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->Name.Text, u"MAINICON") << "the group keeps its name";
    EXPECT_EQ(groups[0]->Language, 0x409);
    const TBytes& group = groups[0]->Data;
    // A group entry in a resource takes 14 bytes, not the file's 16, because a 2-byte image id
    // replaces the 4-byte offset. Three images need 6 + 42 = 48 bytes.
    ASSERT_EQ(group.size(), 6u + 14 * 3);
    EXPECT_EQ(U16(group, 2), 1);
    EXPECT_EQ(U16(group, 4), 3);
    const auto icons = OfType(after, kRtIcon);
    // The tiny launcher starts with two images, as the next test shows, so three means that the
    // old ones were replaced and not added to.
    ASSERT_EQ(icons.size(), 3u) << "the old images are gone";
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const size_t entry = 6 + 14 * i;
      EXPECT_EQ(group[entry], static_cast<uint8_t>(kThreeImages[i].width));
      EXPECT_EQ(U32(group, entry + 8), kThreeImages[i].data.size());
      // The id follows the 4-byte data size at entry + 8 and is what links the group to its
      // RT_ICON resource.
      const uint16_t id = U16(group, entry + 12);
      EXPECT_EQ(id, i + 1);
      // Looks the image up by the id in the group, as a system would, so the test does not depend
      // on the order in which the resources are listed.
      const auto image = std::find_if(icons.begin(), icons.end(), [&](const TPeResource* r) { return r->Name.Number == id; });
      ASSERT_NE(image, icons.end());
      EXPECT_EQ((*image)->Data, kThreeImages[i].data);
    }
    EXPECT_EQ(OfType(after, kRtVersion).size(), 1u);
  }
}

TEST(LauncherIconTest, NeedsOneIconToReplace) {
  TLauncherResources resources;
  resources.Icon = ReadIconFile(IconFile(kThreeImages), u"app.ico");
  testsupport::ExpectThrows<EPublishError>([&] { PackTiny(pfResource, resources, "tiny-no-icon.exe"); },
                                           u"Cannot change the launcher's resources: The launcher has 0 icons (RT_GROUP_ICON "
                                           u"resources); one was expected");
  // The same fixture with no icon set: the check for a single group applies when there is an icon
  // to put in.
  const auto kept = ResourcesOf(PackTiny(pfResource, {}, "tiny.exe"));
  EXPECT_EQ(OfType(kept, kRtIcon).size(), 2u) << "without an icon file the launcher's stays";
}

// TVersionNode: one node of a version resource, read back with every length and alignment checked.
struct TVersionNode {
  String Key;
  // 1 marks a text value, whose stored length counts 16-bit characters; with 0 the length counts
  // bytes.
  uint16_t Type = 0;
  TBytes Value;
  std::vector<TVersionNode> Children;
};

// Reads a node and, by recursion, its children. `at` counts from the start of the resource, which
// the alignment is measured from, and `end` is where the parent ends. The checks are EXPECTs
// because ASSERT cannot be used in a function that returns a value.
TVersionNode ReadNode(const TBytes& b, size_t at, size_t end) {
  EXPECT_EQ(at % 4, 0u) << "every node starts on a 32-bit boundary";
  const uint16_t length = U16(b, at);
  const uint16_t valueLength = U16(b, at + 2);
  TVersionNode node;
  node.Type = U16(b, at + 4);
  EXPECT_LE(at + length, end) << "a node within its parent";
  size_t p = at + 6;
  for (; U16(b, p) != 0; p += 2) node.Key.push_back(static_cast<char16_t>(U16(b, p)));
  // Steps over the key's terminator and rounds up to 4. The root's key has 15 characters, so it
  // ends at 6 + 30 = 36 and the value starts at 40.
  p = (p + 2 + 3) / 4 * 4;
  // "Us" with its terminator has a stored length of 3 and takes 6 bytes.
  const size_t valueBytes = node.Type == 1 ? valueLength * 2u : valueLength;
  node.Value.assign(b.begin() + static_cast<ptrdiff_t>(p), b.begin() + static_cast<ptrdiff_t>(p + valueBytes));
  p = (p + valueBytes + 3) / 4 * 4;
  while (p < at + length) {
    node.Children.push_back(ReadNode(b, p, at + length));
    // A child's length does not include the padding after it, so the next one is found by rounding
    // up: a child at 92 of length 70 ends at 162 and its sibling starts at 164.
    p = (p + U16(b, p) + 3) / 4 * 4;
  }
  return node;
}

// StringsOf: the strings of a version resource whose string table and translation are in
// `language` (code page 1200, Unicode).
std::map<String, String> StringsOf(const TBytes& resource, std::array<uint32_t, 4>* fixed = nullptr, uint16_t language = 0x0409) {
  const char16_t hex[] = u"0123456789ABCDEF";
  String tableKey;
  for (int shift = 12; shift >= 0; shift -= 4) tableKey.push_back(hex[(language >> shift) & 0xF]);
  tableKey += u"04B0";
  const TVersionNode root = ReadNode(resource, 0, resource.size());
  EXPECT_EQ(U16(resource, 0), resource.size()) << "the root's length is the resource's";
  EXPECT_EQ(root.Key, u"VS_VERSION_INFO");
  EXPECT_EQ(root.Value.size(), 52u);
  EXPECT_EQ(U32(root.Value, 0), 0xFEEF04BDu);
  if (fixed)
    for (size_t i = 0; i < 4; ++i) (*fixed)[i] = U32(root.Value, 8 + 4 * i);
  std::map<String, String> strings;
  EXPECT_EQ(root.Children.size(), 2u);
  for (const TVersionNode& child : root.Children) {
    if (child.Key == u"StringFileInfo") {
      EXPECT_EQ(child.Children.size(), 1u);
      EXPECT_EQ(child.Children.at(0).Key, tableKey);
      for (const TVersionNode& s : child.Children.at(0).Children) {
        EXPECT_EQ(s.Type, 1);
        String text;
        for (size_t i = 0; i + 1 < s.Value.size(); i += 2) text.push_back(static_cast<char16_t>(U16(s.Value, i)));
        EXPECT_EQ(text.back(), u'\0') << "a string's value counts its terminator";
        text.pop_back();
        strings[s.Key] = text;
      }
    } else {
      EXPECT_EQ(child.Key, u"VarFileInfo");
      EXPECT_EQ(child.Children.at(0).Key, u"Translation");
      EXPECT_EQ(child.Children.at(0).Value, (TBytes{static_cast<uint8_t>(language), static_cast<uint8_t>(language >> 8), 0xB0, 0x04}));
    }
  }
  return strings;
}

TEST(VersionResourceTest, DefaultsAreThePublishersNeverOurs) {
  const TVersionInfo info = MakeVersionInfo({}, u"我的书", u"Book.exe");
  std::array<uint32_t, 4> fixed{};
  const auto strings = StringsOf(VersionResourceData(info), &fixed, 0x0804);
  EXPECT_EQ(strings, (std::map<String, String>{{u"FileDescription", u"我的书"}, {u"OriginalFilename", u"Book.exe"}, {u"ProductName", u"我的书"}}));
  EXPECT_EQ(fixed, (std::array<uint32_t, 4>{}));
}

TEST(VersionResourceTest, SettingsAndFixedVersions) {
  const std::vector<String> settings = {u"CompanyName=Ünïcode 公司", u"FileVersion=1.2.3.4", u"ProductVersion=7.65535",
                                        u"Comments=a=b", u"FileDescription=", u"LegalCopyright=x", u"LegalCopyright=© 2026",
                                        u"InternalName=odd", u"LegalTrademarks=tm", u"OriginalFilename=Own.exe", u"ProductName=P"};
  const TVersionInfo info = MakeVersionInfo(settings, u"Title", u"Book.exe");
  std::array<uint32_t, 4> fixed{};
  const auto strings = StringsOf(VersionResourceData(info), &fixed);
  EXPECT_EQ(strings, (std::map<String, String>{{u"CompanyName", u"Ünïcode 公司"}, {u"FileVersion", u"1.2.3.4"},
                                               {u"ProductVersion", u"7.65535"}, {u"Comments", u"a=b"},
                                               {u"LegalCopyright", u"© 2026"}, {u"InternalName", u"odd"},
                                               {u"LegalTrademarks", u"tm"}, {u"OriginalFilename", u"Own.exe"}, {u"ProductName", u"P"}}))
      << "an empty value leaves the key out; the last setting of a key wins";
  EXPECT_EQ(fixed, (std::array<uint32_t, 4>{0x00010002, 0x00030004, 0x0007FFFF, 0x00000000}));
}

TEST(VersionResourceTest, FixedVersionsFromTheLeadingNumbers) {
  const struct {
    const char* name;
    const char16_t* text;
    std::array<uint16_t, 4> fixed;
    bool warned;
  } cases[] = {
      {"Exact", u"1.2.3.4", {1, 2, 3, 4}, false},
      {"ThreeNumbers", u"3.1.4", {3, 1, 4, 0}, false},
      {"TwoNumbers", u"7.65535", {7, 65535, 0, 0}, false},
      {"TextAfter", u"1.2.3.4-beta", {1, 2, 3, 4}, false},
      {"SpacesAround", u" 1.2.3.4 ", {1, 2, 3, 4}, false},
      {"FifthNumber", u"1.2.3.4.5", {1, 2, 3, 4}, false},
      {"ReleaseCandidate", u"2.0-rc1", {2, 0, 0, 0}, false},
      {"LeadingZeros", u"01.002.0000000000003.4", {1, 2, 3, 4}, false},
      {"TrailingDot", u"1.2.", {1, 2, 0, 0}, false},
      {"OneNumber", u"2024 edition", {}, true},
      {"Prefixed", u"v1.2.3", {}, true},
      {"NoNumber", u"beta", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const String key : {u"FileVersion", u"ProductVersion"}) {
      const TVersionInfo info = MakeVersionInfo({key + u"=" + c.text}, u"T", u"B.exe");
      EXPECT_EQ(key == u"FileVersion" ? info.FileVersion : info.ProductVersion, c.fixed);
      EXPECT_EQ(StringsOf(VersionResourceData(info)).at(key), c.text) << "the string as given";
      const String warning = key + u" \"" + c.text + u"\" does not start with a version number (a.b.c.d): its fixed version stays 0.0.0.0";
      EXPECT_EQ(info.Warnings, c.warned ? std::vector<String>{warning} : std::vector<String>{});
    }
  }
}

TEST(VersionResourceTest, LanguageGivenOrFromTheTitlesScript) {
  const struct {
    const char* name;
    const char16_t* title;
    uint16_t language;
  } cases[] = {
      {"Latin", u"My Book", 0x0409},
      {"Empty", u"", 0x0409},
      {"Digits", u"2026", 0x0409},
      {"Han", u"我的书", 0x0804},
      {"LatinFirstThenHan", u"Book 我的书", 0x0409},
      {"HanFirstThenLatin", u"我的书 My Book", 0x0804},
      {"JapaneseWithKanji", u"日本の本", 0x0411},
      {"ChineseWithKatakanaMiddleDot", u"山间小站・第一版", 0x0804},
      {"KoreanWithHanja", u"韓國 책", 0x0412},
      {"Cyrillic", u"Книга", 0x0419},
      {"Greek", u"Βιβλίο", 0x0408},
      {"Hebrew", u"ספר", 0x040D},
      {"Arabic", u"كتاب", 0x0401},
      {"Thai", u"หนังสือ", 0x041E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LanguageOfScript(c.title), c.language);
    const TVersionInfo info = MakeVersionInfo({}, c.title, u"B.exe");
    EXPECT_EQ(info.Language, c.language);
    StringsOf(VersionResourceData(info), nullptr, c.language);
  }
  EXPECT_EQ(MakeVersionInfo({u"ProductName=Книга"}, u"", u"B.exe").Language, 0x0419) << "no title: the product's name";
  const TVersionInfo given = MakeVersionInfo({}, u"我的书", u"B.exe", 0x0404);
  EXPECT_EQ(given.Language, 0x0404);
  StringsOf(VersionResourceData(given), nullptr, 0x0404);

  for (const char16_t* text : {u"0804", u"0c0a", u"FFFF", u"0000"})
    EXPECT_EQ(ParseVersionLanguage(text), static_cast<uint16_t>(std::stoul(rtl::ToUtf8(text), nullptr, 16)));
  for (const char16_t* text : {u"804", u"08040", u"0x80", u"zh-CN", u"", u"08 4"})
    testsupport::ExpectThrows<EVersionInfoError>(
        [&] { ParseVersionLanguage(text); },
        u"--version-language takes a language id of 4 hex digits (0409 English, 0804 Chinese), not \"" + String(text) + u"\"");
}

TEST(VersionResourceTest, RefusesMoreThanItsLengthsHold) {
  // The title goes in twice: 16,000 characters fit, 17,000 do not.
  const TVersionInfo fits = MakeVersionInfo({}, String(16000, u'x'), u"B.exe");
  EXPECT_EQ(StringsOf(VersionResourceData(fits)).at(u"ProductName").size(), 16000u);
  testsupport::ExpectThrows<EVersionInfoError>([] { VersionResourceData(MakeVersionInfo({}, String(17000, u'x'), u"B.exe")); },
                                               u"the version information would take 68352 bytes, and a version resource holds at most 65535");
  testsupport::ExpectThrows<EVersionInfoError>(
      [] { VersionResourceData(MakeVersionInfo({u"Comments=" + String(100000, u'x')}, u"T", u"B.exe")); },
      u"the version information would take 200380 bytes, and a version resource holds at most 65535");
}

TEST(VersionResourceTest, RefusedSettings) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"Company=Us",
       u"--version-info: unknown key \"Company\" (known: CompanyName, FileDescription, FileVersion, InternalName, "
       u"LegalCopyright, LegalTrademarks, OriginalFilename, ProductName, ProductVersion, Comments)"},
      {u"companyname=Us",
       u"--version-info: unknown key \"companyname\" (known: CompanyName, FileDescription, FileVersion, InternalName, "
       u"LegalCopyright, LegalTrademarks, OriginalFilename, ProductName, ProductVersion, Comments)"},
      {u"CompanyName", u"--version-info takes KEY=VALUE, not \"CompanyName\""},
      {u"FileVersion=1.65536.0.0", u"FileVersion \"1.65536.0.0\": 65536 is over 65535, the largest number a version holds"},
      {u"ProductVersion=99999.1", u"ProductVersion \"99999.1\": 99999 is over 65535, the largest number a version holds"},
      {u"FileVersion=1.2.3.7000000000", u"FileVersion \"1.2.3.7000000000\": 7000000000 is over 65535, the largest number a version holds"},
      {u"FileVersion=1.2.3.70000-beta", u"FileVersion \"1.2.3.70000-beta\": 70000 is over 65535, the largest number a version holds"},
      {u"FileVersion=0000070000.1", u"FileVersion \"0000070000.1\": 0000070000 is over 65535, the largest number a version holds"},
      {u"CompanyName=a\nb", u"--version-info CompanyName: a version string cannot hold control characters (a tab aside)"},
      {u"FileVersion=1.2\r", u"--version-info FileVersion: a version string cannot hold control characters (a tab aside)"},
      {u"Comments=\x1B[31mred", u"--version-info Comments: a version string cannot hold control characters (a tab aside)"},
      {u"LegalCopyright=a\x7F", u"--version-info LegalCopyright: a version string cannot hold control characters (a tab aside)"},
  };
  for (const auto& [setting, message] : cases) {
    SCOPED_TRACE(rtl::ToUtf8(setting));
    testsupport::ExpectThrows<EVersionInfoError>([&] { CheckVersionSetting(setting); }, message);
    testsupport::ExpectThrows<EVersionInfoError>([&] { MakeVersionInfo({setting}, u"T", u"B.exe"); }, message);
  }
}

TEST(VersionResourceTest, EveryPackedLauncherGetsOne) {
  // The tiny launcher's own "version" is a stand-in; it is replaced under its name and language.
  for (TPackageForm form : {pfAppended, pfResource}) {
    TLauncherResources resources;
    resources.Version = MakeVersionInfo({u"CompanyName=Us"}, u"Book", u"Book.exe");
    const auto after = ResourcesOf(PackTiny(form, resources));
    const auto versions = OfType(after, kRtVersion);
    ASSERT_EQ(versions.size(), 1u);
    // Number 1 and language 0x409 are those of the launcher's own version resource, so the count
    // of one above means it was replaced and not joined by a second.
    EXPECT_EQ(versions[0]->Name.Number, 1);
    EXPECT_EQ(versions[0]->Language, 0x409);
    EXPECT_EQ(StringsOf(versions[0]->Data).at(u"CompanyName"), u"Us");
  }
}

}  // namespace
