#include "launcher/Viewer.h"

#include <shellapi.h>

#include "rtl/Files.h"
#include "rtl/win32/SystemLibrary.h"
#include "rtl/win32/Wide.h"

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
    info.lpFile = rtl::win32::Wide(ExePath);
    info.lpParameters = rtl::win32::Wide(Parameters);
    info.lpDirectory = rtl::win32::Wide(folder);
    info.nShow = ShowCommand;
    // shell32 is loaded from the system folder only, never from beside the launcher.
    const auto shellExecute = rtl::win32::SystemFunction<decltype(&ShellExecuteExW)>(L"shell32.dll", "ShellExecuteExW");
    if (!shellExecute || !shellExecute(&info)) return;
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
