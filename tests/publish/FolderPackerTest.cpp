// The folder packer: entries named with "/" below the folder, the first names first (whatever the
// case of their letters) and the rest sorted; each deflated only when that makes it smaller;
// the planned archive size is the written one; progress counts every file and byte of both stages;
// the archive reads back with the files' contents.
#include <gtest/gtest.h>

#include <random>

#include "publish/FolderPacker.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"
#include "zip/ZipParallelDeflate.h"

using namespace azip;

namespace {

std::string Text(size_t size) {
  std::string text;
  while (text.size() < size) text += "<p>A page of the presentation, line " + std::to_string(text.size()) + "</p>\n";
  return text.substr(0, size);
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

const std::string kConfig = "<config><title><![CDATA[T]]></title></config>";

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

TBytes Packed(const TPackPlan& plan) {
  rtl::TBytesStream stream;
  TZipFile archive;
  archive.Open(stream, zmWrite);
  WritePlan(plan, archive);
  archive.Close();
  return stream.Bytes();
}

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
  EXPECT_EQ(names, (std::vector<String>{u"ExeConfig.XML", u"Corvella.exe", u"empty.txt", u"media/photo.jpg", u"pages/a.html",
                                        u"pages/b.html", u"tiny.txt"}));
}

TEST(FolderPackerTest, DeflatesOnlyWhereItPays) {
  Sample sample;
  TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder());
  const std::map<String, TZipCompression> expected = {
      {u"ExeConfig.XML", zcDeflate}, {u"Corvella.exe", zcStored}, {u"empty.txt", zcStored}, {u"media/photo.jpg", zcStored},
      {u"pages/a.html", zcDeflate},  {u"pages/b.html", zcDeflate}, {u"tiny.txt", zcStored}};
  for (const TPackItem& item : plan.Items) {
    SCOPED_TRACE(rtl::ToUtf8(item.Name));
    EXPECT_EQ(item.Method, expected.at(item.Name));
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
    ASSERT_NE(config, nullptr);
    config->InMemory = true;
    const std::string replaced = "<config><title><![CDATA[New]]></title></config>";
    config->Content.assign(replaced.begin(), replaced.end());
    ChooseMethod(*config, store);

    TBytes bytes = Packed(plan);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), plan.ArchiveSize());
    rtl::TBytesStream stream(bytes);
    TZipFile archive;
    archive.Open(stream, zmRead);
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
  ASSERT_EQ(reports.size(), 2u * 8u);
  const auto total = static_cast<int64_t>(20000 + 3000 + 50000 + 40000 + kConfig.size() + 0 + 1);
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].Stage, i < 8 ? psChoosing : psWriting);
    EXPECT_EQ(reports[i].FilesDone, static_cast<int64_t>(i % 8));
    EXPECT_EQ(reports[i].FilesTotal, 7);
    EXPECT_EQ(reports[i].BytesTotal, total);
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
  sample.folder.Write("media/talk.txt", Text(1000000));
  std::vector<TBytes> made;
  for (const int threads : {1, 8}) {
    TPackOptions options = LauncherOrder();
    options.Threads = threads;
    const TPackPlan plan = PlanFolder(sample.folder.Path(), options);
    for (const TPackItem& item : plan.Items) {
      SCOPED_TRACE(rtl::ToUtf8(item.Name));
      EXPECT_EQ(item.Encoded != nullptr, item.Method == zcDeflate && item.Size <= 256 * 1024);
    }
    made.push_back(Packed(plan));
    EXPECT_EQ(static_cast<int64_t>(made.back().size()), plan.ArchiveSize());
  }
  EXPECT_TRUE(made[0] == made[1]);
}

// The archive's size is told before it is written: a file whose content no longer packs to its
// planned size fails the writing, naming the file.
TEST(FolderPackerTest, FileChangedSincePlanning) {
  Sample sample;
  const String talk = sample.folder.Write("media/talk.txt", Text(1000000));
  const TPackPlan plan = PlanFolder(sample.folder.Path(), LauncherOrder());
  sample.folder.Write("media/talk.txt", Noise(1000000, 3));
  testsupport::ExpectThrows<EZipException>([&] { Packed(plan); }, zipmsg::kSourceChanged + talk);
}

