#include "platform/os/share_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file_time.h"
#include "platform/os/process_instance.h"
#include "platform/os/program_dir.h"

namespace platform {
namespace {

// How the share rules are kept: every open holds read locks on marker bytes
// far beyond any data (open, what it may do, what it refuses to share). An
// open tests the markers of all other opens before it sets its own; the test
// and the setting happen under the file's gate (an exclusive flock), so no
// two opens, deletes or renames of one file decide at the same time.
constexpr off_t kMarkerBase = off_t{1} << 62;
enum Marker : int { kIsOpen = 0, kHasRead, kHasWrite, kHasDelete, kDeniesRead, kDeniesWrite };

// Opens, deletes and renames give up after this many rounds of finding the
// name changed under them.
constexpr int kMaxAttempts = 100;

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
  fl.l_len = kDeniesWrite - kIsOpen + 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Holds the markers of the mask (bit m for marker m), each run of
// neighbouring markers with one lock.
bool HoldMarkers(int fd, unsigned mask) {
  for (int m = kIsOpen; m <= kDeniesWrite;) {
    if (!(mask & (1u << m))) {
      ++m;
      continue;
    }
    int end = m;
    while (end + 1 <= kDeniesWrite && (mask & (1u << (end + 1)))) ++end;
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
  int flags = (access == FileAccess::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), flags));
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

// Moves a file between two directories by a new name and the removal of the
// old one: unlike a rename, this waits for no lock of the whole file system,
// which every move between directories takes. In between, two names lead to
// the file (a spare file with two names is never reused).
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

// ---- Spare files ----

// Spare files go at most this many at a time to one new file; the rest are
// left to a later one.
constexpr int kMaxSpareTries = 4;
// A process that has none left looks in the directory for the spare files of
// others at most this often.
constexpr int64_t kSpareRescanMs = 200;
// A process whose spare files are all named looks this many of the oldest up
// for each file it deletes: those another process took make room.
constexpr int kSparePrunePerDelete = 4;
// Spare files a process keeps open, still claimed, so that taking one back
// costs no open and no share test: at least this many, more where the
// descriptors allow (a share of them as for new files made ahead).
constexpr size_t kMinOpenSpares = 32;
constexpr size_t kSpareShareOfDescriptors = 16;

struct SpareFile {
  std::string name;
  int fd = -1;  // open and claimed by this process, or -1
};

bool IsClaim(FileAccess access, unsigned share, bool delete_on_close) {
  return access == FileAccess::kReadWrite && share == kShareRead && !delete_on_close;
}

struct SpareFiles {
  std::mutex mu;
  std::string dir;  // empty: deleted files are removed
  dev_t dev = 0;
  size_t max = 0;
  // The spare files to take, newest last: those held open are taken first,
  // as they cost no open.
  std::deque<SpareFile> held;
  std::deque<SpareFile> named;
  size_t max_held = kMinOpenSpares;
  // Spare files taken in this second and in the one before: a process holds
  // about as many open as it takes in a second, so that one that takes few
  // (another process makes the new files) leaves them to the others.
  int64_t second_start_ms = 0;
  size_t taken_now = 0;
  size_t taken_before = 0;
  uint64_t next = 0;            // numbers the names this process gives
  pid_t pid = ::getpid();       // made afresh in a forked child
  int64_t last_scan_ms = 0;
  bool scanning = false;
  // Whether a directory new files are made in is on the spare files' device.
  std::unordered_map<std::string, bool> same_device;

