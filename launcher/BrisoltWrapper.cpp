// BrisoltWrapper: the program entry. No command line is read: the package is the only input.
#include <windows.h>

#include "launcher/main.h"
#include "rtl/win32/SystemLibrary.h"

using namespace azip;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything loads a DLL by name: none planted beside the launcher (a downloads folder) may
  // ever load. The program imports only DLLs that Windows always takes from its system folder.
  rtl::win32::RestrictDllSearchToSystem();
  RunLauncher();
  // A worker may still be running (the window was closed during extraction): end the process here,
  // so that no thread outlives what it uses while the run-time shuts down.
  ExitProcess(0);
}
