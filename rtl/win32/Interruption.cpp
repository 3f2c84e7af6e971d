// Interrupt clean-up on Windows: a console control handler that deletes the registered names and
// ends the process. It runs on a thread of its own while the others go on, so the files are opened
// shareable for deletion (fmTemporary): the deletion completes when the process's handles close.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "rtl/Interruption.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {
namespace {

constexpr size_t kPathCapacity = 32768;  // the longest path Windows takes, in UTF-16 units

// A slot is free (0), being filled or emptied (1), or armed (2): the handler reads armed ones only.
struct TSlot {
  std::atomic<int> state{0};
  wchar_t path[kPathCapacity];
};
TSlot slots[kInterruptSlots];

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
  for (TSlot& slot : slots)
    if (slot.state.load() == 2) DeleteFileW(slot.path);
  // Not ExitProcess: the other threads are still at work and may hold the locks it needs.
  TerminateProcess(GetCurrentProcess(), code);
  return TRUE;
}

}  // namespace

void RemoveTemporaryFilesOnInterrupt() {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

TRemovedOnInterrupt::TRemovedOnInterrupt(const String& path) : slot_(-1) {
  if (path.size() >= kPathCapacity) return;
  for (int i = 0; i < kInterruptSlots; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slots[i].path, win32::Wide(path), (path.size() + 1) * sizeof(wchar_t));
    slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

TRemovedOnInterrupt::~TRemovedOnInterrupt() {
  if (slot_ >= 0) slots[slot_].state.store(0);
}

}  // namespace azip::rtl
