// SystemLibrary: system DLLs loaded from the system folder only.
//
// A program started from a downloads folder must never run a DLL planted beside it. Windows loads
// a few DLLs from its system folder whatever the search order (kernel32, user32, gdi32, advapi32,
// msvcrt); a program imports only those, calls RestrictDllSearchToSystem first thing, and reaches
// every other system DLL (shell32, comctl32, ...) through SystemProcedure. Windows only.
#pragma once

#include <windows.h>

namespace azip::rtl::win32 {

// RestrictDllSearchToSystem: every later load of a DLL by name, the dependencies of loaded DLLs
// included, searches the system folder only. Systems without the call keep their order; for them
// SystemProcedure loads by the full system path.
void RestrictDllSearchToSystem();

// SystemProcedure: `procedure` of the system DLL `library` (a file name such as L"shell32.dll"),
// loaded from the system folder on first use and kept loaded; null when either is missing (or, on a
// system without the search flags, when the name is 63 characters or longer).
FARPROC SystemProcedure(const wchar_t* library, const char* procedure);

// SystemFunction: SystemProcedure as a pointer of the function's type, e.g.
// SystemFunction<decltype(&ShellExecuteExW)>(L"shell32.dll", "ShellExecuteExW").
template <class Function>
Function SystemFunction(const wchar_t* library, const char* procedure) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(SystemProcedure(library, procedure)));
}

}  // namespace azip::rtl::win32
