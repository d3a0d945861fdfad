#include "platform/os/share_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/file_mode.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"

namespace platform {
namespace {

// How the share rules are kept: every open holds read locks on marker bytes
// far beyond any data (open, what it may do, what it refuses to share). An
// open tests the markers of all other opens before it sets its own; the test
// and the setting happen under the file's gate (an exclusive flock), so no
// two opens, deletes or renames of one file decide at the same time.
constexpr off_t kMarkerBase = off_t{1} << 62;
// In this order the markers of the opens the spool makes most (a claim,
// a reader, a writer) are one run each, held with one lock.
enum Marker : int { kIsOpen = 0, kHasRead, kHasWrite, kDeniesWrite, kDeniesRead, kHasDelete };
constexpr int kLastMarker = kHasDelete;

// Opens, deletes and renames give up after this many rounds of finding the
// name changed under them.
constexpr int kMaxAttempts = 100;

// New files are their owner's alone.
constexpr mode_t kNewFileMode = kPrivateFileMode;

struct flock MarkerLock(short type, Marker m) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + m;
  fl.l_len = 1;
  fl.l_pid = 0;
  return fl;
}

// True when an open other than fd's own holds marker m (or the test fails).
bool HeldByOther(int fd, Marker m) {
  struct flock fl = MarkerLock(F_WRLCK, m);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

class Gate {
 public:
  explicit Gate(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    locked_ = true;
  }
  ~Gate() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  // For a caller about to close the descriptor, which lets the gate go.
  void LeaveToClose() { locked_ = false; }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// True when an open other than fd's own holds any marker (or the test fails).
bool AnyHeldByOther(int fd) {
  struct flock fl = MarkerLock(F_WRLCK, kIsOpen);
  fl.l_len = kLastMarker - kIsOpen + 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Holds the markers of the mask (bit m for marker m), each run of
// neighbouring markers with one lock.
bool HoldMarkers(int fd, unsigned mask) {
  for (int m = kIsOpen; m <= kLastMarker;) {
    if (!(mask & (1u << m))) {
      ++m;
      continue;
    }
    int end = m;
    while (end + 1 <= kLastMarker && (mask & (1u << (end + 1)))) ++end;
    struct flock fl = MarkerLock(F_RDLCK, static_cast<Marker>(m));
    fl.l_len = end - m + 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
    m = end + 1;
  }
  return true;
}

// The markers an open with these rules holds.
unsigned MarkersOf(FileAccess access, unsigned share, bool delete_on_close) {
  unsigned mask = 1u << kIsOpen;
  if (access != FileAccess::kWrite) mask |= 1u << kHasRead;
  if (access != FileAccess::kRead) mask |= 1u << kHasWrite;
  if (delete_on_close) mask |= 1u << kHasDelete;
  if (!(share & kShareRead)) mask |= 1u << kDeniesRead;
  if (!(share & kShareWrite)) mask |= 1u << kDeniesWrite;
  return mask;
}

// Tests the share rules against every other open and, when they allow,
// records this open. Call under the gate. errno EBUSY on a refusal.
bool Grant(int fd, FileAccess access, unsigned share, bool delete_on_close) {
  bool reads = access != FileAccess::kWrite;
  bool writes = access != FileAccess::kRead;
  bool shares_read = share & kShareRead;
  bool shares_write = share & kShareWrite;
  // Mostly nobody else has the file open: one test tells.
  if (AnyHeldByOther(fd)) {
    bool refused = (reads && HeldByOther(fd, kDeniesRead)) ||
                   (writes && HeldByOther(fd, kDeniesWrite)) || HeldByOther(fd, kHasDelete) ||
                   (delete_on_close && HeldByOther(fd, kIsOpen)) ||
                   (!shares_read && HeldByOther(fd, kHasRead)) ||
                   (!shares_write && HeldByOther(fd, kHasWrite));
    if (refused) {
      errno = EBUSY;
      return false;
    }
  }
  return HoldMarkers(fd, MarkersOf(access, share, delete_on_close));
}

// True when the name still leads to the open file.
bool NameLeadsTo(const std::string& path, int fd, bool follow) {
  struct stat by_name, by_fd;
  int rc = follow ? ::stat(path.c_str(), &by_name) : ::lstat(path.c_str(), &by_name);
  if (rc != 0 || ::fstat(fd, &by_fd) != 0) return false;
  return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// The same for a file whose identity the caller has (from fstat).
bool NameLeadsTo(const std::string& path, const struct stat& file) {
  struct stat by_name;
  if (::stat(path.c_str(), &by_name) != 0) return false;
  return by_name.st_dev == file.st_dev && by_name.st_ino == file.st_ino;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens an existing regular file and records the open; the descriptor, or -1
// with errno ENOENT when it is missing, EBUSY when the share rules refuse.
int OpenExisting(const std::string& path, FileAccess access, unsigned share, bool delete_on_close) {
  // Reading a spool file leaves its access time alone: an update of it
  // would write the inode of every message a link reads. Only the file's
  // owner may ask that; for anyone else's file the open asks without.
  const int flags =
      (access == FileAccess::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOATIME));
    if (fd.get() < 0 && errno == EPERM) fd.reset(::open(path.c_str(), flags));
    if (fd.get() < 0) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    // O_NONBLOCK (against FIFOs in the open) does nothing to a regular file.
    Gate gate(fd.get());
    if (!gate.locked()) return -1;
    if (!NameLeadsTo(path, st)) continue;  // replaced or removed meanwhile
    if (!Grant(fd.get(), access, share, delete_on_close)) return -1;
    return fd.release();
  }
  errno = EBUSY;
  return -1;
}

std::string HiddenTempName(const std::string& dir) {
  static std::atomic<uint32_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char name[80];
  snprintf(name, sizeof name, ".~new-%d-%u-%ld.tmp", static_cast<int>(getpid()),
           counter.fetch_add(1), static_cast<long>(now.tv_nsec));
  return JoinPath(dir, name);
}

// Unnamed files are named through /proc; without it they could not be
// published, and hidden temporary names stand in.
bool CanLinkUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// rename that fails when to exists, also where the file system lacks the flag.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // Whoever removed the old name meanwhile finished the move.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    int saved = errno;
    ::unlink(to.c_str());
    errno = saved;
    return false;
  }
  return true;
}

// Moves a file to another name by a new link and the removal of the old
// name: unlike a rename between directories, this waits for no lock of the
// whole file system. In between, both names lead to the file.
bool MoveByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    int saved = errno;
    ::unlink(to.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool PlainRename(const std::string& from, const std::string& to, bool replace) {
  return replace ? ::rename(from.c_str(), to.c_str()) == 0 : RenameNoReplace(from, to);
}

// Opens the entry itself (not what a symbolic link points to) for the gate;
// -1 with errno ELOOP for a link.
int OpenEntry(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---------------------------------------------------------------------------
// ShareFile

std::optional<ShareFile> ShareFile::Open(const std::string& path, FileAccess access, unsigned share,
                                         FileDisposition disposition, bool delete_on_close) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (disposition != FileDisposition::kCreateNew) {
      int fd = OpenExisting(path, access, share, delete_on_close);
      if (fd >= 0) {
        ShareFile file(fd, path, delete_on_close);
        if (disposition == FileDisposition::kCreateAlways && !file.Truncate(0)) return std::nullopt;
        return file;
      }
      if (errno != ENOENT || disposition == FileDisposition::kOpenExisting) return std::nullopt;
    }
    // Made unnamed and held before it gets its name, so nobody sees it
    // unclaimed.
    auto created = NewFile::CreateFor(DirName(path), access, share, delete_on_close);
    if (!created) return std::nullopt;
    if (created->Publish(path)) return std::move(created->file_);
    if (errno != EEXIST || disposition == FileDisposition::kCreateNew) return std::nullopt;
    // Someone else created it meanwhile: open theirs.
  }
  errno = EBUSY;
  return std::nullopt;
}

std::optional<ShareFile> ShareFile::OpenClaim(const std::string& path) {
  return Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kOpenExisting);
}

std::optional<ShareFile> ShareFile::OpenRead(const std::string& path) {
  return Open(path, FileAccess::kRead, kShareReadWrite, FileDisposition::kOpenExisting);
}

std::optional<ShareFile> ShareFile::CreateExclusive(const std::string& path) {
  return Open(path, FileAccess::kReadWrite, kShareRead, FileDisposition::kCreateNew);
}

ShareFile::ShareFile(ShareFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      delete_on_close_(std::exchange(other.delete_on_close_, false)) {}

ShareFile& ShareFile::operator=(ShareFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    delete_on_close_ = std::exchange(other.delete_on_close_, false);
  }
  return *this;
}

ShareFile::~ShareFile() {
  Close();
}

ssize_t ShareFile::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::optional<std::string> ShareFile::ReadWhole(size_t max_bytes) const {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
    offset += n;
    // A regular file reads short only at its end.
    if (static_cast<size_t>(n) < sizeof buf) return out;
  }
}

