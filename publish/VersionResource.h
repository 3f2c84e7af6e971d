// VersionResource: the version information a launcher shows as the file's properties, built as the
// RT_VERSION resource Windows' version functions read.
//
// The resource is a tree of nodes, each wLength (bytes, with its children), wValueLength (the
// value's length: in characters with the terminator for text, in bytes for binary), wType (1 text,
// 0 binary), its key as NUL-terminated UTF-16, padding to 32 bits, its value, padding to 32 bits,
// and its children, each starting on a 32-bit boundary:
//   VS_VERSION_INFO, value VS_FIXEDFILEINFO (52 bytes, signature 0xFEEF04BD)
//     StringFileInfo > one string table "040904B0" (US English, Unicode) > one String per value
//     VarFileInfo > Var "Translation", value 0x0409, 1200 (the table's language and code page)
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "publish/PeResources.h"
#include "rtl/Exceptions.h"
#include "rtl/Text.h"

using namespace azip;

// EVersionInfoError: a setting that is not KEY=VALUE with a known key, or a version number over
// 65535.
class EVersionInfoError : public rtl::Exception {
  using rtl::Exception::Exception;
};

// kVersionKeys: the string values a version resource may hold, in the order they are written.
inline constexpr const char16_t* kVersionKeys[] = {
    u"CompanyName",   u"FileDescription",  u"FileVersion", u"InternalName",   u"LegalCopyright",
    u"LegalTrademarks", u"OriginalFilename", u"ProductName", u"ProductVersion", u"Comments",
};

// TVersionInfo: the strings, by key (each key once, in kVersionKeys' order; empty values are left
// out), and the fixed file and product versions (major, minor, build, revision), which come from
// the strings FileVersion and ProductVersion when they are of the form a.b.c.d (or a.b.c, a.b).
struct TVersionInfo {
  std::vector<std::pair<String, String>> Strings;
  std::array<uint16_t, 4> FileVersion{};
  std::array<uint16_t, 4> ProductVersion{};
};

// MakeVersionInfo: the version information of `settings` ("KEY=VALUE" each; a later one for the
// same key wins), with defaults for what they leave out: FileDescription and ProductName
// `title`, OriginalFilename `fileName`. Fails with EVersionInfoError for an unknown key, a setting
// without "=", or a version of numbers one of which is over 65535.
TVersionInfo MakeVersionInfo(const std::vector<String>& settings, const String& title, const String& fileName);

// CheckVersionSetting: MakeVersionInfo's checks of one setting alone.
void CheckVersionSetting(const String& setting);

// VersionResourceData: the bytes of the RT_VERSION resource holding `info`.
TBytes VersionResourceData(const TVersionInfo& info);

// ReplaceVersion: `resources` with every RT_VERSION resource replaced by one holding `info`, under
// the name (1 when there was none) and in the language the first had (US English when none).
void ReplaceVersion(std::vector<TPeResource>& resources, const TVersionInfo& info);
