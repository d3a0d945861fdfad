#include "core/request_memory.h"

#include <algorithm>

#include "core/connection_server.h"
#include "platform/os/memory.h"

namespace gw {
namespace {

// While requests are held back, the reservations are looked at this often.
constexpr int64_t kTakeBackLookMs = 250;
// A request held back with a hold limit counted beside others
// (ServeStep::hold_while_alone) that holds no more than this, what its first
// turn reads, is not told: by going it would free next to nothing, and it is
// next in line for what frees.
constexpr size_t kSmallHoldBytes = 2 * RequestReader::kReadStepBytes;
// Bytes of requests let go after which the free pages of the process go back
// to the system.
constexpr size_t kReturnMemoryAfterBytes = size_t{16} << 20;
constexpr size_t kReturnMemoryWhenNoneHeld = size_t{4} << 20;
// Once a server has served nothing and held nothing for this long after
// serving, the free pages of the process go back to the system: what the
// handlers took for their answers is free by then too.
constexpr int64_t kQuietReturnMs = 2000;

}  // namespace

void RequestMemory::Change(size_t from, size_t to) {
  if (from == to) return;
  if (to > from) {
    held_.fetch_add(to - from, std::memory_order_relaxed);
    return;
  }
  held_.fetch_sub(from - to, std::memory_order_relaxed);
  Freed();
}

// What a reservation stands for among the reservations held, counting `to`
// bytes of its request's whole size: what it may still take, and what it
// gives back once ended. One larger than the bound is read to its end only
// once alone: the others are not counted on its bytes, nor wait for its
// rest.
RequestMemory::Reservations::value_type RequestMemory::Entry(size_t to, size_t whole) const {
  if (whole > bound_) return {0, 0};
  return {whole > to ? whole - to : 0, to};
}

// Whether, with free bytes free, the reservations held could each be read
// to its end in turn: those that may take least first, each giving back what
// it counts once ended. Under reservations_mu_.
bool RequestMemory::CanEnd(long long free) const {
  for (const auto& [rest, counted] : held_reservations_) {
    if (rest > 0 && static_cast<long long>(rest) > free) return false;
    free += static_cast<long long>(counted);
  }
  return true;
}

bool RequestMemory::Reserve(size_t from, size_t to, Reservation* r) {
  std::lock_guard lock(reservations_mu_);
  *r = held_reservations_.insert(Entry(to, to));
  size_t now = held_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t others = now - from;
    const size_t after = others + to;
    // A reservation fits within the bound, on top of whatever else is held.
    // Only a request larger than the bound itself is taken beyond it, when
    // nothing else holds memory: such requests are served one at a time.
    const bool alone = others == 0 && reservations_.load(std::memory_order_relaxed) == 0;
    const bool fits =
        after <= bound_ ? CanEnd(static_cast<long long>(bound_ - after)) : to > bound_ && alone;
    if (!fits) {
      held_reservations_.erase(*r);
      return false;
    }
    if (held_.compare_exchange_weak(now, after, std::memory_order_relaxed)) break;
  }
  reservations_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool RequestMemory::Grow(Reservation* r, size_t from, size_t to, size_t whole) {
  std::lock_guard lock(reservations_mu_);
  const Reservations::value_type before = **r;
  held_reservations_.erase(*r);
  *r = held_reservations_.insert(Entry(to, whole));
  size_t now = held_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t others = now - from;
    const size_t after = others + to;
    const bool alone = others == 0 && reservations_.load(std::memory_order_relaxed) == 1;
    const bool fits =
        after <= bound_ ? CanEnd(static_cast<long long>(bound_ - after)) : to > bound_ && alone;
    if (!fits) {
      held_reservations_.erase(*r);
      *r = held_reservations_.insert(before);
      return false;
    }
    if (held_.compare_exchange_weak(now, after, std::memory_order_relaxed)) return true;
  }
}

void RequestMemory::Recount(Reservation* r, size_t from, size_t to, size_t whole) {
  {
    std::lock_guard lock(reservations_mu_);
    held_reservations_.erase(*r);
    *r = held_reservations_.insert(Entry(to, whole));
  }
  Change(from, to);
}

void RequestMemory::EndReservation(Reservation r, size_t held, size_t to) {
  {
    std::lock_guard lock(reservations_mu_);
    held_reservations_.erase(r);
  }
  reservations_.fetch_sub(1, std::memory_order_relaxed);
  Change(held, to);
  if (held == to) Freed();  // others may reserve now
}

