// The archive writer: entries added from files, byte arrays and streams land with the right sizes,
// CRC-32 and names in both the local and the central header; the directory and end record are
// written where the archive starts; comments, the UTF-8 switch and their errors; extending an
// archive keeps its entries; a file we opened is cut after a shorter directory, a caller's stream
// never. Round trips go through our own reader; tests/interop checks the same with other tools.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "rtl/Files.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"
#include "zip/AZip.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZipFormat.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace azip;

namespace {

using namespace zipformat;

uint16_t U16At(const TBytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t U32At(const TBytes& b, size_t at) { return U16At(b, at) | (static_cast<uint32_t>(U16At(b, at + 2)) << 16); }

// The local header as it stands on disk at `at`.
struct LocalFields {
  uint32_t signature, crc, compressedSize, uncompressedSize;
  uint16_t version, flag, method, nameLength, extraLength;
};
LocalFields LocalAt(const TBytes& b, size_t at) {
  return {U32At(b, at),      U32At(b, at + 14), U32At(b, at + 18), U32At(b, at + 22), U16At(b, at + 4),
          U16At(b, at + 6),  U16At(b, at + 8),  U16At(b, at + 26), U16At(b, at + 28)};
}

uint32_t Crc(const TBytes& data, size_t from = 0) {
  return static_cast<uint32_t>(crc32(0, data.data() + from, static_cast<uInt>(data.size() - from)));
}

// Bytes that deflate poorly and show any misplaced chunk.
TBytes Pattern(size_t size, uint32_t seed = 1) {
  TBytes data(size);
  for (auto& byte : data) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  return data;
}

TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

TBytes ReadEntry(TZipFile& archive, int index) {
  TBytes bytes;
  archive.Read(index, bytes);
  return bytes;
}

TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

void WriteFile(const String& path, const TBytes& bytes) {
  rtl::TFileStream file(path, rtl::fmCreate);
  file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

using testsupport::ExpectThrows;

// A stream that accepts only `limit` bytes in all, then writes nothing: a full disk.
class TFullStream : public rtl::TBytesStream {
 public:
  explicit TFullStream(int64_t limit, TBytes bytes = {}) : rtl::TBytesStream(std::move(bytes)), limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t room = std::max<int64_t>(0, limit_ - Position());
    return rtl::TBytesStream::Write(buffer, std::min(count, room));
  }

 private:
  int64_t limit_;
};

// A source whose reads fail once `failAt` bytes have been read.
class TFailingSource : public rtl::TBytesStream {
 public:
  TFailingSource(TBytes bytes, int64_t failAt) : rtl::TBytesStream(std::move(bytes)), failAt_(failAt) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (Position() + count > failAt_) throw rtl::EReadError();
    return rtl::TBytesStream::Read(buffer, count);
  }

 private:
  int64_t failAt_;
};

class ZipWriterFiles : public ::testing::Test {
 protected:
  String PathOf(const std::string& name) const { return folder_.At(name); }

  testsupport::ScratchFolder folder_;
};

struct MethodCase {
  const char* name;
  TZipCompression method;
};
constexpr MethodCase kMethods[] = {{"Stored", zcStored}, {"Deflated", zcDeflate}};
void PrintTo(const MethodCase& c, std::ostream* out) { *out << c.name; }

class ZipWriterMethods : public ::testing::TestWithParam<MethodCase> {};
INSTANTIATE_TEST_SUITE_P(Methods, ZipWriterMethods, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipWriter, EmptyArchiveIsBareEndRecord) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  archive.Close();
  TBytes expected(kEndRecordSize, 0);
  expected[0] = 0x50, expected[1] = 0x4B, expected[2] = 0x05, expected[3] = 0x06;
  EXPECT_EQ(stream.Bytes(), expected);
}

// The stream is positioned before adding: only what lies from there to the end is the entry.
TEST_P(ZipWriterMethods, AddsFromTheStreamPosition) {
  const TBytes source = Pattern(100);
  for (int64_t position : {int64_t{10}, int64_t{100}}) {
    SCOPED_TRACE(position);
    rtl::TBytesStream stream;
    rtl::TBytesStream data(source);
    data.SetPosition(position);
    {
      TZipFile archive;
      archive.Open(stream, zmWrite);
      archive.Add(data, u"part.bin", GetParam().method);
      archive.Close();
    }
    const TBytes expected(source.begin() + position, source.end());
    const LocalFields local = LocalAt(stream.Bytes(), 0);
    EXPECT_EQ(local.signature, kLocalHeaderSignature);
    EXPECT_EQ(local.uncompressedSize, expected.size());
    EXPECT_EQ(local.crc, Crc(expected));
    EXPECT_EQ(local.method, GetParam().method);
    EXPECT_EQ(local.version, kMinimumVersion);
    if (GetParam().method == zcStored) {
      EXPECT_EQ(local.compressedSize, expected.size());
    } else if (expected.empty()) {
      EXPECT_GT(local.compressedSize, 0u);  // the few bytes of an empty deflate stream
      EXPECT_LT(local.compressedSize, 8u);
    }

    stream.SetPosition(0);
    TZipFile reader;
    reader.Open(stream, zmRead);
    ASSERT_EQ(reader.FileCount(), 1);
    const TZipHeader central = reader.GetFileInfo(0);
    EXPECT_EQ(central.CRC32, local.crc);
    EXPECT_EQ(central.CompressedSize, local.compressedSize);
    EXPECT_EQ(central.UncompressedSize, local.uncompressedSize);
    EXPECT_EQ(central.LocalHeaderOffset, 0u);
    EXPECT_EQ(central.MadeByVersion, kHostNtfs | kMinimumVersion);
    EXPECT_EQ(ReadEntry(reader, 0), expected);
  }
}

