// The error kinds' fixed messages; the system texts come from the platform's SysError.cpp.
#include "rtl/Exceptions.h"

#include "rtl/detail/Internal.h"

namespace azip::rtl {

// Fields initialise in declaration order, message_ before utf8_, so ToUtf8 reads the stored text,
// not the moved-from parameter; swapping the fields in the class would break what().
Exception::Exception(String message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

EReadError::EReadError() : EStreamError(msg::kStreamRead) {}
EWriteError::EWriteError() : EStreamError(msg::kStreamWrite) {}
EArgumentOutOfRangeException::EArgumentOutOfRangeException() : EArgumentException(msg::kArgumentOutOfRange) {}
EEncodingError::EEncodingError() : Exception(msg::kNoMapping) {}
EAbort::EAbort() : Exception(msg::kOperationAborted) {}

// No system code is passed, so the default applies and ErrorCode() gives 0, as it does for the
// read and write errors thrown below.
void detail::ThrowStreamError(const char16_t* message) { throw EStreamError(message); }
void detail::ThrowReadError() { throw EReadError(); }
void detail::ThrowWriteError() { throw EWriteError(); }
void detail::ThrowInvalidPathChars() { throw EArgumentException(msg::kInvalidPathChars); }

}  // namespace azip::rtl
