// Named points in the life of spool files at which a test makes the process
// end at once, as a crash would (no destructor, no flush): with
// GW_CRASH_AT=<name> in the environment, the first call of CrashPoint(name)
// ends the process with _exit(kCrashPointExitCode); with GW_CRASH_AT=<name>:<n>
// the n-th call does. Without the variable a call tests one flag.
#pragma once

namespace gw {

inline constexpr int kCrashPointExitCode = 86;

void CrashPoint(const char* name);

}  // namespace gw
