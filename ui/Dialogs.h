// Dialogs: the modal message boxes of the window layer.
#pragma once

#include <windows.h>

#include "rtl/Text.h"

using namespace azip;

namespace ui {

// ShowErrorBox: a modal message box of the error kind (error icon, a single OK button, the default)
// owned by `owner` (may be null); returns when the user has dismissed it.
void ShowErrorBox(HWND owner, const String& text, const String& caption);

// AddFullStop: the text of the standard error box: `message` with "." added, unless it is empty or
// its last character is "." or any other character of code 0x2E or below.
String AddFullStop(const String& message);

}  // namespace ui
