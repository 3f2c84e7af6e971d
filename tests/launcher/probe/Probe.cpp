// Probe: a console program that finds the launcher's windows from outside its process and reports
// their state through Win32, for the launcher's end-to-end tests.
//
//   Probe <mode> [key=value ...]
//
// Modes: locale, state, wait, watch, box, menu, close, load (name=: LoadLibraryW of a DLL). Window criteria: class=, caption=, exe= (the
// owning process's image path, case-insensitive), visible=1; timeout=ms bounds every wait.
// Output: one record per line, fields separated by tabs, each field key=value in UTF-8; a backslash,
// tab, carriage return or line feed inside a value is written as \\, \t, \r, \n.
// Exit code 0 when the mode did what was asked, 1 on a time-out or a missing window, 2 on bad use.
#include <windows.h>
#include <commctrl.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Finds windows of other processes by class, caption, image path or process id, and prints what it
// sees as lines of key=value fields. wmain turns the arguments into an Options map and hands it to
// one mode function; the modes find their windows through MatchingWindows, FindBox or the polling
// WaitFor, gather fields in a Record and write it with Emit. Where Win32 gives no direct answer,
// such as a text's colour, the icon in a box or a menu that cannot be read, pixels are captured
// from the screen and compared, so the windows must be uncovered then.
constexpr const wchar_t* kMessageBoxClass = L"#32770";
constexpr const wchar_t* kPopupMenuClass = L"#32768";
constexpr const wchar_t* kLabelClass = L"Static";
constexpr const wchar_t* kProgressClass = L"msctls_progress32";
constexpr UINT kGetMenuHandle = 0x01E1;  // MN_GETHMENU

// ---- output -------------------------------------------------------------------------------------

