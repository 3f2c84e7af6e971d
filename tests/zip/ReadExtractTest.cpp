// Reading and extracting entries: the content of archives made by other tools (stored, deflated,
// data descriptors on both, folders, UTF-8 names), the local header handed back, the read errors,
// extraction with and without folders, and the refusal of names that lead outside the target.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "zip/ZlibStreams.h"
#include "ZipTestSupport.h"

using namespace azip;

using namespace ziptest;

namespace {

constexpr const char16_t* kUnsafe = zipmsg::kUnsafeEntryName;
#ifdef _WIN32
constexpr unsigned long kMissingFolderError = 3;  // ERROR_PATH_NOT_FOUND
constexpr unsigned long kIsFolderError = 5;       // ERROR_ACCESS_DENIED
#else
constexpr unsigned long kMissingFolderError = ENOENT;
constexpr unsigned long kIsFolderError = EISDIR;
#endif

// What a fixture holds: entry name to content; a name ending in "/" is a folder.
using TContents = std::vector<std::pair<std::string, TBytes>>;

TContents Tree() {
  return {{"hello.txt", Hello()}, {"docs/", {}}, {"docs/a/", {}}, {"docs/a/b.txt", Numbers()}, {"empty.txt", {}}};
}

struct PeerCase {
  const char* fixture;
  TContents contents;
};

std::vector<PeerCase> PeerCases() {
  return {
      {"infozip.zip", Tree()},
      {"infozip-stored.zip", Tree()},
      {"infozip-stream-deflated.zip", {{"hello.txt", Hello()}, {"docs/a/b.txt", Numbers()}}},
      {"infozip-stream-stored.zip", {{"hello.txt", Hello()}, {"docs/a/b.txt", Numbers()}}},
      {"bsdtar.zip", Tree()},
      {"7zip-utf8.zip", {{"ascii.txt", Hello()}, {"caf\u00e9.txt", B("accent\n")}, {"\u4e2d\u6587.txt", B("chinese\n")}}},
      {"python.zip", {{"hello.txt", Hello()}, {"\u6587\u4ef6/\u4e2d\u6587.txt", Numbers()}}},
      {"python-stream.zip", {{"stored.txt", Hello()}, {"deflated.txt", Numbers()}}},
  };
}

TEST(PeerArchiveTest, ReadGivesEveryEntryExactly) {
  for (const PeerCase& c : PeerCases()) {
    SCOPED_TRACE(c.fixture);
    TZipFile archive;
    archive.Open(Fixture(c.fixture), zmRead);
    ASSERT_EQ(archive.FileCount(), static_cast<int>(c.contents.size()));
    for (size_t i = 0; i < c.contents.size(); ++i) {
      SCOPED_TRACE(c.contents[i].first);
      EXPECT_EQ(N(archive.GetFileName(static_cast<int>(i))), c.contents[i].first);
      TBytes byIndex, byName = {1, 2, 3};
      archive.Read(static_cast<int>(i), byIndex);
      archive.Read(U(c.contents[i].first), byName);
      EXPECT_EQ(byIndex, c.contents[i].second);
      EXPECT_EQ(byName, c.contents[i].second);
    }
  }
}

TEST(PeerArchiveTest, ExtractAllWritesTheSameTree) {
  for (const PeerCase& c : PeerCases()) {
    SCOPED_TRACE(c.fixture);
    TScratchFolder scratch;
    TZipFile::ExtractZipFile(Fixture(c.fixture), scratch.Path());
    std::vector<std::string> expectedFiles;
    for (const auto& [name, content] : c.contents) {
      if (name.back() == '/') {
        EXPECT_TRUE(rtl::DirectoryExists(scratch / name)) << name;
        continue;
      }
      expectedFiles.push_back(name);
      EXPECT_EQ(ReadFile(scratch / name), content) << name;
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(FilesBelow(scratch.Path()), expectedFiles);
  }
}

TEST(ReadTest, EntryStreamAndLocalHeader) {
  TZipFile archive;
  archive.Open(Fixture("infozip-stream-deflated.zip"), zmRead);
  std::unique_ptr<rtl::TStream> stream;
  TZipHeader local;
  local.MadeByVersion = 99;
  local.LocalHeaderOffset = 99;
  local.FileComment = B("stale");
  archive.Read(u"DOCS/A/B.TXT", stream, local);
  EXPECT_EQ(N(rtl::Utf8Decode(local.FileName)), "docs/a/b.txt");
  EXPECT_NE(local.Flag & 0x0008, 0);
  EXPECT_EQ(local.CompressionMethod, zcDeflate);
  EXPECT_EQ(local.CompressedSize, 0u);  // bit 3: the sizes follow the data
  EXPECT_EQ(local.MadeByVersion, 0);
  EXPECT_EQ(local.LocalHeaderOffset, 0u);
  EXPECT_TRUE(local.FileComment.empty());
  const TBytes numbers = Numbers();
  EXPECT_EQ(rtl::ReadTextUtf8(*stream), U(std::string(numbers.begin(), numbers.end())));
}

TEST(ReadTest, LargeDeflatedEntryWithoutSizesComesOutWhole) {
  // Three MiB and a bit: several copy chunks and many doublings of the read buffer.
  TBytes big;
  for (uint64_t i = 0; big.size() < 0x300123; ++i) {
    const std::string line = "line " + std::to_string(i * 7919 % 100003) + "\n";
    big.insert(big.end(), line.begin(), line.end());
  }
  big.resize(0x300123);
  rtl::TBytesStream stream(MakeArchive({{"big.txt", big, zcDeflate, 0x0008}, {"after.txt", Hello()}}).bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  TBytes content;
  archive.Read(0, content);
  EXPECT_TRUE(content == big);
  TScratchFolder scratch;
  archive.ExtractAll(scratch.Path());
  EXPECT_TRUE(ReadFile(scratch / "big.txt") == big);
  EXPECT_EQ(ReadFile(scratch / "after.txt"), Hello());
}

// With a data descriptor the local header gives no sizes, and the central directory's bound the read:
// deflate data that goes on past them, or ends before them, is an error, however the data ends.
TEST(ReadTest, DataDescriptorEntriesAreBoundByTheCentralSize) {
  const TBytes big(3 << 20, 'z');
  for (int delta : {-1, +1}) {
    SCOPED_TRACE(delta);
    TRawArchive raw = MakeArchive({{"big.txt", big, zcDeflate, 0x0008}, {"after.txt", Hello()}});
    const size_t sizeField = raw.centralOffsets[0] + 24;
    const uint32_t recorded = delta < 0 ? 10 : static_cast<uint32_t>(big.size()) + 1;
    for (int k = 0; k < 4; ++k) raw.bytes[sizeField + k] = static_cast<uint8_t>(recorded >> (8 * k));
    rtl::TBytesStream stream(raw.bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    TBytes bytes;
    EXPECT_ZIP_THROW(archive.Read(0, bytes), EZipException, zipmsg::kErrorReading);
    EXPECT_LE(bytes.capacity(), size_t{recorded});
    archive.Read(1, bytes);
    EXPECT_EQ(bytes, Hello());
  }
}

TEST(ReadTest, ErrorsOfReading) {
  TRawArchive raw = MakeArchive({{"a.txt", Hello()}, {"b.txt", Numbers(300), zcDeflate}, {"c.txt", Hello()}});
  raw.bytes[raw.localOffsets[2]] = 'Q';
  rtl::TBytesStream stream(raw.bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  TBytes bytes;
  std::unique_ptr<rtl::TStream> entry;
  TZipHeader local;
  TScratchFolder scratch;
  for (int bad : {-1, 3}) {
    SCOPED_TRACE(bad);
    EXPECT_ZIP_THROW(archive.Read(bad, bytes), EZipException, zipmsg::kFileNotFound);
    EXPECT_ZIP_THROW(archive.Read(bad, entry, local), EZipException, zipmsg::kFileNotFound);
    EXPECT_ZIP_THROW(archive.Extract(bad, scratch.Path()), EZipException, zipmsg::kFileNotFound);
  }
  EXPECT_ZIP_THROW(archive.Read(u"nothing.txt", bytes), EZipException, zipmsg::kFileNotFound);
  EXPECT_ZIP_THROW(archive.Extract(u"nothing.txt", scratch.Path()), EZipException, zipmsg::kFileNotFound);
  EXPECT_ZIP_THROW(archive.Read(2, bytes), EZipException, zipmsg::kInvalidLocalHeader);
  EXPECT_ZIP_THROW(archive.Extract(2, scratch.Path()), EZipException, zipmsg::kInvalidLocalHeader);
  EXPECT_TRUE(FilesBelow(scratch.Path()).empty());

  // A method without a handler.
  TZipFile bzip2;
  bzip2.Open(Fixture("7zip-bzip2.zip"), zmRead);
  EXPECT_EQ(bzip2.GetFileInfo(0).CompressionMethod, zcBZIP2);
  EXPECT_ZIP_THROW(bzip2.Read(0, bytes), rtl::EListError, rtl::msg::kItemNotFound);

  // Not open for reading.
  rtl::TBytesStream output;
  TZipFile writing;
  writing.Open(output, zmWrite);
  EXPECT_ZIP_THROW(writing.Read(0, bytes), EZipException, zipmsg::kMustBeOpenForReading);
  EXPECT_ZIP_THROW(writing.Read(u"a.txt", entry, local), EZipException, zipmsg::kMustBeOpenForReading);
  EXPECT_ZIP_THROW(writing.Extract(0, scratch.Path()), EZipException, zipmsg::kMustBeOpenForReading);
  EXPECT_ZIP_THROW(writing.ExtractAll(scratch.Path()), EZipException, zipmsg::kMustBeOpenForReading);
  TZipFile closed;
  EXPECT_ZIP_THROW(closed.ExtractAll(scratch.Path()), EZipException, zipmsg::kMustBeOpenForReading);
}

// Content whose CRC-32 differs from the central directory's is refused by every way of reading it
// whole, naming the entry; the entries around it read as before.
TEST(ReadTest, ContentThatFailsItsCrcIsRefused) {
  struct CrcCase {
    const char* name;
    uint16_t method;
    uint16_t flag;
    std::function<void(TRawArchive&)> damage;
  };
  const CrcCase cases[] = {
      // One byte of "hello world\n" flipped in the stored data.
      {"StoredByteFlipped", zcStored, 0, [](TRawArchive& a) { a.bytes[a.localOffsets[1] + 30 + 9 + 2] ^= 0x20; }},
      // Deflate data that decodes cleanly, to content of another CRC than the recorded one.
      {"DeflatedCrcRecordedWrong", zcDeflate, 0, [](TRawArchive& a) { a.bytes[a.centralOffsets[1] + 16] ^= 1; }},
      // With a data descriptor the local header gives no CRC: the central one decides.
      {"DescriptorCrcRecordedWrong", zcDeflate, 0x0008, [](TRawArchive& a) { a.bytes[a.centralOffsets[1] + 17] ^= 1; }},
      {"EmptyEntryWithACrc", zcStored, 0, [](TRawArchive& a) { a.bytes[a.centralOffsets[2] + 16] = 1; }},
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRawArchive raw = MakeArchive({{"first.txt", Numbers(20)}, {"damaged.txt", Hello(), c.method, c.flag}, {"empty.txt", {}}});
    c.damage(raw);
    rtl::TBytesStream stream(raw.bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    const int bad = std::string(c.name) == "EmptyEntryWithACrc" ? 2 : 1;
    const String message = zipmsg::kCrcMismatch + archive.GetFileName(bad);
    TBytes bytes;
    EXPECT_ZIP_THROW(archive.Read(bad, bytes), EZipException, message);
    EXPECT_ZIP_THROW(archive.Read(archive.GetFileName(bad), bytes), EZipException, message);
    TScratchFolder scratch;
    EXPECT_ZIP_THROW(archive.Extract(bad, scratch.Path()), EZipException, message);
    EXPECT_ZIP_THROW(archive.ExtractAll(scratch / "all"), EZipException, message);
    archive.Read(0, bytes);
    EXPECT_EQ(bytes, Numbers(20));
    EXPECT_EQ(ReadFile(scratch / "all/first.txt"), Numbers(20));
  }
}

TEST(ReadTest, DamagedDeflateDataFailsWithTheDecoderError) {
  TRawArchive raw = MakeArchive({{"deflated.txt", Numbers(300), zcDeflate}});
  raw.bytes[raw.localOffsets[0] + 30 + 12] = 0xFF;  // a block type that does not exist
  rtl::TBytesStream stream(raw.bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  TBytes bytes;
  EXPECT_ZIP_THROW(archive.Read(0, bytes), EDecompressionError, u"Invalid compressed data (invalid block type)");
  TScratchFolder scratch;
  EXPECT_ZIP_THROW(archive.Extract(0, scratch.Path()), EDecompressionError, u"Invalid compressed data (invalid block type)");
}

TEST(ReadTest, DeflateDataShorterThanItsRecordedSize) {
  TRawArchive raw = MakeArchive({{"short.txt", Numbers(300), zcDeflate}});
  // The central directory claims 10 bytes more than the data inflates to.
  const size_t sizeField = raw.centralOffsets[0] + 24;
  raw.bytes[sizeField] = static_cast<uint8_t>(raw.bytes[sizeField] + 10);
  rtl::TBytesStream stream(raw.bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  TBytes bytes;
  EXPECT_ZIP_THROW(archive.Read(0, bytes), EZipException, zipmsg::kErrorReading);
  TScratchFolder scratch;
  EXPECT_ZIP_THROW(archive.Extract(0, scratch.Path()), rtl::EReadError, rtl::msg::kStreamRead);
}

// A directory that claims nearly 4 GiB for a small entry: reading fails where the data ends,
// holding no more memory than the data there, and extraction streams until it runs dry.
TEST(ReadTest, HugeRecordedSizesFailWhereTheDataEnds) {
  for (uint16_t method : {uint16_t{zcStored}, uint16_t{zcDeflate}}) {
    SCOPED_TRACE(method);
    TRawArchive raw = MakeArchive({{"huge.bin", Numbers(300), method}});
    const size_t sizeField = raw.centralOffsets[0] + 24;
    for (size_t i = 0; i < 4; ++i) raw.bytes[sizeField + i] = i == 0 ? 0xF0 : 0xFF;
    rtl::TBytesStream stream(raw.bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    ASSERT_EQ(archive.GetFileInfo(0).UncompressedSize, 0xFFFFFFF0u);
    TBytes bytes;
    EXPECT_ZIP_THROW(archive.Read(0, bytes), EZipException, zipmsg::kErrorReading);
    TScratchFolder scratch;
    EXPECT_ZIP_THROW(archive.Extract(0, scratch.Path()), rtl::EReadError, rtl::msg::kStreamRead);
  }
}

TEST(ExtractTest, WithAndWithoutFolders) {
  TScratchFolder scratch;
  const String out = scratch / "out";
  TZipFile archive;
  archive.Open(Fixture("infozip.zip"), zmRead);

  archive.Extract(u"docs/a/b.txt", out, true);
  EXPECT_EQ(ReadFile(scratch / "out/docs/a/b.txt"), Numbers());

  // Without folders none is made, not even the target.
  const String missing = scratch / "flat/b.txt";
  EXPECT_ZIP_THROW(archive.Extract(u"docs/a/b.txt", scratch / "flat", false), rtl::EFCreateError,
                   u"Cannot create file \"" + missing + u"\". " + rtl::SysErrorMessage(kMissingFolderError));
  EXPECT_FALSE(rtl::DirectoryExists(scratch / "flat"));
  EXPECT_EQ(FilesBelow(scratch.Path()), (std::vector<std::string>{"out/docs/a/b.txt"}));
  const String flat = rtl::IncludeTrailingPathDelimiter(out);
  archive.Extract(u"docs/a/b.txt", flat, false);
  EXPECT_EQ(ReadFile(scratch / "out/b.txt"), Numbers());

  // A folder entry makes its folder; without folders it names the target itself.
  archive.Extract(u"docs/", scratch / "folders", true);
  EXPECT_TRUE(rtl::DirectoryExists(scratch / "folders/docs"));
  archive.Extract(u"docs/", flat, false);  // the target ends in a separator: nothing to write
  EXPECT_EQ(FilesBelow(scratch.Path()), (std::vector<std::string>{"out/b.txt", "out/docs/a/b.txt"}));
  EXPECT_ZIP_THROW(archive.Extract(u"docs/", out, false), rtl::EFCreateError,
                   u"Cannot create file \"" + out + u"\". " + rtl::SysErrorMessage(kIsFolderError));

  // Extraction replaces a file that is there, and an empty entry makes an empty file.
  WriteFile(scratch / "out/hello.txt", Numbers(1000));
  archive.Extract(u"hello.txt", out);
  EXPECT_EQ(ReadFile(scratch / "out/hello.txt"), Hello());
  archive.Extract(u"empty.txt", out);
  EXPECT_TRUE(ReadFile(scratch / "out/empty.txt").empty());
}

// Hostile names: refused with the name in the message, nothing written anywhere, and ExtractAll
// stopping there. Benign names with odd parts go where they belong.
struct HostileCase {
  const char* name;
  const char* benignTarget;  // nullptr: the name must be refused
};

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases = {
      {"../outside.txt", nullptr}, {"docs/../../outside.txt", nullptr}, {"/rooted.txt", nullptr},
      {"C:x.txt", nullptr},        {"C:/outside.txt", nullptr},         {"docs/../inside.txt", "inside.txt"},
      {"./dot/./x.txt", "dot/x.txt"},
  };
#ifdef _WIN32
  for (const char* name : {"a:b", "docs/file.txt:stream", "CON", "nul.txt", "docs/LPT1.log", "\\\\server\\share\\x.txt",
                           "..\\outside.txt", "\\rooted.txt", "..."}) {
    cases.push_back({name, nullptr});
  }
#endif
  return cases;
}

TEST(ExtractTest, HostileNamesAreRefusedAndWriteNothing) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    TScratchFolder scratch;
    const String target = scratch / "target/inner";
    rtl::TBytesStream stream(MakeArchive({{"first.txt", Hello()}, {c.name, Numbers(10)}, {"last.txt", Hello()}}).bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    if (c.benignTarget != nullptr) {
      archive.ExtractAll(target);
      EXPECT_EQ(ReadFile(scratch / ("target/inner/" + std::string(c.benignTarget))), Numbers(10));
      continue;
    }
    EXPECT_ZIP_THROW(archive.ExtractAll(target), EZipException, kUnsafe + U(c.name));
    EXPECT_EQ(FilesBelow(scratch.Path()), (std::vector<std::string>{"target/inner/first.txt"}));
  }
}

// A NUL byte in a name would cut the path short at the system call: the join refuses it.
TEST(ExtractTest, NamesWithNulBytesAreRefused) {
  for (const std::string& name : {std::string("docs/x.txt\0.exe", 14), std::string("a\0../x.txt", 10)}) {
    SCOPED_TRACE(name.size());
    TScratchFolder scratch;
    rtl::TBytesStream stream(MakeArchive({{"first.txt", Hello()}, {name, Numbers(10)}}).bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    ASSERT_EQ(archive.GetFileName(1).size(), name.size());
    EXPECT_ZIP_THROW(archive.ExtractAll(scratch / "target"), rtl::EArgumentException, rtl::msg::kInvalidPathChars);
    EXPECT_EQ(FilesBelow(scratch.Path()), (std::vector<std::string>{"target/first.txt"}));
  }
}

// MakeLink: a symbolic link at `link` to `target` (a folder or a file); false where the system will
// not make one (Windows without the right, some Wine versions).
bool MakeLink(const String& target, const String& link, bool folder) {
#ifdef _WIN32
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // ..._ALLOW_UNPRIVILEGED_CREATE
  return CreateSymbolicLinkW(reinterpret_cast<LPCWSTR>(link.c_str()), reinterpret_cast<LPCWSTR>(target.c_str()),
                             flags) != 0 &&
         rtl::IsLink(link);
#else
  static_cast<void>(folder);
  return ::symlink(N(target).c_str(), N(link).c_str()) == 0;
#endif
}

// Links already in the target folder (to a folder elsewhere, to a file elsewhere, to nothing yet,
// and to a folder inside): an entry whose path passes through one is refused, and nothing is written
// through it, with folders or without, alone or in ExtractAll.
TEST(ExtractTest, NeverWritesThroughALinkBelowTheTarget) {
  struct LinkCase {
    const char* link;     // below the target
    const char* pointsTo;  // below the scratch folder
    bool folder;
    const char* entry;
  };
  const LinkCase cases[] = {
      {"sub", "elsewhere", true, "sub/x.txt"},
      {"a/deeper", "elsewhere", true, "a/deeper/b/x.txt"},
      {"f", "elsewhere/victim.txt", false, "f"},
      {"dangling", "elsewhere/new.txt", false, "dangling"},
      {"inside", "target/real", true, "inside/x.txt"},
      {"climb", "elsewhere", true, "climb/../x.txt"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.entry);
    TScratchFolder scratch;
    rtl::ForceDirectories(scratch / "elsewhere");
    rtl::ForceDirectories(scratch / "target/real");
    rtl::ForceDirectories(scratch / "target/a");
    WriteFile(scratch / "elsewhere/victim.txt", B("victim"));
    if (!MakeLink(scratch / c.pointsTo, scratch / ("target/" + std::string(c.link)), c.folder)) {
      GTEST_SKIP() << "no symbolic links here";
    }
    const std::vector<std::string> before = FilesBelow(scratch.Path());
    rtl::TBytesStream stream(MakeArchive({{c.entry, Numbers(10)}}).bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    const String message = zipmsg::kEntryThroughLink + U(c.entry);
    EXPECT_ZIP_THROW(archive.ExtractAll(scratch / "target"), EZipException, message);
    EXPECT_ZIP_THROW(archive.Extract(0, scratch / "target", true), EZipException, message);
    if (std::string(c.entry).find('/') == std::string::npos) {
      EXPECT_ZIP_THROW(archive.Extract(0, scratch / "target", false), EZipException, message);
    }
    EXPECT_EQ(FilesBelow(scratch.Path()), before);
    EXPECT_EQ(ReadFile(scratch / "elsewhere/victim.txt"), B("victim"));
  }
  // A link above the target is the caller's choice and is followed.
  TScratchFolder scratch;
  rtl::ForceDirectories(scratch / "real");
  if (!MakeLink(scratch / "real", scratch / "alias", true)) GTEST_SKIP() << "no symbolic links here";
  rtl::TBytesStream stream(MakeArchive({{"docs/x.txt", Numbers(10)}}).bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  archive.ExtractAll(scratch / "alias");
  EXPECT_EQ(ReadFile(scratch / "real/docs/x.txt"), Numbers(10));
}

}  // namespace
