// TStagedFile: a new target is made under its own name and removed unless committed; an existing one
// is written under a short temporary name beside it and changes only on Commit; every other way out
// removes what was made; errors name the target, not the temporary file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/StagedFile.h"
#include "tests/support/ScratchFolder.h"

using namespace azip;

namespace {

using testsupport::ScratchFolder;

using testsupport::Content;
using testsupport::FileCountIn;
using testsupport::WriteText;

TEST(StagedFileTest, ATemporaryNameOfElevenCharactersBesideAnExistingTarget) {
  ScratchFolder scratch;
  const String target = scratch.Write(std::string(200, 'n') + ".html", "old");
  rtl::TStagedFile first(target), second(target);
  for (const rtl::TStagedFile* staged : {&first, &second}) {
    const String name = rtl::ExtractFileName(staged->TemporaryName());
    EXPECT_EQ(rtl::ExtractFileDir(staged->TemporaryName()), scratch.Path());
    EXPECT_EQ(name.size(), 11u);
    EXPECT_EQ(name.front(), u'.');
    EXPECT_EQ(name.substr(7), u".tmp");
  }
  EXPECT_NE(first.TemporaryName(), second.TemporaryName());
  EXPECT_TRUE(first.Replaces());
}

TEST(StagedFileTest, ANewTargetIsWrittenUnderItsNameAndRemovedUnlessCommitted) {
  ScratchFolder scratch;
  const String target = scratch.At("new.txt");
  {
    rtl::TStagedFile staged(target);
    EXPECT_FALSE(staged.Replaces());
    WriteText(staged.Stream(), "half");
  }
  EXPECT_FALSE(rtl::FileExists(target));
  rtl::TStagedFile staged(target);
  WriteText(staged.Stream(), "whole");
  staged.Commit();
  EXPECT_EQ(Content(target), "whole");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

TEST(StagedFileTest, CommitReplacesTheTargetAndCloseKeepsItForLater) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.txt", "old");
  rtl::TStagedFile staged(target);
  WriteText(staged.Stream(), "new content");
  staged.Close();
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(FileCountIn(scratch.Path()), 2u);
  staged.Commit();
  EXPECT_EQ(Content(target), "new content");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

TEST(StagedFileTest, WithoutCommitTheTargetStaysAndTheTemporaryFileGoes) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.txt", "old");
  {
    rtl::TStagedFile staged(target);
    WriteText(staged.Stream(), "half");
  }
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

TEST(StagedFileTest, FailuresNameTheTarget) {
  ScratchFolder scratch;
  const String missing = scratch.At("missing/a.txt");
  try {
    rtl::TStagedFile staged(missing);
    FAIL() << "a file was made in a missing folder";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(e.Message().rfind(u"Cannot create file \"" + missing + u"\". ", 0), 0u) << rtl::ToUtf8(e.Message());
  }
  // A folder at the target: the rename fails, the folder stays, no temporary file is left.
  const String folder = scratch.At("folder");
  rtl::ForceDirectories(scratch.At("folder/inside"));
  rtl::TStagedFile staged(folder);
  WriteText(staged.Stream(), "x");
  try {
    staged.Commit();
    FAIL() << "a file replaced a folder";
  } catch (const rtl::EFCreateError& e) {
    EXPECT_EQ(e.Message().rfind(u"Cannot create file \"" + folder + u"\". ", 0), 0u) << rtl::ToUtf8(e.Message());
  }
  EXPECT_TRUE(rtl::DirectoryExists(scratch.At("folder/inside")));
  EXPECT_EQ(FileCountIn(scratch.Path()), 0u);
}

}  // namespace
