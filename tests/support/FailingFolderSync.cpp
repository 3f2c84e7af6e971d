// Preloaded (LD_PRELOAD) into a program under test: fsync of a folder fails with EIO, as on a disk
// that fails under it; files flush as usual.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

extern "C" int fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  using TSync = int (*)(int);
  static const auto real = reinterpret_cast<TSync>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
