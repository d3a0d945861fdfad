// One clock for every wait and every time of day in the system, so that tests
// can run rules of 30 seconds, 30 minutes or one day in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

using SystemTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

// Broken-down local (or UTC) time with milliseconds.
struct LocalTime {
  int year = 0;     // e.g. 2026
  int month = 0;    // 1..12
  int day = 0;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..60
  int millisecond = 0;
  int weekday = 0;  // 0 = Sunday
  int yearday = 0;  // 0..365
  long utc_offset_seconds = 0;  // local minus UTC
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (what the system calls "now").
  virtual SystemTime Now() = 0;
  // Monotonic milliseconds, for time-outs and intervals.
  virtual int64_t MonotonicMs() = 0;
  // Sleeps for the duration, or until *stop becomes true (checked at least every
  // 100 ms). Returns false when stopped early.
  virtual bool SleepFor(Millis duration, const std::atomic<bool>* stop = nullptr) = 0;
};

// The clock in force; the real one unless a test installed another.
Clock& GetClock();
// Installs a clock (nullptr restores the real one). For tests.
void SetClock(Clock* clock);

// Shorthands through the clock in force.
inline SystemTime Now() { return GetClock().Now(); }
inline int64_t MonotonicMs() { return GetClock().MonotonicMs(); }
inline bool SleepFor(Millis d, const std::atomic<bool>* stop = nullptr) {
  return GetClock().SleepFor(d, stop);
}

LocalTime ToLocalTime(SystemTime t);
LocalTime ToUtcTime(SystemTime t);
inline LocalTime LocalNow() { return ToLocalTime(Now()); }
// Local broken-down time back to a time point (fields as in LocalTime; ms honoured).
SystemTime FromLocalTime(const LocalTime& lt);
// Seconds since 1970 of a time point.
int64_t UnixSeconds(SystemTime t);

// A clock that stands still until moved; sleeping moves it forward at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{} + std::chrono::hours(24 * 365 * 50));
  SystemTime Now() override;
  int64_t MonotonicMs() override;
  bool SleepFor(Millis duration, const std::atomic<bool>* stop = nullptr) override;
  void Advance(Millis d);
  void Set(SystemTime t);

 private:
  std::atomic<int64_t> now_ms_;   // wall clock, ms since epoch
  std::atomic<int64_t> mono_ms_;  // monotonic ms
};

// Installs a clock for the life of the object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { SetClock(c); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
