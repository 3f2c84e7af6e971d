// StagedFile: a file written under a short temporary name in its target's folder and renamed over the
// target only once its writer says it is good, so that a failed or abandoned write leaves whatever
// file was there as it was.
//
// The temporary name is a dot, six random letters and digits and ".tmp" (11 characters), in the
// target's folder, so the rename stays on one file system and the name fits wherever the target's
// folder does. Unlike TReplacementFile nothing is flushed to disk: this is for many files written in
// a row (extraction), where the cost of a flush per file would count.
#pragma once

#include <memory>

#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace rtl {

// MoveFileOver: renames `from` to `to` in one step, replacing a file there (POSIX rename(); Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING). Fails with EFCreateError naming `to` and the system's
// reason (a folder at `to`, a read-only file on Windows).
void MoveFileOver(const String& from, const String& to);

class TStagedFile {
 public:
  // Creates the temporary file beside `target`, readable and writable, with the mode a new file gets
  // (POSIX: 0666 less the umask). Fails with EFCreateError naming `target` when nothing can be made
  // in its folder.
  explicit TStagedFile(const String& target);
  // Not committed: closes and removes the temporary file.
  ~TStagedFile();
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;

  // Stream: the temporary file; valid until Close or Commit.
  TFileStream& Stream() { return *stream_; }
  const String& TargetName() const { return target_; }
  const String& TemporaryName() const { return temporary_; }
  // ForTarget: a message of the temporary file's stream with its name replaced by the target's, so
  // that errors name the file the user asked for.
  String ForTarget(const String& message) const;

  // Close: closes the temporary file, keeping it for Commit (a file pending a rename holds no handle).
  void Close();
  // Commit: closes the temporary file and moves it over the target (MoveFileOver). On failure the
  // temporary file is removed and the target stays as it was.
  void Commit();

 private:
  String target_;
  String temporary_;
  std::unique_ptr<TFileStream> stream_;
  bool done_ = false;
};

}  // namespace rtl
