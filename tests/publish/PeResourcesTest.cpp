// The PE32 editor: an image whose MORVAPAK resource is replaced by data of many sizes parses back
// with a consistent section table (aligned, in order, no overlaps, the relocations moved whole),
// SizeOfImage, SizeOfInitializedData, resource and relocation directories, checksum, and the new
// data where the resource tree says; every other byte of every other section is unchanged. Under
// Wine the system's checksum function and its image loader agree. Images the editor cannot keep
// valid are refused with what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "publish/PeResources.h"
#include "rtl/Files.h"
#include "tests/support/ExpectThrows.h"

#ifdef _WIN32
#include <windows.h>
#include <imagehlp.h>
#endif

using namespace azip;

namespace {

// Loads the whole file into memory, so the tests can edit or damage a copy and never touch the
// file itself. The buffer is sized from the stream first, and an empty file gives an empty array.
TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// The folder comes from the build as the macro BRISOLT_PE_FIXTURES, so the tests do not depend on
// the working directory.
String Fixture(const char* name) { return rtl::PathCombine(rtl::FromUtf8(BRISOLT_PE_FIXTURES), rtl::FromUtf8(name)); }

// A linear congruential generator with a fixed seed, keeping the top byte of each step. The same
// size gives the same bytes in every run, and a shorter pattern is the beginning of a longer one.
// Size 0 gives an empty array.
TBytes Pattern(size_t size) {
  TBytes data(size);
  uint32_t x = 0x12345678;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  return data;
}

// Runs the edit in its required order: the constructor leaves the target positioned at DataStart,
// the caller streams the new data from there, and Finish completes the image. The bytes are taken
// only after Finish. The checks are EXPECT rather than ASSERT because a gtest ASSERT returns
// without a value and so cannot stand in a function that returns one.
TBytes Replaced(const TBytes& image, const TBytes& data) {
  rtl::TReadOnlyMemoryStream source(image.data(), static_cast<int64_t>(image.size()));
  rtl::TBytesStream target;
  TResourceReplacement edit(source, target, kRtRcData, u"MORVAPAK");
  EXPECT_EQ(target.Position(), edit.DataStart());
  EXPECT_EQ(edit.DataStart() % 8, 0);
  target.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  edit.Finish();
  return target.Bytes();
}

// The name labels failures and becomes part of the temporary file name in the system test, so it
// must suit a file name and differ between images.
struct Image {
  const char* name;
  String path;
};

// The images that the editor must accept. The launcher takes part only when the build defines
// BRISOLT_LAUNCHER; otherwise the tests run on the two tiny fixtures.
std::vector<Image> Images() {
  std::vector<Image> images = {{"Tiny", Fixture("tiny.exe")}, {"TinyResourcesLast", Fixture("tiny-last.exe")}};
#ifdef BRISOLT_LAUNCHER
  images.push_back({"Launcher", rtl::FromUtf8(BRISOLT_LAUNCHER)});
#endif
  return images;
}

// Rounds up to a multiple of a: with a = 0x1000, 0x3800 becomes 0x4000 and 0x4000 stays as it is.
// The 64-bit argument keeps sums of two 32-bit header fields from wrapping. The alignment must not
// be zero.
int64_t AlignUp(int64_t v, uint32_t a) { return (v + a - 1) / a * a; }

// CheckEdited: `edited` is `original` with `data` as its MORVAPAK resource, and valid; with
// `rebuilt`, its resource section was written anew, so only the other sections keep their bytes.
void CheckEdited(const TBytes& original, const TBytes& edited, const TBytes& data, bool rebuilt = false) {
  // Both images are parsed afresh from their bytes, so the checks rest on what was written and not
  // on what the editor holds in memory. Below, `a` and `ra` belong to the original, `h` and `r` to
  // the edited image.
  rtl::TReadOnlyMemoryStream before(original.data(), static_cast<int64_t>(original.size()));
  rtl::TReadOnlyMemoryStream after(edited.data(), static_cast<int64_t>(edited.size()));
  const TPeHeaders a = ReadPeHeaders(before);
  const TPeHeaders h = ReadPeHeaders(after);
  // Fatal on a mismatch, because the loops below use one index for both section tables.
  ASSERT_EQ(h.Sections.size(), a.Sections.size());
  EXPECT_EQ(h.FileSize, h.ImageEnd()) << "nothing after the last section";

  // The section table: aligned, in address and file order, without overlaps.
  for (size_t i = 0; i < h.Sections.size(); ++i) {
    const TPeSection& s = h.Sections[i];
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Name, a.Sections[i].Name);
    EXPECT_EQ(s.VirtualAddress % h.SectionAlignment, 0u);
    EXPECT_EQ(s.PointerToRawData % h.FileAlignment, 0u);
    EXPECT_EQ(s.SizeOfRawData % h.FileAlignment, 0u);
    if (i > 0) {
      const TPeSection& p = h.Sections[i - 1];
      // A section takes up the larger of its virtual and raw sizes, rounded up to
      // SectionAlignment. One at 0x2000 with size 0x1800 ends at 0x3800, so the next may start at
      // 0x4000 at the earliest.
      EXPECT_GE(s.VirtualAddress, AlignUp(int64_t{p.VirtualAddress} + std::max(p.VirtualSize, p.SizeOfRawData), h.SectionAlignment));
      // A section without raw data takes up no room in the file, so its file pointer says nothing
      // about order.
      if (s.SizeOfRawData > 0 && p.SizeOfRawData > 0) {
        EXPECT_GE(s.PointerToRawData, p.PointerToRawData + p.SizeOfRawData);
      }
    }
  }
  const TPeSection& last = h.Sections.back();
  EXPECT_EQ(h.SizeOfImage, AlignUp(int64_t{last.VirtualAddress} + std::max(last.VirtualSize, last.SizeOfRawData), h.SectionAlignment));

