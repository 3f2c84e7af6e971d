// FolderTree on POSIX: names are bytes, taken as UTF-8 where they are.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/FolderTree.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

// Lists one folder level at a time and collects the facts about single paths. ListFolderEntries
// decodes each name as UTF-8; a name that fails goes through ShownName to become displayable text
// and is marked as not being text, so that no path is built from it. Entries are classified
// without following links, whereas PathFacts and ResolvedPath follow them and LinkText returns
// what the link itself holds.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// ShownName: the bytes as text, each byte outside valid UTF-8 as \xHH.
String ShownName(std::string_view bytes) {
  String shown;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t length = 1;
    const auto lead = static_cast<uint8_t>(bytes[i]);
    // The lead byte gives the length to try; Utf8Decode then judges the sequence. For the bytes
    // "a", FF, "b", FF asks for 4 where 2 are left, so it is shown escaped and the result is
    // a\xFFb.
    if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + length <= bytes.size()) {
      try {
        shown += Utf8Decode(reinterpret_cast<const uint8_t*>(bytes.data() + i), length);
        i += length;
        continue;
      } catch (const EEncodingError&) {
      }
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", lead);
    shown += FromUtf8(hex);
    // Only the bad byte is passed over, so a valid sequence starting right after it is still
    // decoded.
    ++i;
  }
  return shown;
}

}  // namespace

std::vector<TTreeEntry> ListFolderEntries(const String& folder) {
  std::unique_ptr<DIR, DirCloser> dir{::opendir(ToUtf8(folder).c_str())};
  if (!dir)
    throw EOSError(u"Cannot read folder \"" + folder + u"\". " + SysErrorMessage(static_cast<unsigned long>(errno)),
                   static_cast<unsigned long>(errno));
  std::vector<TTreeEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each pass because the calls below may set it.
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (!found) {
      if (errno != 0)
        throw EOSError(u"Cannot read folder \"" + folder + u"\". " + SysErrorMessage(static_cast<unsigned long>(errno)),
                       static_cast<unsigned long>(errno));
      break;
    }
    const std::string_view raw(found->d_name);
    if (raw == "." || raw == "..") continue;
    TTreeEntry entry;
    try {
      entry.Name = Utf8Decode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    } catch (const EEncodingError&) {
      entry.Name = ShownName(raw);
      entry.NameIsText = false;
    }
    // An escaped name does not lead back to its file, so lstat is not tried and Kind keeps its
    // initial value, as it does when lstat fails.
    if (entry.NameIsText) {
      struct stat st;
      const std::string path = ToUtf8(PathCombine(folder, entry.Name));
      if (::lstat(path.c_str(), &st) == 0)
        entry.Kind = S_ISLNK(st.st_mode) ? tkLink : S_ISDIR(st.st_mode) ? tkFolder : S_ISREG(st.st_mode) ? tkFile : tkOther;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

TPathFacts PathFacts(const String& path) {
  TPathFacts facts;
  struct stat st;
  if (::stat(ToUtf8(path).c_str(), &st) != 0) return facts;
  facts.Exists = true;
  facts.IsFolder = S_ISDIR(st.st_mode);
  facts.IsFile = S_ISREG(st.st_mode);
  facts.Size = st.st_size;
  facts.ModifiedUnix = st.st_mtime;
  facts.Identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return facts;
}

std::optional<String> ResolvedPath(const String& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved{::realpath(ToUtf8(path).c_str(), nullptr), &std::free};
  if (!resolved) return std::nullopt;
  return FromUtf8(resolved.get());
}

String LinkText(const String& path) {
  char text[PATH_MAX];
  const ssize_t length = ::readlink(ToUtf8(path).c_str(), text, sizeof text);
  // readlink adds no NUL, so the returned length marks the end. A path that is no link gives an
  // empty text.
  return length > 0 ? FromUtf8(std::string_view(text, static_cast<size_t>(length))) : String();
}

uint32_t DosTimeOf(int64_t unixSeconds, bool utc) {
  const auto when = static_cast<time_t>(unixSeconds);
  struct tm parts;
  if ((utc ? ::gmtime_r(&when, &parts) : ::localtime_r(&when, &parts)) == nullptr)
    return detail::DosDateTime(1980, 1, 1, 0, 0, 0);
  return detail::DosDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                             parts.tm_sec);
}

}  // namespace azip::rtl