  size_t Count() const { return held.size() + named.size(); }
  void Roll(int64_t now) {
    if (now - second_start_ms < 1000) return;
    taken_before = now - second_start_ms < 2000 ? taken_now : 0;
    taken_now = 0;
    second_start_ms = now;
  }
  size_t HeldLimit() const {
    return std::min(max_held, std::max(kMinOpenSpares, std::max(taken_now, taken_before)));
  }
};

// A forked child starts without spare files (it keeps none of its own).
SpareFiles& Spares() {
  return ProcessInstance<SpareFiles>();
}

// The regular files in dir with one name each. A file with more names is on
// its way in or out; at the start (remove_linked) it can only be one that a
// repaired file system left with two names, and it loses its spare name.
std::vector<std::string> ListSpareFiles(const std::string& dir, bool remove_linked) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = JoinPath(dir, e->d_name);
    // A later scan leaves the checks to the taking of each file.
    if (!remove_linked && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)) {
      found.push_back(std::move(path));
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink != 1) {
      if (remove_linked) ::unlink(path.c_str());
      continue;
    }
    found.push_back(std::move(path));
  }
  ::closedir(d);
  return found;
}

enum class SpareMove { kNotKept, kKeptClosed, kKeptOpen };

// Moves the held file at path (st: its fstat) into the spare directory when
// it may go there (kNotKept when it may not: the caller removes it then). A
// claim may be kept open (kKeptOpen: the descriptor is the spare's now).
SpareMove MoveToSpares(const std::string& path, int fd, const struct stat& st, bool claim) {
  SpareFiles& s = Spares();
  std::string name;
  dev_t dev;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.dir.empty()) return SpareMove::kNotKept;
    for (int i = 0; i < kSparePrunePerDelete && !s.named.empty() && s.Count() >= s.max; ++i) {
      struct stat st;
      if (::lstat(s.named.front().name.c_str(), &st) == 0) break;
      s.named.pop_front();
    }
    if (s.Count() >= s.max) return SpareMove::kNotKept;
    name = JoinPath(s.dir, std::to_string(s.pid) + "-" + std::to_string(++s.next));
    dev = s.dev;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != dev ||
      static_cast<uint64_t>(st.st_size) > kMaxSpareFileSize) {
    return SpareMove::kNotKept;
  }
  if (!MoveByLink(path, name)) return SpareMove::kNotKept;
  std::lock_guard<std::mutex> lock(s.mu);
  s.Roll(MonotonicMs());
  const size_t limit = s.HeldLimit();
  if (s.held.size() > limit) {
    // Taken less now: the oldest held is let go for other processes.
    ::close(s.held.front().fd);
    s.named.push_front(SpareFile{std::move(s.held.front().name), -1});
    s.held.pop_front();
  }
  if (!claim || s.held.size() >= limit) {
    s.named.push_back(SpareFile{std::move(name), -1});
    return SpareMove::kKeptClosed;
  }
  s.held.push_back(SpareFile{std::move(name), fd});
  return SpareMove::kKeptOpen;
}

// A spare file to try for a new file of dir; an empty name when there is
// none (or dir is on another file system).
SpareFile NextSpare(const std::string& dir, dev_t* dev) {
  SpareFiles& s = Spares();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.dir.empty()) return SpareFile{};
  auto known = s.same_device.find(dir);
  if (known == s.same_device.end()) {
    struct stat st;
    const bool same = ::stat(dir.c_str(), &st) == 0 && st.st_dev == s.dev;
    known = s.same_device.emplace(dir, same).first;
  }
  if (!known->second) return SpareFile{};
  if (s.Count() == 0 && !s.scanning) {
    const int64_t now = MonotonicMs();
    if (now - s.last_scan_ms >= kSpareRescanMs) {
      s.last_scan_ms = now;
      s.scanning = true;
      const std::string spare_dir = s.dir;
      lock.unlock();
      std::vector<std::string> found = ListSpareFiles(spare_dir, false);
      lock.lock();
      s.scanning = false;
      for (std::string& name : found) {
        if (s.Count() >= s.max) break;
        s.named.push_back(SpareFile{std::move(name), -1});
      }
    }
  }
  std::deque<SpareFile>& from = s.held.empty() ? s.named : s.held;
  if (from.empty()) return SpareFile{};
  SpareFile spare = std::move(from.back());
  from.pop_back();
  s.Roll(MonotonicMs());
  ++s.taken_now;
  *dev = s.dev;
  return spare;
}

// Closes the spare files held open and forgets them all.
void ForgetSparesLocked(SpareFiles& s) {
  for (const SpareFile& f : s.held) ::close(f.fd);
  s.held.clear();
  s.named.clear();
}

