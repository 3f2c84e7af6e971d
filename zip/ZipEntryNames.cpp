// Entry-name rules: the folded key of a target name and the names Windows cannot hold.
#include "zip/ZipEntryNames.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <functional>
#include <string_view>

#include "zip/ZipEntryPath.h"

namespace azip {

namespace zipentry {
namespace {

// TCaseRun: one run of the table, {first, last, step, delta}, kept in 6 bytes (the launcher carries
// the table): the span with the step in its low bit, and the delta modulo 2^16, which is all that
// adding it to a 16-bit unit needs. A run the packing cannot hold stops the compilation.
class TCaseRun {
 public:
  constexpr TCaseRun(char16_t first, char16_t last, int step, int delta)
      : first_(first), spanAndStep_(Pack(first, last, step)), delta_(static_cast<uint16_t>(delta)) {}

  char16_t First() const { return first_; }
  // Apply: `unit`'s upper case by this run, or `unit` when the run passes over it.
  char16_t Apply(char16_t unit) const {
    const unsigned offset = unit - first_;
    if (offset > (spanAndStep_ >> 1u) || (spanAndStep_ & 1u & offset) != 0) return unit;
    return static_cast<char16_t>(unit + delta_);
  }

 private:
  static constexpr uint16_t Pack(char16_t first, char16_t last, int step) {
    if (last < first || last - first > 0x7FFF || (step != 1 && step != 2)) throw "case run out of range";
    return static_cast<uint16_t>((last - first) << 1 | (step == 2 ? 1 : 0));
  }

  char16_t first_;
  uint16_t spanAndStep_;
  uint16_t delta_;
};
static_assert(sizeof(TCaseRun) == 6);

constexpr TCaseRun kUpperCaseRuns[] = {
#include "zip/ZipUpperCaseTable.inc"
};

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::u16string_view TrimTrailingDotsAndSpaces(std::u16string_view element) {
  while (!element.empty() && (element.back() == u'.' || element.back() == u' ')) element.remove_suffix(1);
  return element;
}

// TSplitName: a name's elements as spelled and as folded, without empty and "." elements.
struct TSplitName {
  std::vector<std::u16string_view> elements;
  bool folder = false;
};

TSplitName Split(const String& name) {
  TSplitName split;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !IsSeparator(name[i])) continue;
    const std::u16string_view element(name.data() + start, i - start);
    if (!element.empty() && element != u".") split.elements.push_back(element);
    start = i + 1;
  }
  split.folder = !name.empty() && IsSeparator(name.back());
  return split;
}

void AppendKeyElement(String& key, std::u16string_view element, TPathRules rules) {
  if (rules == TPathRules::Windows) {
    const std::u16string_view trimmed = TrimTrailingDotsAndSpaces(element);
    if (!trimmed.empty()) element = trimmed;
    std::transform(element.begin(), element.end(), std::back_inserter(key), UpperCaseBmp);
  } else {
    key.append(element);
  }
}

bool IsForbiddenCharacter(char16_t c) {
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': case u'\\': return true;
    default: return false;
  }
}

String Quoted(std::u16string_view text) { return u"\"" + String(text) + u"\""; }

// UnitCode: "U+0009". By hand: a printf would bring the C run-time's formatter into the launcher.
String UnitCode(char16_t c) {
  constexpr char16_t kHex[] = u"0123456789ABCDEF";
  String text = u"U+";
  for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kHex[(c >> shift) & 0xF]);
  return text;
}

// CharacterOrElementProblem: what in the name itself Windows cannot hold; empty when nothing.
String CharacterOrElementProblem(const String& name, const TSplitName& split) {
  for (const char16_t c : name) {
    if (c < 0x20) return u"holds the control character " + UnitCode(c) + u", which Windows does not allow";
    if (IsForbiddenCharacter(c))
      return u"holds " + Quoted(std::u16string_view(&c, 1)) + u", which Windows does not allow";
  }
  for (const std::u16string_view element : split.elements) {
    if (element == u"..") return u"holds a \"..\" element";
    if (IsWindowsDeviceName(element)) return Quoted(element) + u" is a device name on Windows";
    if (element.back() == u'.' || element.back() == u' ')
      return Quoted(element) + u" ends in a dot or a space, which Windows drops";
  }
  return {};
}

// TNameSeen: the first name that reached a folded path, and as what.
struct TNameSeen {
  size_t name;
  bool file;
  std::u16string_view spelling;  // the path's own elements as that name spells them
};

}  // namespace

char16_t UpperCaseBmp(char16_t c) {
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
  const auto* run = std::upper_bound(std::begin(kUpperCaseRuns), std::end(kUpperCaseRuns), c,
                                     [](char16_t unit, const TCaseRun& r) { return unit < r.First(); });
  if (run == std::begin(kUpperCaseRuns)) return c;
  return (run - 1)->Apply(c);
}

