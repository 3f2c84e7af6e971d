// Leftovers: each run's record of its extraction folder, and the sweep by which a later start
// removes the folders of runs that ended without removing theirs (killed, a power cut, a file held
// past the end, the session's end).
//
// A run record is a file in the hidden folder kRunRecordFolder of the user's temporary folder (made
// private to the user), one per run, named by the run's process id and start time. It is written
// before the extraction folder is made, naming the folder about to be made, and completed once it
// is made with what proves that folder: its identity (volume serial number, 64-bit file id, creation
// time) and a random token that the run also leaves inside the folder, in the hidden marker file
// kRunMarkerName. It holds the launcher's process id and start time, and the viewer's once it runs.
// The run keeps the record open for its whole life, sharing reading only, so a record that can be
// opened for deletion belongs to a run that has ended, however it ended. It also keeps its folder
// open, sharing everything but deletion, until it removes it: no sweep can rename it away meanwhile.
// The run removes its record once it has removed its folder; when it leaves something behind it
// leaves the record too, for a later start.
//
// The sweep (a later start, any launcher of this user) takes the records it can open for itself
// alone, in a records folder, and of an owner, that are this user's (rtl::win32::IsOwnedByCurrentUser);
// anything else is left alone. It removes a folder only when all of this holds: the record is whole;
// neither its launcher nor its viewer still runs (the same process id with the same start time); the
// folder, opened as itself and pinned, is a real folder owned by this user, directly in the
// temporary folder as the system resolves both, with an extraction folder's name, and the identity,
// the creation time and the marker's token of the record. It then renames the folder aside
// (AsideFolder) through its handle, never over anything (the system refuses while a process works in
// it or holds a file in it unshared: a later start tries again), and removes what it set aside with
// rtl::RemoveTree, only while it is still that folder. A folder set aside earlier is removed only
// when it has the record's identity. A record that proves nothing (damaged, of an older launcher,
// naming another folder or none) is dropped and what it names is not touched, except that a folder
// made after a record was written but before it was completed is removed when it is empty. The
// A start removes at most kSweepFoldersPerStart folders and kSweepRecordsPerStart records (a
// folder whose record is over the count goes, its record at a later start); it stops at its time
// limit too, also inside a folder, and goes on from there at a later start. Nothing here reports a
// failure.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "launcher/Package.h"
#include "rtl/Files.h"
#include "rtl/Text.h"

using namespace azip;

inline constexpr char16_t kRunRecordFolder[] = u"Brisolt.runs";
inline constexpr char16_t kRunMarkerName[] = u"~Brisolt.run";
inline constexpr char kRunRecordMagic[] = "Brisolt run 2\n";
inline constexpr int64_t kRunRecordMaxSize = 4096;
// The sweep's share of a start: a thousand leftovers are worked off over several starts. The counts
// are checked before each removal; the time is the bound on a slow disk.
inline constexpr int kSweepFoldersPerStart = 64;
inline constexpr int kSweepRecordsPerStart = 256;
inline constexpr DWORD kSweepTimeMs = 1500;

// TProcessStamp: a process as it was when it ran: its id and its creation time (GetProcessTimes);
// an id the system gives again later has another time. Pid 0: none.
struct TProcessStamp {
  uint32_t Pid = 0;
  uint64_t Started = 0;
  friend bool operator==(const TProcessStamp&, const TProcessStamp&) = default;
};

// ProcessStamp: the stamp of an open process handle; none when the system cannot say.
TProcessStamp ProcessStamp(HANDLE process);
// IsRunning: the stamped process still runs. A process that exists but cannot be asked counts as
// running.
bool IsRunning(const TProcessStamp& stamp);

// TFolderProof: what shows that a folder is the one a run made.
struct TFolderProof {
  rtl::TFileIdentity Identity;
  uint64_t Created = 0;  // the folder's creation time, as FILETIME
  friend bool operator==(const TFolderProof&, const TFolderProof&) = default;
};

using TRunToken = std::array<uint8_t, 16>;

// TRunRecordData: a record's content. Proof is nothing between the record's writing and the
// folder's making.
struct TRunRecordData {
  String Folder;
  std::optional<TFolderProof> Proof;
  TRunToken Token{};
  TProcessStamp Launcher;
  TProcessStamp Viewer;
  friend bool operator==(const TRunRecordData&, const TRunRecordData&) = default;
};