// ---- New files made ahead ----

// Files made ahead hold at most this share (1/n) of the descriptors the
// process may open.
constexpr size_t kAheadShareOfDescriptors = 16;

// Unnamed new files made ahead on one mount (MakeNewFilesAhead), open.
struct FilesAhead {
  std::mutex mu;
  std::condition_variable fill;
  std::string dir;  // where they are made; empty: none
  uint64_t mount = 0;
  size_t low = 0;
  size_t high = 0;
  std::deque<int> fds;
  bool filler = false;
  // Whether a directory new files are made in is on that mount.
  std::unordered_map<std::string, bool> same_mount;
};

FilesAhead& Ahead() {
  return ProcessInstance<FilesAhead>();
}

std::optional<uint64_t> MountOf(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
    return std::nullopt;
  }
  return sx.stx_mnt_id;
}

void CloseFilesAheadLocked(FilesAhead& a) {
  for (int fd : a.fds) ::close(fd);
  a.fds.clear();
  a.same_mount.clear();
}

// The thread that makes them: new inodes cost the file system's search for
// a free one, which is paid here instead of on a writer's way.
void FillFilesAhead() {
  FilesAhead& a = Ahead();
  std::unique_lock<std::mutex> lock(a.mu);
  for (;;) {
    a.fill.wait(lock, [&] { return !a.dir.empty() && a.fds.size() < a.low; });
    bool failed = false;
    while (!failed && !a.dir.empty() && a.fds.size() < a.high) {
      const std::string dir = a.dir;
      lock.unlock();
      const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      lock.lock();
      failed = fd < 0;
      if (fd >= 0 && dir == a.dir) {
        a.fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    // A file system that takes no new file (a full disk) is tried again later.
    if (failed) a.fill.wait_for(lock, std::chrono::seconds(1));
  }
}

// A file made ahead for a new file of dir; -1 when there is none (or dir is
// on another mount).
int TakeFileAhead(const std::string& dir) {
  FilesAhead& a = Ahead();
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.dir.empty() || a.fds.empty()) return -1;
  auto known = a.same_mount.find(dir);
  if (known == a.same_mount.end()) {
    if (a.same_mount.size() >= 4096) a.same_mount.clear();
    known = a.same_mount.emplace(dir, MountOf(dir) == std::optional<uint64_t>(a.mount)).first;
  }
  if (!known->second) return -1;
  const int fd = a.fds.front();
  a.fds.pop_front();
  if (a.fds.size() < a.low) a.fill.notify_one();
  return fd;
}

// Writes all of data at offset 0.
bool WriteAtStart(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the entry itself (not what a symbolic link points to) for the gate;
// -1 with errno ELOOP for a link.
int OpenEntry(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Threads that close descriptors for CloseInBackground.
constexpr size_t kCloseThreads = 8;
// Closes waiting at most, and the part of the descriptor limit they may hold.
constexpr rlim_t kMaxWaitingCloses = 256;
constexpr rlim_t kWaitingClosesShareOfLimit = 16;

class BackgroundCloser {
 public:
  void Close(int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_.size() >= MaxWaiting()) {
      lock.unlock();
      ::close(fd);
      return;
    }
    waiting_.push_back(fd);
    // A thread at work takes the next descriptor without a wake-up: another
    // thread is woken (or started) only when more wait than are being
    // closed, so that a stream of closes keeps one thread busy rather than
    // waking one for each.
    if (waiting_.size() <= threads_ - idle_) return;
    if (idle_ == 0 && threads_ < kCloseThreads) {
      try {
        std::thread([this] { Work(); }).detach();
        ++threads_;
        return;
      } catch (const std::system_error&) {
        if (threads_ == 0) {  // nobody to close it: at once
          waiting_.pop_back();
          lock.unlock();
          ::close(fd);
          return;
        }
      }
    }
    work_.notify_one();
  }

  // Around a fork: every thread of the closer waits for work, and none can
  // start, while the process is copied, so that no lock of the memory
  // allocator or of the closer is copied held into the child.
  void HoldForFork() {
    std::unique_lock<std::mutex> lock(mu_);
    all_idle_.wait(lock, [this] { return idle_ == threads_; });
    lock.release();
  }
  void ReleaseAfterFork() { mu_.unlock(); }

 private:
  static size_t MaxWaiting() {
    static const size_t max = [] {
      struct rlimit limit {};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return static_cast<size_t>(kMaxWaitingCloses);
      }
      return static_cast<size_t>(
          std::min(limit.rlim_cur / kWaitingClosesShareOfLimit, kMaxWaitingCloses));
    }();
    return max;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      if (idle_ == threads_) all_idle_.notify_all();
      work_.wait(lock, [this] { return !waiting_.empty(); });
      --idle_;
      const int fd = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable all_idle_;
  std::deque<int> waiting_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// The closer of this process. A child made by fork starts a fresh one: the
// parent's threads do not exist there.
std::atomic<BackgroundCloser*> g_closer{nullptr};
BackgroundCloser* g_closer_held_for_fork = nullptr;
BackgroundCloser* g_closer_left_by_parent = nullptr;  // reachable, never used

void CloserBeforeFork() {
  g_closer_held_for_fork = g_closer.load(std::memory_order_acquire);
  if (g_closer_held_for_fork) g_closer_held_for_fork->HoldForFork();
}
void CloserAfterForkInParent() {
  if (g_closer_held_for_fork) g_closer_held_for_fork->ReleaseAfterFork();
  g_closer_held_for_fork = nullptr;
}
void CloserAfterForkInChild() {
  g_closer_left_by_parent = g_closer.exchange(nullptr);
  g_closer_held_for_fork = nullptr;
}

BackgroundCloser& Closer() {
  static const int registered =
      ::pthread_atfork(CloserBeforeFork, CloserAfterForkInParent, CloserAfterForkInChild);
  (void)registered;
  BackgroundCloser* current = g_closer.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto* fresh = new BackgroundCloser;
  if (g_closer.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *current;
}

}  // namespace

void CloseInBackground(int fd) {
  if (fd < 0) return;
  // A file that still has a name loses nothing at its close: no need to wait
  // for a thread.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
    ::close(fd);
    return;
  }
  Closer().Close(fd);
}

// ---------------------------------------------------------------------------
// ShareFile

std::optional<ShareFile> ShareFile::Open(const std::string& path, FileAccess access, unsigned share,
                                         FileDisposition disposition, bool delete_on_close) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (disposition != FileDisposition::kCreateNew) {
      int fd = OpenExisting(path, access, share, delete_on_close);
      if (fd >= 0) {
        ShareFile file(fd, path, delete_on_close, IsClaim(access, share, delete_on_close));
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
      delete_on_close_(std::exchange(other.delete_on_close_, false)),
      claim_(std::exchange(other.claim_, false)) {}

ShareFile& ShareFile::operator=(ShareFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    delete_on_close_ = std::exchange(other.delete_on_close_, false);
    claim_ = std::exchange(other.claim_, false);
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

bool ShareFile::DeleteAndClose() {
  return RemoveAndClose(true);
}

bool ShareFile::DeleteAndCloseHere() {
  return RemoveAndClose(false);
}

bool ShareFile::RemoveAndClose(bool close_in_background) {
  if (fd_ < 0 || path_.empty()) {
    errno = fd_ < 0 ? EBADF : ENOENT;
    return false;
  }
  {
    Gate gate(fd_);
    if (!gate.locked()) return false;
    // One look at the file serves the name's test and the spare files.
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !NameLeadsTo(path_, st)) {
      errno = ENOENT;
      return false;
    }
    if (HeldByOther(fd_, kIsOpen)) {
      errno = EBUSY;
      return false;
    }
    switch (MoveToSpares(path_, fd_, st, claim_ && !delete_on_close_)) {
      case SpareMove::kKeptOpen:
        // Still claimed, by the spare files now; the gate opens as it goes.
        delete_on_close_ = false;
        path_.clear();
        fd_ = -1;
        return true;
      case SpareMove::kKeptClosed:
        // Kept whole: nothing to free, so the close is quick.
        gate.LeaveToClose();
        delete_on_close_ = false;
        path_.clear();
        ::close(std::exchange(fd_, -1));
        return true;
      case SpareMove::kNotKept:
        break;
    }
    if (::unlink(path_.c_str()) != 0) return false;
    gate.LeaveToClose();
  }
  delete_on_close_ = false;
  path_.clear();
  if (close_in_background) {
    CloseInBackground(std::exchange(fd_, -1));
  } else {
    ::close(std::exchange(fd_, -1));
  }
  return true;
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
  fl.l_len = kDeniesWrite - kIsOpen + 1;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  delete_on_close_ = false;
  path_.clear();
  return std::exchange(fd_, -1);
}

// ---------------------------------------------------------------------------
// Delete and rename

namespace {

bool DeleteShared(const std::string& path, bool keep_spare) {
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
    // Kept for a new file as DeleteAndClose keeps its own: every inode freed
    // makes the next new files of the file system dearer.
    if (keep_spare && MoveToSpares(path, fd.get(), st, false) != SpareMove::kNotKept) {
      gate.LeaveToClose();
      return true;
    }
    return ::unlink(path.c_str()) == 0;
  }
  errno = EBUSY;
  return false;
}

}  // namespace

bool DeleteFileShared(const std::string& path) {
  return DeleteShared(path, false);
}

bool DeleteSpoolFileShared(const std::string& path) {
  return DeleteShared(path, true);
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
                                          bool delete_on_close, bool made_ahead) {
  UniqueFd fd(made_ahead ? TakeFileAhead(dir) : -1);
  if (made_ahead && fd.get() < 0) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::string temp;
  if (fd.get() < 0 && CanLinkUnnamedFiles()) {
    fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::nullopt;
  }
  for (int attempt = 0; fd.get() < 0 && attempt < kMaxAttempts; ++attempt) {
    temp = HiddenTempName(dir);
    fd.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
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
  return NewFile(ShareFile(fd.release(), std::string(), delete_on_close,
                           IsClaim(access, share, delete_on_close)),
                 std::move(temp));
}

std::optional<NewFile> NewFile::Create(const std::string& dir) {
  return CreateFor(dir, FileAccess::kReadWrite, kShareRead, false);
}

std::optional<NewFile> NewFile::CreateFromSpare(const std::string& dir, std::string_view content) {
  return FromSpare(dir, content, true);
}

std::optional<NewFile> NewFile::CreateFromSpareUnsynced(const std::string& dir,
                                                        std::string_view content) {
  return FromSpare(dir, content, false);
}

std::optional<NewFile> NewFile::FromSpare(const std::string& dir, std::string_view content,
                                          bool sync) {
  for (int attempt = 0; attempt < kMaxSpareTries; ++attempt) {
    dev_t dev = 0;
    SpareFile spare = NextSpare(dir, &dev);
    const std::string& name = spare.name;
    if (name.empty()) break;
    struct stat st;
    UniqueFd fd(spare.fd);
    if (fd.get() >= 0) {
      // Held all along: only an operator could have moved it meanwhile.
      if (::fstat(fd.get(), &st) != 0 || st.st_nlink != 1 || !NameLeadsTo(name, st)) continue;
    } else {
      fd.reset(::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
      if (fd.get() < 0) continue;  // taken by another process
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev) continue;
      Gate gate(fd.get());
      // A file with another name too is on its way in or out (or was left so
      // by a repaired file system): never written.
      if (!gate.locked() || !NameLeadsTo(name, st) || ::fstat(fd.get(), &st) != 0 ||
          st.st_nlink != 1) {
        continue;
      }
      if (!Grant(fd.get(), FileAccess::kReadWrite, kShareRead, false)) continue;
      // Looked at again under the claim: a holder that named the file and let
      // it go between the look above and the claim took it out of the spare
      // files, and it is someone's queue file now.
      if (!NameLeadsTo(name, st) || ::fstat(fd.get(), &st) != 0 || st.st_nlink != 1) continue;
    }
    int synced = 0;
    if (!WriteAtStart(fd.get(), content) ||
        (static_cast<uint64_t>(st.st_size) > content.size() &&
         ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) ||
        ::lseek(fd.get(), static_cast<off_t>(content.size()), SEEK_SET) < 0) {
      const int error = errno;
      ::unlink(name.c_str());
      errno = error;
      return std::nullopt;
    }
    while (sync && (synced = ::fdatasync(fd.get())) != 0 && errno == EINTR) {
    }
    if (synced != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      errno = error;
      return std::nullopt;
    }
    return NewFile(ShareFile(fd.release(), std::string(), false, true), name);
  }
  errno = ENOENT;
  return std::nullopt;
}

std::optional<NewFile> NewFile::CreateWithContent(const std::string& dir,
                                                  std::string_view content) {
  std::optional<NewFile> file = CreateFor(dir, FileAccess::kReadWrite, kShareRead, false, true);
  // Made a while ago: it is created now as far as anyone reading its
  // creation time can tell.
  if (file && !SetFileCreationTime(file->file().fd(), Now())) file.reset();
  if (!file) file = Create(dir);
  if (!file || !file->file().Write(content)) return std::nullopt;
  return file;
}

void MakeNewFilesAhead(const std::string& dir, size_t low, size_t high) {
  FilesAhead& a = Ahead();
  std::lock_guard<std::mutex> lock(a.mu);
  CloseFilesAheadLocked(a);
  // Unnamed files only where they can be given a name later.
  const std::optional<uint64_t> mount =
      dir.empty() || !CanLinkUnnamedFiles() ? std::nullopt : MountOf(dir);
  // They hold descriptors: never more than a small share of what the
  // process may open, so that its connections still find theirs.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    high = std::min<size_t>(high, static_cast<size_t>(limit.rlim_cur / kAheadShareOfDescriptors));
  }
  a.dir = mount && low > 0 && high > 0 ? dir : std::string();
  a.mount = mount.value_or(0);
  a.low = std::min(low, high);
  a.high = high;
  if (!a.dir.empty() && !a.filler) {
    a.filler = true;
    std::thread(FillFilesAhead).detach();
  }
  a.fill.notify_one();
}

size_t NewFilesReadyAhead() {
  FilesAhead& a = Ahead();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.fds.size();
}

void KeepSpareFiles(const std::string& dir, size_t max_files) {
  if (dir.empty()) {
    SpareFiles& s = Spares();
    std::lock_guard<std::mutex> lock(s.mu);
    s.dir.clear();
    ForgetSparesLocked(s);
    s.same_device.clear();
    return;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> found = ListSpareFiles(dir, true);
  SpareFiles& s = Spares();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir = dir;
  s.dev = st.st_dev;
  s.max = max_files;
  size_t held = kMinOpenSpares;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    held = limit.rlim_cur == RLIM_INFINITY
               ? max_files
               : std::max(held, static_cast<size_t>(limit.rlim_cur / kSpareShareOfDescriptors));
  }
  s.max_held = std::min(held, max_files);
  ForgetSparesLocked(s);
  s.same_device.clear();
  // The directory is looked at again as soon as no spare file is left, not
  // only once the last keeping's pause between looks is over.
  s.last_scan_ms = 0;
  for (std::string& name : found) {
    if (s.Count() >= s.max) break;
    s.named.push_back(SpareFile{std::move(name), -1});
  }
}

NewFile::NewFile(NewFile&& other) noexcept
    : file_(std::move(other.file_)),
      temp_path_(std::exchange(other.temp_path_, std::string())),
      published_(other.published_) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (!published_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
    file_ = std::move(other.file_);
    temp_path_ = std::exchange(other.temp_path_, std::string());
    published_ = other.published_;
  }
  return *this;
}

NewFile::~NewFile() {
  if (!published_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool NewFile::Publish(const std::string& final_path) {
  if (published_ || !file_.is_open()) {
    errno = EINVAL;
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
