#include "core/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/debug_log.h"
#include "core/strings.h"
#include "platform/os/process_instance.h"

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

// Entries of one directory: each writer takes a ticket after its entry is
// made; a directory sync started when `entries` was n covers tickets 1..n.
// Syncs are numbered; a writer waits for the one that covers its ticket: the
// one on its way when it began before the ticket was taken, else the next.
// Waiters for the sync on its way and for the next one sleep apart, so that
// the end of a sync wakes only the writers it covers, and one writer of the
// next to start that sync.
struct DirectoryState {
  uint64_t entries = 0;
  uint64_t started = 0;  // the most that a sync begun so far covers
  uint64_t durable = 0;  // the most that a finished sync covered
  uint64_t failed = 0;   // the most that a failed sync covered
  uint64_t syncs = 0;    // syncs begun so far: the one on its way is this one
  int users = 0;         // writers inside CommitDirectory
  bool syncing = false;  // a sync is on its way
  // Waiters for sync n sleep on waits[n % 2].
  std::condition_variable waits[2];
};

struct Directories {
  std::mutex mu;
  // Only directories with writers inside; a state goes with its last writer.
  std::unordered_map<std::string, DirectoryState> states;
  std::atomic<unsigned long long> files{0};
  std::atomic<unsigned long long> directory_syncs{0};
};

Directories& TheDirectories() {
  return platform::ProcessInstance<Directories>();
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

// Returns once a sync of directory that began after the caller's entries
// there were made has finished: true when it succeeded.
bool CommitDirectory(const std::string& directory) {
  Directories& ds = TheDirectories();
  std::unique_lock<std::mutex> lock(ds.mu);
  auto it = ds.states.try_emplace(directory).first;
  DirectoryState& s = it->second;
  ++s.users;
  const uint64_t ticket = ++s.entries;
  bool ok = false;
  for (;;) {
    if (s.failed >= ticket) break;
    if (s.durable >= ticket) {
      ok = true;
      break;
    }
    if (s.started >= ticket) {
      // The sync on its way covers this entry.
      s.waits[s.syncs % 2].wait(lock);
      continue;
    }
    if (s.syncing) {
      // The next sync will, which starts once this one is done: the syncs
      // of one directory wait for each other in the kernel anyway, and the
      // entries made meanwhile share one sync instead of each starting its
      // own.
      s.waits[(s.syncs + 1) % 2].wait(lock);
      continue;
    }
    const uint64_t covers = s.entries;
    s.started = covers;
    s.syncing = true;
    const uint64_t number = ++s.syncs;
    lock.unlock();
    const bool synced = SyncDirectory(directory);
    lock.lock();
    s.syncing = false;
    ds.directory_syncs.fetch_add(1, std::memory_order_relaxed);
    if (synced) {
      s.durable = std::max(s.durable, covers);
    } else {
      s.failed = std::max(s.failed, covers);
    }
    // Every waiter this sync covers goes; of those it does not, one wakes
    // to start the next sync for them all.
    s.waits[number % 2].notify_all();
    s.waits[(number + 1) % 2].notify_one();
  }
  if (--s.users == 0) ds.states.erase(it);
  return ok;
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
};

class SyncPool {
 public:
  // Syncs every item of the batch; this thread takes part.
  void Run(Batch& batch) {
    const size_t count = batch.count;
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&batch);
    while (threads_ < std::min(kSyncThreads, count - 1)) {
      ++threads_;
      std::thread([this] { Work(); }).detach();
    }
    work_.notify_all();
    for (;;) {
      if (batch.next < count) {
        TakeAndSync(batch, lock);
      } else if (batch.done == count) {
        return;
      } else {
        done_.wait(lock);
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
    if (++batch.done == batch.count) done_.notify_all();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      TakeAndSync(*queue_.front(), lock);
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Batch*> queue_;  // batches with files not taken yet
  size_t threads_ = 0;
};

SyncPool& ThePool() {
  return platform::ProcessInstance<SyncPool>();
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
    unique.insert(f.directory);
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

GroupCommitCounts GetGroupCommitCounts() {
  Directories& ds = TheDirectories();
  GroupCommitCounts counts;
  counts.files = ds.files.load(std::memory_order_relaxed);
  counts.directory_syncs = ds.directory_syncs.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace gw
