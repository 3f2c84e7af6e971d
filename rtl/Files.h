// Files: paths, folders and file facts, with the host's rules.
//
// On Windows paths use "\" and drives ("C:\"); natively they use "/". Functions that only look at
// text (joining, folder and file-name parts) never touch the disk. Failures are exceptions from
// rtl/Exceptions.h; functions documented as best-effort report nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Streams.h"
#include "Text.h"

namespace azip::rtl {

extern const char16_t PathDelim;  // u'\\' on Windows, u'/' elsewhere

// IsPathDelimiter: true for "\" and "/" on Windows, "/" elsewhere.
bool IsPathDelimiter(char16_t c);

// HasInvalidPathChars: code units 0 to 31, '"', '<', '>', '|' (Windows); 0 only elsewhere.
bool HasInvalidPathChars(const String& path);

// PathCombine: `base` and `name` with one separator between them (none added when `base` is empty or
// already ends in one). Either part holding invalid path characters fails with EArgumentException
// "Invalid characters in path". A rooted `name` is not special: it is appended like any other.
String PathCombine(const String& base, const String& name);

// IncludeTrailingPathDelimiter: `path` ending in PathDelim.
String IncludeTrailingPathDelimiter(const String& path);

// ExtractFileDir: the folder part: the text before the last separator (or drive colon on Windows),
// without a trailing separator except for a root, which keeps its own ("C:\", "/"). "" when none.
String ExtractFileDir(const String& path);

// ExtractFileName: the text after the last separator (or drive colon on Windows).
String ExtractFileName(const String& path);

// FileExists: a file (not a folder) exists at `path`, links followed.
bool FileExists(const String& path);
// DirectoryExists: a folder exists at `path`, links followed.
bool DirectoryExists(const String& path);

// IsLink: what `path` names is a link itself, not followed: a symbolic link (POSIX), or any reparse
// point (Windows: symbolic links, junctions, mount points). Trailing separators are ignored, so
// "link/" is the link. False when nothing is there.
bool IsLink(const String& path);

// PassesThroughLink: whether any of `base` joined with the leading parts of `relative` ("a", "a/b",
// ..., the whole) is a link (IsLink). `base` itself is not looked at; the walk stops at the first part
// that does not exist, since nothing below it can.
bool PassesThroughLink(const String& base, const String& relative);

// TFileIdentity (rtl/Streams.h): tells one file from another whatever name reaches it.

// FileIdentity: the identity of the file or folder at `path`, links followed; nothing when there is
// none or it cannot be asked. On Windows it opens the file without asking for its data, so a file
// another program holds unshared is still answered.
std::optional<TFileIdentity> FileIdentity(const String& path);

// ForceDirectories: creates `path` and every missing parent. Checks first, in this order:
// invalid characters (EArgumentException "Invalid characters in path"), more than 248 characters
// (EPathTooLongException "The specified path is too long"), a ':' anywhere but after a leading
// drive letter (ENotSupportedException "The path format is not supported"), a drive that does not
// exist (EDirectoryNotFoundException "The drive cannot be found"); all but the first on Windows
// only, whose folder paths have that limit.
// A folder that merely cannot be created is not reported: it shows when a file is made in it.
// The part of a path too long for the host (FitsHostPath) is not tried.
void ForceDirectories(const String& path);
// CheckFolderPath: the checks ForceDirectories makes before it creates anything, failing alike.
void CheckFolderPath(const String& path);

// HostPathFit: how many leading code units of `path` the host takes as a path at all: POSIX, as
// many as keep the UTF-8 form shorter than PATH_MAX; Windows, all (its limits are ForceDirectories'
// checks and the file system's). A path longer than its fit can never be made or opened.
size_t HostPathFit(const String& path);

// TFolderMade: what MakeFolder found at the path.
enum class TFolderMade {
  Created,  // made now: nothing was there, so it is no link
  Existed,  // something that is no link was there already (a folder, or a file)
  Link,     // a link was there (rtl::IsLink)
  Failed,   // nothing could be made (a missing parent, no permission, a name too long)
};
// MakeFolder: makes one folder whose parent exists. Only a path that is taken costs a second look.
TFolderMade MakeFolder(const String& path);
// RemoveEmptyFolder: removes the folder at `path` if it is empty; reports nothing.
void RemoveEmptyFolder(const String& path);

// CreateDirectoryPrivate: creates one new folder that only the current user may open (Windows: a
// protected access list with one inheritable full-control entry for the process token's user;
// POSIX: mode 0700); returns false when anything exists at `path` already or the folder cannot be
// made (on Windows the thread's last error then says why: ERROR_ALREADY_EXISTS when something was
// there). Its parent must exist.
bool CreateDirectoryPrivate(const String& path);

// TTreeRemoval: how RemoveTree goes about its work; the defaults remove all that can be removed.
enum TRemovalPoint : uint8_t { rpOpening, rpChecked };
struct TTreeRemoval {
  // Expected: only the file or folder of this identity is removed; anything else at the path is left.
  std::optional<TFileIdentity> Expected;
  // Deadline: once the monotonic clock (milliseconds: Windows' GetTickCount64, POSIX CLOCK_MONOTONIC)
  // reaches it, the removal stops where it is, before the next entry (a later call goes on from
  // there); 0: none.
  uint64_t Deadline = 0;
  // Hook: for tests, called with HookContext and each entry's path just before it is opened
  // (rpOpening) and once it is open and its kind checked (rpChecked), so that a test can swap it at
  // either moment.
  void (*Hook)(void* context, TRemovalPoint point, const String& path) = nullptr;
  void* HookContext = nullptr;
};

// MonotonicMs: the clock of TTreeRemoval::Deadline.
uint64_t MonotonicMs();

// RemoveTree: removes `path` and everything below it as far as possible, never through a link:
// each entry is opened without following a link (POSIX: O_NOFOLLOW and the *at calls below the
// folder's descriptor; Windows: FILE_FLAG_OPEN_REPARSE_POINT, each folder held without delete
// sharing, so that it can be neither renamed nor replaced while it is worked on, its entries named
// below the system's resolved path of it), classified through that handle, and removed as itself: a
// link of any kind (symbolic link, junction, mount point, and under Wine a host link it reports as
// a plain file or folder, which shows by its resolved path) is never entered nor deleted through; a
// link that the system can only delete through (Wine's host links) is left in place. Hidden, system
// and read-only entries are removed too (attributes cleared through the handle). Whatever cannot be
// removed is skipped. Trailing separators are ignored. Returns true when nothing is left at `path`.
bool RemoveTree(const String& path, const TTreeRemoval& how = {});

// DeleteTree: RemoveTree with the defaults, reporting nothing.
void DeleteTree(const String& path);

// ListFilesRecursive: every file below `path`, as full paths, in pre-order: each folder's entries in
// the system's listing order, a sub-folder's files at the place the sub-folder is listed. Links to
// folders are not entered; pipes, sockets and devices are not listed. A missing `path` fails with
// EDirectoryNotFoundException "The specified path was not found".
std::vector<String> ListFilesRecursive(const String& path);

// NowDos: the current local time in MS-DOS form: date in the high 16 bits, time in the low, two-second
// resolution; times before 1980 become 1980-01-01 00:00. TFileStream::LastWriteDos gives a file's.
uint32_t NowDos();

// TempFolder: the user's temporary folder, long form, without a trailing separator (Windows: the
// system's temporary path in its long form; POSIX: $TMPDIR, or /tmp when unset). Windows fails
// with EOSError when the system gives none.
String TempFolder();

// ModuleFileName: the full path of the running program's executable. Fails with EOSError.
String ModuleFileName();

}  // namespace azip::rtl
