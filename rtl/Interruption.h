// Interruption: files that go with the process when the user interrupts it.
//
// A program that writes beside its target (TReplacementFile) or extracts (TStagedFile) calls
// RemoveTemporaryFilesOnInterrupt once at its start; from then on an interrupt removes every file
// registered at that moment and ends the process: on POSIX SIGINT, SIGTERM and SIGHUP, exit codes
// 130, 143 and 129 (128 + the signal; a signal ignored when the program started stays ignored); on
// Windows a console's Ctrl-C and Ctrl-Break (130) and its closing, log-off or shut-down (129). A
// second interrupt while the first one removes files ends the process at once. Only a hard kill
// (SIGKILL, TerminateProcess, a power cut) leaves a registered file behind.
//
// The removal runs on a thread of its own (POSIX: one the installation starts, woken by the signal
// handler; Windows: the console's handler thread), so it may wait: for each name whose creation is
// under way it waits until its creator says whether the file is its own, and removes it only then.
// The other threads are stopped only by the end of the process; a thread that registers once the
// removal has begun waits for that end. There is no limit on the files registered at once.
//
// Before RemoveTemporaryFilesOnInterrupt nothing is registered (registering costs nothing then).
#pragma once

#include "rtl/Text.h"

namespace azip::rtl {

// RemoveTemporaryFilesOnInterrupt: installs the handlers; calling it again does nothing more.
void RemoveTemporaryFilesOnInterrupt();

// TRemovedOnInterrupt: while it is armed, `path` is removed on an interrupt. Owns nothing else: the
// file's own clean-up stays its owner's.
class TRemovedOnInterrupt {
 public:
  enum TPendingCreation { kPendingCreation };

  TRemovedOnInterrupt() = default;
  // Armed at once: for a name only its owner would pick (a random temporary name), registered
  // before the file exists so that no moment of its life escapes an interrupt.
  explicit TRemovedOnInterrupt(const String& path) { Arm(path); }
  // Pending: for a name that may be taken by someone else (a target created exclusively). An
  // interrupt waits until Created (then removes it) or Release (then leaves it).
  TRemovedOnInterrupt(const String& path, TPendingCreation) { Pend(path); }
  ~TRemovedOnInterrupt() { Release(); }
  TRemovedOnInterrupt(const TRemovedOnInterrupt&) = delete;
  TRemovedOnInterrupt& operator=(const TRemovedOnInterrupt&) = delete;

  void Arm(const String& path);
  void Pend(const String& path);
  // Created: the pending file was made by its owner: from now on it is removed on an interrupt.
  void Created();
  // Release: nothing more to remove (the file is in place, removed, whole, or was never made).
  void Release();

  struct TNode;

 private:
  TNode* node_ = nullptr;
};

}  // namespace azip::rtl
