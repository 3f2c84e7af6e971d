// The parallel deflater: a folder of empty, tiny, compressible, incompressible and multi-block files
// packs into the same bytes on one thread and on eight, whatever the memory budget, and reads back
// whole; blocks deflated apart cost next to nothing over one deflate stream; entries that deflate
// does not shrink are stored; progress comes in order on the calling thread; a source that vanishes
// or changes part-way fails the pack with its own error and leaves the old archive as it was; a file
// rewritten between its blocks where no check can see it still gives an entry that matches its CRC.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#endif

#include "rtl/Files.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"
#include "zip/AZip.h"
#include "zip/ZipParallelDeflate.h"

using namespace azip;

namespace {

using testsupport::ExpectThrows;
using testsupport::ScratchFolder;

#ifdef _WIN32
constexpr unsigned long kFileNotFound = ERROR_FILE_NOT_FOUND;
#else
constexpr unsigned long kFileNotFound = ENOENT;
#endif

std::string Noise(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return data;
}

// Text that deflates to about a third, with repeats further apart than one block reaches back.
std::string Prose(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"slide", "title", "the", "viewer", "shows", "image", "of", "a",
                                       "presentation", "chart", "with", "notes", "and", "numbers"};
  std::string text;
  while (text.size() < size) {
    seed = seed * 1103515245u + 12345u;
    text += kWords[(seed >> 16) % 14];
    text += (seed >> 8) % 9 == 0 ? ".\n" : " ";
    if ((seed >> 4) % 31 == 0) text += std::to_string(seed % 100000);
  }
  text.resize(size);
  return text;
}

struct TFixtureFile {
  const char* name;
  std::string content;
};

std::vector<TFixtureFile> FixtureFiles() {
  const size_t block = static_cast<size_t>(kDeflateBlock);
  return {
      {"empty.txt", ""},
      {"tiny.txt", "x"},
      {"docs/notes.txt", Prose(40000, 1)},
      {"docs/deep/er/photo.jpg", Noise(300000, 2)},                // two blocks, stored at the end
      {"docs/one-block.txt", Prose(block, 3)},                      // exactly one block
      {"docs/one-block-and-a-byte.txt", Prose(block + 1, 4)},      // a last block of one byte
      {"media/talk.txt", Prose(5 * block + 12345, 5)},              // many blocks, deflated
      {"media/clip.bin", Noise(3 * block, 6)},                      // many blocks, stored
      {"media/empty-too", ""},
  };
}

TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

TBytes Bytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// One raw deflate stream of the whole, at the writer's level: what blocks are measured against.
size_t WholeDeflatedSize(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const size_t size = out.size() - z.avail_out;
  deflateEnd(&z);
  return size;
}

class ParallelDeflateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TFixtureFile& file : files_) scratch_.Write(std::string("tree/") + file.name, file.content);
  }
  String Tree() const { return scratch_.At("tree"); }

  ScratchFolder scratch_;
  std::vector<TFixtureFile> files_ = FixtureFiles();
};

struct TRunCase {
  const char* name;
  int threads;
  int64_t budget;
};
constexpr TRunCase kRunCases[] = {
    {"OneThread", 1, kDefaultPackBudget},
    {"EightThreads", 8, kDefaultPackBudget},
    {"EightThreadsOneBlockAtATime", 8, 1},
    {"ThreeThreadsSmallBudget", 3, 3 * kDeflateBlock},
};