// A source that another writer rewrites once it has been read through (a file changed while it
// was added): whatever the entry holds, its recorded CRC-32 is that of the bytes it holds.
class TRewrittenOnceRead : public rtl::TStream {
 public:
  TRewrittenOnceRead(TBytes first, TBytes later) : data_(std::move(first)), later_(std::move(later)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(data_.size()) - position_, 0, count);
    std::copy_n(data_.begin() + position_, n, static_cast<uint8_t*>(buffer));
    position_ += n;
    if (position_ == static_cast<int64_t>(data_.size())) data_ = later_;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    position_ = origin == rtl::TSeekOrigin::soBeginning ? offset
                : origin == rtl::TSeekOrigin::soCurrent ? position_ + offset
                                                        : static_cast<int64_t>(data_.size()) + offset;
    return position_;
  }

 private:
  TBytes data_, later_;
  int64_t position_ = 0;
};

TEST_P(ZipWriterMethods, ASourceRewrittenAfterItWasReadGivesAnEntryThatMatchesItsCrc) {
  const TBytes first = Pattern(3 << 20), later(3 << 20, 'z');
  rtl::TBytesStream stream;
  TRewrittenOnceRead data(first, later);
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(data, u"moving.bin", GetParam().method);
    archive.Close();
  }
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  EXPECT_EQ(reader.GetFileInfo(0).CRC32, Crc(first));
  EXPECT_EQ(ReadEntry(reader, 0), first);
}

// More than one copy chunk, so the data crosses chunk boundaries.
TEST_P(ZipWriterMethods, LargeEntryRoundTrips) {
  const TBytes source = Pattern(2 * kCopyChunk + 12345, 7);
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("head"), u"a.txt", GetParam().method);
    archive.Add(source, u"big.bin", GetParam().method);
    archive.Add(Text("tail"), u"z.txt", GetParam().method);
  }  // closed by the destructor
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  ASSERT_EQ(reader.FileCount(), 3);
  EXPECT_EQ(reader.GetFileInfo(1).CRC32, Crc(source));
  EXPECT_EQ(ReadEntry(reader, 0), Text("head"));
  EXPECT_EQ(ReadEntry(reader, 1), source);
  EXPECT_EQ(ReadEntry(reader, 2), Text("tail"));
}

TEST(ZipWriter, NamesFollowTheArchiveEncoding) {
  const String name = u"\u6587\u6863/caf\u00E9.txt";
  struct Case {
    bool utf8;
    TBytes bytes;
    uint16_t flag;
    uint16_t madeBy;  // MS-DOS for code page 437 names, NTFS for UTF-8 ones
  };
  const Case cases[] = {
      {true, rtl::Utf8Encode(name), kFlagUtf8, kHostNtfs | kMinimumVersion},
      {false, Text("?\?/caf\x82.txt"), 0, kMinimumVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    rtl::TBytesStream stream;
    {
      TZipFile archive;
      archive.Open(stream, zmWrite);
      archive.SetUTF8Support(c.utf8);
      archive.Add(Text("x"), name);
      archive.SetFileComment(0, u"r\u00E9sum\u00E9");
      archive.Close();
    }
    const LocalFields local = LocalAt(stream.Bytes(), 0);
    EXPECT_EQ(local.flag, c.flag);
    const TBytes localName(stream.Bytes().begin() + kLocalHeaderSize,
                           stream.Bytes().begin() + kLocalHeaderSize + local.nameLength);
    EXPECT_EQ(localName, c.bytes);

    stream.SetPosition(0);
    TZipFile reader;
    reader.Open(stream, zmRead);
    EXPECT_EQ(reader.UTF8Support(), c.utf8);
    EXPECT_EQ(reader.GetFileInfo(0).FileName, c.bytes);
    EXPECT_EQ(reader.GetFileInfo(0).Flag, c.flag);
    EXPECT_EQ(reader.GetFileInfo(0).MadeByVersion, c.madeBy);
    if (c.utf8) {
      EXPECT_EQ(reader.GetFileName(0), name);
      EXPECT_EQ(reader.GetFileComment(0), u"r\u00E9sum\u00E9");
    }
  }
}

// In an archive where only some entries declare UTF-8 (7-Zip's way), UTF8Support is off, yet a
// comment set on a declaring entry must be written as UTF-8, the way every reader decodes it.
TEST(ZipWriter, EntryCommentsFollowTheEntrysOwnEncoding) {
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("x"), u"\u6587.txt");  // bit 11
    TZipHeader plain;
    plain.FileName = Text("plain.txt");
    rtl::TBytesStream data(Text("y"));
    archive.Add(data, plain);  // no bit 11
  }
  const String comment = u"r\u00E9sum\u00E9";
  stream.SetPosition(0);
  {
    TZipFile archive;
    archive.Open(stream, zmReadWrite);
    ASSERT_FALSE(archive.UTF8Support());
    archive.SetFileComment(0, comment);
    archive.SetFileComment(1, comment);
  }
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  EXPECT_EQ(reader.GetFileInfo(0).FileComment, rtl::Utf8Encode(comment));
  EXPECT_EQ(reader.GetFileComment(0), comment);
  EXPECT_EQ(reader.GetFileInfo(1).FileComment, Text("r\x82sum\x82"));
  EXPECT_EQ(reader.GetFileComment(1), comment);
}

