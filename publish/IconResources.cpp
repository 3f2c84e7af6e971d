// The icon file reader and the icon's resources. Each read names its field.
#include "publish/IconResources.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "publish/ByteFields.h"

namespace {

using bytefields::AppendU16;
using bytefields::AppendU32;
using bytefields::U16;
using bytefields::U32;

constexpr uint32_t kIconDirectorySize = 6;
constexpr uint32_t kIconEntrySize = 16;       // in the file
constexpr uint16_t kIconType = 1;             // 2 would be a cursor
constexpr uint32_t kBitmapInfoHeaderSize = 40;
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kPngChunkFraming = 12;    // length, type, and the CRC after the data
constexpr uint32_t kPngHeaderDataSize = 13;  // IHDR: width, height, depth, colour type, methods
constexpr uint32_t kPngMaxChunkLength = 0x7FFFFFFF;
constexpr int kMaxSide = 256;
// biCompression values; an icon's image is uncompressed, or masked at 16 and 32 bits.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBitfieldsMasksSize = 12;  // three DWORD masks after a BITMAPINFOHEADER
constexpr const char16_t* kCompressionNames[] = {u"BI_RGB", u"BI_RLE8", u"BI_RLE4", u"BI_BITFIELDS", u"BI_JPEG", u"BI_PNG"};

// PNG stores numbers high byte first, unlike the fields U32 reads: 00 00 01 00 is 256.
uint32_t BigU32(const TBytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 | static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

using rtl::Decimal;

bool ChunkTypeIs(const TBytes& b, size_t at, const char* type) { return std::equal(type, type + 4, b.begin() + static_cast<ptrdiff_t>(at)); }

// PngHeaderFault: what is wrong with a PNG's first chunk, IHDR (length 13, type, then width and
// height, big-endian), whose width and height go to `width` and `height`.
String PngHeaderFault(const TBytes& data, int64_t& width, int64_t& height, const String& what) {
  const size_t at = sizeof kPngSignature;
  if (data.size() < at + kPngChunkFraming + kPngHeaderDataSize || BigU32(data, at) != kPngHeaderDataSize ||
      !ChunkTypeIs(data, at + 4, "IHDR"))
    return what + u" is a damaged PNG (no IHDR header)";
  width = BigU32(data, at + 8);
  height = BigU32(data, at + 12);
  return {};
}

// PngChunksFault: what is wrong with the chunks of a PNG: each (length, type, data, CRC) within the
// image, an IDAT among them, and IEND.
String PngChunksFault(const TBytes& data, const String& what) {
  bool pixels = false;
  for (uint64_t at = sizeof kPngSignature;;) {
    if (at + kPngChunkFraming > data.size()) return what + u" is a damaged PNG (it ends before its IEND chunk)";
    // A chunk: length (big-endian), type, data, CRC.
    const uint32_t length = BigU32(data, at);
    if (length > kPngMaxChunkLength || at + kPngChunkFraming + length > data.size())
      return what + u" is a damaged PNG (a chunk of " + Decimal(length) + u" bytes at " + Decimal(static_cast<int64_t>(at)) +
             u" runs past the image's " + Decimal(static_cast<int64_t>(data.size())) + u" bytes)";
    if (ChunkTypeIs(data, at + 4, "IDAT")) pixels = true;
    if (ChunkTypeIs(data, at + 4, "IEND")) return pixels ? String() : what + u" is a damaged PNG (no IDAT chunk)";
    at += kPngChunkFraming + length;
  }
}

// TDibHeader: the fields of a DIB's BITMAPINFOHEADER that its size depends on: biSize, biWidth,
// biHeight (the image and its mask), biPlanes, biBitCount, biCompression, then at 32 biClrUsed.
struct TDibHeader {
  uint32_t Size;
  int64_t Width;
  int32_t DoubledHeight;
  uint16_t Planes;
  uint16_t BitCount;
  uint32_t Compression;
  uint32_t ColorsUsed;
  explicit TDibHeader(const TBytes& data)
      : Size(U32(data, 0)), Width(static_cast<int32_t>(U32(data, 4))), DoubledHeight(static_cast<int32_t>(U32(data, 8))),
        Planes(U16(data, 12)), BitCount(U16(data, 14)), Compression(U32(data, 16)), ColorsUsed(U32(data, 32)) {}
};

// DibHeaderFault: what is wrong with a DIB's planes, bit count and height; its size goes to `width`
// and `height`.
String DibHeaderFault(const TDibHeader& dib, int64_t& width, int64_t& height, const String& what) {
  const uint16_t bits = dib.BitCount;
  if (dib.Planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
    return what + u" is a damaged DIB (planes or bit count)";
  if (dib.DoubledHeight % 2 != 0) return what + u" is a damaged DIB (its height does not count a mask)";
  width = dib.Width;
  height = dib.DoubledHeight / 2;
  return {};
}

// DibBodyFault: what is wrong with a DIB of a size already checked: its compression, and its bytes
// against what its header, masks, palette, pixels and AND mask take.
String DibBodyFault(const TBytes& data, const TDibHeader& dib, const String& what) {
  if (dib.Compression != kBiRgb && !(dib.Compression == kBiBitfields && (dib.BitCount == 16 || dib.BitCount == 32))) {
    const String name = dib.Compression < std::size(kCompressionNames) ? String(kCompressionNames[dib.Compression])
                                                                        : u"compression " + Decimal(dib.Compression);
    return what + u" is a DIB of " + Decimal(dib.BitCount) + u" bits compressed with " + name +
           u"; an icon's DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)";
  }
  const uint64_t width = static_cast<uint64_t>(dib.Width), height = static_cast<uint64_t>(dib.DoubledHeight / 2);
  const uint64_t masks = dib.Compression == kBiBitfields && dib.Size == kBitmapInfoHeaderSize ? kBitfieldsMasksSize : 0;
  const uint64_t colors = dib.ColorsUsed != 0 ? dib.ColorsUsed : dib.BitCount <= 8 ? uint64_t{1} << dib.BitCount : 0;
  const uint64_t pixels = (width * dib.BitCount + 31) / 32 * 4 * height;  // rows of whole DWORDs
  const uint64_t mask = (width + 31) / 32 * 4 * height;                   // 1 bit a pixel, rows of DWORDs
  const uint64_t needed = dib.Size + masks + 4 * colors + pixels + mask;
  if (data.size() < needed)
    return what + u" is a damaged DIB: " + Decimal(dib.Width) + u"x" + Decimal(static_cast<int64_t>(height)) + u" at " +
           Decimal(dib.BitCount) + u" bits takes " + Decimal(static_cast<int64_t>(needed)) +
           u" bytes with its palette and mask, and it has " + Decimal(static_cast<int64_t>(data.size()));
  return {};
}

// SizeFault: what is wrong with an image of `width` by `height` that should be `expectedWidth` by
// `expectedHeight`.
String SizeFault(int64_t width, int64_t height, int expectedWidth, int expectedHeight, const String& what) {
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    return what + u" is " + Decimal(width) + u"x" + Decimal(height) + u" pixels; icons are 1 to 256 a side";
  if (width != expectedWidth || height != expectedHeight)
    return what + u" is " + Decimal(width) + u"x" + Decimal(height) + u" pixels but its entry says " + Decimal(expectedWidth) +
           u"x" + Decimal(expectedHeight);
  return {};
}

// ImageFault: what is wrong with an image that should be `expectedWidth` by `expectedHeight` (its
// size read from the PNG's IHDR, or from the DIB's header, the height halved for the mask); empty
// when nothing is. The header first, then the size, then the rest of the image.
String ImageFault(const TBytes& data, int expectedWidth, int expectedHeight, const String& what) {
  int64_t width = 0, height = 0;
  String fault;
  if (data.size() >= sizeof kPngSignature && std::equal(kPngSignature, kPngSignature + 8, data.begin())) {
    if (!(fault = PngHeaderFault(data, width, height, what)).empty()) return fault;
    if (!(fault = SizeFault(width, height, expectedWidth, expectedHeight, what)).empty()) return fault;
    return PngChunksFault(data, what);
  }
  if (data.size() < kBitmapInfoHeaderSize || U32(data, 0) < kBitmapInfoHeaderSize || U32(data, 0) > data.size())
    return what + u" is neither a PNG nor a DIB";
  const TDibHeader header(data);
  if (!(fault = DibHeaderFault(header, width, height, what)).empty()) return fault;
  if (!(fault = SizeFault(width, height, expectedWidth, expectedHeight, what)).empty()) return fault;
  return DibBodyFault(data, header, what);
}

}  // namespace

std::vector<TIconImage> ReadIconFile(const TBytes& file, const String& fileName) {
  const auto fault = [&](const String& what) { return EIconFileError(fileName + u": " + what); };
  if (file.empty()) throw fault(u"the file is empty");
  // ICONDIR: idReserved, idType, idCount
  if (file.size() < kIconDirectorySize) throw fault(u"the file is too short for an icon directory");
  if (U16(file, 0) != 0 || (U16(file, 2) != kIconType)) throw fault(u"not an icon file (no icon directory)");
  const uint32_t count = U16(file, 4);
  if (count == 0 || count > kMaxIconImages) throw fault(u"it lists " + Decimal(count) + u" images; an icon holds 1 to 64");
  const uint64_t directoryEnd = kIconDirectorySize + uint64_t{count} * kIconEntrySize;
  if (directoryEnd > file.size())
    throw fault(u"its directory counts " + Decimal(count) + u" images but holds " +
                Decimal(static_cast<int64_t>((file.size() - kIconDirectorySize) / kIconEntrySize)) + u" entries");
  std::vector<TIconImage> images;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kIconDirectorySize + i * kIconEntrySize;
    const String what = u"image " + Decimal(i + 1);
    // ICONDIRENTRY: bWidth, bHeight, bColorCount, bReserved, wPlanes, wBitCount, dwBytesInRes, dwImageOffset
    TIconImage image;
    image.Width = file[at];
    image.Height = file[at + 1];
    image.ColorCount = file[at + 2];
    image.Planes = U16(file, at + 4);
    image.BitCount = U16(file, at + 6);
    const uint32_t size = U32(file, at + 8);
    const uint32_t offset = U32(file, at + 12);
    if (size == 0) throw fault(what + u" is empty");
    const String place = what + u" (" + Decimal(size) + u" bytes at " + Decimal(offset) + u")";
    if (offset < directoryEnd)
      throw fault(place + u" overlaps the icon directory, which takes the file's first " +
                  Decimal(static_cast<int64_t>(directoryEnd)) + u" bytes");
    if (uint64_t{offset} + size > file.size())
      throw fault(place + u" lies outside the file's " + Decimal(static_cast<int64_t>(file.size())) + u" bytes");
    image.Data.assign(file.begin() + offset, file.begin() + offset + size);
    const String imageFault =
        ImageFault(image.Data, image.Width == 0 ? kMaxSide : image.Width, image.Height == 0 ? kMaxSide : image.Height, what);
    if (!imageFault.empty()) throw fault(imageFault);
    if (image.BitCount == 0 && U32(image.Data, 0) == kBitmapInfoHeaderSize) {
      // Some writers leave the entry's planes and bit count 0; the system picks images by them.
      image.Planes = 1;
      image.BitCount = U16(image.Data, 14);
    }
    images.push_back(std::move(image));
  }
  return images;
}

void ReplaceIcon(std::vector<TPeResource>& resources, const std::vector<TIconImage>& images) {
  // A type with a text is a named one, so its number counts only when the text is empty. The count
  // is checked before anything is moved, so a failure leaves `resources` as it was.
  const auto groups = std::count_if(resources.begin(), resources.end(), [](const TPeResource& r) { return r.Type.Text.empty() && r.Type.Number == kRtGroupIcon; });
  if (groups != 1)
    throw EPeFormatError(u"The launcher has " + Decimal(groups) + u" icons (RT_GROUP_ICON resources); one was expected");
  const auto group = std::find_if(resources.begin(), resources.end(), [](const TPeResource& r) { return r.Type.Text.empty() && r.Type.Number == kRtGroupIcon; });
  // Starts from a copy, so the new group keeps the old one's name, language and code page, and
  // only its data is rebuilt.
  TPeResource newGroup = *group;
  newGroup.Data.clear();
  // GRPICONDIR: idReserved, idType, idCount; then GRPICONDIRENTRY: bWidth, bHeight, bColorCount,
  // bReserved, wPlanes, wBitCount, dwBytesInRes, nId
  AppendU16(newGroup.Data, 0);
  AppendU16(newGroup.Data, kIconType);
  AppendU16(newGroup.Data, static_cast<uint32_t>(images.size()));
  std::vector<TPeResource> kept;
  // Drops the old group and every old RT_ICON, which frees the ids given out below; everything
  // else keeps its order.
  for (TPeResource& r : resources)
    if (!(r.Type.Text.empty() && (r.Type.Number == kRtGroupIcon || r.Type.Number == kRtIcon))) kept.push_back(std::move(r));
  for (size_t i = 0; i < images.size(); ++i) {
    const TIconImage& image = images[i];
    // Ids run from 1 in image order and link each group entry to its RT_ICON resource.
    const auto id = static_cast<uint16_t>(i + 1);
    newGroup.Data.insert(newGroup.Data.end(), {image.Width, image.Height, image.ColorCount, 0});
    AppendU16(newGroup.Data, image.Planes);
    AppendU16(newGroup.Data, image.BitCount);
    AppendU32(newGroup.Data, static_cast<uint32_t>(image.Data.size()));
    // The 2-byte id takes the place of the file's 4-byte offset, so an entry has 14 bytes here,
    // not 16: three images make a group of 6 + 3 * 14 = 48 bytes.
    AppendU16(newGroup.Data, id);
    kept.push_back({TResourceId{kRtIcon, {}}, TResourceId{id, {}}, newGroup.Language, newGroup.CodePage, image.Data});
  }
  // Moved only after the loop, which fills its data and reads its language and code page for each
  // image.
  kept.push_back(std::move(newGroup));
  resources = std::move(kept);
}
