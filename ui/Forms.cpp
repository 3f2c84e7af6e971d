#include "ui/Forms.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/win32/Wide.h"
#include "ui/Application.h"
#include "ui/Menus.h"

using namespace azip;

namespace ui {

namespace {

struct FrameStyle {
  DWORD style;
  DWORD exStyle;
};

// Every style bit a frame sets; changing the frame clears these and keeps the rest (WS_VISIBLE, ...).
constexpr DWORD kFrameStyleBits = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | DS_MODALFRAME;
// WS_EX_WINDOWEDGE is in both frames, but WS_EX_DLGMODALFRAME only in bsDialog's, so it must be
// cleared when changing to bsSingle.
constexpr DWORD kFrameExStyleBits = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;

FrameStyle FrameOf(TFormBorderStyle borderStyle) {
  // Only the system menu's close box: no minimise or maximise box, no sizing frame.
  constexpr DWORD common = WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  if (borderStyle == TFormBorderStyle::bsDialog) return {common | DS_MODALFRAME, WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE};
  return {common, WS_EX_WINDOWEDGE};
}

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

// OnScreen: the designed place, moved as little as needed to keep the window inside the work area
// (a scaled place can fall off a small screen).
POINT OnScreen(int left, int top, int width, int height) {
  RECT area;
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return POINT{left, top};
  // With a work area from 0 to 1024, a width of 800 and left 400, min gives 224. For a width of
  // 1200 min gives -176 and max brings it back to 0: a window too large for the area keeps its
  // left and top edges visible.
  left = std::max<int>(area.left, std::min<int>(left, area.right - width));
  top = std::max<int>(area.top, std::min<int>(top, area.bottom - height));
  return POINT{left, top};
}

void RegisterFormClass(const wchar_t* className, WNDPROC windowProc) {
  WNDCLASSEXW windowClass{};
  if (GetClassInfoExW(Instance(), className, &windowClass)) return;
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_DBLCLKS;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = Instance();
  windowClass.hIcon = ApplicationIcon(false);
  windowClass.hIconSm = ApplicationIcon(true);
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<const wchar_t*>(IDC_ARROW));
  windowClass.lpszClassName = className;
  if (!RegisterClassExW(&windowClass)) rtl::ThrowLastOSError();
}

}  // namespace

// ---- TControl

TControl::TControl(TForm& owner, int left, int top, int width, int height)
    : left_(left), top_(top), width_(width), height_(height) {
  *owner.lastControl_ = this;
  owner.lastControl_ = &next_;
}

HWND TControl::MakeWindow(HWND parent, const wchar_t* className, DWORD style, const wchar_t* text) {
  HWND window = CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, Scale(left_), Scale(top_),
                                Scale(width_), Scale(height_), parent, nullptr, Instance(), nullptr);
  if (!window) rtl::ThrowLastOSError();
  return window;
}

// ---- TLabel

TLabel::TLabel(TForm& owner, int left, int top, int width, int height, TFont font)
    : TControl(owner, left, top, width, height), font_(std::move(font)) {}

void TLabel::CreateHandle(HWND parent) {
  handle_ = MakeWindow(parent, L"Static", SS_LEFTNOWORDWRAP | SS_NOPREFIX, rtl::win32::Wide(caption_));
  fontHandle_ = TFontHandle(font_);
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(fontHandle_.Get()), FALSE);
  AutoSize();
}

void TLabel::SetCaption(const String& caption) {
  caption_ = caption;
  // Without a window the caption is only stored; CreateHandle passes it on later.
  if (!handle_) return;
  SetWindowTextW(handle_, rtl::win32::Wide(caption_));
  AutoSize();
}

void TLabel::SetFontColor(TColor color) {
  font_.Color = color;
  // The colour is not sent to the window: the repaint makes it ask again through
  // WM_CTLCOLORSTATIC, and CtlColor answers with the new one.
  if (handle_) InvalidateRect(handle_, nullptr, TRUE);
}

