// The archive module's failures, thrown out of line (zip/ZipErrors.h).
#include "zip/ZipErrors.h"

#include "zip/AZip.h"

namespace azip::ziperrors {

void ThrowZipError(const char16_t* message) { throw EZipException(message); }

void ThrowZipError(const char16_t* message, const String& detail) { throw EZipException(message + detail); }

}  // namespace azip::ziperrors