bool ShareFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendWhole(int fd, std::string_view data) {
  size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == data.size()) return true;
  if (done > 0) {
    // The part ends where the write left the position; it is cut off only
    // while nothing was appended behind it.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end) {
      const off_t start = end - static_cast<off_t>(done);
      if (::ftruncate(fd, start) == 0) ::lseek(fd, start, SEEK_SET);
    }
  }
  errno = error;
  return false;
}

std::optional<uint64_t> ShareFile::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

bool ShareFile::Truncate(uint64_t length) {
  if (length > static_cast<uint64_t>(kMarkerBase)) {
    errno = EFBIG;
    return false;
  }
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

std::optional<uint64_t> ShareFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

namespace {

// Under the gate, before a name is taken from the file: the name still leads
// to it (ENOENT otherwise) and no one else has it open (EBUSY otherwise).
bool NamedAndOpenedByUsAlone(const std::string& path, int fd) {
  if (!NameLeadsTo(path, fd, false)) {
    errno = ENOENT;
    return false;
  }
  if (HeldByOther(fd, kIsOpen)) {
    errno = EBUSY;
    return false;
  }
  return true;
}

}  // namespace

bool ShareFile::DeleteAndClose() {
  if (fd_ < 0 || path_.empty()) {
    errno = fd_ < 0 ? EBADF : ENOENT;
    return false;
  }
  {
    Gate gate(fd_);
    if (!gate.locked() || !NamedAndOpenedByUsAlone(path_, fd_)) return false;
    if (::unlink(path_.c_str()) != 0) return false;
    // The close below lets the gate go with the descriptor.
    gate.LeaveToClose();
  }
  delete_on_close_ = false;
  path_.clear();
  ::close(std::exchange(fd_, -1));
  return true;
}

namespace {

// Gives the file open as fd under path the name to while it stays held: in
// one step (a rename) or by a new link and the old name's removal.
bool MoveHeld(int fd, std::string& path, const std::string& to, bool one_step) {
  if (fd < 0 || path.empty()) {
    errno = fd < 0 ? EBADF : ENOENT;
    return false;
  }
  Gate gate(fd);
  if (!gate.locked() || !NamedAndOpenedByUsAlone(path, fd)) return false;
  if (!(one_step ? RenameNoReplace(path, to) : MoveByLink(path, to))) return false;
  path = to;
  return true;
}

}  // namespace

bool ShareFile::MoveTo(const std::string& to) {
  return MoveHeld(fd_, path_, to, false);
}

bool ShareFile::RenameTo(const std::string& to) {
  return MoveHeld(fd_, path_, to, true);
}

bool ShareFile::Close() {
  if (fd_ < 0) return true;
  if (delete_on_close_ && !path_.empty()) {
    Gate gate(fd_);
    if (gate.locked() && NameLeadsTo(path_, fd_, true) && !HeldByOther(fd_, kIsOpen))
      ::unlink(path_.c_str());
  }
  int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

int ShareFile::ReleaseDescriptor() {
  if (fd_ < 0) return -1;
  struct flock fl = MarkerLock(F_UNLCK, kIsOpen);
  fl.l_len = kLastMarker - kIsOpen + 1;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  delete_on_close_ = false;
  path_.clear();
  return std::exchange(fd_, -1);
}

// ---------------------------------------------------------------------------
// Delete and rename

bool DeleteFileShared(const std::string& path) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    UniqueFd fd(OpenEntry(path));
    if (fd.get() < 0) {
      // A symbolic link, or a file that cannot be opened here, holds no
      // open of ours to respect.
      if (errno == ELOOP || errno == EACCES) return ::unlink(path.c_str()) == 0;
      return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;
    Gate gate(fd.get());
    if (!gate.locked()) return false;
    if (!NameLeadsTo(path, fd.get(), false)) continue;
    if (HeldByOther(fd.get(), kIsOpen)) {
      errno = EBUSY;
      return false;
    }
    return ::unlink(path.c_str()) == 0;
  }
  errno = EBUSY;
  return false;
}

bool RenameFileShared(const std::string& from, const std::string& to, bool replace) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    UniqueFd fd(OpenEntry(from));
    if (fd.get() < 0) {
      if (errno == ELOOP || errno == EACCES) return PlainRename(from, to, replace);
      return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return PlainRename(from, to, replace);

    // With replace, an existing target must not be open either. Both gates
    // are taken in inode order, so two crossing renames cannot wait on each
    // other.
    UniqueFd target;
    struct stat target_st {};
    bool replace_as_is = false;  // a target that no open can hold
    if (replace) {
      target.reset(OpenEntry(to));
      if (target.get() >= 0) {
        if (::fstat(target.get(), &target_st) != 0) return false;
        if (!S_ISREG(target_st.st_mode) || SameInode(st, target_st)) {
          target.reset();
          replace_as_is = true;
        }
      } else if (errno != ENOENT) {
        replace_as_is = true;  // a link, or unreadable: rename says what it does with it
      }
    }
    int first = fd.get(), second = target.get();
    if (second >= 0 && (target_st.st_dev < st.st_dev ||
                        (target_st.st_dev == st.st_dev && target_st.st_ino < st.st_ino))) {
      std::swap(first, second);
    }
    Gate gate1(first);
    if (!gate1.locked()) return false;
    std::optional<Gate> gate2;
    if (second >= 0) {
      gate2.emplace(second);
      if (!gate2->locked()) return false;
    }
    if (!NameLeadsTo(from, fd.get(), false)) continue;
    if (target.get() >= 0 && !NameLeadsTo(to, target.get(), false)) continue;
    if (HeldByOther(fd.get(), kIsOpen) ||
        (target.get() >= 0 && HeldByOther(target.get(), kIsOpen))) {
      errno = EBUSY;
      return false;
    }
    if (target.get() >= 0 || !replace || replace_as_is) return PlainRename(from, to, replace);
    // No target was there when we looked: one that appears meanwhile must be
    // tested like any other, so do not replace blindly.
    if (RenameNoReplace(from, to)) return true;
    if (errno != EEXIST) return false;
  }
  errno = EBUSY;
  return false;
}