  // The resource tree finds the new data, in the resource section, which the directory covers.
  const auto found = FindResourceData(after, h, kRtRcData, u"morvapak");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Size, data.size());
  EXPECT_EQ(ReadResourceBytes(after, h, *found), data);
  const TPeDataDirectory& tree = h.DataDirectories[kResourceDirectoryIndex];
  const int rsrc = h.SectionOf(tree.VirtualAddress);
  ASSERT_GE(rsrc, 0);
  const TPeSection& r = h.Sections[static_cast<size_t>(rsrc)];
  EXPECT_EQ(h.SectionOf(found->DataRva), rsrc);
  // The directory and the new data must both end exactly where the section's VirtualSize ends.
  // This pins the data as the last thing in the section, with no stale tail counted after it.
  EXPECT_EQ(int64_t{tree.VirtualAddress} + tree.Size, int64_t{r.VirtualAddress} + r.VirtualSize);
  EXPECT_EQ(int64_t{found->DataRva} + found->Size, int64_t{r.VirtualAddress} + r.VirtualSize);
  const TPeSection& ra = a.Sections[static_cast<size_t>(rsrc)];
  // The masked bit is the PE flag for a writable section. It must be clear after the edit even if
  // the original had it set, while the other flags carry over.
  EXPECT_EQ(r.Characteristics, ra.Characteristics & ~0x80000000u) << "the grown resource section is read-only";
  // The difference is taken in 64 bits because it is negative when the new data is smaller than
  // the old. Raw sizes are compared, so growth within the same file alignment unit changes neither
  // side.
  EXPECT_EQ(int64_t{h.SizeOfInitializedData} - a.SizeOfInitializedData, int64_t{r.SizeOfRawData} - ra.SizeOfRawData);

  // Every other section's bytes are unchanged, wherever it now lies; the relocations follow theirs.
  for (size_t i = 0; i < h.Sections.size(); ++i) {
    if (static_cast<int>(i) == rsrc) continue;
    const TPeSection& s = h.Sections[i];
    const TPeSection& o = a.Sections[i];
    SCOPED_TRACE(s.Name);
    // Must be fatal: the comparison below reads this many bytes from both images, and a different
    // size could run past the end of the original.
    ASSERT_EQ(s.SizeOfRawData, o.SizeOfRawData);
    EXPECT_TRUE(std::equal(edited.begin() + s.PointerToRawData, edited.begin() + s.PointerToRawData + s.SizeOfRawData,
                           original.begin() + o.PointerToRawData));
  }
  const TPeDataDirectory& relocations = h.DataDirectories[kRelocationDirectoryIndex];
  const TPeDataDirectory& oldRelocations = a.DataDirectories[kRelocationDirectoryIndex];
  EXPECT_EQ(relocations.Size, oldRelocations.Size);
  // A zero address means that the image has no relocation directory, so there is no section to
  // look up.
  if (oldRelocations.VirtualAddress != 0) {
    const int moved = h.SectionOf(relocations.VirtualAddress);
    ASSERT_GE(moved, 0);
    // The section may have moved to make room, but the directory must keep its offset within it.
    // If .reloc went from 0x3000 to 0x13000, a directory at its start would have offset 0 both
    // times.
    EXPECT_EQ(relocations.VirtualAddress - h.Sections[static_cast<size_t>(moved)].VirtualAddress,
              oldRelocations.VirtualAddress - a.Sections[static_cast<size_t>(moved)].VirtualAddress);
  }
  // The tree and the other resources are unchanged but for the data entry's address and size.
  for (uint32_t i = 0; !rebuilt && i < ra.VirtualSize; ++i) {
    const int64_t at = int64_t{r.PointerToRawData} + i;
    // A data entry begins with the 4-byte address and the 4-byte size, the two fields an edit
    // changes. The code page and reserved field after them are still compared.
    if (at >= found->EntryFileOffset && at < found->EntryFileOffset + 8) continue;
    ASSERT_EQ(edited[static_cast<size_t>(at)], original[ra.PointerToRawData + i]) << "resource section byte " << i;
  }
  EXPECT_EQ(h.CheckSum, PeChecksum(after, h));
}

