// The bound on the memory that requests hold in a process, and the rule by
// which a connection server (core/connection_server.h) reads its requests
// within it (the rule Memory there).
//
// What requests hold is counted as the bytes they hold, from their first
// byte until the handler is done with them: RequestMemory, one for the
// process, shared by its listeners. A server reads a request under way only
// while it fits (MemoryRule, one for each server):
//   - One that announced its size reserves it whole when it comes, on top of
//     what else is held (one larger than the bound only while nothing else
//     is held), so that what is let in first can be read to its end; one
//     that did not reads on while the bound is not reached. A turn reads
//     only while what it may take (its bytes, and a copy of what it holds
//     when its buffer grows: ServeStep::growth) fits. The first bytes of a
//     request are always read, so that small requests are served at the
//     bound.
//   - The others are not read meanwhile (TCP holds their senders back): they
//     are held back, and go on, first come first, as memory frees. Their
//     time-outs run as ever, and one held back is never read at its
//     deadline: it is told then (ServedConnection::NoRoom).
//   - While others are held back (on any listener of the process), a
//     reservation counts what its request really holds, not what it
//     announced: what its client sent, and, while it sends, what it brings
//     at its recent rate (RecentRate) in kReservationAheadMs and what its
//     next turn reads (Covered); the rest is given back once it has had
//     kRateWindowMs to show its rate. A client that would send the rest
//     within kReservationAheadMs keeps its whole reservation; one that
//     trickles keeps a window of a few seconds and one turn; one that
//     stopped holds what it sent. Such a request grows as its client sends,
//     before the requests that were not let in: into its whole size while
//     none waits, else into what it covers. Without room it is held back;
//     it is not told for that wait (a phone on a slow link goes on), but
//     like any held-back request, once its server is at its connection
//     total, it may be closed to make room when it has been held back
//     longest, for kStressGraceMs or more. What was given back is lent to
//     others only while the requests let in could each still be read to its
//     end in turn (RequestMemory::CanEnd), so that they never wait on each
//     other for good.
//   - One whose step named a hold limit (and that was not let in) is told
//     once held back that long in all (at the total, kStressSilenceMs): a
//     mail is answered as having no room and its rest dropped; a web request
//     that holds more than its first turn read (kWebHoldSeconds, counted only
//     while other requests are held back too) is answered "503" and closed.
// The bound never closes a connection itself; the server probes the peer of
// a held-back connection, so that one whose client has gone ends within
// seconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/http_server.h"

namespace gw {

struct ServeStep;

// The bound on the bytes that requests hold in a process, shared by its
// listeners. Thread-safe.
//
// Memory that reservations gave back (MemoryRule: while others wait, a
// reservation counts only what its request covers) is lent to others only
// while the requests let in could still each be read to its end in turn:
// every grant (a new reservation, one that grows, a turn of a request
// without one) leaves them an order in which each one's rest fits in what is
// free once those before it have ended (CanEnd). So what is lent never
// leaves requests let in waiting on each other for good.
class RequestMemory {
 public:
  // The reservations held, by what each may still take to its end (its size
  // less what it counts), with what it counts.
  using Reservations = std::multimap<size_t, size_t>;
  // One reservation's place among them.
  using Reservation = Reservations::iterator;

  explicit RequestMemory(size_t bound) : bound_(bound) {}
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  size_t bound() const { return bound_; }
  // Bytes counted now.
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Reservations held now.
  size_t reservations() const { return reservations_.load(std::memory_order_relaxed); }
  // One holder's count goes from `from` to `to` bytes.
  void Change(size_t from, size_t to);
  // A reservation of a request's whole size: `to` bytes counted instead of
  // `from` when they fit within the bound (and leave the reservations able
  // to end: CanEnd); *r is its place. While no other reservation is held
  // they are taken however large, so that requests larger than what is
  // free are served in the end, one at a time.
  bool Reserve(size_t from, size_t to, Reservation* r);
  // A reservation held, of a request of size whole, grows from `from` to
  // `to` bytes when they fit, by the same rule.
  bool Grow(Reservation* r, size_t from, size_t to, size_t whole);
  // A reservation held counts `to` bytes instead of `from`, whatever they
  // are (fewer: what it gives back; more: bytes it read already).
  void Recount(Reservation* r, size_t from, size_t to, size_t whole);
  // A reservation counting `held` bytes ends; `to` remain counted.
  void EndReservation(Reservation r, size_t held, size_t to);
  // Whether a request without a reservation may take `bytes` more: they fit
  // within the bound and leave the reservations able to end.
  bool MayTake(size_t bytes);
  // Takes `bytes` more for a request without a reservation when MayTake
  // says so, in one step under the lock that grants reservations: two turns
  // never both take what fits only one, nor does a reservation come between
  // the look and the take.
  bool Take(size_t bytes);

