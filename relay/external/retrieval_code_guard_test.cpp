#include "relay/external/retrieval_code_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/clock.h"

namespace gw {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = RetrievalCodeGuard::Verdict;

constexpr seconds kRetention = days(15);

class RetrievalCodeGuardTest : public ::testing::Test {
 protected:
  Verdict Try(const std::string& peer, const std::string& number, bool right,
              milliseconds* wait = nullptr) {
    const RetrievalCodeGuard::Outcome o =
        guard_->Try(peer, number, kRetention, [right] { return right; });
    if (wait) *wait = o.wait;
    return o.verdict;
  }

  // Guessers at one number from `addresses` addresses, each trying a wrong
  // code again as soon as its lane lets it (or, told to try later, when the
  // wait it was told is over): how many codes were checked within `span`.
  int CheckedGuesses(int addresses, milliseconds span, const std::string& number = "700123") {
    using Event = std::pair<int64_t, int>;  // when, which address
    std::priority_queue<Event, std::vector<Event>, std::greater<>> due;
    const int64_t start = platform::MonotonicMs();
    for (int a = 0; a < addresses; ++a) due.emplace(start, a);
    int checked = 0;
    while (!due.empty() && due.top().first - start <= span.count()) {
      const auto [when, a] = due.top();
      due.pop();
      clock_.Advance(milliseconds(when - platform::MonotonicMs()));
      const std::string peer = "10." + std::to_string(a / 65536) + "." +
                               std::to_string(a / 256 % 256) + "." + std::to_string(a % 256);
      milliseconds wait{0};
      if (Try(peer, number, false, &wait) == Verdict::kWrong) {
        ++checked;
        due.emplace(when, a);
      } else {
        due.emplace(when + wait.count(), a);
      }
    }
    return checked;
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::unique_ptr<RetrievalCodeGuard> guard_ = std::make_unique<RetrievalCodeGuard>();
};

// Guesses at one number, however they are spread over addresses, stay so
// few within the 15 days the store keeps a message that a four-digit code
// is found with a chance of 1% at most.
TEST_F(RetrievalCodeGuardTest, GuessesAtOneNumberStayFewWithinTheRetention) {
  const struct {
    int addresses;
    milliseconds span;
    int checked;
  } cases[] = {
      {1, hours(1), 12},    {1, days(1), 17},     {1, kRetention, 21},    {20, hours(1), 60},
      {20, kRetention, 60}, {32, kRetention, 96}, {1000, kRetention, 99},
  };
  for (const auto& c : cases) {
    guard_ = std::make_unique<RetrievalCodeGuard>();
    EXPECT_EQ(CheckedGuesses(c.addresses, c.span), c.checked)
        << c.addresses << " addresses, " << c.span.count() / 1000 << " s";
  }
  // Whatever the count, the wait stays within its bound.
  EXPECT_EQ(RetrievalCodeGuard::WaitAfterWrong(2, 99), seconds(2));
  EXPECT_EQ(RetrievalCodeGuard::WaitAfterWrong(3, 4), seconds(8));
  EXPECT_EQ(RetrievalCodeGuard::WaitAfterWrong(0xFFFFFFFFu, 0xFFFFFFFFu),
            seconds(int64_t{1} << (kRetrievalMaxExponent - 1)));
}

// The number's owner comes in with the right code at once: after twenty
// addresses have guessed at the number, and behind an operator's WAP
// gateway whose other phones mistyped their own codes. A code that waits is
// not checked meanwhile, right or wrong.
TEST_F(RetrievalCodeGuardTest, RightCodeOfAnotherAddressOrNumberIsCheckedAtOnce) {
  EXPECT_EQ(CheckedGuesses(20, hours(1), "700123"), 60);
  EXPECT_EQ(Try("192.0.2.7", "700123", true), Verdict::kRight);
  for (int phone = 0; phone < 200; ++phone) {
    EXPECT_EQ(Try("198.51.100.1", std::to_string(800000 + phone), false), Verdict::kWrong);
  }
  EXPECT_EQ(Try("198.51.100.1", "900001", true), Verdict::kRight);
  // A guesser's lane is closed for the retention, even to the right code,
  // which is not looked at.
  bool looked = false;
  const RetrievalCodeGuard::Outcome o = guard_->Try("10.0.0.3", "700123", kRetention, [&] {
    looked = true;
    return true;
  });
  EXPECT_EQ(o.verdict, Verdict::kLater);
  EXPECT_GE(o.wait, days(30));
  EXPECT_FALSE(looked);
}

// A phone's typos cost it a second, then two, then four: the code it then
// gets right is checked after that wait. Any spelling of the number that
// ends in the same six characters meets the same counts.
TEST_F(RetrievalCodeGuardTest, OwnersTyposAreWaitedOutThenTheRightCodeIsChecked) {
  const std::string phone = "203.0.113.9";
  milliseconds wait{0};
  EXPECT_EQ(Try(phone, "447700123456", false), Verdict::kWrong);
  EXPECT_EQ(Try(phone, "+447700123456", true, &wait), Verdict::kWait);
  EXPECT_EQ(wait, seconds(1));
  clock_.Advance(wait);
  EXPECT_EQ(Try(phone, "123456", false), Verdict::kWrong);
  EXPECT_EQ(Try(phone, "00447700123456", true, &wait), Verdict::kWait);
  EXPECT_EQ(wait, seconds(2));
  clock_.Advance(wait);
  EXPECT_EQ(Try(phone, "123456", false), Verdict::kWrong);
  EXPECT_EQ(Try(phone, "123456", true, &wait), Verdict::kWait);
  EXPECT_EQ(wait, seconds(4));
  clock_.Advance(wait);
  EXPECT_EQ(Try(phone, "123456", true), Verdict::kRight);
  // Past the hold the try is answered later.
  for (seconds w : {seconds(8), seconds(16)}) {
    EXPECT_EQ(Try(phone, "123456", false), Verdict::kWrong);
    const Verdict v = Try(phone, "123456", true, &wait);
    EXPECT_EQ(wait, w);
    EXPECT_EQ(v, w <= kRetrievalHoldMax ? Verdict::kWait : Verdict::kLater);
    clock_.Advance(wait);
  }
}

// Counts are kept for the retention after their last wrong code, then
// forgotten; the lanes are bounded however many addresses and numbers are
// tried, and a new address then still gets its number's right code at once.
TEST_F(RetrievalCodeGuardTest, CountsEndWithTheRetentionAndLanesAreBounded) {
  EXPECT_EQ(CheckedGuesses(20, hours(1)), 60);
  clock_.Advance(kRetention + seconds(1));
  EXPECT_EQ(CheckedGuesses(20, hours(1)), 60);

  guard_ = std::make_unique<RetrievalCodeGuard>();
  for (size_t i = 0; i < kRetrievalLanesMax; ++i) {
    const std::string peer =
        "10.9." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(Try(peer, std::to_string(200000 + i % 4096), false), Verdict::kWrong);
  }
  EXPECT_EQ(guard_->Lanes(), kRetrievalLanesMax);
  EXPECT_EQ(Try("192.0.2.200", "555555", true), Verdict::kRight);
  EXPECT_EQ(Try("192.0.2.200", "555555", false), Verdict::kWrong);
  EXPECT_EQ(guard_->Lanes(), kRetrievalLanesMax);
}

}  // namespace
}  // namespace gw
