// The mode of every file the programs make: what they keep holds messages,
// numbers and counters of customers, so it is readable and writable by its
// owner only. Programs that read the gateway's files (SMS-IN, MMS-IN) run as
// its user.
#pragma once

#include <sys/types.h>

namespace platform {

inline constexpr mode_t kPrivateFileMode = 0600;

}  // namespace platform
