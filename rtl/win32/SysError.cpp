// System error texts from Win32 error codes.
#include <windows.h>

#include "rtl/Exceptions.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {

// Turns a Win32 error code into its system text, without the closing full stop and line break; a
// code the system has no text for gives an empty string.
String SysErrorMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  String text;
  if (buffer != nullptr) {
    text = win32::FromWide(buffer, length);
    LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u'.' || text.back() == u' '))
    text.pop_back();
  return text;
}

EOSError LastOSError() {
  // The code is read before anything else, since formatting the message makes system calls that
  // may overwrite it.
  const unsigned long code = GetLastError();
  return EOSError(SysErrorMessage(code), code);
}

void ThrowLastOSError() { throw LastOSError(); }

}  // namespace azip::rtl
