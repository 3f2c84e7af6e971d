// System error texts from errno values.
#include <cerrno>
#include <cstring>

#include "rtl/Exceptions.h"

namespace azip::rtl {
namespace {

// glibc's strerror_r returns the text; the XSI form fills the buffer. Accept either.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) { return result == 0 ? buffer : ""; }
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

}  // namespace

String SysErrorMessage(unsigned long code) {
  char buffer[256] = {};
  String text = FromUtf8(ErrorText(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u'.')) text.pop_back();
  return text;
}

EOSError LastOSError() {
  const unsigned long code = static_cast<unsigned long>(errno);
  return EOSError(SysErrorMessage(code), code);
}

void ThrowLastOSError() { throw LastOSError(); }

}  // namespace azip::rtl
