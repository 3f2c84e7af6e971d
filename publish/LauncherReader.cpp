// Finding a launcher's package: its resource through the PE reader, or its trailer.
#include "publish/LauncherReader.h"

#include <algorithm>

#include "publish/ByteFields.h"
#include "publish/PeResources.h"
#include "rtl/Exceptions.h"

using namespace azip;

namespace {

std::optional<TCarriedPackage> ResourcePackage(rtl::TStream& file) {
  try {
    const TPeHeaders headers = ReadPeHeaders(file);
    const std::optional<TPeResourceData> data = FindResourceData(file, headers, kRtRcData, kPackageResource);
    if (!data || data->Size < kResourcePackageThreshold) return std::nullopt;
    const int index = headers.SectionOf(data->DataRva);
    if (index < 0) return std::nullopt;
    const TPeSection& section = headers.Sections[static_cast<size_t>(index)];
    const int64_t inSection = int64_t{data->DataRva} - section.VirtualAddress;
    if (inSection + data->Size > section.SizeOfRawData) return std::nullopt;
    const int64_t start = int64_t{section.PointerToRawData} + inSection;
    if (start + data->Size > headers.FileSize) return std::nullopt;
    return TCarriedPackage{pfResource, start, data->Size};
  } catch (const EPeFormatError&) {
    return std::nullopt;  // not a PE32 image, or a malformed one: no resource to look at
  }
}

std::optional<TCarriedPackage> AppendedPackage(rtl::TStream& file) {
  const int64_t size = file.Size();
  if (size < kPackageTrailerSize) return std::nullopt;
  TBytes trailer(kPackageTrailerSize);
  file.SetPosition(size - kPackageTrailerSize);
  if (file.Read(trailer.data(), kPackageTrailerSize) != kPackageTrailerSize) return std::nullopt;
  // length L, then the magic
  const uint32_t length = bytefields::U32(trailer, 0);
  if (bytefields::U32(trailer, 4) != kPackageTrailerMagic) return std::nullopt;
  const int64_t start = size - kPackageTrailerSize - length;
  // The launcher's own image (its DOS header at least) comes first.
  if (start < 2 || length > kMaxPackageSize) return std::nullopt;
  return TCarriedPackage{pfAppended, start, length};
}

}  // namespace

std::optional<TCarriedPackage> FindCarriedPackage(rtl::TStream& file) {
  if (auto resource = ResourcePackage(file)) return resource;
  return AppendedPackage(file);
}

TPackageStream::TPackageStream(std::unique_ptr<rtl::TStream> file, const TCarriedPackage& package)
    : file_(std::move(file)), package_(package) {}

int64_t TPackageStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::clamp<int64_t>(package_.Size - position_, 0, std::max<int64_t>(count, 0));
  if (n == 0) return 0;
  file_->SetPosition(package_.Start + position_);
  const int64_t got = file_->Read(buffer, n);
  position_ += std::max<int64_t>(got, 0);
  return got;
}

int64_t TPackageStream::Write(const void*, int64_t) { throw rtl::EWriteError(); }

int64_t TPackageStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  const int64_t base = origin == rtl::TSeekOrigin::soBeginning ? 0
                       : origin == rtl::TSeekOrigin::soCurrent ? position_
                                                               : package_.Size;
  if (base + offset < 0) throw rtl::EStreamError(rtl::msg::kSeekBeforeStart);
  position_ = base + offset;
  return position_;
}
