#include "launcher/nConst.h"

#include <windows.h>

namespace {
constexpr LCID kChinesePrc = 0x0804;
}

bool IsChineseSystem() { return GetSystemDefaultLCID() == kChinesePrc; }

String ChooseText(bool Flag, const String& ChineseText, const String& EnglishText) {
  return Flag ? ChineseText : EnglishText;
}

String Localised(const TLocalText& text, std::initializer_list<String> arguments) {
  const std::u16string_view chosen = IsChineseSystem() ? text.Chinese : text.English;
  if (arguments.size() == 0) return String(chosen);
  String out;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const size_t argument = i + 1 < chosen.size() && chosen[i] == u'%' ? static_cast<size_t>(chosen[i + 1] - u'1') : arguments.size();
    if (argument < arguments.size()) {
      out += arguments.begin()[argument];
      ++i;
    } else {
      out += chosen[i];
    }
  }
  return out;
}
