// Paths and folders: the text-only path functions with the host's rules, ForceDirectories' checks
// and their order, private folders, best-effort tree removal and the pre-order file listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace azip;

namespace {

using testsupport::ScratchFolder;

using testsupport::ExpectThrows;

// One row of a table for the two parameterised suites below. The name becomes the last part of the
// test's name, so it has to be unique within its table and made of letters, digits or underscores,
// as gtest demands. The input is a null-terminated literal, so text with an embedded null cannot
// be tested through these tables.
struct PathCase {
  const char* name;
  const char16_t* input;
  const char16_t* expected;
};

// Puts the row's own name into the test name, where gtest would otherwise show only the row's
// index.
std::string CaseName(const testing::TestParamInfo<PathCase>& info) { return info.param.name; }

class ExtractFileDirTest : public testing::TestWithParam<PathCase> {};
TEST_P(ExtractFileDirTest, KeepsOnlyARootsSeparator) {
  // Both sides go through UTF-8 so that a failure prints readable text instead of a list of 16-bit
  // units.
  EXPECT_EQ(rtl::ToUtf8(rtl::ExtractFileDir(GetParam().input)), rtl::ToUtf8(GetParam().expected));
}

class ExtractFileNameTest : public testing::TestWithParam<PathCase> {};
TEST_P(ExtractFileNameTest, TakesTheTextAfterTheLastSeparator) {
  EXPECT_EQ(rtl::ToUtf8(rtl::ExtractFileName(GetParam().input)), rtl::ToUtf8(GetParam().expected));
}

#ifdef _WIN32
// On Windows the backslash, the slash and the drive's colon all end the folder part. The separator
// at the cut is dropped unless it belongs to the root: "C:\a" gives "C:\", because "C:" alone
// would mean the drive's current folder. "a\b\" loses only its last separator, since the name
// after it is empty.
const PathCase kFileDirCases[] = {
    {"Nested", u"C:\\a\\b.txt", u"C:\\a"},     {"DriveRoot", u"C:\\a", u"C:\\"},
    {"RootItself", u"D:\\", u"D:\\"},          {"DriveRelative", u"C:a.txt", u"C:"},
    {"ForwardSlash", u"a/b", u"a"},            {"ForwardSlashRoot", u"C:/a", u"C:/"},
    {"RootedNoDrive", u"\\a", u"\\"},          {"TrailingSeparator", u"a\\b\\", u"a\\b"},
    {"Unc", u"\\\\server\\share\\f", u"\\\\server\\share"}, {"NameOnly", u"a.txt", u""},
    {"Empty", u"", u""},
};
// The colon counts as a cut here as well, so "C:x.txt" gives "x.txt". With mixed separators the
// last one of either kind decides: "a/b\c" gives "c".
const PathCase kFileNameCases[] = {
    {"Nested", u"C:\\a\\b.txt", u"b.txt"}, {"DriveRelative", u"C:x.txt", u"x.txt"},
    {"ForwardSlash", u"a/b", u"b"},        {"Mixed", u"a/b\\c", u"c"},
    {"FolderOnly", u"a\\", u""},           {"NameOnly", u"a.txt", u"a.txt"},
};
#else
// Here only the slash separates. Backslash and colon are ordinary characters of a name, so "a\b"
// and "C:a" have no folder part at all, and the root keeps its slash: "/a" gives "/".
const PathCase kFileDirCases[] = {
    {"Nested", u"/a/b.txt", u"/a"},     {"Root", u"/a", u"/"},
    {"RootItself", u"/", u"/"},         {"Relative", u"a/b/c", u"a/b"},
    {"TrailingSeparator", u"a/b/", u"a/b"}, {"BackslashIsAName", u"a\\b", u""},
    {"ColonIsAName", u"C:a", u""},      {"NameOnly", u"a.txt", u""},
    {"Empty", u"", u""},
};
// The same two characters stay inside the name: "a\b" and "C:x" come back whole.
const PathCase kFileNameCases[] = {
    {"Nested", u"/a/b.txt", u"b.txt"}, {"BackslashIsAName", u"a\\b", u"a\\b"},
    {"ColonIsAName", u"C:x", u"C:x"},  {"FolderOnly", u"a/", u""},
    {"NameOnly", u"a.txt", u"a.txt"},
};
#endif

// Both hosts' tables carry the same variable names, so these two instantiations serve whichever
// pair was compiled.
INSTANTIATE_TEST_SUITE_P(Paths, ExtractFileDirTest, testing::ValuesIn(kFileDirCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Paths, ExtractFileNameTest, testing::ValuesIn(kFileNameCases), CaseName);

TEST(PathCombine, PutsOneSeparatorBetweenTheParts) {
  const String sep(1, rtl::PathDelim);
  // The texts are String objects rather than literals because the expected results are put
  // together at run time from the host's own separator.
  struct Case {
    const char* name;
    String base, name2, expected;
  };
  // A separator is added only when the base is not empty and does not end in one; a slash at its
  // end counts on both hosts. The name is never examined: a rooted one does not replace the base,
  // so "a" and "/b" give "a//b", and an empty one still leaves "a/".
  const Case cases[] = {
      {"Plain", u"a", u"b", u"a" + sep + u"b"},
      {"BaseEndsInSeparator", u"a" + sep, u"b", u"a" + sep + u"b"},
      {"EmptyBase", u"", u"b", u"b"},
      {"EmptyName", u"a", u"", u"a" + sep},
      {"RootedNameIsAppended", u"a", sep + u"b", u"a" + sep + sep + u"b"},
      {"ForwardSlashBase", u"a/", u"b", u"a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtl::ToUtf8(rtl::PathCombine(c.base, c.name2)), rtl::ToUtf8(c.expected));
  }
  EXPECT_EQ(rtl::IncludeTrailingPathDelimiter(u"a"), u"a" + sep);
  EXPECT_EQ(rtl::IncludeTrailingPathDelimiter(u"a" + sep), u"a" + sep);
}

TEST(PathCombine, RejectsInvalidCharactersInEitherPart) {
  // The explicit length of 3 keeps the null and the "b" after it; built from the bare literal, the
  // string would end at "a" and be valid.
  std::vector<String> bad = {String(u"a\0b", 3)};
#ifdef _WIN32
  // These are invalid on Windows only. The last literal is split in two because "\x1Fb" would be
  // read as one longer hex escape.
  for (String s : {u"a|b", u"a<b", u"a>b", u"a\"b", u"a\tb", u"a\x1F" u"b"}) bad.push_back(s);
#endif
  for (const String& text : bad) {
    SCOPED_TRACE(rtl::ToUtf8(text));
    // The predicate and PathCombine have to agree on each text, and PathCombine has to check both
    // of its arguments, so the bad text is passed once in either place.
    EXPECT_TRUE(rtl::HasInvalidPathChars(text));
    ExpectThrows<rtl::EArgumentException>([&] { rtl::PathCombine(u"base", text); }, u"Invalid characters in path");
    ExpectThrows<rtl::EArgumentException>([&] { rtl::PathCombine(text, u"name"); }, u"Invalid characters in path");
  }
  // Wildcards, the colon and letters outside ASCII pass this check, although some of them cannot
  // stand in a Windows file name. A true result therefore means less than "this can be created".
  EXPECT_FALSE(rtl::HasInvalidPathChars(u"a b?*:\u00E9"));
}

TEST(ForceDirectories, CreatesEveryMissingFolder) {
  ScratchFolder folder;
  const String deep = folder.At("a/b/c");
  rtl::ForceDirectories(deep);
  EXPECT_TRUE(rtl::DirectoryExists(deep));
  rtl::ForceDirectories(deep);  // already there
  // The folder "a" exists by now, so only the last level is new, and the trailing separator must
  // not count as one more, nameless level.
  rtl::ForceDirectories(folder.At("a/x/"));
  EXPECT_TRUE(rtl::DirectoryExists(folder.At("a/x")));
#ifdef _WIN32
  const String forward = folder.Path() + u"/f1/f2";
  rtl::ForceDirectories(forward);
  EXPECT_TRUE(rtl::DirectoryExists(folder.At("f1/f2")));
#endif
  // A folder that cannot be made (a file is in the way) is not reported.
  folder.Write("file");
  // The failure is silent, so a caller that needs the folder has to ask DirectoryExists
  // afterwards, as the next line does.
  EXPECT_NO_THROW(rtl::ForceDirectories(folder.At("file/sub")));
  EXPECT_FALSE(rtl::DirectoryExists(folder.At("file/sub")));
}

TEST(ForceDirectories, DoubledAndTrailingSeparatorsNameTheSameFolders) {
  // An entry named "docs//a.txt" has the folder part "...docs//": its folders must still be made.
  ScratchFolder folder;
  const String sep(1, rtl::PathDelim);
  const String base = folder.Path() + sep;
  struct Case {
    const char* name;
    String path;
    const char* made;
  };
  // Each result is looked up under its plain name with single separators: "a//b" has to produce
  // the very folder that "a/b" names.
  const Case cases[] = {
      {"DoubledInside", base + u"a" + sep + sep + u"b", "a/b"},
      {"DoubledAtEnd", base + u"c" + sep + sep, "c"},
      {"ManyEverywhere", base + u"d" + sep + sep + sep + u"e" + sep + sep + sep, "d/e"},
      {"ForwardSlashesDoubled", base + u"f//g//", "f/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtl::ForceDirectories(c.path);
    EXPECT_TRUE(rtl::DirectoryExists(folder.At(c.made)));
  }
}

// Most paths here break two rules at once, and the exception that arrives shows which check runs
// first. The order on Windows is invalid characters, length, misplaced colon, missing drive.
TEST(ForceDirectories, ChecksInOrderBeforeCreatingAnything) {
  ScratchFolder folder;
  const String base = rtl::IncludeTrailingPathDelimiter(folder.Path());
  // Pads the path to exactly 249 characters however long the scratch folder's name is: with a base
  // of 40 characters, 209 are added. The base itself has to be shorter than 248 characters, or the
  // unsigned subtraction wraps round and the String constructor throws.
  const String tooLong = base + String(249 - base.size(), u'x');
  // 248 characters in all, the longest path that passes the Windows limit, so the two paths sit on
  // either side of the boundary.
  const String justFits = base + String(248 - base.size(), u'y');
  // Too long and holding a null: the message about characters proves that this check comes before
  // the length check.
  ExpectThrows<rtl::EArgumentException>([&] { rtl::ForceDirectories(tooLong + String(1, u'\0')); },
                                               u"Invalid characters in path");
  EXPECT_NO_THROW(rtl::ForceDirectories(justFits));
#ifdef _WIN32
  ExpectThrows<rtl::EPathTooLongException>([&] { rtl::ForceDirectories(tooLong); },
                                                  u"The specified path is too long");
  EXPECT_FALSE(rtl::DirectoryExists(tooLong));
  // Too long and with a colon out of place: the length is reported, so it is checked before the
  // format.
  ExpectThrows<rtl::EPathTooLongException>([&] { rtl::ForceDirectories(tooLong + u":"); },
                                                  u"The specified path is too long");
  // The colon is accepted only as the second character of the path, and there only after a letter,
  // which is why "1:\a" fails in the same way below.
  ExpectThrows<rtl::ENotSupportedException>([&] { rtl::ForceDirectories(base + u"a:b"); },
                                                   u"The path format is not supported");
  ExpectThrows<rtl::ENotSupportedException>([&] { rtl::ForceDirectories(u"1:\\a"); },
                                                   u"The path format is not supported");
  String missingDrive;
  // A bit mask with A at bit 0, so Q is bit 16. The loop takes the first letter from Q to Y whose
  // bit is clear.
  const DWORD drives = GetLogicalDrives();
  for (int letter = 'Q'; letter <= 'Y' && missingDrive.empty(); ++letter)
    if ((drives & (1u << (letter - 'A'))) == 0) missingDrive = String(1, char16_t(letter)) + u":\\x";
  // A machine that uses all nine of these letters stops here, since the checks below need a drive
  // that is not there.
  ASSERT_FALSE(missingDrive.empty());
  ExpectThrows<rtl::EDirectoryNotFoundException>([&] { rtl::ForceDirectories(missingDrive); },
                                                        u"The drive cannot be found");
  // For drive Q this is "Q:\x:y", with a missing drive and a misplaced colon. The format error
  // wins, so the drive is looked at last.
  ExpectThrows<rtl::ENotSupportedException>([&] { rtl::ForceDirectories(missingDrive + u":y"); },
                                                   u"The path format is not supported");
#else
  rtl::ForceDirectories(base + u"a:b");  // an ordinary name here
  EXPECT_TRUE(rtl::DirectoryExists(base + u"a:b"));
  // 248 characters is Windows' limit only: here a deeper folder is made like any other.
  const String deep = tooLong + rtl::PathDelim + String(200, u'z');
  // The path is 249 + 1 + 200 = 450 characters long, and its parent, already over the Windows
  // limit, is made on the way.
  rtl::ForceDirectories(deep);
  EXPECT_TRUE(rtl::DirectoryExists(deep));
#endif
}

TEST(CreateDirectoryPrivate, MakesOnlyANewFolderForTheCurrentUser) {
  ScratchFolder folder;
  const String target = folder.At("private");
  // True means that this call made the folder. Anything already at that name, file or folder, and
  // a missing parent give false without an exception, so only one level is ever created and an
  // existing folder is not taken over.
  ASSERT_TRUE(rtl::CreateDirectoryPrivate(target));
  EXPECT_TRUE(rtl::DirectoryExists(target));
  EXPECT_FALSE(rtl::CreateDirectoryPrivate(target));
  EXPECT_FALSE(rtl::CreateDirectoryPrivate(folder.Write("file")));
  EXPECT_FALSE(rtl::CreateDirectoryPrivate(folder.At("missing/child")));
  // Files can be made inside it by its owner.
  EXPECT_NO_THROW(folder.Write("private/inner.txt", "x"));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(rtl::ToUtf8(target).c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode has to be 0700 and nothing
  // else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#else
  // The token's user has inheritable full control and no broad group has any entry. Windows keeps
  // the DACL as given (protected, one entry); Wine derives one from the Unix mode instead.
  DWORD needed = 0;
  // String holds 16-bit units, the same size as wchar_t on Windows, so the cast passes the text on
  // unchanged.
  const auto* wide = reinterpret_cast<const wchar_t*>(target.c_str());
  // Called without a buffer, this fails on purpose and only reports the size needed.
  GetFileSecurityW(wide, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u);
  std::vector<BYTE> descriptor(needed);
  ASSERT_TRUE(GetFileSecurityW(wide, DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed));
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted));
  // A missing or null DACL would grant everybody full access, so an empty pointer must fail here
  // and not be taken for a list without entries.
  ASSERT_TRUE(present && acl != nullptr);

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Receives a TOKEN_USER followed by the SID that it points to. userSid below points into this
  // buffer, so the vector must neither be resized nor go away before the loop over the entries is
  // done.
  std::vector<BYTE> user(256);
  DWORD userSize = 0;
  const BOOL gotUser = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &userSize);
  // Closed before the result is asserted, because a failed ASSERT returns from the test at once.
  CloseHandle(token);
  ASSERT_TRUE(gotUser);
  const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  // The SIDs built below are the well-known groups Everyone (S-1-1-0), Users (S-1-5-32-545) and
  // Authenticated Users (S-1-5-11).
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY, ntAuthority = SECURITY_NT_AUTHORITY;
  PSID everyone = nullptr, users = nullptr, authenticated = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0,
                                       0, 0, 0, &users));
  ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &authenticated));
  bool userHasFullControl = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The entry stores its SID in place: SidStart is just the first part of it, and the rest runs
    // on past the declared structure.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    EXPECT_FALSE(EqualSid(sid, everyone) || EqualSid(sid, users) || EqualSid(sid, authenticated)) << "entry " << i;
    // Both flags are needed: one hands the entry on to files made in the folder, the other to
    // subfolders.
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // One single entry has to meet all the conditions. Rights spread over several entries would
    // not count, nor would a deny entry for the user.
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(sid, userSid) &&
        (allowed->Header.AceFlags & inherit) == inherit && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
      userHasFullControl = true;
  }
  FreeSid(everyone);
  FreeSid(users);
  FreeSid(authenticated);
  EXPECT_TRUE(userHasFullControl);
  // Only Wine's ntdll exports this function, so its absence means Windows itself, where the list
  // can be checked exactly.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.data(), &control, &revision));
    // Protected means that inheritable entries of the parent folder are kept out; without it, the
    // parent's permissions could be added to the one entry.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(acl->AceCount, 1);
  }
