// Preloaded into plenko by a test, to hold it at two places of its work on
// the MMS-to-SMS store (a directory named MMSSMS), so that a delivery and
// the purge of the store meet as they may by chance:
//  - while the file named by GW_HOLD_PART_DIRS exists, a mkdir of a
//    message's part directory (three levels below MMSSMS: NN/NN/<base>)
//    returns, the directory made, only once the file is gone;
//  - while the file named by GW_HOLD_STORE_LISTING exists, a listing
//    (opendir) of the MMSSMS directory itself waits for the file to go.
// Neither waits longer than two minutes. Every other call is the real one.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kStore = "/MMSSMS";

// Waits while the file named by the variable exists.
void HoldWhile(const char* variable) {
  const char* marker = getenv(variable);
  if (!marker) return;
  struct stat st;
  for (int i = 0; i < 12000 && stat(marker, &st) == 0; ++i) usleep(10 * 1000);
}

// Path components after the last "/MMSSMS/" of path; -1 when there is none.
int LevelsBelowStore(const char* path) {
  const char* at = nullptr;
  for (const char* p = strstr(path, kStore); p; p = strstr(p + 1, kStore)) {
    if (p[strlen(kStore)] == '/') at = p;
  }
  if (!at) return -1;
  int levels = 0;
  bool in_name = false;
  for (const char* p = at + strlen(kStore); *p; ++p) {
    if (*p == '/') {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++levels;
    }
  }
  return levels;
}

// Whether path names the MMSSMS directory itself.
bool IsStore(const char* path) {
  size_t n = strlen(path);
  while (n > 1 && path[n - 1] == '/') --n;
  const size_t len = strlen(kStore);
  return n >= len && memcmp(path + n - len, kStore, len) == 0;
}

}  // namespace

extern "C" int mkdir(const char* path, mode_t mode) {
  using MkdirFn = int (*)(const char*, mode_t);
  static MkdirFn real = reinterpret_cast<MkdirFn>(dlsym(RTLD_NEXT, "mkdir"));
  const int rc = real(path, mode);
  if (rc == 0 && LevelsBelowStore(path) == 3) {
    const int saved = errno;
    HoldWhile("GW_HOLD_PART_DIRS");
    errno = saved;
  }
  return rc;
}

extern "C" DIR* opendir(const char* path) {
  using OpendirFn = DIR* (*)(const char*);
  static OpendirFn real = reinterpret_cast<OpendirFn>(dlsym(RTLD_NEXT, "opendir"));
  if (IsStore(path)) HoldWhile("GW_HOLD_STORE_LISTING");
  return real(path);
}
