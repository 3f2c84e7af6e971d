// The launcher's stand-alone pieces: how the package title is cut out of execonfig.xml, how the
// trailer of an appended package is read, that every run gets a new folder of its own, the rounded
// progress values, the viewer's parameters, the window search callback, the worker driven against a
// stand-in window (progress, notifications, what lands on disk, failures), the run records and the
// sweep of earlier runs' leftovers, the shell's start in a COM apartment, the system DLLs' fallback
// on older systems, and the full-stop rule of the standard error box.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LauncherFixtures.h"
#include "launcher/Leftovers.h"
#include "launcher/Package.h"
#include "launcher/Viewer.h"
#include "launcher/Worker.h"
#include "launcher/main.h"
#include "launcher/nConst.h"
#include "rtl/Files.h"
#include "rtl/win32/HandleFacts.h"
#include "rtl/win32/SystemLibrary.h"
#include "rtl/win32/Wide.h"
#include "ui/Dialogs.h"
#include "ui/Graphics.h"

using namespace azip;

namespace {

// The length comes from strlen, so the text ends at its first NUL; binary packages go through the
// overload that takes a size.
TBytes Bytes(const char* text) { return TBytes(text, text + std::strlen(text)); }

TBytes Bytes(const unsigned char* data, size_t size) { return TBytes(data, data + size); }

// Sharing is denied to nobody, so a file that another handle holds open, such as a live run's
// record, can still be read. An empty file skips the read and gives an empty array.
TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyNone);
  TBytes bytes(static_cast<size_t>(file.Size()));
  if (!bytes.empty()) file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// ---- ExtractPackageTitle

struct TitleCase {
  const char* name;
  const char* config;
  const char16_t* title;
};

// A missing opening marker is not an error: in "0123456789abcdefghij" the 16th character is f,
// which leaves "fghij", and a text of 14 characters before the closing marker leaves nothing. In
// "a]]]>" the first "]]>" starts at the second bracket, so one bracket belongs to the title.
constexpr TitleCase kTitleCases[] = {
    {"CdataTitle", "<x><title><![CDATA[My Book]]></title></x>", u"My Book"},
    {"PlainTitleIsEmpty", "<title>My Book</title>", u""},
    {"Untrimmed", "<title><![CDATA[  My Book \t]]></title>", u"  My Book \t"},
    {"FirstMarkersCount", "<title><![CDATA[One]]></title><title><![CDATA[Two]]></title>", u"One"},
    {"ClosingMissing", "<title><![CDATA[My Book", u""},
    {"ClosingBeforeOpening", "]]></title><title><![CDATA[My Book", u""},
    // Without the opening marker the title runs from the 16th character up to the closing marker.
    {"OpeningMissing", "0123456789abcdefghij]]></title>", u"fghij"},
    {"OpeningMissingShort", "0123456789abcd]]></title>", u""},
    {"Empty", "", u""},
    {"ByteOrderMarkKept", "\xEF\xBB\xBF<title><![CDATA[My Book]]></title>", u"My Book"},
    {"Utf8Title", "<title><![CDATA[\xE4\xB8\xAD\xE6\x96\x87 Book]]></title>", u"中文 Book"},
    // The CDATA section ends the title, whatever follows it before "</title>".
    {"LineBreakBeforeClose", "<c>\n  <title><![CDATA[Old]]>\n  </title>\n  <ch>\n    <title><![CDATA[One]]></title>\n  </ch>\n</c>",
     u"Old"},
    {"SpaceInCloseTag", "<c><title><![CDATA[Old]]></title ><ch><title><![CDATA[One]]></title></ch></c>", u"Old"},
    {"TextAfterCdata", "<c><title><![CDATA[Old]]> (draft)</title></c>", u"Old"},
    {"CdataEndingInBracket", "<title><![CDATA[a]]]></title>", u"a]"},
};

TEST(PackageTitle, CutsTheFirstTitlesCdataSection) {
  for (const TitleCase& c : kTitleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractPackageTitle(Bytes(c.config)), String(c.title));
  }
}

TEST(PackageTitle, InvalidUtf8AnywhereFails) {
  try {
    // The byte 0xC3 opens a two-byte sequence and "(" cannot continue it. The bad bytes stand
    // after a complete title, so the whole text has to be decoded before the title is cut out.
    ExtractPackageTitle(Bytes("<title><![CDATA[My Book]]></title>\xC3("));
    FAIL() << "no exception";
  } catch (const rtl::EEncodingError& e) {
    EXPECT_EQ(e.Message(), String(rtl::msg::kNoMapping));
  }
}

// ---- LocateAppendedPackage

TBytes Trailer(uint32_t length, uint32_t magic = PackageTrailerMagic) {
  // Builds the eight bytes that end an appended package: the length, then the magic, each with its
  // lowest byte first. A length of 1000 (0x3E8) becomes E8 03 00 00.
  TBytes out;
  for (uint32_t value : {length, magic}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  }
  return out;
}

TBytes Executable(size_t size) { return TBytes(size, 0x4D); }

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const TBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(AppendedPackage, OpensTheArchiveBehindTheExecutable) {
  const TBytes package = Bytes(kNinePackage, sizeof kNinePackage);
  rtl::TBytesStream stream(Concat({Executable(5000), package, Trailer(static_cast<uint32_t>(package.size()))}));
  ASSERT_TRUE(LocateAppendedPackage(stream));
  // The file is 5000 + package + 8 bytes long; going back over the trailer and the package's
  // length leads to 5000, where the archive begins. The archive is then opened from the stream's
  // current position.
  EXPECT_EQ(stream.Position(), 5000);
  TZipFile archive;
  archive.Open(stream, zmRead);
  ASSERT_EQ(archive.FileCount(), 9);
  EXPECT_EQ(archive.GetFileName(8), u"execonfig.xml");
}

// The appended form reads its package through views of the mapped file: whatever the reads'
// sizes and places, across the views' edges and at the end, the bytes are the file's.
TEST(AppendedPackage, MappedFileReadsAsTheFile) {
  const String path = rtl::TempFolder() + u"\\mapped-package-test.bin";
  TBytes content(300000);
  // The term i / 251 keeps the pattern from repeating every 256 bytes. Bytes 0x10000 apart differ
  // by 5 or 6 (modulo 256), so data taken from the wrong view cannot pass for the right data.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  {
    rtl::TFileStream file(path, rtl::fmCreate);
    file.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  }
  {
    // The inner scope destroys the package and its streams before the file is deleted at the end.
    // The 300000 bytes cross a multiple of 0x10000 four times.
    const TPackageFile package(path, 0x10000);
    ASSERT_TRUE(package.Mapped());
    const auto whole = package.Sources()();
    const auto other = package.Sources()();
    TBytes read(content.size() + 10);
    int64_t done = 0;
    // The sizes grow from 7777 by 10000, so the reads end at irregular places and the seventh, of
    // 67777 bytes, is longer than 0x10000. The eighth asks for 77777 bytes when 35561 are left;
    // the buffer has only 10 bytes to spare, so Read must stop at the file's end.
    for (int64_t chunk = 7777; done < static_cast<int64_t>(content.size()); chunk += 10000) {
      done += whole->Read(read.data() + done, chunk);
      ASSERT_EQ(other->Read(read.data(), 1), 1) << "another stream keeps its own place";
    }
    read.resize(static_cast<size_t>(done));
    // The second stream's one-byte reads all landed in the first element, so the right value goes
    // back before the comparison.
    read[0] = content[0];
    EXPECT_EQ(read, content);
    EXPECT_EQ(whole->Read(read.data(), 10), 0);
    struct Span {
      int64_t at, count, expected;
    };
    // The first span starts 3 bytes before an edge and crosses it; the second runs from 0x1FFF0 to
    // 0x3FFF0 over two edges. At 299990 only 10 of the 100 bytes exist, and at or past the end a
    // read returns 0 without an error.
    for (const Span span : {Span{0x10000 - 3, 10, 10}, Span{0x1FFF0, 0x20000, 0x20000}, Span{299990, 100, 10},
                            Span{300000, 5, 0}, Span{400000, 5, 0}}) {
      SCOPED_TRACE(span.at);
      whole->SetPosition(span.at);
      TBytes bytes(static_cast<size_t>(span.count));
      ASSERT_EQ(whole->Read(bytes.data(), span.count), span.expected);
      bytes.resize(static_cast<size_t>(span.expected));
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + span.at));
      // The position moves by what was read, not by what was asked for. After the empty read at
      // 400000 it stays 400000 and is not pulled back to the size.
      EXPECT_EQ(whole->Position(), span.at + span.expected);
    }
    EXPECT_THROW(whole->Seek(-1, rtl::TSeekOrigin::soBeginning), rtl::EStreamError);
    EXPECT_EQ(whole->Size(), 300000);
  }
  DeleteFileW(rtl::win32::Wide(path));
}

// The launcher links the archive module without zlib's compressor: it reads deflated entries and
// refuses to write them, rather than carry an encoder it never uses.
TEST(LauncherArchiveModule, ReadsButDoesNotWriteDeflatedEntries) {
  rtl::TBytesStream stream(Bytes(kNinePackage, sizeof kNinePackage));
  TZipFile reader;
  reader.Open(stream, zmRead);
  TBytes content;
  reader.Read(u"big.bin", content);  // deflated
  EXPECT_EQ(content.size(), 200000u);
  reader.Close();

  rtl::TBytesStream target;
  TZipFile writer;
  writer.Open(target, zmWrite);
  try {
    writer.Add(TBytes{1, 2, 3}, u"a.bin", zcDeflate);
    FAIL() << "a deflated entry was written";
  } catch (const EZipException& e) {
    EXPECT_EQ(e.Message(), u"Support for compression method not registered: Deflated");
  }
  // The same name is accepted now and the count is 1, so the refused entry left nothing behind in
  // the writer.
  writer.Add(TBytes{1, 2, 3}, u"a.bin", zcStored);
  EXPECT_EQ(writer.FileCount(), 1);
}