#endif
}

#ifndef _WIN32
void MakeReadOnly(const String& path) { ::chmod(rtl::ToUtf8(path).c_str(), 0444); }
// Nothing to set here: hiding is only a matter of a leading dot, which the test's ".hidden" file
// has in its name.
void MakeHidden(const String&) {}
#else
void MakeReadOnly(const String& path) {
  // This call replaces the whole set of attributes, so using MakeHidden on the same path
  // afterwards would take read-only away again.
  SetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()), FILE_ATTRIBUTE_READONLY);
}
void MakeHidden(const String& path) {
  SetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}
#endif

// The obstacle differs by host. Windows refuses to delete an entry marked read-only, while
// elsewhere a file's own mode does not matter but its folder's does: with mode 0500 "deeper" can
// be listed, yet nothing in it can be removed until write permission is given back.
TEST(DeleteTree, RemovesReadOnlyAndHiddenEntries) {
  ScratchFolder folder;
  const String root = folder.At("tree");
  MakeReadOnly(folder.Write("tree/readonly.txt", "r"));
  MakeHidden(folder.Write("tree/.hidden", "h"));
  folder.Write("tree/sub/deeper/file.bin", "d");
  MakeHidden(folder.At("tree/sub"));
#ifndef _WIN32
  ::chmod(rtl::ToUtf8(folder.At("tree/sub/deeper")).c_str(), 0500);  // cannot be emptied as it is
#else
  MakeReadOnly(folder.At("tree/sub/deeper"));
#endif
  rtl::DeleteTree(root);
  EXPECT_FALSE(rtl::DirectoryExists(root));
  // The removal must end at the root it was given and leave the parent alone.
  EXPECT_TRUE(rtl::DirectoryExists(folder.Path()));
  rtl::DeleteTree(root);  // nothing there: nothing happens
  rtl::DeleteTree(rtl::IncludeTrailingPathDelimiter(folder.At("gone")));
}

