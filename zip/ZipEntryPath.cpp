// The containment rules for entry names at extraction.
#include "zip/ZipEntryPath.h"

#include <array>
#include <string_view>

#include "zip/AZip.h"

namespace azip {

namespace zipentry {
namespace {

bool IsSeparator(char16_t c, TPathRules rules) {
  return c == u'/' || (rules == TPathRules::Windows && c == u'\\');
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// TrimTrailing: `part` without the trailing dots and spaces that Windows drops from a name.
std::u16string_view TrimTrailing(std::u16string_view part) {
  while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.remove_suffix(1);
  return part;
}

}  // namespace

// Windows opens a device for these base names whatever follows a dot.
bool IsWindowsDeviceName(std::u16string_view part) {
  std::u16string_view base = part.substr(0, part.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 6> kPlain = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (std::u16string_view device : kPlain)
    if (SameTextIgnoringAsciiCase(base, device)) return true;
  if (base.size() != 4) return false;
  const bool port = SameTextIgnoringAsciiCase(base.substr(0, 3), u"COM") || SameTextIgnoringAsciiCase(base.substr(0, 3), u"LPT");
  const char16_t digit = base[3];
  // Windows also takes the superscript digits 1 to 3 as port numbers.
  return port && ((digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3');
}

bool IsContainedEntryPath(const String& name, TPathRules rules) {
  if (name.empty()) return true;
  if (IsSeparator(name[0], rules)) return false;
  if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == u':') return false;
  const bool windows = rules == TPathRules::Windows;
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end], rules)) ++end;
    const std::u16string_view part(name.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (--depth < 0) return false;
      continue;
    }
    if (windows) {
      if (part.find(u':') != std::u16string_view::npos) return false;
      if (TrimTrailing(part).empty()) return false;
      if (IsWindowsDeviceName(part)) return false;
    }
    ++depth;
  }
  return true;
}

}  // namespace zipentry

}  // namespace azip
