// PeResources: reads the headers of a 32-bit Windows executable (PE32) and replaces the data of one
// of its resources with bytes of any size, keeping the image valid; it can write the whole resource
// tree anew at the same time, from a list of resources the caller edited (publish/IconResources.h,
// publish/VersionResource.h make two kinds of them).
//
// Portable code: it works on the file's bytes through rtl streams, on any host. Every byte read is
// untrusted: a malformed image fails with EPeFormatError, never with a read outside what the file
// holds. The replacement data goes at the end of the resource section, which must therefore be the
// image's last section, or followed only by the base relocation section (which then moves behind
// it; nothing in an image refers to that section but its data directory). Images with bytes after
// their last section (a signature, appended data) are refused: an edit would cut or misplace them.
// The grown resource section is marked read-only: nothing writes to resources at run time, and a
// writable section's whole size counts against the system's commit limit.
#pragma once

#include <algorithm>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

using namespace azip;

// EPeFormatError: "Not a valid PE32 image: <what is wrong>", or a refused edit.
class EPeFormatError : public rtl::Exception {
  using rtl::Exception::Exception;
};

inline constexpr uint16_t kRtIcon = 3;               // resource type RT_ICON: one image of an icon
inline constexpr uint16_t kRtRcData = 10;            // resource type RT_RCDATA
inline constexpr uint16_t kRtGroupIcon = 14;         // resource type RT_GROUP_ICON: an icon's directory
inline constexpr uint16_t kRtVersion = 16;           // resource type RT_VERSION
inline constexpr int kResourceDirectoryIndex = 2;    // data directory of the resource tree
inline constexpr int kSecurityDirectoryIndex = 4;    // data directory of the signatures
inline constexpr int kRelocationDirectoryIndex = 5;  // data directory of the base relocations

struct TPeSection {
  std::string Name;  // up to 8 bytes, as stored
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  // The two extents of a section, before alignment. MappedSize: the address space the loader gives
  // it (VirtualSize, or SizeOfRawData when that is 0), from which the sections' layout is checked and
  // new addresses are computed. AddressedSize: the larger of VirtualSize and SizeOfRawData, within
  // which an address counts as the section's: an empty resource may sit at the very end of the
  // mapped part, and the raw data past a VirtualSize that was not rounded up is the section's in the
  // file.
  int64_t MappedSize() const { return VirtualSize != 0 ? VirtualSize : SizeOfRawData; }
  int64_t AddressedSize() const { return std::max(VirtualSize, SizeOfRawData); }
};

struct TPeDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

// TPeHeaders: what the editor needs of an image's headers, with the file offsets of the fields it
// rewrites.
struct TPeHeaders {
  int64_t FileSize = 0;
  uint32_t OptionalHeaderOffset = 0;  // file offset of the optional header's magic
  uint32_t SectionTableOffset = 0;    // file offset of the first section header
  uint32_t PointerToSymbolTable = 0;  // a COFF symbol table (an image that was not stripped), or 0
  uint32_t NumberOfSymbols = 0;
  uint32_t SizeOfInitializedData = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t CheckSum = 0;
  std::vector<TPeDataDirectory> DataDirectories;
  std::vector<TPeSection> Sections;  // in section table order

  uint32_t CheckSumOffset() const { return OptionalHeaderOffset + 64; }
  // ImageEnd: the end of the last section's raw data in the file (or of the headers).
  int64_t ImageEnd() const;
  // SectionOf: the index of the section whose AddressedSize from its VirtualAddress holds `rva`; -1
  // when none does.
  int SectionOf(uint32_t rva) const;
};

// ReadPeHeaders: the headers of the PE32 image in `file` (any position; the stream is left
// anywhere). Checks the DOS and PE signatures, the PE32 magic, the alignments (FileAlignment a power
// of two from 512 to 64 KiB, SectionAlignment a power of two not below it), that every table lies
// within the file, and that the sections follow one another in memory as the loader maps them:
// ascending, adjacent, none overflowing the address space, all within SizeOfImage.
TPeHeaders ReadPeHeaders(rtl::TStream& file);

// TPeResourceData: one resource's data entry: where the entry itself lies in the file, and the
// RVA, size and code page it records.
struct TPeResourceData {
  int64_t EntryFileOffset = 0;
  uint32_t DataRva = 0;
  uint32_t Size = 0;
  uint32_t CodePage = 0;
};

