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
constexpr uint16_t kLanguageUsEnglish = 0x0409;
constexpr uint16_t kCodePageUnicode = 1200;
// It must name the same pair as the Translation value built in VersionResourceData: 0x0409 is the
// language and 1200 is 0x04B0, giving "040904B0".
constexpr char16_t kStringTableKey[] = u"040904B0";  // the language and code page above, in hex
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kFixedStructVersion = 0x00010000;
constexpr uint32_t kFixedFlagsMask = 0x3F;
constexpr uint32_t kOsNtWindows32 = 0x00040004;  // VOS_NT_WINDOWS32
constexpr uint32_t kFileTypeApp = 1;             // VFT_APP
// Passed as the root's wValueLength, so it must equal the 13 four-byte fields that
// VersionResourceData appends.
constexpr size_t kFixedInfoSize = 52;

void PutText(TBytes& b, const String& text) {
  for (char16_t c : text) AppendU16(b, c);
  AppendU16(b, 0);
}
void Align32(TBytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// Node: wLength, wValueLength, wType, szKey, padding, Value, then each child after padding;
// wLength counts all of it but the padding after the last child.
TBytes Node(const String& key, uint16_t type, uint16_t valueLength, const TBytes& value, const std::vector<TBytes>& children) {
  // Each child is already a finished node, padded relative to its own start. Placing it at a
  // multiple of 4 keeps that inner padding right within the parent. For "Translation", 6 header
  // bytes and 24 key bytes make 30, padding gives 32, and the 4-byte value brings wLength to 36.
  TBytes b;
  // Holds the place of wLength, which is known only once the children are in.
  AppendU16(b, 0);
  // The caller supplies the length because its unit depends on the type: characters for text,
  // bytes for binary.
  AppendU16(b, valueLength);
  AppendU16(b, type);
  PutText(b, key);
  Align32(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const TBytes& child : children) {
    Align32(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  // wLength has 16 bits, so a larger node would have its length cut off. The check runs for every
  // node, the root included.
  if (b.size() > 0xFFFF) throw EVersionInfoError(u"The version information is longer than 65535 bytes");
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

using rtl::Decimal;

bool IsVersionKey(const String& key) {
  return std::any_of(std::begin(kVersionKeys), std::end(kVersionKeys), [&](const char16_t* k) { return key == k; });
}

// FixedVersion: a.b.c.d (or a.b.c, a.b) as four numbers; nothing for other text; an error for a
// number over 65535.
std::optional<std::array<uint16_t, 4>> FixedVersion(const String& key, const String& text) {
  // Parts not given stay 0, so "1.2" yields 1, 2, 0, 0.
  std::array<uint16_t, 4> parts{};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find(u'.', start);
    const String part = text.substr(start, dot == String::npos ? String::npos : dot - start);
    // An empty part rejects texts such as "1..2" and "1.". The nine-digit limit keeps std::stol
    // within a 32-bit long.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
      return std::nullopt;
    // Tested before the range check, so "1.2.3.4.70000" counts as plain text and raises no error.
    if (count == parts.size()) return std::nullopt;
    const long value = std::stol(rtl::ToUtf8(part));
    if (value > 0xFFFF)
      throw EVersionInfoError(key + u" \"" + text + u"\": " + Decimal(value) + u" is over 65535, the largest number a version holds");
    parts[count++] = static_cast<uint16_t>(value);
    if (dot == String::npos) break;
    start = dot + 1;
  }
  if (count < 2) return std::nullopt;
  return parts;
}

std::pair<String, String> SplitSetting(const String& setting) {
  // Only the first "=" splits, so a value may itself contain "=".
  const size_t equals = setting.find(u'=');
  if (equals == String::npos) throw EVersionInfoError(u"--version-info takes KEY=VALUE, not \"" + setting + u"\"");
  String key = setting.substr(0, equals);
  if (!IsVersionKey(key)) {
    String known;
    for (const char16_t* k : kVersionKeys) known += (known.empty() ? u"" : u", ") + String(k);
    throw EVersionInfoError(u"--version-info: unknown key \"" + key + u"\" (known: " + known + u")");
  }
  String value = setting.substr(equals + 1);
  // Called only for the error it may throw. A version that is not numeric passes and is kept as
  // text.
  if (key == u"FileVersion" || key == u"ProductVersion") FixedVersion(key, value);
  return {std::move(key), std::move(value)};
}

}  // namespace

void CheckVersionSetting(const String& setting) { SplitSetting(setting); }

TVersionInfo MakeVersionInfo(const std::vector<String>& settings, const String& title, const String& fileName) {
  // The defaults come first so that any setting for the same key overrides them in the search
  // below.
  std::vector<std::pair<String, String>> given = {{u"FileDescription", title}, {u"OriginalFilename", fileName}, {u"ProductName", title}};
  for (const String& setting : settings) given.push_back(SplitSetting(setting));
  TVersionInfo info;
  // Walking the known keys, not the settings, is what gives each key once and in the fixed order.
  for (const char16_t* key : kVersionKeys) {
    String value;
    for (const auto& [k, v] : given)
      if (k == key) value = v;
    // An explicit empty setting such as "ProductName=" wins over the default and so removes that
    // string.
    if (value.empty()) continue;
    // The key is a bare pointer, so it is wrapped in String to compare text, not addresses.
    // Without a numeric form the fixed version stays all zeros.
    if (const auto fixed = key == String(u"FileVersion") || key == String(u"ProductVersion") ? FixedVersion(key, value) : std::nullopt)
      (key == String(u"FileVersion") ? info.FileVersion : info.ProductVersion) = *fixed;
    info.Strings.emplace_back(key, std::move(value));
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
    if (value.size() + 1 > 0xFFFF) throw EVersionInfoError(key + u" is too long for a version resource");
    // The length counts UTF-16 units with the terminator, as PutText wrote them: "1.0" gives 4,
    // though it takes 8 bytes.
    strings.push_back(Node(key, kTypeText, static_cast<uint16_t>(value.size() + 1), text, {}));
  }
  const TBytes table = Node(kStringTableKey, kTypeText, 0, {}, strings);
  const TBytes stringFileInfo = Node(u"StringFileInfo", kTypeText, 0, {}, {table});
  TBytes translation;
  AppendU16(translation, kLanguageUsEnglish);
  AppendU16(translation, kCodePageUnicode);
  // A binary value, so its length is in bytes: two 16-bit numbers make 4.
  const TBytes var = Node(u"Translation", kTypeBinary, static_cast<uint16_t>(translation.size()), translation, {});
  const TBytes varFileInfo = Node(u"VarFileInfo", kTypeText, 0, {}, {var});
  return Node(u"VS_VERSION_INFO", kTypeBinary, kFixedInfoSize, fixed, {stringFileInfo, varFileInfo});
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
