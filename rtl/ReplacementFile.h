// TReplacementFile: writes a file that takes the place of `target` only once it is complete.
//
// The new content goes into a temporary file beside the target (same folder, so the final rename
// never crosses file systems), named "." + 8 random characters + ".tmp", so that it fits wherever
// the target's name fits. A target that is a symbolic link is followed to the file it finally
// names, which is replaced: the link stays a link. Commit flushes the file to disk, gives it what
// the target had and renames it over the target in one step; until then the target is untouched,
// byte for byte. An object destroyed without a successful Commit (a failure, an exception, an early
// return) closes and removes its temporary file; so does an interrupt in a program that asked for
// it (rtl/Interruption.h), until Commit has flushed the file and starts to put it in place. Only
// a process killed hard, or interrupted in that last moment, can leave the temporary file behind,
// never a damaged target.
//
// What the target keeps: on POSIX its mode, and its owner and group where the process may set them
// (where it may not, the file is the process's own, as a new file would be); the folder is flushed
// after the rename, so the new file is still there after a power cut. On Windows the target's
// security descriptor, attributes and alternate streams (ReplaceFileW); where that cannot be done
// (a new target) the temporary file is moved into place and has what its folder gives it. While
// ReplaceFileW works, the old file is its backup under a name of the same form, removed once the
// new file is in place.
#pragma once

#include <memory>

#include "rtl/Interruption.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace azip::rtl {

class TReplacementFile {
 public:
  // Creates the temporary file, readable and writable by the owner only (mode 0600 on POSIX until
  // Commit), positioned at 0. Fails as CheckTarget does, and with EFCreateError (naming the
  // temporary file, in the target's folder, and the system's reason) when no file can be made there.
  explicit TReplacementFile(const String& target);

  // CheckTarget: fails with EFCreateError "<target>: not a regular file (a FIFO); give a file name"
  // (a folder, a FIFO, a socket, a character or block device; on Windows a folder, a device such
  // as NUL, a pipe) when `target`, links followed, exists and is not a regular file: writing over
  // such a thing would replace it by a file. Nothing is made. For a caller that wants to know
  // before it does the work whose result it would write.
  static void CheckTarget(const String& target);
  ~TReplacementFile();
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  // Stream: the temporary file; valid until Commit.
  TFileStream& Stream() { return *stream_; }
  const String& TargetName() const { return target_; }
  // ReplacedName: the file that Commit replaces: the target, or where its links finally lead.
  const String& ReplacedName() const { return replaced_; }
  const String& TemporaryName() const { return temporary_; }

  // Commit: flushes, closes and renames the temporary file over the replaced file. On failure
  // (EWriteError for a flush, EFCreateError naming the replaced file for the rename) the temporary
  // file is removed and the target stays as it was; only where a failed ReplaceFileW has left the
  // old file aside and it cannot be put back (Windows) do both stay, under the names the message
  // gives. What cannot be finished once the new file is in place (POSIX: the folder's flush;
  // Windows: removing the old file's backup) is no failure: Commit returns, and rtl::Warn tells it.
  void Commit();

 private:
  String target_;
  String replaced_;
  String temporary_;
  std::unique_ptr<TFileStream> stream_;
  std::unique_ptr<TRemovedOnInterrupt> removedOnInterrupt_;
  bool committed_ = false;
};

}  // namespace azip::rtl