TEST_F(ParallelDeflateTest, SameArchiveWhateverTheThreadsAndReadsBackWhole) {
  const String reference = scratch_.At("reference.zip");
  {
    TParallelDeflateOptions options;
    options.Threads = 1;
    ZipDirectoryContentsParallel(reference, Tree(), zcDeflate, options);
  }
  const TBytes expected = ReadFile(reference);
  for (const TRunCase& c : kRunCases) {
    SCOPED_TRACE(c.name);
    const String path = scratch_.At(std::string(c.name) + ".zip");
    TParallelDeflateOptions options;
    options.Threads = c.threads;
    options.MemoryBudget = c.budget;
    ZipDirectoryContentsParallel(path, Tree(), zcDeflate, options);
    EXPECT_TRUE(ReadFile(path) == expected);
  }

  TZipFile archive;
  archive.Open(reference, zmRead);
  ASSERT_EQ(archive.FileCount(), static_cast<int>(files_.size()));
  for (const TFixtureFile& file : files_) {
    SCOPED_TRACE(file.name);
    const int index = archive.IndexOf(rtl::FromUtf8(file.name));
    ASSERT_GE(index, 0);
    TBytes content;
    archive.Read(index, content);  // checks the CRC-32 as well
    EXPECT_TRUE(content == Bytes(file.content));
    const TZipHeader info = archive.GetFileInfo(index);
    const size_t whole = WholeDeflatedSize(file.content);
    if (whole >= file.content.size()) {
      EXPECT_EQ(info.CompressionMethod, zcStored);
      EXPECT_EQ(info.CompressedSize, file.content.size());
    } else {
      EXPECT_EQ(info.CompressionMethod, zcDeflate);
      // Each block boundary costs a sync flush and a fresh start on the block's statistics; the
      // 32 KiB before it keeps the matches.
      const size_t blocks = (file.content.size() + kDeflateBlock - 1) / kDeflateBlock;
      EXPECT_LE(info.CompressedSize, whole + whole / 500 + 16 * blocks);
    }
  }
}

TEST_F(ParallelDeflateTest, StoreKeepsEveryEntryAsItIs) {
  const String path = scratch_.At("stored.zip");
  TParallelDeflateOptions options;
  options.Threads = 4;
  ZipDirectoryContentsParallel(path, Tree(), zcStored, options);
  TZipFile archive;
  archive.Open(path, zmRead);
  for (int i = 0; i < archive.FileCount(); ++i) {
    const TZipHeader info = archive.GetFileInfo(i);
    EXPECT_EQ(info.CompressionMethod, zcStored);
    EXPECT_EQ(info.CompressedSize, info.UncompressedSize);
    TBytes content;
    archive.Read(i, content);
  }
}

// Byte arrays go in with the time they are given; progress counts entries and bytes, in order, on
// the calling thread.
TEST_F(ParallelDeflateTest, ArraysAndProgress) {
  std::vector<TDeflateSource> sources;
  int64_t total = 0;
  for (const TFixtureFile& file : files_) {
    TDeflateSource source;
    source.EntryName = rtl::FromUtf8(file.name);
    source.Content = std::make_shared<TBytes>(Bytes(file.content));
    source.Modified = 0x5A2C6000;
    total += static_cast<int64_t>(file.content.size());
    sources.push_back(source);
  }
  std::vector<TDeflateProgress> seen;
  const std::thread::id caller = std::this_thread::get_id();
  TParallelDeflateOptions options;
  options.Threads = 8;
  options.Progress = [&](const TDeflateProgress& p) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(p);
  };
  rtl::TBytesStream stream;
  {
    TZipFile archive;
    archive.Open(stream, zmWrite);
    AddParallel(archive, sources, options);
  }
  ASSERT_EQ(seen.size(), files_.size() + 1);
  int64_t bytes = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].EntriesDone, static_cast<int64_t>(i));
    EXPECT_EQ(seen[i].EntriesTotal, static_cast<int64_t>(files_.size()));
    EXPECT_EQ(seen[i].BytesDone, bytes);
    EXPECT_EQ(seen[i].BytesTotal, total);
    if (i < files_.size()) bytes += static_cast<int64_t>(files_[i].content.size());
  }

  stream.SetPosition(0);
  TZipFile archive;
  archive.Open(stream, zmRead);
  ASSERT_EQ(archive.FileCount(), static_cast<int>(files_.size()));
  for (size_t i = 0; i < files_.size(); ++i) {
    EXPECT_EQ(archive.GetFileName(static_cast<int>(i)), rtl::FromUtf8(files_[i].name));
    EXPECT_EQ(archive.GetFileInfo(static_cast<int>(i)).ModifiedDateTime, 0x5A2C6000u);
    TBytes content;
    archive.Read(static_cast<int>(i), content);
    EXPECT_TRUE(content == Bytes(files_[i].content));
  }
}

