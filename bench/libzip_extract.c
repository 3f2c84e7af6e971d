/* libzip_extract: the benchmark's libzip peer. Extracts every entry of ARCHIVE under FOLDER the way
 * a plain libzip program does: entry by entry, in archive order, through zip_fread (which checks
 * each entry's CRC-32 at its end). Names with ".." or a leading "/" are refused.
 *
 *   libzip_extract ARCHIVE FOLDER
 *
 * Exit code 0 on success, 1 on any failure (named on standard error). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

static int fail(const char* what, const char* name, const char* why) {
  fprintf(stderr, "libzip_extract: %s %s: %s\n", what, name, why);
  return 1;
}

/* Makes every folder of PATH up to (not including) its last component. */
static int make_parents(char* path) {
  for (char* slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    int made = mkdir(path, 0755) == 0 || errno == EEXIST;
    *slash = '/';
    if (!made) return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: libzip_extract ARCHIVE FOLDER\n");
    return 2;
  }
  int error = 0;
  zip_t* archive = zip_open(argv[1], ZIP_RDONLY, &error);
  if (!archive) {
    zip_error_t why;
    zip_error_init_with_code(&why, error);
    return fail("cannot open", argv[1], zip_error_strerror(&why));
  }
  static char buffer[1 << 16];
  char path[4096];
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, (zip_uint64_t)i, 0);
    if (!name) return fail("cannot read the name of entry", "", zip_strerror(archive));
    if (name[0] == '/' || strstr(name, "..")) return fail("refusing", name, "unsafe name");
    if ((size_t)snprintf(path, sizeof path, "%s/%s", argv[2], name) >= sizeof path)
      return fail("refusing", name, "name too long");
    if (make_parents(path) != 0) return fail("cannot make the folders of", path, strerror(errno));
    const size_t length = strlen(path);
    if (length && path[length - 1] == '/') {
      if (mkdir(path, 0755) != 0 && errno != EEXIST) return fail("cannot make", path, strerror(errno));
      continue;
    }
    zip_file_t* entry = zip_fopen_index(archive, (zip_uint64_t)i, 0);
    if (!entry) return fail("cannot open entry", name, zip_strerror(archive));
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot create", path, strerror(errno));
    zip_int64_t got;
    while ((got = zip_fread(entry, buffer, sizeof buffer)) > 0) {
      for (zip_int64_t done = 0; done < got;) {
        const ssize_t put = write(out, buffer + done, (size_t)(got - done));
        if (put < 0) return fail("cannot write", path, strerror(errno));
        done += put;
      }
    }
    if (got < 0) return fail("cannot read entry", name, zip_file_strerror(entry));
    if (close(out) != 0) return fail("cannot close", path, strerror(errno));
    zip_fclose(entry);
  }
  zip_discard(archive);
  return 0;
}
