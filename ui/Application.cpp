#include "ui/Application.h"

#include <commctrl.h>

#include <exception>

#include "rtl/Exceptions.h"
#include "rtl/win32/SystemLibrary.h"
#include "rtl/win32/Wide.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"

using namespace azip;

namespace ui {

TApplication& Application() {
  // Deliberately never destroyed: a worker thread may still be running when the process ends.
  static TApplication* const application = new TApplication();
  return *application;
}

// LR_SHARED leaves the handle with the system, which is why callers must not destroy it.
HICON ApplicationIcon(bool small) {
  const int width = GetSystemMetrics(small ? SM_CXSMICON : SM_CXICON);
  const int height = GetSystemMetrics(small ? SM_CYSMICON : SM_CYICON);
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, width, height, LR_SHARED);
  if (!icon) icon = LoadImageW(nullptr, reinterpret_cast<const wchar_t*>(IDI_APPLICATION), IMAGE_ICON, width, height, LR_SHARED);
  return static_cast<HICON>(icon);
}

void TApplication::Initialize() {
  // Loaded from the system folder only; the progress bar's class comes with it.
  const auto initCommonControls =
      rtl::win32::SystemFunction<decltype(&InitCommonControlsEx)>(L"comctl32.dll", "InitCommonControlsEx");
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  if (!initCommonControls) rtl::ThrowLastOSError();
  initCommonControls(&controls);

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TApplication::WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hIcon = ApplicationIcon(false);
  windowClass.hIconSm = ApplicationIcon(true);
  windowClass.lpszClassName = kApplicationWindowClass;
  if (!RegisterClassExW(&windowClass)) rtl::ThrowLastOSError();

  // Zero-sized at the screen's centre: only its taskbar button is ever seen.
  const int x = GetSystemMetrics(SM_CXSCREEN) / 2;
  const int y = GetSystemMetrics(SM_CYSCREEN) / 2;
  window_ = CreateWindowExW(0, kApplicationWindowClass, rtl::win32::Wide(title_),
                            WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX, x, y, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window_) rtl::ThrowLastOSError();
}

void TApplication::SetTitle(const String& title) {
  // Before Initialize the title is only stored; the window picks it up when it is created.
  title_ = title;
  if (window_) SetWindowTextW(window_, rtl::win32::Wide(title_));
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
  TForm& added = *form;
  forms_.push_back(std::move(form));
  if (!mainForm_) mainForm_ = &added;
}

void TApplication::CreateWindows(TForm& form) {
  form.CreateHandle(window_);
  try {
    form.FormCreate();
  } catch (...) {
    HandleException();
  }
}

void TApplication::Run() {
  // With no main form, or one without a window, nothing could ever end the loop.
  if (!mainForm_ || !mainForm_->Handle()) return;
  mainForm_->Show();
  MSG message;
  // GetMessageW returns 0 for WM_QUIT, which FormDestroyed posts, and -1 on error; both end the
  // loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

String ExceptionText() {
  try {
    // Rethrows the exception being handled to find its type. With none being handled, a bare throw
    // ends the process.
    throw;
  } catch (const rtl::Exception& failure) {
    return failure.Message();
  } catch (const std::exception& failure) {
    return rtl::FromUtf8(failure.what());
  } catch (...) {
    return u"Unknown exception";
  }
}

void TApplication::HandleException() noexcept {
  try {
    const String text = ExceptionText();
    // The box belongs to the thread's active window, which it disables while open; with none
    // active, the application window stands in.
    HWND owner = GetActiveWindow();
    ShowErrorBox(owner ? owner : window_, AddFullStop(text), title_);
  } catch (...) {
    // Nothing is left to report with.
  }
}

bool TApplication::AnyFormVisible() const {
  for (const auto& form : forms_) {
    if (form->Visible()) return true;
  }
  return false;
}

void TApplication::FormVisibilityChanged() {
  // SW_SHOWNA shows the window without activating it, so the form keeps the focus.
  if (window_) ShowWindow(window_, AnyFormVisible() ? SW_SHOWNA : SW_HIDE);
}

void TApplication::FormDestroyed(TForm& form) {
  if (&form == mainForm_) PostQuitMessage(0);
  // The destroyed window still counts as visible here; hide the button with it.
  bool othersVisible = false;
  for (const auto& other : forms_) {
    if (other.get() != &form && other->Visible()) othersVisible = true;
  }
  if (window_ && !othersVisible) ShowWindow(window_, SW_HIDE);
}

// The main form is null until the first AddForm, and messages arrive as early as window creation,
// hence the tests below.
LRESULT CALLBACK TApplication::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TApplication& application = Application();
  TForm* mainForm = application.mainForm_;
  switch (message) {
    case WM_ACTIVATE:
      // The taskbar button activates this window: pass activation on to the visible main form.
      if (LOWORD(wParam) != WA_INACTIVE && mainForm && mainForm->Visible()) SetActiveWindow(mainForm->Handle());
      return 0;
    case WM_CLOSE:
      // Closing from the taskbar closes the main form.
      if (mainForm && mainForm->Handle()) PostMessageW(mainForm->Handle(), WM_CLOSE, 0, 0);
      // Not passed on: DefWindowProcW would destroy the application window, and its owned forms
      // with it.
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace ui
