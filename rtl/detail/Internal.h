// Internal to the run-time layer: helpers its portable and platform files share. Not for callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/Exceptions.h"

namespace azip::rtl::detail {

// FileOpenError / FileCreateError: the exceptions for a file that could not be opened or created,
// naming it and giving the system's reason for `code`.
inline EFOpenError FileOpenError(const String& fileName, unsigned long code) {
  return EFOpenError(u"Cannot open file \"" + fileName + u"\". " + SysErrorMessage(code), code);
}
inline EFCreateError FileCreateError(const String& fileName, unsigned long code) {
  return EFCreateError(u"Cannot create file \"" + fileName + u"\". " + SysErrorMessage(code), code);
}

// DosDateTime: a local time in MS-DOS form (date high, time low, two-second resolution). Years
// before 1980 give 1980-01-01 00:00; years after 2107 give the last representable moment.
inline uint32_t DosDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980) return (1u << 21) | (1u << 16);
  if (year > 2107) year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 59;
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(month) << 5) |
                        static_cast<uint32_t>(day);
  const uint32_t time = (static_cast<uint32_t>(hour) << 11) | (static_cast<uint32_t>(minute) << 5) |
                        static_cast<uint32_t>(second / 2);
  return (date << 16) | time;
}

// CheckPathFormat: the host's own checks of a folder path for ForceDirectories, after the
// character and length checks (Windows: the ':' and drive checks); nothing elsewhere.
// Stream errors thrown out of line: a throw written where it is raised builds its message,
// allocates the exception and cleans up after both at each such place.
[[noreturn]] void ThrowStreamError(const char16_t* message);
[[noreturn]] void ThrowReadError();
[[noreturn]] void ThrowWriteError();
// ThrowInvalidPathChars: EArgumentException "Invalid characters in path".
[[noreturn]] void ThrowInvalidPathChars();

void CheckPathFormat(const String& path);

// CreateFolder: makes one folder whose parent exists; a failure is not reported.
void CreateFolder(const String& path);

// FittingPrefix: how many leading code units of `path` the host takes as a path (HostPathFit).
size_t FittingPrefix(const String& path);

// PathIsTaken: something (file, folder, link) exists at `path`, links not followed.
bool PathIsTaken(const String& path);

// RemoveFile: deletes one file; a failure is not reported.
void RemoveFile(const String& path);

// EnableRemovalOnInterrupt: from now on TRemovedOnInterrupt registers (rtl/RemovedOnInterrupt.cpp).
void EnableRemovalOnInterrupt();
// RemoveRegisteredFiles: the interrupt's removal, on a thread that may wait: waits for the pending
// creations to be settled, removes every registered file, and leaves every later registration
// parked. The caller then ends the process.
void RemoveRegisteredFiles();

}  // namespace azip::rtl::detail
