// ThreadCountArgument: the N of "-j N", shared by the tools' command lines.
#pragma once

#include "rtl/Text.h"

using namespace azip;

// ParseThreadCount: `threads` := N when `text` is a whole number from 1 to 999; false (and
// `threads` unchanged) for anything else.
inline bool ParseThreadCount(const String& text, int& threads) {
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  if (value == 0) return false;
  threads = value;
  return true;
}
