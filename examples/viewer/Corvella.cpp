// Corvella: the demo viewer packed with the sample presentation (examples/sample) as Corvella.exe.
//
// The launcher unpacks its package into a fresh folder and starts Corvella.exe from there with the
// parameters appdir "FOLDER", FOLDER being the launcher's own folder. A real presentation brings its
// own viewer under that name; this one only shows what it was handed: the package title (from
// execonfig.xml beside it), the pages (.html and .htm files in its folder and below) and the appdir
// folder. It closes on its Close button or on Escape.
//
// Scripted runs (scripts/demo, the sample's test) use two environment variables, which the launcher
// passes on to the viewer:
//   CORVELLA_REPORT=PATH      once the window is drawn, write UTF-8 lines key=value to PATH: folder,
//                             title, appdir, one page line per page, then "shown"; "closed" follows
//                             when the window closes.
//   CORVELLA_CLOSE_WHEN=PATH  close, as the Close button does, once PATH exists.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const wchar_t* kWindowClass = L"CorvellaDemoViewer";
constexpr const wchar_t* kCaption = L"Corvella \u2014 demo viewer";
constexpr UINT_PTR kCloseWhenTimer = 1;
constexpr UINT kCloseWhenPollMs = 100;
constexpr int kDesignedWidth = 520, kDesignedHeight = 356, kMargin = 16;

// ---- texts and files ---------------------------------------------------------------------------

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// FromUtf8: nothing when the bytes are not valid UTF-8.
std::optional<std::wstring> FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), out.data(), size);
  return out;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

std::wstring EnvironmentText(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::wstring OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size())
    path.resize(path.size() * 2);
  path.resize(length);
  return path.substr(0, path.find_last_of(L"\\/"));
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- what the viewer was handed ----------------------------------------------------------------

struct Received {
  std::wstring folder;              // where the viewer lies: the launcher's extraction folder
  std::wstring title;               // the package title, or a note on why there is none
  std::optional<std::wstring> appdir;
  std::vector<std::wstring> pages;  // relative to folder, sorted
};

// PackageTitle: the text in the title's CDATA section of execonfig.xml.
std::wstring PackageTitle(const std::wstring& folder) {
  const std::optional<std::string> bytes = ReadWholeFile(folder + L"\\execonfig.xml");
  if (!bytes) return L"(no execonfig.xml beside the viewer)";
  const std::optional<std::wstring> text = FromUtf8(*bytes);
  if (!text) return L"(execonfig.xml is not UTF-8 text)";
  const std::wstring open = L"<title><![CDATA[", close = L"]]>";  // the section's own end
  const size_t start = text->find(open);
  const size_t end = start == std::wstring::npos ? start : text->find(close, start + open.size());
  if (end == std::wstring::npos) return L"(execonfig.xml has no title)";
  return text->substr(start + open.size(), end - start - open.size());
}

bool IsPage(const std::wstring& name) {
  const size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos) return false;
  const std::wstring extension = name.substr(dot + 1);
  return CompareStringOrdinal(extension.c_str(), -1, L"html", -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(extension.c_str(), -1, L"htm", -1, TRUE) == CSTR_EQUAL;
}

