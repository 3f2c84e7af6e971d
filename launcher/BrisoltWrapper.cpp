// BrisoltWrapper: the program entry. No command line is read: the package is the only input.
#include <windows.h>

#include "launcher/main.h"
#include "ui/Application.h"

namespace {

constexpr char16_t kApplicationTitle[] = u"Brisolt";

// Loads DLLs from the system folder only, so that none planted beside the executable (a downloads
// folder) is ever loaded. Systems without the call keep their own search order.
void RestrictDllSearchToSystem() {
  using SetDefaultDllDirectoriesProc = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto setDefaultDllDirectories =
      reinterpret_cast<SetDefaultDllDirectoriesProc>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories) setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RestrictDllSearchToSystem();
  ui::TApplication& application = ui::Application();
  try {
    application.Initialize();
    application.SetTitle(kApplicationTitle);
    // The main form gets no taskbar button of its own: the application window's button stands for it.
    application.CreateForm<TBrisoltExeWrapper>();
    application.Run();
  } catch (...) {
    application.HandleException();
  }
  // A worker may still be running (the window was closed during extraction): end the process here,
  // so that no thread outlives what it uses while the run-time shuts down.
  ExitProcess(0);
}