// FindResourceData: the data entry of the resource of numeric type `type` and name `name` (names
// compared without regard to the case of ASCII letters, as the system compares them); nothing when
// the image has no such resource. A resource in more than one language fails with EPeFormatError:
// which one the system picks depends on the user's language. A malformed tree fails the same way.
std::optional<TPeResourceData> FindResourceData(rtl::TStream& file, const TPeHeaders& headers, uint16_t type,
                                                const String& name);

// ReadResourceBytes: the bytes a data entry records (EPeFormatError when they lie outside the file).
TBytes ReadResourceBytes(rtl::TStream& file, const TPeHeaders& headers, const TPeResourceData& data);

// TResourceId: a resource's type or name: a number, or a string when Text is not empty. Strings
// compare without regard to the case of ASCII letters, as the system compares them.
struct TResourceId {
  uint16_t Number = 0;
  String Text;
  bool operator==(const TResourceId& other) const;
};

// TPeResource: one resource in one language, with its data.
struct TPeResource {
  TResourceId Type;
  TResourceId Name;
  uint16_t Language = 0;
  uint32_t CodePage = 0;
  TBytes Data;
};

// ReadResources: every resource of the image, in the tree's order (none when it has no tree).
// Fails with EPeFormatError on a malformed tree, or one of more than 4096 resources or 64 MiB.
std::vector<TPeResource> ReadResources(rtl::TStream& file, const TPeHeaders& headers);

// PeChecksum: the image checksum the system's loader and signing tools compute: the 16-bit
// one's-complement sum of the whole file, with the CheckSum field counted as zero, plus the file size.
uint32_t PeChecksum(rtl::TStream& file, const TPeHeaders& headers);

// TResourceReplacement: writes a copy of a PE32 image in which one resource holds new data.
//
//   TResourceReplacement edit(source, target, kRtRcData, u"MORVAPAK");  // copies the image's head
//   ... write the new data to `target`, from edit.DataStart() on ...
//   edit.Finish();                                                     // the rest, headers, checksum
//
// `source` and `target` are the caller's; `target` must be empty and seekable. The constructor
// checks everything before writing: the resource exists, the image is one the edit can keep valid
// (see the top of this file); it fails with EPeFormatError otherwise. Finish takes everything
// written from DataStart to the target's position as the data, grows the resource section over it,
// moves a base relocation section behind it, and rewrites the section table, SizeOfImage,
// SizeOfInitializedData, the resource and relocation data directories, the resource's data entry
// and the checksum. Data that would take the image past 2 GiB fails with EPeFormatError.
//
// Given `resources`, the resource section is written anew: the tree of those resources (in the
// layout resource compilers write: directories, names, data entries, data), then the data. The
// resource of `type` and `name` must be among them; its data is what is written from DataStart on
// (the Data in the list is ignored). Two resources of one type, name and language fail with
// EPeFormatError.
class TResourceReplacement {
 public:
  TResourceReplacement(rtl::TStream& source, rtl::TStream& target, uint16_t type, const String& name);
  TResourceReplacement(rtl::TStream& source, rtl::TStream& target, uint16_t type, const String& name,
                       std::vector<TPeResource> resources);
  // Check: the constructor's checks alone, writing nothing.
  static void Check(rtl::TStream& source, uint16_t type, const String& name);
  // DataStart: the target position of the data's first byte (8-byte aligned in memory).
  int64_t DataStart() const { return dataStart_; }
  // PlaceholderSize: the size of the data the resource held in `source`.
  uint32_t PlaceholderSize() const { return old_.Size; }
  void Finish();

 private:
  TResourceReplacement(rtl::TStream& source, rtl::TStream* target, uint16_t type, const String& name,
                       const std::vector<TPeResource>* resources);

  rtl::TStream& source_;
  rtl::TStream* target_;
  TPeHeaders headers_;
  TPeResourceData old_;
  int resourceSection_ = -1;
  int relocationSection_ = -1;  // the section moved behind the resource section, or -1
  uint32_t dataOffset_ = 0;     // of the data, from the start of the resource section
  int64_t dataStart_ = 0;
  bool rebuilt_ = false;        // the tree was written anew at the section's start
};
