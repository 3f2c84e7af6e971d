// The compression handlers: the registry, the stored pass-through view, and the raw-deflate streams
// (round trips, the end of the data, damaged and cut-short data, write failures surfacing in Finish).
#include <gtest/gtest.h>

#include "zip/ZlibStreams.h"
#include "ZipTestSupport.h"

using namespace azip;

using namespace ziptest;

namespace {

TEST(StoredStreamTest, IsAnUnboundedViewOfTheWrappedStream) {
  rtl::TBytesStream inner(Numbers(100));
  inner.SetPosition(100);
  TStoredStream view(inner);
  EXPECT_EQ(view.GetSize(), inner.Size());
  uint8_t buffer[5];
  ASSERT_EQ(view.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, buffer + 5), std::string(reinterpret_cast<const char*>(Numbers(100).data()) + 100, 5));
  EXPECT_EQ(inner.Position(), 105);
  EXPECT_EQ(view.Seek(0, rtl::TSeekOrigin::soEnd), inner.Size());
}

TEST(DeflateStreamTest, RoundTripsThroughZlibAndEndsWhereTheDataEnds) {
  const TBytes content = Numbers(20000);
  rtl::TBytesStream archive;
  {
    TRawDeflateStream deflater(archive);
    // Uneven writes, to cross the stream's internal buffers.
    for (size_t at = 0; at < content.size(); at += 7777) {
      const int64_t n = std::min<int64_t>(7777, static_cast<int64_t>(content.size() - at));
      EXPECT_EQ(deflater.Write(content.data() + at, n), n);
    }
    deflater.Finish();
    deflater.Finish();  // idempotent
  }
  const TBytes compressed = archive.Bytes();
  archive.Write("TRAILING", 8);  // what follows an entry in an archive

  // zlib itself reads what we wrote.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  TBytes inflated(content.size() + 10);
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = inflated.data();
  z.avail_out = static_cast<uInt>(inflated.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflated.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(inflated, content);

  // And our inflater gives it back, fewer bytes than asked at the end and 0 after.
  archive.SetPosition(0);
  TRawInflateStream inflater(archive);
  TBytes back(content.size() + 100);
  EXPECT_EQ(inflater.Read(back.data(), static_cast<int64_t>(back.size())), static_cast<int64_t>(content.size()));
  back.resize(content.size());
  EXPECT_EQ(back, content);
  EXPECT_EQ(inflater.Read(back.data(), 10), 0);
  EXPECT_EQ(inflater.Position(), static_cast<int64_t>(content.size()));
}

TEST(DeflateStreamTest, DestroyingFinishesTheData) {
  rtl::TBytesStream archive;
  { TRawDeflateStream deflater(archive); }  // nothing written: still a complete, empty deflate stream
  EXPECT_FALSE(archive.Bytes().empty());
  archive.SetPosition(0);
  TRawInflateStream inflater(archive);
  uint8_t byte;
  EXPECT_EQ(inflater.Read(&byte, 1), 0);
}

TEST(InflateStreamTest, DamagedAndCutShortDataFail) {
  const TBytes compressed = RawDeflate(Numbers(3000));
  uint8_t buffer[0x10000];

  rtl::TBytesStream cut(TBytes(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2)));
  TRawInflateStream fromCut(cut);
  EXPECT_ZIP_THROW(fromCut.Read(buffer, sizeof buffer), EDecompressionError,
                   u"Compressed data ends before the end of the deflate stream");

  // Block type 3 does not exist.
  rtl::TBytesStream bad(TBytes{0xFF, 0xFF, 0xFF, 0xFF});
  TRawInflateStream fromBad(bad);
  EXPECT_ZIP_THROW(fromBad.Read(buffer, sizeof buffer), EDecompressionError,
                   u"Invalid compressed data (invalid block type)");
}

TEST(InflateStreamTest, SizeHintOnlySizesTheReads) {
  const TBytes content = Numbers(3000);
  rtl::TBytesStream archive(RawDeflate(content));
  TRawInflateStream inflater(archive, 10);  // far too small a hint: the data must still come out whole
  TBytes back(content.size());
  EXPECT_EQ(inflater.Read(back.data(), static_cast<int64_t>(back.size())), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, content);
}

// A target that takes `room` bytes and then refuses.
class TFullStream : public rtl::TStream {
 public:
  explicit TFullStream(int64_t room) : room_(room) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    const int64_t n = std::min(count, room_);
    room_ -= n;
    return n;
  }
  int64_t Seek(int64_t, rtl::TSeekOrigin) override { return 0; }

 private:
  int64_t room_;
};

TEST(DeflateStreamTest, AWriteFailureSurfacesInFinishAndAfter) {
  TFullStream full(100);
  auto deflater = std::make_unique<TRawDeflateStream>(full);
  const TBytes content = Numbers(2000);
  deflater->Write(content.data(), static_cast<int64_t>(content.size()));  // buffered: no failure yet
  std::unique_ptr<rtl::TStream> asStream = std::move(deflater);
  EXPECT_ZIP_THROW(FinishStream(*asStream), EZipException, zipmsg::kErrorWriting);
  EXPECT_ZIP_THROW(asStream->Write(content.data(), 1), EZipException, zipmsg::kErrorWriting);
  asStream.reset();  // the destructor swallows: nothing escapes here

  rtl::TBytesStream plain;
  TStoredStream stored(plain);
  FinishStream(stored);  // not a finishing stream: nothing to do
}

TEST(CompressionHandlersTest, RegistryServesReplacesAndRefuses) {
  EXPECT_TRUE(CompressionHandlers().ContainsKey(zcStored));
  EXPECT_TRUE(CompressionHandlers().ContainsKey(zcDeflate));
  EXPECT_FALSE(CompressionHandlers().ContainsKey(zcBZIP2));
  EXPECT_ZIP_THROW(CompressionHandlers()[zcBZIP2], rtl::EListError, rtl::msg::kItemNotFound);

  // Replacing method 8 makes later reads use the new factory; put the old pair back afterwards.
  const TCompressionHandler original = CompressionHandlers()[zcDeflate];
  int made = 0;
  TZipFile::RegisterCompressionHandler(
      zcDeflate, original.Key,
      [&](rtl::TStream& stream, TZipFile& archive, const TZipHeader& header) {
        ++made;
        return original.Value(stream, archive, header);
      });
  const TRawArchive raw = MakeArchive({{"a.txt", Numbers(100), zcDeflate}});
  rtl::TBytesStream stream(raw.bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  TBytes content;
  archive.Read(0, content);
  TZipFile::RegisterCompressionHandler(zcDeflate, original.Key, original.Value);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(content, Numbers(100));
}

}  // namespace
