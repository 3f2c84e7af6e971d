// Folders and file facts on Windows: "\" paths with drives, wide-character system calls.
#include <windows.h>

#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/StagedFile.h"
#include "rtl/detail/Internal.h"
#include "rtl/win32/HandleFacts.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {

// Answers questions about files and folders, and removes, lists or creates them, by direct Win32
// calls. DeleteTree and ListFilesRecursive both walk folders through ForEachEntry, which hands
// them one entry at a time, and neither enters a link to a folder met on the way. FileExists and
// DirectoryExists judge a link by its target, through TargetAttributes, while IsLink, DeleteTree
// and PathIsTaken look at the link itself. Handles and LocalAlloc memory sit in unique_ptr types
// with their own deleters, so early returns and exceptions release them. Some failures come back
// as false or an empty result, others as exceptions.
const char16_t PathDelim = u'\\';

namespace {

// Search handles must go to FindClose, not CloseHandle, hence two deleters. unique_ptr runs its
// deleter for any non-null pointer, and INVALID_HANDLE_VALUE is not null, so a failed open has to
// be release()d before the owner goes out of scope.
struct FindCloser {
  void operator()(HANDLE find) const { FindClose(find); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

bool IsDotOrDotDot(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }
bool IsDotOrDotDot(const wchar_t* name, size_t length) {
  return length >= 1 && length <= 2 && name[0] == L'.' && name[length - 1] == L'.';
}

bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// TargetAttributes: the attributes of what `path` names, links followed; INVALID_FILE_ATTRIBUTES
// when nothing is there.
DWORD TargetAttributes(const String& path) {
  // This call describes the link itself, so only a link needs the costlier open below to reach its
  // target.
  const DWORD attributes = GetFileAttributesW(win32::Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES || !IsLink(attributes)) return attributes;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Without
  // FILE_FLAG_OPEN_REPARSE_POINT the open goes through the link, so a link whose target is gone
  // fails here and counts as nothing there.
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
  // The find call above has already filled `data` with the first entry, so the test comes last.
  // `continue` jumps to that test and so still moves on to the next entry.
  do {
    if (IsDotOrDotDot(data.cFileName)) continue;
    const String name = win32::FromWide(data.cFileName);
    visit(IncludeTrailingPathDelimiter(folder) + name, data);
  } while (FindNextFileW(find.get(), &data));
}

// Tree removal. Every entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and shared for
// reading and writing but never for deletion: while the handle is open nobody renames or replaces
// the entry, so what the handle was checked to be is what the next step works on.
constexpr DWORD kPinnedShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kAsItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr size_t kListingBufferBytes = 16 << 10;

OwnedHandle OpenAsItself(const String& path, DWORD access, DWORD share = kPinnedShare) {
  OwnedHandle handle{CreateFileW(win32::Wide(path), access, share, nullptr, OPEN_EXISTING, kAsItself, nullptr)};
  if (handle.get() == INVALID_HANDLE_VALUE) handle.release();
  return handle;
}

// TPinnedEntry: an entry opened as itself, with what its handle says of it.
struct TPinnedEntry {
  OwnedHandle Handle;
  BY_HANDLE_FILE_INFORMATION Info{};
  String Final;  // the system's resolved path of it
  TFileIdentity Identity() const {
    return {Info.dwVolumeSerialNumber, (uint64_t{Info.nFileIndexHigh} << 32) | Info.nFileIndexLow};
  }
  bool IsRealFolder() const { return IsFolder(Info.dwFileAttributes) && !IsLink(Info.dwFileAttributes); }
};

// PinEntry: `entry` opened at `path`; false when it cannot be (the entry may hold a handle then).
bool PinEntry(const String& path, TPinnedEntry& entry) {
  constexpr DWORD kAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  entry.Handle = OpenAsItself(path, DELETE | kAccess);
  // A folder some process works in (its current folder) cannot be opened for deletion, but it is
  // still pinned, and its entries can go.
  if (!entry.Handle && GetLastError() == ERROR_SHARING_VIOLATION) entry.Handle = OpenAsItself(path, kAccess);
  if (!entry.Handle || !GetFileInformationByHandle(entry.Handle.get(), &entry.Info)) return false;
  entry.Final = win32::FinalPath(entry.Handle.get());
  return !entry.Final.empty();
}

// EntryNames: the names in the folder, each ended by a NUL (which no name holds), listed through a
// handle of its own (the pinned one has no right to list), which must be the same folder. It shares
// deletion with the pinned handle, which alone keeps everyone else from it.
std::optional<String> EntryNames(const TPinnedEntry& folder) {
  OwnedHandle listing = OpenAsItself(folder.Final, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     kPinnedShare | FILE_SHARE_DELETE);
  BY_HANDLE_FILE_INFORMATION info;
  if (!listing || !GetFileInformationByHandle(listing.get(), &info) || info.nFileIndexHigh != folder.Info.nFileIndexHigh ||
      info.nFileIndexLow != folder.Info.nFileIndexLow || info.dwVolumeSerialNumber != folder.Info.dwVolumeSerialNumber)
    return std::nullopt;
  String names;
  TBytes buffer(kListingBufferBytes);  // the allocator's alignment
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(listing.get(), kind, buffer.data(), kListingBufferBytes)) {
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      const size_t length = item->FileNameLength / sizeof(wchar_t);
      if (!IsDotOrDotDot(item->FileName, length))
        names.append(reinterpret_cast<const char16_t*>(item->FileName), length).push_back(u'\0');
      if (item->NextEntryOffset == 0) break;
      bytes += item->NextEntryOffset;
    }
  }
  if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
  return names;
}

// InFolder: `folder`, a separator, `name`.
String InFolder(const String& folder, std::u16string_view name) {
  String path(folder);
  path.push_back(u'\\');
  path.append(name.data(), name.size());
  return path;
}

bool KeepGoing(const TTreeRemoval& how) { return how.Deadline == 0 || MonotonicMs() < how.Deadline; }
void CallHook(const TTreeRemoval& how, TRemovalPoint point, const String& path) {
  if (how.Hook) how.Hook(how.HookContext, point, path);
}

// RemovePinned: the entry and, for a real folder, everything below it; true when it goes once
// `entry`'s handle is closed (each child's is closed before its folder goes). `shown` is its path
// as the caller spelt it, for the hook.
bool RemovePinned(TPinnedEntry& entry, const String& shown, const TTreeRemoval& how) {
  if (entry.IsRealFolder()) {
    const std::optional<String> names = EntryNames(entry);
    if (!names) return false;
    bool emptied = true;
    for (size_t at = 0, end; at < names->size(); at = end + 1) {
      end = names->find(u'\0', at);
      const std::u16string_view name(names->data() + at, end - at);
      if (!KeepGoing(how)) return false;
      const String childShown = InFolder(shown, name);
      const String expected = InFolder(entry.Final, name);
      CallHook(how, rpOpening, childShown);
      TPinnedEntry child;
      if (!PinEntry(expected, child)) {
        emptied = false;
        continue;
      }
      // A host link that Wine shows as what it leads to resolves elsewhere; deleting through it would
      // delete its target, so it stays.
      if (!win32::SamePathText(child.Final, expected)) {
        emptied = false;
        continue;
      }
      CallHook(how, rpChecked, childShown);
      if (!RemovePinned(child, childShown, how)) emptied = false;
    }
    if (!emptied) return false;
  }
  // Read-only blocks deletion: cleared through the handle, once the entry is known for what it is.
  if (entry.Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    const DWORD kept = entry.Info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(entry.Handle.get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(entry.Handle.get(), FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

bool NothingAt(const String& path) {
  if (GetFileAttributesW(win32::Wide(path)) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Appends to the one vector shared by the whole recursion. A link to a file is listed like a file;
// a link to a folder is neither listed nor entered, so a link back to a parent cannot make the
// walk endless.
void ListFolder(const String& folder, std::vector<String>& files) {
  ForEachEntry(folder, [&files](const String& entry, const WIN32_FIND_DATAW& data) {
    if (!IsFolder(data.dwFileAttributes)) {
      files.push_back(entry);
    } else if (!IsLink(data.dwFileAttributes)) {
      ListFolder(entry, files);
    }
  });
}

String WithoutTrailingDelimiter(String path) {
  // A root keeps its separator: "C:\" stays, "C:\Temp\" loses it.
  while (path.size() > 1 && IsPathDelimiter(path.back()) && path[path.size() - 2] != u':') path.pop_back();
  return path;
}

}  // namespace

namespace detail {

// A colon is accepted only as the second character after a letter: "C:\a" passes, while "1:\a" and
// "C:\a:b" throw. A path that names a drive must then name one that exists; a path without a drive
// skips that test.
void CheckPathFormat(const String& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u':' && !(i == 1 && IsDriveLetter(path[0]))) throw ENotSupportedException(msg::kPathFormatNotSupported);
  }
  if (path.size() >= 2 && path[1] == u':') {
    // GetDriveTypeW wants a root with its backslash, so "c:file" is checked as "c:\".
    const wchar_t root[] = {static_cast<wchar_t>(path[0]), L':', L'\\', 0};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) throw EDirectoryNotFoundException(msg::kDriveNotFound);
  }
}

void CreateFolder(const String& path) { CreateDirectoryW(win32::Wide(path), nullptr); }

size_t FittingPrefix(const String& path) { return path.size(); }

// Links are not followed, so a link with a missing target still counts as taken: its name is in
// use.
bool PathIsTaken(const String& path) { return GetFileAttributesW(win32::Wide(path)) != INVALID_FILE_ATTRIBUTES; }

// Leaves the attributes alone, unlike the helper of the same name above, so a read-only file
// stays.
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

TFolderMade MakeFolder(const String& path) {
  if (CreateDirectoryW(win32::Wide(path), nullptr)) return TFolderMade::Created;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return TFolderMade::Failed;
  const DWORD attributes = GetFileAttributesW(win32::Wide(path));
  return attributes != INVALID_FILE_ATTRIBUTES && IsLink(attributes) ? TFolderMade::Link : TFolderMade::Existed;
}

void RemoveEmptyFolder(const String& path) { RemoveDirectoryW(win32::Wide(path)); }

bool PassesThroughLink(const String& base, const String& relative) {
  for (size_t end = 0; end < relative.size(); ++end) {
    const bool partEnds = end + 1 == relative.size() || IsPathDelimiter(relative[end + 1]);
    if (IsPathDelimiter(relative[end]) || !partEnds) continue;
    const String prefix = PathCombine(base, relative.substr(0, end + 1));
    if (IsLink(prefix)) return true;
    if (!detail::PathIsTaken(prefix)) return false;
  }
  return false;
}

bool IsLink(const String& path) {
  // The trailing separator is dropped first, so that "link\" asks about the link and not about the
  // folder behind it.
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
  // Joins the two 32-bit halves of the file index: high 1 and low 2 give 0x100000002. The index is
  // unique only within a volume, so the serial number goes with it.
  return TFileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool CreateDirectoryPrivate(const String& path) {
  // A protected DACL with one entry: the current user, full control, inherited by everything below.
  const win32::TTokenSid user(TokenUser);
  if (!user.Get()) return false;
  alignas(8) BYTE acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user.Get());
  if (!InitializeAcl(reinterpret_cast<PACL>(acl), aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, user.Get()))
    return false;
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  return CreateDirectoryW(win32::Wide(path), &security) != 0;
}

bool RemoveTree(const String& path, const TTreeRemoval& how) {
  if (path.empty()) return true;
  const String target = WithoutTrailingDelimiter(path);
  CallHook(how, rpOpening, target);
  TPinnedEntry entry;
  if (!PinEntry(target, entry)) return NothingAt(target);
  if (how.Expected && entry.Identity() != *how.Expected) return false;
  // The entry must resolve to itself: below its folder's resolved path, under its own name.
  const String parent = ExtractFileDir(target);
  OwnedHandle parentHandle{CreateFileW(parent.empty() ? L"." : win32::Wide(parent), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (parentHandle.get() == INVALID_HANDLE_VALUE) {
    parentHandle.release();
    return false;
  }
  String parentFinal = win32::FinalPath(parentHandle.get());
  parentHandle.reset();
  if (!parentFinal.empty() && parentFinal.back() == u'\\') parentFinal.pop_back();  // a root's own separator
  const std::u16string_view final = entry.Final;
  const size_t separator = final.find_last_of(u'\\');
  if (parentFinal.empty() || separator == String::npos || !win32::SamePathText(final.substr(0, separator), parentFinal) ||
      !win32::SamePathText(final.substr(separator + 1), ExtractFileName(target)))
    return false;
  CallHook(how, rpChecked, target);
  RemovePinned(entry, target, how);
  entry.Handle.reset();  // the last handle: what was marked for deletion goes now
  return NothingAt(target);
}

void DeleteTree(const String& path) { RemoveTree(path); }

std::vector<String> ListFilesRecursive(const String& path) {
  // DirectoryExists follows links, so `path` itself may be a link to a folder, though links below
  // it are not entered.
  if (!DirectoryExists(path)) throw EDirectoryNotFoundException(msg::kPathNotFound);
  std::vector<String> files;
  ListFolder(path, files);
  return files;
}

uint64_t MonotonicMs() { return GetTickCount64(); }

uint32_t NowDos() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return detail::DosDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

String TempFolder() {
  wchar_t shortPath[MAX_PATH + 1];
  const DWORD shortLength = GetTempPathW(MAX_PATH + 1, shortPath);
  if (shortLength == 0 || shortLength > MAX_PATH) ThrowLastOSError();
  String folder = win32::FromWide(shortPath, shortLength);
  const DWORD longLength = GetLongPathNameW(shortPath, nullptr, 0);
  if (longLength > 0) {
    String longPath(longLength, u'\0');
    const DWORD written = GetLongPathNameW(shortPath, win32::WideBuffer(longPath), longLength);
    if (written > 0 && written < longLength) {
      longPath.resize(written);
      folder = std::move(longPath);
    }
  }
  return WithoutTrailingDelimiter(folder);
}

String ModuleFileName() {
  String path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, win32::WideBuffer(path), static_cast<DWORD>(path.size()));
    if (length == 0) ThrowLastOSError();
    const bool fits = length < path.size();
    path.resize(fits ? length : path.size() * 2);
    if (fits) return path;
  }
}

}  // namespace azip::rtl
