#include "core/closing_sockets.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

// What a turn reads of one drained socket at most.
constexpr size_t kReadPerTurn = size_t{64} << 10;
constexpr int kEpollBatch = 128;

// Whether the peer has acknowledged everything sent, the end included, and
// nothing waits to be read.
bool TakenAndQuiet(int fd) {
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && platform::PendingBytes(fd) == 0u;
}

}  // namespace

ClosingSockets::~ClosingSockets() {
  EndAll();
  if (epoll_ >= 0) ::close(epoll_);
}

bool ClosingSockets::Open() {
  if (epoll_ < 0) epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  return epoll_ >= 0;
}

bool ClosingSockets::Add(int fd, int drain_seconds) {
  const int64_t now = platform::MonotonicMs();
  // A peer that has closed already (it read the answer meanwhile) is not
  // watched for it.
  const DrainedInput first = DrainPending(fd, kReadPerTurn);
  if (first.ended || epoll_ < 0) {
    CloseReadingPending(fd, kMaxDrainBytes - first.bytes);
    return false;
  }
  bool made_room = false;
  if (drains_.size() >= places_) {
    End(drains_.front());
    made_room = true;
  }
  Drain& d = drains_.emplace_back();
  d.self = std::prev(drains_.end());
  d.fd = fd;
  d.deadline_ms = now + int64_t{std::max(drain_seconds, 0)} * 1000;
  d.heard_ms = now;
  d.drained = first.bytes;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &d;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    d.in_timers = timers_.end();
    End(d);
    return made_room;
  }
  d.in_timers = timers_.emplace(std::min(d.deadline_ms, now + kDrainQuietMs), d.self);
  return made_room;
}

void ClosingSockets::Read() {
  if (epoll_ < 0) return;
  epoll_event events[kEpollBatch];
  const int n = ::epoll_wait(epoll_, events, kEpollBatch, 0);
  const int64_t now = platform::MonotonicMs();
  for (int i = 0; i < n; ++i) {
    Drain& d = *static_cast<Drain*>(events[i].data.ptr);
    if (d.full) {
      End(d);  // its peer closed, or the socket failed
    } else {
      ReadSome(d, now);
    }
  }
}

void ClosingSockets::ReadSome(Drain& d, int64_t now) {
  const DrainedInput got = DrainPending(d.fd, std::min(kReadPerTurn, kMaxDrainBytes - d.drained));
  d.drained += got.bytes;
  if (got.ended) {
    End(d);
    return;
  }
  if (got.bytes > 0) d.heard_ms = now;
  if (d.drained < kMaxDrainBytes) return;
  // Read as far as it may be: from now on only its peer's end is watched.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.ptr = &d;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, d.fd, &ev) != 0) {
    End(d);
    return;
  }
  d.full = true;
}

void ClosingSockets::Expire(int64_t now) {
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Drain& d = *timers_.begin()->second;
    timers_.erase(timers_.begin());
    d.in_timers = timers_.end();
    if (now >= d.deadline_ms) {
      End(d);
      continue;
    }
    const int64_t quiet_from = d.heard_ms + kDrainQuietMs;
    if (now >= quiet_from && TakenAndQuiet(d.fd)) {
      End(d);
      continue;
    }
    // Heard lately: looked at again once quiet long enough; still sending
    // (a slow reader), or something came: again a while later.
    Look(d, quiet_from > now ? quiet_from : now + kDrainQuietMs);
  }
}

void ClosingSockets::Look(Drain& d, int64_t at) {
  d.in_timers = timers_.emplace(std::min(at, d.deadline_ms), d.self);
}

int64_t ClosingSockets::NextMs() const {
  return timers_.empty() ? std::numeric_limits<int64_t>::max() : timers_.begin()->first;
}

size_t ClosingSockets::EndFirst(size_t n) {
  size_t ended = 0;
  for (; ended < n && !drains_.empty(); ++ended) End(drains_.front());
  return ended;
}

void ClosingSockets::EndAll() {
  while (!drains_.empty()) End(drains_.front());
}

void ClosingSockets::End(Drain& d) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, d.fd, nullptr);
  CloseReadingPending(d.fd, kMaxDrainBytes - d.drained);
  if (d.in_timers != timers_.end()) timers_.erase(d.in_timers);
  drains_.erase(d.self);
}

}  // namespace gw
