// TFileStream over a Win32 file handle: unbuffered by us, 64-bit offsets, share modes enforced.
#include <windows.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"
#include "rtl/detail/Internal.h"
#include "rtl/win32/Wide.h"

namespace azip::rtl {
namespace {

// Turns the mode bits into CreateFileW flags and runs every stream operation on the handle that
// comes back, until the destructor closes it. Read, Write and Seek share that handle's file
// pointer, which SetSize borrows and puts back. Transfers report trouble only as a short count,
// while opening, seeking, sizing, flushing and the queries throw.
constexpr uint16_t kAccessMask = 0x0003;
constexpr uint16_t kShareMask = 0x0070;
// One ReadFile / WriteFile moves at most this much; larger requests loop.
constexpr int64_t kMaxTransfer = 0x40000000;

DWORD DesiredAccess(uint16_t mode) {
  switch (mode & kAccessMask) {
    case fmOpenWrite: return GENERIC_WRITE;
    case fmOpenReadWrite: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

DWORD ShareMode(uint16_t mode) {
  switch (mode & kShareMask) {
    // The modes name what others are denied, the Windows flags what they are allowed: denying
    // writes means granting reads.
    case fmShareDenyWrite: return FILE_SHARE_READ;
    case fmShareDenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default: return 0;  // exclusive, or no share bits given
  }
}

HANDLE Handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

[[noreturn]] void ThrowStreamError(String message) { throw EStreamError(std::move(message)); }
[[noreturn]] void ThrowLastStreamError() { ThrowStreamError(SysErrorMessage(GetLastError())); }

[[noreturn]] void ThrowFileFailure(const String& fileName, bool create, DWORD code) {
  if (create) throw detail::FileCreateError(fileName, code);
  throw detail::FileOpenError(fileName, code);
}

}  // namespace

TFileStream::TFileStream(const String& fileName, uint16_t mode)
    : fileName_(fileName), handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
  // fmCreate serves as the mask here too, so fmCreateNew is tested first. CREATE_NEW fails if the
  // file exists, while CREATE_ALWAYS empties it.
  const bool createNew = (mode & fmCreate) == fmCreateNew;
  const bool create = createNew || (mode & fmCreate) == fmCreate;
  const DWORD disposition = createNew ? CREATE_NEW : create ? CREATE_ALWAYS : OPEN_EXISTING;
  // A created file is opened for reading and writing whatever its access bits say. Shared deletion
  // lets the file be renamed or deleted while this handle is open.
  const HANDLE handle =
      CreateFileW(win32::Wide(fileName), create ? GENERIC_READ | GENERIC_WRITE : DesiredAccess(mode),
                  ShareMode(mode) |
                      ((createNew && (mode & fmTemporary) != 0) || (mode & fmShareDelete) != 0 ? FILE_SHARE_DELETE : 0),
                  nullptr,
                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // GetLastError is read before the exception's text is built, since calls made for that could
  // overwrite it.
  if (handle == INVALID_HANDLE_VALUE) ThrowFileFailure(fileName, create, GetLastError());
  handle_ = reinterpret_cast<intptr_t>(handle);
}

TFileStream::~TFileStream() {
  if (Handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(Handle(handle_));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
    // Zero bytes means the end of the file. An error also just ends the loop, so the caller gets
    // the count read so far and must compare it with what it asked for.
    if (!ReadFile(Handle(handle_), out + done, ask, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

// The offset goes with each read (OVERLAPPED on a handle opened for plain reads): no seek first.
int64_t TFileStream::ReadAt(int64_t position, void* buffer, int64_t count) {
  if (position < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED at{};
    const auto offset = static_cast<uint64_t>(position + done);
    // The 64-bit offset travels in two halves: 0x123456789 gives Offset 0x23456789 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
    // With an offset given, reading at the end of the file fails instead of returning zero bytes;
    // both cases stop here.
    if (!ReadFile(Handle(handle_), out + done, ask, &n, &at) || n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    DWORD n = 0;
    // A request of 0x60000000 bytes goes out as 0x40000000, then 0x20000000.
    const DWORD ask = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
    if (!WriteFile(Handle(handle_), in + done, ask, &n, nullptr) || n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const DWORD method = origin == TSeekOrigin::soBeginning ? FILE_BEGIN
                       : origin == TSeekOrigin::soCurrent ? FILE_CURRENT
                                                          : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(Handle(handle_), distance, &position, method)) {
    // A target before 0 fails (ERROR_NEGATIVE_SEEK) and leaves the position unchanged.
    if (offset < 0) ThrowStreamError(msg::kSeekBeforeStart);
    ThrowLastStreamError();
  }
  // A position past the end is accepted, and the file grows only when something is written there.
  return position.QuadPart;
}

int64_t TFileStream::GetSize() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Handle(handle_), &size)) ThrowLastStreamError();
  return size.QuadPart;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) ThrowStreamError(msg::kSizeNotSupported);
  // SetEndOfFile cuts or extends at the file pointer, so the pointer has to move and the old
  // position is kept. It is restored even beyond the new end: at position 80, a cut to 50 bytes
  // leaves it at 80.
  const int64_t position = Position();
  LARGE_INTEGER target;
  target.QuadPart = size;
  if (!SetFilePointerEx(Handle(handle_), target, nullptr, FILE_BEGIN) || !SetEndOfFile(Handle(handle_))) {
    // Restoring the position makes system calls that may replace the error code, so it is saved
    // first and set again for ThrowLastStreamError to read.
    const DWORD code = GetLastError();
    SetPosition(position);
    SetLastError(code);
    ThrowLastStreamError();
  }
  SetPosition(position);
}

void TFileStream::Flush() {
  if (!FlushFileBuffers(Handle(handle_)))
    throw EWriteError(u"Cannot write file \"" + fileName_ + u"\". " + SysErrorMessage(GetLastError()));
}

TFileIdentity TFileStream::Identity() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Handle(handle_), &info)) ThrowLastStreamError();
  // Built the same way as FileIdentity does from a path, so the two results can be compared. An
  // index of high 1 and low 2 becomes 0x100000002.
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

uint32_t TFileStream::LastWriteDos() {
  FILETIME written;
  if (!GetFileTime(Handle(handle_), nullptr, nullptr, &written)) ThrowLastStreamError();
  SYSTEMTIME universal, local;
  // Converting through SYSTEMTIME applies the daylight saving rule of the file's own date, not
  // today's.
  if (!FileTimeToSystemTime(&written, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
    ThrowLastStreamError();
  return detail::DosDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

}  // namespace azip::rtl
