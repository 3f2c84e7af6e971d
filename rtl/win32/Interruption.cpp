// Interrupt clean-up on Windows: the console control handler, which runs on a thread of its own
// while the others go on, removes the registered files and ends the process. The files are opened
// shareable for deletion (fmShareDelete, fmTemporary), so the removal completes when the process's
// handles close.
#include <windows.h>

#include <atomic>

#include "rtl/Interruption.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

std::atomic<bool> removing{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  UINT code;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: code = 130; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: code = 129; break;
    default: return FALSE;
  }
  if (!removing.exchange(true)) detail::RemoveRegisteredFiles();
  // Not ExitProcess: the other threads are still at work and may hold the locks it needs.
  TerminateProcess(GetCurrentProcess(), code);
  return TRUE;
}

}  // namespace

void RemoveTemporaryFilesOnInterrupt() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  detail::EnableRemovalOnInterrupt();
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace azip::rtl
