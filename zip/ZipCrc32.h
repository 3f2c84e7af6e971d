// ZipCrc32: the CRC-32 of the ZIP format (zlib's crc32), fast enough to check content as it passes.
// Internal to zip/.
//
// On x86 processors with carry-less multiplication (PCLMULQDQ, nearly every one since 2010) long
// runs are folded 64 bytes at a time, several times faster than zlib's table method; elsewhere, and
// for short runs and tails, zlib computes it. Results are zlib's, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace azip {

namespace zipcrc {

// Crc32: `crc` (0 to start) continued over `size` bytes at `data`, as zlib's crc32(crc, data, size).
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace zipcrc

}  // namespace azip
