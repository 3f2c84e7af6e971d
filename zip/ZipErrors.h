// ZipErrors: the archive module's failures, thrown out of line. An exception thrown where it is
// raised builds its message, allocates the exception and cleans up after both at every such place;
// these do it once for all (the launcher carries every one of those places).
#pragma once

#include "rtl/Text.h"

namespace azip::ziperrors {

// ThrowZipError: throws EZipException with `message`, or with `message` followed by `detail`.
[[noreturn]] void ThrowZipError(const char16_t* message);
[[noreturn]] void ThrowZipError(const char16_t* message, const String& detail);
// ThrowStreamError: throws rtl::EStreamError with `message`; ThrowWriteError: rtl::EWriteError, of a
// stream that cannot be written.
[[noreturn]] void ThrowStreamError(const char16_t* message);
[[noreturn]] void ThrowWriteError();

}  // namespace azip::ziperrors
