// ZipEntryPath: whether an entry name, as extraction joins it under a target folder, stays inside
// that folder. Internal to zip/.
//
// The name is the decoded entry name with its "/" already replaced by the host separator. Refused
// everywhere: rooted names (a leading separator, which covers UNC names), a leading drive ("C:x",
// "C:\x"), and ".." parts that climb above the folder. Refused under Windows rules as well: a ":" in
// any part (alternate data streams), parts that name a device (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, CONIN$, CONOUT$; with or without an extension, trailing spaces ignored), and parts that
// Windows would trim to nothing ("...", ". ."). An empty name is inside: it names the folder itself.
#pragma once

#include <string_view>

#include "rtl/Text.h"
#include "zip/ZipEntryNames.h"

namespace azip {

namespace zipentry {

// IsWindowsDeviceName: whether Windows opens a device, not a file, for this one path element.
bool IsWindowsDeviceName(std::u16string_view part);

bool IsContainedEntryPath(const String& name, TPathRules rules = kHostPathRules);

}  // namespace zipentry

}  // namespace azip
