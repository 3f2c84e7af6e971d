// TReplacementFile: the target changes only on Commit, in one step; every other way out leaves it
// byte for byte as it was and removes the temporary file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/ReplacementFile.h"
#include "tests/support/ScratchFolder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using testsupport::ScratchFolder;

std::string Content(const String& path) {
  std::ifstream in(rtl::ToUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t FileCountIn(const String& folder) { return rtl::ListFilesRecursive(folder).size(); }

void WriteText(rtl::TStream& stream, const std::string& text) { stream.WriteBuffer(text.data(), text.size()); }

TEST(ReplacementFileTest, CommitReplacesTheTargetAndLeavesNoTemporaryFile) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  {
    rtl::TReplacementFile replacement(target);
    EXPECT_EQ(rtl::ExtractFileDir(replacement.TemporaryName()), scratch.Path());
    WriteText(replacement.Stream(), "new content");
    EXPECT_EQ(Content(target), "old");
    replacement.Commit();
  }
  EXPECT_EQ(Content(target), "new content");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

TEST(ReplacementFileTest, CommitCreatesATargetThatDidNotExist) {
  ScratchFolder scratch;
  const String target = scratch.At("new.zip");
  rtl::TReplacementFile replacement(target);
  WriteText(replacement.Stream(), "x");
  replacement.Commit();
  EXPECT_EQ(Content(target), "x");
}

TEST(ReplacementFileTest, WithoutCommitTheTargetIsUntouchedAndTheTemporaryFileGone) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  try {
    rtl::TReplacementFile replacement(target);
    WriteText(replacement.Stream(), "half-written");
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

TEST(ReplacementFileTest, TwoAtOnceGetTheirOwnTemporaryFiles) {
  ScratchFolder scratch;
  const String target = scratch.At("a.zip");
  rtl::TReplacementFile first(target), second(target);
  EXPECT_NE(first.TemporaryName(), second.TemporaryName());
}

TEST(ReplacementFileTest, AFolderThatCannotTakeFilesFailsAtCreation) {
  ScratchFolder scratch;
  EXPECT_THROW(rtl::TReplacementFile(scratch.At("missing/a.zip")), rtl::EFCreateError);
}

TEST(ReplacementFileTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  ScratchFolder scratch;
  const String target = scratch.At("folder");
  rtl::ForceDirectories(scratch.At("folder/inside"));
  rtl::TReplacementFile replacement(target);
  WriteText(replacement.Stream(), "x");
  EXPECT_THROW(replacement.Commit(), rtl::EFCreateError);
  EXPECT_TRUE(rtl::DirectoryExists(scratch.At("folder/inside")));
  EXPECT_EQ(FileCountIn(scratch.Path()), 0u);
}

#ifndef _WIN32
TEST(ReplacementFileTest, KeepsTheTargetsPermissions) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  ::chmod(rtl::ToUtf8(target).c_str(), 0600);
  rtl::TReplacementFile replacement(target);
  replacement.Commit();
  struct stat st;
  ASSERT_EQ(::stat(rtl::ToUtf8(target).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

}  // namespace