// RunRecordBytes: the record: kRunRecordMagic, then one line each (UTF-8, "\n" ends each): the
// folder's path; "-" or the proof as hexadecimal volume, file id and creation time; the token in
// hexadecimal; the launcher's and the viewer's process id and start time in hexadecimal.
TBytes RunRecordBytes(const TRunRecordData& record);

// ParseRunRecord: the content of a record; nothing when the bytes are not exactly such a record
// (wrong magic, a line missing or too many, a field of the wrong form, a NUL, invalid UTF-8, an
// empty path, longer than kRunRecordMaxSize).
std::optional<TRunRecordData> ParseRunRecord(const TBytes& bytes);

// MarkerBytes: the marker file's content for `token`.
TBytes MarkerBytes(const TRunToken& token);

// IsExtractionFolderName: a name of the form the extraction folders have: "tmp", one to four
// hexadecimal digits, ".tmp" (letters in either case).
bool IsExtractionFolderName(std::u16string_view name);

// IsSweepable: `folder` is a direct child of `tempFolder` (compared without case, as the system
// compares names) with an extraction folder's name: the only kind of path the sweep touches. The
// sweep asks it of the paths the system resolves, not of the record's text.
bool IsSweepable(const String& tempFolder, const String& folder);

// AsideFolder: the name beside `folder` that the sweep renames it to before removing it.
String AsideFolder(const String& folder);

// TRunRecord: this run's record, held open from Announce to Remove or the end of the process.
class TRunRecord : public TFolderRecorder {
 public:
  TRunRecord() = default;
  ~TRunRecord();
  TRunRecord(const TRunRecord&) = delete;
  TRunRecord& operator=(const TRunRecord&) = delete;

  // Announce: writes the record of `folder`, about to be made (the first call makes the record, a
  // later one names another folder in it). A record that cannot be written is not reported: the run
  // goes on without one.
  void Announce(const String& folder) override;
  // Made: the folder is made: leaves the marker in it, keeps the folder open and completes the
  // record with the folder's proof.
  void Made() override;
  // Withdraw: the folder was not made: the record goes.
  void Withdraw() override { Remove(); }
  // Create: Announce and Made for a folder made already.
  void Create(const String& folder);
  // Names: the record names `folder` (announced or made).
  bool Names(const String& folder) const { return file_ != INVALID_HANDLE_VALUE && data_.Folder == folder; }
  // SetViewer: the viewer runs as `process`: the record says so.
  void SetViewer(HANDLE process);
  // LetGoOfFolder: before the run removes its folder (the folder's own removal needs it let go).
  void LetGoOfFolder();
  // Proof: the made folder's proof, for its removal; nothing before Made.
  const std::optional<TFolderProof>& Proof() const { return data_.Proof; }
  // KeepMarker: after a removal that left part of the folder: the marker is there again (when the
  // folder is still the one made), so that a later sweep can prove the rest.
  void KeepMarker();
  // Remove: the folder is gone: the record goes too.
  void Remove();
  // Leave: the folder is not gone: the record stays, closed, for a later start's sweep.
  void Leave();

 private:
  void Write();

  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE folder_ = INVALID_HANDLE_VALUE;
  String path_;
  TRunRecordData data_;
};

// SweepLeftovers: one sweep of the records in this user's temporary folder, as above, until
// `deadline` (GetTickCount64) or the counts. Returns the folders it removed whole (for the tests).
int SweepLeftovers(ULONGLONG deadline);

// StartLeftoverSweep: SweepLeftovers for kSweepTimeMs on a thread of low priority (processor and
// disk), started once per process; WaitForLeftoverSweep waits for it to end, `timeoutMs` at most.
void StartLeftoverSweep();
void WaitForLeftoverSweep(DWORD timeoutMs);

// RemoveTreeBefore: rtl::RemoveTree of `folder`, only while it has `identity` when one is given,
// stopping once `deadline` passes. True when nothing is left.
bool RemoveTreeBefore(const String& folder, ULONGLONG deadline,
                      const std::optional<rtl::TFileIdentity>& identity = std::nullopt);
