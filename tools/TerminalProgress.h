// TerminalProgress: how far a long piece of work has come, as one status line on standard error,
// such as "extracting 1,234/3,002 entries, 120.5/374.0 MB", rewritten in place ("\r").
//
// - Only when standard error is a terminal (on Windows: a console, which mintty's pipes are not);
//   otherwise nothing at all is written, so what goes to files and pipes stays as it was.
// - The line is drawn when the object is made, redrawn at most ten times a second, and ended with a
//   newline at Finish or, on every other way out (a failure unwinding), in the destructor: whatever
//   follows on the terminal starts a line of its own.
// - Nothing here throws from Update, Finish or the destructor: a failed write to standard error is
//   ignored, so progress never changes what a command does or its exit code.
// - For the calling thread only: progress of work on other threads is reported from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rtl/Text.h"

using namespace azip;

class TTerminalProgress {
 public:
  // Verb: what is done ("extracting"); the totals are what Update counts up to.
  TTerminalProgress(const String& Verb, int64_t EntriesTotal, int64_t BytesTotal);
  ~TTerminalProgress();
  TTerminalProgress(const TTerminalProgress&) = delete;
  TTerminalProgress& operator=(const TTerminalProgress&) = delete;

  // Update: entries and bytes done so far; drawn now unless the line was drawn less than a tenth of
  // a second ago (Finish draws the last counts in any case).
  void Update(int64_t EntriesDone, int64_t BytesDone) noexcept;
  // Finish: draws the last counts and ends the line; later calls do nothing.
  void Finish() noexcept;

 private:
  void Draw() noexcept;

  bool FActive;
  std::string FVerb;
  int64_t FEntriesTotal;
  int64_t FBytesTotal;
  int64_t FEntriesDone = 0;
  int64_t FBytesDone = 0;
  bool FDrawnCurrent = false;
  size_t FDrawnLength = 0;
  std::chrono::steady_clock::time_point FLastDraw;
};

// Grouped: the number in decimal digits with thousands separators ("3,010"); 0 for a negative one.
std::string Grouped(int64_t value);

// StandardErrorIsTerminal: whether standard error reaches a terminal a person reads (the platform
// part, tools/posix or tools/win32). When unsure it says no.
bool StandardErrorIsTerminal();
