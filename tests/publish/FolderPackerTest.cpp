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

TEST(FolderPackerTest, MissingFolder) {
  testsupport::ScratchFolder scratch;
  testsupport::ExpectThrows<rtl::EDirectoryNotFoundException>([&] { ListFolder(scratch.At("absent"), {}); },
                                                               rtl::msg::kPathNotFound);
}

}  // namespace
