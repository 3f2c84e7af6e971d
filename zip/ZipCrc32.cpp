// The CRC-32 by carry-less multiplication: four 128-bit lanes fold 64 bytes a step, then fold into
// one lane, reduce to 64 and 32 bits, and finish with a Barrett reduction. The constants are powers
// of x modulo the bit-reflected polynomial 0x104C11DB7 (x^(4*128+32), x^(4*128-32), x^(128+32),
// x^(128-32), x^64), then that polynomial and floor(x^64 / it).
#include "zip/ZipCrc32.h"

#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZIPCRC_PCLMUL 1
#include <cpuid.h>
#include <immintrin.h>
// 512-bit folding natively on 64-bit x86 only: 32-bit Windows programs cannot count on the stack
// alignment its registers need.
#if defined(__x86_64__) && !defined(_WIN32)
#define ZIPCRC_WIDE 1
#endif
#endif

namespace azip {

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

// FinishLanes: four consecutive lanes folded into one, then `size` more bytes (a multiple of 16)
// folded in, then reduced to the 32-bit CRC register.
ZIPCRC_TARGET uint32_t FinishLanes(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const uint8_t* data, size_t size) {
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);  // u, P
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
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

// FoldCrc32: the CRC register (not inverted) continued over `size` bytes, a multiple of 16, at least 64.
ZIPCRC_TARGET uint32_t FoldCrc32(uint32_t crc, const uint8_t* data, size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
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
  return FinishLanes(x1, x2, x3, x4, data, size);
}

#ifdef ZIPCRC_WIDE
// The same with 512-bit registers: sixteen lanes fold 256 bytes a step (x^2080 and x^2016 mod P),
// then fold into four consecutive lanes (x^544 and x^480) for FinishLanes.
#define ZIPCRC_TARGET_WIDE __attribute__((target("pclmul,sse2,avx512f,avx512vl,vpclmulqdq")))
constexpr size_t kWideMinimum = 256;

ZIPCRC_TARGET_WIDE inline __m512i FoldWide(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);  // a ^ b ^ c
}

// FoldCrc32Wide: as FoldCrc32, for `size` of at least 256.
ZIPCRC_TARGET_WIDE uint32_t FoldCrc32Wide(uint32_t crc, const uint8_t* data, size_t size) {
  const __m512i k2080 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a, 0x1322d1430,
                                         0x11542778a, 0x1322d1430, 0x11542778a);
  const __m512i k544 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4, 0x1c6e41596,
                                        0x154442bd4, 0x1c6e41596, 0x154442bd4);
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(data), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i x1 = _mm512_loadu_si512(data + 64);
  __m512i x2 = _mm512_loadu_si512(data + 128);
  __m512i x3 = _mm512_loadu_si512(data + 192);
  data += 256;
  size -= 256;
  for (; size >= 256; data += 256, size -= 256) {
    x0 = FoldWide(x0, k2080, _mm512_loadu_si512(data));
    x1 = FoldWide(x1, k2080, _mm512_loadu_si512(data + 64));
    x2 = FoldWide(x2, k2080, _mm512_loadu_si512(data + 128));
    x3 = FoldWide(x3, k2080, _mm512_loadu_si512(data + 192));
  }
  x1 = FoldWide(x0, k544, x1);
  x2 = FoldWide(x1, k544, x2);
  x3 = FoldWide(x2, k544, x3);
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, x3);
  return FinishLanes(Load(lanes), Load(lanes + 16), Load(lanes + 32), Load(lanes + 48), data, size);
}

bool HasWide() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul");
  }();
  return has;
}
#endif

// HasPclmul: asks the processor itself (CPUID leaf 1); the compiler's own detection brings a table
// of every processor model (about 5 KB, in a launcher that counts them).
// The answer is kept in an atomic rather than a guarded static (whose guard is code of its own at
// each one): threads that ask at once each ask the processor, and store the same answer.
bool HasPclmul() {
  static constinit std::atomic<int8_t> known{-1};  // -1: not asked yet, else the answer
  int8_t has = known.load(std::memory_order_relaxed);
  if (has < 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    has = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
    known.store(has, std::memory_order_relaxed);
  }
  return has != 0;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef ZIPCRC_PCLMUL
#ifdef ZIPCRC_WIDE
  if (size >= kWideMinimum && HasWide()) {
    const size_t folded = size & ~size_t{15};
    crc = ~FoldCrc32Wide(~crc, data, folded);
    data += folded;
    size -= folded;
  }
#endif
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

}  // namespace azip
