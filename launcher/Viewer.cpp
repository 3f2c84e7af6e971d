#include "launcher/Viewer.h"

#include <objbase.h>
#include <shellapi.h>

#include "rtl/Files.h"
#include "rtl/win32/SystemLibrary.h"
#include "rtl/win32/Wide.h"

using namespace azip;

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

// ComApartment: COM initialised on this thread (single-threaded, no OLE 1 DDE) while it lives, as
// ShellExecuteEx asks. ole32 comes from the system folder at run time, like shell32; without it the
// shell is called all the same.
class ComApartment {
 public:
  ComApartment() {
    using Initialize = HRESULT(WINAPI*)(void*, DWORD);
    const auto initialize = rtl::win32::SystemFunction<Initialize>(L"ole32.dll", "CoInitializeEx");
    initialized_ = initialize && SUCCEEDED(initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  }
  ~ComApartment() {
    if (!initialized_) return;
    using Uninitialize = void(WINAPI*)();
    if (const auto uninitialize = rtl::win32::SystemFunction<Uninitialize>(L"ole32.dll", "CoUninitialize"))
      uninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialized_ = false;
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

void PrepareShell() {
  rtl::win32::SystemProcedure(L"shell32.dll", "ShellExecuteExW");
  rtl::win32::SystemProcedure(L"ole32.dll", "CoInitializeEx");
}

BOOL CALLBACK EnumWindowOfProcess(HWND Window, LPARAM Search) {
  auto* search = reinterpret_cast<TWINDOWPROCESSINFO*>(Search);
  DWORD owner = 0;
  GetWindowThreadProcessId(Window, &owner);
  if (owner != search->pid) return TRUE;
  search->handle = Window;
  return FALSE;
}

void RunAndWait(const String& ExePath, const String& Parameters, uint16_t ShowCommand, TStarted Started, void* context) {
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
    if (!shellExecute) return;
    bool started = false;
    {
      ComApartment apartment;  // some shell extensions and file associations need it
      started = shellExecute(&info) != FALSE;
    }
    if (!started) return;
    if (!info.hProcess) {  // started without a process of its own to wait for
      if (Started) Started(context, nullptr);
      return;
    }
    ProcessHandle process(info.hProcess);
    const DWORD pid = GetProcessId(process.Get());
    if (pid != 0) {
      AllowSetForegroundWindow(pid);
      BringForward(pid);
    }
    if (Started) Started(context, process.Get());
    WaitForSingleObject(process.Get(), INFINITE);
  } catch (...) {
    // Nothing to report: the caller goes on as after the viewer's end.
  }
}
