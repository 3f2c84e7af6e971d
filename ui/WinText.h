// WinText: our UTF-16 String as the wide-character text the Win32 API takes, and back.
//
// On Windows wchar_t is a 16-bit UTF-16 code unit, so both directions are casts over the same units.
#pragma once

#include <windows.h>

#include "rtl/Text.h"

namespace ui {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

// W: the text as a NUL-terminated wide string; valid while `text` lives and is unchanged.
inline const wchar_t* W(const String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// FromW: `count` wide characters as a String.
inline String FromW(const wchar_t* text, size_t count) {
  return String(reinterpret_cast<const char16_t*>(text), count);
}

}  // namespace ui