// An archive that starts at 500 keeps the caller's bytes before it, counts its offsets from 500,
// and can be extended there.
TEST(ZipWriter, ArchiveInsideAStream) {
  const TBytes prefix = Pattern(500, 3);
  rtl::TBytesStream stream(prefix);
  stream.SetPosition(500);
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("one"), u"one.txt");
    archive.Add(Text("two"), u"two.txt", zcStored);
    archive.Close();
  }
  stream.SetPosition(500);
  {
    TZipFile archive;
    archive.Open(stream, zmReadWrite);
    archive.Add(Text("three"), u"dir/three.txt");
    archive.Close();
  }
  EXPECT_EQ(TBytes(stream.Bytes().begin(), stream.Bytes().begin() + 500), prefix);
  EXPECT_EQ(LocalAt(stream.Bytes(), 500).signature, kLocalHeaderSignature);

  stream.SetPosition(500);
  TZipFile reader;
  reader.Open(stream, zmRead);
  ASSERT_EQ(reader.FileCount(), 3);
  EXPECT_EQ(reader.GetFileInfo(0).LocalHeaderOffset, 0u);
  EXPECT_EQ(ReadEntry(reader, 0), Text("one"));
  EXPECT_EQ(ReadEntry(reader, 1), Text("two"));
  EXPECT_EQ(ReadEntry(reader, 2), Text("three"));
  EXPECT_EQ(reader.GetFileName(2), u"dir/three.txt");
}

// The core Add records a caller's central header as given, apart from lengths, sizes and CRC.
TEST(ZipWriter, CoreAddKeepsCallerHeaders) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  archive.Add(Text("first"), u"first.txt");

  TZipHeader local;
  local.CompressionMethod = zcStored;
  local.Flag = kFlagDataDescriptor;
  local.FileName = Text("second.txt");
  local.FileNameLength = 99;  // the arrays win
  local.ExtraField = {0xCA, 0xFE, 0x00, 0x00};
  TZipHeader central = local;
  central.MadeByVersion = 0x031E;
  central.ExternalAttributes = 0x81A40000;
  central.LocalHeaderOffset = 12345;
  central.FileComment = Text("note");
  local.CRC32 = Crc(Text("first "));  // the CRC is folded on from the header's value
  rtl::TBytesStream data(Text("second"));
  archive.Add(data, local, &central);
  archive.Close();

  const TBytes& bytes = stream.Bytes();
  TZipFile reader;
  stream.SetPosition(0);
  reader.Open(stream, zmRead);
  ASSERT_EQ(reader.FileCount(), 2);
  const TZipHeader first = reader.GetFileInfo(0);
  const TZipHeader second = reader.GetFileInfo(1);
  EXPECT_EQ(second.MadeByVersion, 0x031E);
  EXPECT_EQ(second.ExternalAttributes, 0x81A40000u);
  EXPECT_EQ(second.LocalHeaderOffset, 12345u);
  EXPECT_EQ(second.Flag, kFlagDataDescriptor);
  EXPECT_EQ(second.FileNameLength, 10);
  EXPECT_EQ(second.ExtraField, local.ExtraField);
  EXPECT_EQ(second.CRC32, Crc(Text("first second")));
  EXPECT_EQ(second.UncompressedSize, 6u);
  EXPECT_EQ(reader.GetFileComment(1), u"note");

  const size_t at = kLocalHeaderSize + first.FileNameLength + first.CompressedSize;
  const LocalFields written = LocalAt(bytes, at);
  EXPECT_EQ(written.signature, kLocalHeaderSignature);
  EXPECT_EQ(written.flag, kFlagDataDescriptor);
  EXPECT_EQ(written.nameLength, 10);
  EXPECT_EQ(written.extraLength, 4);
  EXPECT_EQ(written.crc, second.CRC32);
  EXPECT_EQ(written.compressedSize, 6u);
}

TEST(ZipWriter, ModeAndMethodErrors) {
  rtl::TBytesStream existing;
  {
    TZipFile archive;
    archive.Open(existing, zmWrite);
    archive.Add(Text("x"), u"x.txt");
  }
  existing.SetPosition(0);
  const TBytes existingBytes = existing.Bytes();
  TZipFile reading;
  reading.Open(existing, zmRead);
  TZipFile closed;
  rtl::TBytesStream target;
  TZipFile writing;
  writing.Open(target, zmWrite);
  writing.Add(Text("x"), u"x.txt");
  rtl::TBytesStream data(Text("data"));

  for (TZipFile* archive : {&reading, &closed}) {
    SCOPED_TRACE(archive == &reading ? "reading" : "closed");
    ExpectThrows<EZipException>([&] { archive->Add(Text("x"), u"y.txt"); }, zipmsg::kMustBeOpenForWriting);
    ExpectThrows<EZipException>([&] { archive->Add(data, u"y.txt"); }, zipmsg::kMustBeOpenForWriting);
    ExpectThrows<EZipException>([&] { archive->Add(u"no-such-file", u"y.txt"); }, zipmsg::kMustBeOpenForWriting);
    ExpectThrows<EZipException>([&] { archive->Add(data, TZipHeader{}); }, zipmsg::kMustBeOpenForWriting);
    ExpectThrows<EZipException>([&] { archive->SetFileComment(0, u"c"); }, zipmsg::kMustBeOpenForWriting);
    ExpectThrows<EZipException>([&] { archive->SetUTF8Support(!archive->UTF8Support()); },
                                 zipmsg::kMustBeOpenForWriting);
    EXPECT_NO_THROW(archive->SetUTF8Support(archive->UTF8Support()));
  }
  ExpectThrows<EZipException>([&] { writing.SetUTF8Support(false); }, zipmsg::kMustBeEmpty);
  EXPECT_NO_THROW(writing.SetUTF8Support(true));
  ExpectThrows<EZipException>([&] { writing.Add(Text("x"), u"y", zcBZIP2); },
                               u"Support for compression method not registered: BZIP2");
  ExpectThrows<EZipException>([&] { writing.Add(data, u"y", static_cast<TZipCompression>(99)); },
                               u"Support for compression method not registered: Unknown");
  for (int index : {-1, 1}) {
    ExpectThrows<rtl::EArgumentOutOfRangeException>([&] { writing.SetFileComment(index, u"c"); },
                                                     rtl::msg::kArgumentOutOfRange);
  }
  TZipHeader header;
  header.CompressionMethod = 99;
  ExpectThrows<rtl::EListError>([&] { writing.Add(data, header); }, rtl::msg::kItemNotFound);

  EXPECT_EQ(existing.Bytes(), existingBytes);

  // The comment is stored before the mode is checked.
  ExpectThrows<EZipException>([&] { reading.SetComment(u"stored anyway"); }, zipmsg::kMustBeOpenForWriting);
  EXPECT_EQ(reading.Comment(), u"stored anyway");
}