TEST(AppendedPackage, RejectsAMissingMagic) {
  const TBytes package = Bytes(kNinePackage, sizeof kNinePackage);
  const auto length = static_cast<uint32_t>(package.size());
  struct Case {
    const char* name;
    TBytes file;
  };
  // The magic has to be the very last four bytes: a single byte after the trailer is enough for a
  // refusal. The three-byte file checks that looking for four bytes from the end copes with a file
  // shorter than that.
  const Case cases[] = {
      {"NothingAppended", Executable(5000)},
      {"BytesAfterTrailer", Concat({Executable(5000), package, Trailer(length), TBytes{0}})},
      {"MagicByteSwapped", Concat({Executable(5000), package, Trailer(length, 0xF8F7F6F5)})},
      {"ShorterThanMagic", TBytes{0xF7, 0xF6, 0xF5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::TBytesStream stream(c.file);
    EXPECT_FALSE(LocateAppendedPackage(stream));
  }
}

TEST(AppendedPackage, LengthBeyondTheFileLeavesTheStreamAfterTheLength) {
  rtl::TBytesStream stream(Concat({Executable(100), Trailer(1000)}));
  ASSERT_TRUE(LocateAppendedPackage(stream));
  // The file has 108 bytes, so a package of 1000 would begin at 100 - 1000, before the file. The
  // magic alone decides the result, which is still true; the stream stays at 104, just behind the
  // length field, and the failure shows when the archive is opened there.
  EXPECT_EQ(stream.Position(), 104);
  TZipFile archive;
  EXPECT_THROW(archive.Open(stream, zmRead), EZipException);
}

// ---- NewExtractionFolder

TEST(ExtractionFolder, EveryCallMakesANewEmptyFolderInTemp) {
  const TExtractionFolder madeFirst = NewExtractionFolder();
  const TExtractionFolder madeSecond = NewExtractionFolder();
  EXPECT_TRUE(madeFirst.Made);
  EXPECT_TRUE(madeSecond.Made);
  const String first = madeFirst.Path;
  const String second = madeSecond.Path;
  EXPECT_NE(first, second);
  for (const String& folder : {first, second}) {
    SCOPED_TRACE(rtl::ToUtf8(folder));
    EXPECT_TRUE(rtl::DirectoryExists(folder));
    EXPECT_TRUE(rtl::ListFilesRecursive(folder).empty());
    EXPECT_EQ(rtl::ExtractFileDir(folder), rtl::TempFolder());
    const String name = rtl::ExtractFileName(folder);
    // The name's form matters beyond this test: the sweep takes only folders named tmp,
    // hexadecimal digits, .tmp, directly in the temporary folder.
    EXPECT_EQ(name.substr(0, 3), u"tmp");
    EXPECT_EQ(name.substr(name.size() - 4), u".tmp");
    // Callers append a backslash and a relative name to the path, so it must not end in a
    // delimiter itself.
    EXPECT_FALSE(rtl::IsPathDelimiter(folder.back()));
    rtl::DeleteTree(folder);
  }
}

// ---- Progress and viewer command

TEST(Progress, RoundsHalvesToEven) {
  std::vector<int> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(ProgressPosition(i, 9));
  // Position i of n is 100 * i / (n - 1). For nine entries the step is 12.5, so 12.5 goes to 12,
  // 37.5 to 38, 62.5 to 62 and 87.5 to 88: a half goes to the even neighbour.
  EXPECT_EQ(nine, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
  // A single entry would make the divisor n - 1 zero; the result is 100 instead.
  EXPECT_EQ(ProgressPosition(0, 1), 100);
  EXPECT_EQ(ProgressPosition(0, 2), 0);
  EXPECT_EQ(ProgressPosition(1, 2), 100);
  // 201 entries: i / 2 exactly, halves alternate down and up.
  EXPECT_EQ(ProgressPosition(1, 201), 0);
  EXPECT_EQ(ProgressPosition(3, 201), 2);
  EXPECT_EQ(ProgressPosition(5, 201), 2);
  EXPECT_EQ(ProgressPosition(7, 201), 4);
}

TEST(ViewerCommand, NamesTheLaunchersFolder) {
  EXPECT_EQ(ViewerParameters(u"C:\\Apps\\Book.exe"), u"appdir \"C:\\Apps\"");
  EXPECT_EQ(ViewerParameters(u"D:\\Book.exe"), u"appdir \"D:\\\"");
}

TEST(ViewerCommand, WindowSearchStopsAtTheSearchedProcess) {
  // A message-only window: the tests run without a display.
  HWND window = CreateWindowExW(0, L"Static", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  TWINDOWPROCESSINFO other{GetCurrentProcessId() + 4, nullptr};
  // TRUE tells the system's enumeration to go on and FALSE ends it. The handle is filled in only
  // for a window of the process asked for, so null afterwards means that none was found.
  EXPECT_TRUE(EnumWindowOfProcess(window, reinterpret_cast<LPARAM>(&other)));
  EXPECT_EQ(other.handle, nullptr);
  TWINDOWPROCESSINFO own{GetCurrentProcessId(), nullptr};
  EXPECT_FALSE(EnumWindowOfProcess(window, reinterpret_cast<LPARAM>(&own)));
  EXPECT_EQ(own.handle, window);
  DestroyWindow(window);
}

// ---- The worker against a stand-in window

class RecordingTarget : public TExtractionTarget {
 public:
  void SetProgress(int position) override {
    progress.push_back(position);
    // Closing begins inside the call that reports the chosen value, so the worker sees it right
    // after that step. A closeAfterProgress of 0 switches this off.
    if (closeAfterProgress && progress.size() == closeAfterProgress) closing = true;
  }
  void Notify(unsigned message, intptr_t lParam) override { notifications.emplace_back(message, lParam); }
  void SetTmpDir(const TExtractionFolder& made) override {
    folder = made.Path;
    if (closeAfterFolder) closing = true;
  }
  String TmpDir() const override {
    // True from the hide notice until another notice follows, the time in which the worker asks
    // for the folder to find the viewer. Before that, TmpDir gives the real folder for the
    // extraction.
    const bool hidden = !notifications.empty() && notifications.back().first == kNotifyHide;
    if (failAfterHide && hidden) throw std::bad_alloc();
    // The packages' Corvella.exe is an empty stand-in: the viewer is looked for where there is none.
    if (hidden) return folder + u"\\no viewer here";
    return folder;
  }
  void SetFailureText(const String& text) override { failureText = text; }
  const std::atomic<bool>& Closing() const override { return closing; }
  // Refuses once closing is set, as the real window does, so a close that comes before the
  // viewer's start wins.
  bool BeginViewer() override { return !closing; }

  std::vector<int> progress;
  std::vector<std::pair<unsigned, intptr_t>> notifications;
  String folder;
  String failureText;
  // Atomic because the worker gets a reference to the flag itself through Closing and may read it
  // from its extraction threads while it changes.
  std::atomic<bool> closing{false};
  size_t closeAfterProgress = 0;
  bool closeAfterFolder = false;
  bool failAfterHide = false;
};

using Notifications = std::vector<std::pair<unsigned, intptr_t>>;

class WorkerTest : public ::testing::Test {
 protected:
  // The folder is made without a run record, so these tests leave nothing in the records folder
  // for it.
  void SetUp() override { target.folder = NewExtractionFolder().Path; }
  void TearDown() override {
    // Tests of the appended form delete and clear this folder first; the worker then sets a new
    // one through SetTmpDir, and that is the one removed here.
    if (!target.folder.empty()) rtl::DeleteTree(target.folder);
  }

  // The archive reads from the stream by reference, so the two travel together in one package, and
  // the stream must exist before the archive is opened.
  static TResourcePackage Package(const unsigned char* data, size_t size) {
    TResourcePackage package;
    package.dataStream = std::make_unique<rtl::TReadOnlyMemoryStream>(data, static_cast<int64_t>(size));
    package.zipf = std::make_unique<TZipFile>();
    package.zipf->Open(*package.dataStream, zmRead);
    return package;
  }

  String Path(const char16_t* relative) const { return target.folder + u"\\" + relative; }

  RecordingTarget target;
};

TEST_F(WorkerTest, ResourcePackageIsExtractedThenTheWindowHidesAndCloses) {
  ExtractResourcePackage(target, Package(kNinePackage, sizeof kNinePackage));
  EXPECT_EQ(target.progress, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88, 100}));
  // No viewer where it is looked for: nothing runs, and the window is told to close at once.
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyHide, 0}, {kNotifyExit, 0}}));
  EXPECT_TRUE(rtl::DirectoryExists(Path(u"docs")));
  EXPECT_EQ(ReadFile(Path(u"docs\\a\\b.txt")), Bytes("nested file\r\n"));
  EXPECT_EQ(ReadFile(Path(u"readme.txt")), Bytes("stored text"));
  EXPECT_EQ(ReadFile(Path(u"Corvella.exe")).size(), 0u);
  EXPECT_EQ(ReadFile(Path(u"big.bin")).size(), 200000u);
  EXPECT_EQ(ReadFile(Path(u"images\\more\\x.dat")), TBytes(5000, 'x'));
}

// The entries are extracted on several threads, started in entry order. After a failure or a close
// no entry starts; those under way then (one a thread) may be there. The many-entry packages show
// it: the entries far behind the damaged one, or behind the close, were never written.
String ManyName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "files\\%03d.txt", i);
  return rtl::FromUtf8(name);
}

// Must produce exactly the text that the many-entry packages hold for entry i. The number of lines
// varies with i: entry 10 has 10 % 7 + 20 = 23 lines of 17 bytes, 391 bytes in all.
TBytes ManyText(int i) {
  std::string text;
  for (int line = 0; line < i % 7 + 20; ++line) {
    char row[32];
    std::snprintf(row, sizeof row, "file %03d line %02d\n", i, line);
    text += row;
  }
  return Bytes(text.c_str());
}

// Far enough behind the failure or close that no thread can have reached it meanwhile.
constexpr int kFarBehind = 100;

TEST_F(WorkerTest, DamagedEntryStopsTheWorkWithTheLoadError) {
  ExtractResourcePackage(target, Package(kDamagedPackage, sizeof kDamagedPackage));
  // Only the entry before the damaged one moves the bar. The error is the sole notice: the window
  // is neither hidden nor told to exit, so that it can show the failure.
  EXPECT_EQ(target.progress, (std::vector<int>{0}));
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyError, kErrorLoadFailed}}));
  EXPECT_TRUE(rtl::FileExists(Path(u"one.txt")));
}

