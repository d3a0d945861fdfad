// An account's record in the account file, looked up by name, and the checks
// of its values shared by every program that edits accounts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sulmo/sulmo_api.h"

namespace gw {

// Finds an account by name (without regard to case): true with the record
// filled; false when the account file cannot be opened or holds no such name.
bool FindAccountRecord(std::string_view name, SmsAccountRecord& record);

// The longest ThrottleSpeed text the record holds.
inline constexpr size_t kThrottleSpeedMax = sizeof(SmsAccountRecord::ThrottleSpeed) - 1;
// What a ThrottleSpeed must be, for the message that refuses another value.
inline constexpr std::string_view kThrottleSpeedRule =
    "a number of messages, or messages/seconds such as 10/2 (whole numbers from 1)";
// A ThrottleSpeed as typed, "N" or "N/M" (N messages in M seconds, each a
// whole number from 1, blanks and tabs around them allowed), in the form the
// gateway reads: no blanks, no leading zeros. nullopt for any other text, an
// empty one included, and for one that does not fit the record (a cut value
// would be another limit).
std::optional<std::string> ThrottleSpeedText(std::string_view text);

}  // namespace gw
