// Folders and file facts on POSIX: "/" paths, UTF-8 file names.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/StagedFile.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {

// Answers questions about paths and creates, lists, moves and deletes files and folders, turning
// each path into UTF-8 for the system call. Whether a link is followed depends on the call: stat
// looks at the target, as in FileExists, DirectoryExists and FileIdentity, while lstat looks at
// the link itself, as in IsLink, PathIsTaken and the deletion. The two recursive walks,
// DeleteTreeNative and ListNative, join names as raw bytes and do not descend through links they
// meet.
const char16_t PathDelim = u'/';

namespace {

// Closes the folder on every way out, exceptions included. The recursive walks hold one open DIR
// for each level they are in.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Both entries must be skipped, or the walks would go round in the same folder or climb out of it.
// Names such as ".a" or "..a" are not matched.
bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

std::string JoinNative(const std::string& folder, const char* name) {
  std::string joined = folder;
  // "/" with "a" gives "/a", and "/tmp" gives "/tmp/a". An empty folder would give a path from the
  // root, so callers keep empty paths out.
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  return joined.append(name);
}

bool KeepGoing(const TTreeRemoval& how) { return how.Deadline == 0 || MonotonicMs() < how.Deadline; }
void CallHook(const TTreeRemoval& how, TRemovalPoint point, const std::string& path) {
  if (how.Hook) how.Hook(how.HookContext, point, FromUtf8(path));
}

// EmptyFolderAt: removes everything in the folder `name` below `parent`'s descriptor, opened without
// following a link and checked to be the folder lstat saw (`seen`); true when it is empty.
bool EmptyFolderAt(int parent, const char* name, const struct stat& seen, const std::string& shown,
                   const TTreeRemoval& how) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    ::close(fd);
    return false;
  }
  CallHook(how, rpChecked, shown);
  // A folder without write or search rights cannot be emptied: give them back first.
  ::fchmod(fd, S_IRWXU);
  DirHandle dir{::fdopendir(fd)};
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool emptied = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    if (!KeepGoing(how)) return false;
    const std::string childShown = JoinNative(shown, entry->d_name);
    CallHook(how, rpOpening, childShown);
    struct stat child;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
      emptied = false;
      continue;
    }
    if (S_ISDIR(child.st_mode)) {
      if (!EmptyFolderAt(::dirfd(dir.get()), entry->d_name, child, childShown, how) ||
          ::unlinkat(::dirfd(dir.get()), entry->d_name, AT_REMOVEDIR) != 0)
        emptied = false;
    } else {
      CallHook(how, rpChecked, childShown);
      if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0) emptied = false;
    }
  }
  return emptied;
}

// Walks with two paths side by side: `folder` keeps the exact bytes for system calls, `folderText`
// builds the text that is returned. A folder that cannot be opened adds nothing and does not stop
// the walk.
void ListNative(const std::string& folder, const String& folderText, std::vector<String>& files) {
  DirHandle dir{::opendir(folder.c_str())};
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    const std::string native = JoinNative(folder, entry->d_name);
    struct stat st;
    // The entry may have vanished since readdir returned it.
    if (::lstat(native.c_str(), &st) != 0) continue;
    const String text = PathCombine(folderText, FromUtf8(entry->d_name));
    if (S_ISDIR(st.st_mode)) {
      ListNative(native, text, files);
      continue;
    }
    // Links to folders are not entered; pipes, sockets and devices are no files (a pipe would
    // block whoever opens it). A broken link stays listed, so that adding it fails visibly.
    struct stat target;
    if (S_ISLNK(st.st_mode) && ::stat(native.c_str(), &target) == 0) st = target;
    // Where stat succeeded, `st` now describes the target, so S_ISLNK still holds only for a link
    // that could not be followed.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) files.push_back(text);
  }
}

}  // namespace

namespace detail {

void CheckPathFormat(const String&) {}

void CreateFolder(const String& path) { ::mkdir(ToUtf8(path).c_str(), 0777); }

size_t FittingPrefix(const String& path) {
  size_t bytes = 0;  // of the UTF-8 form; a surrogate pair's four are two a unit
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c < 0xE000) ? 2 : 3;
    if (bytes >= PATH_MAX) return i;
  }
  return path.size();
}

bool PathIsTaken(const String& path) {
  struct stat st;
  return ::lstat(ToUtf8(path).c_str(), &st) == 0;
}

void RemoveFile(const String& path) { ::unlink(ToUtf8(path).c_str()); }

}  // namespace detail

