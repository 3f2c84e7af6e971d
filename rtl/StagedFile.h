// StagedFile: a file written so that a failed or abandoned write leaves whatever was at its name as
// it was. A target that does not exist yet is created under its own name, exclusively (so nothing
// of anyone else's is touched) and removed again unless committed. A target that exists is written
// under a short temporary name in its folder and renamed over it only on Commit.
//
// The temporary name is a dot, six random letters and digits and ".tmp" (11 characters), in the
// target's folder, so the rename stays on one file system and the name fits wherever the target's
// folder does. Unlike TReplacementFile nothing is flushed to disk: this is for many files written in
// a row (extraction), where a flush, or a rename for each new file, would count.
//
// In a program that asked for it (rtl/Interruption.h) an interrupt removes what a TStagedFile made
// and has not yet put in place: the temporary file until Commit has moved it, and a new target until
// Commit too. So an interrupt leaves no temporary file, no file cut short, and none that its writer
// had not yet found good.
#pragma once

#include <memory>

#include "rtl/Interruption.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace azip::rtl {

// MoveFileOver: renames `from` to `to` in one step, replacing a file there (POSIX rename(); Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING). Fails with EFCreateError naming `to` and the system's
// reason (a folder at `to`, a read-only file on Windows).
void MoveFileOver(const String& from, const String& to);

class TStagedFile {
 public:
  // Creates the file (the target itself when nothing is at its name, else the temporary file beside
  // it), readable and writable, with the mode a new file gets (POSIX: 0666 less the umask). Fails
  // with EFCreateError naming `target` when nothing can be made in its folder.
  explicit TStagedFile(const String& target);
  // UnlessLink: a TStagedFile for `target`, or nullptr when a link is at `target` (nothing is made
  // then). A new target costs no look of its own: only a name that is taken is looked at.
  static std::unique_ptr<TStagedFile> UnlessLink(const String& target);
  // Not committed: closes and removes the file it created (the temporary file, or the new target).
  ~TStagedFile();
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  // Stream: the temporary file; valid until Close or Commit.
  TFileStream& Stream() { return *stream_; }
  const String& TargetName() const { return target_; }
  // TemporaryName: where the content goes until Commit: the target's own name when it was new.
  const String& TemporaryName() const { return temporary_; }
  bool Replaces() const { return temporary_ != target_; }
  // ForTarget: a message of the temporary file's stream with its name replaced by the target's, so
  // that errors name the file the user asked for.
  String ForTarget(const String& message) const;

  // Close: closes the temporary file, keeping it for Commit (a file pending a rename holds no handle).
  void Close();
  // Commit: closes the file and, when the target existed, moves the temporary file over it
  // (MoveFileOver). On failure the temporary file is removed and the target stays as it was.
  void Commit();

 private:
  struct TUnstaged {};
  TStagedFile(const String& target, TUnstaged) : target_(target), temporary_(target) {}
  // Stage: creates the file; false (nothing made) when `refuseLink` and a link is at the target.
  bool Stage(bool refuseLink);

  String target_;
  String temporary_;
  std::unique_ptr<TFileStream> stream_;
  TRemovedOnInterrupt removedOnInterrupt_;
  bool done_ = false;
};

}  // namespace azip::rtl