TEST(ZipWriter, WriteFailuresAreReported) {
  TFullStream full(kLocalHeaderSize + 5);
  TZipFile archive;
  archive.Open(full, zmWrite);
  ExpectThrows<EZipException>([&] { archive.Add(Text("x"), u"a-long-enough-name.txt"); }, zipmsg::kErrorWriting);
  EXPECT_EQ(archive.FileCount(), 0);

  TFullStream nearlyFull(kEndRecordSize - 1);
  TZipFile closing;
  closing.Open(nearlyFull, zmWrite);
  ExpectThrows<EZipException>([&] { closing.Close(); }, zipmsg::kErrorWriting);
  EXPECT_EQ(closing.Mode(), zmClosed);
}

// A source of nearly 4 GiB and more: its size alone is asked for; reading it would be a fault.
class THugeSource : public rtl::TStream {
 public:
  explicit THugeSource(int64_t size) : size_(size) {}
  int64_t Read(void*, int64_t) override { throw rtl::EReadError(); }
  int64_t Write(const void*, int64_t) override { throw rtl::EWriteError(); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    if (origin != rtl::TSeekOrigin::soCurrent || offset != 0) throw rtl::EStreamError(u"no seek");
    return 0;
  }
  int64_t GetSize() override { return size_; }

 private:
  int64_t size_;
};

// Without ZIP64 an entry of 4 GiB cannot be recorded: it is refused before anything is written,
// rather than stored with its size cut to 32 bits. A size of 0xFFFFFFFF is refused too: readers
// take that value as the mark of a ZIP64 field.
TEST(ZipWriter, EntriesOf4GiBAreRefused) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  for (int64_t size : {int64_t{0xFFFFFFFF}, int64_t{1} << 32}) {
    THugeSource huge(size);
    for (TZipCompression method : {zcStored, zcDeflate}) {
      ExpectThrows<EZipException>([&] { archive.Add(huge, u"huge.bin", method); },
                                   u"Zip file too large: sizes and offsets must stay below 4 GiB");
    }
  }
  EXPECT_EQ(archive.FileCount(), 0);
  EXPECT_EQ(stream.Size(), 0);
}

// Comments are cut to what their 16-bit length fields hold.
TEST(ZipWriter, LongCommentsAreCut) {
  const String text(70000, u'c');
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("x"), u"x.txt");
    archive.SetFileComment(0, text);
    EXPECT_EQ(archive.GetFileInfo(0).FileCommentLength, kMaxCommentLength);
    EXPECT_EQ(archive.GetFileInfo(0).FileComment.size(), kMaxCommentLength);
    archive.Close();
  }
  stream.SetPosition(0);
  {
    TZipFile reader;
    reader.Open(stream, zmRead);
    EXPECT_EQ(reader.GetFileComment(0), String(kMaxCommentLength, u'c'));
  }

  // An archive comment of 65,535 bytes lies beyond the end-record search, so it is checked on disk.
  rtl::TBytesStream commented;
  {
    TZipFile archive;
    archive.Open(commented, zmWrite);
    archive.SetComment(text);
    archive.Close();
  }
  const TBytes& bytes = commented.Bytes();
  ASSERT_EQ(bytes.size(), kEndRecordSize + kMaxCommentLength);
  EXPECT_EQ(U16At(bytes, kEndRecordSize - 2), kMaxCommentLength);
  EXPECT_EQ(bytes.back(), 'c');
}

TEST_F(ZipWriterFiles, AddsFilesByName) {
  const String path = PathOf("source.dat");
  const TBytes content = Pattern(5000, 11);
  WriteFile(path, content);
  const String archivePath = PathOf("files.zip");
  uint32_t modified = 0;
  {
    rtl::TFileStream probe(path, rtl::fmOpenRead);
    modified = probe.LastWriteDos();
  }
  {
    TZipFile archive;
    archive.Open(archivePath, zmWrite);
    archive.Add(path);
    archive.Add(path, u"copies/renamed.dat", zcStored);
    archive.Close();
  }
  TZipFile reader;
  reader.Open(archivePath, zmRead);
  ASSERT_EQ(reader.FileNames(), (std::vector<String>{u"source.dat", u"copies/renamed.dat"}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reader.GetFileInfo(i).ModifiedDateTime, modified);
    EXPECT_EQ(reader.GetFileInfo(i).ExternalAttributes, 0u);
    EXPECT_EQ(ReadEntry(reader, i), content);
  }
  EXPECT_EQ(reader.GetFileInfo(1).CompressionMethod, zcStored);
  EXPECT_EQ(reader.GetFileInfo(1).LocalHeaderOffset,
            kLocalHeaderSize + 10 + reader.GetFileInfo(0).CompressedSize);
}

