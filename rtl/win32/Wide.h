// Internal to the Win32 back-end: String and the system's wide strings are the same UTF-16 units.
#pragma once

#include <windows.h>

#include "rtl/Text.h"

namespace rtl::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

inline const wchar_t* Wide(const String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline String FromWide(const wchar_t* text, size_t length) { return String(reinterpret_cast<const char16_t*>(text), length); }

}  // namespace rtl::win32
