#include "ui/Dialogs.h"

#include "rtl/win32/Wide.h"

using namespace azip;

namespace ui {

void ShowErrorBox(HWND owner, const String& text, const String& caption) {
  MessageBoxW(owner, rtl::win32::Wide(text), rtl::win32::Wide(caption), MB_ICONERROR | MB_OK);
}

String AddFullStop(const String& message) {
  // Compares character codes: "Done!" stays as it is, "Failed" becomes "Failed.", and "Why?"
  // becomes "Why?.".
  if (message.empty() || message.back() <= u'.') return message;
  return message + u'.';
}

}  // namespace ui
