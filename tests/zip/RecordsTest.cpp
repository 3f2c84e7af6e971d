// The archive records: method names, the archive encoding of names, the checked transfers and the
// bounds of the field reader.
#include <gtest/gtest.h>

#include "zip/ZipRecordIO.h"
#include "ZipTestSupport.h"

using namespace azip;

using namespace ziptest;

namespace {

// Pins the record layer to known values: method codes to names, names to archive bytes and back,
// and header fields to their byte layout. The encoding tests each open an in-memory archive and
// switch its UTF-8 support, while the transfer tests ration a fake stream so that loops over
// partial reads and writes have to run. Header records are written, checked for size and edge
// bytes, then read back through the field reader.
struct NameCase { int code; const char* name; };
// Gaps between the listed codes (11, 13) and values past them (99, 255) must give "Unknown" rather
// than a neighbour's name.
constexpr NameCase kNameCases[] = {
    {0, "Stored"},    {1, "Shrunk"},    {2, "Reduced1"},  {5, "Reduced4"},        {6, "Imploded"},
    {7, "Tokenized"}, {8, "Deflated"},  {9, "Deflated64"}, {10, "Imploded(TERSE)"}, {12, "BZIP2"},
    {14, "LZMA"},     {18, "TERSE"},    {19, "LZ77"},     {97, "WavPack"},        {98, "PPMd version I, Rev 1"},
    {11, "Unknown"},  {13, "Unknown"},  {99, "Unknown"},  {255, "Unknown"},
};

TEST(CompressionNameTest, NamesEveryCodeOfTheTable) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(N(CompressionName(static_cast<TZipCompression>(c.code))), c.name);
  }
}

// An archive object open for writing on a scratch stream, to switch its encoding.
struct Encoding {
  explicit Encoding(bool utf8) {
    archive.Open(stream, zmWrite);
    archive.SetUTF8Support(utf8);
  }
  ~Encoding() { archive.Close(); }
  // Declared before the archive so that it is destroyed after it: the archive still uses the
  // stream when the destructor closes it.
  rtl::TBytesStream stream;
  TZipFile archive;
};

TEST(ArchiveEncodingTest, Utf8WhileOnElseCodePage437) {
  Encoding utf8(true), cp437(false);
  EXPECT_EQ(DecodeName(utf8.archive, {}), u"");
  EXPECT_TRUE(EncodeName(utf8.archive, u"").empty());
  EXPECT_EQ(EncodeName(utf8.archive, u"\u00E9"), (TBytes{0xC3, 0xA9}));
  EXPECT_EQ(DecodeName(utf8.archive, {0xE4, 0xB8, 0xAD}), u"\u4E2D");
  EXPECT_EQ(DecodeName(cp437.archive, {0x81}), u"\u00FC");
  EXPECT_EQ(EncodeName(cp437.archive, u"\u00E9"), (TBytes{0x82}));
  // Code page 437 has no such character, so encoding substitutes a question mark instead of
  // throwing.
  EXPECT_EQ(EncodeName(cp437.archive, u"\u4E2D"), (TBytes{'?'}));
  // These are the UTF-8 bytes of U+00E9; with UTF-8 off, each byte becomes a character of its own.
  EXPECT_EQ(DecodeName(cp437.archive, {0xC3, 0xA9}), u"\u251C\u2310");
}

TEST(ArchiveEncodingTest, InvalidUtf8FailsWithoutReplacement) {
  Encoding utf8(true);
  // 0x81 is a continuation byte with no lead byte before it.
  EXPECT_ZIP_THROW(DecodeName(utf8.archive, {0x81}), rtl::EEncodingError, rtl::msg::kNoMapping);
  // 0xC3 announces a second byte, but the name ends there.
  EXPECT_ZIP_THROW(DecodeName(utf8.archive, {'a', 0xC3}), rtl::EEncodingError, rtl::msg::kNoMapping);
}

// A stream that hands over at most `limit` bytes a call and then, once `total` is used, nothing.
class TDribbleStream : public rtl::TStream {
 public:
  TDribbleStream(int64_t limit, int64_t total) : limit_(limit), left_(total) {}
  int64_t Read(void* buffer, int64_t count) override { return Take(count, buffer); }
  int64_t Write(const void*, int64_t count) override { return Take(count, nullptr); }
  int64_t Seek(int64_t, rtl::TSeekOrigin) override { return 0; }

