// Guessing of the MMS-to-SMS link's retrieval codes. A code has four digits:
// whoever knows a recipient's number would find the message within 10,000
// tries, so tries at a number are spaced out, and the wait grows with every
// wrong code given for it, while the number's owner, who has the right code,
// is served at once.
//
// Each client address has a lane of its own at each number (the lookup's
// number: its last six characters). A try is checked only once its lane is
// free; a wrong code then holds the lane for 2^(k-1) seconds, where k is the
// lane's count of wrong codes for the number while that is at most
// kRetrievalCheapWrongTries, and afterwards the larger of it and the count
// of wrong codes given for the number from all addresses together. So:
//   - a right code from an address that gave no wrong code for the number
//     is checked, and answered, at once, whatever other addresses guessed
//     there or at other numbers (phones behind one operator's WAP gateway);
//   - a phone's own typos cost it 1 and 2 seconds (4, 8... after more);
//   - one address guessing at a number gets 12 tries in the first hour, 17
//     in the first day and 21 within the 15 days the store keeps a message
//     (DataRetainDays): a 0.2% chance of finding a four-digit code;
//   - each further address gets three tries within 3 seconds, and its next
//     waits 2^(n-1) seconds for the number's n wrong codes: 20 addresses
//     get 60 tries in all (0.6%), and nothing more within the retention;
//   - a number keeps lanes for kRetrievalLanesPerNumber addresses; further
//     addresses share one more lane, so that any number of addresses get at
//     most 99 tries (1%).
// A lane waiting up to kRetrievalHoldMax is waited for (the try is checked
// then); a longer wait is answered "try again later" at once, unchecked.
// Counts are kept for the retention from the last wrong code they hold.
// Memory is bounded: a fixed table of numbers (filled as it is used) and at
// most kRetrievalLanesMax lanes; when they are all taken, a new address
// shares the number's shared lane.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace gw {

inline constexpr unsigned kRetrievalCheapWrongTries = 2;
inline constexpr size_t kRetrievalLanesPerNumber = 32;
inline constexpr size_t kRetrievalLanesMax = 65536;
inline constexpr std::chrono::seconds kRetrievalHoldMax{10};
// The longest wait of a lane: 2^(kRetrievalMaxExponent - 1) seconds.
inline constexpr unsigned kRetrievalMaxExponent = 31;

class RetrievalCodeGuard {
 public:
  enum class Verdict {
    kRight,  // checked: the code is right
    kWrong,  // checked: the code is wrong (counted)
    kWait,   // not checked: try again after wait (at most kRetrievalHoldMax)
    kLater,  // not checked: the lane waits longer
  };
  struct Outcome {
    Verdict verdict = Verdict::kRight;
    std::chrono::milliseconds wait{0};
  };

  RetrievalCodeGuard();
  ~RetrievalCodeGuard();
  RetrievalCodeGuard(const RetrievalCodeGuard&) = delete;
  RetrievalCodeGuard& operator=(const RetrievalCodeGuard&) = delete;

  // A try of the code for number from the client address peer: when its
  // lane is free, check() says whether the code is right (run under the
  // guard's lock, so that tries of one lane are checked one at a time).
  // retention: how long counts are kept after their last wrong code.
  Outcome Try(std::string_view peer, std::string_view number, std::chrono::seconds retention,
              const std::function<bool()>& check);

  // The seconds a lane waits after a wrong code: its own count of wrong
  // codes and the number's count from all addresses.
  static std::chrono::seconds WaitAfterWrong(unsigned own, unsigned all);
  // Lanes held (for the tests).
  size_t Lanes() const;

 private:
  // One number's counts (12 octets; seconds on the guard's clock, 0: none).
  struct Number {
    uint32_t last_wrong = 0;   // its last wrong code
    uint32_t shared_next = 0;  // its shared lane is free from then on
    uint16_t wrong = 0;        // wrong codes from all addresses
    uint8_t shared_wrong = 0;  // wrong codes in its shared lane
    uint8_t lanes = 0;         // lanes of its own held
  };
  struct Lane {
    int64_t next_ms = 0;  // free from then on
    int64_t last_ms = 0;  // its last wrong code
    uint32_t wrong = 0;
  };
  static constexpr size_t kNumberSlots = size_t{1} << 20;
  static constexpr size_t kChunkSlots = 4096;

  Number& NumberAt(uint32_t index);
  uint32_t Seconds(int64_t ms) const;
  int64_t Ms(uint32_t seconds) const;
  // Removes lanes unused for the retention (at most once a minute).
  void PurgeLanes(int64_t now, int64_t retention_ms);

  mutable std::mutex mu_;
  const int64_t epoch_ms_;
  std::array<std::unique_ptr<Number[]>, kNumberSlots / kChunkSlots> chunks_;
  std::unordered_map<uint64_t, Lane> lanes_;
  int64_t last_purge_ms_ = 0;
};

}  // namespace gw