// The parameter is the size of the new data in bytes.
class PeReplaceTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PeReplaceTest, ParsesBackWithTheNewData) {
  const TBytes data = Pattern(GetParam());
  for (const Image& image : Images()) {
    SCOPED_TRACE(image.name);
    const TBytes original = ReadFile(image.path);
    CheckEdited(original, Replaced(original, data), data);
  }
}

// The sizes cover empty data, lengths that are not multiples of 8, both sides of 4 KiB, and data
// of 1 MiB and more that pushes later sections far along. The generator makes names such as
// Bytes4096, since gtest allows no punctuation in them.
INSTANTIATE_TEST_SUITE_P(Sizes, PeReplaceTest, ::testing::Values(0, 1, 15, 4095, 4096, 0x100000, 0x100000 + 3, 5 << 20),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "Bytes" + std::to_string(info.param); });

TEST(PeChecksumTest, AgreesWithTheLinker) {
  // The linker writes the checksum of the images it makes; the tiny images have Python's.
  for (const Image& image : Images()) {
    SCOPED_TRACE(image.name);
    rtl::TFileStream file(image.path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    const TPeHeaders headers = ReadPeHeaders(file);
    // A zero field would mean that no checksum was stored, leaving nothing to compare with.
    EXPECT_NE(headers.CheckSum, 0u);
    EXPECT_EQ(PeChecksum(file, headers), headers.CheckSum);
  }
}

TEST(PeReplaceTest, TwiceInARowKeepsOneResource) {
  // An edited image edited again: the second data replaces the first, and the image stays valid.
  const TBytes original = ReadFile(Fixture("tiny.exe"));
  const TBytes first = Replaced(original, Pattern(3000));
  const TBytes data = Pattern(70000);
  const TBytes second = Replaced(first, data);
  // The first edit is the baseline here, so its own output must parse too. Pattern(3000) is the
  // beginning of Pattern(70000), so the byte comparison in CheckEdited also holds where the second
  // data lies over the first.
  CheckEdited(first, second, data);
}

TEST(PeRebuildTest, AWrittenTreeHoldsEveryResourceAndTheNewData) {
  // The tree written anew from the image's own resources, one more added: all found again, the
  // streamed one with the new data last, and the image as valid as after a plain replacement.
  const TBytes data = Pattern(70001);
  for (const Image& image : Images()) {
    SCOPED_TRACE(image.name);
    const TBytes original = ReadFile(image.path);
    rtl::TReadOnlyMemoryStream source(original.data(), static_cast<int64_t>(original.size()));
    std::vector<TPeResource> resources = ReadResources(source, ReadPeHeaders(source));
    // The added resource has a text type and a numeric name, so the written tree must hold both
    // kinds of identifier.
    resources.push_back({TResourceId{0, u"ADDED"}, TResourceId{7, {}}, 0x409, 0, TBytes{1, 2, 3}});
    rtl::TBytesStream target;
    // With a resource list the tree is built from that list. The MORVAPAK entry in it supplies the
    // key and code page, while its content comes from what is streamed into the target afterwards.
    TResourceReplacement edit(source, target, kRtRcData, u"MORVAPAK", resources);
    target.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    edit.Finish();
    const TBytes edited = target.Bytes();
    CheckEdited(original, edited, data, true);
    rtl::TReadOnlyMemoryStream after(edited.data(), static_cast<int64_t>(edited.size()));
    const std::vector<TPeResource> found = ReadResources(after, ReadPeHeaders(after));
    // Equal counts, together with every expected key being found below, show that nothing was lost
    // or added; keys cannot repeat, as the constructor refuses duplicates.
    ASSERT_EQ(found.size(), resources.size());
    for (const TPeResource& r : resources) {
      // Resources are matched by type, name and language because the rebuilt tree may list them in
      // another order.
      const auto same = std::find_if(found.begin(), found.end(), [&](const TPeResource& f) {
        return f.Type == r.Type && f.Name == r.Name && f.Language == r.Language;
      });
      ASSERT_NE(same, found.end());
      const bool streamed = r.Type == TResourceId{kRtRcData, {}} && r.Name == TResourceId{0, u"MORVAPAK"};
      EXPECT_EQ(same->Data, streamed ? data : r.Data);
      EXPECT_EQ(same->CodePage, r.CodePage);
    }
  }
}

// Repeating the first resource gives two entries with one key, which a resource tree cannot tell
// apart. The refusal must come before anything reaches the target.
TEST(PeRebuildTest, RefusesTwoResourcesOfOneKey) {
  const TBytes original = ReadFile(Fixture("tiny.exe"));
  rtl::TReadOnlyMemoryStream source(original.data(), static_cast<int64_t>(original.size()));
  std::vector<TPeResource> resources = ReadResources(source, ReadPeHeaders(source));
  resources.push_back(resources.front());
  rtl::TBytesStream target;
  testsupport::ExpectThrows<EPeFormatError>([&] { TResourceReplacement edit(source, target, kRtRcData, u"MORVAPAK", resources); },
                                            u"Two resources of one type, name and language");
  EXPECT_EQ(target.Size(), 0);
}

// One image the editor must refuse, with the full text of the expected error.
struct RefusalCase {
  const char* name;
  const char* fixture;
  const char16_t* message;
};

const RefusalCase kRefusals[] = {
    {"BytesAfterTheImage", "tiny-overlay.exe", u"The image has bytes after its last section (a signature or appended data)"},
    {"ResourcesNotLast", "tiny-not-last.exe", u"The resource section is not the image's last section"},
    {"NoSuchResource", "tiny-no-package.exe", u"The image has no resource MORVAPAK"},
};

TEST(PeRefusalTest, ImagesTheEditCannotKeepValid) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    rtl::TFileStream source(Fixture(c.fixture), rtl::fmOpenRead | rtl::fmShareDenyWrite);
    rtl::TBytesStream target;
    testsupport::ExpectThrows<EPeFormatError>([&] { TResourceReplacement edit(source, target, kRtRcData, u"MORVAPAK"); },
                                              c.message);
    // Check must refuse with the same message as the constructor, but needs no target. It runs on
    // the stream the failed constructor has already read from, so it cannot rely on the position
    // being at the start.
    testsupport::ExpectThrows<EPeFormatError>([&] { TResourceReplacement::Check(source, kRtRcData, u"MORVAPAK"); }, c.message);
    EXPECT_EQ(target.Size(), 0) << "nothing written before the checks pass";
  }
}