std::string ToUtf8(const std::wstring& text) {
  // Win32 rejects a conversion of length zero, so empty text is answered here. Otherwise the first
  // call measures and the second fills; as the length is passed explicitly, no NUL is counted or
  // written.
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

// Keeps a record on one line and its fields apart: a caption holding a real tab is written as
// backslash and t. The backslash is doubled too, so that a reader can undo the escapes without
// doubt.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// A record: ordered key=value fields, written as one line.
class Record {
 public:
  Record& Add(const std::string& key, const std::string& value) {
    fields_.emplace_back(key, value);
    return *this;
  }
  Record& Add(const std::string& key, const std::wstring& value) { return Add(key, ToUtf8(value)); }
  Record& Add(const std::string& key, long long value) { return Add(key, std::to_string(value)); }
  Record& AddHex(const std::string& key, uintptr_t value) {
    char buffer[32];
    // wsprintfA's %lx takes 32 bits, so the value is cut to that. Window handles have no more than
    // 32 significant bits, also in a 64-bit process.
    wsprintfA(buffer, "0x%lx", static_cast<unsigned long>(value));
    return Add(key, std::string(buffer));
  }
  void Append(const Record& other) {
    fields_.insert(fields_.end(), other.fields_.begin(), other.fields_.end());
  }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Only values are escaped; keys are written as given and so must hold no tab, "=" or line break.
  std::string Line() const {
    std::string line;
    for (const auto& [key, value] : fields_) {
      if (!line.empty()) line += '\t';
      line += key + "=" + Escape(value);
    }
    return line + "\n";
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Writes straight to the handle, with no C runtime buffer, so a test reading the pipe gets each
// record at once and the line feed stays a single byte.
void Emit(const Record& record) {
  std::string line = record.Line();
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

// ---- window facts -------------------------------------------------------------------------------

std::wstring ClassOf(HWND window) {
  wchar_t buffer[256] = {};
  GetClassNameW(window, buffer, 256);
  return buffer;
}

std::wstring TextOf(HWND window) {
  int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int got = GetWindowTextW(window, text.data(), length + 1);
  // The reported length can be larger than the text, and the text may change between the two
  // calls, so the string is cut to what was really copied. The extra unit above is room for the
  // NUL.
  text.resize(static_cast<size_t>(std::max(got, 0)));
  return text;
}

DWORD ProcessOf(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

// Returns an empty string when the process cannot be opened or asked, so an exe= criterion does
// not match it. The limited query right is enough for the image path and is granted for more
// processes than the full one.
std::wstring ImageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) buffer[0] = 0;
  CloseHandle(process);
  return buffer;
}

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// The LPARAM carries the address of the caller's vector, which is valid because the enumeration
// ends before the caller returns. TRUE asks for the next window.
BOOL CALLBACK CollectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

std::vector<HWND> ChildWindows(HWND parent) {
  std::vector<HWND> windows;
  EnumChildWindows(parent, CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

HWND FirstChildOfClass(HWND parent, const wchar_t* className) {
  for (HWND child : ChildWindows(parent))
    if (lstrcmpiW(ClassOf(child).c_str(), className) == 0) return child;
  return nullptr;
}

// Pixels of a screen rectangle, as 0x00RRGGBB values, read through the screen's device context.
struct Capture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  // Rows lie one after the other from the top: in a capture 10 wide, pixel (3, 2) is element 23.
  // Coordinates are not checked, so callers keep within width and height.
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Capture CaptureFromDc(HDC source, int left, int top, int width, int height) {
  Capture capture;
  // An empty or inverted rectangle gives a capture without pixels, which callers have to expect
  // before they use At.
  if (width <= 0 || height <= 0) return capture;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A negative height asks for a top-down bitmap, so that the first row in memory is the top one,
  // as At assumes.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, source, left, top, SRCCOPY);
    // GDI may batch drawing calls. The pixels are read directly from memory below, so the copy has
    // to be finished first.
    GdiFlush();
    capture.width = width;
    capture.height = height;
    const uint32_t* data = static_cast<const uint32_t*>(bits);
    capture.pixels.assign(data, data + static_cast<size_t>(width) * height);
    // The fourth byte of a 32-bit BI_RGB pixel carries no colour; clearing it leaves values that
    // depend on the colour alone.
    for (auto& p : capture.pixels) p &= 0x00FFFFFF;
    // A bitmap still selected into a device context cannot be deleted, so the old one goes back
    // before DeleteObject.
    SelectObject(memory, old);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(memory);
  return capture;
}

// Reads what the screen shows at that place: if another window covers the rectangle, its pixels
// are the ones returned.
Capture CaptureScreen(const RECT& r) {
  HDC screen = GetDC(nullptr);
  Capture capture = CaptureFromDc(screen, r.left, r.top, r.right - r.left, r.bottom - r.top);
  ReleaseDC(nullptr, screen);
  return capture;
}

int Red(uint32_t p) { return (p >> 16) & 0xFF; }
int Green(uint32_t p) { return (p >> 8) & 0xFF; }
int Blue(uint32_t p) { return p & 0xFF; }
// Weighs the channels 3, 6 and 1 out of 10 for brightness. Pure red gives 765 / 10 = 76 and counts
// as ink; pure green gives 153 and does not.
bool IsInk(uint32_t p) { return (Red(p) * 3 + Green(p) * 6 + Blue(p)) / 10 < 110; }

// Counts of red and of dark pixels in a window's screen rectangle: how its text is coloured.
// Only what shows counts: a label longer than its window is cut at the window's edge.
Record InkOf(HWND window, const std::string& prefix) {
  RECT r, shown;
  GetWindowRect(window, &r);
  GetWindowRect(GetAncestor(window, GA_ROOT), &shown);
  IntersectRect(&r, &r, &shown);
  Capture capture = CaptureScreen(r);
  long long red = 0, dark = 0;
  for (uint32_t p : capture.pixels) {
    // Red comes first because it is dark by IsInk's measure too: 0xC00000 has a brightness of 57
    // and would otherwise be counted as dark.
    if (Red(p) >= 160 && Green(p) <= 90 && Blue(p) <= 90) ++red;
    else if (IsInk(p)) ++dark;
  }
  Record record;
  record.Add(prefix + "_red_pixels", red).Add(prefix + "_dark_pixels", dark);
  return record;
}

// The first match wins, so a window with a sizing frame is "sizeable" whatever other border bits
// it has.
std::string BorderKind(LONG style, LONG exStyle) {
  if (style & WS_THICKFRAME) return "sizeable";
  if (exStyle & WS_EX_DLGMODALFRAME) return "dialog";
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared; a
  // plain `&` would also accept a window with only one of them.
  if ((style & WS_CAPTION) == WS_CAPTION) return "single";
  if (style & WS_BORDER) return "single";
  return "none";
}

Record WindowState(HWND window, bool withPixels) {
  Record record;
  DWORD pid = ProcessOf(window);
  LONG style = GetWindowLongW(window, GWL_STYLE);
  LONG exStyle = GetWindowLongW(window, GWL_EXSTYLE);
  RECT rect, client;
  GetWindowRect(window, &rect);
  GetClientRect(window, &client);
  POINT origin = {0, 0};
  // GetClientRect gives coordinates that start at (0, 0), so the client area's place on the screen
  // has to come from converting that corner.
  ClientToScreen(window, &origin);
  record.AddHex("hwnd", reinterpret_cast<uintptr_t>(window))
      .Add("pid", static_cast<long long>(pid))
      .Add("class", ClassOf(window))
      .Add("caption", TextOf(window))
      .Add("visible", IsWindowVisible(window) ? 1 : 0)
      .AddHex("style", static_cast<uint32_t>(style))
      .AddHex("exstyle", static_cast<uint32_t>(exStyle))
      .Add("border", BorderKind(style, exStyle))
      .Add("sysmenu", (style & WS_SYSMENU) ? 1 : 0)
      .Add("minbox", (style & WS_MINIMIZEBOX) ? 1 : 0)
      .Add("maxbox", (style & WS_MAXIMIZEBOX) ? 1 : 0)
      .Add("rect", RectText(rect))
      .Add("client", std::to_string(client.right) + "," + std::to_string(client.bottom))
      .Add("client_origin", std::to_string(origin.x) + "," + std::to_string(origin.y));
  HWND owner = GetWindow(window, GW_OWNER);
  record.Add("owner_class", owner ? ClassOf(owner) : std::wstring());
  // The label and bar fields appear only when such a child exists, so a reader must allow for
  // records without them. The search takes the first child of the class.
  if (HWND label = FirstChildOfClass(window, kLabelClass)) {
    RECT r;
    GetWindowRect(label, &r);
    record.Add("label", TextOf(label)).Add("label_rect", RectText(r));
    if (withPixels) record.Append(InkOf(label, "label"));
  }
  if (HWND bar = FirstChildOfClass(window, kProgressClass)) {
    RECT r;
    GetWindowRect(bar, &r);
    record.Add("bar_rect", RectText(r));
    // These messages carry plain numbers and no pointers, so they work across processes. TRUE asks
    // for the low limit of the range, FALSE for the high one.
    record.Add("progress", static_cast<long long>(SendMessageW(bar, PBM_GETPOS, 0, 0)))
        .Add("progress_min", static_cast<long long>(SendMessageW(bar, PBM_GETRANGE, TRUE, 0)))
        .Add("progress_max", static_cast<long long>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)));
  }
  return record;
}

// Which of the system's message box icons an icon control shows: each is drawn on the control's own
// background and compared with the control's pixels; "other" when none matches closely.
std::string IconKindNow(HWND control) {
  RECT r;
  GetWindowRect(control, &r);
  const int width = GetSystemMetrics(SM_CXICON), height = GetSystemMetrics(SM_CYICON);
  RECT iconRect = {r.left, r.top, r.left + width, r.top + height};
  Capture shown = CaptureScreen(iconRect);
  if (shown.pixels.empty()) return "none";
  const struct {
    const wchar_t* id;
    const char* name;
  } kinds[] = {{IDI_ERROR, "error"}, {IDI_WARNING, "warning"}, {IDI_INFORMATION, "information"},
               {IDI_QUESTION, "question"}};
  std::string best = "other";
  // The limit is also the score to beat: a 32 by 32 icon has 1024 pixels, so a kind must differ in
  // fewer than 51, and each later kind in fewer than the best so far.
  long long bestWrong = static_cast<long long>(shown.pixels.size()) / 20;  // at most 5 % may differ
  HDC screen = GetDC(nullptr);
  for (const auto& kind : kinds) {
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(dc, bitmap);
    // The control's top left pixel is taken as the background and painted under each candidate, so
    // that the icon's transparent parts compare equal.
    const uint32_t back = shown.At(0, 0);
    HBRUSH brush = CreateSolidBrush(RGB(Red(back), Green(back), Blue(back)));
    RECT all = {0, 0, width, height};
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    DrawIconEx(dc, 0, 0, LoadIconW(nullptr, kind.id), width, height, 0, nullptr, DI_NORMAL);
    Capture drawn = CaptureFromDc(dc, 0, 0, width, height);
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    long long wrong = 0;
    for (size_t i = 0; i < drawn.pixels.size() && i < shown.pixels.size(); ++i) {
      const uint32_t a = drawn.pixels[i], b = shown.pixels[i];
      // Adds up the differences of the three channels: 16 in each makes 48 and still agrees, 17 in
      // each makes 51 and is wrong. This lets slight differences in edge blending pass.
      if (std::abs(Red(a) - Red(b)) + std::abs(Green(a) - Green(b)) + std::abs(Blue(a) - Blue(b)) > 48) ++wrong;
    }
    if (wrong < bestWrong) {
      bestWrong = wrong;
      best = kind.name;
    }
  }
  ReleaseDC(nullptr, screen);
  return best;
}

// IconKind: IconKindNow, looked at again for a second while the box may still be painting.
std::string IconKind(HWND control) {
  std::string kind = IconKindNow(control);
  // Only "other" is worth another look. At most ten retries, 100 ms apart, follow the first look;
  // a match or an empty capture ends the loop at once.
  for (int i = 0; i < 10 && kind == "other"; ++i) {
    Sleep(100);
    kind = IconKindNow(control);
  }
  return kind;
}

// A message box: its caption, the text of its "Static" children (the icon's has none), buttons, and
// which system icon it shows.
Record BoxState(HWND box) {
  Record record;
  std::wstring text, buttons;
  bool hasIcon = false;
  std::string iconKind = "none";
  for (HWND child : ChildWindows(box)) {
    std::wstring cls = ClassOf(child);
    if (lstrcmpiW(cls.c_str(), kLabelClass) == 0) {
      LONG style = GetWindowLongW(child, GWL_STYLE);
      // The static control's type is a number in the low bits of the style and not a flag, so it
      // is masked out and compared whole.
      if ((style & SS_TYPEMASK) == SS_ICON) {
        hasIcon = true;
        iconKind = IconKind(child);
      }
      std::wstring t = TextOf(child);
      // Several texts are joined by a line feed, which Escape later writes as \n, so the record
      // remains one line.
      if (!t.empty()) text += (text.empty() ? L"" : L"\n") + t;
    } else if (lstrcmpiW(cls.c_str(), L"Button") == 0 && IsWindowVisible(child)) {
      buttons += (buttons.empty() ? L"" : L",") + TextOf(child);
    }
  }
  HWND owner = GetWindow(box, GW_OWNER);
  record.AddHex("box_hwnd", reinterpret_cast<uintptr_t>(box))
      .Add("box_pid", static_cast<long long>(ProcessOf(box)))
      .Add("box_caption", TextOf(box))
      .Add("box_text", text)
      .Add("box_buttons", buttons)
      .Add("box_icon", hasIcon ? 1 : 0)
      .Add("box_icon_kind", iconKind)
      .Add("box_owner_class", owner ? ClassOf(owner) : std::wstring());
  return record;
}

// ---- criteria -----------------------------------------------------------------------------------

using Options = std::map<std::string, std::wstring>;

std::wstring Option(const Options& options, const std::string& key, const std::wstring& fallback = L"") {
  auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

// Base 0 accepts decimal and 0x notation: "0x10" gives 16. The fallback serves only a missing key;
// text that is no number gives 0.
long Number(const Options& options, const std::string& key, long fallback) {
  auto it = options.find(key);
  return it == options.end() ? fallback : std::wcstol(it->second.c_str(), nullptr, 0);
}

bool ProcessMatches(DWORD pid, const Options& options) {
  std::wstring exe = Option(options, "exe");
  if (!exe.empty() && lstrcmpiW(ImageOf(pid).c_str(), exe.c_str()) != 0) return false;
  // A pid of 0, also the fallback, stands for any process.
  long wanted = Number(options, "pid", 0);
  return wanted == 0 || static_cast<DWORD>(wanted) == pid;
}

// A criterion that is missing or empty is not tested, so with no criteria any top-level window
// matches. Class and caption must match exactly, including case. The process comes last, since
// finding its image path means opening it.
bool WindowMatches(HWND window, const Options& options) {
  std::wstring cls = Option(options, "class");
  if (!cls.empty() && ClassOf(window) != cls) return false;
  std::wstring caption = Option(options, "caption");
  if (!caption.empty() && TextOf(window) != caption) return false;
  if (Number(options, "visible", 0) == 1 && !IsWindowVisible(window)) return false;
  return ProcessMatches(ProcessOf(window), options);
}

std::vector<HWND> MatchingWindows(const Options& options) {
  std::vector<HWND> found;
  for (HWND window : TopLevelWindows())
    if (WindowMatches(window, options)) found.push_back(window);
  return found;
}

// The first visible message box of a process that the criteria accept.
HWND FindBox(const Options& options) {
  for (HWND window : TopLevelWindows()) {
    // Only exe= and pid= narrow this search. The class= and caption= criteria describe the main
    // window, so a box is found whatever its caption.
    if (ClassOf(window) != kMessageBoxClass || !IsWindowVisible(window)) continue;
    if (ProcessMatches(ProcessOf(window), options)) return window;
  }
  return nullptr;
}

HWND FindPopupMenu(DWORD pid) {
  for (HWND window : TopLevelWindows())
    if (ClassOf(window) == kPopupMenuClass && IsWindowVisible(window) && ProcessOf(window) == pid)
      return window;
  return nullptr;
}

// Calls `find` until its result is true or the time is up, and returns the last result, so a
// time-out shows as null or false. `find` runs at least once, even with a timeout of 0.
template <typename Found>
auto WaitFor(long timeoutMs, Found find) -> decltype(find()) {
  DWORD start = GetTickCount();
  for (;;) {
    auto result = find();
    // The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
    // makes 32 ms.
    if (result || static_cast<long>(GetTickCount() - start) >= timeoutMs) return result;
    Sleep(5);
  }
}

HWND WaitForWindow(const Options& options) {
  return WaitFor(Number(options, "timeout", 10000), [&]() -> HWND {
    auto found = MatchingWindows(options);
    return found.empty() ? nullptr : found.front();
  });
}

int Fail(const std::string& result) {
  Emit(Record().Add("result", result));
  return 1;
}

// ---- modes --------------------------------------------------------------------------------------

int ModeLocale() {
  wchar_t temp[MAX_PATH + 1] = {}, longTemp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  // The temp path may contain short 8.3 names; the long form is reported, or the path as it was
  // when the conversion leaves the buffer empty.
  GetLongPathNameW(temp, longTemp, MAX_PATH + 1);
  Record record;
  record.AddHex("system_lcid", GetSystemDefaultLCID())
      .AddHex("user_lcid", GetUserDefaultLCID())
      .Add("acp", static_cast<long long>(GetACP()))
      .Add("temp", std::wstring(longTemp[0] ? longTemp : temp));
  Emit(record);
  return 0;
}

// Looks once, without waiting. The exit code depends on the matching windows alone: a message box
// is still reported when no window matches, but the result is then "none" and 1.
int ModeState(const Options& options) {
  bool pixels = Number(options, "pixels", 0) == 1;
  auto windows = MatchingWindows(options);
  for (HWND window : windows) Emit(WindowState(window, pixels));
  if (HWND box = FindBox(options)) Emit(BoxState(box));
  return windows.empty() ? Fail("none") : 0;
}

int ModeWait(const Options& options) {
  HWND window = WaitForWindow(options);
  if (!window) return Fail("timeout");
  Emit(WindowState(window, Number(options, "pixels", 0) == 1).Add("result", "found"));
  return 0;
}

// Prints the window's state whenever its visibility, caption, label, progress or message box
// changes, sampling every interval ms, until the window is gone or the time is up.
int ModeWatch(const Options& options) {
  HWND window = WaitForWindow(options);
  // From here on the timeout starts afresh, so waiting for the window and watching it can together
  // take twice the value given.
  if (!window) return Fail("timeout");
  DWORD pid = ProcessOf(window);
  // The box is looked for by the window's own process id, so boxes of other programs do not enter
  // the record.
  Options boxOptions = {{"pid", std::to_wstring(pid)}};
  long timeout = Number(options, "timeout", 10000);
  long interval = Number(options, "interval", 2);
  DWORD start = GetTickCount();
  std::vector<std::pair<std::string, std::string>> last;
  std::string end = "timeout";
  // Sleep is normally bound to a timer tick of many milliseconds, which would make a 2 ms interval
  // meaningless. The request has to be paired with timeEndPeriod, so the loop is left by `break`
  // and not by a return.
  timeBeginPeriod(1);
  while (static_cast<long>(GetTickCount() - start) < timeout) {
    if (!IsWindow(window)) {
      end = "gone";
      break;
    }
    Record now;
    now.Add("visible", IsWindowVisible(window) ? 1 : 0).Add("caption", TextOf(window));
    if (HWND label = FirstChildOfClass(window, kLabelClass)) now.Add("label", TextOf(label));
    if (HWND bar = FirstChildOfClass(window, kProgressClass))
      now.Add("progress", static_cast<long long>(SendMessageW(bar, PBM_GETPOS, 0, 0)));
    if (HWND box = FindBox(boxOptions)) now.Append(BoxState(box));
    // The sample is compared before the time is added: with "t" in it, nearly every sample would
    // look new.
    if (now.Fields() != last) {
      Record change;
      change.Add("t", static_cast<long long>(GetTickCount() - start));
      change.Append(now);
      Emit(change);
      last = now.Fields();
    }
    Sleep(static_cast<DWORD>(interval));
  }
  timeEndPeriod(1);
  // The exit code is 0 whether the window went or the time ran out; the "end" field tells the two
  // apart.
  Emit(Record().Add("end", end).Add("t", static_cast<long long>(GetTickCount() - start)));
  return 0;
}

int ModeBox(const Options& options) {
  HWND box = WaitFor(Number(options, "timeout", 10000), [&] { return FindBox(options); });
  if (!box) return Fail("timeout");
  Sleep(static_cast<DWORD>(Number(options, "settle", 200)));  // let the box paint for a screenshot
  // Taken before the button is pressed, because the box and its children may be gone afterwards.
  Record record = BoxState(box);
  if (Option(options, "press") == L"ok") {
    HWND ok = GetDlgItem(box, IDOK);
    // Sends the box the command that a click on OK would bring. It is posted, so that this process
    // does not wait while the box's owner handles it.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    // Either a destroyed or a hidden box counts as closed.
    bool closed = WaitFor(5000, [&] { return !IsWindow(box) || !IsWindowVisible(box); });
    record.Add("pressed", closed ? "ok" : "no-effect");
  }
  Emit(record.Add("result", "found"));
  return 0;
}

// Renders text in the menu font as a black-on-white ink mask, to find it in a captured menu.
struct Mask {
  int width = 0, height = 0;
  std::vector<bool> ink;
  long long count = 0;
};

Mask RenderMenuText(const std::wstring& text, int* missingGlyphs) {
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof(metrics);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
  HFONT font = CreateFontIndirectW(&metrics.lfMenuFont);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ oldFont = SelectObject(dc, font);
  SIZE size = {};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  std::vector<WORD> glyphs(text.size());
  // With this flag a character that the font lacks gets index 0xFFFF. Their number tells a test
  // whether a text could not be found because it could not be drawn in this font.
  GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                   GGI_MARK_NONEXISTING_GLYPHS);
  *missingGlyphs = static_cast<int>(std::count(glyphs.begin(), glyphs.end(), 0xFFFF));
  HBITMAP bitmap = CreateCompatibleBitmap(screen, size.cx, size.cy);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  RECT all = {0, 0, size.cx, size.cy};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetTextColor(dc, RGB(0, 0, 0));
  // TextOutW then draws only the letters, leaving the white that was filled in above.
  SetBkMode(dc, TRANSPARENT);
  TextOutW(dc, 0, 0, text.c_str(), static_cast<int>(text.size()));
  Capture capture = CaptureFromDc(dc, 0, 0, size.cx, size.cy);
  SelectObject(dc, oldBitmap);
  SelectObject(dc, oldFont);
  DeleteObject(bitmap);
  DeleteObject(font);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  Mask mask;
  mask.width = capture.width;
  mask.height = capture.height;
  for (uint32_t p : capture.pixels) {
    mask.ink.push_back(IsInk(p));
    mask.count += IsInk(p);
  }
  return mask;
}

// True when the mask's ink appears somewhere in the capture, with almost every pixel agreeing.
bool ContainsText(const Capture& capture, const Mask& mask) {
  // With no ink to look for, a blank area would pass as a match, so an empty mask is never found.
  if (mask.count == 0) return false;
  for (int y = 0; y + mask.height <= capture.height; ++y) {
    for (int x = 0; x + mask.width <= capture.width; ++x) {
      long long wrong = 0;
      // The tolerance is a tenth of the ink and not of the area: a mask with 200 ink pixels may
      // differ in 20. Measured by area, thin text could match an empty background. The limit is
      // tested after each row, so that most wrong positions are given up early.
      for (int my = 0; my < mask.height && wrong <= mask.count / 10; ++my)
        for (int mx = 0; mx < mask.width; ++mx)
          if (mask.ink[static_cast<size_t>(my) * mask.width + mx] != IsInk(capture.At(x + mx, y + my)))
            ++wrong;
      if (wrong <= mask.count / 10) return true;
    }
  }
  return false;
}

// Opens the window's right-click menu, reports it, and after hold_ms chooses an item (choose=N,
// 1-based) by the keyboard or dismisses it (choose=0).
int ModeMenu(const Options& options) {
  HWND window = WaitForWindow(options);
  if (!window) return Fail("timeout");
  RECT r;
  GetWindowRect(window, &r);
  // WM_CONTEXTMENU takes screen coordinates, which is what GetWindowRect gives; the middle keeps
  // clear of the borders.
  POINT at = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  // Posted and not sent: a menu runs its own message loop until it closes, and a sent message
  // could hold this process for that long.
  PostMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), MAKELPARAM(at.x, at.y));
  DWORD pid = ProcessOf(window);
  HWND menuWindow = WaitFor(Number(options, "menu_timeout", 3000), [&] { return FindPopupMenu(pid); });
  Record record;
  if (!menuWindow) {
    Emit(record.Add("menu", "none").Add("result", "no-menu"));
    return 1;
  }
  Sleep(static_cast<DWORD>(Number(options, "settle", 200)));  // let it paint
  record.Add("menu", "shown");
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, kGetMenuHandle, 0, 0));
  // A window that gives no menu handle leaves -1, which is reported as menu_readable 0; an empty
  // menu is readable with a count of 0.
  int count = menu ? GetMenuItemCount(menu) : -1;
  record.Add("menu_readable", count >= 0 ? 1 : 0);
  if (count >= 0) {
    record.Add("menu_count", count);
    for (int i = 0; i < count; ++i) {
      wchar_t text[256] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
      record.Add("menu_item" + std::to_string(i + 1), std::wstring(text));
    }
  }
  // Where another process's menu cannot be read (Wine keeps menus per process), compare pixels:
  // each expectN= text is rendered in the menu font and looked for in the menu window.
  RECT menuRect;
  GetWindowRect(menuWindow, &menuRect);
  Capture menuPixels = CaptureScreen(menuRect);
  // Numbers may be left out: expect1 and expect3 without expect2 are both looked for. All are
  // compared with the one capture taken above.
  for (int n = 1; n <= 9; ++n) {
    std::wstring expected = Option(options, "expect" + std::to_string(n));
    if (expected.empty()) continue;
    int missing = 0;
    Mask mask = RenderMenuText(expected, &missing);
    record.Add("expect" + std::to_string(n), expected)
        .Add("expect" + std::to_string(n) + "_found", ContainsText(menuPixels, mask) ? 1 : 0)
        .Add("expect" + std::to_string(n) + "_missing_glyphs", missing);
  }
  Sleep(static_cast<DWORD>(Number(options, "hold_ms", 0)));  // time for a screenshot of the open menu
  // hold_until=PATH: keeps the menu open until PATH exists (at most hold_limit_ms).
  std::wstring holdUntil = Option(options, "hold_until");
  if (!holdUntil.empty()) {
    // Lets a test do its own work while the menu is open and then create the file as a signal. On
    // a time-out the menu is still closed below, and the record says that the file was not seen.
    bool appeared = WaitFor(Number(options, "hold_limit_ms", 30000),
                            [&] { return GetFileAttributesW(holdUntil.c_str()) != INVALID_FILE_ATTRIBUTES; });
    record.Add("hold_until_seen", appeared ? 1 : 0).Add("menu_open_then", IsWindowVisible(menuWindow) ? 1 : 0);
  }
  long choose = Number(options, "choose", 0);
  // Nothing is highlighted at first, so choose=2 posts Down twice and then Enter; choose=0 posts
  // Escape alone. The keys go to the menu window itself.
  for (long i = 0; i < choose; ++i) PostMessageW(menuWindow, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menuWindow, WM_KEYDOWN, choose > 0 ? VK_RETURN : VK_ESCAPE, 0);
  bool closed = WaitFor(3000, [&] { return !IsWindow(menuWindow) || !IsWindowVisible(menuWindow); });
  record.Add("menu_closed", closed ? 1 : 0);
  Emit(record.Add("result", "shown"));
  return 0;
}