// Blocks of noise deflate to more than they hold: the entry is written again stored, shorter, and
// what the first attempt left past its end goes, though no directory comes after to cover it.
TEST_F(ParallelDeflateTest, EntryStoredAfterItsBlocksLeavesNoTail) {
  TDeflateSource source;
  source.EntryName = u"clip.bin";
  source.Path = scratch_.At("tree/media/clip.bin");
  source.Size = 3 * kDeflateBlock;
  TParallelDeflateOptions options;
  options.Threads = 4;
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  AddParallel(archive, {source}, options);
  const TZipHeader info = archive.GetFileInfo(0);
  EXPECT_EQ(info.CompressionMethod, zcStored);
  EXPECT_EQ(stream.Size(), 30 + 8 + 3 * kDeflateBlock);
  archive.Close();
  EXPECT_EQ(stream.Size(), 30 + 8 + 3 * kDeflateBlock + 46 + 8 + 22);
  stream.SetPosition(0);
  TZipFile reader;
  reader.Open(stream, zmRead);
  TBytes content;
  reader.Read(0, content);
  EXPECT_TRUE(content == Bytes(files_[7].content));
}

// A file that is gone, or cut short, when its turn comes: the last one listed that has content. The
// progress after the first entry does it: with a budget of one block, no thread has gone past the
// second entry by then.
struct TFailureCase {
  const char* name;
  bool removed;  // else cut to half
};
constexpr TFailureCase kFailureCases[] = {{"Removed", true}, {"CutShort", false}};

TEST_F(ParallelDeflateTest, FailingSourceFailsThePackAndKeepsTheOldArchive) {
  const String target = scratch_.At("out/archive.zip");
  const std::string old = "the archive that was there";
  const std::vector<TDeflateSource> listed = ListDirectorySources(Tree(), zcDeflate);
  String victim;
  for (size_t i = 2; i < listed.size(); ++i)
    if (listed[i].Size > 0) victim = listed[i].Path;
  ASSERT_FALSE(victim.empty());
  for (const TFailureCase& c : kFailureCases) {
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads));
      SetUp();  // the fixture files back as they were
      scratch_.Write("out/archive.zip", old);
      TParallelDeflateOptions options;
      options.Threads = threads;
      options.MemoryBudget = 1;
      options.Progress = [&](const TDeflateProgress& p) {
        if (p.EntriesDone != 1) return;
        if (c.removed) {
          rtl::DeleteTree(victim);
        } else {
          rtl::TFileStream file(victim, rtl::fmOpenReadWrite);
          file.SetSize(file.Size() / 2);
        }
      };
      if (c.removed) {
        ExpectThrows<rtl::EFOpenError>(
            [&] { ZipDirectoryContentsParallel(target, Tree(), zcDeflate, options); },
            u"Cannot open file \"" + victim + u"\". " + rtl::SysErrorMessage(kFileNotFound));
      } else {
        ExpectThrows<EZipException>([&] { ZipDirectoryContentsParallel(target, Tree(), zcDeflate, options); },
                                    zipmsg::kSourceChanged + victim);
      }
      EXPECT_TRUE(ReadFile(target) == Bytes(old));
      EXPECT_EQ(rtl::ListFilesRecursive(scratch_.At("out")), std::vector<String>{target});
    }
  }
}

