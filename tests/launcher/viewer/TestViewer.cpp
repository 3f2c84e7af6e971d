// Test viewer: the stand-in for the presentation viewer that the launcher starts, for the
// launcher's end-to-end tests. It writes down how it was started and then behaves as told.
//
// Settings, lines `key=value`, come from viewer.cfg beside the program and then from the file named
// by the environment variable TESTVIEWER_CFG (later lines win):
//   report=PATH          append `key=value` lines (UTF-8) to PATH: exe, cmdline, cwd, pid, then events
//   window_after_ms=N    show a window N ms after the start
//   exit_after_ms=N      exit N ms after the start (with neither this nor wait_for: exit at once)
//   wait_for=PATH        exit once PATH exists
//   hold_open=REL        keep REL (relative to the program's folder) open, without sharing delete
//   child_hold=REL       start a child copy of the program that keeps REL open until child_release
//   child_release=PATH   (exists) or max_ms passes, and outlives this viewer; "child-holding" is
//                        reported once the child holds it
//   max_ms=N             a safety limit on every wait (default 60000)
//   work_in=PATH         after reporting its start, work in PATH (absolute, or relative to the
//                        program's folder): "worked-in" or "work-in-failed" is reported
//   attributes=REL:RHS;... sets the read-only (R), hidden (H) and system (S) attributes of files and
//                        folders relative to the program's folder, at the start
// The child form is: TestViewer --hold FILE RELEASE MAX_MS.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 20;
constexpr const wchar_t* kWindowClass = L"BrisoltTestViewer";