// Extending keeps every old entry and its bytes; the old directory is overwritten by the new entries.
TEST_F(ZipWriterFiles, ReadWriteExtendsAnArchive) {
  const String archivePath = PathOf("extend.zip");
  {
    TZipFile archive;
    archive.Open(archivePath, zmWrite);
    archive.Add(Text("alpha"), u"a.txt");
    archive.Add(Pattern(3000), u"b.bin", zcStored);
    archive.SetComment(u"archive comment");
    archive.SetFileComment(1, u"entry comment");
  }
  {
    TZipFile archive;
    archive.Open(archivePath, zmReadWrite);
    EXPECT_EQ(archive.Comment(), u"archive comment");
    archive.Add(Text("gamma"), u"sub/c.txt");
    archive.Close();
  }
  TZipFile reader;
  reader.Open(archivePath, zmRead);
  ASSERT_EQ(reader.FileNames(), (std::vector<String>{u"a.txt", u"b.bin", u"sub/c.txt"}));
  EXPECT_EQ(ReadEntry(reader, 0), Text("alpha"));
  EXPECT_EQ(ReadEntry(reader, 1), Pattern(3000));
  EXPECT_EQ(ReadEntry(reader, 2), Text("gamma"));
  EXPECT_EQ(reader.GetFileComment(1), u"entry comment");
  EXPECT_EQ(reader.Comment(), u"archive comment");
}

// A shorter directory would leave the old end record behind it. A file the archive opened itself is
// cut after the new end record; a caller's stream keeps its length and its bytes.
TEST_F(ZipWriterFiles, ShorterDirectoryCutsOnlyOwnFile) {
  const String longComment(5000, u'L');
  const String archivePath = PathOf("cut.zip");
  {
    TZipFile archive;
    archive.Open(archivePath, zmWrite);
    archive.Add(Text("content"), u"entry.txt");
    archive.SetComment(longComment);
  }
  const TBytes before = ReadFile(archivePath);
  {
    TZipFile archive;
    archive.Open(archivePath, zmReadWrite);
    archive.SetComment(u"short");
    archive.Close();
  }
  const TBytes after = ReadFile(archivePath);
  EXPECT_EQ(after.size(), before.size() - longComment.size() + 5);
  {
    TZipFile reader;
    reader.Open(archivePath, zmRead);
    EXPECT_EQ(reader.Comment(), u"short");
    EXPECT_EQ(ReadEntry(reader, 0), Text("content"));
  }

  rtl::TBytesStream stream(before);
  {
    TZipFile archive;
    archive.Open(stream, zmReadWrite);
    archive.SetComment(u"short");
    archive.Close();
  }
  ASSERT_EQ(stream.Bytes().size(), before.size());
  EXPECT_EQ(TBytes(stream.Bytes().begin(), stream.Bytes().begin() + static_cast<std::ptrdiff_t>(after.size())),
            after);
  EXPECT_EQ(TBytes(stream.Bytes().begin() + static_cast<std::ptrdiff_t>(after.size()), stream.Bytes().end()),
            TBytes(before.begin() + static_cast<std::ptrdiff_t>(after.size()), before.end()));
}

// A failure in the middle of an entry leaves the archive as it was: the next entry writes over the
// partial one, and the file is cut after the directory, so no stale data follows the end record.
TEST_F(ZipWriterFiles, FailedAddLeavesArchiveUnchanged) {
  const String archivePath = PathOf("failed.zip");
  TZipFile archive;
  archive.Open(archivePath, zmWrite);
  archive.Add(Text("kept"), u"kept.txt");
  TFailingSource failing(Pattern(3 * kCopyChunk), kCopyChunk + 1);
  ExpectThrows<rtl::EReadError>([&] { archive.Add(failing, u"broken.bin", zcStored); }, rtl::msg::kStreamRead);
  archive.Add(Text("after"), u"after.txt");
  archive.Close();

  TZipFile reader;
  reader.Open(archivePath, zmRead);
  ASSERT_EQ(reader.FileNames(), (std::vector<String>{u"kept.txt", u"after.txt"}));
  EXPECT_EQ(ReadEntry(reader, 1), Text("after"));
}

TEST_F(ZipWriterFiles, ZipDirectoryContentsPacksTheTree) {
  const String root = PathOf("tree");
  rtl::ForceDirectories(rtl::PathCombine(root, rtl::FromUtf8("docs/deep")));
  rtl::ForceDirectories(rtl::PathCombine(root, u"empty"));
  const std::vector<std::pair<std::string, TBytes>> files = {
      {"top.txt", Text("top")},
      {"docs/readme.txt", Pattern(2000)},
      {"docs/deep/zero.bin", {}},
      {"docs/deep/caf\xC3\xA9.txt", Text("accented")},
  };
  for (const auto& [name, content] : files) WriteFile(rtl::PathCombine(root, rtl::FromUtf8(name)), content);
  const String archivePath = PathOf("tree.zip");
  TZipFile::ZipDirectoryContents(archivePath, root, zcDeflate);

  TZipFile reader;
  reader.Open(archivePath, zmRead);
  ASSERT_EQ(reader.FileCount(), static_cast<int>(files.size()));
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    const int index = reader.IndexOf(rtl::FromUtf8(name));
    ASSERT_GE(index, 0);
    EXPECT_EQ(ReadEntry(reader, index), content);
    EXPECT_EQ(reader.GetFileInfo(index).CompressionMethod, zcDeflate);
    EXPECT_EQ(reader.GetFileInfo(index).Flag & kFlagUtf8, kFlagUtf8);
  }
  // Pre-order: a folder's own files come together, at the place the folder is listed.
  const auto at = [&](const char* name) { return reader.IndexOf(rtl::FromUtf8(name)); };
  EXPECT_EQ(std::abs(at("docs/deep/zero.bin") - at("docs/deep/caf\xC3\xA9.txt")), 1);
}

