// TReplacementFile's host half on Windows: ReplaceFileW where there is a file to replace, else
// MoveFileExW. Links are followed by the system (GetFinalPathNameByHandleW).
#include <windows.h>

#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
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

void TakeOverAttributes(TFileStream&, const String&) {}

void PutInPlace(const String& temporary, const String& replaced) {
  // Only a file is replaced so: a folder of that name must be refused as MoveFileExW refuses it
  // (Wine's ReplaceFileW would remove it).
  const DWORD attributes = GetFileAttributesW(win32::Wide(replaced));
  const bool isFile = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (isFile && ReplaceFileW(win32::Wide(replaced), win32::Wide(temporary), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr))
    return;
  // No file to replace, another volume, or a file system without it: a plain move, which also
  // puts right a ReplaceFileW that got half-way (the replaced file gone, the new one not renamed).
  if (!MoveFileExW(win32::Wide(temporary), win32::Wide(replaced), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw FileCreateError(replaced, GetLastError());
}

void SyncFolder(const String&) {}

}  // namespace azip::rtl::detail
