// The graceful closes that a connection server finishes for its workers and
// for the connections it turns away itself. Each socket comes with its
// sending side shut down (the peer sees the end of the answer); what its
// peer still sends is read and dropped until the peer closes too, so that a
// close over unread bytes does not reset the connection before the peer has
// read its answer. No drain holds a thread: the server's own thread reads
// them as data comes (Read) and ends them in time (Expire).
//
// A drain ends, and its socket is closed:
//   - when its peer closes, or the socket fails;
//   - at its deadline, drain_seconds after it began;
//   - once its peer has taken everything sent (nothing unacknowledged, the
//     end included) and sent nothing for kDrainQuietMs: a client whose
//     system holds its answer but that neither reads nor closes holds no
//     place for long, and one still taking a large answer keeps its place;
//   - when a new close finds all places taken: the drain that began first
//     ends (Add), and so do the first ones when the process runs out of
//     descriptors (EndFirst);
//   - when the server stops (EndAll).
// A drain reads kMaxDrainBytes at most: then it reads no more, so a peer
// that streams on is held back by its own flow control until the drain
// ends (and its close over the unread bytes resets the connection).
// Every other end first reads what has arrived, up to what is left of
// kMaxDrainBytes, so that the close of a peer within that bound leaves
// nothing unread: the system then delivers what is still unsent, and the
// end, without any thread, and a slow reader's answer is not cut. A peer
// that sent more than the bound may still find its connection reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "core/socket_close.h"

namespace gw {

// Sockets a server drains at once.
inline constexpr size_t kMaxClosing = 4096;
// A drain whose peer has taken everything and has been silent this long ends.
inline constexpr int64_t kDrainQuietMs = 2000;

class ClosingSockets {
 public:
  explicit ClosingSockets(size_t places = kMaxClosing) : places_(places == 0 ? 1 : places) {}
  ~ClosingSockets();
  ClosingSockets(const ClosingSockets&) = delete;
  ClosingSockets& operator=(const ClosingSockets&) = delete;

  // Makes the descriptor the server watches; false when none can be made.
  bool Open();
  // Readable while a drained socket has something to read or its peer has
  // gone; -1 until Open succeeds.
  int fd() const { return epoll_; }

  // Takes fd, whose sending side is shut down, and drains it for up to
  // drain_seconds. True when the drain that began first ended to make room.
  bool Add(int fd, int drain_seconds);
  // Reads what has come on the drained sockets (a bounded amount a turn,
  // so that a peer that floods cannot hold the thread).
  void Read();
  // Ends the drains whose time has come (program's clock).
  void Expire(int64_t now);
  // When Expire has something to do next; INT64_MAX when nothing.
  int64_t NextMs() const;
  // Ends the n drains that began first; how many ended.
  size_t EndFirst(size_t n);
  void EndAll();
  size_t size() const { return drains_.size(); }

 private:
  struct Drain;
  using Drains = std::list<Drain>;
  using Timers = std::multimap<int64_t, Drains::iterator>;
  struct Drain {
    int fd = -1;
    int64_t deadline_ms = 0;
    int64_t heard_ms = 0;  // the peer last sent something then (or the drain began)
    size_t drained = 0;
    bool full = false;  // read kMaxDrainBytes: watched only for its peer's end
    Drains::iterator self;
    Timers::iterator in_timers;
  };
  void ReadSome(Drain& d, int64_t now);
  void Look(Drain& d, int64_t at);
  void End(Drain& d);

  const size_t places_;
  int epoll_ = -1;
  Drains drains_;  // in the order they began
  Timers timers_;  // when each is looked at next
};

}  // namespace gw