// A missing folder is found before anything is made; a failure half-way leaves the file it was to
// replace as it was. Either way no temporary file stays behind.
TEST_F(ZipWriterFiles, ZipDirectoryContentsFailingLeavesTheOldArchive) {
  const String archivePath = PathOf("keep.zip");
  ExpectThrows<rtl::EDirectoryNotFoundException>(
      [&] { TZipFile::ZipDirectoryContents(archivePath, PathOf("no-such-folder")); }, rtl::msg::kPathNotFound);
  EXPECT_FALSE(rtl::FileExists(archivePath));

  const TBytes old = Text("the archive that was there");
  WriteFile(archivePath, old);
  ExpectThrows<rtl::EDirectoryNotFoundException>(
      [&] { TZipFile::ZipDirectoryContents(archivePath, PathOf("no-such-folder")); }, rtl::msg::kPathNotFound);
  EXPECT_EQ(ReadFile(archivePath), old);

  const String root = PathOf("tree");
  rtl::ForceDirectories(root);
  WriteFile(rtl::PathCombine(root, u"a.txt"), Text("a"));
  WriteFile(rtl::PathCombine(root, u"b.txt"), Text("b"));
  const String held = rtl::PathCombine(root, u"b.txt");
#ifdef _WIN32
  // Held unshared by another opener, the file cannot be read.
  rtl::TFileStream holder(held, rtl::fmOpenRead | rtl::fmShareExclusive);
#else
  rtl::DeleteTree(held);
  ASSERT_EQ(::symlink("no-such-target", rtl::ToUtf8(held).c_str()), 0);  // listed, cannot be opened
#endif
  EXPECT_THROW(TZipFile::ZipDirectoryContents(archivePath, root), rtl::EFOpenError);
  EXPECT_EQ(ReadFile(archivePath), old);
  std::vector<String> left = rtl::ListFilesRecursive(folder_.Path());
  std::sort(left.begin(), left.end());
  std::vector<String> expected{rtl::PathCombine(root, u"a.txt"), held, archivePath};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// The archive being written is never its own source: Add refuses the file by any name that reaches
// it, and packing a folder that holds the archive it replaces leaves that archive out, however often
// it is run.
TEST_F(ZipWriterFiles, TheArchivesOwnFileIsNoSource) {
  const String root = PathOf("tree");
  rtl::ForceDirectories(rtl::PathCombine(root, u"sub"));
  WriteFile(rtl::PathCombine(root, u"sub/data.txt"), Text("data"));
  const String archivePath = rtl::PathCombine(root, u"self.zip");
  {
    TZipFile archive;
    archive.Open(archivePath, zmWrite);
    archive.Add(Text("first"), u"first.txt");
    for (const String& name : {archivePath, rtl::PathCombine(root, u"sub/../self.zip")}) {
      ExpectThrows<EZipException>([&] { archive.Add(name); }, zipmsg::kAddsItself + name);
    }
    EXPECT_EQ(archive.FileCount(), 1);
    archive.Close();
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    TZipFile::ZipDirectoryContents(archivePath, root, zcStored);
    TZipFile reader;
    reader.Open(archivePath, zmRead);
    EXPECT_EQ(reader.FileNames(), std::vector<String>{u"sub/data.txt"});
    EXPECT_EQ(ReadEntry(reader, 0), Text("data"));
  }
}

// The numbers of the format's 16-bit fields: what does not fit is refused before anything is
// written, what fits round-trips.
TEST(ZipWriter, SixteenBitFieldsAreRefusedRatherThanWrapped) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  archive.Add(TBytes{}, rtl::Cp437Decode(TBytes(kMaxCommentLength, 'n')), zcStored);
  const int64_t size = stream.Size();
  rtl::TBytesStream data(Text("x"));
  ExpectThrows<EZipException>([&] { archive.Add(TBytes{}, String(0x10000, u'n'), zcStored); }, zipmsg::kNameTooLong);
  TZipHeader header;
  header.FileName = Text("x");
  header.ExtraField.assign(0x10000, 0);
  ExpectThrows<EZipException>([&] { archive.Add(data, header); }, zipmsg::kExtraFieldTooLong);
  ExpectThrows<EZipException>([&] { archive.AddCompressed(data, header); }, zipmsg::kExtraFieldTooLong);
  header.ExtraField.clear();
  TZipHeader central = header;
  central.FileComment.assign(0x10000, 'c');
  ExpectThrows<EZipException>([&] { archive.Add(data, header, &central); }, zipmsg::kEntryCommentTooLong);
  central.FileComment.clear();
  central.FileName.assign(0x10000, 'n');
  ExpectThrows<EZipException>([&] { archive.Add(data, header, &central); }, zipmsg::kNameTooLong);
  EXPECT_EQ(archive.FileCount(), 1);
  EXPECT_EQ(stream.Size(), size);
  archive.Close();

  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  ASSERT_EQ(reader.FileCount(), 1);
  EXPECT_EQ(reader.GetFileInfo(0).FileName, TBytes(kMaxCommentLength, 'n'));
}

