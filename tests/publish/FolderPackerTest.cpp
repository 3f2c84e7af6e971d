// The folder packer: entries named with "/" below the folder, the first names first (whatever the
// case of their letters) and the rest sorted; each deflated only when that makes it smaller;
// the planned archive size is the written one; progress counts every file and byte of both stages;
// the archive reads back with the files' contents.
#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "publish/FolderPacker.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"
#include "zip/ZipParallelDeflate.h"

using namespace azip;

namespace {

// Text that deflates well. Each line carries the length reached before it, so the content depends
// on the size alone and repeats from run to run; a size of 0 gives an empty string.
std::string Text(size_t size) {
  std::string text;
  while (text.size() < size) text += "<p>A page of the presentation, line " + std::to_string(text.size()) + "</p>\n";
  // The loop stops at the first whole line that reaches the size, so the surplus is cut off. Tests
  // add these sizes up and need them exact.
  return text.substr(0, size);
}

// Bytes that deflate cannot shrink. The standard fixes the mt19937 sequence for a given seed, so a
// failure can be repeated; the cast keeps the low eight bits of each draw.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

const std::string kConfig = "<config><title><![CDATA[T]]></title></config>";

// Seven files written out of packing order, with one name in mixed case and two too small to gain
// from deflating. A plan refers to these files by path and the writing may read them again, so a
// Sample must outlive the plans made from it.
struct Sample {
  testsupport::ScratchFolder folder;
  Sample() {
    folder.Write("pages/b.html", Text(20000));
    folder.Write("pages/a.html", Text(3000));
    folder.Write("Corvella.exe", Noise(50000, 1));
    folder.Write("media/photo.jpg", Noise(40000, 2));
    folder.Write("ExeConfig.XML", kConfig);
    folder.Write("empty.txt", "");
    folder.Write("tiny.txt", "a");
  }
};

// Writes the plan into a zip in memory. The archive is closed before the bytes are taken, because
// a zip's directory goes in at the end. What WritePlan throws passes through to the caller, which
// FileChangedSincePlanning relies on.
TBytes Packed(const TPackPlan& plan) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  WritePlan(plan, archive);
  archive.Close();
  return stream.Bytes();
}

// The first name is in lower case while Sample writes "ExeConfig.XML", so the tests using this
// order also depend on names being matched without regard to case.
TPackOptions LauncherOrder(bool store = false) {
  TPackOptions options;
  options.Store = store;
  options.FirstNames = {u"execonfig.xml", u"Corvella.exe"};
  return options;
}

TEST(FolderPackerTest, OrdersAndNamesEntries) {
  Sample sample;
  const TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder());
  std::vector<String> names;
  for (const TPackItem& item : plan.Items) names.push_back(item.Name);
  // The first two follow FirstNames, not the alphabet, and the entry keeps the spelling found in
  // the folder rather than the one in the options. The other five are sorted by their whole path,
  // so "media/" falls between "empty.txt" and "pages/".
  EXPECT_EQ(names, (std::vector<String>{u"ExeConfig.XML", u"Corvella.exe", u"empty.txt", u"media/photo.jpg", u"pages/a.html",
                                        u"pages/b.html", u"tiny.txt"}));
}

TEST(FolderPackerTest, DeflatesOnlyWhereItPays) {
  Sample sample;
  TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder());
  // A deflate stream is never empty, so the files of 0 and 1 bytes cannot get smaller and stay
  // stored, like the noise. Looking up with at() throws for an entry that is not in this table, so
  // an unexpected file fails the test too.
  const std::map<String, TZipCompression> expected = {
      {u"ExeConfig.XML", zcDeflate}, {u"Corvella.exe", zcStored}, {u"empty.txt", zcStored}, {u"media/photo.jpg", zcStored},
      {u"pages/a.html", zcDeflate},  {u"pages/b.html", zcDeflate}, {u"tiny.txt", zcStored}};
  for (const TPackItem& item : plan.Items) {
    SCOPED_TRACE(rtl::ToUtf8(item.Name));
    EXPECT_EQ(item.Method, expected.at(item.Name));
    // The comparison is strict: an entry that deflates to exactly its own size must be stored.
    if (item.Method == zcDeflate) EXPECT_LT(item.CompressedSize, item.Size);
    else EXPECT_EQ(item.CompressedSize, item.Size);
  }
  const TPackPlan stored = PlanFolder(sample.folder.Path(), LauncherOrder(true));
  for (const TPackItem& item : stored.Items) EXPECT_EQ(item.Method, zcStored);
}