TEST_F(WorkerTest, DamagedEntryLateInManyIsTheFailureAndEverythingBeforeItIsWritten) {
  ExtractResourcePackage(target, Package(kManyDamagedPackage, sizeof kManyDamagedPackage));
  // Each value once: a position the bar has already is not handed over again.
  std::vector<int> expected;
  // With many entries, neighbours often round to the same position. Comparing with the last value
  // kept drops these repeats, which is what the worker is expected to do.
  for (int i = 0; i < kManyDamagedEntry; ++i)
    if (expected.empty() || expected.back() != ProgressPosition(i, kManyEntries))
      expected.push_back(ProgressPosition(i, kManyEntries));
  EXPECT_EQ(target.progress, expected);
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyError, kErrorLoadFailed}}));
  for (int i = 0; i < kManyDamagedEntry; ++i) EXPECT_EQ(ReadFile(Path(ManyName(i).c_str())), ManyText(i)) << i;
  EXPECT_FALSE(rtl::FileExists(Path(ManyName(kManyDamagedEntry).c_str())));  // a failed entry leaves no file
  // Entries shortly behind the damaged one are left unchecked, because other threads may already
  // have begun them; the check starts 100 entries further on.
  for (int i = kManyDamagedEntry + kFarBehind; i < kManyEntries; ++i)
    EXPECT_FALSE(rtl::FileExists(Path(ManyName(i).c_str()))) << i;
}

TEST_F(WorkerTest, ClosingWindowStopsTheEntriesAndTheBar) {
  for (const auto& [data, size] : {std::pair{kNinePackage, sizeof kNinePackage}, {kManyPackage, sizeof kManyPackage}}) {
    SCOPED_TRACE(size);
    const int count = data == kNinePackage ? 9 : kManyEntries;
    target.progress.clear();
    // The flag still stands from the round before; without this the second package would stop
    // before its first entry.
    target.closing = false;
    target.closeAfterProgress = 2;
    ExtractResourcePackage(target, Package(data, size));
    // The bar stays where it was when the window began closing, at its second value.
    std::vector<int> firstTwo;
    // Collects the first two different positions, however many entries that takes: 0 and 12 for
    // the nine entries, while in the large package several entries share position 0.
    for (int i = 0; firstTwo.size() < 2; ++i)
      if (firstTwo.empty() || firstTwo.back() != ProgressPosition(i, count)) firstTwo.push_back(ProgressPosition(i, count));
    EXPECT_EQ(target.progress, firstTwo);
    EXPECT_TRUE(target.notifications.empty());
  }
  // The second value came after entry 2 of the many.
  for (int i = 3 + kFarBehind; i < kManyEntries; ++i) EXPECT_FALSE(rtl::FileExists(Path(ManyName(i).c_str()))) << i;
}

TEST_F(WorkerTest, ArchiveStopsBeforeTheFirstChunkOnceTheFlagIsSet) {
  rtl::TReadOnlyMemoryStream stream(kNinePackage, static_cast<int64_t>(sizeof kNinePackage));
  TZipFile archive;
  archive.Open(stream, zmRead);
  std::atomic<bool> cancel{true};
  // The archive is given the flag's address, not its value, so clearing the variable further down
  // is enough for the same archive to extract again.
  archive.SetCancelFlag(&cancel);
  try {
    archive.Extract(u"big.bin", target.folder, true);
    FAIL() << "no exception";
  } catch (const rtl::EAbort& e) {
    EXPECT_EQ(e.Message(), String(rtl::msg::kOperationAborted));
  }
  // The file was opened and is closed again: it can be removed at once.
  ASSERT_TRUE(rtl::FileExists(Path(u"big.bin")));
  // The cancel is noticed after the file is created but before any data is written, so an empty
  // file stays; the archive itself does not remove it.
  EXPECT_EQ(ReadFile(Path(u"big.bin")).size(), 0u);
  EXPECT_TRUE(DeleteFileW(reinterpret_cast<const wchar_t*>(Path(u"big.bin").c_str())));
  cancel = false;
  archive.Extract(u"big.bin", target.folder, true);
  EXPECT_EQ(ReadFile(Path(u"big.bin")).size(), 200000u);
}

TEST_F(WorkerTest, ClosedBeforeTheViewerStartsNothingIsStartedOrPosted) {
  // The window closed between the last entry and the viewer's start: no kNotifyHide, no kNotifyExit.
  target.closeAfterProgress = 9;
  ExtractResourcePackage(target, Package(kNinePackage, sizeof kNinePackage));
  // Nine progress values show that the extraction went through to the end, so it is the refused
  // start of the viewer that keeps the notices away.
  EXPECT_EQ(target.progress.size(), 9u);
  EXPECT_TRUE(target.notifications.empty());
}

TEST_F(WorkerTest, AFailureAfterTheHideStillPostsTheExit) {
  // Makes TmpDir throw std::bad_alloc once the hide notice is out. A hidden window offers the user
  // nothing to close, so the exit notice has to follow even then.
  target.failAfterHide = true;
  ExtractResourcePackage(target, Package(kNinePackage, sizeof kNinePackage));
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyHide, 0}, {kNotifyExit, 0}}));
}

TEST_F(WorkerTest, AppendedFormClosedDuringTheFirstStepStopsAfterMakingTheFolder) {
  rtl::DeleteTree(target.folder);
  target.folder.clear();
  // Closing is set inside SetTmpDir, before the package is looked for. This program has no
  // trailer, so a worker that went on would post the invalid-package error, as the next test
  // shows.
  target.closeAfterFolder = true;
  ExtractAppendedPackage(target, rtl::ModuleFileName());
  // Stopped at once, silently; the folder it made is there for the window to remove.
  EXPECT_TRUE(target.notifications.empty());
  ASSERT_FALSE(target.folder.empty());
  EXPECT_TRUE(rtl::DirectoryExists(target.folder));
}

TEST_F(WorkerTest, ExecutableWithoutTrailerIsAnInvalidPackage) {
  // This test program has nothing appended; the worker makes its own folder.
  rtl::DeleteTree(target.folder);
  target.folder.clear();
  ExtractAppendedPackage(target, rtl::ModuleFileName());
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyError, kErrorInvalidPackage}}));
  EXPECT_TRUE(target.progress.empty());
  // The folder is made and handed to the window before the trailer is checked, so that the window
  // can remove it after this failure too.
  ASSERT_FALSE(target.folder.empty());
  EXPECT_TRUE(rtl::DirectoryExists(target.folder));
}

// ---- Removing the folder on Windows Vista

// ImportPatch: while it lives, this program's calls of `function` from `dll` go to `replacement`
// (its import address slot is rewritten), so a test can stand for an older system's behaviour.
class ImportPatch {
 public:
  // Walks the import table of the running program, not of its DLLs: calls that a system DLL makes
  // itself are not redirected. If the function is not imported by name, slot_ stays null, so tests
  // check Patched before they rely on the replacement.
  ImportPatch(const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptors have no count; one with a zero Name ends the list.
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); library->Name;
         ++library) {
      if (lstrcmpiA(reinterpret_cast<const char*>(base + library->Name), dll) != 0) continue;
      // Two parallel tables: one keeps the imported names, the other holds the addresses the
      // loader filled in. They are stepped together, so the entry that matches the name has its
      // address at the same index.
      auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
      auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
      for (; name->u1.AddressOfData; ++name, ++slot) {
        // A function imported by ordinal carries no name; taking its number for an address would
        // read from an arbitrary place.
        if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
        slot_ = reinterpret_cast<void**>(&slot->u1.Function);
        original_ = *slot_;
        Write(replacement);
        return;
      }
    }
  }
  // Puts the old address back, so a patch lasts as long as its scope. Where nothing was patched
  // there is nothing to write.
  ~ImportPatch() {
    if (slot_) Write(original_);
  }
  // A copy would restore the slot a second time, possibly over a patch made in between.
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool Patched() const { return slot_ != nullptr; }
  // Replacements that pass calls on need this address. It must be stored in their global before
  // the patched function is next called, because calling it by name from this program leads back
  // to the replacement.
  void* Original() const { return original_; }

 private:
  // The page with the address slots may be read-only, so it is made writable for the one store and
  // then gets its former protection back.
  void Write(void* value) {
    DWORD previous = 0;
    VirtualProtect(slot_, sizeof value, PAGE_READWRITE, &previous);
    *slot_ = value;
    VirtualProtect(slot_, sizeof value, previous, &previous);
  }
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

void* gRealFindFirstFileExW = nullptr;
int gRejectedFinds = 0;

// As Windows Vista does: the basic information level and the large fetch are invalid parameters.
HANDLE WINAPI VistaFindFirstFileExW(LPCWSTR name, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS search,
                                    LPVOID filter, DWORD flags) {
  // Either a newer information level or any flag is refused, so the walk gets through only by
  // asking again with the standard level and no flags.
  if (level != FindExInfoStandard || flags != 0) {
    ++gRejectedFinds;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<decltype(&FindFirstFileExW)>(gRealFindFirstFileExW)(name, level, data, search, filter, flags);
}

TEST(VistaFolderWalk, ListsAndRemovesTheExtractionFolder) {
  // Made without a run record, so the folder holds just the three files created below and the
  // count of 3 is exact.
  const String folder = NewExtractionFolder().Path;
  rtl::ForceDirectories(folder + u"\\docs\\deep");
  for (const char16_t* name : {u"\\a.txt", u"\\docs\\b.txt", u"\\docs\\deep\\c.txt"}) {
    rtl::TFileStream file(folder + name, rtl::fmCreate);
  }
  // Installed after the folder is filled, and in force for both the listing and the removal, which
  // each have to fall back on their own.
  ImportPatch patch("kernel32.dll", "FindFirstFileExW", reinterpret_cast<void*>(&VistaFindFirstFileExW));
  ASSERT_TRUE(patch.Patched());
  gRealFindFirstFileExW = patch.Original();
  gRejectedFinds = 0;
  // The files lie on three levels, so a fallback that worked only for the top folder would give 1
  // instead of 3.
  EXPECT_EQ(rtl::ListFilesRecursive(folder).size(), 3u);
  rtl::DeleteTree(folder);
  EXPECT_GT(gRejectedFinds, 0) << "the walk asked for the basic level first";
  EXPECT_FALSE(rtl::DirectoryExists(folder));
}

// ---- Starting the viewer through the shell

SHELLEXECUTEINFOW gShellCall{};
String gShellFile, gShellParameters, gShellDirectory, gShellVerb;
BOOL gShellResult = TRUE;
int gNullHandlesClosed = 0;
void* gRealGetProcAddress = nullptr;
void* gRealCloseHandle = nullptr;

BOOL WINAPI FakeShellExecuteExW(SHELLEXECUTEINFOW* info) {
  // The structure is copied, but its pointers belong to the caller, so the texts are turned into
  // strings while the call lasts.
  gShellCall = *info;
  gShellVerb = rtl::win32::FromWide(info->lpVerb);
  gShellFile = rtl::win32::FromWide(info->lpFile);
  gShellParameters = rtl::win32::FromWide(info->lpParameters);
  gShellDirectory = rtl::win32::FromWide(info->lpDirectory);
  info->hProcess = nullptr;  // as for a program started by another that is already running
  return gShellResult;
}

FARPROC WINAPI ShellFakingGetProcAddress(HMODULE module, LPCSTR name) {
  // GetProcAddress also accepts an ordinal in place of the name, a value up to 0xFFFF; comparing
  // that as text would read an invalid address.
  if (reinterpret_cast<uintptr_t>(name) > 0xFFFF && std::strcmp(name, "ShellExecuteExW") == 0)
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeShellExecuteExW));
  return reinterpret_cast<decltype(&GetProcAddress)>(gRealGetProcAddress)(module, name);
}

