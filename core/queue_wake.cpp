#include "core/queue_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace gw {
namespace {

std::atomic<uint64_t> g_generation{0};
// Threads that are, or are about to be, asleep in Wait.
std::atomic<int> g_sleepers{0};

struct Registry {
  std::mutex mu;
  std::vector<QueueWake*> wakes;
};

Registry& Wakes() {
  static Registry* r = new Registry;  // outlives every thread
  return *r;
}

}  // namespace

void NotifyQueueWork() {
  g_generation.fetch_add(1, std::memory_order_seq_cst);
  if (g_sleepers.load(std::memory_order_seq_cst) == 0) return;
  Registry& r = Wakes();
  std::lock_guard<std::mutex> lock(r.mu);
  for (QueueWake* w : r.wakes) w->Ring();
}

uint64_t QueueWorkGeneration() {
  return g_generation.load(std::memory_order_seq_cst);
}

QueueWake::QueueWake() {
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  Registry& r = Wakes();
  std::lock_guard<std::mutex> lock(r.mu);
  r.wakes.push_back(this);
}

QueueWake::~QueueWake() {
  {
    Registry& r = Wakes();
    std::lock_guard<std::mutex> lock(r.mu);
    r.wakes.erase(std::remove(r.wakes.begin(), r.wakes.end(), this), r.wakes.end());
  }
  if (event_fd_ >= 0) ::close(event_fd_);
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

void QueueWake::Watch(const std::string& directory) {
  if (watch_fd_ < 0 || watch_of_.contains(directory)) return;
  // New files come by link or rename; new sub-directories by mkdir.
  const int wd =
      ::inotify_add_watch(watch_fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd < 0) return;
  // A watch of the same directory under another path is that path's now.
  if (const auto it = path_of_.find(wd); it != path_of_.end()) watch_of_.erase(it->second);
  path_of_[wd] = directory;
  watch_of_[directory] = wd;
}

void QueueWake::Ring() {
  if (armed_.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
  }
}

bool QueueWake::DrainWatch() {
  alignas(inotify_event) char buf[8192];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
    if (n <= 0) return any;
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The directory is gone (removed when it was empty): the watch with
      // it. The next Watch of its path watches what is made there again.
      if (e->mask & IN_IGNORED) {
        if (const auto it = path_of_.find(e->wd); it != path_of_.end()) {
          watch_of_.erase(it->second);
          path_of_.erase(it);
        }
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

QueueWake::Woke QueueWake::Wait(uint64_t seen, int extra_fd, int timeout_ms) {
  g_sleepers.fetch_add(1, std::memory_order_seq_cst);
  armed_.store(true, std::memory_order_seq_cst);
  Woke woke = Woke::kTimeout;
  if (QueueWorkGeneration() != seen) {
    woke = Woke::kWork;
  } else {
    pollfd fds[3] = {{event_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}, {extra_fd, POLLIN, 0}};
    const nfds_t count = extra_fd >= 0 ? 3 : 2;
    int r;
    do {
      r = ::poll(fds, count, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      if (fds[0].revents) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(event_fd_, &value, sizeof value);
        woke = Woke::kWork;
      }
      if (fds[1].revents && DrainWatch()) woke = Woke::kWork;
      if (woke != Woke::kWork && count == 3 && fds[2].revents) woke = Woke::kReady;
    }
    if (woke == Woke::kTimeout && QueueWorkGeneration() != seen) woke = Woke::kWork;
  }
  armed_.store(false, std::memory_order_seq_cst);
  g_sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return woke;
}

}  // namespace gw
