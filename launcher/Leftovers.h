// Leftovers: each run's record of its extraction folder, and the sweep by which a later start
// removes the folders of runs that ended without removing theirs (killed, a power cut, a file held
// past the end, the session's end).
//
// A run record is a file in the hidden folder kRunRecordFolder of the user's temporary folder, one
// per run, named by the run's process id and start time. It holds kRunRecordMagic and the extraction
// folder's full path (UTF-8), and it is written right after the folder is made, before the first
// entry is unpacked. The run keeps it open for its whole life, sharing reading only: so a record that
// can be opened for deletion belongs to a run that has ended, however it ended (the system closes a
// killed process's files). The run also keeps its folder open, sharing everything but deletion, until
// it removes it: so no sweep can rename it away meanwhile, even one led there by a stale record of the
// same name. The run removes its record once it has removed its folder; when it leaves something
// behind it leaves the record too, for a later start.
//
// The sweep (a later start, any launcher of this user) takes the records it can open for itself
// alone. A record that is damaged or names anything but a folder of our kind ("tmpXXXX.tmp") directly
// in the temporary folder is removed, and what it names is not touched; so is one whose folder is a
// link or junction. The named folder is renamed aside (AsideFolder) first: the system refuses that
// while a process works in it or holds a file in it unshared, so a viewer that outlived its launcher
// keeps its folder, which a later start tries again. The folder set aside is then removed, and the
// record with it once nothing of either is left. A start removes at most kSweepFoldersPerStart
// folders and kSweepRecordsPerStart records (a folder whose record is over the count goes, its record
// at a later start); it stops at its time limit too, also inside a folder, and goes on from there at
// a later start. Nothing here reports a failure.
#pragma once

#include <windows.h>

#include <optional>

#include "rtl/Text.h"

using namespace azip;

inline constexpr char16_t kRunRecordFolder[] = u"Brisolt.runs";
inline constexpr char kRunRecordMagic[] = "Brisolt run 1\n";
inline constexpr int64_t kRunRecordMaxSize = 4096;
// The sweep's share of a start: a thousand leftovers are worked off over several starts. The counts
// are checked before each removal; the time is the bound on a slow disk.
inline constexpr int kSweepFoldersPerStart = 64;
inline constexpr int kSweepRecordsPerStart = 256;
inline constexpr DWORD kSweepTimeMs = 1500;

// RunRecordBytes: the record of `folder`: kRunRecordMagic, the path in UTF-8, a line end.
TBytes RunRecordBytes(const String& folder);

// ParseRunRecord: the folder a record names; nothing when the bytes are not such a record (wrong
// magic, no final line end, a second line, a NUL, invalid UTF-8, empty, longer than kRunRecordMaxSize).
std::optional<String> ParseRunRecord(const TBytes& bytes);

// IsExtractionFolderName: a name of the form the extraction folders have: "tmp", one to four
// hexadecimal digits, ".tmp" (letters in either case).
bool IsExtractionFolderName(const String& name);

// IsSweepable: `folder` is a direct child of `tempFolder` (compared without case, as the system
// compares names) with an extraction folder's name: the only kind of path the sweep touches.
bool IsSweepable(const String& tempFolder, const String& folder);

// AsideFolder: the name beside `folder` that the sweep renames it to before removing it.
String AsideFolder(const String& folder);

// TRunRecord: this run's record, held open from Create to Remove or the end of the process.
class TRunRecord {
 public:
  TRunRecord() = default;
  ~TRunRecord();
  TRunRecord(const TRunRecord&) = delete;
  TRunRecord& operator=(const TRunRecord&) = delete;

  // Create: writes the record of `folder` (a folder this run made) and keeps it and the folder open.
  // A record that cannot be written is not reported: the run goes on without one.
  void Create(const String& folder);
  // LetGoOfFolder: before the run removes its folder (the folder's own removal needs it let go).
  void LetGoOfFolder();
  // Remove: the folder is gone: the record goes too.
  void Remove();
  // Leave: the folder is not gone: the record stays, closed, for a later start's sweep.
  void Leave();

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE folder_ = INVALID_HANDLE_VALUE;
  String path_;
};

// SweepLeftovers: one sweep of the records in this user's temporary folder, as above, until
// `deadline` (GetTickCount64) or the counts. Returns the folders it removed whole (for the tests).
int SweepLeftovers(ULONGLONG deadline);

// StartLeftoverSweep: SweepLeftovers for kSweepTimeMs on a thread of low priority (processor and
// disk), started once per process; WaitForLeftoverSweep waits for it to end, `timeoutMs` at most.
void StartLeftoverSweep();
void WaitForLeftoverSweep(DWORD timeoutMs);

// RemoveTreeBefore: removes `folder` and everything below it as rtl::DeleteTree does (a link is
// removed as a link, never entered), stopping once `deadline` passes. True when nothing is left.
bool RemoveTreeBefore(const String& folder, ULONGLONG deadline);
