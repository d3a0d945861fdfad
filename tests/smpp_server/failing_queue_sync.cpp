// Preloaded into gorvans by a test, as a failing disk would make it:
//  - while the file named by GW_FAIL_QUEUE_SYNC exists, a sync of a
//    directory named Q fails with EIO;
//  - while the file named by GW_FAIL_NEW_SYNC exists, a sync of a file
//    made unnamed that has no name yet fails with EIO;
//  - while the file named by GW_FAIL_INBOUND_SYNC exists, a sync of the
//    directory SMS-IN or of a file in it fails with EIO;
//  - while the file named by GW_FAIL_DIR_SYNC exists, a sync of a
//    directory whose path ends in one of the names of GW_FAIL_DIR_NAME
//    (such as "/PLENKOOUT", several separated by ':') or of a file in one
//    fails with EIO; a name ending in '/' (such as "/PLENKODATA/") stands
//    for the directories below that one, whose files' syncs stay real.
// Every other sync is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool MarkerExists(const char* variable) {
  const char* marker = getenv(variable);
  struct stat st;
  return marker && stat(marker, &st) == 0;
}

bool EndsWith(const char* text, size_t n, const char* tail) {
  const size_t len = strlen(tail);
  return n >= len && memcmp(text + n - len, tail, len) == 0;
}

// The path of what fd is open on, held in path (NUL-terminated); its length,
// or -1 when it cannot be read.
ssize_t FdPath(int fd, char (&path)[PATH_MAX]) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n >= 0) path[n] = '\0';
  return n;
}

// Whether fd is a directory whose path ends in tail (dir), or a file in one.
bool In(int fd, const char* tail, bool dir) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) != dir) return false;
  char path[PATH_MAX];
  const ssize_t n = FdPath(fd, path);
  if (n < 2) return false;
  if (dir) return EndsWith(path, static_cast<size_t>(n), tail);
  const char* slash = strrchr(path, '/');
  return slash && EndsWith(path, static_cast<size_t>(slash - path), tail);
}

// Whether fd is a directory whose path holds dir (a name ending in '/').
bool Below(int fd, const char* dir) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char path[PATH_MAX];
  const ssize_t n = FdPath(fd, path);
  if (n < 2) return false;
  return strstr(path, dir) != nullptr;
}

// Whether fd is a regular file without a name.
bool Unnamed(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char path[PATH_MAX];
  const ssize_t n = FdPath(fd, path);
  return n > 0 && EndsWith(path, static_cast<size_t>(n), " (deleted)");
}

// Whether fd is, or is in, a directory whose path ends in one of the names
// of list (separated by ':'; none when list is null).
bool InAnyOf(int fd, const char* list) {
  while (list != nullptr && *list != '\0') {
    const char* colon = strchr(list, ':');
    const std::string name = colon ? std::string(list, colon) : std::string(list);
    if (!name.empty() && name.back() == '/') {
      if (Below(fd, name.c_str())) return true;
    } else if (!name.empty() && (In(fd, name.c_str(), true) || In(fd, name.c_str(), false))) {
      return true;
    }
    list = colon ? colon + 1 : nullptr;
  }
  return false;
}

bool FailsNow(int fd) {
  const char* dir_name = getenv("GW_FAIL_DIR_NAME");
  return (MarkerExists("GW_FAIL_QUEUE_SYNC") && In(fd, "/Q", true)) ||
         (MarkerExists("GW_FAIL_DIR_SYNC") && InAnyOf(fd, dir_name)) ||
         (MarkerExists("GW_FAIL_NEW_SYNC") && Unnamed(fd)) ||
         (MarkerExists("GW_FAIL_INBOUND_SYNC") &&
          (In(fd, "/SMS-IN", true) || In(fd, "/SMS-IN", false)));
}

int Sync(int fd, const char* name) {
  if (FailsNow(fd)) {
    errno = EIO;
    return -1;
  }
  using Fn = int (*)(int);
  const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  return Sync(fd, "fsync");
}

extern "C" int fdatasync(int fd) {
  return Sync(fd, "fdatasync");
}
