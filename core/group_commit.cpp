#include "core/group_commit.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/debug_log.h"
#include "core/strings.h"

namespace gw {
namespace {

// Threads of the pool that syncs the files of writers with several files:
// the disk merges the flushes of syncs that arrive together, so many at once
// cost little more than one.
constexpr size_t kSyncThreads = 32;

int SyncDescriptor(int fd, bool data_only) {
  int r;
  do {
    r = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// The file's data and the inode that leads to it.
bool SyncFileData(const NewFileToSync& file) {
  if (file.data_synced) return true;
  const int error = SyncDescriptor(file.fd, true);
  if (error == 0) return true;
  WriteDebugLog("SyncNewFile",
                StringPrintf("Error %d syncing a new file in %s", error, file.directory.c_str()));
  return false;
}

// ---- Directory entries ----

// The waiters of a directory's syncs sleep on a futex word each, without a
// lock: the end of a sync wakes the writers it covers, and they return
// without taking the directory's lock again (all of them taking it at once
// was the costliest part of a commit).
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int waiters) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr,
            nullptr, 0);
}

// Entries of one directory: each writer takes a ticket after its entry is
// made; a directory sync started when `entries` was n covers tickets 1..n.
// Syncs are numbered; a writer waits for the one that covers its ticket: the
// one on its way when it began before the ticket was taken, else the next.
// Waiters for the sync on its way and for the next one sleep apart, so that
// the end of a sync wakes only the writers it covers, and one writer of the
// next to start that sync.
struct DirectoryState {
  std::mutex mu;
  // Under mu.
  uint64_t entries = 0;
  uint64_t started = 0;  // the most that a sync begun so far covers
  uint64_t syncs = 0;    // syncs begun so far: the one on its way is this one
  bool syncing = false;  // a sync is on its way
  // Written under mu, read without it by the writers a sync woke.
  std::atomic<uint64_t> durable{0};  // the most that a finished sync covered
  std::atomic<uint64_t> failed{0};   // the most that a failed sync covered
  // Waiters for sync n sleep on wakes[n % 2], which every wake bumps (under
  // mu, so that a waiter that read it under mu cannot miss a wake);
  // sleepers[n % 2] of them (counted up under mu), so that a sync nobody
  // waits for wakes nobody.
  std::atomic<uint32_t> wakes[2] = {0, 0};
  std::atomic<int> sleepers[2] = {0, 0};
};

struct Directories {
  std::mutex mu;  // the map
  // Every directory synced so far: its changes' numbers count on for the
  // life of the process (spare files wait for them).
  std::unordered_map<std::string, std::unique_ptr<DirectoryState>> states;
  std::atomic<unsigned long long> files{0};
  std::atomic<unsigned long long> directory_syncs{0};
};

Directories& TheDirectories() {
  static Directories* directories = new Directories;  // used until the process ends
  return *directories;
}

bool SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = fd < 0 ? errno : SyncDescriptor(fd, false);
  if (fd >= 0) ::close(fd);
  if (error == 0) return true;
  WriteDebugLog("SyncNewFile",
                StringPrintf("Error %d syncing directory %s", error, directory.c_str()));
  return false;
}

// Whether a finished sync covered the ticket, and how it went.
std::optional<bool> Outcome(const DirectoryState& s, uint64_t ticket) {
  if (s.failed.load(std::memory_order_acquire) >= ticket) return false;
  if (s.durable.load(std::memory_order_acquire) >= ticket) return true;
  return std::nullopt;
}

// Takes a ticket for an entry made in the directory and returns once a sync
// that covers it has finished: true when it succeeded.
bool WaitForDirectorySync(Directories& ds, DirectoryState& s, const std::string& directory) {
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t ticket = ++s.entries;
  for (;;) {
    if (std::optional<bool> outcome = Outcome(s, ticket)) return *outcome;
    uint64_t sleep_on;
    if (s.started >= ticket) {
      // The sync on its way covers this entry.
      sleep_on = s.syncs % 2;
    } else if (s.syncing) {
      // The next sync will, which starts once this one is done: the syncs
      // of one directory wait for each other in the kernel anyway, and the
      // entries made meanwhile share one sync instead of each starting its
      // own.
      sleep_on = (s.syncs + 1) % 2;
    } else {
      const uint64_t covers = s.entries;
      s.started = covers;
      s.syncing = true;
      const uint64_t number = ++s.syncs;
      lock.unlock();
      const bool synced = SyncDirectory(directory);
      lock.lock();
      s.syncing = false;
      ds.directory_syncs.fetch_add(1, std::memory_order_relaxed);
      std::atomic<uint64_t>& mark = synced ? s.durable : s.failed;
      if (mark.load(std::memory_order_relaxed) < covers) {
        mark.store(covers, std::memory_order_release);
      }
      // Every waiter this sync covers goes; of those it does not, one wakes
      // to start the next sync for them all.
      std::atomic<uint32_t>& covered = s.wakes[number % 2];
      std::atomic<uint32_t>& next = s.wakes[(number + 1) % 2];
      covered.fetch_add(1, std::memory_order_release);
      next.fetch_add(1, std::memory_order_release);
      const bool wake_covered = s.sleepers[number % 2].load(std::memory_order_relaxed) > 0;
      const bool wake_next = s.sleepers[(number + 1) % 2].load(std::memory_order_relaxed) > 0;
      if (wake_covered || wake_next) {
        lock.unlock();
        if (wake_covered) FutexWake(covered, INT_MAX);
        if (wake_next) FutexWake(next, 1);
        lock.lock();
      }
      continue;
    }
    std::atomic<uint32_t>& word = s.wakes[sleep_on];
    const uint32_t seen = word.load(std::memory_order_acquire);
    s.sleepers[sleep_on].fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    FutexWait(word, seen);
    s.sleepers[sleep_on].fetch_sub(1, std::memory_order_relaxed);
    if (std::optional<bool> outcome = Outcome(s, ticket)) return *outcome;
    lock.lock();
  }
}

