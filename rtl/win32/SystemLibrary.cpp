#include "rtl/win32/SystemLibrary.h"

#include <cstring>
#include <iterator>

namespace azip::rtl::win32 {

void RestrictDllSearchToSystem() {
  using SetDefaultDllDirectoriesProc = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesProc>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories) setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

FARPROC SystemProcedure(const wchar_t* library, const char* procedure) {
  // A side-by-side assembly of the manifest (common controls 6) still takes precedence here.
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system without the search flags (Vista, or 7 without its update): the full path, and the
    // DLL's own dependencies searched from the system folder, not from beside the program.
    wchar_t path[MAX_PATH + 64];  // the system folder, then the DLL's name
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    size_t nameLength = 0;
    while (library[nameLength] != 0) ++nameLength;
    if (length == 0 || length >= MAX_PATH || length + 1 + nameLength >= std::size(path)) return nullptr;
    path[length] = L'\\';
    std::memcpy(path + length + 1, library, (nameLength + 1) * sizeof(wchar_t));
    module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module ? GetProcAddress(module, procedure) : nullptr;
}

}  // namespace azip::rtl::win32
