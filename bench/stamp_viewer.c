/* stamp_viewer: the viewer the benchmark packs as Corvella.exe. At its start it writes the time
 * (seconds since 1970, UTC, to the microsecond) to the file named by the environment variable
 * BENCH_STAMP, then exits: the launcher's time to the viewer is that time less the launcher's start.
 * Wine's clock is the host's, so the benchmark compares it with its own.
 *
 * With the argument --hold it instead stays until it is ended, a program with a desktop: while it
 * runs, Wine keeps its desktop and services up between the measured programs, as a real system
 * has them, rather than starting them anew for each. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show) {
  (void)instance; (void)previous; (void)show;
  if (strstr(commandLine, "--hold")) {
    GetDesktopWindow();
    Sleep(INFINITE);
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks = ((unsigned long long)now.dwHighDateTime << 32) | now.dwLowDateTime;
  const unsigned long long sinceUnixEpoch = ticks - 116444736000000000ULL; /* 100 ns units */
  wchar_t path[2048];
  const DWORD length = GetEnvironmentVariableW(L"BENCH_STAMP", path, sizeof path / sizeof path[0]);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return 1;
  char text[64];
  const int size = snprintf(text, sizeof text, "%llu.%07llu\n", sinceUnixEpoch / 10000000ULL,
                            sinceUnixEpoch % 10000000ULL);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text, (DWORD)size, &written, NULL);
  CloseHandle(file);
  return ok && written == (DWORD)size ? 0 : 1;
}