bool RequestMemory::MayTake(size_t bytes) {
  std::lock_guard lock(reservations_mu_);
  const size_t now = held_.load(std::memory_order_relaxed);
  if (now >= bound_ || bytes > bound_ - now) return false;
  return CanEnd(static_cast<long long>(bound_ - now - bytes));
}

bool RequestMemory::Take(size_t bytes) {
  std::lock_guard lock(reservations_mu_);
  size_t now = held_.load(std::memory_order_relaxed);
  for (;;) {
    if (now >= bound_ || bytes > bound_ - now) return false;
    if (!CanEnd(static_cast<long long>(bound_ - now - bytes))) return false;
    if (held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) return true;
  }
}

void RequestMemory::Freed() {
  // Under the lock: a listener that is being removed (its server ends) is
  // either called before RemoveListener returns or not at all.
  std::lock_guard lock(mu_);
  for (const auto& [id, l] : listeners_) l();
}

int RequestMemory::AddListener(Listener listener) {
  std::lock_guard lock(mu_);
  const int id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void RequestMemory::RemoveListener(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

RequestMemory& ProcessRequestMemory() {
  static RequestMemory memory(kDefaultMaxHeldBytes);
  return memory;
}

void RecentRate::Begin(int64_t now) {
  *this = RecentRate();
  from_ms_ = mark_ms_ = last_ms_ = now;
}

void RecentRate::Saw(int64_t now, size_t bytes) {
  if (bytes != last_bytes_ && now - last_ms_ >= kRateWindowMs) {
    // The first bytes after a window or more of nothing: the window judged
    // is the last of that quiet.
    from_ms_ = now - kRateWindowMs;
    from_bytes_ = last_bytes_;
    mark_ms_ = now;
    mark_bytes_ = bytes;
  } else if (now - mark_ms_ >= kRateWindowMs) {
    from_ms_ = mark_ms_;
    from_bytes_ = mark_bytes_;
    mark_ms_ = now;
    mark_bytes_ = bytes;
  }
  last_ms_ = now;
  last_bytes_ = bytes;
}

void RecentRate::Skip(int64_t ms) {
  from_ms_ += ms;
  mark_ms_ += ms;
  last_ms_ += ms;
}

double RecentRate::PerSecond(int64_t now, size_t bytes) const {
  if (now - last_ms_ >= kRateWindowMs) return 0;
  // Up to its last bytes (up to now while it has sent only its first), from
  // the mark a window or more before them: what came before it does not
  // count.
  const int64_t end = last_ms_ > from_ms_ ? last_ms_ : now;
  const int64_t span = std::max<int64_t>(end - from_ms_, 1);
  const size_t came = bytes > from_bytes_ ? bytes - from_bytes_ : 0;
  return static_cast<double>(came) * 1000.0 / static_cast<double>(span);
}

void MemoryRule::TurnEnded(MemoryHold& h, const ServeStep& step, bool arriving, bool same,
                           int64_t now) {
  if (!same) {
    h.held_before_ms = 0;
    h.beside_others_before_ms = 0;
  }
  if (arriving) {
    if (!same) h.rate.Begin(now);
    h.rate.Saw(now, step.held);
  }
  // The first bytes of a request are read whatever memory holds, so that
  // small requests are served at the bound (a session's message after DATA
  // begins so).
  h.first_read = !same && arriving && step.expected == 0;
  h.held = step.held;
  h.growth = arriving ? step.growth : RequestReader::kReadStepBytes;
  h.hold_limit_ms = arriving ? step.hold_limit.count() : 0;
  h.hold_while_alone = step.hold_while_alone;
  if (h.reserved && same && step.expected == h.expected) {
    // Within the reservation; what came beyond it (bytes of a next request)
    // counts on top.
    if (step.held > h.counted_bytes) {
      memory_.Recount(&h.reservation_, h.counted_bytes, step.held, h.expected);
      h.counted_bytes = step.held;
    }
  } else {
    Count(h, step.held);
    h.expected = step.expected;
  }
}

// What the next turn of a request with a reservation may read.
size_t MemoryRule::NextRead(const MemoryHold& h) {
  return h.expected > h.held ? std::min(h.growth, h.expected - h.held) : h.growth;
}

// What a reservation covers while others wait for memory: what its client
// sent and, while it sends, what it brings at its recent rate in
// kReservationAheadMs and what its next turn reads; at most its whole size.
size_t MemoryRule::Covered(const MemoryHold& h, int64_t now) const {
  const double rate = h.rate.PerSecond(now, h.held);
  if (rate <= 0 || h.expected <= h.held) return h.held;
  const size_t rest = h.expected - h.held;
  const double ahead = rate * static_cast<double>(kReservationAheadMs) / 1000.0;
  if (ahead >= static_cast<double>(rest)) return h.expected;
  return h.held + std::min(rest, static_cast<size_t>(ahead) + NextRead(h));
}

// Whether requests other than h are held back, on any listener.
bool MemoryRule::OthersHeldBack(const MemoryHold& h) const {
  return memory_.waiting() > (h.held_back ? 1u : 0u);
}

// A request with a reservation needs more for its next turn: it takes its
// whole size while no other is held back, else what it covers, or at least
// its next turn's read, when that fits.
bool MemoryRule::Grow(MemoryHold& h, int64_t now) {
  const size_t turn = h.held + NextRead(h);
  size_t wants[] = {OthersHeldBack(h) ? size_t{0} : h.expected, Covered(h, now), turn};
  for (size_t want : wants) {
    if (want < turn || want <= h.counted_bytes) continue;
    if (!memory_.Grow(&h.reservation_, h.counted_bytes, want, h.expected)) continue;
    h.counted_bytes = want;
    return true;
  }
  return false;
}

bool MemoryRule::MayRead(MemoryHold& h, bool arriving, int64_t now) {
  return Admit(h, arriving, now, false);
}

bool MemoryRule::StartsReading(MemoryHold& h, bool arriving, int64_t now) {
  if (!Admit(h, arriving, now, true)) return false;
  h.first_read = false;
  return true;
}

// Whether the connection may be read now; take: its turn begins, and what
// it may take is counted.
bool MemoryRule::Admit(MemoryHold& h, bool arriving, int64_t now, bool take) {
  if (!arriving || h.first_read) return !take || TakeTurn(h, false);
  if (h.reserved) {
    // Let in before those held back: it grows first.
    return h.counted_bytes >= h.held + NextRead(h) || Grow(h, now);
  }
  const bool reserve = h.expected > h.held;
  if (!reserve && h.growth == 0) return true;
  // Requests held back earlier go first, as memory frees.
  if (!h.held_back && !held_back_.empty()) return false;
  if (reserve) {
    if (!memory_.Reserve(h.counted_bytes, h.expected, &h.reservation_)) return false;
    h.counted_bytes = h.expected;
    h.reserved = true;
    h.in_reserved_ = reserved_.emplace(now, &h);
    return true;
  }
  // The turn may take what it reads and a copy of what it holds.
  return take ? TakeTurn(h, true) : memory_.MayTake(h.growth);
}

// What a turn of a request without a reservation may take counts until the
// turn tells what it holds; checked: only when it fits (else it is always
// read, and false is never returned).
bool MemoryRule::TakeTurn(MemoryHold& h, bool checked) {
  if (h.reserved || h.growth == 0) return true;
  if (!checked) {
    memory_.Change(h.counted_bytes, h.counted_bytes + h.growth);
  } else if (!memory_.Take(h.growth)) {
    return false;
  }
  h.counted_bytes += h.growth;
  h.provisional = h.growth;
  return true;
}

void MemoryRule::Count(MemoryHold& h, size_t bytes) {
  const size_t real = h.counted_bytes - h.provisional;
  if (bytes < real) released_ += real - bytes;
  h.provisional = 0;
  if (h.reserved) {
    memory_.EndReservation(h.reservation_, h.counted_bytes, bytes);
    reserved_.erase(h.in_reserved_);
    h.reserved = false;
  } else {
    memory_.Change(h.counted_bytes, bytes);
  }
  h.counted_bytes = bytes;
}

void MemoryRule::HoldBack(MemoryHold& h, int64_t now) {
  if (h.held_back) return;
  HeldBackChanges(now);
  memory_.Waits(1);
  h.held_back = true;
  h.held_back_ms = now;
  h.beside_others_at_ms = HeldBesideOthersMs(now);
  h.in_held_back_ = held_back_.emplace(now, &h);
}

void MemoryRule::Release(MemoryHold& h, int64_t now) {
  if (!h.held_back) return;
  HeldBackChanges(now);
  held_back_.erase(h.in_held_back_);
  memory_.StopsWaiting(1);
  h.held_back = false;
}

void MemoryRule::ResumeHeldBack(int64_t now,
                                const std::function<void(MemoryHold&, int64_t)>& resumed) {
  // Those let in already grow first; then the others, first come first.
  for (const bool let_in : {true, false}) {
    for (auto it = held_back_.begin(); it != held_back_.end();) {
      MemoryHold& h = *it->second;
      if (h.reserved != let_in) {
        ++it;
        continue;
      }
      if (!MayRead(h, true, now)) {
        // A request that announced its size keeps its place: those behind it
        // that did too wait for it. (Of those let in, any that may grow
        // does: one that takes less may end first.)
        if (!let_in && h.expected > h.held) return;
        ++it;
        continue;
      }
      h.beside_others_before_ms += HeldBesideOthersMs(now) - h.beside_others_at_ms;
      HeldBackChanges(now);
      it = held_back_.erase(it);
      memory_.StopsWaiting(1);
      h.held_back = false;
      const int64_t held = now - h.held_back_ms;
      h.held_before_ms += held;
      // The time it was not read does not count to its client's rate.
      h.rate.Skip(held);
      resumed(h, held);
    }
  }
}

MemoryHold* MemoryRule::HeldBackLongest() const {
  return held_back_.empty() ? nullptr : held_back_.begin()->second;
}

int64_t MemoryRule::HeldBackMs(const MemoryHold& h, int64_t now) const {
  return h.held_before_ms + now - h.held_back_ms;
}

// The clock of the time two requests or more were held back at once.
int64_t MemoryRule::HeldBesideOthersMs(int64_t now) const {
  return beside_others_ms_ + (held_back_.size() >= 2 ? now - held_back_changed_ms_ : 0);
}

// held_back_ is about to change.
void MemoryRule::HeldBackChanges(int64_t now) {
  beside_others_ms_ = HeldBesideOthersMs(now);
  held_back_changed_ms_ = now;
}

// How long the held-back request has waited for memory in all, as its hold
// limit counts it.
int64_t MemoryRule::HeldBackFor(const MemoryHold& h, int64_t now) const {
  if (h.hold_while_alone) {
    return h.beside_others_before_ms + HeldBesideOthersMs(now) - h.beside_others_at_ms;
  }
  return HeldBackMs(h, now);
}

void MemoryRule::TakeBackUnused(int64_t now, const std::function<bool(MemoryHold&)>& may) {
  // Requests held back on another listener wait for the same memory: this
  // server's reservations give back theirs as well, whether or not it holds
  // any request back itself.
  if (memory_.waiting() == 0 || now < next_take_back_ms_) return;
  next_take_back_ms_ = now + kTakeBackLookMs;
  for (const auto& [since, holder] : reserved_) {
    MemoryHold& h = *holder;
    // A reservation is judged once its client has had a window to show its
    // rate.
    if (h.held_back || now - since < kRateWindowMs) continue;
    const size_t covered = Covered(h, now);
    if (covered >= h.counted_bytes || !may(h)) continue;
    // It holds what it covers, and grows again as its client sends.
    memory_.Recount(&h.reservation_, h.counted_bytes, covered, h.expected);
    h.counted_bytes = covered;
  }
}

std::vector<MemoryHold*> MemoryRule::PastHoldLimit(int64_t now, int64_t cap_ms) {
  std::vector<MemoryHold*> told;
  for (auto it = held_back_.begin(); it != held_back_.end();) {
    MemoryHold& h = *it->second;
    ++it;
    // One let in is not told for a wait to grow: its client goes on.
    if (h.hold_limit_ms <= 0 || h.reserved) continue;
    if (h.hold_while_alone && h.counted_bytes <= kSmallHoldBytes) continue;
    const int64_t limit = cap_ms > 0 ? std::min(h.hold_limit_ms, cap_ms) : h.hold_limit_ms;
    if (HeldBackFor(h, now) < limit) continue;
    told.push_back(&h);
  }
  for (MemoryHold* h : told) Release(*h, now);
  return told;
}

void MemoryRule::ReturnPages(bool serving, int64_t now) {
  if (serving) {
    served_since_return_ = true;
    last_busy_ms_ = now;
  }
  const bool quiet = served_since_return_ && !serving && memory_.held() == 0 &&
                     now - last_busy_ms_ >= kQuietReturnMs;
  if (!quiet &&
      released_ < (memory_.held() == 0 ? kReturnMemoryWhenNoneHeld : kReturnMemoryAfterBytes)) {
    return;
  }
  released_ = 0;
  if (quiet) served_since_return_ = false;
  platform::ReturnFreePages();
}

}  // namespace gw
