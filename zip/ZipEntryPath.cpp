// The containment rules for entry names at extraction.
#include "zip/ZipEntryPath.h"

#include <algorithm>
#include <iterator>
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
  std::u16string_view base(part.data(), std::min(part.find(u'.'), part.size()));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  // The last two are the ports: the name and one digit.
  static constexpr std::u16string_view kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"COM", u"LPT"};
  constexpr size_t kFirstPort = 6;
  for (size_t k = 0; k < std::size(kDevices); ++k) {
    const std::u16string_view device = kDevices[k];
    const bool port = k >= kFirstPort;
    if (base.size() != device.size() + (port ? 1 : 0) ||
        !SameTextIgnoringAsciiCase(std::u16string_view(base.data(), device.size()), device))
      continue;
    if (!port) return true;
    // Windows also takes the superscript digits 1 to 3 as port numbers.
    const char16_t digit = base.back();
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
  }
  return false;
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