  // Requests held back for memory on every listener of the process
  // (MemoryRule::HoldBack until they are read again or stop waiting): while
  // any waits, every listener's reservations give back what they do not
  // use, whichever listener holds them.
  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  void Waits(size_t requests) { waiting_.fetch_add(requests, std::memory_order_relaxed); }
  void StopsWaiting(size_t requests) { waiting_.fetch_sub(requests, std::memory_order_relaxed); }

  // Who is told when bytes are given back (a server's wake-up). Listeners
  // are called under the lock that RemoveListener takes, so none is called
  // once removed: a listener only signals, takes no lock and does not call
  // back into RequestMemory.
  using Listener = std::function<void()>;
  int AddListener(Listener listener);
  void RemoveListener(int id);

 private:
  Reservations::value_type Entry(size_t to, size_t whole) const;
  bool CanEnd(long long free) const;
  void Freed();
  const size_t bound_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> reservations_{0};
  std::atomic<size_t> waiting_{0};
  std::mutex reservations_mu_;  // held_reservations_, and grants checked against it
  Reservations held_reservations_;
  std::mutex mu_;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_id_ = 1;
};

// Bytes that requests hold in a process at once (ProcessRequestMemory).
inline constexpr size_t kDefaultMaxHeldBytes = size_t{256} << 20;

// The process's bound on request memory, shared by every listener whose host
// names none (kDefaultMaxHeldBytes).
RequestMemory& ProcessRequestMemory();

// A web request not read for memory this long while other requests are held
// back too, holding more than its first turn read, is answered "503 Service
// Unavailable" (with Retry-After, SendNoRoomAnswer) and its connection
// closed: its client tries again later rather than hold its connection, and
// what it sent, at the bound. One that alone waits for memory, or holds only
// its first bytes, is read as memory frees.
inline constexpr int kWebHoldSeconds = 5;

// The window over which a request's client's recent rate is taken
// (RecentRate); a reservation is judged by it once it has had this long.
inline constexpr int64_t kRateWindowMs = 2000;
// While others are held back, a reservation covers beyond what its client
// sent what it brings at its recent rate in this long (and one turn's
// read): a client that would send the rest within it keeps the whole.
inline constexpr int64_t kReservationAheadMs = 4000;

// What a request's client has brought lately, in bytes a second: from a
// mark a window (kRateWindowMs) or more before its last bytes up to them, or
// since the request began while it is younger than a window; nothing once
// nothing came for a window. The time the request was not read for memory
// does not count (Skip). Both the floor (kFloorBytesPerSecond, at the total
// and for an address's own room) and the reservations while others wait
// judge a request by it, so that bytes sent early do not stand for a client
// that brings next to nothing now.
class RecentRate {
 public:
  // A request begins at now.
  void Begin(int64_t now);
  // A turn of it ended at now with bytes held.
  void Saw(int64_t now, size_t bytes);
  // The request was not read for ms (held back for memory).
  void Skip(int64_t ms);
  // Bytes a second lately, at now with bytes held.
  double PerSecond(int64_t now, size_t bytes) const;

 private:
  // The window judged begins at from, the next at mark; the last turn ended
  // at last. Each with the bytes held then.
  int64_t from_ms_ = 0;
  size_t from_bytes_ = 0;
  int64_t mark_ms_ = 0;
  size_t mark_bytes_ = 0;
  int64_t last_ms_ = 0;
  size_t last_bytes_ = 0;
};

// What the memory rule knows of one connection of a server (a part of the
// server's entry for it); only the server's thread touches it.
struct MemoryHold {
  // What the connection's last step said: the bytes it holds, the size its
  // request announced (0: none), what its next turn may take, and its hold
  // limit (0: none; hold_while_alone: counted only beside others).
  size_t held = 0;
  size_t expected = 0;
  size_t growth = RequestReader::kReadStepBytes;
  int64_t hold_limit_ms = 0;
  bool hold_while_alone = false;
  // What the account counts for it; of that, what a turn under way may
  // read; whether it is a reservation of expected.
  size_t counted_bytes = 0;
  size_t provisional = 0;
  bool reserved = false;
  // A new request of no announced size: read once whatever is held.
  bool first_read = false;
  // Not read until memory frees, since held_back_ms; before that it was held
  // back held_before_ms in all. The rule's clock of the time others were
  // held back too when it was held back, and that time before.
  bool held_back = false;
  int64_t held_back_ms = 0;
  int64_t held_before_ms = 0;
  int64_t beside_others_at_ms = 0;
  int64_t beside_others_before_ms = 0;
  // Its client's recent rate (arriving).
  RecentRate rate;

