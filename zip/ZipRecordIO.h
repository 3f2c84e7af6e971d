// ZipRecordIO: little-endian fields of the archive records, read from and written to byte buffers.
// Internal to zip/: applications use AZip.h.
//
// TFieldReader reads fields in order from a buffer it does not own; reading past the buffer's end
// fails with EZipException "Error reading zip file", so a record cut short is never read from
// beyond its bytes. TFieldWriter appends fields to a byte array it owns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zip/AZip.h"

namespace azip {

namespace zipio {

class TFieldReader {
 public:
  TFieldReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint16_t U16();
  uint32_t U32();
  size_t Offset() const { return offset_; }

 private:
  const uint8_t* Take(size_t count);

  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

class TFieldWriter {
 public:
  void U16(uint16_t value);
  void U32(uint32_t value);
  void Bytes(const TBytes& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  const TBytes& Data() const { return bytes_; }

 private:
  TBytes bytes_;
};

// The fixed parts of the records, after their signatures: 26 bytes of a local header, 42 of a
// central header, 18 of the end record (TZipDirectoryEnd). Readers fill the fields they cover and
// leave the others as they were.
void ReadLocalFixed(TFieldReader& in, TZipHeader& header);
void WriteLocalFixed(TFieldWriter& out, const TZipHeader& header);
void ReadCentralFixed(TFieldReader& in, TZipHeader& header);
void WriteCentralFixed(TFieldWriter& out, const TZipHeader& header);
void ReadDirectoryEnd(TFieldReader& in, TZipDirectoryEnd& end);
void WriteDirectoryEnd(TFieldWriter& out, const TZipDirectoryEnd& end);

// GetU32: the little-endian value of the 4 bytes at `data` (no bounds of its own).
inline uint32_t GetU32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

}  // namespace zipio

}  // namespace azip
