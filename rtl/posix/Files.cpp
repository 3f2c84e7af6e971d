// Folders and file facts on POSIX: "/" paths, UTF-8 file names.
#include <dirent.h>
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

const char16_t PathDelim = u'/';

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

std::string JoinNative(const std::string& folder, const char* name) {
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  return joined.append(name);
}

// IsRealFolder: `path` is a folder itself, not a link to one.
bool IsRealFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void DeleteTreeNative(const std::string& path) {
  if (!IsRealFolder(path)) {
    ::unlink(path.c_str());
    return;
  }
  // A folder without write or search rights cannot be emptied: give them back first.
  ::chmod(path.c_str(), S_IRWXU);
  if (DirHandle dir{::opendir(path.c_str())}) {
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!IsDotOrDotDot(entry->d_name)) DeleteTreeNative(JoinNative(path, entry->d_name));
    }
  }
  ::rmdir(path.c_str());
}

void ListNative(const std::string& folder, const String& folderText, std::vector<String>& files) {
  DirHandle dir{::opendir(folder.c_str())};
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    const std::string native = JoinNative(folder, entry->d_name);
    struct stat st;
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
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) files.push_back(text);
  }
}

}  // namespace

namespace detail {

void CheckPathFormat(const String&) {}

void CreateFolder(const String& path) { ::mkdir(ToUtf8(path).c_str(), 0777); }

bool PathIsTaken(const String& path) {
  struct stat st;
  return ::lstat(ToUtf8(path).c_str(), &st) == 0;
}

void RemoveFile(const String& path) { ::unlink(ToUtf8(path).c_str()); }

}  // namespace detail

void MoveFileOver(const String& from, const String& to) {
  if (::rename(ToUtf8(from).c_str(), ToUtf8(to).c_str()) != 0)
    throw detail::FileCreateError(to, static_cast<unsigned long>(errno));
}

bool FileExists(const String& path) {
  struct stat st;
  return ::stat(ToUtf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const String& path) {
  struct stat st;
  return ::stat(ToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsLink(const String& path) {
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

bool CreateDirectoryPrivate(const String& path) { return ::mkdir(ToUtf8(path).c_str(), S_IRWXU) == 0; }

void DeleteTree(const String& path) {
  // "link/" would name the folder a link points to, not the link: drop trailing separators.
  std::string native = ToUtf8(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (!native.empty()) DeleteTreeNative(native);
}

std::vector<String> ListFilesRecursive(const String& path) {
  if (!DirectoryExists(path)) throw EDirectoryNotFoundException(msg::kPathNotFound);
  std::vector<String> files;
  ListNative(ToUtf8(path), path, files);
  return files;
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
  String folder = FromUtf8(value != nullptr && value[0] != 0 ? value : "/tmp");
  while (folder.size() > 1 && folder.back() == u'/') folder.pop_back();
  return folder;
}

String ModuleFileName() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw LastOSError();
    if (static_cast<size_t>(length) < buffer.size()) return FromUtf8(buffer.substr(0, static_cast<size_t>(length)));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace azip::rtl
