// Wide: our UTF-16 String as the wide-character text of the Win32 API, and back: the one place
// where Windows code crosses between the two.
//
// On Windows wchar_t is a 16-bit UTF-16 code unit, so both directions are casts over the same units.
#pragma once

#include <windows.h>

#include "rtl/Text.h"

namespace azip::rtl::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// Wide: the text as a NUL-terminated wide string; valid while `text` lives and is unchanged.
inline const wchar_t* Wide(const String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
// WideBuffer: a String's units as a writable wide buffer, for calls that fill one.
inline wchar_t* WideBuffer(String& text) { return reinterpret_cast<wchar_t*>(text.data()); }
// FromWide: `length` wide characters as a String; FromWide(text) up to its NUL.
inline String FromWide(const wchar_t* text) { return String(reinterpret_cast<const char16_t*>(text)); }
inline String FromWide(const wchar_t* text, size_t length) { return String(reinterpret_cast<const char16_t*>(text), length); }

}  // namespace azip::rtl::win32