using Settings = std::map<std::wstring, std::wstring>;

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring OwnPath() {
  wchar_t buffer[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
  return buffer;
}

std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void ReadSettings(const std::wstring& path, Settings& settings) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  std::wstring text = FromUtf8(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    size_t equals = line.find(L'=');
    if (equals != std::wstring::npos && line[0] != L'#') settings[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
}

long Number(const Settings& settings, const wchar_t* key, long fallback) {
  auto it = settings.find(key);
  return it == settings.end() || it->second.empty() ? fallback : std::wcstol(it->second.c_str(), nullptr, 10);
}

std::wstring Text(const Settings& settings, const wchar_t* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::wstring() : it->second;
}

class Report {
 public:
  explicit Report(std::wstring path) : path_(std::move(path)) {}
  void Line(const std::string& key, const std::wstring& value) const {
    if (path_.empty()) return;
    HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string line = key + "=" + ToUtf8(value) + "\n";
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
  }

 private:
  std::wstring path_;
};

// SetAttributes: "REL:FLAGS;REL:FLAGS..."; true when every one was set.
bool SetAttributes(const std::wstring& folder, const std::wstring& list) {
  bool all = true;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    size_t colon = item.rfind(L':');
    DWORD attributes = 0;
    for (wchar_t flag : item.substr(colon == std::wstring::npos ? item.size() : colon + 1)) {
      if (flag == L'R') attributes |= FILE_ATTRIBUTE_READONLY;
      if (flag == L'H') attributes |= FILE_ATTRIBUTE_HIDDEN;
      if (flag == L'S') attributes |= FILE_ATTRIBUTE_SYSTEM;
    }
    std::wstring path = folder + L"\\" + item.substr(0, colon);
    DWORD current = GetFileAttributesW(path.c_str());
    if (current == INVALID_FILE_ATTRIBUTES ||
        !SetFileAttributesW(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
      all = false;
    start = end + 1;
  }
  return all;
}

// Opens a file for reading while refusing others the right to delete it.
HANDLE HoldOpen(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

int RunHolder(const std::wstring& file, const std::wstring& release, long maxMs) {
  HANDLE held = HoldOpen(file);
  DWORD start = GetTickCount();
  while (!Exists(release) && static_cast<long>(GetTickCount() - start) < maxMs) Sleep(kTickMs);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return held == INVALID_HANDLE_VALUE ? 3 : 0;
}

// HeldByOthers: another process has the file open without letting it be deleted.
bool HeldByOthers(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

// StartHolder: starts the child and returns once it holds the file (false when it never does).
bool StartHolder(const std::wstring& self, const std::wstring& file, const std::wstring& release, long maxMs) {
  std::wstring command = L"\"" + self + L"\" --hold \"" + file + L"\" \"" + release + L"\" " + std::to_wstring(maxMs);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  DWORD start = GetTickCount();
  while (!HeldByOthers(file)) {
    if (static_cast<long>(GetTickCount() - start) >= maxMs) return false;
    Sleep(kTickMs);
  }
  return true;
}

struct Viewer {
  Settings settings;
  Report report{L""};
  DWORD start = 0;
  long windowAfter = -1, exitAfter = -1, maxMs = 60000;
  std::wstring waitFor;
  HWND window = nullptr;
};

Viewer* theViewer = nullptr;

LRESULT CALLBACK ViewerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    theViewer->report.Line("event", L"closed");
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void ShowViewerWindow(Viewer& viewer) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = ViewerWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassW(&windowClass);
  viewer.window = CreateWindowExW(0, kWindowClass, L"Test viewer", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320,
                                  200, nullptr, nullptr, windowClass.hInstance, nullptr);
  viewer.report.Line("event", viewer.window ? L"window" : L"window-failed");
}

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  Viewer& viewer = *theViewer;
  long elapsed = static_cast<long>(GetTickCount() - viewer.start);
  if (viewer.windowAfter >= 0 && !viewer.window && elapsed >= viewer.windowAfter) ShowViewerWindow(viewer);
  bool done = (viewer.exitAfter >= 0 && elapsed >= viewer.exitAfter) ||
              (!viewer.waitFor.empty() && Exists(viewer.waitFor)) || elapsed >= viewer.maxMs;
  if (done) PostQuitMessage(0);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc >= 5 && std::wstring(argv[1]) == L"--hold")
    return RunHolder(argv[2], argv[3], std::wcstol(argv[4], nullptr, 10));
  LocalFree(argv);

  Viewer viewer;
  theViewer = &viewer;
  viewer.start = GetTickCount();
  std::wstring self = OwnPath();
  std::wstring folder = FolderOf(self);
  ReadSettings(folder + L"\\viewer.cfg", viewer.settings);
  wchar_t extra[MAX_PATH * 2] = {};
  if (GetEnvironmentVariableW(L"TESTVIEWER_CFG", extra, MAX_PATH * 2) > 0) ReadSettings(extra, viewer.settings);

  viewer.report = Report(Text(viewer.settings, L"report"));
  wchar_t cwd[MAX_PATH * 2] = {};
  GetCurrentDirectoryW(MAX_PATH * 2, cwd);
  viewer.report.Line("exe", self);
  viewer.report.Line("cmdline", GetCommandLineW());
  viewer.report.Line("cwd", cwd);
  viewer.report.Line("pid", std::to_wstring(GetCurrentProcessId()));

  viewer.windowAfter = Number(viewer.settings, L"window_after_ms", -1);
  viewer.exitAfter = Number(viewer.settings, L"exit_after_ms", -1);
  viewer.maxMs = Number(viewer.settings, L"max_ms", 60000);
  viewer.waitFor = Text(viewer.settings, L"wait_for");

  std::wstring workIn = Text(viewer.settings, L"work_in");
  if (!workIn.empty()) {
    const bool absolute = workIn.size() > 1 && workIn[1] == L':';
    const bool moved = SetCurrentDirectoryW((absolute ? workIn : folder + L"\\" + workIn).c_str()) != FALSE;
    viewer.report.Line("event", moved ? L"worked-in" : L"work-in-failed");
  }

  std::wstring attributes = Text(viewer.settings, L"attributes");
  if (!attributes.empty())
    viewer.report.Line("event", SetAttributes(folder, attributes) ? L"attributes-set" : L"attributes-failed");

  HANDLE held = INVALID_HANDLE_VALUE;
  std::wstring holdOpen = Text(viewer.settings, L"hold_open");
  if (!holdOpen.empty()) {
    held = HoldOpen(folder + L"\\" + holdOpen);
    viewer.report.Line("event", held != INVALID_HANDLE_VALUE ? L"holding" : L"hold-failed");
  }
  std::wstring childHold = Text(viewer.settings, L"child_hold");
  if (!childHold.empty()) {
    bool started = StartHolder(self, folder + L"\\" + childHold, Text(viewer.settings, L"child_release"), viewer.maxMs);
    viewer.report.Line("event", started ? L"child-holding" : L"child-failed");
  }

  if (viewer.windowAfter >= 0 || viewer.exitAfter >= 0 || !viewer.waitFor.empty()) {
    SetTimer(nullptr, kTickTimer, kTickMs, Tick);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  viewer.report.Line("event", L"exit");
  return 0;
}