#ifdef _WIN32
TEST(DeleteTree, SkipsAFileHeldOpenAndRemovesTheRest) {
  ScratchFolder folder;
  const String root = folder.At("tree");
  const String held = folder.Write("tree/busy/held.txt", "h");
  folder.Write("tree/busy/free.txt", "f");
  folder.Write("tree/other/x.txt", "x");
  {
    // Opened without sharing, the file cannot be deleted while this block lasts. It also keeps
    // "busy" and "tree" from becoming empty, so both stay, while its neighbour and the "other"
    // folder still have to go.
    rtl::TFileStream open(held, rtl::fmOpenRead | rtl::fmShareExclusive);
    rtl::DeleteTree(root);
    EXPECT_TRUE(rtl::FileExists(held));
    EXPECT_FALSE(rtl::FileExists(folder.At("tree/busy/free.txt")));
    EXPECT_FALSE(rtl::DirectoryExists(folder.At("tree/other")));
  }
  // The stream is closed by now, so a second call finishes what the first one had to leave.
  rtl::DeleteTree(root);
  EXPECT_FALSE(rtl::DirectoryExists(root));
}
#else
TEST(DeleteTree, RemovesALinkToAFolderWithoutEnteringIt) {
  ScratchFolder folder;
  const String outside = folder.Write("outside/keep.txt", "k");
  folder.Write("tree/a.txt", "a");
  // A removal that followed this link would delete outside/keep.txt, which is what the last check
  // looks for.
  ASSERT_EQ(::symlink(rtl::ToUtf8(folder.At("outside")).c_str(), rtl::ToUtf8(folder.At("tree/link")).c_str()), 0);
  rtl::DeleteTree(folder.At("tree"));
  EXPECT_FALSE(rtl::DirectoryExists(folder.At("tree")));
  EXPECT_TRUE(rtl::FileExists(outside));

  // Named with a trailing separator, the link itself is still what goes.
  const std::string link = rtl::ToUtf8(folder.At("link"));
  ASSERT_EQ(::symlink(rtl::ToUtf8(folder.At("outside")).c_str(), link.c_str()), 0);
  // With a slash at its end, the system resolves the name through the link to the folder behind
  // it, so DeleteTree has to act on the name without the slash.
  rtl::DeleteTree(folder.At("link") + u"/");
  struct stat st;
  // lstat does not follow links, so its failure says that the link itself is gone, whatever has
  // become of its target.
  EXPECT_NE(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(rtl::FileExists(outside));
}
#endif

// MakeHostLink: a symbolic link of the host at `link` to `target`: natively symlink(2); under Wine
// a host link made by the host's ln (Wine shows such a link as a plain file or folder). False where
// neither can be made (Windows itself).
bool MakeHostLink(const String& target, const String& link) {
#ifdef _WIN32
  using UnixName = char*(CDECL*)(const wchar_t*);
  // Only Wine's kernel32 exports this function; a null result therefore means Windows itself, and
  // no link is attempted.
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  char* unixTarget = unixName(reinterpret_cast<const wchar_t*>(target.c_str()));
  char* unixLink = unixName(reinterpret_cast<const wchar_t*>(link.c_str()));
  if (!unixTarget || !unixLink) return false;
  // Wine hands the words to the host program as they are, without a shell (the scratch paths hold no spaces).
  const String text = u"/bin/ln -s " + rtl::FromUtf8(unixTarget) + u" " + rtl::FromUtf8(unixLink);
  // CreateProcessW may write into its command line, so it gets a buffer of its own that can be
  // changed. Both strings hold 16-bit units here, so they are copied one to one.
  std::wstring command(text.begin(), text.end());
  // The caller owns the names Wine returned and frees them on the process heap; by now the command
  // holds its own copy.
  HeapFree(GetProcessHeap(), 0, unixTarget);
  HeapFree(GetProcessHeap(), 0, unixLink);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The wait may end before the host program has: wait for the link itself.
  for (int i = 0; i < 3000; ++i) {
    // Asked every 10 ms up to 3000 times, so the link gets about 30 seconds to appear on top of
    // the wait above.
    if (GetFileAttributesW(reinterpret_cast<const wchar_t*>(link.c_str())) != INVALID_FILE_ATTRIBUTES) return true;
    Sleep(10);
  }
  return false;
#else
  return ::symlink(rtl::ToUtf8(target).c_str(), rtl::ToUtf8(link).c_str()) == 0;
#endif
}

// Moves a folder to a name that is still free and reports failure as false, because on Windows a
// refusal is one of the outcomes the test below expects.
bool Renamed(const String& from, const String& to) {
#ifdef _WIN32
  return MoveFileExW(reinterpret_cast<const wchar_t*>(from.c_str()), reinterpret_cast<const wchar_t*>(to.c_str()), 0) != 0;
#else
  return ::rename(rtl::ToUtf8(from).c_str(), rtl::ToUtf8(to).c_str()) == 0;
#endif
}

// A folder swapped for a link to another folder while the removal works on it, at either moment:
// before it is opened (the link is what is found, and it is never entered) and once it is open and
// checked (on Windows it cannot be renamed then; natively the removal goes on below the folder's
// own descriptor). The folder the link leads to keeps every file.
TEST(RemoveTree, NeverGoesThroughAFolderSwappedForALink) {
  struct Case {
    const char* name;
    rtl::TRemovalPoint point;
  };
  for (const Case& c : {Case{"BeforeItsCheck", rtl::rpOpening}, Case{"AfterItsCheck", rtl::rpChecked}}) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    std::vector<String> victims;
    // Each file sits in a folder of its own, so a removal that went through the link would have to
    // descend further before it did harm, and the check at the end notices any single loss.
    for (int i = 0; i < 20; ++i) victims.push_back(folder.Write("victim/z" + std::to_string(i) + "/important.txt", "keep"));
    for (int i = 0; i < 30; ++i) folder.Write("tree/sub/f" + std::to_string(i) + ".txt", "x");
    const String sub = folder.At("tree/sub");
    bool swapped = false, linkFailed = false, refused = false;
    // Acts once, at the case's own moment, when the path ends like "tree/sub" in its last four
    // characters, separator included. Comparing only the end leaves open how the start of the path
    // is written. The size test has to come before substr, as a shorter path would make the
    // subtraction wrap round.
    std::function<void(rtl::TRemovalPoint, const String&)> swap = [&](rtl::TRemovalPoint point, const String& path) {
      if (point != c.point || swapped || path.size() < 4 || path.substr(path.size() - 4) != sub.substr(sub.size() - 4))
        return;
      // Set before the rename is tried, so a refused attempt is not repeated, and the assertion
      // after the removal can tell that the hook was reached at this moment.
      swapped = true;
      if (!Renamed(sub, folder.At("tree/moved"))) {
        // The folder keeps its name, so no link is made and the removal carries on with the real
        // one.
        refused = true;
        return;
      }
      linkFailed = !MakeHostLink(folder.At("victim"), sub);
    };
    rtl::TTreeRemoval how;
    // The hook gets its state through this pointer because the lambda below captures nothing; swap
    // therefore has to live until RemoveTree returns.
    how.HookContext = &swap;
    how.Hook = [](void* context, rtl::TRemovalPoint point, const String& path) {
      (*static_cast<std::function<void(rtl::TRemovalPoint, const String&)>*>(context))(point, path);
    };
    // The result is not looked at: how much of the tree is left depends on the host and the
    // moment, and what counts is that the files behind the link survive.
    rtl::RemoveTree(folder.At("tree"), how);
    ASSERT_TRUE(swapped);
    if (linkFailed) GTEST_SKIP() << "no host links here";
#ifdef _WIN32
    // Before the check the folder is not yet open and the rename succeeds; after it, the open
    // folder has to prevent the rename.
    EXPECT_EQ(refused, c.point == rtl::rpChecked) << "an open folder cannot be renamed";
#endif
    for (const String& victim : victims) EXPECT_TRUE(rtl::FileExists(victim)) << rtl::ToUtf8(victim);
    EXPECT_TRUE(rtl::DirectoryExists(folder.At("victim")));
  }
}

