// Application: the process's one application object: its title, its hidden window, its forms and
// the message loop.
//
// The application window (class "TBrisoltApplication") is a zero-size window that owns the
// taskbar button: forms are owned by it and get no button of their own. It is shown while one of
// the application's forms is visible and hidden otherwise, so the button, captioned with the title,
// is there exactly while a form is. The application owns its forms. HandleException is the
// standard error box for a failure that escapes a handler.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "rtl/Text.h"

using namespace azip;

namespace ui {

class TForm;

inline constexpr wchar_t kApplicationWindowClass[] = L"TBrisoltApplication";

class TApplication {
 public:
  // Initialize: loads the common controls (from the system folder only) and makes the application
  // window, captioned with the title set so far. Fails with rtl::EOSError when comctl32 or the window
  // cannot be had.
  void Initialize();
  const String& Title() const { return title_; }
  void SetTitle(const String& title);
  HWND Handle() const { return window_; }

  // CreateForm: makes a form of type T and its native windows, then runs its FormCreate; a failure
  // in FormCreate goes to HandleException and the form stays. The first form made is the main form.
  template <class T>
  T& CreateForm() {
    T& created = AddForm<T>();
    CreateWindows(created);
    return created;
  }
  // AddForm: a form of type T, owned by the application from the start, without its native windows:
  // work may start on it before Initialize. CreateWindows, after Initialize, makes them and runs its
  // FormCreate, as CreateForm does.
  template <class T>
  T& AddForm() {
    auto form = std::make_unique<T>();
    T& created = *form;
    Adopt(std::move(form));
    return created;
  }
  void CreateWindows(TForm& form);

  // Run: shows the main form and runs the message loop until the main form is destroyed.
  void Run();

  // HandleException: call inside a catch block. Shows the caught failure's message in a message box
  // with the error icon and an OK button, captioned with the title; AddFullStop gives its text.
  void HandleException() noexcept;

  // For forms: a form was shown or hidden; a form's window is being destroyed.
  void FormVisibilityChanged();
  void FormDestroyed(TForm& form);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Adopt(std::unique_ptr<TForm> form);
  bool AnyFormVisible() const;

  String title_;
  HWND window_ = nullptr;
  TForm* mainForm_ = nullptr;
  std::vector<std::unique_ptr<TForm>> forms_;
};

// ExceptionText: call inside a catch block: the caught failure's message, as HandleException
// shows it before the full stop is added.
String ExceptionText();

// Application: the application object. It is never destroyed: it lives until the process ends.
TApplication& Application();

// ApplicationIcon: the executable's icon (resource "MAINICON") at the large or small system size,
// or the system's default application icon when it has none. Shared; never to be destroyed.
HICON ApplicationIcon(bool small);

}  // namespace ui