TEST(FolderPackerTest, WritesThePlannedArchive) {
  Sample sample;
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store ? "stored" : "deflated");
    TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder(store));
    // An in-memory item takes the place of a file's content.
    TPackItem* config = plan.Find(u"execonfig.xml");
    // Find is given the lower-case name and must still reach "ExeConfig.XML". The assertion ends
    // the test before a null pointer is used.
    ASSERT_NE(config, nullptr);
    config->InMemory = true;
    const std::string replaced = "<config><title><![CDATA[New]]></title></config>";
    config->Content.assign(replaced.begin(), replaced.end());
    // The item's method and sizes still describe the 45 bytes of the file, while the new content
    // has 47. They have to be worked out again before packing, since ArchiveSize() and the header
    // checks below compare the archive with the planned values.
    ChooseMethod(*config, store);

    TBytes bytes = Packed(plan);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), plan.ArchiveSize());
    rtl::TBytesStream stream(bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
    // Entries are compared with plan items by index below, so differing counts must end the test
    // here.
    ASSERT_EQ(archive.FileCount(), static_cast<int>(plan.Items.size()));
    for (int i = 0; i < archive.FileCount(); ++i) {
      const TPackItem& item = plan.Items[static_cast<size_t>(i)];
      SCOPED_TRACE(rtl::ToUtf8(item.Name));
      const TZipHeader header = archive.GetFileInfo(i);
      EXPECT_EQ(archive.GetFileName(i), item.Name);
      EXPECT_EQ(header.CompressionMethod, item.Method);
      EXPECT_EQ(header.CompressedSize, item.CompressedSize);
      TBytes content;
      archive.Read(i, content);
      // The file on disk still holds the old title, so the replaced item is compared with its
      // content in memory, and the others with their files.
      if (item.InMemory) {
        EXPECT_EQ(content, item.Content);
      } else {
        rtl::TFileStream file(item.SourcePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
        TBytes expected(static_cast<size_t>(file.Size()));
        file.ReadBuffer(expected.data(), static_cast<int64_t>(expected.size()));
        EXPECT_EQ(content, expected);
      }
    }
  }
}

TEST(FolderPackerTest, ReportsEveryFileOfBothStages) {
  Sample sample;
  std::vector<TPackProgress> reports;
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  PackFolder(sample.folder.Path(), archive, LauncherOrder(), [&](const TPackProgress& p) { reports.push_back(p); });
  archive.Close();
  // Each stage reports once before its first file and once after each of the seven, which makes 8
  // reports a stage: indexes 0 to 7 are choosing, 8 to 15 writing.
  ASSERT_EQ(reports.size(), 2u * 8u);
  // 113046 bytes with the 45 of kConfig. The total is of the files' own sizes, not the deflated
  // ones, and is the same in both stages.
  const auto total = static_cast<int64_t>(20000 + 3000 + 50000 + 40000 + kConfig.size() + 0 + 1);
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].Stage, i < 8 ? psChoosing : psWriting);
    EXPECT_EQ(reports[i].FilesDone, static_cast<int64_t>(i % 8));
    EXPECT_EQ(reports[i].FilesTotal, 7);
    EXPECT_EQ(reports[i].BytesTotal, total);
    // A stage's first report has no earlier one of the same stage to compare with; at index 0
    // there is none at all. Equal values are allowed because "empty.txt" adds a file but no bytes.
    if (i % 8 > 0) {
      EXPECT_GE(reports[i].BytesDone, reports[i - 1].BytesDone);
    }
  }
  EXPECT_EQ(reports.back().BytesDone, total);
}

// Planning on eight threads or one makes the same archive; an entry of one block is deflated once,
// its bytes kept from planning, a longer one deflated again when written.
TEST(FolderPackerTest, SameArchiveWhateverTheThreads) {
  Sample sample;
  // At 1000000 bytes this is well over the 262144 of the check below, so it is the one deflated
  // entry without kept bytes. It is written once, before the loop, so that both plans see the same
  // file with the same time.
  sample.folder.Write("media/talk.txt", Text(1000000));
  std::vector<TBytes> made;
  for (const int threads : {1, 8}) {
    TPackOptions options = LauncherOrder();
    options.Threads = threads;
    const TPackPlan plan = PlanFolder(sample.folder.Path(), options);
    for (const TPackItem& item : plan.Items) {
      SCOPED_TRACE(rtl::ToUtf8(item.Name));
      // Encoded must be null for two reasons: the entry is stored, as the noise is, or it is too
      // long, as "media/talk.txt" is. "pages/b.html" with its 20000 bytes has to have it.
      EXPECT_EQ(item.Encoded != nullptr, item.Method == zcDeflate && item.Size <= 256 * 1024);
    }
    made.push_back(Packed(plan));
    EXPECT_EQ(static_cast<int64_t>(made.back().size()), plan.ArchiveSize());
  }
  // The whole archives are compared, so entry order, times and deflated bytes must not depend on
  // which thread finished first.
  EXPECT_TRUE(made[0] == made[1]);
}