void MoveFileOver(const String& from, const String& to) {
  // rename replaces an existing file in one step, but fails when the two paths are on different
  // file systems.
  if (::rename(ToUtf8(from).c_str(), ToUtf8(to).c_str()) != 0)
    throw detail::FileCreateError(to, static_cast<unsigned long>(errno));
}

// One element at a time, each looked at from its folder's descriptor, so that a deep path costs a
// system call an element rather than a walk of the whole path for each.
bool PassesThroughLink(const String& base, const String& relative) {
  const std::string names = ToUtf8(relative);
  int folder = ::open(ToUtf8(base).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    // No base to start from: nothing below it exists either, unless `base` is "" (the current folder).
    if (!base.empty()) return false;
    folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
  }
  bool link = false;
  for (size_t start = 0; start < names.size();) {
    size_t end = names.find('/', start);
    if (end == std::string::npos) end = names.size();
    const std::string element = names.substr(start, end - start);
    start = end + 1;
    if (element.empty()) continue;
    struct stat st;
    if (::fstatat(folder, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      link = true;
      break;
    }
    if (start > names.size() || !S_ISDIR(st.st_mode)) break;
    const int next = ::openat(folder, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    folder = next;
    if (folder < 0) break;
  }
  if (folder >= 0) ::close(folder);
  return link;
}

TFolderMade MakeFolder(const String& path) {
  const std::string native = ToUtf8(path);
  if (::mkdir(native.c_str(), 0777) == 0) return TFolderMade::Created;
  if (errno != EEXIST) return TFolderMade::Failed;
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? TFolderMade::Link : TFolderMade::Existed;
}

void RemoveEmptyFolder(const String& path) { ::rmdir(ToUtf8(path).c_str()); }

bool FileExists(const String& path) {
  struct stat st;
  // Anything but a folder counts, pipes and devices included; a broken link does not, as stat
  // fails on it.
  return ::stat(ToUtf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const String& path) {
  struct stat st;
  return ::stat(ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const String& path) {
  // With a trailing "/" lstat would look at the folder behind the link. The root "/" keeps its
  // only character.
  std::string native = ToUtf8(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<TFileIdentity> FileIdentity(const String& path) {
  struct stat st;
  if (::stat(ToUtf8(path).c_str(), &st) != 0) return std::nullopt;
  return TFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// True means that this call made the folder: mkdir fails if the name is taken. Only the owner gets
// access.
bool CreateDirectoryPrivate(const String& path) { return ::mkdir(ToUtf8(path).c_str(), S_IRWXU) == 0; }

bool RemoveTree(const String& path, const TTreeRemoval& how) {
  // "link/" would name the folder a link points to, not the link: drop trailing separators.
  std::string native = ToUtf8(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return true;
  CallHook(how, rpOpening, native);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) return errno == ENOENT;
  if (how.Expected && !(TFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == *how.Expected))
    return false;
  const size_t slash = native.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if (EmptyFolderAt(parentFd, name.c_str(), st, native, how)) ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
  } else {
    CallHook(how, rpChecked, native);
    ::unlinkat(parentFd, name.c_str(), 0);
  }
  ::close(parentFd);
  return ::lstat(native.c_str(), &st) != 0 && errno == ENOENT;
}

void DeleteTree(const String& path) { RemoveTree(path); }

std::vector<String> ListFilesRecursive(const String& path) {
  // Tested first because ListNative passes over a folder it cannot open, and a wrong path would
  // look like an empty folder.
  if (!DirectoryExists(path)) throw EDirectoryNotFoundException(msg::kPathNotFound);
  std::vector<String> files;
  ListNative(ToUtf8(path), path, files);
  return files;
}

uint64_t MonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint32_t NowDos() {
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return detail::DosDateTime(1980, 1, 1, 0, 0, 0);
  return detail::DosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec);
}

String TempFolder() {
  const char* value = std::getenv("TMPDIR");
  // TMPDIR set to nothing counts as unset. "/var/tmp/" becomes "/var/tmp", while "/" stays.
  String folder = FromUtf8(value != nullptr && value[0] != 0 ? value : "/tmp");
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  return folder;
}

String ModuleFileName() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw LastOSError();
    // readlink cuts a long path without an error and adds no NUL. A result that fills the buffer
    // may therefore be cut: 256 bytes of 256 leads to another try with 512.
    if (static_cast<size_t>(length) < buffer.size()) return FromUtf8(buffer.substr(0, static_cast<size_t>(length)));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace azip::rtl
