// VersionResource: the version information a launcher shows as the file's properties, built as the
// RT_VERSION resource Windows' version functions read.
//
// The resource is a tree of nodes, each wLength (bytes, with its children), wValueLength (the
// value's length: in characters with the terminator for text, in bytes for binary), wType (1 text,
// 0 binary), its key as NUL-terminated UTF-16, padding to 32 bits, its value, padding to 32 bits,
// and its children, each starting on a 32-bit boundary:
//   VS_VERSION_INFO, value VS_FIXEDFILEINFO (52 bytes, signature 0xFEEF04BD)
//     StringFileInfo > one string table "LLLL04B0" (the language's id in hex, Unicode) > one
//       String per value
//     VarFileInfo > Var "Translation", value LLLL, 1200 (the table's language and code page)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "publish/PeResources.h"
#include "rtl/Exceptions.h"
#include "rtl/Text.h"

using namespace azip;

// EVersionInfoError: a setting that is not KEY=VALUE with a known key, a value with a control
// character, a version number over 65535, a language that is not 4 hex digits, or version
// information too long for its resource.
class EVersionInfoError : public rtl::Exception {
  using rtl::Exception::Exception;
};

// kVersionKeys: the string values a version resource may hold, in the order they are written.
inline constexpr const char16_t* kVersionKeys[] = {
    u"CompanyName",   u"FileDescription",  u"FileVersion", u"InternalName",   u"LegalCopyright",
    u"LegalTrademarks", u"OriginalFilename", u"ProductName", u"ProductVersion", u"Comments",
};

inline constexpr uint16_t kLanguageUsEnglish = 0x0409;
// kMaxVersionInfoSize: a version resource's nodes count their bytes in 16 bits.
inline constexpr size_t kMaxVersionInfoSize = 0xFFFF;

// TVersionInfo: the strings, by key (each key once, in kVersionKeys' order; empty values are left
// out), the fixed file and product versions (major, minor, build, revision), which come from the
// numbers the strings FileVersion and ProductVersion start with (a.b.c.d, a.b.c or a.b, then any
// text), the language of the string table and the translation, and what the publisher should be
// told (a version string that starts with no such numbers, so that its fixed version stays 0).
struct TVersionInfo {
  std::vector<std::pair<String, String>> Strings;
  std::array<uint16_t, 4> FileVersion{};
  std::array<uint16_t, 4> ProductVersion{};
  uint16_t Language = kLanguageUsEnglish;
  std::vector<String> Warnings;
};

// MakeVersionInfo: the version information of `settings` ("KEY=VALUE" each; a later one for the
// same key wins), with defaults for what they leave out: FileDescription and ProductName
// `title`, OriginalFilename `fileName`; the language `language`, or when none is given the one
// LanguageOfScript finds in `title` (in ProductName, FileDescription when the title is empty).
// Fails with EVersionInfoError as CheckVersionSetting does; the title is taken as it is.
TVersionInfo MakeVersionInfo(const std::vector<String>& settings, const String& title, const String& fileName,
                             std::optional<uint16_t> language = std::nullopt);

// CheckVersionSetting: MakeVersionInfo's checks of one setting alone: KEY=VALUE with a known key,
// no control character (a tab aside) in the value, and no number over 65535 at the start of
// FileVersion or ProductVersion (whatever its length).
void CheckVersionSetting(const String& setting);

// ParseVersionLanguage: the language id that `text` gives as 4 hex digits (0409, 0804). Fails with
// EVersionInfoError otherwise.
uint16_t ParseVersionLanguage(const String& text);

// LanguageOfScript: the language a version resource states for text in the script of `text`: kana
// 0411 (Japanese), Hangul 0412 (Korean), Han 0804 (Chinese, PRC, as the launcher's Chinese texts),
// Cyrillic 0419, Greek 0408, Hebrew 040D, Arabic 0401, Thai 041E, else 0409 (US English); kana and
// Hangul win over the Han characters they are written with, the others go by the first letter.
uint16_t LanguageOfScript(const String& text);

// VersionResourceData: the bytes of the RT_VERSION resource holding `info`. Fails with
// EVersionInfoError when they would be more than kMaxVersionInfoSize.
TBytes VersionResourceData(const TVersionInfo& info);

// ReplaceVersion: `resources` with every RT_VERSION resource replaced by one holding `info`, under
// the name (1 when there was none) and in the language the first had (US English when none).
void ReplaceVersion(std::vector<TPeResource>& resources, const TVersionInfo& info);
