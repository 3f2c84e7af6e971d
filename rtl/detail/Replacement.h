// Internal to the run-time layer: the host's half of TReplacementFile. Not for callers.
#pragma once

#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace azip::rtl::detail {

// FinalTarget: what `path` names once symbolic links are followed (a link leading nowhere gives the
// path it leads to); `path` itself when it is no link.
String FinalTarget(const String& path);

// TakeOverAttributes: gives the open `temporary` what `replaced` has and the rename would not keep.
// POSIX: the owner and group where the process may (a failure is not reported), then the mode; for
// a target that does not exist, the mode a new file gets (0666 less the umask). Windows: nothing.
void TakeOverAttributes(TFileStream& temporary, const String& replaced);

// PutInPlace: `temporary` (closed) takes the place of `replaced` in one step. POSIX: rename, then
// SyncFolder. Windows: ReplaceFileW, which keeps the replaced file's security descriptor, attributes
// and streams; where it fails (no such file, another volume), MoveFileExW. Fails with EFCreateError
// naming `replaced` and the system's reason.
void PutInPlace(const String& temporary, const String& replaced);

// SyncFolder: asks the system to put the folder's entries on the disk (POSIX). A folder that cannot
// be opened (one without read rights) or a file system that cannot flush folders is passed over; a
// flush that fails fails with EWriteError "Cannot write folder "F". " + the reason. Nothing on
// Windows, where the rename is written through.
void SyncFolder(const String& folder);

}  // namespace azip::rtl::detail