// ---------------------------------------------------------------------------
// NewFile

std::optional<NewFile> NewFile::CreateFor(const std::string& dir, FileAccess access, unsigned share,
                                          bool delete_on_close) {
  UniqueFd fd;
  std::string temp;
  if (CanLinkUnnamedFiles()) {
    fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode));
    if (fd.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::nullopt;
  }
  for (int attempt = 0; fd.get() < 0 && attempt < kMaxAttempts; ++attempt) {
    temp = HiddenTempName(dir);
    fd.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kNewFileMode));
    if (fd.get() < 0 && errno != EEXIST) return std::nullopt;
  }
  if (fd.get() < 0) return std::nullopt;
  bool granted = false;
  if (temp.empty()) {
    // A file without a name has no other open to test against, and no open
    // by name can decide meanwhile: its markers need no gate. They are held
    // before it gets its name.
    granted = HoldMarkers(fd.get(), MarkersOf(access, share, delete_on_close));
  } else {
    Gate gate(fd.get());
    granted = gate.locked() && Grant(fd.get(), access, share, delete_on_close);
  }
  if (!granted) {
    int saved = errno;
    if (!temp.empty()) ::unlink(temp.c_str());
    errno = saved;
    return std::nullopt;
  }
  return NewFile(ShareFile(fd.release(), std::string(), delete_on_close), std::move(temp));
}

