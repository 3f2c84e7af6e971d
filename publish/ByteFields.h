// ByteFields: the little-endian fields of the formats the PE editor reads and writes (PE headers,
// resource directories, icon files, version information), in byte arrays. Internal to publish/.
//
// The readers do not check bounds: callers check that a record lies within its bytes first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/Text.h"

using namespace azip;

namespace bytefields {

inline uint16_t U16(const TBytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t U32(const TBytes& b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// PutU16 / PutU32: overwrite the field at `at`, which lies within `b`.
inline void PutU16(TBytes& b, size_t at, uint32_t value) {
  b[at] = static_cast<uint8_t>(value);
  b[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void PutU32(TBytes& b, size_t at, uint32_t value) {
  PutU16(b, at, value & 0xFFFF);
  PutU16(b, at + 2, value >> 16);
}

// AppendU16 / AppendU32: add the field at the end of `b`.
inline void AppendU16(TBytes& b, uint32_t value) {
  b.push_back(static_cast<uint8_t>(value));
  b.push_back(static_cast<uint8_t>(value >> 8));
}
inline void AppendU32(TBytes& b, uint32_t value) {
  AppendU16(b, value & 0xFFFF);
  AppendU16(b, value >> 16);
}

}  // namespace bytefields