BOOL WINAPI CountingCloseHandle(HANDLE handle) {
  if (handle == nullptr) ++gNullHandlesClosed;
  return reinterpret_cast<decltype(&CloseHandle)>(gRealCloseHandle)(handle);
}

TEST(ViewerStart, AShellStartWithoutAProcessReturnsAtOnceAndClosesNothing) {
  // The shell function is looked up at run time rather than imported, so the lookup is what gets
  // replaced; all other names go on to the real GetProcAddress.
  ImportPatch shell("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&ShellFakingGetProcAddress));
  ImportPatch close("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&CountingCloseHandle));
  ASSERT_TRUE(shell.Patched() && close.Patched());
  gRealGetProcAddress = shell.Original();
  gRealCloseHandle = close.Original();
  const String program = rtl::ModuleFileName();  // any existing file
  // A start may succeed without giving a process, or fail. In both cases RunAndWait must return
  // without waiting on, or closing, the null handle.
  for (const BOOL started : {TRUE, FALSE}) {
    SCOPED_TRACE(started ? "started" : "not started");
    gShellResult = started;
    gShellCall = SHELLEXECUTEINFOW{};
    gNullHandlesClosed = 0;
    RunAndWait(program, u"appdir \"C:\\Apps\"", SW_SHOWNORMAL);
    // The 32-bit SHELLEXECUTEINFOW has 15 fields of 4 bytes, 60 in all; the shell goes by this
    // size, so it has to be filled in.
    EXPECT_EQ(gShellCall.cbSize, 60u);
    EXPECT_EQ(gShellCall.fMask, static_cast<ULONG>(SEE_MASK_NOCLOSEPROCESS));
    EXPECT_EQ(gShellVerb, u"open");
    EXPECT_EQ(gShellFile, program);
    EXPECT_EQ(gShellParameters, u"appdir \"C:\\Apps\"");
    EXPECT_EQ(gShellDirectory, rtl::ExtractFileDir(program));
    EXPECT_EQ(gShellCall.nShow, SW_SHOWNORMAL);
    EXPECT_EQ(gNullHandlesClosed, 0);
  }
}

// ---- The window's design

TEST(LauncherWindow, TextsAreInTahoma) {
  TBrisoltExeWrapper window;  // the design only: no native window is made
  EXPECT_EQ(window.Font.Name, u"Tahoma");
  // A negative height is the height of the characters rather than of the line: -11 is 8 points at
  // 96 dots per inch, and -12 is 9 points.
  EXPECT_EQ(window.Font.Height, -11);
  EXPECT_EQ(window.lblTitle.Font().Name, u"Tahoma");
  EXPECT_EQ(window.lblTitle.Font().Height, -12);
  // The label's GDI font asks the system for exactly that face and height.
  const ui::TFontHandle font(window.lblTitle.Font());
  LOGFONTW logical{};
  ASSERT_EQ(GetObjectW(font.Get(), sizeof logical, &logical), static_cast<int>(sizeof logical));
  EXPECT_STREQ(logical.lfFaceName, L"Tahoma");
  // The design's height is scaled for the screen's resolution, so the font is compared with the
  // scaled value, not with -12 itself.
  EXPECT_EQ(logical.lfHeight, ui::Scale(-12));
}

// ---- Closing: what the window removes, and when

// The window's handlers, driven without native windows (closing one then destroys nothing).
class DrivenWindow : public TBrisoltExeWrapper {
 public:
  // Gives the tests the window procedure directly, with both parameters zero, so a message takes
  // effect before Send returns.
  void Send(UINT message) { WndProc(message, 0, 0); }
};

BOOL WINAPI FailingCreateDirectoryW(LPCWSTR, LPSECURITY_ATTRIBUTES) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(LauncherWindow, AFolderThatCouldNotBeMadeIsReportedSo) {
  TExtractionFolder folder;
  {
    // The inner scope ends the patch at once, so the checks and later tests can make directories
    // again.
    ImportPatch patch("kernel32.dll", "CreateDirectoryW", reinterpret_cast<void*>(&FailingCreateDirectoryW));
    ASSERT_TRUE(patch.Patched());
    folder = NewExtractionFolder();
  }
  EXPECT_FALSE(folder.Made);
  // The path is filled in although nothing was made, so a message can still name the folder. Made
  // is what tells a caller whether the path is its own to remove.
  EXPECT_FALSE(rtl::DirectoryExists(folder.Path));
  EXPECT_EQ(rtl::ExtractFileDir(folder.Path), rtl::TempFolder());
}

TEST(LauncherWindow, CloseRemovesOnlyAFolderThisRunMade) {
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "made by this run" : "another program's by now");
    const String folder = NewExtractionFolder().Path;
    // The stream is a temporary that ends with the statement, so the file is closed before the
    // window tries to remove the folder. Other tests here make their files in the same way.
    rtl::TFileStream(folder + u"\\file.txt", rtl::fmCreate);
    DrivenWindow window;
    // Both rounds pass a folder that exists; only the Made value differs, so that alone decides
    // whether the close removes it.
    window.SetTmpDir({folder, made});
    window.Send(WM_CLOSE);
    EXPECT_TRUE(window.Closing());
    EXPECT_EQ(rtl::DirectoryExists(folder), !made);
    EXPECT_FALSE(window.BeginViewer()) << "no viewer starts once the window closes";
    rtl::DeleteTree(folder);
  }
}

TEST(LauncherWindow, WhileTheViewerRunsTheFolderIsLeftToTheExitNotice) {
  const String folder = NewExtractionFolder().Path;
  DrivenWindow window;
  window.SetTmpDir({folder, true});
  // From here the viewer owns the folder: Exit and WM_CLOSE leave Closing false and the folder in
  // place, and the exit notice alone takes the folder away.
  ASSERT_TRUE(window.BeginViewer());
  window.actExit.Execute();
  window.Send(WM_CLOSE);
  EXPECT_TRUE(rtl::DirectoryExists(folder)) << "neither Exit nor a close removes the viewer's folder";
  EXPECT_FALSE(window.Closing());
  window.Send(kNotifyExit);
  EXPECT_FALSE(rtl::DirectoryExists(folder));
}

TEST(LauncherWindow, AWindowNeverMadeStopsTheWorkerAndRemovesTheFolder) {
  // The worker starts before the window: when the window cannot be made, a worker waiting for it
  // with its kNotifyHide goes on, finds the window closing (and so starts no viewer), and the
  // folder goes.
  const String folder = NewExtractionFolder().Path;
  rtl::TFileStream(folder + u"\\file.txt", rtl::fmCreate);
  DrivenWindow window;
  window.SetTmpDir({folder, true});
  std::promise<bool> viewerMayStart;
  std::future<bool> answer = viewerMayStart.get_future();
  std::thread worker([&] {
    const bool began = window.BeginViewer();  // before or after Abandon
    // Blocks until there is a window to take the notice, or until Abandon gives up on one.
    window.Notify(kNotifyHide, 0);
    // Holds for either order of the threads: if Abandon came first, BeginViewer has refused; if it
    // came later, the notice returns only after closing has begun.
    viewerMayStart.set_value(began && !window.Closing());
  });
  window.Abandon();
  // The time limit turns a worker that stays blocked into a failed test instead of a test run that
  // hangs.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    worker.detach();
    FAIL() << "the worker still waits for the window";
  }
  worker.join();
  EXPECT_FALSE(answer.get()) << "no viewer starts";
  EXPECT_TRUE(window.Closing());
  EXPECT_FALSE(rtl::DirectoryExists(folder));
}

// ---- Start-up

String gBoxCaption, gBoxText;

// Stands in for the message box, which would wait for a user; returning IDOK lets the caller go on
// as if it had been dismissed.
int WINAPI RecordingMessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  gBoxText = rtl::win32::FromWide(text);
  gBoxCaption = rtl::win32::FromWide(caption);
  return IDOK;
}