std::optional<NewFile> NewFile::Create(const std::string& dir) {
  return CreateFor(dir, FileAccess::kReadWrite, kShareRead, false);
}

std::optional<NewFile> NewFile::CreateWithContent(const std::string& dir,
                                                  std::string_view content) {
  std::optional<NewFile> file = Create(dir);
  if (!file || !file->file().Write(content)) return std::nullopt;
  SetFileCreationTime(file->file().fd(), Now());
  if (!file->SyncContent()) return std::nullopt;
  return file;
}

std::optional<NewFile> NewFile::Reuse(const std::string& path, std::string_view content,
                                      bool sync) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    errno = EINVAL;
    return std::nullopt;
  }
  // It becomes a new file of this program's: its owner's alone before it
  // holds anything, whatever the file it was had.
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return std::nullopt;
  }
  if ((st.st_mode & 07777) != kNewFileMode && ::fchmod(fd.get(), kNewFileMode) != 0) {
    return std::nullopt;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pwrite(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  if (static_cast<uint64_t>(st.st_size) != content.size() &&
      ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
    return std::nullopt;
  }
  int synced = 0;
  while (sync && (synced = ::fdatasync(fd.get())) != 0 && errno == EINTR) {
  }
  if (synced != 0) return std::nullopt;
  if (!HoldMarkers(fd.get(), MarkersOf(FileAccess::kReadWrite, kShareRead, false))) {
    return std::nullopt;
  }
  return NewFile(ShareFile(fd.release(), std::string(), false), path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      published_(other.published_),
      content_synced_(other.content_synced_) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (!published_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
    file_ = std::move(other.file_);
    temp_path_ = std::exchange(other.temp_path_, std::string());
    published_ = other.published_;
    content_synced_ = other.content_synced_;
  }
  return *this;
}

NewFile::~NewFile() {
  if (!published_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool NewFile::SyncContent() {
  int synced;
  while ((synced = ::fdatasync(file_.fd())) != 0 && errno == EINTR) {
  }
  if (synced != 0) return false;
  content_synced_ = true;
  return true;
}

bool NewFile::Publish(const std::string& final_path) {
  if (published_ || !file_.is_open()) {
    errno = EINVAL;
    return false;
  }
  // Data before name: an empty file has none to lose.
  struct stat st;
  if (!content_synced_ && (::fstat(file_.fd(), &st) != 0 || st.st_size > 0) && !SyncContent()) {
    return false;
  }
  if (temp_path_.empty()) {
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_.fd());
    if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, final_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return false;
    }
  } else {
    if (!MoveByLink(temp_path_, final_path)) return false;
    temp_path_.clear();
  }
  published_ = true;
  file_.path_ = final_path;
  return true;
}

}  // namespace platform
