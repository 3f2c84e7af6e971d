// TReplacementFile: the target changes only on Commit, in one step; every other way out leaves it
// byte for byte as it was and removes the temporary file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/ReplacementFile.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "rtl/Interruption.h"
#include "rtl/detail/Replacement.h"

using namespace azip;

namespace {

using testsupport::ScratchFolder;

using testsupport::Content;
using testsupport::FileCountIn;
using testsupport::WriteText;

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

// A target that is there and is no regular file would become one: it is refused before anything
// is made, by CheckTarget and by the constructor alike, also through a link.
TEST(ReplacementFileTest, RefusesATargetThatIsNoRegularFile) {
  ScratchFolder scratch;
  struct TCase {
    const char* name;
    const char16_t* kind;
  };
  std::vector<TCase> cases = {{"folder", u"a folder"}};
  rtl::ForceDirectories(scratch.At("folder/inside"));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(rtl::ToUtf8(scratch.At("fifo")).c_str(), 0600), 0);
  cases.push_back({"fifo", u"a FIFO"});
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = rtl::ToUtf8(scratch.At("socket"));
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  cases.push_back({"socket", u"a socket"});
  // A device like /dev/null (1, 3), made in the scratch folder: only root may.
  if (::mknod(rtl::ToUtf8(scratch.At("null")).c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0)
    cases.push_back({"null", u"a character device"});
  ASSERT_EQ(::symlink("fifo", rtl::ToUtf8(scratch.At("link")).c_str()), 0);
  cases.push_back({"link", u"a FIFO"});
#endif
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const String target = scratch.At(c.name);
    const String message = target + u": not a regular file (" + c.kind + u"); give a file name";
    testsupport::ExpectThrows<rtl::EFCreateError>([&] { rtl::TReplacementFile::CheckTarget(target); }, message);
    testsupport::ExpectThrows<rtl::EFCreateError>([&] { rtl::TReplacementFile replacement(target); }, message);
  }
  EXPECT_TRUE(rtl::DirectoryExists(scratch.At("folder/inside")));
  EXPECT_EQ(FileCountIn(scratch.Path()), 0u);
#ifndef _WIN32
  ::close(listener);
#endif
  rtl::TReplacementFile::CheckTarget(scratch.At("absent"));
  rtl::TReplacementFile::CheckTarget(scratch.Write("file", "x"));
}