ATOM WINAPI FailingRegisterClassExW(const WNDCLASSEXW*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

TEST(StartUp, AFailureWhileInitialisingIsShownUnderTheTitle) {
  ImportPatch box("user32.dll", "MessageBoxW", reinterpret_cast<void*>(&RecordingMessageBoxW));
  // A window class that cannot be registered makes the window's creation fail, which is an early
  // failure with a known system error code to look for in the text.
  ImportPatch registerClass("user32.dll", "RegisterClassExW", reinterpret_cast<void*>(&FailingRegisterClassExW));
  ASSERT_TRUE(box.Patched() && registerClass.Patched());
  RunLauncher();  // returns once the failure is shown
  EXPECT_EQ(gBoxCaption, ChooseText(IsChineseSystem(), u"加载中", u"Loading")) << "the title: the loading window's caption";
  EXPECT_EQ(gBoxText, ui::AddFullStop(rtl::SysErrorMessage(ERROR_NOT_ENOUGH_MEMORY)));
}

// ---- Texts

TEST(Texts, ChineseTextsAreTheIntendedCodeUnits) {
  // Guards against the source being read in the wrong character set.
  EXPECT_EQ(String(txtLoadingCaption.Chinese), (String{0x52A0, 0x8F7D, 0x4E2D}));
  // The numbers are written out rather than typed as characters, so they stay right even when the
  // compiler misreads the source's encoding and the literals change.
  EXPECT_EQ(String(txtExit.Chinese), (String{0x9000, 0x51FA}));
  EXPECT_EQ(String(txtLoadingStatus.Chinese),
            (String{0x6B63, 0x5728, 0x6253, 0x5F00, u',', u' ', 0x8BF7, 0x7A0D, 0x540E, u'.', u'.', u'.'}));
  // U+FF0C is the full-width comma; its index counts UTF-16 units, so a misread text would move it
  // or lose it.
  EXPECT_EQ(String(txtInvalidPackage.Chinese).find(u'\uFF0C'), 8u);
  EXPECT_EQ(String(txtLoadError.Chinese).back(), u'.');
  EXPECT_EQ(ChooseText(true, u"a", u"b"), u"a");
  EXPECT_EQ(ChooseText(false, u"a", u"b"), u"b");
}

TEST(StandardErrorBox, AddsAFullStopUnlessThereIsPunctuation) {
  struct Case {
    const char16_t* message;
    const char16_t* shown;
  };
  // The last character's code decides: up to the full stop itself (0x2E) nothing is added, and
  // above it a full stop is. So a bracket (0x29) stays as it is, while a slash (0x2F), a colon
  // (0x3A) and U+6210 each get one. An empty text stays empty.
  constexpr Case cases[] = {
      {u"Resource morvapak not found", u"Resource morvapak not found."},
      {u"Error reading zip file.", u"Error reading zip file."},
      {u"Ends in a bracket)", u"Ends in a bracket)"},   // 0x29
      {u"Ends in a comma,", u"Ends in a comma,"},       // 0x2C
      {u"Ends in a hyphen-", u"Ends in a hyphen-"},     // 0x2D
      {u"Ends in a slash/", u"Ends in a slash/."},      // 0x2F: above the limit
      {u"Ends in a colon:", u"Ends in a colon:."},
      {u"\u5B8C\u6210", u"\u5B8C\u6210."},
      {u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rtl::ToUtf8(c.message));
    EXPECT_EQ(ui::AddFullStop(c.message), String(c.shown));
  }
}

// ---- A package that cannot run, and failures that are the temporary folder's

TEST_F(WorkerTest, APackageWithoutTheViewerIsALoadErrorAndNothingIsExtracted) {
  ExtractResourcePackage(target, Package(kNoViewerPackage, sizeof kNoViewerPackage));
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyError, kErrorLoadFailed}}));
  // An empty progress list and an empty folder show that the package is searched for the viewer
  // before the first entry is written.
  EXPECT_TRUE(target.progress.empty());
  EXPECT_TRUE(rtl::ListFilesRecursive(target.folder).empty());
}

TEST_F(WorkerTest, AFolderThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  // A file where the folder was: nothing can be made in it, which is the folder's fault, not the
  // package's.
  rtl::DeleteTree(target.folder);
  // A file under the folder's own path makes each path below it impossible, so the very first
  // write fails with the system's path-not-found error.
  rtl::TFileStream(target.folder, rtl::fmCreate);
  ExtractResourcePackage(target, Package(kNinePackage, sizeof kNinePackage));
  EXPECT_EQ(target.notifications, (Notifications{{kNotifyError, kErrorTempFolder}}));
  EXPECT_EQ(target.failureText, rtl::SysErrorMessage(ERROR_PATH_NOT_FOUND) + u": " + target.folder);
  // The path names a file here, so it is deleted as one; the fixture's TearDown then finds nothing
  // there.
  DeleteFileW(rtl::win32::Wide(target.folder));
}

// ---- Run records and the sweep

TRunRecordData SampleRecord() {
  TRunRecordData record;
  // The letter U+00C9 lies outside ASCII, so the expected bytes (C3 89) show that the path is
  // stored as UTF-8.
  record.Folder = u"C:\\Users\\\u00C9mile\\AppData\\Local\\Temp\\tmp1A2B.tmp";
  // The proof is the folder's identity, two numbers taken from the file system, together with its
  // creation time. The different digits in each part would show up a swap when the record is
  // written or read.
  record.Proof = TFolderProof{{0x1234ABCD, 0x0001000200030004}, 0x01DB0000AAAABBBB};
  for (size_t i = 0; i < record.Token.size(); ++i) record.Token[i] = static_cast<uint8_t>(0xF0 + i);
  record.Launcher = {0x1C4, 0x01DB000011112222};
  record.Viewer = {0x2A0, 0x01DB000033334444};
  return record;
}

TEST(RunRecord, BytesAreTheFolderItsProofTokenAndProcesses) {
  const TRunRecordData record = SampleRecord();
  // The numbers are upper-case hexadecimal padded to a fixed width: 8 digits for 32 bits and 16
  // for 64. Process id 0x1C4 is therefore written 000001C4.
  EXPECT_EQ(RunRecordBytes(record), Bytes("Brisolt run 2\nC:\\Users\\\xC3\x89mile\\AppData\\Local\\Temp\\tmp1A2B.tmp\n"
                                          "1234ABCD 0001000200030004 01DB0000AAAABBBB\n"
                                          "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\n"
                                          "000001C4 01DB000011112222\n"
                                          "000002A0 01DB000033334444\n"));
  EXPECT_EQ(ParseRunRecord(RunRecordBytes(record)), record);
  // Before the folder exists there is no proof and no viewer; both must survive the round trip as
  // absent, so that the sweep can tell an announced record from a full one.
  TRunRecordData announced = record;
  announced.Proof.reset();
  announced.Viewer = {};
  EXPECT_EQ(ParseRunRecord(RunRecordBytes(announced)), announced) << "a record written before its folder";
}

