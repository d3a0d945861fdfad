#include "core/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

using platform::FakeClock;
using platform::ScopedClock;
using std::chrono::minutes;
using std::chrono::seconds;

// The local time zone of the process for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

class RetryTest : public testing_support::SpoolTest {
 protected:
  FakeClock clock_;
  ScopedClock scoped_{&clock_};
};

// The waits after attempts 1, 2, 3, 4 under each set of settings: a message
// last tried at T is not due at T + wait - 1 s and due at T + wait.
TEST_F(RetryTest, SendRetryWaitsFollowTheSettingsAcrossTheClock) {
  struct Case {
    const char* ini;
    std::vector<int64_t> waits;
  };
  const Case cases[] = {
      {"", {0, 30, 60, 90}},
      {"[GORVAN]\r\nRetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\n",
       {120, 240, 360, 480}},
      {"[GORVAN]\r\nRetryDelay=60\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=1\r\n"
       "RetryDelayMax=300\r\n",
       {120, 240, 300, 300}},
      // A present 0 means 0: no delay at all; a multiplier of 0 counts as 1
      // for every attempt.
      {"[GORVAN]\r\nRetryDelay=0\r\n", {0, 0, 0, 0}},
      {"[GORVAN]\r\nRetryDelayMultiplier=0\r\nRetryDelayAfterAttempts=0\r\n", {30, 30, 30, 30}},
      // Empty values take the defaults.
      {"[GORVAN]\r\nRetryDelay=\r\nRetryDelayAfterAttempts=\r\n", {0, 30, 60, 90}},
  };
  for (const Case& c : cases) {
    SetIni(c.ini);
    for (uint32_t count = 1; count <= c.waits.size(); ++count) {
      SCOPED_TRACE(std::string(c.ini) + " attempt " + std::to_string(count));
      const int64_t wait = c.waits[count - 1];
      const platform::LocalTime last = platform::LocalNow();
      EXPECT_EQ(SendRetryWaitSeconds(count), static_cast<uint64_t>(wait));
      if (wait > 0) {
        clock_.Advance(seconds(wait - 1));
        EXPECT_FALSE(IsSendRetryDue(count, last));
        clock_.Advance(seconds(1));
      }
      EXPECT_TRUE(IsSendRetryDue(count, last));
    }
  }
}

TEST_F(RetryTest, UntriedOrUndatedMessagesAreDue) {
  SetIni("[GORVAN]\r\nRetryDelay=100000\r\n");
  const platform::LocalTime now = platform::LocalNow();
  EXPECT_TRUE(IsSendRetryDue(0, now));
  platform::LocalTime no_year = now;
  no_year.year = 0;
  EXPECT_TRUE(IsSendRetryDue(5, no_year));
  EXPECT_FALSE(IsSendRetryDue(5, now));
  // A broken LastRetryTime reads as 1 January 2000: long past.
  EXPECT_TRUE(IsSendRetryDue(5, ParseTimestamp("2024010112")));
}

