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

class AZIP_API Exception : public std::exception {
 public:
  explicit Exception(String message);
  const String& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

  // Where it failed, as far as the layer that let it pass knew: the archive class (AZip.h) notes on
  // its own errors and on those it passes on the archive's file name and the entry concerned. Empty,
  // or -1 for the index, when not known or when no one entry is concerned. Message() and what() stay
  // as they are.
  // ArchiveName: the file the archive lies in.
  const String& ArchiveName() const noexcept { return archiveName_; }
  // EntryIndex: the entry's place in the archive's list, from 0.
  int EntryIndex() const noexcept { return entryIndex_; }
  // EntryName: the entry's name (decoded, or as code page 437 when it does not decode), or the name
  // asked for when no entry has it (then EntryIndex is -1).
  const String& EntryName() const noexcept { return entryName_; }
  void SetArchiveName(String name) { archiveName_ = std::move(name); }
  void SetEntry(int index, String name) {
    entryIndex_ = index;
    entryName_ = std::move(name);
  }

 private:
  String message_;
  std::string utf8_;
  String archiveName_;
  int entryIndex_ = -1;
  String entryName_;
};

// Streams and files. ErrorCode: the system's error code behind the failure where one is known
// (a file that cannot be opened or created), else 0.
class AZIP_API EStreamError : public Exception {
 public:
  explicit EStreamError(String message, unsigned long code = 0) : Exception(std::move(message)), code_(code) {}
  unsigned long ErrorCode() const noexcept { return code_; }

 private:
  unsigned long code_;
};
class AZIP_API EReadError : public EStreamError {  // "Stream read error"
 public:
  EReadError();
  using EStreamError::EStreamError;
};
class AZIP_API EWriteError : public EStreamError {  // "Stream write error"
 public:
  EWriteError();
  using EStreamError::EStreamError;
};
// "Cannot open file "<name>". <system message>"
class AZIP_API EFOpenError : public EStreamError { using EStreamError::EStreamError; };
// "Cannot create file "<name>". <system message>"
class AZIP_API EFCreateError : public EStreamError { using EStreamError::EStreamError; };

// Arguments and containers.
class AZIP_API EArgumentException : public Exception { using Exception::Exception; };  // "Invalid characters in path"
class AZIP_API EArgumentOutOfRangeException : public EArgumentException {             // "Argument out of range"
 public:
  EArgumentOutOfRangeException();
};
class AZIP_API EListError : public Exception { using Exception::Exception; };  // "Item not found"

// Text encodings: "No mapping for the Unicode character exists in the target multi-byte code page".
class AZIP_API EEncodingError : public Exception {
 public:
  EEncodingError();
};

// Paths.
class AZIP_API EPathTooLongException : public Exception { using Exception::Exception; };        // "The specified path is too long"
class AZIP_API ENotSupportedException : public Exception { using Exception::Exception; };       // "The path format is not supported"
class AZIP_API EDirectoryNotFoundException : public Exception { using Exception::Exception; };  // "The drive cannot be found", "The specified path was not found"

// EAbort: an operation stopped on request, before its end ("Operation aborted").
class AZIP_API EAbort : public Exception {
 public:
  EAbort();
};

// A system call failed; the message is the system's own text for the error code.
class AZIP_API EOSError : public Exception {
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
AZIP_API String SysErrorMessage(unsigned long code);

// LastOSError: the EOSError for the calling thread's last system error.
AZIP_API EOSError LastOSError();
// ThrowLastOSError: throws LastOSError(); one call where each throw would build it in place.
[[noreturn]] AZIP_API void ThrowLastOSError();

}  // namespace azip::rtl