TEST(RunRecord, DamagedRecordsNameNothing) {
  struct Case {
    const char* name;
    TBytes bytes;
  };
  const TBytes good = RunRecordBytes(SampleRecord());
  const auto edited = [&good](size_t at, uint8_t byte) {
    TBytes bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  // The first line takes 14 bytes with its line end, then come the path and its line end, so this
  // is the index of the proof's first digit. Index 16, used for the path cases, is the third
  // character of the path, the backslash after the drive.
  const size_t proofAt = 14 + rtl::Utf8Encode(SampleRecord().Folder).size() + 1;
  // Each row spoils one thing in a valid record. EmptyPath joins the first line to the line end
  // that closes the path, LowerCaseHex changes one digit, ShortProof drops one, and TooLong is a
  // single byte over the limit. A record is either read whole or not at all.
  const Case cases[] = {
      {"Empty", TBytes{}},
      {"MagicOnly", Bytes("Brisolt run 2\n")},
      {"OlderKind", Bytes("Brisolt run 1\nC:\\T\\tmp1.tmp\n")},
      {"NoFinalLineEnd", TBytes(good.begin(), good.end() - 1)},
      {"ExtraLine", Concat({good, Bytes("C:\\Windows\n")})},
      {"EmptyPath", Concat({Bytes("Brisolt run 2\n"), TBytes(good.begin() + static_cast<long>(proofAt) - 1, good.end())})},
      {"NulInPath", edited(16, 0)},
      {"CarriageReturnInPath", edited(16, '\r')},
      {"InvalidUtf8", edited(16, 0xC3)},
      {"LowerCaseHex", edited(proofAt, 'a')},
      {"ShortProof", [&] { TBytes b = good; b.erase(b.begin() + static_cast<long>(proofAt)); return b; }()},
      {"TooLong", [] { TBytes b = Bytes("Brisolt run 2\nC:\\"); b.resize(kRunRecordMaxSize + 1, 'a'); return b; }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRunRecord(c.bytes).has_value());
  }
}

TEST(RunRecord, OnlyExtractionFoldersDirectlyInTempAreSwept) {
  const String temp = u"C:\\Users\\me\\AppData\\Local\\Temp";
  struct Case {
    const char* name;
    String folder;
    bool sweepable;
  };
  // The decision is made on the text of the path alone: one to four hexadecimal digits between tmp
  // and .tmp, directly under the temporary folder, with case and the kind of slash ignored. A path
  // with ".." is refused even where it would lead back into the temporary folder.
  const Case cases[] = {
      {"OurKind", temp + u"\\tmp1A2B.tmp", true},
      {"OneDigit", temp + u"\\tmpF.tmp", true},
      {"OtherCase", u"c:\\users\\ME\\appdata\\local\\TEMP\\TMP1a2b.TMP", true},
      {"FiveDigits", temp + u"\\tmp1A2B3.tmp", false},
      {"NoDigits", temp + u"\\tmp.tmp", false},
      {"NotHex", temp + u"\\tmpXYZ.tmp", false},
      {"OtherName", temp + u"\\Documents", false},
      {"Deeper", temp + u"\\tmp1.tmp\\tmp2.tmp", false},
      {"DotDot", temp + u"\\..\\tmp1.tmp", false},
      {"DotDotName", temp + u"\\..", false},
      {"TempItself", temp, false},
      {"Outside", u"C:\\Windows\\tmp1.tmp", false},
      {"TempPrefix", temp + u"2\\tmp1.tmp", false},
      {"Relative", u"tmp1.tmp", false},
      {"Empty", u"", false},
      {"SlashForm", temp + u"/tmp1.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSweepable(temp, c.folder), c.sweepable);
  }
  // The name used for setting a folder aside only adds a suffix, so the folder stays in the same
  // parent and a plain rename is enough.
  EXPECT_EQ(AsideFolder(temp + u"\\tmp1.tmp"), temp + u"\\tmp1.tmp~leftover");
}

// The owner rule: the token's user, or its default owner (an elevated administrator's), never
// anyone else.
TEST(RunRecord, OnlyThisUsersOwnerIsTrusted) {
  const auto sid = [](WELL_KNOWN_SID_TYPE kind) {
    std::vector<BYTE> bytes(SECURITY_MAX_SID_SIZE);
    // The size is both input and output: it gives the buffer's room and comes back as the length
    // used.
    DWORD size = static_cast<DWORD>(bytes.size());
    EXPECT_TRUE(CreateWellKnownSid(kind, nullptr, bytes.data(), &size));
    return bytes;
  };
  // The cases below hold raw pointers into these arrays, so the arrays have to live as long as the
  // cases do.
  std::vector<BYTE> user = sid(WinLocalSystemSid), admins = sid(WinBuiltinAdministratorsSid),
                    users = sid(WinBuiltinUsersSid), world = sid(WinWorldSid);
  struct Case {
    const char* name;
    PSID owner;
    PSID defaultOwner;
    bool trusted;
  };
  // An owner passes when it equals the user or the default owner. The administrators' group
  // therefore passes only while it is the default owner, and a missing owner or a missing default
  // matches nothing.
  const Case cases[] = {
      {"TheUser", user.data(), admins.data(), true},
      {"TheDefaultOwner", admins.data(), admins.data(), true},
      {"AnotherGroup", users.data(), admins.data(), false},
      {"Everyone", world.data(), nullptr, false},
      {"NoOwner", nullptr, admins.data(), false},
      {"NoDefaultOwner", admins.data(), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtl::win32::IsTrustedOwner(c.owner, user.data(), c.defaultOwner), c.trusted);
  }
}

// PrivateTemp: while it lives, this process's temporary folder is a new folder of its own, so that
// the records and sweeps of tests running at the same time (other processes) never meet.
class PrivateTemp {
 public:
  // The folder is made while the old variables still stand, so it lies in the real temporary
  // folder; only afterwards do the variables point to it.
  PrivateTemp() : folder_(NewExtractionFolder().Path) {
    // Both variables are changed because the system looks at TMP before TEMP when it is asked for
    // the temporary folder.
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t value[MAX_PATH * 2] = {};
      const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
      // A length of 0 is kept as "not set"; the destructor then passes null, which removes the
      // variable instead of leaving an empty one.
      saved_.emplace_back(name, length ? std::optional<std::wstring>(value) : std::nullopt);
      SetEnvironmentVariableW(name, rtl::win32::Wide(folder_));
    }
  }
  // Tests declare this object before their records and windows, so it is destroyed after them and
  // the folder goes last.
  ~PrivateTemp() {
    for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    rtl::DeleteTree(folder_);
  }
  PrivateTemp(const PrivateTemp&) = delete;
  PrivateTemp& operator=(const PrivateTemp&) = delete;
  const String& Path() const { return folder_; }

 private:
  String folder_;
  std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// Worked out anew at each call, so it follows the temporary folder that PrivateTemp sets.
String RecordFolderPath() { return rtl::TempFolder() + u"\\" + kRunRecordFolder; }

std::vector<String> RecordFiles() {
  std::vector<String> files;
  // The records folder is made only when a record is written, so a missing folder counts as no
  // records.
  if (rtl::DirectoryExists(RecordFolderPath())) files = rtl::ListFilesRecursive(RecordFolderPath());
  return files;
}

std::optional<TRunRecordData> RecordIn(const String& file) { return ParseRunRecord(ReadFile(file)); }

// RecordOf: the record file naming `folder`, or "".
String RecordOf(const String& folder) {
  for (const String& file : RecordFiles()) {
    // Damaged records read as nullopt and are passed over. The folder is compared as exact text,
    // so another spelling of the same path does not match.
    if (const auto record = RecordIn(file); record && record->Folder == folder) return file;
  }
  return String();
}

bool OpensForDeletion(const String& path) {
  // Asks for the right to delete while sharing everything itself, so the open fails only when
  // another holder refuses it. Nothing is deleted: the handle is just closed again.
  HANDLE file = CreateFileW(rtl::win32::Wide(path), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void WriteRecord(const String& name, const TBytes& bytes) {
  // Creates the records folder if need be, so tests can plant records before any run has made one;
  // a record of the same name is replaced.
  rtl::ForceDirectories(RecordFolderPath());
  rtl::TFileStream file(RecordFolderPath() + u"\\" + name, rtl::fmCreate);
  if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// EndedRun: a run's folder and record as a run that was killed leaves them (the test process
// stands in for the launcher, so its stamp is taken out); returns the record's content.
TRunRecordData EndedRun(const String& folder, const String& recordName) {
  TRunRecordData data;
  {
    TRunRecord record;
    // Creating the record also puts the marker file into the folder, so the rewritten record still
    // matches the folder by identity, creation time and token.
    record.Create(folder);
    const String file = RecordOf(folder);
    EXPECT_FALSE(file.empty());
    // The record is held while the run lives; it has to be let go of before the file can be
    // deleted and written again under the chosen name.
    record.Leave();
    data = *RecordIn(file);
    DeleteFileW(rtl::win32::Wide(file));
  }
  // With this process's own stamp left in, the sweep would take the run for a live one and keep
  // the folder.
  data.Launcher = {};
  WriteRecord(recordName, RunRecordBytes(data));
  return data;
}

TEST(RunRecord, HeldWhileTheRunLivesRemovedWithTheFolderLeftWithoutIt) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  {
    TRunRecord record;
    record.Create(folder);
    const String file = RecordOf(folder);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(rtl::ExtractFileDir(file), RecordFolderPath());
    EXPECT_TRUE(GetFileAttributesW(rtl::win32::Wide(RecordFolderPath())) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(OpensForDeletion(file)) << "a live run's record cannot be taken";
    const std::optional<TRunRecordData> data = RecordIn(file);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->Launcher, ProcessStamp(GetCurrentProcess()));
    ASSERT_TRUE(data->Proof.has_value());
    EXPECT_EQ(data->Proof->Identity, rtl::FileIdentity(folder));
    // The marker in the folder carries the record's token, which ties the two together: the sweep
    // needs both a matching record and a matching marker.
    EXPECT_EQ(ReadFile(folder + u"\\" + kRunMarkerName), MarkerBytes(data->Token));
    record.Leave();
    EXPECT_TRUE(OpensForDeletion(file)) << "an ended run's record can";
  }
  const String left = RecordOf(folder);
  EXPECT_FALSE(left.empty()) << "left for a later start";
  // The argument is a point on the tick clock, not a duration: 60000 ms from now leaves the sweep
  // ample time, so its decisions and not its clock settle the outcome.
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_TRUE(rtl::DirectoryExists(folder)) << "its launcher (this process) still runs";
  TRunRecordData data = *RecordIn(left);
  data.Launcher = {};
  // Written back under the same name, so one record stays, differing only in the launcher's stamp.
  // The sweep that follows then removes both record and folder.
  WriteRecord(rtl::ExtractFileName(left), RunRecordBytes(data));
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_TRUE(RecordOf(folder).empty());
  EXPECT_FALSE(rtl::DirectoryExists(folder));
}

void* gRealCreateDirectoryW = nullptr;

// As when another start makes the records folder between this one's look and its own making.
BOOL WINAPI RacingCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  // The directory really is made, then failure is reported, so the caller sees "already exists"
  // for a folder it had just found missing. It must use that folder and not give up on its record.
  reinterpret_cast<decltype(&CreateDirectoryW)>(gRealCreateDirectoryW)(path, security);
  SetLastError(ERROR_ALREADY_EXISTS);
  return FALSE;
}

TEST(RunRecord, ARecordsFolderAnotherStartMadeAtTheSameMomentIsUsed) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  ASSERT_FALSE(rtl::DirectoryExists(RecordFolderPath()));
  TRunRecord record;
  {
    ImportPatch patch("kernel32.dll", "CreateDirectoryW", reinterpret_cast<void*>(&RacingCreateDirectoryW));
    ASSERT_TRUE(patch.Patched());
    gRealCreateDirectoryW = patch.Original();
    record.Create(folder);
  }
  EXPECT_FALSE(RecordOf(folder).empty());
  // A live record keeps hold of its folder, so it lets go first, then the folder is deleted and
  // the record last. If the process ended in between, the record would still be there for a later
  // sweep.
  record.LetGoOfFolder();
  rtl::DeleteTree(folder);
  record.Remove();
}

TEST(RunRecord, AnnouncedBeforeTheFolderIsMadeAndGoneWhenItIsNot) {
  PrivateTemp temp;
  const String folder = temp.Path() + u"\\tmpA1.tmp";
  TRunRecord record;
  // The record is written before the folder is made, so a run killed between the two steps still
  // leaves a trace of the name.
  record.Announce(folder);
  const String file = RecordOf(folder);
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(RecordIn(file)->Proof.has_value()) << "no proof before the folder exists";
  record.Withdraw();
  EXPECT_FALSE(rtl::FileExists(file));
  TRunRecord made;
  // With a record passed in, the folder's making and the record go together: once the folder
  // exists, the same record also holds its proof.
  const TExtractionFolder extraction = NewExtractionFolder(&made);
  ASSERT_TRUE(extraction.Made);
  EXPECT_TRUE(RecordIn(RecordOf(extraction.Path))->Proof.has_value());
  made.LetGoOfFolder();
  made.Remove();
}

TEST(Sweep, RemovesEndedRunsFoldersAndKeepsEverythingElse) {
  PrivateTemp privateTemp;
  const String temp = rtl::TempFolder();
  ASSERT_EQ(temp, privateTemp.Path()) << "the test has a temporary folder of its own";
  // An ended run's folder, with hidden and read-only files in it, and one set aside half removed.
  const String ended = NewExtractionFolder().Path;
  EndedRun(ended, u"ended.run");
  rtl::ForceDirectories(ended + u"\\docs\\deep");
  rtl::TFileStream(ended + u"\\docs\\deep\\page.txt", rtl::fmCreate);
  // A read-only file resists plain deletion, so the sweep has to clear the attribute before the
  // folder can go.
  SetFileAttributesW(rtl::win32::Wide(ended + u"\\docs\\deep\\page.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  const String halfGone = NewExtractionFolder().Path;
  EndedRun(halfGone, u"half.run");
  rtl::ForceDirectories(halfGone + u"\\rest");
  // Renaming changes neither the folder's identity nor its marker, so the record still proves the
  // folder under its set-aside name.
  ASSERT_TRUE(MoveFileW(rtl::win32::Wide(halfGone), rtl::win32::Wide(AsideFolder(halfGone))));
  // A live run's folder (this process holds its record).
  const String alive = NewExtractionFolder().Path;
  TRunRecord aliveRecord;
  aliveRecord.Create(alive);
  // Folders that damaged, older or foreign records name, and one that is no record's.
  const String named = NewExtractionFolder().Path;
  // The name has the right form but lies one level too deep, inside another extraction folder, so
  // its record must not lead to a removal.
  const String outside = NewExtractionFolder().Path + u"\\tmp1.tmp";
  rtl::ForceDirectories(outside);
  const String unrecorded = NewExtractionFolder().Path;
  TRunRecordData foreign = EndedRun(outside, u"outside.run");
  // This record breaks off after the path, without a line end or any of the later lines, and so
  // names nothing although the folder exists.
  WriteRecord(u"damaged.run", Concat({Bytes("Brisolt run 2\n"), rtl::Utf8Encode(named)}));
  WriteRecord(u"garbage.run", Bytes("\xFF\xFE garbage"));
  WriteRecord(u"empty.run", TBytes{});
  WriteRecord(u"older.run", Concat({Bytes("Brisolt run 1\n"), rtl::Utf8Encode(named), Bytes("\n")}));
  // The path goes up and back into the temporary folder and really reaches the folder called
  // named; it is refused for its "..", and the folder must still be there afterwards.
  foreign.Folder = temp + u"\\..\\" + rtl::ExtractFileName(temp) + u"\\" + rtl::ExtractFileName(named);
  WriteRecord(u"dotdot.run", RunRecordBytes(foreign));
  foreign.Folder = temp + u"\\tmpFFFE.tmp";
  WriteRecord(u"gone.run", RunRecordBytes(foreign));

  // One sweep decides on all the records together, so a bad record must not stop it from reaching
  // the good ones.
  SweepLeftovers(GetTickCount64() + 60000);

  EXPECT_FALSE(rtl::DirectoryExists(ended));
  EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(ended)));
  EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(halfGone)));
  EXPECT_TRUE(rtl::DirectoryExists(alive));
  EXPECT_FALSE(RecordOf(alive).empty());
  for (const String& kept : {named, outside, unrecorded}) EXPECT_TRUE(rtl::DirectoryExists(kept)) << rtl::ToUtf8(kept);
  // Records that lead to no folder are dropped as well, since no later sweep could do more with
  // them; only the live run's record stays.
  for (const char16_t* name : {u"ended.run", u"half.run", u"damaged.run", u"garbage.run", u"empty.run", u"older.run",
                               u"outside.run", u"dotdot.run", u"gone.run"})
    EXPECT_FALSE(rtl::FileExists(RecordFolderPath() + u"\\" + name)) << rtl::ToUtf8(name);
  aliveRecord.Remove();
  // The folder outside lies within an extraction folder of its own, so its parent is what gets
  // deleted.
  for (const String& folder : {alive, named, rtl::ExtractFileDir(outside), unrecorded}) rtl::DeleteTree(folder);
}