// The 65,536th entry would make the archive reopen with none: every way of adding refuses it, and
// the 65,535 written reopen whole.
TEST(ZipWriter, AtMost65535Entries) {
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    rtl::TBytesStream empty;
    TZipHeader header;
    header.FileName = Text("e");
    for (int i = 0; i < 0xFFFF; ++i) archive.AddCompressed(empty, header);
    const int64_t size = stream.Size();
    ExpectThrows<EZipException>([&] { archive.Add(Text("x"), u"one-too-many.txt"); }, zipmsg::kTooManyEntries);
    ExpectThrows<EZipException>([&] { archive.AddCompressed(empty, header); }, zipmsg::kTooManyEntries);
    TZipFile source;
    rtl::TBytesStream sourceStream;
    {
      TZipFile writer;
      writer.Open(sourceStream, zmWrite);
      writer.Add(Text("x"), u"x.txt");
    }
    sourceStream.SetPosition(0);
    source.Open(sourceStream, zmRead);
    ExpectThrows<EZipException>([&] { archive.CopyEntry(source, 0); }, zipmsg::kTooManyEntries);
    EXPECT_EQ(stream.Size(), size);
    archive.Close();
  }
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmReadWrite);
  EXPECT_EQ(reader.FileCount(), 0xFFFF);
  ExpectThrows<EZipException>([&] { reader.Add(Text("x"), u"one-too-many.txt"); }, zipmsg::kTooManyEntries);
}

// Cut to 65,535 bytes, a comment ends before the character that would not fit whole, so it decodes
// again; in code page 437 every byte is a character.
TEST(ZipWriter, LongCommentsAreCutBeforeACharacter) {
  struct Case {
    const char* name;
    bool utf8;
    String text;
    size_t kept;
  };
  const Case cases[] = {
      {"TwoByteSequence", true, String(kMaxCommentLength - 1, u'a') + u"é", kMaxCommentLength - 1},
      {"ThreeByteSequence", true, String(kMaxCommentLength - 2, u'a') + u"€€", kMaxCommentLength - 2},
      {"FourByteSequence", true, String(kMaxCommentLength - 1, u'a') + u"😀", kMaxCommentLength - 1},
      {"EndsOnABoundary", true, String(kMaxCommentLength - 3, u'a') + u"€€", kMaxCommentLength},
      {"CodePage437", false, String(70000, u'é'), kMaxCommentLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::TBytesStream stream;
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.SetUTF8Support(c.utf8);
    archive.Add(Text("x"), u"x.txt");
    archive.SetFileComment(0, c.text);
    archive.SetComment(c.text);
    ASSERT_EQ(archive.GetFileInfo(0).FileComment.size(), c.kept);
    const String kept = archive.GetFileComment(0);
    EXPECT_EQ(kept, c.text.substr(0, kept.size()));
    EXPECT_EQ(archive.Comment(), kept);
    archive.Close();
    // On disk: the end record's comment is the last bytes of the stream.
    const TBytes& bytes = stream.Bytes();
    ASSERT_EQ(U16At(bytes, bytes.size() - c.kept - 2), c.kept);
    const TBytes stored(bytes.end() - static_cast<std::ptrdiff_t>(c.kept), bytes.end());
    EXPECT_EQ(c.utf8 ? rtl::Utf8Decode(stored) : rtl::Cp437Decode(stored), kept);
  }
}

// An existing archive in a stream that refuses writes past each possible fill level: whether the
// new entry or only the new directory fails to fit, the stream ends exactly as it began.
TEST(ZipWriter, FullStreamLeavesTheArchiveAsItWas) {
  rtl::TBytesStream made;
  {
    TZipFile archive;
    archive.Open(made, zmWrite);
    archive.Add(Text("alpha"), u"a.txt");
    archive.Add(Pattern(300), u"b.bin", zcStored);
    archive.SetComment(u"kept comment");
  }
  const TBytes old = made.Bytes();
  const int64_t entrySize = 200;
  int addFailures = 0, closeFailures = 0, successes = 0;
  for (int64_t limit = static_cast<int64_t>(old.size()); limit < static_cast<int64_t>(old.size()) + 400; ++limit) {
    SCOPED_TRACE(limit);
    TFullStream stream(limit, old);
    TZipFile archive;
    archive.Open(stream, zmReadWrite);
    try {
      archive.Add(Pattern(entrySize, 5), u"new/entry.bin", zcStored);
    } catch (const EZipException&) {
      ++addFailures;
      EXPECT_EQ(stream.Bytes(), old);
    } catch (const rtl::EWriteError&) {
      ++addFailures;
      EXPECT_EQ(stream.Bytes(), old);
    }
    const bool added = archive.FileCount() == 3;
    try {
      archive.Close();
    } catch (const EZipException& e) {
      ++closeFailures;
      EXPECT_EQ(e.Message(), zipmsg::kErrorWriting);
      EXPECT_EQ(stream.Bytes(), old);
      continue;
    }
    if (!added) {
      EXPECT_EQ(stream.Bytes(), old);  // the old directory written again at its place
      continue;
    }
    ++successes;
    stream.SetPosition(0);
    TZipFile reader;
    reader.Open(stream, zmRead);
    ASSERT_EQ(reader.FileCount(), 3);
    EXPECT_EQ(ReadEntry(reader, 2), Pattern(entrySize, 5));
    EXPECT_EQ(reader.Comment(), u"kept comment");
  }
  EXPECT_GT(addFailures, 0);
  EXPECT_GT(closeFailures, 0);
  EXPECT_GT(successes, 0);
}

// A failed Add on a caller's stream: the stream reads as before, even when the source failed a
// megabyte in, and is not left a megabyte long; after entries added before it, they stay.
TEST(ZipWriter, FailedAddOnACallersStreamLeavesItAsItWas) {
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("small"), u"small.txt");
  }
  const TBytes old = stream.Bytes();
  for (bool addFirst : {false, true}) {
    SCOPED_TRACE(addFirst);
    stream.Bytes() = old;
    stream.SetPosition(0);
    TZipFile archive;
    archive.Open(stream, zmReadWrite);
    if (addFirst) archive.Add(Text("added"), u"added.txt");
    const TBytes before = stream.Bytes();
    TFailingSource failing(Pattern(3 * kCopyChunk), kCopyChunk + 1);
    ExpectThrows<rtl::EReadError>([&] { archive.Add(failing, u"broken.bin", zcStored); }, rtl::msg::kStreamRead);
    EXPECT_EQ(stream.Bytes(), before);
    archive.Close();
    if (!addFirst) {
      EXPECT_EQ(stream.Bytes(), old);
    }
    EXPECT_LT(stream.Size(), 1000);
    stream.SetPosition(0);
    TZipFile reader;
    reader.Open(stream, zmRead);
    EXPECT_EQ(reader.FileCount(), addFirst ? 2 : 1);
    EXPECT_EQ(ReadEntry(reader, 0), Text("small"));
  }
}

