#include "platform/os/file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/clock.h"

namespace platform {
namespace {

// Whether a file last changed at ctime, read now, is older than the file
// system's timestamp tick with room to spare.
bool SettledAt(const FileIdentity& id) {
  return UnixSeconds(Now()) - id.ctime_sec > 1;
}

}  // namespace

bool ReadUpTo(int fd, size_t limit, std::string& out) {
  out.clear();
  char buf[65536];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

bool ReadRegularFile(const std::string& path, size_t limit, std::string& out, FileIdentity& id) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat before {};
    struct stat after {};
    const bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) &&
                    ReadUpTo(fd, limit, out) && ::fstat(fd, &after) == 0;
    ::close(fd);
    if (!ok) return false;
    id = IdentityOf(after);
    if (IdentityOf(before) == id || attempt == 2) return true;
  }
  return false;
}

std::shared_ptr<const std::string> FileCache::Get(const std::string& path, size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileIdentity now = IdentityOf(st);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    if (it != files_.end() && it->second.settled && it->second.limit == limit &&
        it->second.id == now) {
      return it->second.bytes;
    }
  }
  auto bytes = std::make_shared<std::string>();
  FileIdentity id;
  if (!ReadRegularFile(path, limit, *bytes, id)) return nullptr;
  std::shared_ptr<const std::string> result = std::move(bytes);
  std::lock_guard<std::mutex> lock(mu_);
  auto old = files_.find(path);
  if (old != files_.end()) {
    bytes_ -= old->second.bytes->size();
    files_.erase(old);
  }
  if (result->size() > max_bytes_ / 4) return result;
  if (files_.size() >= max_files_ || bytes_ + result->size() > max_bytes_) {
    files_.clear();
    bytes_ = 0;
  }
  files_.emplace(path, Entry{id, limit, SettledAt(id), result});
  bytes_ += result->size();
  return result;
}

}  // namespace platform
