// FolderTree on Windows: names are UTF-16; reparse points (symbolic links, junctions) are links.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/FolderTree.h"
#include "rtl/detail/Internal.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {
namespace {

// Lists one folder's entries through a find handle and answers questions about single paths:
// facts, resolved path, and DOS time from Unix seconds. Listing classes a link by its reparse tag
// without opening it, while PathFacts and ResolvedPath go through OpenFollowing, so they describe
// what a link leads to. Listing failures throw; a path that cannot be opened gives default facts,
// nullopt or an empty string instead.
struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;  // 100 ns units from 1601 to 1970

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ShownName: the name with each unpaired surrogate as \uHHHH; false in `text` when there was one.
String ShownName(const String& name, bool& text) {
  String shown;
  text = true;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (IsHighSurrogate(c) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      shown += c;
      shown += name[++i];
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      shown += FromUtf8(hex);
      text = false;
    } else {
      shown += c;
    }
  }
  return shown;
}

// Access 0 is enough for the metadata asked here, and the backup flag is what lets a folder be
// opened. Without the open-reparse-point flag, the system follows links.
OwnedHandle OpenFollowing(const String& path) {
  OwnedHandle handle{CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  // A unique_ptr counts only null as empty, so the invalid handle value is dropped; callers can
  // then test the handle with ! and CloseHandle never gets it.
  if (handle.get() == INVALID_HANDLE_VALUE) handle.release();
  return handle;
}

[[noreturn]] void ThrowUnreadable(const String& folder, DWORD code) {
  throw EOSError(u"Cannot read folder \"" + folder + u"\". " + SysErrorMessage(code), code);
}

}  // namespace

std::vector<TTreeEntry> ListFolderEntries(const String& folder) {
  WIN32_FIND_DATAW data;
  const String pattern = IncludeTrailingPathDelimiter(folder) + u"*";
  std::unique_ptr<void, FindCloser> find{FindFirstFileW(win32::Wide(pattern), &data)};
  std::vector<TTreeEntry> entries;
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return entries;  // a drive's empty root has no "." either
    ThrowUnreadable(folder, code);
  }
  do {
    const String name = win32::FromWide(data.cFileName);
    // In a do-while, continue still runs the FindNextFileW condition, so skipping these two names
    // moves on to the next entry.
    if (name == u"." || name == u"..") continue;
    TTreeEntry entry;
    entry.Name = ShownName(name, entry.NameIsText);
    const DWORD attributes = data.dwFileAttributes;
    // dwReserved0 holds a reparse tag only when the attribute is set, hence the order of the
    // tests. Reparse points with other tags count as plain folders or files.
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    // The link test comes first because a junction carries the directory attribute too.
    entry.Kind = link ? tkLink : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? tkFolder : tkFile;
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find.get(), &data));
  // The loop also ends when a read fails part-way; the error code tells that from the normal end,
  // so a partial list is not returned as complete.
  if (GetLastError() != ERROR_NO_MORE_FILES) ThrowUnreadable(folder, GetLastError());
  return entries;
}

TPathFacts PathFacts(const String& path) {
  TPathFacts facts;
  const OwnedHandle handle = OpenFollowing(path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || !GetFileInformationByHandle(handle.get(), &info)) return facts;
  facts.Exists = true;
  facts.IsFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.IsFile = !facts.IsFolder && GetFileType(handle.get()) == FILE_TYPE_DISK;
  // The high half is widened before the shift: high 1 and low 5 give 4294967301.
  facts.Size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  const auto written = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                            info.ftLastWriteTime.dwLowDateTime);
  facts.ModifiedUnix = (written - kUnixEpochAsFileTime) / 10000000;
  facts.Identity = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return facts;
}

std::optional<String> ResolvedPath(const String& path) {
  const OwnedHandle handle = OpenFollowing(path);
  if (!handle) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    // On success the length leaves out the NUL, so it is below the buffer size; when the buffer is
    // too small it is the size needed, and the loop asks again.
    if (length < buffer.size()) {
      String resolved = win32::FromWide(buffer.data(), length);
      // The UNC form is tested first because the shorter prefix matches it too: \\?\UNC\srv\share
      // loses 8 characters and becomes \\srv\share, while \\?\C:\a becomes C:\a.
      if (resolved.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + resolved.substr(8);
      if (resolved.rfind(u"\\\\?\\", 0) == 0) return resolved.substr(4);
      return resolved;
    }
    buffer.resize(length + 1);
  }
}

String LinkText(const String& path) {
  const std::optional<String> resolved = ResolvedPath(path);
  return resolved ? *resolved : String();
}

uint32_t DosTimeOf(int64_t unixSeconds, bool utc) {
  const auto ticks = static_cast<uint64_t>(unixSeconds * 10000000 + kUnixEpochAsFileTime);
  const FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal, local;
  // A time before 1601 makes the tick count negative, which as unsigned has its top bit set; the
  // system refuses that, and the result falls back to the start of 1980.
  if (!FileTimeToSystemTime(&when, &universal)) return detail::DosDateTime(1980, 1, 1, 0, 0, 0);
  if (utc) return detail::DosDateTime(universal.wYear, universal.wMonth, universal.wDay, universal.wHour,
                                      universal.wMinute, universal.wSecond);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) return detail::DosDateTime(1980, 1, 1, 0, 0, 0);
  return detail::DosDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

}  // namespace azip::rtl
