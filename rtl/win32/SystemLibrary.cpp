#include "rtl/win32/SystemLibrary.h"

#include <string>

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
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    module = LoadLibraryExW((std::wstring(folder, length) + L"\\" + library).c_str(), nullptr,
                           LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module ? GetProcAddress(module, procedure) : nullptr;
}

}  // namespace azip::rtl::win32
