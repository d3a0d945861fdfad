#include "platform/os/clock.h"

#include <algorithm>
#include <ctime>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  int64_t MonotonicMs() override {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool SleepFor(Millis duration, const std::atomic<bool>* stop) override {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
      if (stop && stop->load()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= end) return true;
      auto step = std::min<std::chrono::steady_clock::duration>(end - now, Millis(100));
      std::this_thread::sleep_for(step);
    }
  }
};

RealClock g_real_clock;
std::atomic<Clock*> g_clock{&g_real_clock};

LocalTime FromTm(const std::tm& tm, int ms) {
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.millisecond = ms;
  lt.weekday = tm.tm_wday;
  lt.yearday = tm.tm_yday;
  lt.utc_offset_seconds = tm.tm_gmtoff;
  return lt;
}

void Split(SystemTime t, std::time_t* secs, int* ms) {
  int64_t total = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  int64_t s = total / 1000;
  int64_t rem = total % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  *secs = static_cast<std::time_t>(s);
  *ms = static_cast<int>(rem);
}

}  // namespace

Clock& GetClock() { return *g_clock.load(); }
void SetClock(Clock* clock) { g_clock.store(clock ? clock : &g_real_clock); }

LocalTime ToLocalTime(SystemTime t) {
  std::time_t secs;
  int ms;
  Split(t, &secs, &ms);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FromTm(tm, ms);
}

LocalTime ToUtcTime(SystemTime t) {
  std::time_t secs;
  int ms;
  Split(t, &secs, &ms);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return FromTm(tm, ms);
}

SystemTime FromLocalTime(const LocalTime& lt) {
  std::tm tm{};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  // Times read from files can name any year: keep them within the ~292 years
  // around 1970 that the clock's nanosecond count holds.
  constexpr std::time_t kLimit = 9'000'000'000;
  secs = std::clamp<std::time_t>(secs, -kLimit, kLimit);
  return std::chrono::system_clock::from_time_t(secs) + Millis(lt.millisecond);
}

int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

FakeClock::FakeClock(SystemTime start)
    : now_ms_(std::chrono::duration_cast<Millis>(start.time_since_epoch()).count()),
      mono_ms_(1000000) {}

SystemTime FakeClock::Now() { return SystemTime{} + Millis(now_ms_.load()); }
int64_t FakeClock::MonotonicMs() { return mono_ms_.load(); }

bool FakeClock::SleepFor(Millis duration, const std::atomic<bool>* stop) {
  if (stop && stop->load()) return false;
  Advance(duration);
  // Give other threads real time to run, as a real sleep would: a loop that
  // waits for another thread to let go of something must not run out of fake
  // time before that thread has had a chance.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return !(stop && stop->load());
}

void FakeClock::Advance(Millis d) {
  now_ms_ += d.count();
  mono_ms_ += d.count();
}

void FakeClock::Set(SystemTime t) {
  int64_t target = std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
  int64_t old = now_ms_.exchange(target);
  if (target > old) mono_ms_ += target - old;
}

}  // namespace platform
