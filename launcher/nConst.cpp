/*
 * Chooses between each text's two languages by comparing the system's default locale with Chinese
 * (PRC), asking Windows afresh on every call.
 */
#include "launcher/nConst.h"

#include <windows.h>

namespace {
constexpr LCID kChinesePrc = 0x0804;
}

bool IsChineseSystem() { return GetSystemDefaultLCID() == kChinesePrc; }

String ChooseText(bool Flag, const String& ChineseText, const String& EnglishText) {
  return Flag ? ChineseText : EnglishText;
}

String Localised(const TLocalText& text) { return ChooseText(IsChineseSystem(), text.Chinese, text.English); }