// What follows ReplaceFileW, by its documented results with a backup name (T the target, N the new
// file's temporary name, B the backup), on a file system of names and contents: the new file in
// place, or the old one, or both kept and named; never neither.
TEST(ReplacementFileTest, RecoveryAfterReplaceKeepsACopyAndSaysWhere) {
  constexpr unsigned long kRemoveReplaced = 1175, kMoveReplacement = 1176, kMoveReplacement2 = 1177, kDenied = 5;
  using TFiles = std::map<String, std::string>;
  const String t = u"d/T", n = u"d/N", b = u"d/B";
  const String cannot = u"Cannot create file \"d/T\". ";
  struct TCase {
    const char* name;
    unsigned long code;
    TFiles before;                                  // as ReplaceFileW left them
    std::set<std::pair<String, String>> failingMoves;
    bool removeFails;
    TFiles after;
    bool inPlace, keepTemporary;
    String message, warning;
  };
  const TCase cases[] = {
      {"Replaced", 0, {{t, "new"}, {b, "old"}}, {}, false, {{t, "new"}}, true, false, u"", u""},
      {"BackupStays", 0, {{t, "new"}, {b, "old"}}, {}, true, {{t, "new"}, {b, "old"}}, true, false, u"",
       u"\"d/T\" is replaced, but the backup of its old content, \"d/B\", could not be removed: " + rtl::SysErrorMessage(kDenied)},
      {"RemoveReplacedThenMoveFails", kRemoveReplaced, {{t, "old"}, {n, "new"}}, {{n, t}}, false, {{t, "old"}, {n, "new"}},
       false, false, cannot + rtl::SysErrorMessage(kRemoveReplaced), u""},
      {"MoveReplacementThenMoveWorks", kMoveReplacement, {{t, "old"}, {n, "new"}}, {}, false, {{t, "new"}}, true, false, u"", u""},
      {"OldAsideThenMoveWorks", kMoveReplacement2, {{b, "old"}, {n, "new"}}, {}, false, {{t, "new"}}, true, false, u"", u""},
      {"OldAsideAndPutBack", kMoveReplacement2, {{b, "old"}, {n, "new"}}, {{n, t}}, false, {{t, "old"}, {n, "new"}}, false,
       false, cannot + rtl::SysErrorMessage(kDenied), u""},
      {"OldAsideForGood", kMoveReplacement2, {{b, "old"}, {n, "new"}}, {{n, t}, {b, t}}, false, {{b, "old"}, {n, "new"}},
       false, true, cannot + rtl::SysErrorMessage(kDenied) + u"; the old file is kept as \"d/B\" and the new one as \"d/N\"", u""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFiles files = c.before;
    const rtl::detail::TReplaceSteps steps{
        [&](const String& path) { return files.count(path) > 0; },
        [&](const String& from, const String& to) {
          if (c.failingMoves.count({from, to}) > 0 || files.count(from) == 0) return false;
          files[to] = files[from];
          files.erase(from);
          return true;
        },
        [&](const String& path) { return !c.removeFails && files.erase(path) > 0; },
        [] { return kDenied; }};
    const rtl::detail::TReplaceRecovery recovery = rtl::detail::RecoverReplace(c.code, n, t, b, steps);
    EXPECT_EQ(files, c.after);
    EXPECT_EQ(recovery.InPlace, c.inPlace);
    EXPECT_EQ(recovery.KeepTemporary, c.keepTemporary);
    EXPECT_EQ(rtl::ToUtf8(recovery.Message), rtl::ToUtf8(c.message));
    EXPECT_EQ(rtl::ToUtf8(recovery.Warning), rtl::ToUtf8(c.warning));
  }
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

// A target whose name is as long as a name may be, less five: the temporary name must still fit.
TEST(ReplacementFileTest, ATargetWithALongNameIsReplaced) {
  ScratchFolder scratch;
  const String target = scratch.Write(std::string(246, 'n') + ".zip", "old");
  rtl::TReplacementFile replacement(target);
  EXPECT_LE(rtl::ExtractFileName(replacement.TemporaryName()).size(), 13u);
  WriteText(replacement.Stream(), "new");
  replacement.Commit();
  EXPECT_EQ(Content(target), "new");
  EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
}

// Flushing a folder cannot be seen from here; it runs, and a folder that is not there is passed over.
TEST(ReplacementFileTest, FolderSyncRunsAndPassesOverWhatItCannotOpen) {
  ScratchFolder scratch;
  rtl::detail::SyncFolder(scratch.Path());
  rtl::detail::SyncFolder(scratch.At("missing"));
}

#ifdef _WIN32
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// ReplaceFileW keeps what the replaced file had, here its attributes (Windows does; Wine's only
// replaces the content); a new target is moved into place (ReplaceFileW has nothing to replace)
// and gets none of them.
TEST(ReplacementFileTest, KeepsTheTargetsAttributesAndCreatesANewTarget) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  ASSERT_TRUE(SetFileAttributesW(reinterpret_cast<const wchar_t*>(target.c_str()), FILE_ATTRIBUTE_HIDDEN));
  {
    rtl::TReplacementFile replacement(target);
    WriteText(replacement.Stream(), "new");
    replacement.Commit();
  }
  EXPECT_EQ(Content(target), "new");
  if (!UnderWine()) {
    EXPECT_NE(GetFileAttributesW(reinterpret_cast<const wchar_t*>(target.c_str())) & FILE_ATTRIBUTE_HIDDEN, 0u);
  }

  const String fresh = scratch.At("fresh.zip");
  {
    rtl::TReplacementFile replacement(fresh);
    WriteText(replacement.Stream(), "x");
    replacement.Commit();
  }
  EXPECT_EQ(Content(fresh), "x");
  EXPECT_EQ(GetFileAttributesW(reinterpret_cast<const wchar_t*>(fresh.c_str())) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(FileCountIn(scratch.Path()), 2u);
}

// The console handler deletes the temporary file from a thread of its own while the writer still
// holds it open: the file must allow that.
TEST(ReplacementFileTest, TheTemporaryFileCanBeDeletedWhileItIsWritten) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  rtl::TReplacementFile replacement(target);
  WriteText(replacement.Stream(), "half");
  EXPECT_TRUE(DeleteFileW(reinterpret_cast<const wchar_t*>(replacement.TemporaryName().c_str())));
}
#else
mode_t ModeOf(const String& path) {
  struct stat st;
  EXPECT_EQ(::lstat(rtl::ToUtf8(path).c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Until Commit only the owner may read the temporary file, whatever the target's mode; then the
// target's mode comes back, set-group bit included, and a new target gets what a new file gets.
TEST(ReplacementFileTest, TemporaryIsPrivateUntilCommitThenTakesTheTargetsMode) {
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  ::chmod(rtl::ToUtf8(target).c_str(), 02644);
  const mode_t mask = ::umask(0);  // opened 0666 would be readable by all
  {
    rtl::TReplacementFile replacement(target);
    EXPECT_EQ(ModeOf(replacement.TemporaryName()), 0600u);
    replacement.Commit();
  }
  const String fresh = scratch.At("fresh.zip");
  ::umask(027);
  {
    rtl::TReplacementFile replacement(fresh);
    EXPECT_EQ(ModeOf(replacement.TemporaryName()), 0600u);
    replacement.Commit();
  }
  ::umask(mask);
  EXPECT_EQ(ModeOf(target), 02644u);
  EXPECT_EQ(ModeOf(fresh), 0640u);
}

// A target that is a link, directly or through another, relative or absolute: the file it leads
// to is replaced and the links stay links; a link that leads nowhere yet gets its file made.
TEST(ReplacementFileTest, ALinkStaysALinkAndTheFileItLeadsToIsReplaced) {
  ScratchFolder scratch;
  const String real = scratch.Write("real/a.zip", "old");
  ::chmod(rtl::ToUtf8(real).c_str(), 0640);
  const String link = scratch.At("link.zip"), chained = scratch.At("chained.zip"), dangling = scratch.At("dangling.zip");
  ASSERT_EQ(::symlink("real/a.zip", rtl::ToUtf8(link).c_str()), 0);
  ASSERT_EQ(::symlink(rtl::ToUtf8(link).c_str(), rtl::ToUtf8(chained).c_str()), 0);
  ASSERT_EQ(::symlink("real/b.zip", rtl::ToUtf8(dangling).c_str()), 0);
  for (const auto& [name, text] : {std::pair{link, "through one link"}, std::pair{chained, "through two"}}) {
    rtl::TReplacementFile replacement(name);
    EXPECT_EQ(replacement.ReplacedName(), real);
    EXPECT_EQ(rtl::ExtractFileDir(replacement.TemporaryName()), scratch.At("real"));
    WriteText(replacement.Stream(), text);
    replacement.Commit();
    EXPECT_TRUE(rtl::IsLink(name));
    EXPECT_EQ(Content(real), text);
    EXPECT_EQ(ModeOf(real), 0640u);
  }
  {
    rtl::TReplacementFile replacement(dangling);
    WriteText(replacement.Stream(), "new");
    replacement.Commit();
  }
  EXPECT_TRUE(rtl::IsLink(dangling));
  EXPECT_EQ(Content(scratch.At("real/b.zip")), "new");
  EXPECT_EQ(FileCountIn(scratch.At("real")), 2u);
}

// Run as root, the target's owner and group come back; another user's process makes the file its own.
TEST(ReplacementFileTest, KeepsTheTargetsOwnerWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  if (nobody == nullptr || nogroup == nullptr) GTEST_SKIP() << "no nobody:nogroup here";
  ScratchFolder scratch;
  const String target = scratch.Write("a.zip", "old");
  ASSERT_EQ(::chown(rtl::ToUtf8(target).c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
  rtl::TReplacementFile replacement(target);
  WriteText(replacement.Stream(), "new");
  replacement.Commit();
  struct stat st;
  ASSERT_EQ(::stat(rtl::ToUtf8(target).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nogroup->gr_gid);
}

// A child writing a replacement is interrupted while it writes: the temporary file goes, the target
// stays, and the child ends with the shell's code for the signal. The child says when its temporary
// file exists, so nothing depends on timing.
TEST(ReplacementFileTest, AnInterruptRemovesTheTemporaryFile) {
  struct TCase {
    int signal;
    int code;
  };
  for (const TCase c : {TCase{SIGINT, 130}, TCase{SIGTERM, 143}, TCase{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signal);
    ScratchFolder scratch;
    const String target = scratch.Write("a.zip", "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      try {
        rtl::RemoveTemporaryFilesOnInterrupt();
        rtl::TReplacementFile replacement(target);
        WriteText(replacement.Stream(), "half");
        if (::write(ready[1], "x", 1) != 1) ::_exit(2);
        for (;;) {
          WriteText(replacement.Stream(), "more");
          ::usleep(1000);
        }
      } catch (...) {
      }
      ::_exit(3);  // never back into the test program
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(FileCountIn(scratch.Path()), 2u);
    ASSERT_EQ(::kill(child, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(Content(target), "old");
    EXPECT_EQ(FileCountIn(scratch.Path()), 1u);
  }
}
#endif

}  // namespace