// The archive's size is told before it is written: a file whose content no longer packs to its
// planned size fails the writing, naming the file.
TEST(FolderPackerTest, FileChangedSincePlanning) {
  Sample sample;
  // The size matters: a file of up to 256 KiB would be written from the bytes kept in planning,
  // and the change would go unnoticed. Write returns the full path, with which the message ends.
  const String talk = sample.folder.Write("media/talk.txt", Text(1000000));
  const TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder());
  // The length stays at 1000000, so the file's size does not give the change away; the noise packs
  // to another size than the text did.
  sample.folder.Write("media/talk.txt", Noise(1000000, 3));
  testsupport::ExpectThrows<EZipException>([&] { Packed(plan); }, zipmsg::kSourceChanged + talk);
}

TEST(FolderPackerTest, GlobsMatchPathsBelowTheFolder) {
  const struct {
    const char16_t* glob;
    const char16_t* path;
    bool isFolder;
    bool matches;
  } cases[] = {
      {u"*.psd", u"art/cover.psd", false, true},       {u"*.PSD", u"cover.psd", false, true},
      {u"*.psd", u"art.psd/x", false, true},           {u"*.psd", u"art/cover.psd.txt", false, false},
      {u"drafts/*", u"drafts/a", false, true},         {u"drafts/*", u"drafts/a/b", false, false},
      {u"drafts/**", u"drafts/a/b", false, true},      {u"drafts/**", u"x/drafts/a", false, false},
      {u"**/notes.txt", u"a/b/notes.txt", false, true}, {u"p?ge.html", u"pages/page.html", false, true},
      {u"a?b", u"a/b", false, false},                  {u"a*b", u"a/b", false, false},
      {u"*", u"anything/at/all", false, true},         {u"", u"x", false, false},
      // "**/" takes no folder too.
      {u"**/*.psd", u"z.PSD", false, true},            {u"a/**/*.psd", u"a/y.psd", false, true},
      {u"a/**/*.psd", u"a/b/c/y.psd", false, true},    {u"a/**/*.psd", u"b/y.psd", false, false},
      {u"**", u"a/b", false, true},                    {u"a/**/b/**/c", u"a/b/c", false, true},
      // As a Windows publisher writes them, or anchored at the root.
      {u"./index.html", u"index.html", false, true},   {u"./index.html", u"pages/index.html", false, false},
      {u"/index.html", u"index.html", false, true},    {u"pages\\01-arrival.html", u"pages/01-arrival.html", false, true},
      {u"pages\\*", u"pages/02.html", false, true},    {u".\\pages\\", u"pages", true, true},
      // A trailing "/": folders only, at any depth when that is its only "/".
      {u"pages/", u"pages", true, true},               {u"pages/", u"pages", false, false},
      {u"pages/", u"pages/01.html", false, true},      {u"pages/", u"a/pages", true, true},
      {u"/pages/", u"a/pages", true, false},           {u"a/pages/", u"a/pages", true, true},
      // Case folded as the name checks fold it, beyond ASCII.
      {u"école.txt", u"ÉCOLE.txt", false, true},       {u"ΣΊΣΥΦΟΣ.txt", u"σίσυφοσ.txt", false, true},
      {u"?.txt", u"\U0001F600.txt", false, true},     {u"??.txt", u"\U0001F600.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::ToUtf8(String(c.glob) + u" " + c.path + (c.isFolder ? u" (folder)" : u"")));
    EXPECT_EQ(MatchesGlob(c.glob, c.path, c.isFolder), c.matches);
  }
}

// A glob that would take exponential time to backtrack returns (the test program's time limit is
// what catches a hang), with the right answer.
TEST(FolderPackerTest, GlobsWithManyStarsReturn) {
  const String name(100, u'a');
  EXPECT_FALSE(MatchesGlob(u"*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(MatchesGlob(u"*a*a*a*a*a*a*", name));
  EXPECT_FALSE(MatchesGlob(u"**/**/**/**/**/**/b", u"a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a"));
}

// Listing takes the files' own times, and with SOURCE_DATE_EPOCH at most that, as UTC; what is
// left out is counted.
TEST(FolderPackerTest, ListingTimesAndLeftOut) {
  Sample sample;
  sample.folder.Write(".git/config", "[core]");
  sample.folder.Write("pages/Thumbs.db", "x");
  sample.folder.Write("drafts/old.html", "x");
  TPackOptions options = LauncherOrder();
  // The name of a folder is enough to leave out what lies below it. The two other files go by the
  // default rules, which makes three left out.
  options.Exclude = {u"drafts"};
  const TPackPlan plan = ListFolder(sample.folder.Path(), options);
  EXPECT_EQ(plan.LeftOut, 3);
  EXPECT_EQ(plan.Items.size(), 7u);
  for (const TPackItem& item : plan.Items) {
    SCOPED_TRACE(rtl::ToUtf8(item.Name));
    rtl::TFileStream file(item.SourcePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    EXPECT_EQ(item.Modified, file.LastWriteDos());
  }
  // 315532800 is 1980-01-01 00:00 UTC, where DOS times begin. The expected value has the date in
  // its upper 16 bits (year 0, month 1, day 2, so 34) and the time in the lower (hour 1 shifted by
  // 11, so 2048): 0x00220800.
  options.SourceDateEpoch = 315532800 + 86400 + 3600;  // 1980-01-02 01:00 UTC, before every file
  for (const TPackItem& item : ListFolder(sample.folder.Path(), options).Items)
    EXPECT_EQ(item.Modified, (uint32_t{(0u << 9) | (1u << 5) | 2u} << 16) | (1u << 11));
  // IncludeAll lifts the default rules but not Exclude: ".git/config" and "pages/Thumbs.db" come
  // back, and "drafts" stays out.
  options.IncludeAll = true;
  EXPECT_EQ(ListFolder(sample.folder.Path(), options).LeftOut, 1);
}

// Names too long to unpack below a 100-character extraction folder (names Windows can make, so that
// the Windows build can be asked too).
TEST(FolderPackerTest, RefusesPathsTooLongListingTwenty) {
  Sample sample;
  // With a stem of 153, "x.html" makes 159 characters and "100.txt" makes 160, both over the limit
  // of 158.
  const std::string stem(153, 'n');
  sample.folder.Write(stem + "x.html", "x");  // 159 characters
  sample.folder.Write(std::string(147, 'f') + "/a.html", "x");  // fits
  // Counting from 100 keeps three digits, so the names are equally long and sort in number order,
  // ahead of the one with "x".
  for (int i = 0; i < 20; ++i) sample.folder.Write(stem + std::to_string(100 + i) + ".txt", "x");
  const String expectedHead = u"\"" + sample.folder.Path() + u"\": 21 names cannot go into the package (the first 20 follow):";
  try {
    ListFolder(sample.folder.Path(), LauncherOrder());
    FAIL() << "not refused";
  } catch (const EPublishError& e) {
    const String message = e.Message();
    EXPECT_EQ(message.substr(0, expectedHead.size()), expectedHead);
    // Each listed name begins on a new line and the head has no line break, so twenty breaks mean
    // twenty names out of the 21 refused.
    EXPECT_EQ(std::count(message.begin(), message.end(), u'\n'), 20);
    const String longFile = rtl::FromUtf8(stem + "100.txt");
    EXPECT_NE(message.find(u"\n  " + longFile + u": it has 160 characters, more than 158 (Windows' 260-character path "
                           u"limit, less an extraction folder of 100 characters)"),
              String::npos);
    EXPECT_EQ(message.find(rtl::FromUtf8(stem + "x.html")), String::npos);  // sorted after the twentieth
    EXPECT_EQ(message.find(u"ffff"), String::npos);
  }
  // The longest that fit: 158 characters, a folder of 147.
  testsupport::ScratchFolder fits;
  fits.Write(std::string(158, 'n'), "x");
  // Both limits at once: a folder of 147 and, with the separator and a name of 10, a path of 158.
  fits.Write(std::string(147, 'f') + "/" + std::string(10, 'a'), "x");
  EXPECT_EQ(ListFolder(fits.Path(), {}).Items.size(), 2u);
}

TEST(FolderPackerTest, RefusesTooLongFolders) {
  testsupport::ScratchFolder folder;
  // The whole path has 155 characters and would fit, so the folder's 148 are the sole reason to
  // refuse it.
  folder.Write(std::string(148, 'f') + "/a.html", "x");
  try {
    ListFolder(folder.Path(), {});
    FAIL() << "not refused";
  } catch (const EPublishError& e) {
    EXPECT_NE(e.Message().find(u"its folder has 148 characters, more than 147"), String::npos);
  }
}

// A folder with nothing packed below it is an entry of its own: empty, or with all it holds left
// out; excluded folders are not. Every --exclude that matched nothing is named, as given.
TEST(FolderPackerTest, EmptyFoldersAreEntriesAndUnusedGlobsNamed) {
  Sample sample;
  rtl::ForceDirectories(sample.folder.At("cache"));
  rtl::ForceDirectories(sample.folder.At("media/empty/deeper"));
  sample.folder.Write("drafts/old.psd", "x");
  sample.folder.Write("macos/.DS_Store", "x");
  rtl::ForceDirectories(sample.folder.At("gone"));
  TPackOptions options = LauncherOrder();
  options.Exclude = {u"*.psd", u"gone/", u"pages\\", u"nothing/*", u"./tiny.txt"};
  TPackPlan plan = PlanFolder(sample.folder.Path(), options);
  std::vector<String> names;
  for (const TPackItem& item : plan.Items) names.push_back(item.Name);
  EXPECT_EQ(names, (std::vector<String>{u"ExeConfig.XML", u"Corvella.exe", u"cache/", u"drafts/", u"empty.txt", u"macos/",
                                        u"media/empty/deeper/", u"media/photo.jpg"}));
  EXPECT_EQ(plan.UnmatchedExcludes, (std::vector<String>{u"nothing/*"}));
  EXPECT_EQ(plan.LeftOut, 5);  // old.psd, .DS_Store, gone, pages, tiny.txt
  const TPackItem* cache = plan.Find(u"cache/");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->Method, zcStored);
  EXPECT_EQ(cache->Size, 0);
  // The peers' view: a folder entry, read back as one.
  const TBytes bytes = Packed(plan);
  rtl::TBytesStream stream(bytes);
  TZipFile archive;
  archive.Open(stream, zmRead);
  EXPECT_EQ(archive.GetFileName(2), u"cache/");
  EXPECT_EQ(archive.GetFileInfo(2).UncompressedSize, 0u);
}

#ifndef _WIN32
// Links that branch and meet again (d0/a and d0/b both lead to d1, d1's to d2, ... to d30): 2^30
// paths, each folder reached twice through links, which is refused at once, naming both links.
TEST(FolderPackerTest, RefusesAFolderReachedTwiceThroughLinks) {
  testsupport::ScratchFolder folder;
  constexpr int kDepth = 30;
  for (int i = 0; i <= kDepth; ++i) rtl::ForceDirectories(folder.At("dag/d" + std::to_string(i)));
  folder.Write("dag/d" + std::to_string(kDepth) + "/bottom.txt", "x");
  for (int i = 0; i < kDepth; ++i)
    for (const char* link : {"a", "b"})
      ASSERT_EQ(::symlink(("../d" + std::to_string(i + 1)).c_str(),
                          rtl::ToUtf8(folder.At("dag/d" + std::to_string(i) + "/" + link)).c_str()),
                0);
  // The first met, in name order: at the bottom of dag/d0/a/a/..., whose b leads where its a does.
  String deepest = u"dag/d0";
  for (int i = 1; i < kDepth; ++i) deepest += u"/a";
  try {
    ListFolder(folder.Path(), {});
    FAIL() << "not refused";
  } catch (const EPublishError& e) {
    EXPECT_NE(e.Message().find(u"\n  " + deepest + u"/b: a link to the folder that \"" + deepest +
                               u"/a\" leads to as well (a folder reached twice through links is refused, as a loop is)"),
              String::npos)
        << rtl::ToUtf8(e.Message());
  }
  // One link to a folder that is also packed where it lies is no loop: it is packed twice.
  testsupport::ScratchFolder once;
  once.Write("pages/a.html", "x");
  ASSERT_EQ(::symlink("pages", rtl::ToUtf8(once.At("more")).c_str()), 0);
  EXPECT_EQ(ListFolder(once.Path(), {}).Items.size(), 2u);
}
#endif

TEST(FolderPackerTest, MissingFolder) {
  testsupport::ScratchFolder scratch;
  // A folder that does not exist is reported by the runtime library's own exception, not as an
  // EPublishError.
  testsupport::ExpectThrows<rtl::EDirectoryNotFoundException>([&] { ListFolder(scratch.At("absent"), {}); },
                                                               rtl::msg::kPathNotFound);
}

}  // namespace
