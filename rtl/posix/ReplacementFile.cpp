// TReplacementFile's host half on POSIX: links followed by hand, owner and mode set on the open
// descriptor, rename(2) and a flush of the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Warnings.h"
#include "rtl/detail/Internal.h"
#include "rtl/detail/Replacement.h"

namespace azip::rtl::detail {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links followed in one lookup

// NewFileMode: the mode open(2) gives a new file asked for 0666. The umask is read from /proc, as
// setting it to learn it would change it for the other threads meanwhile.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

String FinalTarget(const String& path) {
  std::string current = ToUtf8(path);
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) break;
    link.resize(static_cast<size_t>(length));
    if (link[0] == '/') {
      current = link;
    } else {
      const size_t slash = current.rfind('/');
      current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
  }
  return FromUtf8(current);
}

void TakeOverAttributes(TFileStream& temporary, const String& replaced) {
  const int fd = static_cast<int>(temporary.SystemHandle());
  struct stat st;
  mode_t mode;
  if (::stat(ToUtf8(replaced).c_str(), &st) == 0) {
    // Owner first: a change of owner clears the set-user and set-group bits the mode then restores.
    // Where the process may not give the file away, it may still give it a group it belongs to.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    mode = st.st_mode & 07777;
  } else {
    mode = NewFileMode();
  }
  if (::fchmod(fd, mode) != 0)
    throw EWriteError(u"Cannot write file \"" + temporary.FileName() + u"\". " +
                      SysErrorMessage(static_cast<unsigned long>(errno)));
}

String NotARegularFile(const String& path) {
  struct stat st;
  if (::stat(ToUtf8(path).c_str(), &st) != 0 || S_ISREG(st.st_mode)) return String();
  if (S_ISDIR(st.st_mode)) return u"a folder";
  if (S_ISFIFO(st.st_mode)) return u"a FIFO";
  if (S_ISSOCK(st.st_mode)) return u"a socket";
  if (S_ISCHR(st.st_mode)) return u"a character device";
  if (S_ISBLK(st.st_mode)) return u"a block device";
  return u"a device";
}

void PutInPlace(const String& temporary, const String& replaced, const String&, bool&) {
  if (::rename(ToUtf8(temporary).c_str(), ToUtf8(replaced).c_str()) != 0)
    throw FileCreateError(replaced, static_cast<unsigned long>(errno));
  // The new file is in place from here on: a folder that cannot be flushed does not undo that.
  const String folder = ExtractFileDir(replaced);
  try {
    SyncFolder(folder.empty() ? String(u".") : folder);
  } catch (const EWriteError& e) {
    Warn(u"\"" + replaced + u"\" is replaced, but a power cut may still undo that: " + e.Message());
  }
}

void SyncFolder(const String& folder) {
  const int fd = ::open(ToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int result = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (result != 0 && code != EINVAL && code != EROFS)
    throw EWriteError(u"Cannot write folder \"" + folder + u"\". " + SysErrorMessage(static_cast<unsigned long>(code)));
}

}  // namespace azip::rtl::detail
