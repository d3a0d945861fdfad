#include "core/group_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/debug_log.h"
#include "core/strings.h"

namespace gw {
namespace {

struct Request {
  int fd = -1;
  const std::string* directory = nullptr;
  bool done = false;
  bool ok = false;
};

struct Committer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request*> waiting;
  bool syncing = false;
  GroupCommitCounts counts;
};

Committer& TheCommitter() {
  static Committer* c = new Committer;  // outlives every thread
  return *c;
}

int SyncDescriptor(int fd, bool data_only) {
  int r;
  do {
    r = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Calls sync(i) for i in [0, n), up to kSyncThreads at a time: syncs issued
// together share the file system's journal commit and the device's cache
// flush, where one after the other each waits for its own.
constexpr size_t kSyncThreads = 8;

void SyncEach(size_t n, const std::function<void(size_t)>& sync) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < n;) sync(i);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(n, kSyncThreads); ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one does the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// Syncs the files of a batch and their directories; marks each request.
void SyncBatch(const std::vector<Request*>& batch) {
  // Start the write-back of every file, then wait for each: the device
  // sees the whole batch at once.
  for (Request* r : batch) ::sync_file_range(r->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  SyncEach(batch.size(), [&](size_t i) {
    Request* r = batch[i];
    const int error = SyncDescriptor(r->fd, true);
    r->ok = error == 0;
    if (error != 0) {
      WriteDebugLog("SyncNewFile", StringPrintf("Error %d syncing a new file in %s", error,
                                                r->directory->c_str()));
    }
  });
  std::set<std::string> unique;
  for (Request* r : batch) unique.insert(*r->directory);
  const std::vector<std::string> directories(unique.begin(), unique.end());
  std::vector<int> errors(directories.size(), 0);
  SyncEach(directories.size(), [&](size_t i) {
    const int fd = ::open(directories[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    errors[i] = fd < 0 ? errno : SyncDescriptor(fd, false);
    if (fd >= 0) ::close(fd);
  });
  for (size_t i = 0; i < directories.size(); ++i) {
    if (errors[i] == 0) continue;
    WriteDebugLog("SyncNewFile",
                  StringPrintf("Error %d syncing directory %s", errors[i], directories[i].c_str()));
    for (Request* r : batch) {
      if (*r->directory == directories[i]) r->ok = false;
    }
  }
}

}  // namespace

bool SyncNewFiles(const std::vector<NewFileToSync>& files) {
  if (files.empty()) return true;
  Committer& c = TheCommitter();
  std::vector<Request> requests(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    requests[i].fd = files[i].fd;
    requests[i].directory = &files[i].directory;
  }
  Request& last = requests.back();
  std::unique_lock<std::mutex> lock(c.mu);
  for (Request& r : requests) c.waiting.push_back(&r);
  // The requests join one batch together, so the last one done means all.
  while (!last.done) {
    if (c.syncing) {
      c.cv.wait(lock);
      continue;
    }
    // This thread syncs what has gathered, its own requests among it.
    c.syncing = true;
    std::vector<Request*> batch;
    batch.swap(c.waiting);
    lock.unlock();
    SyncBatch(batch);
    lock.lock();
    ++c.counts.syncs;
    c.counts.files += batch.size();
    for (Request* r : batch) r->done = true;
    c.syncing = false;
    c.cv.notify_all();
  }
  bool ok = true;
  for (const Request& r : requests) ok = ok && r.ok;
  return ok;
}

bool SyncNewFile(int fd, const std::string& directory) {
  return SyncNewFiles({NewFileToSync{fd, directory}});
}

GroupCommitCounts GetGroupCommitCounts() {
  Committer& c = TheCommitter();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.counts;
}

}  // namespace gw
