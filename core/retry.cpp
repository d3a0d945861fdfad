#include "core/retry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/gateway_settings.h"
#include "core/ini.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/file_time.h"

namespace gw {
namespace {

constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// A [GORVAN] number, kept in 32 bits unsigned (-1 is 4294967295): nullopt
// when the key is absent or empty, or when its value is no number (reported
// as unusable); otherwise the number.
std::optional<uint32_t> RetrySetting(std::string_view key, std::string_view used = "its default") {
  constexpr long kNone = -1;
  const long value = GatewayNumberSetting("GORVAN", key, NumberReading::Unsigned32(), kNone, used);
  if (value == kNone) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t RetrySetting(std::string_view key, uint32_t def) {
  return RetrySetting(key, std::to_string(def)).value_or(def);
}

// (multiplier x (n - threshold), or 1 when multiplier is 0) x delay, held to
// max when max is non-zero; 0 while n has not passed the threshold.
uint64_t ScheduledWait(uint32_t n, uint32_t delay, uint32_t multiplier, uint32_t after,
                       uint32_t max) {
  const uint32_t threshold = after != 0 ? after - 1 : 0;
  if (n <= threshold) return 0;
  const uint64_t factor = multiplier == 0 ? 1 : uint64_t{multiplier} * (n - threshold);
  // Any count and settings: a product past 64 bits stays at the largest wait.
  uint64_t wait = delay != 0 && factor > UINT64_MAX / delay ? UINT64_MAX : factor * delay;
  if (max != 0 && max < wait) wait = max;
  return wait;
}

bool SameLocalTime(const platform::LocalTime& a, const platform::LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// Last attempts that lay ahead of the clock when a message was checked (the
// clock was set back since): the time of each (Unix seconds) and when it was
// first seen ahead. Kept until a day after the attempt's own time has passed
// too (no wait is longer than RetryMaxAge, a day by default), and forgotten
// all at once should a clock set back far bring more of them than this.
constexpr size_t kMaxAttemptsSeenAhead = 65536;
constexpr int64_t kAttemptSeenAheadKeptSeconds = 24 * 60 * 60;

// When the wait after an attempt made at tried begins: when it was first
// seen ahead of the clock, if it was, else tried itself.
platform::SystemTime WaitStart(platform::SystemTime tried, platform::SystemTime now) {
  struct SeenAhead {
    std::mutex mu;
    std::map<int64_t, platform::SystemTime> times;
  };
  static SeenAhead* state = new SeenAhead;  // used until the process ends
  std::map<int64_t, platform::SystemTime>& seen = state->times;
  const int64_t key = platform::UnixSeconds(tried);
  std::lock_guard<std::mutex> lock(state->mu);
  if (tried <= now) {
    if (seen.empty()) return tried;
    const int64_t horizon = platform::UnixSeconds(now) - kAttemptSeenAheadKeptSeconds;
    while (!seen.empty() && seen.begin()->first < horizon) seen.erase(seen.begin());
    const auto it = seen.find(key);
    return it == seen.end() ? tried : std::min(tried, it->second);
  }
  if (seen.size() >= kMaxAttemptsSeenAhead) seen.clear();
  auto [it, added] = seen.emplace(key, now);
  // Set back once more meanwhile: the wait begins again now.
  if (!added && it->second > now) it->second = now;
  return it->second;
}

}  // namespace

std::string FormatLocalTimestamp(const platform::LocalTime& t) {
  return StringPrintf("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
}

std::string FormatLocalTimestamp() {
  return FormatLocalTimestamp(platform::LocalNow());
}

platform::LocalTime ParseTimestamp(std::string_view text) {
  platform::LocalTime t;
  bool digits = text.size() >= 14 && std::all_of(text.begin(), text.begin() + 14,
                                                 [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    t.year = 2000;
    t.month = 1;
    t.day = 1;
    return t;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  t.year = num(0, 4);
  t.month = num(4, 2);
  t.day = num(6, 2);
  t.hour = num(8, 2);
  t.minute = num(10, 2);
  t.second = num(12, 2);
  return t;
}

uint64_t SendRetryWaitSeconds(uint32_t count) {
  return ScheduledWait(count, RetrySetting("RetryDelay", kDefaultRetryDelay),
                       RetrySetting("RetryDelayMultiplier", kDefaultRetryDelayMultiplier),
                       RetrySetting("RetryDelayAfterAttempts", kDefaultRetryDelayAfterAttempts),
                       RetrySetting("RetryDelayMax", 0));
}

bool IsSendRetryDue(uint32_t count, const platform::LocalTime& last) {
  if (count == 0 || last.year == 0) return true;
  platform::LocalTime start = last;
  start.millisecond = 0;
  const platform::SystemTime now = platform::Now();
  platform::SystemTime tried = platform::FromLocalTime(start);
  // A local time of the hour that repeats when summer time ends names two
  // instants: the attempt was made at the later one, unless that is still to
  // come.
  for (const std::chrono::hours shift : {std::chrono::hours(1), std::chrono::hours(-1)}) {
    if (!SameLocalTime(platform::ToLocalTime(tried + shift), start)) continue;
    const platform::SystemTime later = std::max(tried, tried + shift);
    const platform::SystemTime earlier = std::min(tried, tried + shift);
    tried = later <= now ? later : earlier;
    break;
  }
  // A last attempt ahead of now means the clock was set back since (a
  // correction of a few seconds, or more): its wait counts from when it was
  // first seen so, neither skipped nor stretched by the step.
  tried = WaitStart(tried, now);
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - tried).count();
  uint64_t wait = SendRetryWaitSeconds(count);
  // Nor does a message wait longer for its next attempt than it may stay in
  // the queue at all: a RetryCount from a damaged or foreign queue file must
  // not hold it for years.
  const uint64_t max_age_seconds = uint64_t{RetrySetting("RetryMaxAge", kDefaultRetryMaxAge)} * 60;
  if (max_age_seconds != 0) wait = std::min(wait, max_age_seconds);
  return static_cast<uint64_t>(elapsed) >= wait;
}

bool IsQueueFileExpired(const std::string& path) {
  const std::optional<platform::SystemTime> created = platform::GetFileCreationTime(path);
  if (!created) return false;
  const uint32_t max_age = RetrySetting("RetryMaxAge", kDefaultRetryMaxAge);
  // Compared in whole minutes and what is left of one: the largest age, some
  // 8000 years, is past what a time in nanoseconds holds.
  const auto waited = platform::Now() - *created;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waited);
  if (minutes.count() != int64_t{max_age}) return minutes.count() > int64_t{max_age};
  return waited > minutes;
}

int64_t GetInitialRetryTime(uint32_t failures) {
  const int64_t now = platform::UnixSeconds(platform::Now());
  if (failures == 0) return now;
  const std::optional<uint32_t> delay = RetrySetting("InitRetryDelay");
  const uint32_t max = RetrySetting("InitRetryDelayMax", kDefaultInitRetryDelayMax);
  if (!delay) {
    return now +
           static_cast<int64_t>(std::min<uint64_t>(max, uint64_t{kSimpleInitRetryStep} * failures));
  }
  const uint64_t wait = ScheduledWait(
      failures, *delay, RetrySetting("InitRetryDelayMultiplier", kDefaultInitRetryDelayMultiplier),
      RetrySetting("InitRetryDelayAfterAttempts", kDefaultInitRetryDelayAfterAttempts), max);
  // Without a maximum the wait may pass what the time can hold.
  const uint64_t room = static_cast<uint64_t>(INT64_MAX - std::max<int64_t>(now, 0));
  return now + static_cast<int64_t>(std::min(wait, room));
}

void FileTimeAddSeconds(uint64_t& filetime, uint64_t seconds) {
  filetime += seconds * kFileTimeUnitsPerSecond;
}

void FileTimeAddMinutes(uint64_t& filetime, uint64_t minutes) {
  FileTimeAddSeconds(filetime, minutes * 60);
}

}  // namespace gw
