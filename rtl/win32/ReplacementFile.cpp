// TReplacementFile's host half on Windows: ReplaceFileW where there is a file to replace, else
// MoveFileExW. Links are followed by the system (GetFinalPathNameByHandleW).
#include <windows.h>

#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Warnings.h"
#include "rtl/detail/Internal.h"
#include "rtl/detail/Replacement.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl::detail {

String FinalTarget(const String& path) {
  if (!IsLink(path)) return path;
  const HANDLE handle = CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return path;
  String final(32768, u'\0');
  const DWORD length = GetFinalPathNameByHandleW(handle, win32::WideBuffer(final), static_cast<DWORD>(final.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (length == 0 || length >= final.size()) return path;
  final.resize(length);
  // "\\?\C:\..." back to "C:\..."; "\\?\UNC\server\..." to "\\server\...".
  if (final.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\" + final.substr(7);
  if (final.rfind(u"\\\\?\\", 0) == 0) return final.substr(4);
  return final;
}

String NotARegularFile(const String& path) {
  const DWORD attributes = GetFileAttributesW(win32::Wide(path));
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return u"a folder";
  // Devices (NUL, CON, COM1) and pipes open as files do; their type tells them apart.
  const HANDLE handle = CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return String();
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  if (type == FILE_TYPE_CHAR) return u"a device";
  if (type == FILE_TYPE_PIPE) return u"a pipe";
  return String();
}

void TakeOverAttributes(TFileStream&, const String&) {}

void PutInPlace(const String& temporary, const String& replaced, const String& backup, bool& keepTemporary) {
  // Only a file is replaced so: a folder of that name must be refused as MoveFileExW refuses it
  // (Wine's ReplaceFileW would remove it).
  const DWORD attributes = GetFileAttributesW(win32::Wide(replaced));
  const bool isFile = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const TReplaceSteps steps{
      [](const String& path) { return GetFileAttributesW(win32::Wide(path)) != INVALID_FILE_ATTRIBUTES; },
      [](const String& from, const String& to) {
        return MoveFileExW(win32::Wide(from), win32::Wide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      },
      [](const String& path) { return DeleteFileW(win32::Wide(path)) != 0; },
      [] { return static_cast<unsigned long>(GetLastError()); }};
  if (!isFile) {
    // No file to replace: a plain move.
    if (!steps.Move(temporary, replaced)) throw FileCreateError(replaced, GetLastError());
    return;
  }
  // The backup keeps the old file under a name of ours while ReplaceFileW works, so that no failure
  // part-way loses it; it goes once the new file is in place.
  const bool replacedNow = ReplaceFileW(win32::Wide(replaced), win32::Wide(temporary), win32::Wide(backup),
                                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  const TReplaceRecovery recovery =
      RecoverReplace(replacedNow ? ERROR_SUCCESS : GetLastError(), temporary, replaced, backup, steps);
  if (!recovery.InPlace) {
    keepTemporary = recovery.KeepTemporary;
    throw EFCreateError(recovery.Message);
  }
  if (!recovery.Warning.empty()) Warn(recovery.Warning);
}

void SyncFolder(const String&) {}

}  // namespace azip::rtl::detail
