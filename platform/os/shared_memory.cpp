#include "platform/os/shared_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform {
namespace {

constexpr const char* kShmDirectory = "/dev/shm/";
constexpr const char* kLockSuffix = ".lock";
// Rounds of "lock, then check that the name still means the locked file"
// before giving up; a round only repeats when an owner ended in between.
constexpr int kLockAttempts = 16;

// Closes a descriptor without disturbing errno.
void CloseKeepErrno(int fd) {
  int saved = errno;
  if (fd >= 0) ::close(fd);
  errno = saved;
}

// Takes the owner's lock on the companion file. Returns the locked descriptor,
// or -1 with *busy set when a live owner holds it (errno otherwise).
int TakeOwnerLock(const std::string& path, bool* busy) {
  *busy = false;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return -1;
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      CloseKeepErrno(fd);
      return -1;
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    // An open-file-description lock: it belongs to this descriptor alone,
    // conflicts between processes and between threads, and goes away with
    // the process however it ends.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) {
        *busy = true;
        errno = EEXIST;
      } else {
        errno = err;
      }
      return -1;
    }
    // A previous owner may have removed the name between our open and our
    // lock; then we hold a lock on a file nobody else will look at.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// True when a live process holds the owner's lock on the companion file.
bool OwnerIsAlive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool alive = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return alive;
}

uint8_t* MapShared(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

std::string SharedMemory::PathFor(std::string_view name) {
  std::string full;
  if (const char* prefix = std::getenv(kShmPrefixEnv)) full = prefix;
  full.append(name);
  // One file name inside the shared-memory directory, whatever the name holds.
  for (char& c : full) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (full.find_first_not_of('.') == std::string::npos) full.insert(0, "_");
  return kShmDirectory + full;
}

namespace {

// Whether the process holds a descriptor open on the file (device, inode).
bool HoldsFile(pid_t pid, dev_t dev, ino_t ino) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::optional<pid_t> SharedMemory::OwnerProcess(std::string_view name, pid_t hint) {
  const std::string lock = PathFor(name) + kLockSuffix;
  struct stat held {};
  if (!OwnerIsAlive(lock) || ::stat(lock.c_str(), &held) != 0) return std::nullopt;
  if (hint > 0 && HoldsFile(hint, held.st_dev, held.st_ino)) return hint;
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> owner;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (HoldsFile(static_cast<pid_t>(pid), held.st_dev, held.st_ino)) {
      owner = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return owner;
}

std::optional<SharedMemory> SharedMemory::Create(std::string_view name, size_t size,
                                                 bool* already_exists) {
  if (already_exists) *already_exists = false;
  if (size == 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  SharedMemory area;
  area.data_path_ = PathFor(name);
  area.lock_path_ = area.data_path_ + kLockSuffix;
  bool busy = false;
  area.lock_fd_ = TakeOwnerLock(area.lock_path_, &busy);
  if (area.lock_fd_ < 0) {
    if (already_exists) *already_exists = busy;
    return std::nullopt;
  }
  // A fresh file each time: whoever still maps the area of an owner that died
  // keeps that old file and is never cut short by our resize.
  ::unlink(area.data_path_.c_str());
  int fd =
      ::open(area.data_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::nullopt;  // area's destructor releases the lock
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    CloseKeepErrno(fd);
    return std::nullopt;
  }
  area.data_ = MapShared(fd, size);
  CloseKeepErrno(fd);
  if (!area.data_) return std::nullopt;
  area.size_ = size;  // a new file reads as zeros
  return area;
}

std::optional<SharedMemory> SharedMemory::Open(std::string_view name, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string path = PathFor(name);
  if (!OwnerIsAlive(path + kLockSuffix)) {
    errno = ENOENT;
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    CloseKeepErrno(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
    ::close(fd);
    errno = EINVAL;
    return std::nullopt;
  }
  SharedMemory area;
  area.data_ = MapShared(fd, size);
  CloseKeepErrno(fd);
  if (!area.data_) return std::nullopt;
  area.size_ = size;
  area.data_path_ = std::move(path);
  return area;
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept {
  *this = std::move(other);
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    data_path_ = std::move(other.data_path_);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  Release();
}

void SharedMemory::Release() {
  int saved = errno;
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  if (lock_fd_ >= 0) {
    // Remove the name while still holding the lock, so nobody can take over a
    // name that is about to vanish.
    ::unlink(data_path_.c_str());
    ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  errno = saved;
}

}  // namespace platform