 private:
  int64_t Take(int64_t count, void* buffer) {
    // The smallest of the three wins: with limit 3 and total 10, a request for 10 bytes is met as
    // 3, 3, 3 and 1.
    const int64_t n = std::min({count, limit_, left_});
    if (buffer != nullptr && n > 0) std::memset(buffer, 'x', static_cast<size_t>(n));
    left_ -= n;
    return n;
  }
  int64_t limit_, left_;
};

TEST(CheckedTransferTest, GathersPartialTransfersAndFailsWhenTheStreamStops) {
  uint8_t buffer[10];
  TDribbleStream enough(3, 10);
  ReadExact(enough, buffer, 10);
  // One byte short: after 3, 3 and 3 the next call returns 0, which has to end the loop with an
  // error.
  TDribbleStream shortRead(3, 9);
  EXPECT_ZIP_THROW(ReadExact(shortRead, buffer, 10), EZipException, zipmsg::kErrorReading);
  TDribbleStream shortWrite(4, 9);
  EXPECT_ZIP_THROW(WriteExact(shortWrite, buffer, 10), EZipException, zipmsg::kErrorWriting);
  // A transfer of zero bytes must succeed even on a stream that gives nothing.
  TDribbleStream none(0, 0);
  ReadExact(none, buffer, 0);
  WriteExact(none, buffer, 0);
}

TEST(FieldReaderTest, ReadsLittleEndianAndRefusesToPassTheEnd) {
  const uint8_t bytes[] = {0x50, 0x4B, 0x05, 0x06, 0x34, 0x12, 0xFF};
  zipio::TFieldReader in(bytes, sizeof bytes);
  EXPECT_EQ(in.U32(), 0x06054B50u);
  EXPECT_EQ(in.U16(), 0x1234);
  // Six of the seven bytes are used, so a two-byte field no longer fits.
  EXPECT_ZIP_THROW(in.U16(), EZipException, zipmsg::kErrorReading);
}

TEST(FieldWriterTest, RecordsRoundTrip) {
  TZipHeader header;
  header.MadeByVersion = 0x031E;
  header.RequiredVersion = 20;
  header.Flag = 0x0808;
  header.CompressionMethod = 8;
  header.ModifiedDateTime = 0x3C216000;
  header.CRC32 = 0xDEADBEEF;
  header.CompressedSize = 0x01020304;
  header.UncompressedSize = 0x0A0B0C0D;
  header.FileNameLength = 3;
  header.ExtraFieldLength = 4;
  header.FileCommentLength = 5;
  header.DiskNumberStart = 6;
  header.InternalAttributes = 7;
  header.ExternalAttributes = 0x81A40000;
  header.LocalHeaderOffset = 0x11223344;
  zipio::TFieldWriter out;
  zipio::WriteCentralFixed(out, header);
  // The fixed central fields without the four-byte signature, 46 - 4.
  ASSERT_EQ(out.Data().size(), 42u);
  // The low byte of 0x031E comes first, and the high byte of the offset 0x11223344 last.
  EXPECT_EQ(out.Data()[0], 0x1E);
  EXPECT_EQ(out.Data()[41], 0x11);
  zipio::TFieldReader in(out.Data().data(), out.Data().size());
  TZipHeader back;
  zipio::ReadCentralFixed(in, back);
  EXPECT_EQ(back.MadeByVersion, header.MadeByVersion);
  EXPECT_EQ(back.Flag, header.Flag);
  EXPECT_EQ(back.CRC32, header.CRC32);
  EXPECT_EQ(back.UncompressedSize, header.UncompressedSize);
  EXPECT_EQ(back.ExternalAttributes, header.ExternalAttributes);
  EXPECT_EQ(back.LocalHeaderOffset, header.LocalHeaderOffset);

  zipio::TFieldWriter local;
  zipio::WriteLocalFixed(local, header);
  // The local record lacks 16 bytes of central-only fields: made-by version, comment length, disk
  // number, both attributes and the offset.
  EXPECT_EQ(local.Data().size(), 26u);
}

}  // namespace