// The user's own folders under a recorded name: a look-alike made after the run's folder went, and
// records planted to name the user's folder (by its very identity, in other spellings), never prove
// it; nor is a "~leftover" folder that no record's identity names removed.
TEST(Sweep, OnlyTheFolderTheRunMadeIsRemoved) {
  PrivateTemp privateTemp;
  const String temp = rtl::TempFolder();
  const String stale = NewExtractionFolder().Path;
  const TRunRecordData staleRecord = EndedRun(stale, u"stale.run");
  rtl::DeleteTree(stale);
  // The new folder has the old one's name but another identity and no marker, so the old record no
  // longer proves it.
  ASSERT_TRUE(CreateDirectoryW(rtl::win32::Wide(stale), nullptr));
  rtl::TFileStream(stale + u"\\mine.txt", rtl::fmCreate);
  // The user's folder, and records naming it with its true identity (but no marker can match).
  const String users = temp + u"\\tmpBEE2.tmp";
  ASSERT_TRUE(CreateDirectoryW(rtl::win32::Wide(users), nullptr));
  rtl::TFileStream(users + u"\\mine.txt", rtl::fmCreate);
  TRunRecordData planted = staleRecord;
  // Opening a directory to read its information needs FILE_FLAG_BACKUP_SEMANTICS; without it the
  // open fails.
  const HANDLE handle = CreateFileW(rtl::win32::Wide(users), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(handle, &info));
  CloseHandle(handle);
  // The creation time comes in two 32-bit halves, and the high one is shifted up to form the
  // 64-bit value that records hold. Identity and time are both true here, so only the missing
  // marker can keep the folder.
  planted.Proof = TFolderProof{*rtl::FileIdentity(users),
                               (uint64_t{info.ftCreationTime.dwHighDateTime} << 32) | info.ftCreationTime.dwLowDateTime};
  String upper = users;
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  String slashed = users;
  slashed[slashed.find_last_of(u'\\')] = u'/';
  // All three spellings pass the test of the path's form, which ignores case and the kind of
  // slash, so each record gets as far as the folder's proof.
  for (const auto& [name, spelling] : {std::pair{u"same.run", users}, {u"case.run", upper}, {u"slash.run", slashed}}) {
    planted.Folder = spelling;
    WriteRecord(name, RunRecordBytes(planted));
  }
  // A folder of the user's with the set-aside name of a missing recorded folder.
  const String missing = temp + u"\\tmpAAAA.tmp";
  // The recorded folder does not exist, but its set-aside name does. The proof still describes the
  // folder users, so it cannot match this one either.
  planted.Folder = missing;
  WriteRecord(u"missing.run", RunRecordBytes(planted));
  ASSERT_TRUE(CreateDirectoryW(rtl::win32::Wide(AsideFolder(missing)), nullptr));
  rtl::TFileStream(AsideFolder(missing) + u"\\mine.txt", rtl::fmCreate);

  SweepLeftovers(GetTickCount64() + 60000);

  for (const String& folder : {stale, users, AsideFolder(missing)})
    EXPECT_TRUE(rtl::FileExists(folder + u"\\mine.txt")) << rtl::ToUtf8(folder);
  // The folder must not even be renamed: it has to be proved before it is set aside.
  EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(users)));
  EXPECT_TRUE(RecordFiles().empty()) << "records that prove nothing are dropped";
  for (const String& folder : {stale, users, AsideFolder(missing)}) rtl::DeleteTree(folder);
}

TEST(Sweep, AFolderWhoseLauncherOrViewerStillRunsIsKept) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  TRunRecordData record = EndedRun(folder, u"viewer.run");
  // Either process alone is enough to keep the folder. This process stands for each in turn,
  // because it is sure to be running.
  for (const bool viewer : {true, false}) {
    SCOPED_TRACE(viewer ? "the viewer runs" : "the launcher runs");
    TRunRecordData running = record;
    (viewer ? running.Viewer : running.Launcher) = ProcessStamp(GetCurrentProcess());
    WriteRecord(u"viewer.run", RunRecordBytes(running));
    SweepLeftovers(GetTickCount64() + 60000);
    EXPECT_TRUE(rtl::FileExists(folder + u"\\" + kRunMarkerName));
    EXPECT_TRUE(rtl::FileExists(RecordFolderPath() + u"\\viewer.run"));
  }
  // The same process id with another start time is another process.
  record.Viewer = ProcessStamp(GetCurrentProcess());
  // Windows uses process ids again, so a record counts as live only if the start time matches as
  // well; one unit less makes it the stamp of a process that has ended.
  record.Viewer.Started -= 1;
  WriteRecord(u"viewer.run", RunRecordBytes(record));
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_FALSE(rtl::DirectoryExists(folder));
  EXPECT_FALSE(rtl::FileExists(RecordFolderPath() + u"\\viewer.run"));
}

TEST(Sweep, AnAnnouncedRecordTakesOnlyAnEmptyFolder) {
  PrivateTemp temp;
  struct Case {
    const char* name;
    bool folder;
    bool file;
  };
  for (const Case& c : {Case{"NoFolder", false, false}, Case{"EmptyFolder", true, false}, Case{"FolderWithAFile", true, true}}) {
    SCOPED_TRACE(c.name);
    const String folder = temp.Path() + u"\\tmpB1.tmp";
    TRunRecordData record = SampleRecord();
    record.Folder = folder;
    // Without a proof the sweep cannot tell whose folder this is. It may take an empty one, where
    // nothing can be lost, and must leave one that holds a file.
    record.Proof.reset();
    record.Launcher = record.Viewer = {};
    WriteRecord(u"announced.run", RunRecordBytes(record));
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryW(rtl::win32::Wide(folder), nullptr));
    }
    if (c.file) rtl::TFileStream(folder + u"\\mine.txt", rtl::fmCreate);
    SweepLeftovers(GetTickCount64() + 60000);
    EXPECT_FALSE(rtl::FileExists(RecordFolderPath() + u"\\announced.run"));
    // Of the three cases only the folder with a file is still there; the record itself is dropped
    // in each case.
    EXPECT_EQ(rtl::DirectoryExists(folder), c.file);
    rtl::DeleteTree(folder);
  }
}

TEST(Sweep, AFolderThatCannotBeRenamedStaysWithItsRecord) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  EndedRun(folder, u"busy.run");
  {
    // A process working in the folder: the system refuses to rename it.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    // A process's current directory is held open by the system, which blocks the folder's rename.
    // Renaming comes before any deletion, so the folder stays whole.
    ASSERT_TRUE(SetCurrentDirectoryW(rtl::win32::Wide(folder)));
    SweepLeftovers(GetTickCount64() + 60000);
    SetCurrentDirectoryW(previous);
  }
  EXPECT_TRUE(rtl::DirectoryExists(folder));
  EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(folder)));
  // The record has to outlive the failed try, or no later sweep would know of the folder; the next
  // sweep succeeds once the directory is released.
  EXPECT_TRUE(rtl::FileExists(RecordFolderPath() + u"\\busy.run"));
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_FALSE(rtl::DirectoryExists(folder));
  EXPECT_FALSE(rtl::FileExists(RecordFolderPath() + u"\\busy.run"));
}

TEST(Sweep, ALiveRunsFolderIsNeverTakenByAStaleRecordOfTheSameName) {
  PrivateTemp temp;
  // A record left by an earlier run whose folder went otherwise; a new run has made the same name.
  const String folder = NewExtractionFolder().Path;
  EndedRun(folder, u"stale.run");
  rtl::DeleteTree(folder);
  // Same name, new folder: the stale record's identity and token belong to the deleted one, while
  // the live record describes this one.
  ASSERT_TRUE(CreateDirectoryW(rtl::win32::Wide(folder), nullptr));
  TRunRecord live;
  live.Create(folder);
  rtl::TFileStream(folder + u"\\entry.bin", rtl::fmCreate);
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_TRUE(rtl::FileExists(folder + u"\\entry.bin")) << "the live run's folder is kept";
  EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(folder)));
  // The run holds its folder open against others, and against its own deletion too, so it must let
  // go before it removes the folder.
  live.LetGoOfFolder();
  rtl::DeleteTree(folder);
  EXPECT_FALSE(rtl::DirectoryExists(folder)) << "the run removes its own folder once it lets go of it";
  live.Remove();
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_FALSE(rtl::FileExists(RecordFolderPath() + u"\\stale.run")) << "the stale record goes with nothing left";
}

