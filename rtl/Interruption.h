// Interruption: temporary files that go with the process when the user interrupts it.
//
// A program that writes beside its target (TReplacementFile) calls RemoveTemporaryFilesOnInterrupt
// once at its start; from then on an interrupt removes every file registered at that moment and ends
// the process at once: on POSIX SIGINT, SIGTERM and SIGHUP, exit codes 130, 143 and 129 (128 + the
// signal; a signal ignored when the program started stays ignored); on Windows a console's Ctrl-C
// and Ctrl-Break (130) and its closing, log-off or shut-down (129). Only a hard kill (SIGKILL,
// TerminateProcess, a power cut) leaves a registered file behind.
//
// The handler only removes files by names prepared at registration and ends the process, which is
// all that is safe in a signal handler. At most kInterruptSlots files are registered at once; more
// are not removed on an interrupt (they still go when their owner cleans up).
#pragma once

#include "rtl/Text.h"

namespace azip::rtl {

inline constexpr int kInterruptSlots = 8;

// RemoveTemporaryFilesOnInterrupt: installs the handlers; calling it again does nothing more.
void RemoveTemporaryFilesOnInterrupt();

// TRemovedOnInterrupt: while it lives, `path` is removed on an interrupt. Owns nothing else: the
// file's own clean-up stays its owner's.
class TRemovedOnInterrupt {
 public:
  explicit TRemovedOnInterrupt(const String& path);
  ~TRemovedOnInterrupt();
  TRemovedOnInterrupt(const TRemovedOnInterrupt&) = delete;
  TRemovedOnInterrupt& operator=(const TRemovedOnInterrupt&) = delete;

 private:
  int slot_;  // -1: none was free, or the path too long to keep
};

}  // namespace azip::rtl
