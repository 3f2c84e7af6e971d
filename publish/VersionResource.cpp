// The version resource's nodes, written field by field.
#include "publish/VersionResource.h"

#include <algorithm>
#include <optional>
#include <string>

#include "publish/ByteFields.h"

namespace {

using bytefields::AppendU16;
using bytefields::AppendU32;

constexpr uint16_t kTypeBinary = 0;
constexpr uint16_t kTypeText = 1;
constexpr uint16_t kCodePageUnicode = 1200;
constexpr char16_t kCodePageKey[] = u"04B0";  // the code page above, in hex, after the language's
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kFixedStructVersion = 0x00010000;
constexpr uint32_t kFixedFlagsMask = 0x3F;
constexpr uint32_t kOsNtWindows32 = 0x00040004;  // VOS_NT_WINDOWS32
constexpr uint32_t kFileTypeApp = 1;             // VFT_APP
constexpr size_t kFixedInfoSize = 52;
constexpr uint32_t kMaxVersionNumber = 0xFFFF;

void PutText(TBytes& b, const String& text) {
  for (char16_t c : text) AppendU16(b, c);
  AppendU16(b, 0);
}
void Align32(TBytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// Node: wLength, wValueLength, wType, szKey, padding, Value, then each child after padding;
// wLength counts all of it but the padding after the last child. A length past 16 bits is left
// for VersionResourceData to refuse, with the whole resource's size.
TBytes Node(const String& key, uint16_t type, uint16_t valueLength, const TBytes& value, const std::vector<TBytes>& children) {
  TBytes b;
  AppendU16(b, 0);
  AppendU16(b, valueLength);
  AppendU16(b, type);
  PutText(b, key);
  Align32(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const TBytes& child : children) {
    Align32(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

using rtl::Decimal;

bool IsVersionKey(const String& key) {
  return std::any_of(std::begin(kVersionKeys), std::end(kVersionKeys), [&](const char16_t* k) { return key == k; });
}
bool IsVersionNumberKey(const String& key) { return key == u"FileVersion" || key == u"ProductVersion"; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsControl(char16_t c) { return (c < 0x20 && c != u'\t') || c == 0x7F; }

// FixedVersion: the numbers `text` starts with (after spaces and tabs), a.b.c.d, a.b.c or a.b, as
// four; nothing when it starts with fewer than two; an error for a number over 65535, however
// many digits it has.
std::optional<std::array<uint16_t, 4>> FixedVersion(const String& key, const String& text) {
  std::array<uint16_t, 4> parts{};
  size_t count = 0;
  size_t at = std::min(text.find_first_not_of(u" \t"), text.size());
  while (at < text.size() && IsDigit(text[at]) && count < parts.size()) {
    const size_t start = at;
    uint32_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at)
      value = std::min<uint32_t>(value * 10 + (text[at] - u'0'), kMaxVersionNumber + 1);
    if (value > kMaxVersionNumber)
      throw EVersionInfoError(key + u" \"" + text + u"\": " + text.substr(start, at - start) +
                              u" is over 65535, the largest number a version holds");
    parts[count++] = static_cast<uint16_t>(value);
    // The next number follows a dot; anything else ends them.
    if (at + 1 < text.size() && text[at] == u'.' && IsDigit(text[at + 1])) ++at;
    else break;
  }
  if (count < 2) return std::nullopt;
  return parts;
}

std::pair<String, String> SplitSetting(const String& setting) {
  const size_t equals = setting.find(u'=');
  if (equals == String::npos) throw EVersionInfoError(u"--version-info takes KEY=VALUE, not \"" + setting + u"\"");
  String key = setting.substr(0, equals);
  if (!IsVersionKey(key)) {
    String known;
    for (const char16_t* k : kVersionKeys) known += (known.empty() ? u"" : u", ") + String(k);
    throw EVersionInfoError(u"--version-info: unknown key \"" + key + u"\" (known: " + known + u")");
  }
  String value = setting.substr(equals + 1);
  if (std::any_of(value.begin(), value.end(), IsControl))
    throw EVersionInfoError(u"--version-info " + key + u": a version string cannot hold control characters (a tab aside)");
  if (IsVersionNumberKey(key)) FixedVersion(key, value);
  return {std::move(key), std::move(value)};
}

String HexLanguage(uint16_t language) {
  const char16_t digits[] = u"0123456789ABCDEF";
  String hex;
  for (int shift = 12; shift >= 0; shift -= 4) hex.push_back(digits[(language >> shift) & 0xF]);
  return hex;
}

}  // namespace

void CheckVersionSetting(const String& setting) { SplitSetting(setting); }

uint16_t ParseVersionLanguage(const String& text) {
  const auto hexDigit = [](char16_t c) {
    return IsDigit(c) ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
  };
  if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [&](char16_t c) { return hexDigit(c) >= 0; }))
    throw EVersionInfoError(u"--version-language takes a language id of 4 hex digits (0409 English, 0804 Chinese), not \"" +
                            text + u"\"");
  uint16_t language = 0;
  for (const char16_t c : text) language = static_cast<uint16_t>(language << 4 | hexDigit(c));
  return language;
}

uint16_t LanguageOfScript(const String& text) {
  const auto in = [](char16_t c, char16_t first, char16_t last) { return c >= first && c <= last; };
  // Japanese and Korean text mixes in Han characters: their own letters decide (kana letters only:
  // Chinese text borrows the katakana middle dot).
  if (std::any_of(text.begin(), text.end(), [&](char16_t c) { return in(c, 0x3041, 0x3096) || in(c, 0x30A1, 0x30FA) || in(c, 0x31F0, 0x31FF); }))
    return 0x0411;
  if (std::any_of(text.begin(), text.end(), [&](char16_t c) { return in(c, 0xAC00, 0xD7A3) || in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F); }))
    return 0x0412;
  for (const char16_t c : text) {
    if (in(c, 0x4E00, 0x9FFF) || in(c, 0x3400, 0x4DBF) || in(c, 0xF900, 0xFAFF)) return 0x0804;
    if (in(c, 0x0400, 0x04FF)) return 0x0419;
    if (in(c, 0x0370, 0x03FF)) return 0x0408;
    if (in(c, 0x0590, 0x05FF)) return 0x040D;
    if (in(c, 0x0600, 0x06FF)) return 0x0401;
    if (in(c, 0x0E00, 0x0E7F)) return 0x041E;
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return kLanguageUsEnglish;
  }
  return kLanguageUsEnglish;
}

TVersionInfo MakeVersionInfo(const std::vector<String>& settings, const String& title, const String& fileName,
                             std::optional<uint16_t> language) {
  std::vector<std::pair<String, String>> given = {{u"FileDescription", title}, {u"OriginalFilename", fileName}, {u"ProductName", title}};
  for (const String& setting : settings) given.push_back(SplitSetting(setting));
  TVersionInfo info;
  for (const char16_t* key : kVersionKeys) {
    String value;
    for (const auto& [k, v] : given)
      if (k == key) value = v;
    if (value.empty()) continue;
    if (IsVersionNumberKey(key)) {
      if (const auto fixed = FixedVersion(key, value))
        (key == String(u"FileVersion") ? info.FileVersion : info.ProductVersion) = *fixed;
      else
        info.Warnings.push_back(String(key) + u" \"" + value + u"\" does not start with a version number (a.b.c.d): its fixed " +
                                u"version stays 0.0.0.0");
    }
    info.Strings.emplace_back(key, std::move(value));
  }
  if (language) {
    info.Language = *language;
  } else {
    String named = title;
    for (const char16_t* key : {u"ProductName", u"FileDescription"})
      for (const auto& [k, v] : info.Strings)
        if (named.empty() && k == key) named = v;
    info.Language = LanguageOfScript(named);
  }
  return info;
}

TBytes VersionResourceData(const TVersionInfo& info) {
  // VS_FIXEDFILEINFO: dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS,
  // dwProductVersionMS, dwProductVersionLS, dwFileFlagsMask, dwFileFlags, dwFileOS, dwFileType,
  // dwFileSubtype, dwFileDateMS, dwFileDateLS
  TBytes fixed;
  AppendU32(fixed, kFixedSignature);
  AppendU32(fixed, kFixedStructVersion);
  for (const auto& v : {info.FileVersion, info.ProductVersion}) {
    AppendU32(fixed, static_cast<uint32_t>(v[0]) << 16 | v[1]);
    AppendU32(fixed, static_cast<uint32_t>(v[2]) << 16 | v[3]);
  }
  AppendU32(fixed, kFixedFlagsMask);
  AppendU32(fixed, 0);
  AppendU32(fixed, kOsNtWindows32);
  AppendU32(fixed, kFileTypeApp);
  for (int i = 0; i < 3; ++i) AppendU32(fixed, 0);

  std::vector<TBytes> strings;
  for (const auto& [key, value] : info.Strings) {
    TBytes text;
    PutText(text, value);
    strings.push_back(Node(key, kTypeText, static_cast<uint16_t>(std::min<size_t>(value.size() + 1, kMaxVersionInfoSize)), text, {}));
  }
  const TBytes table = Node(HexLanguage(info.Language) + kCodePageKey, kTypeText, 0, {}, strings);
  const TBytes stringFileInfo = Node(u"StringFileInfo", kTypeText, 0, {}, {table});
  TBytes translation;
  AppendU16(translation, info.Language);
  AppendU16(translation, kCodePageUnicode);
  const TBytes var = Node(u"Translation", kTypeBinary, static_cast<uint16_t>(translation.size()), translation, {});
  const TBytes varFileInfo = Node(u"VarFileInfo", kTypeText, 0, {}, {var});
  TBytes root = Node(u"VS_VERSION_INFO", kTypeBinary, kFixedInfoSize, fixed, {stringFileInfo, varFileInfo});
  // Every length is 16 bits: a root within them holds every node within them.
  if (root.size() > kMaxVersionInfoSize)
    throw EVersionInfoError(u"the version information would take " + Decimal(static_cast<int64_t>(root.size())) +
                            u" bytes, and a version resource holds at most " + Decimal(static_cast<int64_t>(kMaxVersionInfoSize)));
  return root;
}

void ReplaceVersion(std::vector<TPeResource>& resources, const TVersionInfo& info) {
  const auto isVersion = [](const TPeResource& r) { return r.Type.Text.empty() && r.Type.Number == kRtVersion; };
  const auto first = std::find_if(resources.begin(), resources.end(), isVersion);
  // Built before the list is touched, so an EVersionInfoError leaves the resources as they were.
  TPeResource version{TResourceId{kRtVersion, {}}, TResourceId{1, {}}, kLanguageUsEnglish, 0, VersionResourceData(info)};
  if (first != resources.end()) {
    // Copied now because the erase below invalidates the iterator.
    version.Name = first->Name;
    version.Language = first->Language;
  }
  resources.erase(std::remove_if(resources.begin(), resources.end(), isVersion), resources.end());
  // The new resource goes at the end, whatever place the old one had.
  resources.push_back(std::move(version));
}
