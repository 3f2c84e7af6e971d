// The icon file reader and the icon's resources. Each read names its field.
#include "publish/IconResources.h"

#include <algorithm>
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
constexpr uint32_t kPngHeaderSize = 24;       // signature, the IHDR chunk's length and type, width, height
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The largest side an icon entry can state; its one-byte width and height write 256 as 0.
constexpr int kMaxSide = 256;

// PNG stores numbers high byte first, unlike the fields U32 reads: 00 00 01 00 is 256.
uint32_t BigU32(const TBytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 | static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

using rtl::Decimal;

// ImageFault: what is wrong with an image that should be `expectedWidth` by `expectedHeight` (its
// size read from the PNG's IHDR, or from the DIB's header, the height halved for the mask); empty
// when nothing is.
String ImageFault(const TBytes& data, int expectedWidth, int expectedHeight, const String& what) {
  int64_t width = 0, height = 0;
  if (data.size() >= sizeof kPngSignature && std::equal(kPngSignature, kPngSignature + 8, data.begin())) {
    // The first chunk: length, "IHDR", width, height (big-endian).
    if (data.size() < kPngHeaderSize || data[12] != 'I' || data[13] != 'H' || data[14] != 'D' || data[15] != 'R')
      return what + u" is a damaged PNG (no IHDR header)";
    width = BigU32(data, 16);
    height = BigU32(data, 20);
  } else if (data.size() >= kBitmapInfoHeaderSize && U32(data, 0) >= kBitmapInfoHeaderSize && U32(data, 0) <= data.size()) {
    // BITMAPINFOHEADER: biSize, biWidth, biHeight (image and mask), biPlanes, biBitCount
    width = static_cast<int32_t>(U32(data, 4));
    // Covers the image and its mask, so a 32 by 32 icon has 64 here. Read as signed, a negative
    // height stays negative and is refused by the range check below.
    const auto doubled = static_cast<int32_t>(U32(data, 8));
    const uint16_t bitCount = U16(data, 14);
    if (U16(data, 12) != 1 || (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32))
      return what + u" is a damaged DIB (planes or bit count)";
    if (doubled % 2 != 0) return what + u" is a damaged DIB (its height does not count a mask)";
    height = doubled / 2;
  } else {
    return what + u" is neither a PNG nor a DIB";
  }
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide)
    return what + u" is " + Decimal(width) + u"x" + Decimal(height) + u" pixels; icons are 1 to 256 a side";
  if (width != expectedWidth || height != expectedHeight)
    return what + u" is " + Decimal(width) + u"x" + Decimal(height) + u" pixels but its entry says " + Decimal(expectedWidth) +
        u"x" + Decimal(expectedHeight);
  return {};
}

}  // namespace

// Checks the directory before any entry and each entry before its bytes are copied, because U16
// and U32 do not check bounds. The first fault ends the reading with an error that names the file,
// so the caller gets either every image or none.
std::vector<TIconImage> ReadIconFile(const TBytes& file, const String& fileName) {
  // Only builds the exception; each caller throws it.
  const auto fault = [&](const String& what) { return EIconFileError(fileName + u": " + what); };
  if (file.empty()) throw fault(u"the file is empty");
  // ICONDIR: idReserved, idType, idCount
  if (file.size() < kIconDirectorySize) throw fault(u"the file is too short for an icon directory");
  if (U16(file, 0) != 0 || (U16(file, 2) != kIconType)) throw fault(u"not an icon file (no icon directory)");
  const uint32_t count = U16(file, 4);
  if (count == 0 || count > kMaxIconImages) throw fault(u"it lists " + Decimal(count) + u" images; an icon holds 1 to 64");
  // The first byte that image data may use: 6 + 3 * 16 = 54 for three images.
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
    // The sum is made in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits
    // and seem to fit. Data that overlaps the directory is refused as well.
    if (offset < directoryEnd || uint64_t{offset} + size > file.size())
      throw fault(what + u" (" + Decimal(size) + u" bytes at " + Decimal(offset) + u") lies outside the file's " +
                  Decimal(static_cast<int64_t>(file.size())) + u" bytes");
    image.Data.assign(file.begin() + offset, file.begin() + offset + size);
    // A side of 0 in the entry stands for 256, so it is translated before being compared with the
    // image's own size.
    const String imageFault =
        ImageFault(image.Data, image.Width == 0 ? kMaxSide : image.Width, image.Height == 0 ? kMaxSide : image.Height, what);
    if (!imageFault.empty()) throw fault(imageFault);
    // ImageFault has passed the data, so its first fields can be read. A PNG starts with its
    // signature, which does not read as 40, and so keeps the entry's values.
    if (image.BitCount == 0 && U32(image.Data, 0) == kBitmapInfoHeaderSize) {
      // Some writers leave the entry's planes and bit count 0; the system picks images by them.
      image.Planes = 1;
      // The DIB's own bit count; ImageFault has already made sure that its planes are 1.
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
