// TFileStream over a POSIX file descriptor: unbuffered, 64-bit offsets. Share modes have no effect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"
#include "rtl/detail/Internal.h"

// Carries TFileStream's reads, writes, seeks and size changes straight to one POSIX descriptor,
// which the constructor opens and the destructor closes. handle_ stays -1 until the open has
// succeeded and a folder has been ruled out. Read and Write loop until the count is met or the
// system stops them, and show a shortfall only in the count they return; the other operations
// throw. The position is the kernel's own file offset, so Read, Write and Seek all move the same
// one.
static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

namespace azip::rtl {
namespace {

constexpr uint16_t kAccessMask = 0x0003;

int OpenFlags(uint16_t mode) {
  switch (mode & kAccessMask) {
    case fmOpenWrite: return O_WRONLY;
    case fmOpenReadWrite: return O_RDWR;
    default: return O_RDONLY;
  }
}

int Fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

TFileStream::TFileStream(const String& fileName, uint16_t mode) : fileName_(fileName), handle_(-1) {
  const std::string name = ToUtf8(fileName);
  const bool createNew = (mode & fmCreate) == fmCreateNew;
  const bool create = createNew || (mode & fmCreate) == fmCreate;
  const int createFlags = O_RDWR | O_CREAT | (createNew ? O_EXCL : O_TRUNC);
  const int flags = (create ? createFlags : OpenFlags(mode)) | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(name.c_str(), flags, createNew && (mode & fmTemporary) != 0 ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    if (create) throw detail::FileCreateError(fileName, code);
    throw detail::FileOpenError(fileName, code);
  }
  // A folder opens read-only on POSIX; refuse it as Windows does. A file just created is none (and
  // open refuses to create over a folder), so only an opened one is looked at.
  struct stat st;
  if (!create && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (create) throw detail::FileCreateError(fileName, EISDIR);
    throw detail::FileOpenError(fileName, EISDIR);
  }
  handle_ = fd;
}

TFileStream::~TFileStream() {
  if (handle_ >= 0) ::close(Fd(handle_));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(Fd(handle_), out + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the file. With 6 bytes left and 10 asked for, the first pass gives 6, the
    // next 0, and the caller gets 6.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::ReadAt(int64_t position, void* buffer, int64_t count) {
  if (position < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(Fd(handle_), out + done, static_cast<size_t>(count - done), position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(Fd(handle_), in + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  const off_t position = ::lseek(Fd(handle_), offset, whence);
  if (position < 0) {
    // A target before 0 fails with EINVAL and leaves the offset unchanged.
    if (errno == EINVAL && offset < 0) throw EStreamError(msg::kSeekBeforeStart);
    throw EStreamError(SysErrorMessage(static_cast<unsigned long>(errno)));
  }
  return position;
}

int64_t TFileStream::GetSize() {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) throw EStreamError(SysErrorMessage(static_cast<unsigned long>(errno)));
  return st.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError(msg::kSizeNotSupported);
  // ftruncate leaves the offset alone, so after shrinking the position may lie past the end;
  // growing fills with zero bytes.
  if (::ftruncate(Fd(handle_), size) != 0) throw EStreamError(SysErrorMessage(static_cast<unsigned long>(errno)));
}

void TFileStream::Flush() {
  if (::fsync(Fd(handle_)) != 0)
    throw EWriteError(u"Cannot write file \"" + fileName_ + u"\". " + SysErrorMessage(static_cast<unsigned long>(errno)));
}

TFileIdentity TFileStream::Identity() {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) throw EStreamError(SysErrorMessage(static_cast<unsigned long>(errno)));
  // An inode number is unique only within its device, so both are needed to tell files apart.
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

uint32_t TFileStream::LastWriteDos() {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) throw EStreamError(SysErrorMessage(static_cast<unsigned long>(errno)));
  struct tm local;
  const time_t when = st.st_mtime;
  if (::localtime_r(&when, &local) == nullptr) return detail::DosDateTime(1980, 1, 1, 0, 0, 0);
  // tm_year counts from 1900 and tm_mon from 0: March 2024 arrives as 124 and 2.
  return detail::DosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec);
}

}  // namespace azip::rtl
