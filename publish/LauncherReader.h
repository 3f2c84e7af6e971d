// LauncherReader: finds the package that a launcher carries, the way the launcher itself finds it,
// for the tools that look into a launcher (azip list, test and extract). The forms are those
// LauncherPackage.h writes: the "MORVAPAK" RT_RCDATA resource when it holds at least
// kResourcePackageThreshold bytes (a shorter one is a placeholder), else the archive of L bytes
// before the 8-byte trailer (L, uint32 little-endian, then F8 F7 F6 F5) at the file's end.
//
// Every byte read is untrusted: a file that is not a PE32 image, a malformed one, and a trailer
// whose package would start before the file or inside the image's headers give nothing, never a
// read outside the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "publish/LauncherPackage.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

using namespace azip;

// TCarriedPackage: where a launcher's package lies in its file, and in which form.
struct TCarriedPackage {
  TPackageForm Form = pfAppended;
  int64_t Start = 0;  // the archive's first byte, counted from the file's start
  int64_t Size = 0;   // the archive's bytes (in the resource form, the whole resource)
};

// FindCarriedPackage: the package of the launcher in `file`, as the launcher looks for it: the
// resource first, then the trailer; nothing when `file` carries none. Leaves the position anywhere.
// Fails only with the stream's own read errors.
std::optional<TCarriedPackage> FindCarriedPackage(rtl::TStream& file);

// TPackageStream: the package's bytes as a stream of their own (position 0 at the archive's first
// byte, size the package's), over a file stream it owns. Read-only: writing fails with EWriteError.
class TPackageStream : public rtl::TStream {
 public:
  TPackageStream(std::unique_ptr<rtl::TStream> file, const TCarriedPackage& package);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;
  int64_t GetSize() override { return package_.Size; }

 private:
  std::unique_ptr<rtl::TStream> file_;
  TCarriedPackage package_;
  int64_t position_ = 0;
};
