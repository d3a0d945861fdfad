// An account's record in the account file, looked up by name.
#pragma once

#include <string_view>

#include "platform/sulmo/sulmo_api.h"

namespace gw {

// Finds an account by name (without regard to case): true with the record
// filled; false when the account file cannot be opened or holds no such name.
bool FindAccountRecord(std::string_view name, SmsAccountRecord& record);

}  // namespace gw