// FindPages: the pages under folder\relative, without following links to other folders.
void FindPages(const std::wstring& folder, const std::wstring& relative, std::vector<std::wstring>& pages) {
  WIN32_FIND_DATAW entry;
  const std::wstring base = relative.empty() ? folder : folder + L"\\" + relative;
  HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) FindPages(folder, path, pages);
    } else if (IsPage(name)) {
      pages.push_back(path);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

// CommandLineWords: the words of the command line, a word in quotation marks taken as it stands.
// The launcher writes appdir "FOLDER" without escapes, so the usual rules, by which the drive root
// "D:\" would end in an escaped quotation mark, do not apply.
std::vector<std::wstring> CommandLineWords() {
  const std::wstring line = GetCommandLineW();
  std::vector<std::wstring> words;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(L" \t", at);
    if (at == std::wstring::npos) return words;
    const bool quoted = line[at] == L'"';
    const size_t start = quoted ? at + 1 : at;
    const size_t end = line.find_first_of(quoted ? L"\"" : L" \t", start);
    words.push_back(line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return words;
    at = end + (quoted ? 1 : 0);
  }
}

// Appdir: the folder after the word appdir, if there is one.
std::optional<std::wstring> Appdir() {
  const std::vector<std::wstring> words = CommandLineWords();
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (CompareStringOrdinal(words[i].c_str(), -1, L"appdir", -1, TRUE) == CSTR_EQUAL) return words[i + 1];
  return std::nullopt;
}

Received Gather() {
  Received received;
  received.folder = OwnFolder();
  received.title = PackageTitle(received.folder);
  received.appdir = Appdir();
  FindPages(received.folder, L"", received.pages);
  std::sort(received.pages.begin(), received.pages.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  return received;
}

// AppendReport: adds lines to the CORVELLA_REPORT file, if one is asked for.
void AppendReport(const std::wstring& lines) {
  const std::wstring path = EnvironmentText(L"CORVELLA_REPORT");
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string bytes = ToUtf8(lines);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

void ReportReceived(const Received& received) {
  std::wstring lines = L"folder=" + received.folder + L"\ntitle=" + received.title + L"\nappdir=" +
                       received.appdir.value_or(L"") + L"\n";
  for (const std::wstring& page : received.pages) lines += L"page=" + page + L"\n";
  AppendReport(lines + L"shown\n");
}

// ---- the window --------------------------------------------------------------------------------

// Covers: whether font has a glyph for every character of text.
bool Covers(HFONT font, const std::wstring& text) {
  if (text.empty()) return true;
  HDC screen = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(screen, font);
  std::vector<WORD> glyphs(text.size());
  const DWORD done =
      GetGlyphIndicesW(screen, text.c_str(), static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(screen, previous);
  ReleaseDC(nullptr, screen);
  return done != GDI_ERROR && std::find(glyphs.begin(), glyphs.end(), WORD{0xFFFF}) == glyphs.end();
}

// Fonts: the system's message font, and a larger bold one for the title; owns both. When the message
// font lacks characters of the texts shown (Chinese ones: Windows draws them through font linking, which
// Wine does not always do), both are made from Windows' Chinese interface font, or, where it is missing,
// the font the system maps the Chinese character set to.
struct Fonts {
  HFONT text = nullptr, title = nullptr;
  explicit Fonts(const std::wstring& shown) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW normal = metrics.lfMessageFont;
    text = CreateFontIndirectW(&normal);
    if (!Covers(text, shown)) {
      DeleteObject(text);
      normal.lfCharSet = GB2312_CHARSET;
      lstrcpynW(normal.lfFaceName, L"Microsoft YaHei UI", LF_FACESIZE);
      text = CreateFontIndirectW(&normal);
    }
    LOGFONTW big = normal;
    big.lfHeight = big.lfHeight * 3 / 2;
    big.lfWeight = FW_BOLD;
    title = CreateFontIndirectW(&big);
  }
  ~Fonts() {
    if (text) DeleteObject(text);
    if (title) DeleteObject(title);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
};

// Shown: every text of the received state that the window shows.
std::wstring Shown(const Received& received) {
  std::wstring all = received.folder + received.title + received.appdir.value_or(L"");
  for (const std::wstring& page : received.pages) all += page;
  return all;
}

struct ViewerWindow {
  explicit ViewerWindow(Received got) : received(std::move(got)), fonts(Shown(received)) {}
  Received received;
  Fonts fonts;
  int dpi = 96;
  HWND window = nullptr;

  int Scale(int designed) const { return MulDiv(designed, dpi, 96); }
};

HWND AddControl(ViewerWindow& viewer, const wchar_t* kind, const std::wstring& text, DWORD style, int left, int top,
                int width, int height, HFONT font, int id = 0) {
  HWND control = CreateWindowExW(0, kind, text.c_str(), WS_CHILD | WS_VISIBLE | style, viewer.Scale(left),
                                 viewer.Scale(top), viewer.Scale(width), viewer.Scale(height), viewer.window,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void OnCreate(ViewerWindow& viewer) {
  const Received& got = viewer.received;
  const int width = kDesignedWidth - 2 * kMargin;
  int top = kMargin;
  AddControl(viewer, L"STATIC", L"Package title", SS_LEFT, kMargin, top, width, 16, viewer.fonts.text);
  AddControl(viewer, L"STATIC", got.title, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin, top += 18, width, 26,
             viewer.fonts.title);
  AddControl(viewer, L"STATIC", L"Pages found in the package (" + std::to_wstring(got.pages.size()) + L")", SS_LEFT,
             kMargin, top += 38, width, 16, viewer.fonts.text);
  HWND list = AddControl(viewer, L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT,
                         kMargin, top += 18, width, 130, viewer.fonts.text);
  for (const std::wstring& page : got.pages)
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(page.c_str()));
  AddControl(viewer, L"STATIC", L"Started with appdir (the launcher's folder)", SS_LEFT, kMargin, top += 142, width,
             16, viewer.fonts.text);
  AddControl(viewer, L"EDIT", got.appdir.value_or(L"(none: start this viewer through its launcher)"),
             WS_BORDER | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL, kMargin, top += 18, width, 22, viewer.fonts.text);
  AddControl(viewer, L"STATIC", L"Running from " + got.folder, SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS, kMargin,
             top += 32, width, 16, viewer.fonts.text);
  AddControl(viewer, L"STATIC", L"A demo viewer of Brisolt: it shows what the launcher handed it.", SS_LEFT,
             kMargin, top += 36, width - 100, 16, viewer.fonts.text);
  HWND close = AddControl(viewer, L"BUTTON", L"Close", WS_TABSTOP | BS_DEFPUSHBUTTON, kDesignedWidth - kMargin - 88,
                          top - 6, 88, 28, viewer.fonts.text, IDCANCEL);
  SetFocus(close);
  if (!EnvironmentText(L"CORVELLA_CLOSE_WHEN").empty())
    SetTimer(viewer.window, kCloseWhenTimer, kCloseWhenPollMs, nullptr);
}

void OnCloseWhenTimer(ViewerWindow& viewer) {
  if (Exists(EnvironmentText(L"CORVELLA_CLOSE_WHEN"))) DestroyWindow(viewer.window);
}

void OnDestroy(ViewerWindow& viewer) {
  KillTimer(viewer.window, kCloseWhenTimer);
  AppendReport(L"closed\n");
  PostQuitMessage(0);
}

LRESULT CALLBACK ViewerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* viewer = static_cast<ViewerWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    viewer->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(viewer));
  }
  auto* viewer = reinterpret_cast<ViewerWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!viewer) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_CREATE: OnCreate(*viewer); return 0;
    case WM_TIMER: if (wParam == kCloseWhenTimer) OnCloseWhenTimer(*viewer); return 0;
    case WM_COMMAND: if (LOWORD(wParam) == IDCANCEL) DestroyWindow(window); return 0;
    case WM_DESTROY: OnDestroy(*viewer); return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  ViewerWindow viewer(Gather());
  viewer.dpi = ScreenDpi();

  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = ViewerWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassW(&windowClass)) return 1;

  // The window's outer size for the designed client area, centred in the work area.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT frame = {0, 0, viewer.Scale(kDesignedWidth), viewer.Scale(kDesignedHeight)};
  AdjustWindowRect(&frame, style, FALSE);
  RECT work = {0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const int left = work.left + std::max(0L, (work.right - work.left - width) / 2);
  const int top = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
  if (!CreateWindowExW(0, kWindowClass, kCaption, style, left, top, width, height, nullptr, nullptr, instance,
                       &viewer))
    return 1;
  ShowWindow(viewer.window, show);
  UpdateWindow(viewer.window);
  SetForegroundWindow(viewer.window);
  ReportReceived(viewer.received);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) {
      DestroyWindow(viewer.window);
      continue;
    }
    if (IsDialogMessageW(viewer.window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
