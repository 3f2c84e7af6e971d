#include "launcher/Package.h"

#include <windows.h>

#include <algorithm>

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

rtl::EOSError OSError(DWORD code) { return rtl::EOSError(rtl::SysErrorMessage(code), code); }

bool AnythingAt(const String& path) { return GetFileAttributesW(rtl::win32::Wide(path)) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

std::unique_ptr<rtl::TReadOnlyMemoryStream> OpenResourcePackage() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(module, rtl::win32::Wide(kPackageResourceName), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) throw EResNotFound(String(u"Resource ") + kPackageResourceName + u" not found");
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
    if (!GetTempFileNameW(rtl::win32::Wide(temp), L"tmp", 0, name)) throw rtl::LastOSError();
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
      throw OSError(ERROR_ACCESS_DENIED);
    }
    if (AnythingAt(path)) continue;
    // Not made, and nothing there: report a malformed path; a folder that merely cannot be made
    // shows later, when the first file is written into it.
    rtl::ForceDirectories(path);
    if (!AnythingAt(path)) return {path, false};
  }
  throw OSError(ERROR_ALREADY_EXISTS);
}