// No count or setting, however large, makes a message wait longer than
// RetryMaxAge or wraps the arithmetic.
TEST_F(RetryTest, NoHugeCountHoldsAMessageForLong) {
  struct Case {
    const char* ini;
    uint32_t count;
    int64_t longest_wait;  // seconds
  };
  const Case cases[] = {
      {"[GORVAN]\r\nRetryDelay=4294967295\r\nRetryDelayMultiplier=4294967295\r\n"
       "RetryDelayAfterAttempts=0\r\n",
       4294967295u, 1440 * 60},
      {"[GORVAN]\r\nRetryMaxAge=10\r\n", 100000000u, 10 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    SetIni(c.ini);
    const platform::LocalTime last = platform::LocalNow();
    EXPECT_GT(SendRetryWaitSeconds(c.count), static_cast<uint64_t>(c.longest_wait));
    clock_.Advance(seconds(c.longest_wait - 1));
    EXPECT_FALSE(IsSendRetryDue(c.count, last));
    clock_.Advance(seconds(1));
    EXPECT_TRUE(IsSendRetryDue(c.count, last));
  }

  SetIni(
      "[GORVAN]\r\nInitRetryDelay=4294967295\r\nInitRetryDelayMultiplier=4294967295\r\n"
      "InitRetryDelayMax=0\r\n");
  EXPECT_GE(GetInitialRetryTime(4294967295u), platform::UnixSeconds(platform::Now()));
}

// A clock set back, by a few seconds or by a day, neither sends a waiting
// message at once nor holds it until the clock catches up: its wait runs
// from when its last attempt was first seen ahead. In the hour that repeats
// when summer time ends, a last attempt's time is read as the later of its
// two instants unless that is still to come.
TEST_F(RetryTest, AClockSetBackNeitherSkipsNorStretchesTheWait) {
  // United Kingdom time without the time zone files: summer time ends on
  // 25 October 2026 at 02:00, and 01:00 to 02:00 comes twice.
  ScopedTimeZone zone("GMT0BST,M3.5.0/1,M10.5.0");
  SetIni("[GORVAN]\r\nRetryDelay=300\r\n");  // attempt 3: 600 s
  const platform::SystemTime start =
      platform::SystemTime{} + seconds(1792843200);  // 2026-10-24 12:00 UTC
  struct Case {
    const char* what;
    seconds tried;  // from start
    seconds step;   // the clock set back after the attempt
  };
  const Case cases[] = {
      {"a few seconds", seconds(0), seconds(5)},
      {"half an hour", seconds(100), minutes(30)},
      {"a day", seconds(200), std::chrono::hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.Set(start + c.tried);
    const platform::LocalTime last = platform::LocalNow();
    clock_.Set(start + c.tried - c.step);
    EXPECT_FALSE(IsSendRetryDue(3, last));
    clock_.Advance(seconds(599));
    EXPECT_FALSE(IsSendRetryDue(3, last));
    clock_.Advance(seconds(1));
    EXPECT_TRUE(IsSendRetryDue(3, last));
  }

  // 01:30 local, 00:30 UTC in summer time, 01:30 UTC after it ended.
  const platform::SystemTime first = platform::SystemTime{} + seconds(1792888200);
  const platform::LocalTime repeated = platform::ToLocalTime(first);
  ASSERT_EQ(repeated.hour, 1);
  ASSERT_EQ(platform::ToLocalTime(first + std::chrono::hours(1)).hour, 1);
  // Tried in the first 01:30, checked in summer time and after: the wait
  // counts from the earlier instant.
  clock_.Set(first + seconds(599));
  EXPECT_FALSE(IsSendRetryDue(3, repeated));
  clock_.Set(first + seconds(600));
  EXPECT_TRUE(IsSendRetryDue(3, repeated));
  // Once the second 01:30 has come, the attempt may have been made then.
  clock_.Set(first + std::chrono::hours(1) + seconds(599));
  EXPECT_FALSE(IsSendRetryDue(3, repeated));
  clock_.Set(first + std::chrono::hours(1) + seconds(600));
  EXPECT_TRUE(IsSendRetryDue(3, repeated));
}

TEST_F(RetryTest, TimestampsRoundTripAndBrokenOnesReadAsTheYear2000) {
  const platform::LocalTime now = platform::LocalNow();
  const std::string text = FormatLocalTimestamp();
  ASSERT_EQ(text.size(), 14u);
  const platform::LocalTime back = ParseTimestamp(text);
  EXPECT_EQ(back.year, now.year);
  EXPECT_EQ(back.month, now.month);
  EXPECT_EQ(back.day, now.day);
  EXPECT_EQ(back.hour, now.hour);
  EXPECT_EQ(back.minute, now.minute);
  EXPECT_EQ(back.second, now.second);

  const platform::LocalTime extra = ParseTimestamp("20240229235958trailing");
  EXPECT_EQ(FormatLocalTimestamp(extra), "20240229235958");

  for (const char* broken : {"", "202401011200", "2024010112000x", "2024-01-01 12:0"}) {
    SCOPED_TRACE(broken);
    const platform::LocalTime t = ParseTimestamp(broken);
    EXPECT_EQ(FormatLocalTimestamp(t), "20000101000000");
  }
  // Years far outside the clock's range stay ordered instead of wrapping.
  const platform::SystemTime far = platform::FromLocalTime(ParseTimestamp("40480202020406"));
  const platform::SystemTime old = platform::FromLocalTime(ParseTimestamp("10120101000000"));
  EXPECT_GT(far, std::chrono::system_clock::now());
  EXPECT_LT(old, std::chrono::system_clock::now());
}

TEST_F(RetryTest, QueueFilesExpireAfterRetryMaxAge) {
  const std::string q = GetQueueDirectory();
  const std::optional<std::string> file = CreateUniqueFile(q, "req", "[SMS]\r\n");
  ASSERT_TRUE(file);

  // Default 1440 minutes.
  clock_.Advance(minutes(1439));
  EXPECT_FALSE(IsQueueFileExpired(*file));
  clock_.Advance(minutes(2));
  EXPECT_TRUE(IsQueueFileExpired(*file));

  SetIni("[GORVAN]\r\nRetryMaxAge=3000\r\n");
  EXPECT_FALSE(IsQueueFileExpired(*file));
  // The largest age, all 32 bits set (-1 as much as 4294967295 minutes),
  // keeps a message some 8000 years: more than a time in nanoseconds holds.
  for (const char* age : {"4294967295", "-1"}) {
    SetIni(std::string("[GORVAN]\r\nRetryMaxAge=") + age + "\r\n");
    EXPECT_FALSE(IsQueueFileExpired(*file)) << age;
  }

  // 0 makes a message expired at its first failure.
  const std::optional<std::string> fresh = CreateUniqueFile(q, "req", "[SMS]\r\n");
  ASSERT_TRUE(fresh);
  SetIni("[GORVAN]\r\nRetryMaxAge=0\r\n");
  clock_.Advance(seconds(1));
  EXPECT_TRUE(IsQueueFileExpired(*fresh));

  EXPECT_FALSE(IsQueueFileExpired(Path("Q/missing.req")));
}

TEST_F(RetryTest, InitialRetryTimesAfterConnectionFailures) {
  struct Case {
    const char* ini;
    std::vector<int64_t> waits;  // after failures 0, 1, 2, 3, 4, ...
  };
  const Case cases[] = {
      {"", {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 240, 260, 280, 300, 300}},
      {"[GORVAN]\r\nInitRetryDelayMax=50\r\n", {0, 20, 40, 50, 50}},
      {"[GORVAN]\r\nInitRetryDelayMax=0\r\n", {0, 0, 0, 0}},
      {"[GORVAN]\r\nInitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3\r\n", {0, 0, 0, 10, 20}},
      {"[GORVAN]\r\nInitRetryDelay=100\r\nInitRetryDelayMultiplier=2\r\n", {0, 200, 300, 300}},
      {"[GORVAN]\r\nInitRetryDelay=100\r\nInitRetryDelayMultiplier=2\r\nInitRetryDelayMax=0\r\n",
       {0, 200, 400, 600}},
  };
  for (const Case& c : cases) {
    SetIni(c.ini);
    const int64_t now = platform::UnixSeconds(platform::Now());
    for (uint32_t n = 0; n < c.waits.size(); ++n) {
      SCOPED_TRACE(std::string(c.ini) + " failures " + std::to_string(n));
      EXPECT_EQ(GetInitialRetryTime(n) - now, c.waits[n]);
    }
  }
}

TEST(FileTimeArithmetic, AddsSecondsAndMinutesIn100NanosecondUnits) {
  uint64_t t = 5;
  FileTimeAddSeconds(t, 2);
  EXPECT_EQ(t, 20000005u);
  FileTimeAddMinutes(t, 1);
  EXPECT_EQ(t, 620000005u);
}

}  // namespace
}  // namespace gw