// Host links inside the tree, to a file and to a folder outside: neither target is touched (under
// Wine, which reads such links as what they lead to and deletes through them, they stay).
TEST(RemoveTree, LeavesWhatHostLinksInsideLeadTo) {
  ScratchFolder folder;
  const String file = folder.Write("outside/thesis.docx", "mine");
  const String inner = folder.Write("outside/docs/keep.txt", "mine");
  folder.Write("tree/a.txt", "a");
  folder.Write("tree/deep/b.txt", "b");
  // Both links have to exist before anything is removed, or the test would pass without having
  // tried them.
  if (!MakeHostLink(file, folder.At("tree/deep/thesis.docx")) || !MakeHostLink(folder.At("outside/docs"), folder.At("tree/docs")))
    GTEST_SKIP() << "no host links here";
  const bool gone = rtl::RemoveTree(folder.At("tree"));
  EXPECT_TRUE(rtl::FileExists(file));
  EXPECT_TRUE(rtl::FileExists(inner));
  EXPECT_FALSE(rtl::FileExists(folder.At("tree/a.txt")));
  EXPECT_FALSE(rtl::FileExists(folder.At("tree/deep/b.txt")));
  // Ties the result to what is really there instead of to a fixed value: true where the links were
  // removed with the tree, false where they stay and keep the folder.
  EXPECT_EQ(gone, !rtl::DirectoryExists(folder.At("tree")));
}