 private:
  friend class MemoryRule;
  RequestMemory::Reservation reservation_;
  std::multimap<int64_t, MemoryHold*>::iterator in_reserved_;
  std::multimap<int64_t, MemoryHold*>::iterator in_held_back_;
};

// The Memory rule of one server, on the server's thread: what it counts in
// the process's RequestMemory for each of its connections, which of them
// may be read, and which are held back (see the top of this file).
class MemoryRule {
 public:
  explicit MemoryRule(RequestMemory& memory) : memory_(memory) {}
  ~MemoryRule() { memory_.StopsWaiting(held_back_.size()); }
  MemoryRule(const MemoryRule&) = delete;
  MemoryRule& operator=(const MemoryRule&) = delete;

  // The connection's turn ended with a wait for data (step): arriving, a
  // request under way; same, the one it had before.
  void TurnEnded(MemoryHold& h, const ServeStep& step, bool arriving, bool same, int64_t now);
  // Whether the waiting connection (arriving: with a request under way) may
  // be read now; a request that announced its size takes its reservation
  // here. Requests held back earlier go first.
  bool MayRead(MemoryHold& h, bool arriving, int64_t now);
  // A turn of reading begins when MayRead allows it (false: it does not):
  // what it may take is checked and taken at once, and counts until it
  // tells what it holds, so that many connections read at once do not all
  // pass a bound they reach together.
  bool StartsReading(MemoryHold& h, bool arriving, int64_t now);
  // The account counts bytes for the connection from now on (a reservation
  // it held ends).
  void Count(MemoryHold& h, size_t bytes);

  // The connection is held back until memory frees.
  void HoldBack(MemoryHold& h, int64_t now);
  // A held-back connection stops waiting (its peer went, its deadline came,
  // it is closed or told).
  void Release(MemoryHold& h, int64_t now);
  // Lets held-back connections be read while they fit, those let in before
  // first, then the others first come first: each leaves the queue and
  // resumed(h, ms) runs with how long it was held back.
  void ResumeHeldBack(int64_t now, const std::function<void(MemoryHold&, int64_t)>& resumed);
  // The connection held back longest; nullptr when none is.
  MemoryHold* HeldBackLongest() const;
  // How long the held-back connection has not been read in all.
  int64_t HeldBackMs(const MemoryHold& h, int64_t now) const;
  // While requests are held back (on any listener of the process), what
  // reservations do not cover (Covered) is given back; may(h) says whether
  // h's may be looked at now (it waits), and is told before some of it is
  // given back. Run by every server, whether or not it holds any back.
  void TakeBackUnused(int64_t now, const std::function<bool(MemoryHold&)>& may);
  // The held-back connections past their hold limit (capped at cap_ms when
  // not 0), to be told: they leave the queue.
  std::vector<MemoryHold*> PastHoldLimit(int64_t now, int64_t cap_ms);

  // Gives the free pages of the process back to the system once many bytes
  // of requests were let go, some once none is held any more, or once the
  // server has been quiet a while after serving (serving: a worker runs).
  void ReturnPages(bool serving, int64_t now);

 private:
  int64_t HeldBesideOthersMs(int64_t now) const;
  void HeldBackChanges(int64_t now);
  int64_t HeldBackFor(const MemoryHold& h, int64_t now) const;
  bool Admit(MemoryHold& h, bool arriving, int64_t now, bool take);
  bool TakeTurn(MemoryHold& h, bool checked);
  static size_t NextRead(const MemoryHold& h);
  size_t Covered(const MemoryHold& h, int64_t now) const;
  bool Grow(MemoryHold& h, int64_t now);
  bool OthersHeldBack(const MemoryHold& h) const;

  RequestMemory& memory_;
  using Queue = std::multimap<int64_t, MemoryHold*>;
  Queue held_back_;  // by the time they were held back
  Queue reserved_;   // holding reservations, by the time they took them
  // A clock that runs only while two requests or more are held back: its
  // time before the last change of held_back_, and that change.
  int64_t beside_others_ms_ = 0;
  int64_t held_back_changed_ms_ = 0;
  int64_t next_take_back_ms_ = 0;     // reservations are looked at again then
  size_t released_ = 0;               // bytes let go since pages were last given back
  bool served_since_return_ = false;  // a worker ran since then
  int64_t last_busy_ms_ = 0;          // a worker last ran then
};

}  // namespace gw
