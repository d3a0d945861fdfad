// Preloaded into gorvans by a test: while the file named by the environment
// variable GW_FAIL_QUEUE_SYNC exists, a sync of a directory named Q fails
// with EIO, as a failing disk would make it. Every other sync is the real
// one.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FailsNow(int fd) {
  const char* marker = getenv("GW_FAIL_QUEUE_SYNC");
  struct stat st;
  if (!marker || stat(marker, &st) != 0) return false;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 2) return false;
  path[n] = '\0';
  return strcmp(path + n - 2, "/Q") == 0;
}

}  // namespace

extern "C" int fsync(int fd) {
  if (FailsNow(fd)) {
    errno = EIO;
    return -1;
  }
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
