// The error kinds' fixed messages; the system texts come from the platform's SysError.cpp.
#include "rtl/Exceptions.h"

namespace azip::rtl {

Exception::Exception(String message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

EReadError::EReadError() : EStreamError(msg::kStreamRead) {}
EWriteError::EWriteError() : EStreamError(msg::kStreamWrite) {}
EArgumentOutOfRangeException::EArgumentOutOfRangeException() : EArgumentException(msg::kArgumentOutOfRange) {}
EEncodingError::EEncodingError() : Exception(msg::kNoMapping) {}
EAbort::EAbort() : Exception(msg::kOperationAborted) {}

}  // namespace azip::rtl
