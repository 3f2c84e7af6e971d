// IconResources: reads an icon file (.ico) and puts its images into a list of PE resources in place
// of the icon there: the RT_GROUP_ICON directory and the RT_ICON images it names.
//
// An icon file is a directory (reserved 0, type 1, the image count) of 16-byte entries (width,
// height, colour count, reserved, planes, bit count, the image's size and offset), then the images,
// each a PNG or a DIB (a BITMAPINFOHEADER whose height counts the image and its mask). In a
// resource the directory becomes RT_GROUP_ICON, with 14-byte entries that name RT_ICON resources by
// id in place of offsets. Every byte of the file is untrusted; a file that is not such an icon
// fails with EIconFileError, "<file>: <what is wrong>".
#pragma once

#include <cstdint>
#include <vector>

#include "publish/PeResources.h"
#include "rtl/Exceptions.h"
#include "rtl/Text.h"

using namespace azip;

class EIconFileError : public rtl::Exception {
  using rtl::Exception::Exception;
};

inline constexpr int kMaxIconImages = 64;

// TIconImage: one image of an icon file, with its directory entry's fields.
struct TIconImage {
  uint8_t Width = 0;  // 0 stands for 256, as in the file
  uint8_t Height = 0;
  uint8_t ColorCount = 0;
  uint16_t Planes = 0;
  uint16_t BitCount = 0;
  TBytes Data;  // the PNG or DIB, as the file holds it
};

// ReadIconFile: the images of the icon file whose bytes are `file`, in the file's order; `fileName`
// names it in errors. 1 to 64 images, each a PNG or a DIB of 1 to 256 pixels a side, matching its
// directory entry's size, lying within the file. A PNG starts with its IHDR chunk, has an IDAT and
// ends with IEND, every chunk within the image; a DIB is BI_RGB (or BI_BITFIELDS at 16 and 32 bits)
// and holds what its header says it does: its masks, palette, pixels and AND mask, each row a
// whole number of 32-bit words.
std::vector<TIconImage> ReadIconFile(const TBytes& file, const String& fileName);

// ReplaceIcon: `resources` with their one icon replaced by `images`: the RT_GROUP_ICON keeps its
// name and language and lists the images in their order under new ids 1..N; every old RT_ICON
// goes (the group named them all; any other would be an orphan). Fails with EPeFormatError when
// the resources hold no RT_GROUP_ICON or more than one.
void ReplaceIcon(std::vector<TPeResource>& resources, const std::vector<TIconImage>& images);