void TLabel::AutoSize() {
  HDC dc = GetDC(handle_);
  if (!dc) return;
  HGDIOBJ previous = SelectObject(dc, fontHandle_.Get());
  RECT bounds{};
  // An empty caption still keeps the height of a line.
  const bool empty = caption_.empty();
  DrawTextW(dc, empty ? L" " : rtl::win32::Wide(caption_), empty ? 1 : static_cast<int>(caption_.size()), &bounds,
            DT_CALCRECT | DT_NOPREFIX | DT_SINGLELINE);
  SelectObject(dc, previous);
  ReleaseDC(handle_, dc);
  SetWindowPos(handle_, nullptr, 0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool TLabel::CtlColor(HDC dc, LRESULT& brush) {
  SetTextColor(dc, ColorToRGB(font_.Color));
  SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
  // A system colour brush belongs to the system, so nobody has to delete it.
  brush = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  return true;
}

// ---- TProgressBar

TProgressBar::TProgressBar(TForm& owner, int left, int top, int width, int height, int min, int max)
    : TControl(owner, left, top, width, height), min_(min), max_(max) {}

void TProgressBar::CreateHandle(HWND parent) {
  handle_ = MakeWindow(parent, PROGRESS_CLASSW, 0, L"");
  SendMessageW(handle_, PBM_SETRANGE32, min_, max_);
  SendMessageW(handle_, PBM_SETPOS, min_, 0);
}

void TProgressBar::SetPosition(int position) {
  // Before CreateHandle a value is dropped, not kept for later; the bar starts at min_ regardless.
  if (!handle_) return;
  // Sent, not posted: the caller waits until the bar's thread has taken the value. One message to
  // the form, which takes it there: each message sent to another thread is a round trip.
  const auto self = reinterpret_cast<LPARAM>(static_cast<TControl*>(this));
  // The cast to TControl* matters: WndProc compares this value with the TControl pointers in its
  // list.
  SendMessageW(GetParent(handle_), kTakeBarPosition, static_cast<WPARAM>(position), self);
}

void TProgressBar::TakePosition(int position) {
  // Some bars repaint within PBM_SETPOS, and painting is what a fast caller must not wait for.
  SendMessageW(handle_, WM_SETREDRAW, FALSE, 0);
  SendMessageW(handle_, PBM_SETPOS, position, 0);
  SendMessageW(handle_, WM_SETREDRAW, TRUE, 0);
  // A running timer is not restarted, or a steady stream of values would keep putting off the
  // repaint. Values taken at 0, 5 and 15 ms share the timer started at 0, and its repaint shows
  // the last of them.
  if (repaintPending_) return;
  // The timer's id is the bar itself; the timer goes with the bar's window.
  if (SetTimer(handle_, reinterpret_cast<UINT_PTR>(this), kRepaintDelayMs, &TProgressBar::Repaint)) {
    repaintPending_ = true;
  } else {
    // Without a timer the repaint is requested at once, so the value still reaches the screen.
    InvalidateRect(handle_, nullptr, FALSE);
  }
}

void CALLBACK TProgressBar::Repaint(HWND window, UINT, UINT_PTR timer, DWORD) {
  // Window timers repeat until killed. Clearing the flag afterwards lets the next TakePosition
  // start a new one.
  KillTimer(window, timer);
  reinterpret_cast<TProgressBar*>(timer)->repaintPending_ = false;
  InvalidateRect(window, nullptr, FALSE);
}

int TProgressBar::Position() const {
  return handle_ ? static_cast<int>(SendMessageW(handle_, PBM_GETPOS, 0, 0)) : min_;
}

// ---- TForm

TForm::TForm(const wchar_t* className) : className_(className) {}

TForm::~TForm() {
  if (handle_) {
    // With the user data cleared, WindowProc sends the messages of destruction to DefWindowProcW.
    // Otherwise they would reach WndProc while the subclass part of the form, with its controls,
    // is already gone, and FormDestroyed would be called.
    SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    DestroyWindow(handle_);
  }
}

void TForm::CreateHandle(HWND owner) {
  RegisterFormClass(className_, &TForm::WindowProc);
  const FrameStyle frame = FrameOf(BorderStyle);
  RECT bounds{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
  AdjustWindowRectEx(&bounds, frame.style, FALSE, frame.exStyle);
  const POINT place = OnScreen(Scale(Left), Scale(Top), bounds.right - bounds.left, bounds.bottom - bounds.top);
  // Not visible yet: TApplication::Run shows the main form once FormCreate has run.
  if (!CreateWindowExW(frame.exStyle, className_, L"", frame.style, place.x, place.y, bounds.right - bounds.left,
                       bounds.bottom - bounds.top, owner, nullptr, Instance(), this)) {
    rtl::ThrowLastOSError();
  }
  fontHandle_ = TFontHandle(Font);
  for (TControl* control = firstControl_; control; control = control->next_) {
    control->CreateHandle(handle_);
    if (!SendMessageW(control->Handle(), WM_GETFONT, 0, 0)) {
      SendMessageW(control->Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(fontHandle_.Get()), FALSE);
    }
  }
}

String TForm::Caption() const {
  if (!handle_) return String();
  const int length = GetWindowTextLengthW(handle_);
  // One unit more for the terminating NUL that GetWindowTextW writes: a caption of 4 units needs
  // 5, and the resize below cuts it back to 4.
  String text(static_cast<size_t>(length) + 1, u'\0');
  const int copied = GetWindowTextW(handle_, rtl::win32::WideBuffer(text), length + 1);
  text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
  return text;
}

void TForm::SetCaption(const String& caption) {
  if (handle_) SetWindowTextW(handle_, rtl::win32::Wide(caption));
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
  BorderStyle = style;
  if (!handle_) return;
  RECT client;
  GetClientRect(handle_, &client);
  // Treats the rectangle as two points and moves both to screen coordinates, which the new outer
  // rectangle is then built around.
  MapWindowPoints(handle_, nullptr, reinterpret_cast<POINT*>(&client), 2);
  const FrameStyle frame = FrameOf(style);
  const DWORD newStyle = (static_cast<DWORD>(GetWindowLongPtrW(handle_, GWL_STYLE)) & ~kFrameStyleBits) | frame.style;
  const DWORD newExStyle =
      (static_cast<DWORD>(GetWindowLongPtrW(handle_, GWL_EXSTYLE)) & ~kFrameExStyleBits) | frame.exStyle;
  SetWindowLongPtrW(handle_, GWL_STYLE, static_cast<LONG_PTR>(newStyle));
  SetWindowLongPtrW(handle_, GWL_EXSTYLE, static_cast<LONG_PTR>(newExStyle));
  AdjustWindowRectEx(&client, newStyle, FALSE, newExStyle);
  // SWP_FRAMECHANGED is needed because the system keeps using the old frame's measurements after a
  // style change until told to recalculate them.
  SetWindowPos(handle_, nullptr, client.left, client.top, client.right - client.left, client.bottom - client.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void TForm::Show() {
  if (!handle_) return;
  ShowWindow(handle_, SW_SHOWNORMAL);
  // Told only after ShowWindow, so that Visible() already gives the new state.
  Application().FormVisibilityChanged();
}

void TForm::Hide() {
  if (!handle_) return;
  ShowWindow(handle_, SW_HIDE);
  Application().FormVisibilityChanged();
}

bool TForm::Visible() const { return handle_ && IsWindowVisible(handle_); }

void TForm::Close() {
  // DestroyWindow delivers WM_DESTROY and WM_NCDESTROY before it returns, so handle_ is null
  // afterwards and a second Close does nothing.
  if (handle_) DestroyWindow(handle_);
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The first message that carries the `this` given to CreateWindowExW. Messages that come before
  // it find no form and get the default handling below.
  if (message == WM_NCCREATE) {
    auto* created = static_cast<TForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    created->handle_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* form = reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return DefWindowProcW(window, message, wParam, lParam);
  try {
    return form->WndProc(message, wParam, lParam);
  } catch (...) {
    // An exception must not unwind through the system's frames: it ends here, in the error box.
    Application().HandleException();
    return 0;
  }
}

LRESULT TForm::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND window = handle_;
  switch (message) {
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(window, &client);
      HBRUSH brush = CreateSolidBrush(ColorToRGB(Color));
      FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_CTLCOLORSTATIC:
      return OnCtlColor(wParam, lParam);
    case kTakeBarPosition:
      // Only a bar of this form: anyone may send a window any message.
      for (TControl* control = firstControl_; control; control = control->next_) {
        if (reinterpret_cast<LPARAM>(control) == lParam) control->TakePosition(static_cast<int>(wParam));
      }
      return 0;
    case WM_CONTEXTMENU:
      if (!PopupMenu) break;
      OnContextMenu(lParam);
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_DESTROY:
      Application().FormDestroyed(*this);
      break;
    case WM_NCDESTROY:
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      handle_ = nullptr;
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void TForm::OnContextMenu(LPARAM lParam) {
  // These macros keep the sign: a monitor left of or above the primary one has negative
  // coordinates, and the keyboard case below relies on -1.
  POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  if (at.x == -1 && at.y == -1) {  // from the keyboard: open at the client area's corner
    at = POINT{0, 0};
    ClientToScreen(handle_, &at);
  }
  // Returns only after the choice has run; an exception from the chosen item ends in WindowProc's
  // handler.
  PopupMenu->Popup(handle_, at.x, at.y);
}

LRESULT TForm::OnCtlColor(WPARAM wParam, LPARAM lParam) {
  for (TControl* control = firstControl_; control; control = control->next_) {
    LRESULT brush = 0;
    if (control->Handle() == reinterpret_cast<HWND>(lParam) && control->CtlColor(reinterpret_cast<HDC>(wParam), brush)) {
      return brush;
    }
  }
  return DefWindowProcW(handle_, WM_CTLCOLORSTATIC, wParam, lParam);
}

}  // namespace ui