TEST(RemoveTree, OnlyTheExpectedFolderAndOnlyWhileItIsAllowedToGoOn) {
  ScratchFolder folder;
  folder.Write("tree/a.txt", "a");
  folder.Write("tree/b.txt", "b");
  const std::optional<rtl::TFileIdentity> identity = rtl::FileIdentity(folder.At("tree"));
  ASSERT_TRUE(identity.has_value());
  rtl::TTreeRemoval other;
  // The scratch folder's identity stands for any folder other than the one named; the mismatch
  // must be noticed before the first entry is removed.
  other.Expected = rtl::FileIdentity(folder.Path());
  EXPECT_FALSE(rtl::RemoveTree(folder.At("tree"), other));
  EXPECT_TRUE(rtl::FileExists(folder.At("tree/a.txt"))) << "another folder's identity: nothing removed";
  rtl::TTreeRemoval stopped;
  // The identity is right this time, so only the deadline can stop the removal.
  stopped.Expected = identity;
  stopped.Deadline = 1;  // long past
  EXPECT_FALSE(rtl::RemoveTree(folder.At("tree"), stopped));
  EXPECT_TRUE(rtl::DirectoryExists(folder.At("tree")));
  rtl::TTreeRemoval expected;
  expected.Expected = identity;
  EXPECT_TRUE(rtl::RemoveTree(folder.At("tree"), expected));
  EXPECT_FALSE(rtl::DirectoryExists(folder.At("tree")));
  // True says that nothing is left, not that something was removed, so a repeated call succeeds as
  // well.
  EXPECT_TRUE(rtl::RemoveTree(folder.At("tree"))) << "nothing there is nothing left";
}