TEST(Sweep, StopsAtItsTimeAndGoesOnLater) {
  PrivateTemp temp;
  // A sweep whose time is up when it begins takes its first record, sets its folder aside and
  // stops inside it; a later sweep finishes that folder and takes the rest.
  constexpr int kLeftovers = 20;
  std::vector<String> folders;
  for (int i = 0; i < kLeftovers; ++i) {
    folders.push_back(NewExtractionFolder().Path);
    EndedRun(folders.back(), u"many" + rtl::FromUtf8(std::to_string(i)) + u".run");
    for (int f = 0; f < 2; ++f) rtl::TFileStream(folders.back() + u"\\f" + rtl::FromUtf8(std::to_string(f)), rtl::fmCreate);
  }
  const auto left = [&folders] {
    return std::count_if(folders.begin(), folders.end(), [](const String& f) { return rtl::DirectoryExists(f); });
  };
  const auto setAside = [&folders] {
    return std::count_if(folders.begin(), folders.end(),
                         [](const String& f) { return rtl::DirectoryExists(AsideFolder(f)); });
  };
  // The deadline is the present moment, so time is up at once. The return value counts folders
  // removed completely, and one that is only set aside does not count.
  EXPECT_EQ(SweepLeftovers(GetTickCount64()), 0);
  // The folder set aside no longer exists under its old name, so 19 of the 20 are left; all 20
  // records remain, because the unfinished folder still needs its own.
  EXPECT_EQ(left(), kLeftovers - 1) << "past its time the sweep stops after its first record";
  EXPECT_EQ(setAside(), 1) << "... inside that record's folder";
  EXPECT_EQ(RecordFiles().size(), static_cast<size_t>(kLeftovers));
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(setAside(), 0);
  EXPECT_TRUE(RecordFiles().empty());
}

TEST(Sweep, RemovesAtMostItsCountsAStartAndTheRestLater) {
  PrivateTemp temp;
  // More leftovers and damaged records than one start may remove, whatever the time allows.
  constexpr int kLeftovers = kSweepFoldersPerStart + 16;
  constexpr int kDamaged = kSweepRecordsPerStart + 8;
  // The two kinds of leftovers go over separate limits: 16 folders more than one start removes,
  // and 8 damaged records more than one start handles.
  constexpr size_t kRecords = kLeftovers + kDamaged;
  std::vector<String> folders;
  for (int i = 0; i < kLeftovers; ++i) {
    folders.push_back(NewExtractionFolder().Path);
    EndedRun(folders.back(), u"many" + rtl::FromUtf8(std::to_string(i)) + u".run");
    rtl::ForceDirectories(folders.back() + u"\\docs");
    rtl::TFileStream(folders.back() + u"\\docs\\page.txt", rtl::fmCreate);
  }
  for (int i = 0; i < kDamaged; ++i) WriteRecord(u"junk" + rtl::FromUtf8(std::to_string(i)) + u".run", Bytes("junk"));
  const auto left = [&folders] {
    return std::count_if(folders.begin(), folders.end(), [](const String& f) { return rtl::DirectoryExists(f); });
  };
  ASSERT_EQ(RecordFiles().size(), kRecords);

  EXPECT_EQ(SweepLeftovers(GetTickCount64() + 60000), kSweepFoldersPerStart);
  EXPECT_EQ(left(), kLeftovers - kSweepFoldersPerStart);
  // What remains is the folder limit plus 24 records: 16 + 8 over the two limits, and as many
  // again as one start's folders. The second sweep has to clear them all.
  EXPECT_EQ(RecordFiles().size(), kRecords - kSweepRecordsPerStart);

  EXPECT_EQ(SweepLeftovers(GetTickCount64() + 60000), kLeftovers - kSweepFoldersPerStart);
  EXPECT_EQ(left(), 0);
  EXPECT_TRUE(RecordFiles().empty()) << "records over the first count, a removed folder's among them, go later";
  for (const String& folder : folders) EXPECT_FALSE(rtl::DirectoryExists(AsideFolder(folder))) << rtl::ToUtf8(folder);
}

TEST(LauncherWindow, AFolderLeftAtTheEndKeepsItsRecordForTheSweep) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  const String held = folder + u"\\held.bin";
  rtl::TFileStream(held, rtl::fmCreate);
  // This handle shares reading but not deletion, so the file, and with it the folder, cannot be
  // removed while it is open.
  HANDLE holder = CreateFileW(rtl::win32::Wide(held), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  {
    DrivenWindow window;
    window.SetTmpDir({folder, true});
    // SetTmpDir alone has written the record: a window told of a folder made by its own run keeps
    // the record for it.
    ASSERT_FALSE(RecordOf(folder).empty());
    window.Send(kNotifyExit);  // no native window to retry on: the record is left at once
  }
  EXPECT_TRUE(rtl::FileExists(held));
  const String record = RecordOf(folder);
  ASSERT_FALSE(record.empty());
  // The window let go of the record instead of removing it, so a later start can take it and
  // finish the work.
  EXPECT_TRUE(OpensForDeletion(record));
  CloseHandle(holder);
  TRunRecordData data = *RecordIn(record);
  data.Launcher = {};  // as after the launcher's end
  WriteRecord(rtl::ExtractFileName(record), RunRecordBytes(data));
  SweepLeftovers(GetTickCount64() + 60000);
  EXPECT_FALSE(rtl::DirectoryExists(folder));
  EXPECT_TRUE(RecordOf(folder).empty());
}

TEST(LauncherWindow, AFolderRemovedAtTheEndTakesItsRecord) {
  PrivateTemp temp;
  const String folder = NewExtractionFolder().Path;
  DrivenWindow window;
  window.SetTmpDir({folder, true});
  const String record = RecordOf(folder);
  ASSERT_FALSE(record.empty());
  window.Send(kNotifyExit);
  // Unlike in the test before, nothing holds a file here, so folder and record go together and the
  // sweep has nothing to find.
  EXPECT_FALSE(rtl::DirectoryExists(folder));
  EXPECT_FALSE(rtl::FileExists(record));
}

// ---- The shell's start with COM, and the system DLLs' fallback on older systems

std::vector<std::string> gShellEvents;

HRESULT WINAPI FakeCoInitializeEx(void*, DWORD flags) {
  gShellEvents.push_back("CoInitializeEx " + std::to_string(flags));
  // Success obliges the caller to call CoUninitialize once, and the event list checks for that.
  return S_OK;
}
void WINAPI FakeCoUninitialize() { gShellEvents.push_back("CoUninitialize"); }
BOOL WINAPI LoggingShellExecuteExW(SHELLEXECUTEINFOW* info) {
  gShellEvents.push_back("ShellExecuteExW");
  info->hProcess = nullptr;
  return gShellResult;
}
// Passed to RunAndWait as its notice that the program was started; the null process handle in this
// test does not keep it from being called.
void LogStarted(void*, HANDLE) { gShellEvents.push_back("Started"); }

FARPROC WINAPI ComFakingGetProcAddress(HMODULE module, LPCSTR name) {
  // Ordinals are let through before any text comparison. The COM functions are looked up at run
  // time like the shell's, so one replaced lookup catches all three.
  if (reinterpret_cast<uintptr_t>(name) > 0xFFFF) {
    if (std::strcmp(name, "ShellExecuteExW") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&LoggingShellExecuteExW));
    if (std::strcmp(name, "CoInitializeEx") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeCoInitializeEx));
    if (std::strcmp(name, "CoUninitialize") == 0) return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeCoUninitialize));
  }
  return reinterpret_cast<decltype(&GetProcAddress)>(gRealGetProcAddress)(module, name);
}

TEST(ViewerStart, TheShellIsCalledInAComApartmentAndStartedFollows) {
  ImportPatch shell("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&ComFakingGetProcAddress));
  ASSERT_TRUE(shell.Patched());
  gRealGetProcAddress = shell.Original();
  const std::string initialize = "CoInitializeEx " + std::to_string(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  for (const BOOL started : {TRUE, FALSE}) {
    SCOPED_TRACE(started ? "started" : "not started");
    gShellResult = started;
    gShellEvents.clear();
    RunAndWait(rtl::ModuleFileName(), u"", SW_SHOWNORMAL, &LogStarted);
    // The order is the point: the apartment is set up before the shell call and taken down after
    // it whether or not the start worked, and the started notice comes last and only on success.
    std::vector<std::string> expected{initialize, "ShellExecuteExW", "CoUninitialize"};
    if (started) expected.push_back("Started");
    EXPECT_EQ(gShellEvents, expected);
  }
  // The loop ends with FALSE; the default goes back so that another test using these replacements
  // does not inherit a failing start.
  gShellResult = TRUE;
}

void* gRealLoadLibraryExW = nullptr;
std::vector<std::pair<String, DWORD>> gLibraryLoads;

// As a system without the search flags does: LOAD_LIBRARY_SEARCH_SYSTEM32 is an invalid parameter.
HMODULE WINAPI OldSystemLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  // Refused calls are logged too, so the test sees both the first try and the fallback.
  gLibraryLoads.emplace_back(rtl::win32::FromWide(name), flags);
  if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<decltype(&LoadLibraryExW)>(gRealLoadLibraryExW)(name, file, flags);
}

TEST(SystemLibrary, WithoutTheSearchFlagsTheFullPathIsLoadedWithItsDependenciesFromThere) {
  ImportPatch load("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&OldSystemLoadLibraryExW));
  ASSERT_TRUE(load.Patched());
  gRealLoadLibraryExW = load.Original();
  gLibraryLoads.clear();
  EXPECT_NE(rtl::win32::SystemProcedure(L"shell32.dll", "ShellExecuteExW"), nullptr);
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // Entry 0 is the try with the search flag, refused as an invalid parameter, and entry 1 is the
  // fallback. A third load would mean that the search went on elsewhere.
  ASSERT_EQ(gLibraryLoads.size(), 2u);
  EXPECT_EQ(gLibraryLoads[1].first, rtl::win32::FromWide(system, length) + u"\\shell32.dll");
  // With this flag and a full path, Windows looks for the DLL's own dependencies in that DLL's
  // folder first, rather than in the folder of the running program.
  EXPECT_EQ(gLibraryLoads[1].second, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace
