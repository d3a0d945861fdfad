#include "relay/external/retrieval_code_guard.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

constexpr int64_t kPurgeEveryMs = 60 * 1000;
// Numbers of exactly six digits have a slot each; other lookup names share
// the slots above them by hash.
constexpr uint32_t kSixDigitNumbers = 1000000;

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The slot of a number: its lookup name (the last six characters, compared
// without regard to case, as the store's files are found).
uint32_t NumberIndex(std::string_view number, size_t slots) {
  if (number.size() > 6) number = number.substr(number.size() - 6);
  if (number.size() == 6 &&
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t value = 0;
    for (const char c : number) value = value * 10 + static_cast<uint32_t>(c - '0');
    return value;
  }
  std::string folded(number);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kSixDigitNumbers + static_cast<uint32_t>(Fnv1a(folded) % (slots - kSixDigitNumbers));
}

// An IPv4 address as its 32 bits; any other text by hash, above them.
uint64_t AddressKey(std::string_view peer) {
  if (const std::optional<uint32_t> v4 = platform::ParseIPv4(peer)) return *v4;
  return (uint64_t{1} << 32) | (Fnv1a(peer) & 0xFFFFFFFFu);
}

uint64_t LaneKey(uint64_t address, uint32_t number) {
  return (address << 21) | number;
}

uint32_t NumberOfLane(uint64_t key) {
  return static_cast<uint32_t>(key & ((uint64_t{1} << 21) - 1));
}

}  // namespace

RetrievalCodeGuard::RetrievalCodeGuard() : epoch_ms_(platform::MonotonicMs()) {}

RetrievalCodeGuard::~RetrievalCodeGuard() = default;

std::chrono::seconds RetrievalCodeGuard::WaitAfterWrong(unsigned own, unsigned all) {
  unsigned k = own <= kRetrievalCheapWrongTries ? own : std::max(own, all);
  k = std::clamp(k, 1u, kRetrievalMaxExponent);
  return std::chrono::seconds(int64_t{1} << (k - 1));
}

size_t RetrievalCodeGuard::Lanes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lanes_.size();
}

RetrievalCodeGuard::Number& RetrievalCodeGuard::NumberAt(uint32_t index) {
  std::unique_ptr<Number[]>& chunk = chunks_[index / kChunkSlots];
  if (!chunk) chunk = std::make_unique<Number[]>(kChunkSlots);
  return chunk[index % kChunkSlots];
}

uint32_t RetrievalCodeGuard::Seconds(int64_t ms) const {
  const int64_t s = std::max<int64_t>(ms - epoch_ms_, 0) / 1000 + 1;
  return static_cast<uint32_t>(std::min<int64_t>(s, std::numeric_limits<uint32_t>::max()));
}

int64_t RetrievalCodeGuard::Ms(uint32_t seconds) const {
  return seconds == 0 ? 0 : epoch_ms_ + (int64_t{seconds} - 1) * 1000;
}

void RetrievalCodeGuard::PurgeLanes(int64_t now, int64_t retention_ms) {
  if (last_purge_ms_ != 0 && now - last_purge_ms_ < kPurgeEveryMs) return;
  last_purge_ms_ = now;
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    if (now - it->second.last_ms <= retention_ms) {
      ++it;
      continue;
    }
    Number& n = NumberAt(NumberOfLane(it->first));
    if (n.lanes > 0) --n.lanes;
    it = lanes_.erase(it);
  }
}

RetrievalCodeGuard::Outcome RetrievalCodeGuard::Try(std::string_view peer, std::string_view number,
                                                    std::chrono::seconds retention,
                                                    const std::function<bool()>& check) {
  const int64_t retention_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(retention).count();
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = platform::MonotonicMs();
  const uint32_t index = NumberIndex(number, kNumberSlots);
  Number& n = NumberAt(index);
  if (n.last_wrong != 0 && now - Ms(n.last_wrong) > retention_ms) {
    // Nothing wrong for the retention: what it counted is gone from the
    // store too. (Its lanes go when they are found or purged.)
    const uint8_t lanes = n.lanes;
    n = Number{};
    n.lanes = lanes;
  }
  const uint64_t key = LaneKey(AddressKey(peer), index);
  auto lane = lanes_.find(key);
  if (lane != lanes_.end() && now - lane->second.last_ms > retention_ms) {
    if (n.lanes > 0) --n.lanes;
    lanes_.erase(lane);
    lane = lanes_.end();
  }
  bool fresh = false;
  int64_t free_at = 0;
  if (lane != lanes_.end()) {
    free_at = lane->second.next_ms;
  } else {
    if (n.lanes >= kRetrievalLanesPerNumber || lanes_.size() >= kRetrievalLanesMax) {
      PurgeLanes(now, retention_ms);
    }
    fresh = n.lanes < kRetrievalLanesPerNumber && lanes_.size() < kRetrievalLanesMax;
    if (!fresh) free_at = Ms(n.shared_next);
  }
  if (now < free_at) {
    const std::chrono::milliseconds wait(free_at - now);
    return {wait <= kRetrievalHoldMax ? Verdict::kWait : Verdict::kLater, wait};
  }
  if (check()) return {Verdict::kRight, {}};

  if (n.wrong < std::numeric_limits<uint16_t>::max()) ++n.wrong;
  n.last_wrong = Seconds(now);
  auto wait_ms = [](unsigned own, unsigned all) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WaitAfterWrong(own, all)).count();
  };
  if (lane != lanes_.end() || fresh) {
    if (fresh) {
      lane = lanes_.emplace(key, Lane{}).first;
      ++n.lanes;
    }
    Lane& l = lane->second;
    if (l.wrong < std::numeric_limits<uint32_t>::max()) ++l.wrong;
    l.last_ms = now;
    l.next_ms = now + wait_ms(l.wrong, n.wrong);
  } else {
    if (n.shared_wrong < std::numeric_limits<uint8_t>::max()) ++n.shared_wrong;
    const int64_t next = now + wait_ms(n.shared_wrong, n.wrong);
    n.shared_next = Seconds(next) + 1;  // never earlier than the wait
  }
  return {Verdict::kWrong, {}};
}

}  // namespace gw
