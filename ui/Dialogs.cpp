#include "ui/Dialogs.h"

#include "ui/WinText.h"

namespace ui {

void ShowErrorBox(HWND owner, const String& text, const String& caption) {
  MessageBoxW(owner, W(text), W(caption), MB_ICONERROR | MB_OK);
}

String AddFullStop(const String& message) {
  if (message.empty() || message.back() <= u'.') return message;
  return message + u'.';
}

}  // namespace ui