// ExpectedPreOrder: the files below `path` in the system's listing order, each folder's files at
// its place, from an independent walk.
void ExpectedPreOrder(const String& path, std::vector<String>& files) {
  namespace fs = std::filesystem;
  // The order is the one the system returns, without sorting. The comparison with
  // ListFilesRecursive therefore holds only while nothing in the folder changes between the two
  // walks.
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(path))) {
    // Built from the parent's text and the bare name, so that the paths are spelled as the listing
    // is expected to spell them and can be compared as strings.
    const String full = rtl::PathCombine(path, entry.path().filename().u16string());
    // is_directory follows links, so the two tests together pick out links to folders. A link to a
    // file passes on and is listed below.
    if (entry.is_symlink() && entry.is_directory()) continue;
    if (entry.is_fifo()) continue;
    if (entry.is_directory()) {
      // Descending at the entry's own place, not after the loop, is what makes the order
      // pre-order.
      ExpectedPreOrder(full, files);
    } else {
      files.push_back(full);
    }
  }
}

TEST(ListFilesRecursive, ListsFilesInPreOrder) {
  ScratchFolder folder;
  for (const char* name : {"b.txt", "a/one.txt", "a/deep/two.txt", "a/deep/three.txt", "c.txt", "d/four.txt",
                           "a/five.txt", "z/y/x/six.txt", "\xC3\xA9t\xC3\xA9.txt"})
    folder.Write(name, "x");
  rtl::ForceDirectories(folder.At("empty/also-empty"));
#ifndef _WIN32
  ASSERT_EQ(::symlink(rtl::ToUtf8(folder.At("a")).c_str(), rtl::ToUtf8(folder.At("dirlink")).c_str()), 0);
  ASSERT_EQ(::symlink(rtl::ToUtf8(folder.At("c.txt")).c_str(), rtl::ToUtf8(folder.At("filelink")).c_str()), 0);
  // A named pipe is no file: opening it to read would wait for a writer forever.
  ASSERT_EQ(::mkfifo(rtl::ToUtf8(folder.At("a/pipe")).c_str(), 0600), 0);
#endif
  const std::vector<String> files = rtl::ListFilesRecursive(folder.Path());
  std::vector<String> expected;
  ExpectedPreOrder(folder.Path(), expected);
  EXPECT_EQ(files, expected);
#ifndef _WIN32
  // The nine files written above and the link to c.txt; the linked folder, the pipe and the empty
  // folders add nothing.
  EXPECT_EQ(files.size(), 10u);  // the link to a file is listed, the link to a folder not entered
#else
  EXPECT_EQ(files.size(), 9u);
#endif
  // Each folder's files are contiguous: pre-order, not breadth-first.
  const String prefix = rtl::IncludeTrailingPathDelimiter(folder.At("a"));
  auto inA = [&](const String& f) { return f.compare(0, prefix.size(), prefix) == 0; };
  const auto first = std::find_if(files.begin(), files.end(), inA);
  // These are one, two, three and five; the two in a/deep count because their paths start with the
  // same prefix.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), inA), 4);
  // If the first match and the three entries after it all lie in "a", no file from elsewhere
  // stands between them.
  EXPECT_TRUE(std::all_of(first, first + 4, inA));
}

