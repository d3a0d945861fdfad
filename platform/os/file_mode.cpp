#include "platform/os/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool MakeFilePrivate(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 07777) == kPrivateFileMode) return true;
  if (st.st_uid != ::geteuid()) return false;
  return ::fchmod(fd, kPrivateFileMode) == 0;
}

bool MakeFilePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = MakeFilePrivate(fd);
  ::close(fd);
  return ok;
}

}  // namespace platform
