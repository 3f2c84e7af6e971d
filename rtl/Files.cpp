// The path functions that only look at text. On Windows "\" and "/" both separate and a drive's
// ':' ends a folder part too; elsewhere only "/" separates.
#include "rtl/Files.h"

#include "rtl/Exceptions.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// IsNameDelimiter: a character after which a file name starts.
bool IsNameDelimiter(char16_t c) { return IsPathDelimiter(c) || (kWindowsPaths && c == u':'); }

// LastNameDelimiter: the index of the last separator (or drive colon), or npos.
size_t LastNameDelimiter(const String& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsNameDelimiter(path[i - 1])) return i - 1;
  return String::npos;
}

}  // namespace

bool IsPathDelimiter(char16_t c) { return c == u'/' || (kWindowsPaths && c == u'\\'); }

bool HasInvalidPathChars(const String& path) {
  for (char16_t c : path) {
    if (c == 0) return true;
    if (kWindowsPaths && (c < 32 || c == u'"' || c == u'<' || c == u'>' || c == u'|')) return true;
  }
  return false;
}

String PathCombine(const String& base, const String& name) {
  if (HasInvalidPathChars(base) || HasInvalidPathChars(name)) detail::ThrowInvalidPathChars();
  if (base.empty()) return name;
  if (IsPathDelimiter(base.back())) return base + name;
  String joined;
  joined.reserve(base.size() + 1 + name.size());
  joined.append(base).push_back(PathDelim);
  joined.append(name);
  return joined;
}

String IncludeTrailingPathDelimiter(const String& path) {
  if (!path.empty() && IsPathDelimiter(path.back())) return path;
  return path + PathDelim;
}

String ExtractFileDir(const String& path) {
  const size_t last = LastNameDelimiter(path);
  if (last == String::npos) return String();
  // Drop the separator itself unless it is a root's own ("/", "C:\") or follows another delimiter.
  const bool keep = !IsPathDelimiter(path[last]) || last == 0 || IsNameDelimiter(path[last - 1]);
  return path.substr(0, keep ? last + 1 : last);
}

String ExtractFileName(const String& path) {
  const size_t last = LastNameDelimiter(path);
  return last == String::npos ? path : path.substr(last + 1);
}

}  // namespace azip::rtl

namespace azip::rtl {
namespace {

constexpr size_t kMaxDirectoryPath = 248;  // Windows' own limit for a folder path

// ForceExisting: makes `path` and its missing parents, one existence check for a folder that is
// there already.
void ForceExisting(const String& path) {
  if (path.empty()) return;
  // What lies beyond the host's longest path can never be made: only the part that fits is tried,
  // which also keeps the walk below linear in the length that fits.
  const size_t fits = detail::FittingPrefix(path);
  if (fits < path.size()) {
    size_t cut = fits;
    while (cut > 0 && !IsPathDelimiter(path[cut])) --cut;
    if (cut > 0) ForceExisting(path.substr(0, cut));
    return;
  }
  if (DirectoryExists(path)) return;
  // "a/b/" and "a//b//" name the folder "a/b"; ExtractFileDir keeps a separator that follows
  // another, so the trailing ones go here.
  size_t end = path.size();
  while (end > 0 && IsPathDelimiter(path[end - 1])) --end;
  const String folder = path.substr(0, end);
  if (folder.empty() || IsNameDelimiter(folder.back())) return;  // a root ("/", "C:\") is no folder to make
  if (folder.size() != path.size()) return ForceExisting(folder);
  const String parent = ExtractFileDir(folder);
  if (parent != folder) ForceExisting(parent);
  detail::CreateFolder(folder);
}

}  // namespace

void CheckFolderPath(const String& path) {
  if (HasInvalidPathChars(path)) detail::ThrowInvalidPathChars();
  if (kWindowsPaths && path.size() > kMaxDirectoryPath) throw EPathTooLongException(msg::kPathTooLong);
  detail::CheckPathFormat(path);
}

void ForceDirectories(const String& path) {
  CheckFolderPath(path);
  ForceExisting(path);
}

size_t HostPathFit(const String& path) { return detail::FittingPrefix(path); }

}  // namespace azip::rtl
