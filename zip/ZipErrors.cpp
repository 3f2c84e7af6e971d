// The archive module's failures, thrown out of line (zip/ZipErrors.h).
#include "zip/ZipErrors.h"

#include "zip/AZip.h"

namespace azip::ziperrors {

void ThrowZipError(const char16_t* message) { throw EZipException(message); }

void ThrowZipError(const char16_t* message, const String& detail) { throw EZipException(message + detail); }

void ThrowStreamError(const char16_t* message) { throw rtl::EStreamError(message); }

void ThrowWriteError() { throw rtl::EWriteError(); }

}  // namespace azip::ziperrors