TEST(ListFilesRecursive, MissingFolderFails) {
  ScratchFolder folder;
  ExpectThrows<rtl::EDirectoryNotFoundException>([&] { rtl::ListFilesRecursive(folder.At("missing")); },
                                                        u"The specified path was not found");
  // A file in the folder's place gives the same exception and message as a missing folder, so a
  // caller cannot tell the two apart.
  ExpectThrows<rtl::EDirectoryNotFoundException>([&] { rtl::ListFilesRecursive(folder.Write("file")); },
                                                        u"The specified path was not found");
}

TEST(FileFacts, ExistenceTellsFilesFromFolders) {
  ScratchFolder folder;
  const String file = folder.Write("f.txt");
  EXPECT_TRUE(rtl::FileExists(file));
  EXPECT_FALSE(rtl::DirectoryExists(file));
  EXPECT_TRUE(rtl::DirectoryExists(folder.Path()));
  EXPECT_FALSE(rtl::FileExists(folder.Path()));
  EXPECT_FALSE(rtl::FileExists(folder.At("missing")));
  EXPECT_FALSE(rtl::DirectoryExists(folder.At("missing")));
}

// One file reached by other names has one identity, whether asked by name or from an open stream,
// also while the stream holds it unshared; another file, even with equal bytes, has another.
TEST(FileIdentity, TellsFilesApartWhateverNameReachesThem) {
  ScratchFolder folder;
  const String file = folder.Write("sub/a.bin", "same");
  const String other = folder.Write("b.bin", "same");
  const String roundabout = folder.At("sub/../sub/a.bin");
  const auto identity = rtl::FileIdentity(file);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(rtl::FileIdentity(roundabout), identity);
  EXPECT_NE(rtl::FileIdentity(other), identity);
  // Folders have identities too, and the one of "sub" must not be mixed up with that of the file
  // inside it.
  EXPECT_NE(rtl::FileIdentity(folder.At("sub")), identity);
  EXPECT_FALSE(rtl::FileIdentity(folder.At("missing.bin")).has_value());
  {
    // The stream shares nothing, so the lookup by name has to work without any access that such a
    // stream denies to others.
    rtl::TFileStream held(file, rtl::fmOpenReadWrite | rtl::fmShareExclusive);
    EXPECT_EQ(held.Identity(), *identity);
    EXPECT_EQ(rtl::FileIdentity(file), identity);
  }
  const String linked = folder.At("linked.bin");
#ifdef _WIN32
  // A hard link is a second name for the same file, so the identity has to match although no link
  // is followed.
  ASSERT_TRUE(CreateHardLinkW(reinterpret_cast<const wchar_t*>(linked.c_str()),
                              reinterpret_cast<const wchar_t*>(file.c_str()), nullptr));
#else
  ASSERT_EQ(::link(rtl::ToUtf8(file).c_str(), rtl::ToUtf8(linked).c_str()), 0);
  const String symbolic = folder.At("symbolic.bin");
  ASSERT_EQ(::symlink(rtl::ToUtf8(file).c_str(), rtl::ToUtf8(symbolic).c_str()), 0);
  // FileIdentity follows a symbolic link and reports the file behind it, not the link.
  EXPECT_EQ(rtl::FileIdentity(symbolic), identity);
#endif
  EXPECT_EQ(rtl::FileIdentity(linked), identity);
  // This open for reading works only because the unshared stream above was closed at the end of
  // its block.
  EXPECT_EQ(rtl::TFileStream(linked, rtl::fmOpenRead).Identity(), *identity);
}

