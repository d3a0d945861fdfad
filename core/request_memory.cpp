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

bool RequestMemory::Reserve(size_t from, size_t to) {
  size_t now = held_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t others = now - from;
    const size_t after = others + to;
    // A reservation fits within the bound, on top of whatever else is held.
    // Only a request larger than the bound itself is taken beyond it, when
    // nothing else holds memory: such requests are served one at a time.
    const bool alone = others == 0 && reservations_.load(std::memory_order_relaxed) == 0;
    if (after > bound_ && !(to > bound_ && alone)) return false;
    if (held_.compare_exchange_weak(now, after, std::memory_order_relaxed)) break;
  }
  reservations_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void RequestMemory::EndReservation(size_t held, size_t to) {
  reservations_.fetch_sub(1, std::memory_order_relaxed);
  Change(held, to);
  if (held == to) Freed();  // others may reserve now
}

void RequestMemory::Freed() {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (const Listener& l : listeners) l();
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

void MemoryRule::TurnEnded(MemoryHold& h, const ServeStep& step, bool arriving, bool same,
                           int64_t now) {
  if (!same) {
    h.held_before_ms = 0;
    h.beside_others_before_ms = 0;
    h.gave_back = false;
  }
  // The first bytes of a request are read whatever memory holds, so that
  // small requests are served at the bound (a session's message after DATA
  // begins so).
  h.first_read = !same && arriving && step.expected == 0;
  const size_t before = h.held;
  h.held = step.held;
  h.growth = arriving ? step.growth : RequestReader::kReadStepBytes;
  h.hold_limit_ms = arriving ? step.hold_limit.count() : 0;
  h.hold_while_alone = step.hold_while_alone;
  if (h.reserved && same && step.expected == h.expected) {
    // Within the reservation; what came beyond it (bytes of a next request)
    // counts on top.
    if (step.held > h.counted_bytes) {
      memory_.Change(h.counted_bytes, step.held);
      h.counted_bytes = step.held;
    }
    Fed(h, before, now);
  } else {
    Count(h, step.held);
    h.expected = step.expected;
  }
}

// A turn of a request with a reservation ended with held bytes (before:
// before the turn): when its client last sent, and, once a window has
// passed, whether it brought less than the floor over it.
void MemoryRule::Fed(MemoryHold& h, size_t before, int64_t now) {
  if (h.held > before) h.fed_ms = now;
  const int64_t elapsed = now - h.window_ms;
  if (elapsed < kReservationWindowMs) return;
  const size_t came = h.held > h.window_held ? h.held - h.window_held : 0;
  h.below_floor = static_cast<double>(came) * 1000.0 <
                  static_cast<double>(kFloorBytesPerSecond) * static_cast<double>(elapsed);
  h.window_ms = now;
  h.window_held = h.held;
}

bool MemoryRule::Unused(const MemoryHold& h, int64_t now) const {
  return now - h.fed_ms >= kReservationIdleMs || h.below_floor;
}

bool MemoryRule::MayRead(MemoryHold& h, bool arriving, int64_t now) {
  if (!arriving || h.reserved || h.first_read) return true;
  const bool reserve = h.expected > h.held;
  if (!reserve && h.growth == 0) return true;
  // Requests held back earlier go first, as memory frees.
  if (!h.held_back && !held_back_.empty()) return false;
  if (reserve) {
    if (!memory_.Reserve(h.counted_bytes, h.expected)) return false;
    h.counted_bytes = h.expected;
    h.reserved = true;
    h.gave_back = false;
    h.in_reserved_ = reserved_.emplace(now, &h);
    h.fed_ms = now;
    h.window_ms = now;
    h.window_held = h.held;
    h.below_floor = false;
    return true;
  }
  // The turn may take what it reads and a copy of what it holds.
  const size_t held = memory_.held();
  return held < memory_.bound() && h.growth <= memory_.bound() - held;
}

void MemoryRule::StartsReading(MemoryHold& h) {
  h.first_read = false;
  if (h.reserved || h.growth == 0) return;
  memory_.Change(h.counted_bytes, h.counted_bytes + h.growth);
  h.counted_bytes += h.growth;
  h.provisional = h.growth;
}

void MemoryRule::Count(MemoryHold& h, size_t bytes) {
  const size_t real = h.counted_bytes - h.provisional;
  if (bytes < real) released_ += real - bytes;
  h.provisional = 0;
  if (h.reserved) {
    memory_.EndReservation(h.counted_bytes, bytes);
    reserved_.erase(h.in_reserved_);
    h.reserved = false;
  } else {
    memory_.Change(h.counted_bytes, bytes);
  }
  h.counted_bytes = bytes;
}

void MemoryRule::HoldBack(MemoryHold& h, int64_t now) {
  HeldBackChanges(now);
  h.held_back = true;
  h.held_back_ms = now;
  h.beside_others_at_ms = HeldBesideOthersMs(now);
  h.in_held_back_ = held_back_.emplace(now, &h);
}

void MemoryRule::Release(MemoryHold& h, int64_t now) {
  if (!h.held_back) return;
  HeldBackChanges(now);
  held_back_.erase(h.in_held_back_);
  h.held_back = false;
}

void MemoryRule::ResumeHeldBack(int64_t now,
                                const std::function<void(MemoryHold&, int64_t)>& resumed) {
  for (auto it = held_back_.begin(); it != held_back_.end();) {
    MemoryHold& h = *it->second;
    if (!MayRead(h, true, now)) {
      // A request that announced its size keeps its place: those behind it
      // that did too wait for it.
      if (h.expected > h.held) return;
      ++it;
      continue;
    }
    h.beside_others_before_ms += HeldBesideOthersMs(now) - h.beside_others_at_ms;
    HeldBackChanges(now);
    it = held_back_.erase(it);
    h.held_back = false;
    const int64_t held = now - h.held_back_ms;
    h.held_before_ms += held;
    resumed(h, held);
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
  if (held_back_.empty() || now < next_take_back_ms_) return;
  next_take_back_ms_ = now + kTakeBackLookMs;
  for (auto it = reserved_.begin(); it != reserved_.end();) {
    MemoryHold& h = *it->second;
    ++it;
    if (h.held_back || !Unused(h, now) || !may(h)) continue;
    // It holds what its client sent, and waits for more without a turn of
    // its own: once more comes, it takes its place behind those held back.
    Count(h, h.held);
    h.gave_back = true;
  }
}

std::vector<MemoryHold*> MemoryRule::PastHoldLimit(int64_t now, int64_t cap_ms) {
  std::vector<MemoryHold*> told;
  for (auto it = held_back_.begin(); it != held_back_.end();) {
    MemoryHold& h = *it->second;
    ++it;
    if (h.hold_limit_ms <= 0 || h.gave_back) continue;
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