TEST(FolderPackerTest, GlobsMatchPathsBelowTheFolder) {
  const struct {
    const char16_t* glob;
    const char16_t* path;
    bool matches;
  } cases[] = {
      {u"*.psd", u"art/cover.psd", true},       {u"*.PSD", u"cover.psd", true},      {u"*.psd", u"art.psd/x", true},
      {u"*.psd", u"art/cover.psd.txt", false},  {u"drafts/*", u"drafts/a", true},    {u"drafts/*", u"drafts/a/b", false},
      {u"drafts/**", u"drafts/a/b", true},      {u"drafts/**", u"x/drafts/a", false}, {u"**/notes.txt", u"a/b/notes.txt", true},
      {u"p?ge.html", u"pages/page.html", true}, {u"a?b", u"a/b", false},             {u"a*b", u"a/b", false},
      {u"*", u"anything/at/all", true},         {u"", u"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rtl::ToUtf8(String(c.glob) + u" " + c.path));
    EXPECT_EQ(MatchesGlob(c.glob, c.path), c.matches);
  }
}

// Listing takes the files' own times, and with SOURCE_DATE_EPOCH at most that, as UTC; what is
// left out is counted.
TEST(FolderPackerTest, ListingTimesAndLeftOut) {
  Sample sample;
  sample.folder.Write(".git/config", "[core]");
  sample.folder.Write("pages/Thumbs.db", "x");
  sample.folder.Write("drafts/old.html", "x");
  TPackOptions options = LauncherOrder();
  options.Exclude = {u"drafts"};
  const TPackPlan plan = ListFolder(sample.folder.Path(), options);
  EXPECT_EQ(plan.LeftOut, 3);
  EXPECT_EQ(plan.Items.size(), 7u);
  for (const TPackItem& item : plan.Items) {
    SCOPED_TRACE(rtl::ToUtf8(item.Name));
    rtl::TFileStream file(item.SourcePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    EXPECT_EQ(item.Modified, file.LastWriteDos());
  }
  options.SourceDateEpoch = 315532800 + 86400 + 3600;  // 1980-01-02 01:00 UTC, before every file
  for (const TPackItem& item : ListFolder(sample.folder.Path(), options).Items)
    EXPECT_EQ(item.Modified, (uint32_t{(0u << 9) | (1u << 5) | 2u} << 16) | (1u << 11));
  options.IncludeAll = true;
  EXPECT_EQ(ListFolder(sample.folder.Path(), options).LeftOut, 1);
}

// Names too long to unpack below a 100-character extraction folder (names Windows can make, so that
// the Windows build can be asked too).
TEST(FolderPackerTest, RefusesPathsTooLongListingTwenty) {
  Sample sample;
  const std::string stem(153, 'n');
  sample.folder.Write(stem + "x.html", "x");  // 159 characters
  sample.folder.Write(std::string(147, 'f') + "/a.html", "x");  // fits
  for (int i = 0; i < 20; ++i) sample.folder.Write(stem + std::to_string(100 + i) + ".txt", "x");
  const String expectedHead = u"\"" + sample.folder.Path() + u"\": 21 names cannot go into the package (the first 20 follow):";
  try {
    ListFolder(sample.folder.Path(), LauncherOrder());
    FAIL() << "not refused";
  } catch (const EPublishError& e) {
    const String message = e.Message();
    EXPECT_EQ(message.substr(0, expectedHead.size()), expectedHead);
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
  fits.Write(std::string(147, 'f') + "/" + std::string(10, 'a'), "x");
  EXPECT_EQ(ListFolder(fits.Path(), {}).Items.size(), 2u);
}

TEST(FolderPackerTest, RefusesTooLongFolders) {
  testsupport::ScratchFolder folder;
  folder.Write(std::string(148, 'f') + "/a.html", "x");
  try {
    ListFolder(folder.Path(), {});
    FAIL() << "not refused";
  } catch (const EPublishError& e) {
    EXPECT_NE(e.Message().find(u"its folder has 148 characters, more than 147"), String::npos);
  }
}

TEST(FolderPackerTest, MissingFolder) {
  testsupport::ScratchFolder scratch;
  testsupport::ExpectThrows<rtl::EDirectoryNotFoundException>([&] { ListFolder(scratch.At("absent"), {}); },
                                                               rtl::msg::kPathNotFound);
}

}  // namespace
