#include "launcher/Viewer.h"

#include <shellapi.h>

#include "rtl/Files.h"
#include "ui/WinText.h"

namespace {

// ProcessHandle: closes the process handle on every way out.
class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE handle) : handle_(handle) {}
  ~ProcessHandle() { CloseHandle(handle_); }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

void BringForward(DWORD pid) {
  // Searched once, right after the start: a viewer without a window yet takes the foreground itself.
  TWINDOWPROCESSINFO search{pid, nullptr};
  EnumWindows(&EnumWindowOfProcess, reinterpret_cast<LPARAM>(&search));
  if (!search.handle) return;
  SetForegroundWindow(search.handle);
  SetActiveWindow(search.handle);
}

}  // namespace

BOOL CALLBACK EnumWindowOfProcess(HWND Window, LPARAM Search) {
  auto* search = reinterpret_cast<TWINDOWPROCESSINFO*>(Search);
  DWORD owner = 0;
  GetWindowThreadProcessId(Window, &owner);
  if (owner != search->pid) return TRUE;
  search->handle = Window;
  return FALSE;
}

void RunAndWait(const String& ExePath, const String& Parameters, uint16_t ShowCommand) {
  try {
    if (ExePath.empty() || !rtl::FileExists(ExePath)) return;
    const String folder = rtl::ExtractFileDir(ExePath);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = ui::W(ExePath);
    info.lpParameters = ui::W(Parameters);
    info.lpDirectory = ui::W(folder);
    info.nShow = ShowCommand;
    if (!ShellExecuteExW(&info)) return;
    if (!info.hProcess) return;  // started without a process of its own to wait for
    ProcessHandle process(info.hProcess);
    const DWORD pid = GetProcessId(process.Get());
    if (pid != 0) {
      AllowSetForegroundWindow(pid);
      BringForward(pid);
    }
    WaitForSingleObject(process.Get(), INFINITE);
  } catch (...) {
    // Nothing to report: the caller goes on as after the viewer's end.
  }
}
