// StandardErrorIsTerminal on Windows: standard error is a console. _isatty alone says yes for any
// character device, NUL included; asking the handle for its console mode fails for everything but
// a console, mintty's pipes too, where the line would only pile up.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "tools/TerminalProgress.h"

bool StandardErrorIsTerminal() {
  const intptr_t osHandle = _get_osfhandle(_fileno(stderr));
  if (osHandle == -1 || osHandle == -2) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(osHandle);
  if (GetFileType(handle) != FILE_TYPE_CHAR) return false;
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}
