// Exceptions: the error kinds of the run-time layer and their fixed messages.
//
// Every failure of the system is an exception derived from `Exception`, which carries a UTF-16
// message (`Message()`) and its UTF-8 form (`what()`). The archive module adds EZipException.
// Stream-kind errors (EStreamError and below) are what callers catch to treat "cannot open / cannot
// read" as a plain no.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "Text.h"

namespace azip::rtl {

class Exception : public std::exception {
 public:
  explicit Exception(String message);
  const String& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  String message_;
  std::string utf8_;
};

// Streams and files. ErrorCode: the system's error code behind the failure where one is known
// (a file that cannot be opened or created), else 0.
class EStreamError : public Exception {
 public:
  explicit EStreamError(String message, unsigned long code = 0) : Exception(std::move(message)), code_(code) {}
  unsigned long ErrorCode() const noexcept { return code_; }

 private:
  unsigned long code_;
};
class EReadError : public EStreamError {  // "Stream read error"
 public:
  EReadError();
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {  // "Stream write error"
 public:
  EWriteError();
  using EStreamError::EStreamError;
};
// "Cannot open file "<name>". <system message>"
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
// "Cannot create file "<name>". <system message>"
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };

// Arguments and containers.
class EArgumentException : public Exception { using Exception::Exception; };  // "Invalid characters in path"
class EArgumentOutOfRangeException : public EArgumentException {             // "Argument out of range"
 public:
  EArgumentOutOfRangeException();
};
class EListError : public Exception { using Exception::Exception; };  // "Item not found"

// Text encodings: "No mapping for the Unicode character exists in the target multi-byte code page".
class EEncodingError : public Exception {
 public:
  EEncodingError();
};

// Paths.
class EPathTooLongException : public Exception { using Exception::Exception; };        // "The specified path is too long"
class ENotSupportedException : public Exception { using Exception::Exception; };       // "The path format is not supported"
class EDirectoryNotFoundException : public Exception { using Exception::Exception; };  // "The drive cannot be found", "The specified path was not found"

// EAbort: an operation stopped on request, before its end ("Operation aborted").
class EAbort : public Exception {
 public:
  EAbort();
};

// A system call failed; the message is the system's own text for the error code.
class EOSError : public Exception {
 public:
  EOSError(String message, unsigned long code) : Exception(std::move(message)), code_(code) {}
  unsigned long ErrorCode() const noexcept { return code_; }

 private:
  unsigned long code_;
};

// The fixed texts, shared by the throwers and the tests.
namespace msg {
inline constexpr char16_t kStreamRead[] = u"Stream read error";
inline constexpr char16_t kStreamWrite[] = u"Stream write error";
inline constexpr char16_t kSeekBeforeStart[] = u"Cannot seek before the start of the stream";
inline constexpr char16_t kSizeNotSupported[] = u"The stream's size cannot be changed";
inline constexpr char16_t kArgumentOutOfRange[] = u"Argument out of range";
inline constexpr char16_t kItemNotFound[] = u"Item not found";
inline constexpr char16_t kNoMapping[] =
    u"No mapping for the Unicode character exists in the target multi-byte code page";
inline constexpr char16_t kInvalidPathChars[] = u"Invalid characters in path";
inline constexpr char16_t kPathTooLong[] = u"The specified path is too long";
inline constexpr char16_t kPathFormatNotSupported[] = u"The path format is not supported";
inline constexpr char16_t kDriveNotFound[] = u"The drive cannot be found";
inline constexpr char16_t kPathNotFound[] = u"The specified path was not found";
inline constexpr char16_t kOperationAborted[] = u"Operation aborted";
}  // namespace msg

// SysErrorMessage: the system's text for an error code (Win32 error or errno), without the trailing
// line break and full stop.
String SysErrorMessage(unsigned long code);

// LastOSError: the EOSError for the calling thread's last system error.
EOSError LastOSError();

}  // namespace azip::rtl
