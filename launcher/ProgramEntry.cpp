// ProgramEntry: the program's start, in place of the C run-time's (about 8 KB with what only it
// uses: command-line parsing, pseudo-relocations, section lookup, TLS callbacks, an exception
// filter, the math error hook). Linked with ProgramEntry.startfiles, which leaves the run-time's start
// object out and keeps the frame-table objects first and last (see ProgramEntry.cmake).
//
// What the run-time's start did, and where it went:
// - static constructors (the frame table's registration among them): __main, below, before
//   anything can throw;
// - atexit: the run-time's own table (msvcrt's _onexit), run by exit;
// - the error reporting kind (a message box, not the console, should the program abort):
//   __set_app_type;
// - the command line (__getmainargs) and the environment: WinMain reads neither, and the program
//   has no main;
// - pseudo-relocations: none may exist, the link refuses to auto-import data (ProgramEntry.cmake);
// - TLS callbacks: the program has no native thread-local data, and the C++ run-time's per-thread
//   state is in fiber-local storage (SmallRuntime.cpp), freed by a callback of its own; emulated
//   TLS, should it come back, works without them but keeps its blocks until the process ends;
// - the FPU control word: the program's floating point (progress positions, hash table sizes)
//   needs rounding to nearest and masked exceptions, which Windows gives every thread. The C
//   run-time set every thread to 64-bit precision; Windows' 53 bits give the same results here
//   (a quotient of integers below 2^31 is never within 2^-53 of a half without being one).
#include <windows.h>

#include <cstdlib>

extern "C" {
void __main();                  // runs the .ctors list (libmingw32)
void __set_app_type(int kind);  // msvcrt

// The thread library hands the run-time each key's thread-exit destructor (emulated TLS frees a
// thread's blocks with one). The run-time's TLS callback would run them; without it none is kept.
// Kept whatever link-time optimisation concludes: the library's reference is resolved after that.
__attribute__((used)) int __mingwthr_key_dtor(DWORD, void (*)(void*)) { return 0; }

int __cdecl atexit(void (*function)()) {
  return _onexit(reinterpret_cast<_onexit_t>(function)) == nullptr ? -1 : 0;
}

// The command line after the program's name, as WinMain is given it.
static char* CommandTail() {
  char* at = GetCommandLineA();
  for (bool quoted = false; *at > ' ' || (*at != 0 && quoted); ++at)
    if (*at == '"') quoted = !quoted;
  while (*at != 0 && *at <= ' ') ++at;
  return at;
}

// The image's entry. Windows gives an executable's entry 4-byte stack alignment only.
[[noreturn]] __attribute__((used, externally_visible, force_align_arg_pointer)) void ProgramEntry() {
  constexpr int kGuiApplication = 2;
  __set_app_type(kGuiApplication);
  __main();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
  std::exit(WinMain(GetModuleHandleW(nullptr), nullptr, CommandTail(), show));
}
}
