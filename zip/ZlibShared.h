// ZlibShared: what the two raw-deflate streams share. Internal to zip/.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "zip/ZipErrors.h"

namespace azip {

namespace zlibshared {

inline constexpr int kRawWindowBits = -15;  // raw deflate: no zlib header or trailer, 32 KiB window
inline constexpr char16_t kNoSeek[] = u"A compression stream cannot seek";
inline constexpr char16_t kNoSize[] = u"A compression stream has no size";

// zlib counts in uInt; larger requests are served in pieces.
inline uInt Clamp(int64_t count) { return static_cast<uInt>(std::min<int64_t>(count, UINT_MAX)); }

// ReportPosition: the streams only tell where they stand; any move fails.
inline int64_t ReportPosition(int64_t offset, rtl::TSeekOrigin origin, int64_t position) {
  if (offset == 0 && origin == rtl::TSeekOrigin::soCurrent) return position;
  if (origin == rtl::TSeekOrigin::soBeginning && offset == position) return position;
  ziperrors::ThrowStreamError(kNoSeek);
}

}  // namespace zlibshared

}  // namespace azip