TEST(TempFolder, IsAnExistingFolderWithoutTrailingSeparator) {
  const String temp = rtl::TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_FALSE(rtl::IsPathDelimiter(temp.back()));
  EXPECT_TRUE(rtl::DirectoryExists(temp));
#ifndef _WIN32
  const char* saved = std::getenv("TMPDIR");
  // Copied before the first setenv, which may change or free the text that getenv returned.
  // Afterwards the pointer serves only to tell whether the variable was set at all.
  const std::string restore = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp//", 1);
  // Every trailing separator goes, not just one: "/var/tmp//" gives "/var/tmp".
  EXPECT_EQ(rtl::TempFolder(), u"/var/tmp");
  ::unsetenv("TMPDIR");
  // The fallback when the variable is not set.
  EXPECT_EQ(rtl::TempFolder(), u"/tmp");
  if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
#else
  // The long form: no "~1" short names.
  EXPECT_EQ(temp.find(u'~'), String::npos);
#endif
}

TEST(NowDos, IsAPlausibleLocalDosTime) {
  const uint32_t now = rtl::NowDos();
  // A DOS time packs the year since 1980 into the top 7 bits, then 4 bits of month, 5 of day, 5 of
  // hour, 6 of minute and 5 of seconds. The shifts 21, 16, 11 and 5 are the lowest bits of these
  // fields.
  const uint32_t month = (now >> 21) & 15, day = (now >> 16) & 31, hour = (now >> 11) & 31, minute = (now >> 5) & 63;
  // The lower bound is 44, for 2024; a clock set to an earlier year fails here.
  EXPECT_GE(now >> 25, 2024u - 1980u);
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60);
  // Seconds are stored halved, so 59 becomes 29 and 30 or more can never be right.
  EXPECT_LT(now & 31, 30u);
}

}  // namespace
