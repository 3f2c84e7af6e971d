// The fast CRC-32 against zlib's: every length around the folding steps, every alignment, runs
// continued from one call to the next, and a long run.
#include <gtest/gtest.h>

#include <random>

#include "zip/ZipCrc32.h"
#include "ZipTestSupport.h"

using namespace azip;

namespace {

// Runs zlib and the CRC under test over the same bytes and starting value and requires equal
// results. One fixed-seed 3 MiB buffer serves the short runs, the whole run and the random pieces,
// so a failure can be repeated. The short runs trace their offset and size.
uint32_t ZlibCrc(uint32_t crc, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

TEST(Crc32Test, MatchesZlib) {
  std::mt19937 rng(7);
  TBytes data(3 << 20);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size < 300; ++size) {
      SCOPED_TRACE(std::to_string(offset) + " + " + std::to_string(size));
      ASSERT_EQ(zipcrc::Crc32(0, data.data() + offset, size), ZlibCrc(0, data.data() + offset, size));
      ASSERT_EQ(zipcrc::Crc32(0x12345678, data.data() + offset, size), ZlibCrc(0x12345678, data.data() + offset, size));
    }
  }
  EXPECT_EQ(zipcrc::Crc32(0, data.data(), data.size()), ZlibCrc(0, data.data(), data.size()));
  uint32_t pieces = 0;
  // Each piece is 1 to 100000 bytes, capped at what is left, so the loop ends exactly at the
  // buffer's end; each result seeds the next call.
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % 100000);
    pieces = zipcrc::Crc32(pieces, data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(pieces, ZlibCrc(0, data.data(), data.size()));
  const TBytes zeros(1000, 0);
  EXPECT_EQ(zipcrc::Crc32(0, zeros.data(), zeros.size()), ZlibCrc(0, zeros.data(), zeros.size()));
}

}  // namespace
