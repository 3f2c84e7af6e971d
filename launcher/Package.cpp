#include "launcher/Package.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "rtl/Files.h"
#include "rtl/win32/Wide.h"

using namespace azip;

namespace {

constexpr char16_t kTitleOpen[] = u"<title><![CDATA[";
constexpr char16_t kTitleClose[] = u"]]></title>";
constexpr int64_t kTitleOpenLength = 16;

// How often, and for how long, a freshly made unique name may turn out taken before giving up.
constexpr int kFolderNameAttempts = 100;
constexpr ULONGLONG kFolderNameTimeMs = 1000;

// ReadUInt32 reads 4 bytes as little-endian; a short read gives 0.
uint32_t ReadUInt32(rtl::TStream& stream) {
  uint8_t bytes[4] = {};
  if (stream.Read(bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return 0;
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// SeekQuietly: a place before the start leaves the stream where it was.
void SeekQuietly(rtl::TStream& stream, int64_t offset, rtl::TSeekOrigin origin) {
  try {
    stream.Seek(offset, origin);
  } catch (const rtl::EStreamError&) {
  }
}

[[noreturn]] void ThrowOSError(DWORD code) {
  SetLastError(code);
  rtl::ThrowLastOSError();
}

bool AnythingAt(const String& path) { return GetFileAttributesW(rtl::win32::Wide(path)) != INVALID_FILE_ATTRIBUTES; }

// Views start at multiples of the allocation granularity, 64 KiB on every Windows.
constexpr int64_t kViewGranularity = 0x10000;

// TMappedFileStream: reads the mapped file through one view of at most kPackageViewBytes at a time;
// see PackageFileSources.
class TMappedFileStream final : public rtl::TStream {
 public:
  TMappedFileStream(HANDLE mapping, int64_t size, int64_t viewBytes, const String& path)
      : mapping_(mapping), size_(size), viewBytes_(viewBytes), path_(path), positions_(nullptr, size) {}
  ~TMappedFileStream() override { Unmap(); }

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t position = positions_.Position();
    if (count <= 0 || position >= size_) return 0;
    count = std::min(count, size_ - position);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count && !fallback_) {
      const int64_t at = position + done;
      if ((at < viewStart_ || at >= viewStart_ + viewSize_) && !MapViewAround(at)) break;
      const int64_t n = std::min(count - done, viewStart_ + viewSize_ - at);
      std::memcpy(out + done, view_ + (at - viewStart_), static_cast<size_t>(n));
      done += n;
    }
    if (done < count) {
      // No view to be had: the file itself, from here on.
      if (!fallback_) fallback_ = std::make_unique<rtl::TFileStream>(path_, rtl::fmOpenRead | rtl::fmShareDenyNone);
      fallback_->SetPosition(position + done);
      done += fallback_->Read(out + done, count - done);
    }
    positions_.SetPosition(position + done);
    return done;
  }
  int64_t Write(const void*, int64_t) override { throw rtl::EWriteError(); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override { return positions_.Seek(offset, origin); }

 private:
  // MapViewAround: a view from the allocation boundary at or before `at`; false when none can be made.
  bool MapViewAround(int64_t at) {
    Unmap();
    const int64_t start = at / kViewGranularity * kViewGranularity;
    const int64_t size = std::min(viewBytes_ + (at - start), size_ - start);
    void* view = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(static_cast<uint64_t>(start) >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(size));
    if (!view) return false;
    view_ = static_cast<const uint8_t*>(view);
    viewStart_ = start;
    viewSize_ = size;
    return true;
  }
  void Unmap() {
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
    viewStart_ = viewSize_ = 0;
  }

  HANDLE mapping_;
  int64_t size_;
  int64_t viewBytes_;
  String path_;
  // Only keeps the position, with the streams' rules for seeking.
  rtl::TReadOnlyMemoryStream positions_;
  const uint8_t* view_ = nullptr;
  int64_t viewStart_ = 0;
  int64_t viewSize_ = 0;
  std::unique_ptr<rtl::TFileStream> fallback_;
};

}  // namespace

TPackageFile::TPackageFile(const String& exePath, int64_t viewBytes) : path_(exePath), viewBytes_(viewBytes) {
  rtl::TFileStream file(exePath, rtl::fmOpenRead | rtl::fmShareDenyNone);
  size_ = file.Size();
  // An empty file cannot be mapped; the mapping keeps the file open once its handle here is closed.
  if (size_ > 0)
    mapping_ = CreateFileMappingW(reinterpret_cast<HANDLE>(file.SystemHandle()), nullptr, PAGE_READONLY, 0, 0, nullptr);
}

TPackageFile::~TPackageFile() {
  if (mapping_) CloseHandle(mapping_);
}

TZipSourceOpener TPackageFile::Sources() const {
  if (!mapping_) return FileSources(path_);
  return [this]() -> std::unique_ptr<rtl::TStream> { return std::make_unique<TMappedFileStream>(mapping_, size_, viewBytes_, path_); };
}

std::unique_ptr<rtl::TReadOnlyMemoryStream> OpenResourcePackage() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(module, rtl::win32::Wide(kPackageResourceName), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) {
    String message = u"Resource ";
    message.append(kPackageResourceName).append(u" not found");
    throw rtl::Exception(std::move(message));
  }
  auto stream = std::make_unique<rtl::TReadOnlyMemoryStream>(data, static_cast<int64_t>(SizeofResource(module, resource)));
  if (stream->Size() < ResourcePackageThreshold) return nullptr;
  return stream;
}

bool LocateAppendedPackage(rtl::TStream& exeStream) {
  SeekQuietly(exeStream, -4, rtl::TSeekOrigin::soEnd);
  if (ReadUInt32(exeStream) != PackageTrailerMagic) return false;
  SeekQuietly(exeStream, -kPackageTrailerSize, rtl::TSeekOrigin::soEnd);
  const uint32_t length = ReadUInt32(exeStream);
  // end - 8 - L in 32-bit arithmetic: packages of 2 GiB or more are outside the format.
  const auto back = static_cast<int32_t>(0u - static_cast<uint32_t>(kPackageTrailerSize) - length);
  SeekQuietly(exeStream, back, rtl::TSeekOrigin::soEnd);
  return true;
}

String ExtractPackageTitle(const TBytes& configBytes) {
  const String text = rtl::Utf8Decode(configBytes);
  // 1-based positions, 0 when absent.
  const auto position = [&text](const char16_t* marker) -> int64_t {
    const size_t found = text.find(marker);
    return found == String::npos ? 0 : static_cast<int64_t>(found) + 1;
  };
  const int64_t open = position(kTitleOpen);
  // The title is that CDATA section's content: it ends at its own "]]>", never in a later element.
  const size_t cdataEnd = open == 0 ? String::npos : text.find(u"]]>", static_cast<size_t>(open - 1 + kTitleOpenLength));
  const int64_t close = open == 0 ? position(kTitleClose) : cdataEnd == String::npos ? 0 : static_cast<int64_t>(cdataEnd) + 1;
  const int64_t length = close - open - kTitleOpenLength;
  const int64_t first = open + kTitleOpenLength - 1;  // 0-based
  const auto size = static_cast<int64_t>(text.size());
  if (length <= 0 || first >= size) return String();
  return text.substr(static_cast<size_t>(first), static_cast<size_t>(std::min(length, size - first)));
}

TExtractionFolder NewExtractionFolder(TFolderRecorder* recorder) {
  const String temp = rtl::TempFolder();
  const ULONGLONG deadline = GetTickCount64() + kFolderNameTimeMs;
  for (int attempt = 0; attempt < kFolderNameAttempts && GetTickCount64() < deadline; ++attempt) {
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetTempFileNameW(rtl::win32::Wide(temp), L"tmp", 0, name)) rtl::ThrowLastOSError();
    const String path = rtl::win32::FromWide(name);
    // Wine, when every name is taken, returns a taken one instead of failing: a folder there is not
    // the file just made, but a taken name.
    if (rtl::DirectoryExists(path)) continue;
    DeleteFileW(name);
    if (recorder) recorder->Announce(path);
    if (rtl::CreateDirectoryPrivate(path)) {
      if (recorder) recorder->Made();
      return {path, true};
    }
    if (recorder) recorder->Withdraw();
    // Someone else's now (perhaps only for a moment, as another run's temporary file): never use it.
    if (GetLastError() == ERROR_ALREADY_EXISTS || AnythingAt(path)) continue;
    // A plain folder would be open to others: one that can be made (and so is this run's) is removed
    // again and the run fails.
    if (CreateDirectoryW(name, nullptr)) {
      RemoveDirectoryW(name);
      ThrowOSError(ERROR_ACCESS_DENIED);
    }
    if (AnythingAt(path)) continue;
    // Not made, and nothing there: report a malformed path; a folder that merely cannot be made
    // shows later, when the first file is written into it.
    rtl::ForceDirectories(path);
    if (!AnythingAt(path)) return {path, false};
  }
  ThrowOSError(ERROR_ALREADY_EXISTS);
}