String TargetNameKey(const String& entryName, TPathRules rules) {
  String key;
  key.reserve(entryName.size());
  // ends[k]: where the key stood before its element k, so that ".." can take that element back.
  std::vector<size_t> ends;
  for (const std::u16string_view element : Split(entryName).elements) {
    if (element == u".." && !ends.empty()) {
      key.resize(ends.back());
      ends.pop_back();
      continue;
    }
    ends.push_back(key.size());
    if (!key.empty()) key += u'/';
    AppendKeyElement(key, element, rules);
  }
  return key;
}

bool HasShortNameShape(const String& entryName) {
  // The elements as Split takes them, walked in place (every entry's name is asked).
  for (size_t start = 0, end = 0; start <= entryName.size(); start = end + 1) {
    end = start;
    while (end < entryName.size() && !IsSeparator(entryName[end])) ++end;
    const std::u16string_view spelled(entryName.data() + start, end - start);
    if (spelled.empty() || spelled == u".") continue;
    const std::u16string_view trimmed = TrimTrailingDotsAndSpaces(spelled);
    const std::u16string_view element = trimmed.empty() ? spelled : trimmed;
    const size_t dot = element.find(u'.');
    const std::u16string_view base = element.substr(0, dot);
    const std::u16string_view extension = dot == std::u16string_view::npos ? std::u16string_view() : element.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3 || extension.find(u'.') != std::u16string_view::npos)
      continue;
    const size_t tilde = base.rfind(u'~');
    if (tilde == std::u16string_view::npos || tilde + 1 == base.size()) continue;
    const std::u16string_view digits = base.substr(tilde + 1);
    bool allDigits = true;
    for (const char16_t c : digits) allDigits = allDigits && c >= u'0' && c <= u'9';
    if (allDigits) return true;
  }
  return false;
}

std::vector<TEntryNameProblem> FindWindowsNameProblems(const std::vector<String>& names) {
  std::vector<String> reasons(names.size());
  // Every path a name makes (its folders, then itself), under its folded key, name by name. The keys
  // of one name are prefixes of its full key, which is built once and kept: the paths are views of them.
  struct TReached {
    std::u16string_view path;
    TNameSeen seen;
  };
  std::vector<String> keys(names.size());
  std::vector<TReached> reached;
  std::vector<size_t> firstReached(names.size() + 1);  // name n's paths: [firstReached[n], firstReached[n + 1])
  for (size_t n = 0; n < names.size(); ++n) {
    const String& name = names[n];
    const TSplitName split = Split(name);
    reasons[n] = CharacterOrElementProblem(name, split);
    String& key = keys[n];
    std::vector<size_t> ends;
    for (const std::u16string_view element : split.elements) {
      if (!key.empty()) key += u'/';
      AppendKeyElement(key, element, TPathRules::Windows);
      ends.push_back(key.size());
    }
    firstReached[n] = reached.size();
    for (size_t e = 0; e < split.elements.size(); ++e) {
      const bool file = e + 1 == split.elements.size() && !split.folder;
      reached.push_back({std::u16string_view(key.data(), ends[e]), TNameSeen{n, file, split.elements[e]}});
    }
  }
  firstReached[names.size()] = reached.size();
  // The first name to reach each path: open addressing over one array sized once for all the paths
  // (a hash table of the library would be the launcher's only one).
  size_t slotCount = 16;
  while (slotCount < reached.size() * 2) slotCount *= 2;
  constexpr size_t kFree = SIZE_MAX;
  std::vector<size_t> slots(slotCount, kFree);
  const std::hash<std::u16string_view> hash;
  for (size_t n = 0; n < names.size(); ++n) {
    String folderReason;  // told only when the name has no problem of its own
    for (size_t r = firstReached[n]; r < firstReached[n + 1]; ++r) {
      const TReached& here = reached[r];
      size_t at = hash(here.path) & (slotCount - 1);
      while (slots[at] != kFree && reached[slots[at]].path != here.path) at = (at + 1) & (slotCount - 1);
      if (slots[at] == kFree) {
        slots[at] = r;
        continue;
      }
      if (!reasons[n].empty()) continue;
      const TNameSeen& first = reached[slots[at]].seen;
      const String& other = names[first.name];
      const bool file = here.seen.file;
      const std::u16string_view spelling = here.seen.spelling;
      if (first.file && file) {
        reasons[n] = u"is the same file as " + Quoted(other) + u" on Windows";
      } else if (first.file != file) {
        reasons[n] = u"is a file and a folder of one name on Windows with " + Quoted(other);
      } else if (first.spelling != spelling && folderReason.empty()) {
        folderReason = u"its folder " + Quoted(spelling) + u" is the folder " + Quoted(first.spelling) +
                       u" of " + Quoted(other) + u" on Windows";
      }
    }
    if (reasons[n].empty()) reasons[n] = std::move(folderReason);
  }
  std::vector<TEntryNameProblem> problems;
  for (size_t n = 0; n < names.size(); ++n)
    if (!reasons[n].empty()) problems.push_back({names[n], std::move(reasons[n])});
  return problems;
}

}  // namespace zipentry

}  // namespace azip