// A file too large for the format fails as such, on any N, and the blocks taken after it (of the
// same file and of the next) still come to an end: the pack fails rather than waits.
TEST_F(ParallelDeflateTest, AFileTooLargeFailsWithoutHoldingUpTheOtherBlocks) {
  const String huge = scratch_.At("huge.bin");
  {
    rtl::TFileStream file(huge, rtl::fmCreate);
    file.SetSize((int64_t{4} << 30) + 1);  // sparse where the file system allows
  }
  std::vector<TDeflateSource> sources(2);
  sources[0].EntryName = u"huge.bin";
  sources[0].Path = huge;
  sources[0].Size = (int64_t{4} << 30) + 1;
  sources[1].EntryName = u"talk.txt";
  sources[1].Path = scratch_.At("tree/media/talk.txt");
  sources[1].Size = static_cast<int64_t>(files_[6].content.size());
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    TParallelDeflateOptions options;
    options.Threads = threads;
    rtl::TBytesStream stream;
    TZipFile archive;
    archive.Open(stream, zmWrite);
    ExpectThrows<EZipException>([&] { AddParallel(archive, sources, options); }, zipmsg::kSizesTooLarge);
  }
}

#ifndef _WIN32
// TWriteHook: an archive in memory that calls `hook` once, when a write first takes it past `after`
// bytes: with a budget of one block, that is the first block written, before the second is read.
class TWriteHook : public rtl::TBytesStream {
 public:
  TWriteHook(int64_t after, std::function<void()> hook) : after_(after), hook_(std::move(hook)) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = rtl::TBytesStream::Write(buffer, count);
    if (hook_ && Size() > after_) std::exchange(hook_, nullptr)();
    return written;
  }

 private:
  int64_t after_;
  std::function<void()> hook_;
};

// A file of a 20 KiB pattern over several blocks, rewritten in place with another pattern after its
// first block was read, so that the next block's 32 KiB dictionary is no longer on disk. With its
// time put back nothing shows it: the entry holds the first block as read and the rest as rewritten,
// and reads back with a matching CRC-32. With a new time it fails as changed.
TEST_F(ParallelDeflateTest, FileRewrittenBetweenBlocksGivesAnEntryThatMatchesItsCrc) {
  const std::string before = [] {
    std::string pattern = Noise(20 << 10, 7), data;
    while (data.size() < static_cast<size_t>(4 * kDeflateBlock)) data += pattern;
    return data.substr(0, static_cast<size_t>(4 * kDeflateBlock));
  }();
  const std::string after = [&] {
    std::string pattern = Noise(20 << 10, 8), data;
    while (data.size() < before.size()) data += pattern;
    return data.substr(0, before.size());
  }();
  for (const bool timeKept : {true, false}) {
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(std::string(timeKept ? "time kept" : "time changed") + " on " + std::to_string(threads));
      const String path = scratch_.Write("pattern.bin", before);
      struct stat original;
      ASSERT_EQ(::stat(rtl::ToUtf8(path).c_str(), &original), 0);
      TDeflateSource source;
      source.EntryName = u"pattern.bin";
      source.Path = path;
      source.Size = static_cast<int64_t>(before.size());
      TParallelDeflateOptions options;
      options.Threads = threads;
      options.MemoryBudget = 1;
      TWriteHook stream(1000, [&] {
        scratch_.Write("pattern.bin", after);  // in place: the same file, opened and truncated
        timespec times[2] = {original.st_atim, original.st_mtim};
        if (!timeKept) times[1].tv_sec += 10;
        ASSERT_EQ(::utimensat(AT_FDCWD, rtl::ToUtf8(path).c_str(), times, 0), 0);
      });
      TZipFile archive;
      archive.Open(stream, zmWrite);
      if (!timeKept) {
        ExpectThrows<EZipException>([&] { AddParallel(archive, {source}, options); }, zipmsg::kSourceChanged + path);
        continue;
      }
      AddParallel(archive, {source}, options);
      archive.Close();
      stream.SetPosition(0);
      TZipFile reader;
      reader.Open(stream, zmRead);
      TBytes content;
      reader.Read(0, content);  // checks the CRC-32
      const size_t block = static_cast<size_t>(kDeflateBlock);
      EXPECT_TRUE(content == Bytes(before.substr(0, block) + after.substr(block)));
    }
  }
}
#endif

}  // namespace