// Loads a DLL by name in the ordinary search order (the program's own folder first).
int ModeLoad(const Options& options) {
  HMODULE module = LoadLibraryW(Option(options, "name").c_str());
  Emit(Record().Add("result", module ? "loaded" : "failed").Add("error", static_cast<long long>(module ? 0 : GetLastError())));
  return module ? 0 : 1;
}

int ModeClose(const Options& options) {
  HWND window = WaitForWindow(options);
  if (!window) return Fail("timeout");
  // The message is only queued. "posted" does not say that the window closed, and the program may
  // still refuse or ask first.
  PostMessageW(window, WM_CLOSE, 0, 0);
  Emit(Record().AddHex("hwnd", reinterpret_cast<uintptr_t>(window)).Add("result", "posted"));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    Emit(Record().Add("result", "usage"));
    return 2;
  }
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    size_t equals = arg.find(L'=');
    if (equals == std::wstring::npos) return 2;
    // The first "=" divides key and value, so "caption=a=b" gives the caption "a=b". A key given
    // twice keeps its last value.
    options[ToUtf8(arg.substr(0, equals))] = arg.substr(equals + 1);
  }
  // Arguments may also come UTF-8 encoded in hex (u8hex:...), so that texts pass any code page.
  for (auto& [key, value] : options) {
    if (value.rfind(L"u8hex:", 0) != 0) continue;
    std::string bytes;
    // Starts after the six characters of "u8hex:" and takes two digits per byte: "u8hex:C3A9"
    // gives the bytes C3 A9, which FromUtf8 reads as U+00E9. A single digit left at the end is
    // ignored.
    for (size_t i = 6; i + 1 < value.size(); i += 2)
      bytes += static_cast<char>(std::wcstol(value.substr(i, 2).c_str(), nullptr, 16));
    value = FromUtf8(bytes);
  }
  std::wstring mode = argv[1];
  if (mode == L"locale") return ModeLocale();
  if (mode == L"state") return ModeState(options);
  if (mode == L"wait") return ModeWait(options);
  if (mode == L"watch") return ModeWatch(options);
  if (mode == L"box") return ModeBox(options);
  if (mode == L"menu") return ModeMenu(options);
  if (mode == L"close") return ModeClose(options);
  if (mode == L"load") return ModeLoad(options);
  Emit(Record().Add("result", "usage"));
  return 2;
}
