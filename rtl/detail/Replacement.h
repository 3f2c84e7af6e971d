// Internal to the run-time layer: the host's half of TReplacementFile. Not for callers.
#pragma once

#include <functional>

#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace azip::rtl::detail {

// FinalTarget: what `path` names once symbolic links are followed (a link leading nowhere gives the
// path it leads to); `path` itself when it is no link.
String FinalTarget(const String& path);

// NotARegularFile: what `path` is when it exists and is not a regular file, links followed, for a
// message ("a folder", "a FIFO", "a socket", "a character device", "a block device", "a device",
// "a pipe"); empty when it is a regular file or nothing is there.
String NotARegularFile(const String& path);

// TakeOverAttributes: gives the open `temporary` what `replaced` has and the rename would not keep.
// POSIX: the owner and group where the process may (a failure is not reported), then the mode; for
// a target that does not exist, the mode a new file gets (0666 less the umask). Windows: nothing.
void TakeOverAttributes(TFileStream& temporary, const String& replaced);

// PutInPlace: `temporary` (closed) takes the place of `replaced` in one step.
// POSIX: rename, then SyncFolder; a flush that fails after the rename is told through rtl::Warn,
// since the new file is in place. Windows: ReplaceFileW with `backup` (a free name in the same
// folder) as the old file's backup, which is removed afterwards (a failure to remove it is a
// warning); ReplaceFileW keeps the replaced file's security descriptor, attributes and streams.
// Where it fails, RecoverReplace decides. Fails with EFCreateError naming `replaced` and the
// system's reason; `keepTemporary` then says whether the temporary file must stay (it is the only
// copy of the new content and the message names it) or may go (the old file is in place).
void PutInPlace(const String& temporary, const String& replaced, const String& backup, bool& keepTemporary);

// SyncFolder: asks the system to put the folder's entries on the disk (POSIX). A folder that cannot
// be opened (one without read rights) or a file system that cannot flush folders is passed over; a
// flush that fails fails with EWriteError "Cannot write folder "F". " + the reason. Nothing on
// Windows, where the rename is written through.
void SyncFolder(const String& folder);

// RecoverReplace (for the Windows back-end): what follows ReplaceFileW, given the file operations to
// use (the system's, or a test's). `code` is ReplaceFileW's error (0 when it succeeded: the
// temporary name is then gone, and only the backup is removed). By the documented codes, with a backup name given:
// ERROR_UNABLE_TO_REMOVE_REPLACED and ERROR_UNABLE_TO_MOVE_REPLACEMENT leave both files under their
// own names; ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 leaves the old file under the backup name and none
// under `replaced`. What is there is asked, not assumed from the code:
// - the old file still under `replaced`: a plain move of the temporary file over it is tried (a
//   file system without ReplaceFileW); where that fails too, the old file stays and the temporary
//   may go;
// - nothing under `replaced`: the temporary file is moved there (then the backup goes); where that
//   fails, the backup is moved back; where that fails too, both stay and the message names them.
struct TReplaceSteps {
  std::function<bool(const String&)> Exists;
  // Move: renames `from` to `to`, over a file there; on failure false, and LastError says why.
  std::function<bool(const String& from, const String& to)> Move;
  std::function<bool(const String&)> Remove;
  std::function<unsigned long()> LastError;
};
struct TReplaceRecovery {
  bool InPlace = false;        // the new file is under `replaced`
  bool KeepTemporary = false;  // when not: the temporary file may be removed
  String Message;              // when not InPlace: the failure, naming what lies where
  String Warning;              // when InPlace: what could not be finished (the backup left)
};
TReplaceRecovery RecoverReplace(unsigned long code, const String& temporary, const String& replaced,
                                const String& backup, const TReplaceSteps& steps);

}  // namespace azip::rtl::detail
