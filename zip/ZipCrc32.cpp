// The CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes a step, then fold into
// one lane, reduce to 64 and 32 bits, and finish with a Barrett reduction. The constants are powers
// of x modulo the bit-reflected polynomial 0x104C11DB7 (x^(4*128+32), x^(4*128-32), x^(128+32),
// x^(128-32), x^64), then that polynomial and floor(x^64 / it).
#include "zip/ZipCrc32.h"

#include <zlib.h>

#include <climits>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZIPCRC_PCLMUL 1
#include <immintrin.h>
#endif

namespace zipcrc {
namespace {

uint32_t ZlibCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  uLong value = crc;
  while (size > 0) {
    const auto n = static_cast<uInt>(size < UINT_MAX ? size : UINT_MAX);
    value = crc32(value, data, n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(value);
}

#ifdef ZIPCRC_PCLMUL

constexpr size_t kFoldMinimum = 64;
#define ZIPCRC_TARGET __attribute__((target("pclmul,sse2")))

ZIPCRC_TARGET inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Fold: the lane `x` moved on by the distance of `k` and added to `next`.
ZIPCRC_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// FoldCrc32: the CRC register (not inverted) continued over `size` bytes, a multiple of 16, at least 64.
ZIPCRC_TARGET uint32_t FoldCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);  // u, P
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(data + 16);
  __m128i x3 = Load(data + 32);
  __m128i x4 = Load(data + 48);
  data += 64;
  size -= 64;
  for (; size >= 64; data += 64, size -= 64) {
    x1 = Fold(x1, k1k2, Load(data));
    x2 = Fold(x2, k1k2, Load(data + 16));
    x3 = Fold(x3, k1k2, Load(data + 32));
    x4 = Fold(x4, k1k2, Load(data + 48));
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = Fold(x1, k3k4, Load(data));

  // 128 bits to 64, adding 32 zero bits, then to 32.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), _mm_srli_si128(x1, 4));
  // Barrett reduction to the 32-bit remainder.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool HasPclmul() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return has;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef ZIPCRC_PCLMUL
  if (size >= kFoldMinimum && HasPclmul()) {
    const size_t folded = size & ~size_t{15};
    crc = ~FoldCrc32(~crc, data, folded);
    data += folded;
    size -= folded;
  }
#endif
  return ZlibCrc32(crc, data, size);
}

}  // namespace zipcrc
