// Viewer: starts the viewer program through the shell, lets it take the foreground, and waits until
// it ends. Runs on the worker thread and touches nothing of the launcher.
#pragma once

#include <windows.h>

#include <cstdint>

#include "rtl/Text.h"

using namespace azip;

// TWINDOWPROCESSINFO: the state of the search for a process's first top-level window.
struct TWINDOWPROCESSINFO {
  DWORD pid;    // the process searched for
  HWND handle;  // its first top-level window found, visible or not; null until found
};

// EnumWindowOfProcess: EnumWindows callback; Search points to a TWINDOWPROCESSINFO. Continues past
// windows of other processes; stores the first window of the searched one and stops.
BOOL CALLBACK EnumWindowOfProcess(HWND Window, LPARAM Search);

// RunAndWait: opens ExePath through the shell with Parameters, in ExePath's folder, shown with
// ShowCommand; allows it the foreground, brings its first window (if it has one already) forward,
// and returns when the process has ended. Returns at once when ExePath is empty or names no file,
// when nothing starts, or when the shell gives no process to wait for. Reports nothing. Started,
// when given, is called once the shell has started the program, before the wait, with `context`
// and the program's process handle (null when the shell gave none; valid during the call only).
// The shell is called with COM initialised on the calling thread (single-threaded), as it asks.
using TStarted = void (*)(void* context, HANDLE process);
void RunAndWait(const String& ExePath, const String& Parameters, uint16_t ShowCommand, TStarted Started = nullptr,
                void* context = nullptr);

// PrepareShell: loads what RunAndWait calls of the shell and COM (from the system folder), for a
// thread with time to spare before it: RunAndWait then finds them loaded.
void PrepareShell();
