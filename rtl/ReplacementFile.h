// TReplacementFile: writes a file that takes the place of `target` only once it is complete.
//
// The new content goes into a temporary file beside the target (same folder, so the final rename
// never crosses file systems). Commit flushes it to disk and renames it over the target in one step;
// until then the target is untouched, byte for byte. An object destroyed without a successful
// Commit (a failure, an exception, an early return) closes and removes its temporary file. A
// process killed half-way can leave the temporary file behind, never a damaged target.
#pragma once

#include <memory>

#include "rtl/Streams.h"
#include "rtl/Text.h"

namespace rtl {

class TReplacementFile {
 public:
  // Creates the temporary file, readable and writable, positioned at 0; natively it takes the
  // existing target's permission bits. Fails with EFCreateError (naming the temporary file, in the
  // target's folder, and the system's reason) when no file can be made there.
  explicit TReplacementFile(const String& target);
  ~TReplacementFile();
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  // Stream: the temporary file; valid until Commit.
  TFileStream& Stream() { return *stream_; }
  const String& TargetName() const { return target_; }
  const String& TemporaryName() const { return temporary_; }

  // Commit: flushes, closes and renames the temporary file over the target (replacing a file of
  // that name). On failure (EWriteError for the flush, EFCreateError naming the target for the
  // rename) the temporary file is removed and the target stays as it was.
  void Commit();

 private:
  String target_;
  String temporary_;
  std::unique_ptr<TFileStream> stream_;
  bool committed_ = false;
};

}  // namespace rtl
