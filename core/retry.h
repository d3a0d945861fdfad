// When a message that could not be sent may be tried again, when a queued
// message has waited too long, and how long a link waits before it connects
// again after failures. Every time goes through the injectable clock, and the
// [GORVAN] retry settings are read at every call, so a change takes effect at
// once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

// Defaults of the retry settings.
inline constexpr uint32_t kDefaultRetryDelay = 30;  // seconds
inline constexpr uint32_t kDefaultRetryDelayMultiplier = 1;
inline constexpr uint32_t kDefaultRetryDelayAfterAttempts = 2;
inline constexpr uint32_t kDefaultRetryMaxAge = 1440;  // minutes
inline constexpr uint32_t kDefaultInitRetryDelayMultiplier = 1;
inline constexpr uint32_t kDefaultInitRetryDelayAfterAttempts = 1;
inline constexpr uint32_t kDefaultInitRetryDelayMax = 300;  // seconds
// Without InitRetryDelay a link waits this many seconds per failure.
inline constexpr uint32_t kSimpleInitRetryStep = 20;

// The current local time as 14 digits YYYYMMDDhhmmss.
std::string FormatLocalTimestamp();
// The same for a given time.
std::string FormatLocalTimestamp(const platform::LocalTime& t);
// A timestamp text back into a local time: from its first 14 characters when
// they are all digits (weekday and milliseconds 0), else 1 January 2000,
// 00:00:00. Characters after the fourteenth are ignored.
platform::LocalTime ParseTimestamp(std::string_view text);

// The wait in seconds after the attempt count, from RetryDelay,
// RetryDelayMultiplier, RetryDelayAfterAttempts and RetryDelayMax.
uint64_t SendRetryWaitSeconds(uint32_t count);
// The attempt count after one more failure: it stays at its top rather than
// wrapping round to a fresh start.
inline uint32_t NextRetryCount(uint32_t count) {
  return count == UINT32_MAX ? count : count + 1;
}
// Whether a message tried count times, last at the local time last, may be
// sent now. Due at once when count is 0 or last has year 0. A last attempt
// that lies ahead of the clock (set back since) has its wait counted from
// when it was first seen so; one of the hour that repeats when summer time
// ends counts from the later of its two readings that is not still to come.
bool IsSendRetryDue(uint32_t count, const platform::LocalTime& last);

// Whether the queue file was created more than RetryMaxAge minutes ago. A file
// whose creation time cannot be read is not expired.
bool IsQueueFileExpired(const std::string& path);

// The Unix time (seconds) before which a link that failed to connect n times
// in a row must not try again.
int64_t GetInitialRetryTime(uint32_t failures);

// FILETIME arithmetic (100-ns units), in place.
void FileTimeAddSeconds(uint64_t& filetime, uint64_t seconds);
void FileTimeAddMinutes(uint64_t& filetime, uint64_t minutes);

}  // namespace gw
