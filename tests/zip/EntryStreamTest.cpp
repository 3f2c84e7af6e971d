// The entry stream of TZipFile::Read checks what it gives: the read that brings the content to its
// recorded size fails on a CRC-32 mismatch, and data shorter or longer than recorded fails too.
#include <gtest/gtest.h>

#include "ZipTestSupport.h"

using namespace azip;
using namespace ziptest;

namespace {

constexpr size_t kCentralCrc = 16;
constexpr size_t kCentralUncompressedSize = 24;

// 1,800 bytes that deflate cannot shrink: zlib keeps them in a stored block, so a byte of the
// deflated data can be flipped without making the deflate data invalid.
TBytes Incompressible() {
  TBytes bytes(1800);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 23);
  }
  return bytes;
}

enum class TDamage { None, FlippedDataByte, WrongCrcField };
enum class TReads { OneCall, OneByte };

struct TCheckCase {
  const char* name;
  uint16_t method;
  TDamage damage;
  TReads reads;
};

constexpr TCheckCase kCheckCases[] = {
    {"StoredIntact", zcStored, TDamage::None, TReads::OneCall},
    {"StoredIntactByBytes", zcStored, TDamage::None, TReads::OneByte},
    {"DeflatedIntact", zcDeflate, TDamage::None, TReads::OneCall},
    {"DeflatedIntactByBytes", zcDeflate, TDamage::None, TReads::OneByte},
    {"StoredFlippedByte", zcStored, TDamage::FlippedDataByte, TReads::OneCall},
    {"StoredFlippedByteByBytes", zcStored, TDamage::FlippedDataByte, TReads::OneByte},
    {"StoredWrongCrc", zcStored, TDamage::WrongCrcField, TReads::OneCall},
    {"StoredWrongCrcByBytes", zcStored, TDamage::WrongCrcField, TReads::OneByte},
    {"DeflatedFlippedByte", zcDeflate, TDamage::FlippedDataByte, TReads::OneCall},
    {"DeflatedFlippedByteByBytes", zcDeflate, TDamage::FlippedDataByte, TReads::OneByte},
    {"DeflatedWrongCrc", zcDeflate, TDamage::WrongCrcField, TReads::OneCall},
    {"DeflatedWrongCrcByBytes", zcDeflate, TDamage::WrongCrcField, TReads::OneByte},
};

// An archive of "data.bin" (the incompressible bytes) and "after.txt", damaged as the case says.
TBytes DamagedArchive(const TCheckCase& c) {
  TRawArchive a = MakeArchive({{"data.bin", Incompressible(), c.method}, {"after.txt", Hello()}});
  const size_t dataAt = a.localOffsets[0] + 30 + 8;
  const size_t dataEnd = a.localOffsets[1];
  if (c.method == zcDeflate) {
    EXPECT_EQ(a.bytes[dataAt] & 0x06, 0) << "not a stored deflate block";
  }
  if (c.damage == TDamage::FlippedDataByte) a.bytes[dataEnd - 1] ^= 0x01;  // the content's last byte
  if (c.damage == TDamage::WrongCrcField) a.bytes[a.centralOffsets[0] + kCentralCrc] ^= 0x01;
  return a.bytes;
}

class EntryStreamCheckTest : public testing::TestWithParam<TCheckCase> {};

TEST_P(EntryStreamCheckTest, TheReadThatReachesTheEndChecksTheCrc) {
  const TCheckCase& c = GetParam();
  rtl::TBytesStream bytes(DamagedArchive(c));
  TZipFile archive;
  archive.Open(bytes, zmRead);
  std::unique_ptr<rtl::TStream> stream;
  TZipHeader local;
  archive.Read(0, stream, local);
  const TBytes expected = Incompressible();
  const auto size = static_cast<int64_t>(expected.size());

  TBytes got(expected.size() + 64);
  int64_t done = 0;
  auto readOnce = [&] {
    const int64_t count = c.reads == TReads::OneCall ? static_cast<int64_t>(got.size()) : 1;
    done += stream->Read(got.data() + done, count);
  };
  if (c.reads == TReads::OneByte) {
    while (done < size - 1) readOnce();  // every read before the last is given without a check
  }
  if (c.damage == TDamage::None) {
    readOnce();
    EXPECT_EQ(done, size);
    got.resize(static_cast<size_t>(done));
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(stream->Read(got.data(), 1), 0);
  } else {
    EXPECT_ZIP_THROW(readOnce(), EZipException, String(zipmsg::kCrcMismatch) + u"data.bin");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryStreamCheckTest, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<TCheckCase>& info) { return std::string(info.param.name); });

// Data that ends before the recorded size, or goes on past it, fails on the read that finds it (a
// stored entry has no end of its own: what it gives up to the recorded size fails its CRC-32); a
// stream that is never read to its end is not checked.
TEST(EntryStreamTest, SizeOtherThanRecordedFailsAndAnUnfinishedStreamIsNotChecked) {
  struct TSizeCase {
    const char* name;
    uint16_t method;
    int delta;  // added to the central UncompressedSize
    String message;
  };
  const String crcMismatch = String(zipmsg::kCrcMismatch) + u"data.bin";
  for (const TSizeCase& c : {TSizeCase{"StoredEndsSooner", zcStored, +1, zipmsg::kErrorReading},
                             TSizeCase{"DeflatedEndsSooner", zcDeflate, +1, zipmsg::kErrorReading},
                             TSizeCase{"StoredGoesOn", zcStored, -1, crcMismatch},
                             TSizeCase{"DeflatedGoesOn", zcDeflate, -1, zipmsg::kErrorReading}}) {
    SCOPED_TRACE(c.name);
    TRawArchive a = MakeArchive({{"data.bin", Incompressible(), c.method}, {"after.txt", Hello()}});
    uint8_t* sizeField = &a.bytes[a.centralOffsets[0] + kCentralUncompressedSize];
    sizeField[0] = static_cast<uint8_t>(sizeField[0] + c.delta);  // 1800 = 0x0708: no carry either way
    rtl::TBytesStream bytes(a.bytes);
    TZipFile archive;
    archive.Open(bytes, zmRead);
    std::unique_ptr<rtl::TStream> stream;
    TZipHeader local;
    archive.Read(0, stream, local);
    TBytes got(4096);
    EXPECT_ZIP_THROW(while (stream->Read(got.data(), 1) > 0) {}, EZipException, c.message);

    archive.Read(0, stream, local);
    EXPECT_EQ(stream->Read(got.data(), 100), 100);
    stream.reset();  // no check, no failure
  }
}

}  // namespace
