#include "platform/os/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {
constexpr const char* kCreationAttr = "user.tirzel.created";

SystemTime FromTimespec(int64_t sec, int64_t nsec) {
  return SystemTime{} + std::chrono::seconds(sec) +
         std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nsec));
}
// The attribute's value: milliseconds since the epoch, in decimal.
std::string CreationValue(SystemTime t) {
  const long long ms = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  char buf[32];
  const int len = std::snprintf(buf, sizeof(buf), "%lld", ms);
  return std::string(buf, static_cast<size_t>(len));
}

// The recorded time from the attribute's bytes (n of them, -1 for none).
std::optional<SystemTime> RecordedTime(char* buf, ssize_t n) {
  if (n <= 0) return std::nullopt;
  buf[n] = 0;
  char* end = nullptr;
  long long ms = std::strtoll(buf, &end, 10);
  if (end != buf && *end == 0) return SystemTime{} + Millis(ms);
  return std::nullopt;
}

// Birth time, else modification time, from statx of (dir_fd, path, flags).
std::optional<SystemTime> StatxTime(int dir_fd, const char* path, int flags) {
  struct statx sx{};
  if (statx(dir_fd, path, flags, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) return FromTimespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return FromTimespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  }
  return std::nullopt;
}
}  // namespace

std::optional<SystemTime> GetFileCreationTime(const std::string& path) {
  char buf[32];
  if (std::optional<SystemTime> t =
          RecordedTime(buf, getxattr(path.c_str(), kCreationAttr, buf, sizeof(buf) - 1))) {
    return t;
  }
  return StatxTime(AT_FDCWD, path.c_str(), 0);
}

std::optional<SystemTime> GetFileCreationTime(int fd) {
  char buf[32];
  if (std::optional<SystemTime> t =
          RecordedTime(buf, fgetxattr(fd, kCreationAttr, buf, sizeof(buf) - 1))) {
    return t;
  }
  return StatxTime(fd, "", AT_EMPTY_PATH);
}

bool SetFileCreationTime(const std::string& path, SystemTime t) {
  const std::string value = CreationValue(t);
  return setxattr(path.c_str(), kCreationAttr, value.data(), value.size(), 0) == 0;
}

bool SetFileCreationTime(int fd, SystemTime t) {
  const std::string value = CreationValue(t);
  return fsetxattr(fd, kCreationAttr, value.data(), value.size(), 0) == 0;
}

std::optional<SystemTime> GetFileModificationTime(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace platform
