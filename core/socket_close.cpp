#include "core/socket_close.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

constexpr int64_t kInputWaitMs = 5000;
constexpr int64_t kPollSliceMs = 100;  // how often a wait looks at the stop flag
constexpr platform::Millis kQuietPause{100};
constexpr size_t kDrainChunk = 500;
constexpr size_t kPendingChunk = 4096;

thread_local CloseTaker* t_close_taker = nullptr;

bool Stopped(const std::atomic<bool>* stop) {
  return stop && stop->load();
}

// Waits for input (or, with events POLLRDHUP, only for the peer's end) until
// the wait, the deadline or the stop flag runs out. 1 readable, 0 quiet, -1
// error.
int WaitForInput(int fd, int64_t deadline_ms, const std::atomic<bool>* stop,
                 short events = POLLIN) {
  const int64_t end = std::min(platform::MonotonicMs() + kInputWaitMs, deadline_ms);
  for (;;) {
    int64_t now = platform::MonotonicMs();
    if (now >= end || Stopped(stop)) return 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min(end - now, kPollSliceMs)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc > 0) return (p.revents & POLLNVAL) ? -1 : 1;
  }
}

// DrainSocketInput: the bytes it dropped.
size_t DrainFor(int fd, int seconds, const std::atomic<bool>* stop) {
  const int64_t deadline = platform::MonotonicMs() + int64_t{seconds} * 1000;
  char buf[kDrainChunk];
  size_t drained = 0;
  while (!Stopped(stop) && platform::MonotonicMs() < deadline) {
    if (drained >= kMaxDrainBytes) {
      // Nothing more is read: the peer is held back by its flow control
      // until the deadline, unless it closes first.
      if (WaitForInput(fd, deadline, stop, POLLRDHUP) != 0) break;
      continue;
    }
    int ready = WaitForInput(fd, deadline, stop);
    if (ready < 0) break;
    if (ready == 0) {
      platform::SleepFor(kQuietPause, stop);
      continue;
    }
    const std::optional<size_t> pending = platform::PendingBytes(fd);
    if (!pending || *pending == 0) break;  // the peer closed
    const size_t want = std::min({sizeof(buf), *pending, kMaxDrainBytes - drained});
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  return drained;
}

}  // namespace

void DrainSocketInput(int fd, int seconds, const std::atomic<bool>* stop) {
  DrainFor(fd, seconds, stop);
}

DrainedInput DrainPending(int fd, size_t max) {
  DrainedInput out;
  char buf[kPendingChunk];
  while (out.bytes < max) {
    const ssize_t n =
        ::recv(fd, buf, std::min(sizeof buf, max - out.bytes), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    out.ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  return out;
}

int CloseReadingPending(int fd, size_t max) {
  DrainPending(fd, max);
  return ::close(fd);
}

CloseTaker* SetThreadCloseTaker(CloseTaker* taker) {
  return std::exchange(t_close_taker, taker);
}

int CloseSocketGracefully(int fd, const std::atomic<bool>* stop, int drain_seconds) {
  if (t_close_taker) t_close_taker->WillClose(fd);
  // Only a connected socket is drained: shutdown fails on any other.
  if (!platform::ShutdownSend(fd)) return ::close(fd);
  if (t_close_taker && !Stopped(stop) && t_close_taker->TakeClose(fd, drain_seconds)) return 0;
  const size_t drained = DrainFor(fd, drain_seconds, stop);
  return CloseReadingPending(fd, kMaxDrainBytes - std::min(drained, kMaxDrainBytes));
}

}  // namespace gw
