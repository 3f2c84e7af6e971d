// Folders and file facts on Windows: "\" paths with drives, wide-character system calls.
#include <windows.h>

#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/StagedFile.h"
#include "rtl/detail/Internal.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {

const char16_t PathDelim = u'\\';

namespace {

struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

bool IsDotOrDotDot(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }

bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// TargetAttributes: the attributes of what `path` names, links followed; INVALID_FILE_ATTRIBUTES
// when nothing is there.
DWORD TargetAttributes(const String& path) {
  const DWORD attributes = GetFileAttributesW(win32::Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || !IsLink(attributes)) return attributes;
  OwnedHandle handle{CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (handle.get() == INVALID_HANDLE_VALUE) {
    handle.release();
    return INVALID_FILE_ATTRIBUTES;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

// ForEachEntry: calls `visit(fullPath, findData)` for each entry of `folder` but "." and "..".
template <typename Visit>
void ForEachEntry(const String& folder, Visit visit) {
  WIN32_FIND_DATAW data;
  const String pattern = IncludeTrailingPathDelimiter(folder) + u"*";
  FindHandle find{FindFirstFileExW(win32::Wide(pattern), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH)};
  if (find.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Windows Vista knows neither the basic information level nor the large fetch.
    find.release();
    find.reset(FindFirstFileExW(win32::Wide(pattern), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0));
  }
  if (find.get() == INVALID_HANDLE_VALUE) {
    find.release();
    return;
  }
  do {
    if (IsDotOrDotDot(data.cFileName)) continue;
    const String name = win32::FromWide(data.cFileName);
    visit(IncludeTrailingPathDelimiter(folder) + name, data);
  } while (FindNextFileW(find.get(), &data));
}

void RemoveFile(const String& path) {
  SetFileAttributesW(win32::Wide(path), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(win32::Wide(path));
}

void RemoveFolderTree(const String& path) {
  ForEachEntry(path, [](const String& entry, const WIN32_FIND_DATAW& data) {
    if (IsFolder(data.dwFileAttributes) && !IsLink(data.dwFileAttributes)) {
      RemoveFolderTree(entry);
    } else if (IsFolder(data.dwFileAttributes)) {  // a link to a folder: remove the link only
      SetFileAttributesW(win32::Wide(entry), FILE_ATTRIBUTE_NORMAL);
      RemoveDirectoryW(win32::Wide(entry));
    } else {
      RemoveFile(entry);
    }
  });
  SetFileAttributesW(win32::Wide(path), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(win32::Wide(path));
}

void ListFolder(const String& folder, std::vector<String>& files) {
  ForEachEntry(folder, [&files](const String& entry, const WIN32_FIND_DATAW& data) {
    if (!IsFolder(data.dwFileAttributes)) {
      files.push_back(entry);
    } else if (!IsLink(data.dwFileAttributes)) {
      ListFolder(entry, files);
    }
  });
}

// CurrentUserSid: a copy of the process token's user SID, or nothing.
std::unique_ptr<void, LocalFreer> CurrentUserSid() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return nullptr;
  OwnedHandle token{rawToken};
  DWORD needed = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  if (needed == 0) return nullptr;
  std::unique_ptr<void, LocalFreer> info{LocalAlloc(LPTR, needed)};
  if (!info || !GetTokenInformation(token.get(), TokenUser, info.get(), needed, &needed)) return nullptr;
  const PSID sid = static_cast<TOKEN_USER*>(info.get())->User.Sid;
  const DWORD length = GetLengthSid(sid);
  std::unique_ptr<void, LocalFreer> copy{LocalAlloc(LPTR, length)};
  if (!copy || !CopySid(length, copy.get(), sid)) return nullptr;
  return copy;
}

String WithoutTrailingDelimiter(String path) {
  // A root keeps its separator: "C:\" stays, "C:\Temp\" loses it.
  while (path.size() > 1 && IsPathDelimiter(path.back()) && path[path.size() - 2] != u':') path.pop_back();
  return path;
}

}  // namespace

namespace detail {

void CheckPathFormat(const String& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u':' && !(i == 1 && IsDriveLetter(path[0]))) throw ENotSupportedException(msg::kPathFormatNotSupported);
  }
  if (path.size() >= 2 && path[1] == u':') {
    const wchar_t root[] = {static_cast<wchar_t>(path[0]), L':', L'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) throw EDirectoryNotFoundException(msg::kDriveNotFound);
  }
}

void CreateFolder(const String& path) { CreateDirectoryW(win32::Wide(path), nullptr); }

bool PathIsTaken(const String& path) { return GetFileAttributesW(win32::Wide(path)) != INVALID_FILE_ATTRIBUTES; }

void RemoveFile(const String& path) { DeleteFileW(win32::Wide(path)); }

}  // namespace detail

// No MOVEFILE_WRITE_THROUGH: it matters only for a copy across volumes, which a file staged in its
// own folder never needs.
void MoveFileOver(const String& from, const String& to) {
  if (!MoveFileExW(win32::Wide(from), win32::Wide(to), MOVEFILE_REPLACE_EXISTING))
    throw detail::FileCreateError(to, GetLastError());
}

bool FileExists(const String& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !IsFolder(attributes);
}

bool DirectoryExists(const String& path) {
  const DWORD attributes = TargetAttributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && IsFolder(attributes);
}

bool IsLink(const String& path) {
  const DWORD attributes = GetFileAttributesW(win32::Wide(WithoutTrailingDelimiter(path)));
  return attributes != INVALID_FILE_ATTRIBUTES && IsLink(attributes);
}

std::optional<TFileIdentity> FileIdentity(const String& path) {
  // No data access asked: share modes guard data access only, so a file held unshared answers too.
  OwnedHandle handle{CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (handle.get() == INVALID_HANDLE_VALUE) {
    handle.release();
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  return TFileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool CreateDirectoryPrivate(const String& path) {
  // A protected DACL with one entry: the current user, full control, inherited by everything below.
  const auto sid = CurrentUserSid();
  if (!sid) return false;
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid.get());
  std::unique_ptr<void, LocalFreer> acl{LocalAlloc(LPTR, aclSize)};
  if (!acl || !InitializeAcl(static_cast<PACL>(acl.get()), aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(static_cast<PACL>(acl.get()), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, sid.get()))
    return false;
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, static_cast<PACL>(acl.get()), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  return CreateDirectoryW(win32::Wide(path), &security) != 0;
}

void DeleteTree(const String& path) {
  if (path.empty()) return;
  const String target = WithoutTrailingDelimiter(path);
  const DWORD attributes = GetFileAttributesW(win32::Wide(target));
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!IsFolder(attributes)) {
    RemoveFile(target);
  } else if (IsLink(attributes)) {
    SetFileAttributesW(win32::Wide(target), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(win32::Wide(target));
  } else {
    RemoveFolderTree(target);
  }
}

std::vector<String> ListFilesRecursive(const String& path) {
  if (!DirectoryExists(path)) throw EDirectoryNotFoundException(msg::kPathNotFound);
  std::vector<String> files;
  ListFolder(path, files);
  return files;
}

uint32_t NowDos() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return detail::DosDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

String TempFolder() {
  wchar_t shortPath[MAX_PATH + 1];
  const DWORD shortLength = GetTempPathW(MAX_PATH + 1, shortPath);
  if (shortLength == 0 || shortLength > MAX_PATH) throw LastOSError();
  String folder = win32::FromWide(shortPath, shortLength);
  const DWORD longLength = GetLongPathNameW(shortPath, nullptr, 0);
  if (longLength > 0) {
    std::wstring longPath(longLength, L'\0');
    const DWORD written = GetLongPathNameW(shortPath, longPath.data(), longLength);
    if (written > 0 && written < longLength) folder = win32::FromWide(longPath.data(), written);
  }
  return WithoutTrailingDelimiter(folder);
}

String ModuleFileName() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw LastOSError();
    if (length < buffer.size()) return win32::FromWide(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace azip::rtl
