// ZipFormat: the on-disk constants of the ZIP format as this module reads and writes it.
// Internal to zip/: applications use AZip.h.
#pragma once

#include <cstdint>

namespace azip {

namespace zipformat {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;    // 50 4B 03 04
inline constexpr uint32_t kCentralHeaderSignature = 0x02014B50;  // 50 4B 01 02
inline constexpr uint32_t kEndRecordSignature = 0x06054B50;      // 50 4B 05 06
// The ZIP64 end locator, read only to recognise an archive this module does not support.
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;   // 50 4B 06 07
inline constexpr int kZip64LocatorSize = 20;                     // it ends where the end record begins

inline constexpr int kSignatureSize = 4;
inline constexpr int kLocalHeaderSize = 30;    // signature and fixed fields, before the name
inline constexpr int kCentralHeaderSize = 46;  // signature and fixed fields, before the name
inline constexpr int kEndRecordSize = 22;      // signature and TZipDirectoryEnd, before the comment
inline constexpr int kDirectoryEndSize = 18;   // TZipDirectoryEnd alone

inline constexpr uint16_t kFlagEncrypted = 0x0001;       // bit 0: the data is encrypted
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;  // bit 3: local sizes and CRC not given
inline constexpr uint16_t kFlagUtf8 = 0x0800;            // bit 11: names and comments are UTF-8

inline constexpr uint16_t kMinimumVersion = 20;  // version made by / needed to extract, at least 2.0
// Version made by, high byte: the host system. Entries with UTF-8 names name NTFS (10) rather than
// MS-DOS (0): Info-ZIP's unzip reads the names of MS-DOS entries as OEM text even with bit 11 set.
inline constexpr uint16_t kHostNtfs = 0x0A00;

inline constexpr uint32_t kMaxCommentLength = 0xFFFF;  // 65,535 bytes
inline constexpr int64_t kCopyChunk = 0x100000;        // 1 MiB: entry data moves in chunks of this
// Deflate gives at most 1,032 bytes for one byte of compressed data (a 258-byte match in 2 bits).
inline constexpr int64_t kMaxDeflateRatio = 1032;

// The end-record search reaches back far enough for the longest comment behind an 8-byte trailer.
inline constexpr int64_t kEndSearchReach = kEndRecordSize + kMaxCommentLength + 8;
inline constexpr int kEndSearchBuffer = 0x403;  // 1,027 bytes: windows overlap by 4

}  // namespace zipformat

}  // namespace azip