// Copying every entry and the comment of another tool's archive remakes it byte for byte: local
// headers, data and data descriptors as they were, of methods without a handler too.
class ZipWriterCopies : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(PeerArchives, ZipWriterCopies,
                         ::testing::Values("infozip.zip", "infozip-stored.zip", "infozip-stream-deflated.zip",
                                           "infozip-stream-stored.zip", "7zip-utf8.zip", "7zip-bzip2.zip",
                                           "bsdtar.zip", "python.zip", "python-stream.zip",
                                           "python-long-comment.zip"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_P(ZipWriterCopies, CopyingEveryEntryRemakesTheArchive) {
  rtl::TBytesStream sourceStream(ziptest::ReadFile(ziptest::FixtureSource(GetParam())));
  TZipFile source;
  source.Open(sourceStream, zmRead);
  rtl::TBytesStream copy;
  TZipFile archive;
  archive.Open(copy, zmWrite);
  archive.SetUTF8Support(source.UTF8Support());
  for (int i = 0; i < source.FileCount(); ++i) archive.CopyEntry(source, i);
  archive.CopyComment(source);
  archive.Close();
  EXPECT_EQ(copy.Bytes(), sourceStream.Bytes());
}

TEST(ZipWriter, CopyEntryErrorsLeaveTheTargetAsItWas) {
  const ziptest::TRawArchive raw = ziptest::MakeArchive({{"a.txt", Text("alpha")}, {"b.txt", Pattern(5000)}});
  rtl::TBytesStream sourceStream(raw.bytes);
  TZipFile source;
  TZipFile target;
  rtl::TBytesStream targetStream;
  target.Open(targetStream, zmWrite);
  target.Add(Text("kept"), u"kept.txt");
  const TBytes before = targetStream.Bytes();

  ExpectThrows<EZipException>([&] { target.CopyEntry(source, 0); }, zipmsg::kMustBeOpenForReading);
  source.Open(sourceStream, zmRead);
  for (int index : {-1, 2}) {
    ExpectThrows<EZipException>([&] { target.CopyEntry(source, index); }, zipmsg::kFileNotFound);
  }
  ExpectThrows<EZipException>([&] { source.CopyEntry(target, 0); }, zipmsg::kMustBeOpenForWriting);
  ExpectThrows<EZipException>([&] { target.CopyEntry(target, 0); }, zipmsg::kMustBeOpenForReading);

  sourceStream.Bytes()[raw.localOffsets[1]] = 'X';
  ExpectThrows<EZipException>([&] { target.CopyEntry(source, 1); }, zipmsg::kInvalidLocalHeader);
  sourceStream.Bytes()[raw.localOffsets[1]] = 'P';
  sourceStream.Bytes().resize(raw.localOffsets[1] + kLocalHeaderSize + 5 + 100);  // the data cut short
  ExpectThrows<rtl::EReadError>([&] { target.CopyEntry(source, 1); }, rtl::msg::kStreamRead);
  EXPECT_EQ(targetStream.Bytes(), before);
  EXPECT_EQ(target.FileCount(), 1);

  target.CopyEntry(source, 0);
  target.Close();
  targetStream.SetPosition(0);
  TZipFile reader;
  reader.Open(targetStream, zmRead);
  ASSERT_EQ(reader.FileNames(), (std::vector<String>{u"kept.txt", u"a.txt"}));
  EXPECT_EQ(ReadEntry(reader, 1), Text("alpha"));
}

// Data compressed elsewhere goes in unchanged, with the caller's CRC-32 and sizes in both headers.
TEST(ZipWriter, AddCompressedWritesTheDataAsGiven) {
  const TBytes content = Pattern(100000, 9);
  const TBytes packed = ziptest::RawDeflate(content);
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    archive.Add(Text("first"), u"first.txt");
    TZipHeader header;
    header.CompressionMethod = zcDeflate;
    header.FileName = Text("packed.bin");
    header.CRC32 = Crc(content);
    header.CompressedSize = static_cast<uint32_t>(packed.size());
    header.UncompressedSize = static_cast<uint32_t>(content.size());
    TBytes withTail = packed;
    withTail.resize(packed.size() + 10, 0xEE);  // what follows the data is not taken
    rtl::TBytesStream data(withTail);
    archive.AddCompressed(data, header);
  }
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  ASSERT_EQ(reader.FileCount(), 2);
  const TZipHeader central = reader.GetFileInfo(1);
  EXPECT_EQ(central.CRC32, Crc(content));
  EXPECT_EQ(central.CompressedSize, packed.size());
  const size_t at = central.LocalHeaderOffset;
  const LocalFields local = LocalAt(stream.Bytes(), at);
  EXPECT_EQ(local.crc, central.CRC32);
  EXPECT_EQ(local.compressedSize, packed.size());
  EXPECT_EQ(local.uncompressedSize, content.size());
  const auto data = stream.Bytes().begin() + static_cast<std::ptrdiff_t>(at + kLocalHeaderSize + 10);
  EXPECT_EQ(TBytes(data, data + static_cast<std::ptrdiff_t>(packed.size())), packed);
  EXPECT_EQ(ReadEntry(reader, 1), content);
}

}  // namespace
