// An account's record in the account file, looked up by name, and the
// reading of its typed values shared by every program that reads or edits
// accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sulmo/sulmo_api.h"

namespace gw {

// Finds an account by name (without regard to case): true with the record
// filled; false when the account file cannot be opened or holds no such name.
bool FindAccountRecord(std::string_view name, SmsAccountRecord& record);

// The message limits of an account (messages a day and a month, of gateway
// accounts, relay users and VASP accounts alike) are unsigned 32-bit numbers:
// 0 follows the defaults, all bits set is no limit. Every interface that
// edits them takes 0 to this.
inline constexpr uint32_t kMessageLimitMax = UINT32_MAX;

// The longest ThrottleSpeed text the record holds.
inline constexpr size_t kThrottleSpeedMax = sizeof(SmsAccountRecord::ThrottleSpeed) - 1;
// What a ThrottleSpeed must be, for the message that refuses another value.
inline constexpr std::string_view kThrottleSpeedRule =
    "a number of messages, or messages/seconds such as 10/2 (whole numbers, 9 characters in all "
    "at most; 0 messages is no limit, 0 seconds is 1), or empty for no limit";
static_assert(kThrottleSpeedMax == 9, "the rule names the record's room");
// The pacing interval the gateway's SMPP server takes from a ThrottleSpeed
// "N" or "N/M" (N messages per M seconds, M being 1 when absent or 0):
// M * 1000 / N milliseconds. nullopt when the text does not begin with a
// digit or N is 0: no limit (the interval in force stays).
std::optional<int64_t> ThrottleSpeedInterval(std::string_view throttle_speed);
// A ThrottleSpeed as typed, "N" or "N/M" (whole numbers, blanks and tabs
// around them allowed), in the form the gateway reads as typed: no blanks, no
// leading zeros; "" for an empty or blank text (no limit). nullopt for any
// other text and for one that does not fit the record (a cut value would be
// another limit).
std::optional<std::string> ThrottleSpeedText(std::string_view text);

}  // namespace gw
