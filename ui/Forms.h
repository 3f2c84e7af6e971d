// Forms: the form (a top-level window) and the child controls placed on it: label and progress bar.
//
// A form subclass holds its controls as members; each control registers with its form when it is
// constructed. Geometry is designed at 96 dpi and scaled to the system's DPI when the native windows
// are made (TApplication::CreateForm makes them, then runs FormCreate). The form owns its native
// window; the controls' windows are its children and are destroyed with it. The window procedure
// passes every message to the virtual WndProc; an exception escaping a handler goes to the
// application's standard error box and is not passed on.
#pragma once

#include <windows.h>

#include "rtl/Text.h"
#include "ui/Graphics.h"

using namespace azip;

namespace ui {

class TForm;
class TPopupMenu;

// TControl: a child window of a form at a designed place and size.
class TControl {
 public:
  TControl(TForm& owner, int left, int top, int width, int height);
  virtual ~TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  HWND Handle() const { return handle_; }

 protected:
  friend class TForm;
  // CreateHandle: makes the native child of `parent` at the scaled geometry.
  virtual void CreateHandle(HWND parent) = 0;
  // CtlColor: WM_CTLCOLOR* for this control; returns true and sets `brush` when it paints itself.
  virtual bool CtlColor(HDC, LRESULT& /*brush*/) { return false; }
  // TakePosition: a bar's value, on the form's thread (kTakeBarPosition); other controls have none.
  virtual void TakePosition(int /*position*/) {}
  HWND MakeWindow(HWND parent, const wchar_t* className, DWORD style, const wchar_t* text);

  int left_, top_, width_, height_;
  HWND handle_ = nullptr;
  TControl* next_ = nullptr;  // the owner's next control, in the order they were made
};

// TLabel: a line of text ("Static") in its own font and colour; sizes itself to its text.
class TLabel : public TControl {
 public:
  TLabel(TForm& owner, int left, int top, int width, int height, TFont font);
  const String& Caption() const { return caption_; }
  void SetCaption(const String& caption);
  const TFont& Font() const { return font_; }
  void SetFontColor(TColor color);

 protected:
  void CreateHandle(HWND parent) override;
  bool CtlColor(HDC dc, LRESULT& brush) override;

 private:
  void AutoSize();
  String caption_;
  TFont font_;
  TFontHandle fontHandle_;
};

// TProgressBar: a progress bar ("msctls_progress32") of range Min to Max, starting at Min.
class TProgressBar : public TControl {
 public:
  TProgressBar(TForm& owner, int left, int top, int width, int height, int min = 0, int max = 100);
  // SetPosition: callable from any thread: the value is sent to the bar's own (UI) thread, and the
  // call returns once the bar has taken it. The screen follows within kRepaintDelayMs: a caller
  // that sets thousands of values waits for none of their paints. Does nothing once the bar is gone.
  void SetPosition(int position);
  int Position() const;

  static constexpr UINT kRepaintDelayMs = 20;

 protected:
  void CreateHandle(HWND parent) override;

 private:
  // The value without a paint; one repaint follows for all values taken within the delay.
  void TakePosition(int position) override;
  static void CALLBACK Repaint(HWND window, UINT, UINT_PTR timer, DWORD);

  int min_, max_;
  bool repaintPending_ = false;
};

// kTakeBarPosition: the message by which a form takes a value for one of its bars on its own
// thread (TProgressBar::SetPosition); reserved by this layer, so forms use other numbers.
constexpr UINT kTakeBarPosition = WM_APP + 0x3FF0;

// TFormBorderStyle: bsDialog is a dialog frame, bsSingle a single fixed one; both keep only the
// system menu's close box.
enum class TFormBorderStyle { bsDialog, bsSingle };

class TForm {
 public:
  // `className` is the form's window class, registered on first use.
  explicit TForm(const wchar_t* className);
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // The design, read when the native window is made.
  int Left = 0, Top = 0, ClientWidth = 0, ClientHeight = 0;
  TColor Color = clBtnFace;
  TFont Font;
  TFormBorderStyle BorderStyle = TFormBorderStyle::bsDialog;
  // PopupMenu: shown on right-click (WM_CONTEXTMENU) when set; not owned.
  TPopupMenu* PopupMenu = nullptr;

  HWND Handle() const { return handle_; }
  String Caption() const;
  void SetCaption(const String& caption);
  // SetBorderStyle: changes the frame at once, keeping the client area's size and place.
  void SetBorderStyle(TFormBorderStyle style);
  void Show();
  void Hide();
  bool Visible() const;
  // Close: destroys the native window; closing the main form ends the message loop.
  void Close();

 protected:
  friend class TApplication;
  friend class TControl;
  // FormCreate: runs once, after the native windows exist.
  virtual void FormCreate() {}
  // WndProc: the message handler; the base handles colours, the popup menu, closing and destruction.
  virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateHandle(HWND owner);
  void OnContextMenu(LPARAM lParam);
  LRESULT OnCtlColor(WPARAM wParam, LPARAM lParam);

  const wchar_t* className_;
  HWND handle_ = nullptr;
  TFontHandle fontHandle_;
  // The controls in the order they were made, linked through TControl::next_.
  TControl* firstControl_ = nullptr;
  TControl** lastControl_ = &firstControl_;
};

}  // namespace ui