DirectoryState& StateOf(const std::string& directory) {
  Directories& ds = TheDirectories();
  std::lock_guard<std::mutex> lock(ds.mu);
  std::unique_ptr<DirectoryState>& slot = ds.states[directory];
  if (!slot) slot = std::make_unique<DirectoryState>();
  return *slot;
}

// Returns once a sync of directory that began after the caller's entries
// there were made has finished: true when it succeeded.
bool CommitDirectory(const std::string& directory) {
  return WaitForDirectorySync(TheDirectories(), StateOf(directory), directory);
}

// ---- The pool for writers with several files ----

// The syncs of one writer (its files' data and its directories' entries);
// the writer waits until done reaches the count.
struct Batch {
  size_t count = 0;
  std::function<bool(size_t)> sync;  // the sync of item i
  std::vector<char> ok;
  size_t next = 0;  // the next item to take
  size_t done = 0;
  // The writer sleeps on it: the end of another writer's batch does not
  // wake it.
  std::condition_variable finished;
};

class SyncPool {
 public:
  // Syncs every item of the batch; this thread takes part.
  void Run(Batch& batch) {
    const size_t count = batch.count;
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&batch);
    // The writer takes items itself; of the idle threads only as many wake
    // as there are items left (the rest sleep on), and threads are started
    // up to that many.
    const size_t helpers = std::min(kSyncThreads, count - 1);
    size_t wake = std::min(helpers, idle_);
    while (threads_ < helpers) {
      // Without a thread to be had the writer syncs the rest itself.
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++threads_;
    }
    if (wake > 0 && wake == idle_) {
      work_.notify_all();
    } else {
      for (; wake > 0; --wake) work_.notify_one();
    }
    for (;;) {
      if (batch.next < count) {
        TakeAndSync(batch, lock);
      } else if (batch.done == count) {
        return;
      } else {
        batch.finished.wait(lock);
      }
    }
  }

 private:
  // Takes the batch's next item and syncs it outside the lock.
  void TakeAndSync(Batch& batch, std::unique_lock<std::mutex>& lock) {
    const size_t i = batch.next++;
    if (batch.next == batch.count) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
    }
    lock.unlock();
    batch.ok[i] = batch.sync(i);
    lock.lock();
    // Notified under the lock: the writer cannot see its batch done, and
    // return with it, before the notification is over.
    if (++batch.done == batch.count) batch.finished.notify_one();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      TakeAndSync(*queue_.front(), lock);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Batch*> queue_;  // batches with files not taken yet
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads waiting for work
};

SyncPool& ThePool() {
  static SyncPool* pool = new SyncPool;  // its threads run until the process ends
  return *pool;
}

}  // namespace

bool SyncNewFiles(const std::vector<NewFileToSync>& files) {
  if (files.empty()) return true;
  // Every file's data and every directory's entries are synced side by
  // side: the writer waits for the slowest sync instead of their sum. The
  // entries were all made before, so each directory sync covers them.
  std::vector<const NewFileToSync*> data;
  std::set<std::string> unique;
  for (const NewFileToSync& f : files) {
    if (!f.data_synced) data.push_back(&f);
    if (!f.directory.empty()) unique.insert(f.directory);
  }
  const std::vector<std::string> directories(unique.begin(), unique.end());
  const auto sync = [&](size_t i) {
    return i < data.size() ? SyncFileData(*data[i]) : CommitDirectory(directories[i - data.size()]);
  };
  bool ok = true;
  const size_t count = data.size() + directories.size();
  if (count == 1) {
    ok = sync(0);
  } else {
    Batch batch;
    batch.count = count;
    batch.sync = sync;
    batch.ok.assign(count, 0);
    ThePool().Run(batch);
    ok = std::all_of(batch.ok.begin(), batch.ok.end(), [](char c) { return c != 0; });
  }
  TheDirectories().files.fetch_add(files.size(), std::memory_order_relaxed);
  return ok;
}

std::vector<char> SyncFilesData(const std::vector<NewFileToSync>& files) {
  std::vector<char> ok(files.size(), 0);
  const auto sync = [&](size_t i) { return SyncFileData(files[i]); };
  if (files.size() == 1) {
    ok[0] = sync(0);
  } else if (files.size() > 1) {
    Batch batch;
    batch.count = files.size();
    batch.sync = sync;
    batch.ok.assign(files.size(), 0);
    ThePool().Run(batch);
    ok = std::move(batch.ok);
  }
  return ok;
}

bool SyncNewFile(int fd, const std::string& directory, bool data_synced) {
  return SyncNewFiles({NewFileToSync{fd, directory, data_synced}});
}

uint64_t NoteDirectoryChange(const std::string& directory) {
  DirectoryState& s = StateOf(directory);
  std::lock_guard<std::mutex> lock(s.mu);
  return ++s.entries;
}

bool DirectoryChangeDurable(const std::string& directory, uint64_t change) {
  DirectoryState& s = StateOf(directory);
  return Outcome(s, change) == std::optional<bool>(true);
}

GroupCommitCounts GetGroupCommitCounts() {
  Directories& ds = TheDirectories();
  GroupCommitCounts counts;
  counts.files = ds.files.load(std::memory_order_relaxed);
  counts.directory_syncs = ds.directory_syncs.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace gw