// Where the tiny images keep the fields the damaged cases change: the optional header at 0x98, the
// section table (.text, .rsrc, .reloc) after its 16 data directories.
constexpr size_t kSectionAlignment = 0x98 + 32;
// The PE signature is at 0x80; its 4 bytes and the 20-byte file header put the optional header at
// 0x98. FileAlignment is 36 bytes into it, at 0xBC.
constexpr size_t kFileAlignment = 0x98 + 36;
constexpr size_t kSizeOfImage = 0x98 + 56;
// The PE32 optional header has 96 fixed bytes, then 16 directories of 8 bytes, so the section
// table starts at 0x178 and each entry takes 40 bytes. Offset 8 is VirtualSize and 12 is
// VirtualAddress: SectionField(1, 8), the VirtualSize of .rsrc, is at 0x1A8.
constexpr size_t SectionField(size_t section, size_t offset) { return 0x98 + 96 + 16 * 8 + 40 * section + offset; }
// Writes in little-endian order, as PE headers are stored: 0x3000 becomes 00 30 00 00. The four
// bytes must lie within the array.
void Put32(TBytes& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(PeRefusalTest, MalformedHeaders) {
  const TBytes tiny = ReadFile(Fixture("tiny.exe"));
  // The change is applied to a private copy of the tiny image, and the message is that of the
  // first check that the result fails.
  struct Damage {
    const char* name;
    std::function<void(TBytes&)> apply;
    const char16_t* message;
  };
  // Where a case changes two fields, the second keeps another rule satisfied: the gap case moves
  // .reloc to 0x5000 and raises SizeOfImage to 0x6000, so only adjacency is broken.
  // PeOffsetPastEnd sets the top byte of the 32-bit header offset at 0x3C, turning 0x80 into
  // 0x7F000080. In OverlappingSections, .rsrc at 0x2000 with size 0x1800 ends at 0x3800, so .reloc
  // should start at 0x4000.
  const std::vector<Damage> cases = {
      {"Empty", [](TBytes& b) { b.clear(); }, u"Not a valid PE32 image: the DOS header lies outside the file"},
      {"NoMz", [](TBytes& b) { b[0] = 'X'; }, u"Not a valid PE32 image: no MZ signature"},
      {"PeOffsetPastEnd", [](TBytes& b) { b[0x3F] = 0x7F; }, u"Not a valid PE32 image: the PE header lies outside the file"},
      {"NoPeSignature", [](TBytes& b) { b[0x80] = 'X'; }, u"Not a valid PE32 image: no PE signature"},
      {"Pe32Plus", [](TBytes& b) { b[0x98] = 0x0B, b[0x99] = 0x02; }, u"Not a valid PE32 image: not a 32-bit (PE32) image"},
      {"CutInTheOptionalHeader", [](TBytes& b) { b.resize(0x100); }, u"Not a valid PE32 image: the optional header lies outside the file"},
      {"SectionPastTheEnd", [](TBytes& b) { b.resize(0x700); }, u"Not a valid PE32 image: the raw data of section .rsrc lies outside the file"},
      {"ZeroFileAlignment", [](TBytes& b) { Put32(b, kFileAlignment, 0); },
       u"Not a valid PE32 image: FileAlignment 0 is not a power of two from 512 to 65536"},
      {"FileAlignmentOne", [](TBytes& b) { Put32(b, kFileAlignment, 1); },
       u"Not a valid PE32 image: FileAlignment 1 is not a power of two from 512 to 65536"},
      {"FileAlignmentNotAPowerOfTwo", [](TBytes& b) { Put32(b, kFileAlignment, 0x300); },
       u"Not a valid PE32 image: FileAlignment 768 is not a power of two from 512 to 65536"},
      {"FileAlignmentOver64KiB", [](TBytes& b) { Put32(b, kFileAlignment, 0x20000), Put32(b, kSectionAlignment, 0x40000); },
       u"Not a valid PE32 image: FileAlignment 131072 is not a power of two from 512 to 65536"},
      {"SectionAlignmentBelowFileAlignment", [](TBytes& b) { Put32(b, kSectionAlignment, 0x100); },
       u"Not a valid PE32 image: SectionAlignment 256 is not a power of two at least FileAlignment (512)"},
      {"VirtualSizeOverflows", [](TBytes& b) { Put32(b, SectionField(1, 8), 0xFFFFFFF9); },
       u"Not a valid PE32 image: the VirtualSize of section .rsrc (0xFFFFFFF9) overflows the address space"},
      {"SectionsNotAscending", [](TBytes& b) { Put32(b, SectionField(2, 12), 0x2000); },
       u"Not a valid PE32 image: section .reloc at 0x00002000 is not in ascending order"},
      {"GapBetweenSections", [](TBytes& b) { Put32(b, SectionField(2, 12), 0x5000), Put32(b, kSizeOfImage, 0x6000); },
       u"Not a valid PE32 image: section .reloc at 0x00005000 is not adjacent to the one before it (it should start at "
       u"0x00003000)"},
      {"OverlappingSections", [](TBytes& b) { Put32(b, SectionField(1, 8), 0x1800); },
       u"Not a valid PE32 image: section .reloc at 0x00003000 is not adjacent to the one before it (it should start at "
       u"0x00004000)"},
      {"FirstSectionOverTheHeaders", [](TBytes& b) { Put32(b, SectionField(0, 12), 0); },
       u"Not a valid PE32 image: section .text at 0x00000000 is not adjacent to the one before it (it should start at "
       u"0x00001000)"},
      {"BeyondSizeOfImage", [](TBytes& b) { Put32(b, kSizeOfImage, 0x3000); },
       u"Not a valid PE32 image: section .reloc ends beyond SizeOfImage (0x00003000)"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damage does not carry over to the next.
    TBytes image = tiny;
    c.apply(image);
    rtl::TReadOnlyMemoryStream source(image.data(), static_cast<int64_t>(image.size()));
    testsupport::ExpectThrows<EPeFormatError>([&] { ReadPeHeaders(source); }, c.message);
  }
}

TEST(PeRefusalTest, ResourceTreeOutsideItsSection) {
  // The type directory's offset points past the end of the resource section.
  TBytes image = ReadFile(Fixture("tiny.exe"));
  rtl::TReadOnlyMemoryStream view(image.data(), static_cast<int64_t>(image.size()));
  // The headers are read before the damage and used again after it. They stay valid because only
  // bytes inside the resource section change.
  const TPeHeaders h = ReadPeHeaders(view);
  const TPeSection& r = h.Sections[static_cast<size_t>(h.SectionOf(h.DataDirectories[kResourceDirectoryIndex].VirtualAddress))];
  // Both root entries are damaged, so the search meets a bad offset whichever of them holds the
  // wanted type.
  for (int entry = 0; entry < 2; ++entry) {
    // A resource directory has a 16-byte header followed by 8-byte entries, with the target in the
    // second half of each: offsets 20 and 28 from the start of the section.
    const size_t at = r.PointerToRawData + 16 + entry * 8 + 4;  // the root entries' targets
    // Sets the low three bytes to 0xFFF0 and leaves the top byte alone, since its high bit marks
    // the target as a subdirectory and not as data.
    image[at] = 0xF0, image[at + 1] = 0xFF, image[at + 2] = 0;
  }
  rtl::TReadOnlyMemoryStream source(image.data(), static_cast<int64_t>(image.size()));
  testsupport::ExpectThrows<EPeFormatError>([&] { FindResourceData(source, h, kRtRcData, u"MORVAPAK"); },
                                            u"Not a valid PE32 image: a resource directory lies outside the resource section");
}

#ifdef _WIN32
// The system's view: its checksum function, and its loader mapping the file as an image and
// finding the resource by name.
TEST(PeSystemTest, TheSystemAgrees) {
  const TBytes data = Pattern(0x100000 + 777);
  for (const Image& image : Images()) {
    SCOPED_TRACE(image.name);
    const TBytes edited = Replaced(ReadFile(image.path), data);
    const String path = rtl::PathCombine(rtl::TempFolder(), u"brisolt-pe-test-" + rtl::FromUtf8(image.name) + u".exe");
    {
      // The inner scope closes the stream, so the file is complete and no longer held open when
      // the system functions open it.
      rtl::TFileStream out(path, rtl::fmCreate);
      out.WriteBuffer(edited.data(), static_cast<int64_t>(edited.size()));
    }
    // Windows has a 16-bit wchar_t, so the UTF-16 text can be passed on as it is.
    const auto* wide = reinterpret_cast<const wchar_t*>(path.c_str());
    DWORD stored = 0, computed = 0;
    // The function returns both the checksum in the header and the one it works out from the file.
    ASSERT_EQ(MapFileAndCheckSumW(wide, &stored, &computed), CHECKSUM_SUCCESS);
    EXPECT_EQ(stored, computed);
    // This flag maps the sections at their virtual addresses, so a wrong address or size in the
    // section table would show here, yet no code of the image is run.
    HMODULE module = LoadLibraryExW(wide, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << GetLastError();
    // 10 is RT_RCDATA, the type the edit used. The lower-case name must still find the resource,
    // as Windows ignores case in resource names.
    HRSRC resource = FindResourceW(module, L"morvapak", MAKEINTRESOURCEW(10));
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(SizeofResource(module, resource), data.size());
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, resource)));
    ASSERT_NE(bytes, nullptr);
    // The pointer leads into the mapped image, so the bytes must be compared before FreeLibrary
    // unmaps it.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes));
    FreeLibrary(module);
    // Windows does not delete a file while it is mapped as an image, so this must follow
    // FreeLibrary.
    DeleteFileW(wide);
  }
}
#endif

}  // namespace
