// Preloaded into a program by a test: every close() of a descriptor that was
// not open (EBADF) appends a line "close <fd>" to the file named by
// GW_CLOSE_LOG. A program that closes a descriptor twice shows up there
// (unless another thread had reused the number meanwhile, which is worse).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" int close(int fd) {
  using CloseFn = int (*)(int);
  static CloseFn real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  const int rc = real(fd);
  if (rc != 0 && errno == EBADF && fd >= 0) {
    const int saved = errno;
    if (const char* path = getenv("GW_CLOSE_LOG")) {
      const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        char line[32];
        const int n = snprintf(line, sizeof line, "close %d\n", fd);
        if (n > 0) (void)!write(log, line, static_cast<size_t>(n));
        real(log);
      }
    }
    errno = saved;
  }
  return rc;
}
