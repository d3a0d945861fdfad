// The relay program's own thread and job table, as plenko builds it: no
// entry is left out; and a table with a gap is refused before the relay
// starts anything.
#include "relay/plenko_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/os/shared_memory.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

TEST(PlenkoProgram, TableHasEveryEntry) {
  EXPECT_EQ(MissingRelayThreadProcs(MakeRelayThreadProcs()), std::vector<std::string>{});
}

TEST(PlenkoProgram, TableWithAnEntryMissingIsRefused) {
  RelayThreadProcs procs = MakeRelayThreadProcs();
  procs.retry_mms_notifications = nullptr;
  procs.missing_converters = nullptr;
  EXPECT_EQ(MissingRelayThreadProcs(procs),
            (std::vector<std::string>{"RetryMMSNotifications", "ConvertersPresent"}));
  setenv(platform::kShmPrefixEnv, ("plenkoprog" + std::to_string(getpid()) + "_").c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunRelay(procs), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Start-up refused: the relay's thread and job table has no RetryMMSNotifications, "
            "ConvertersPresent.\n");
  // Nothing was started: not even the status area.
  EXPECT_FALSE(platform::SharedMemory::Open(kRelayStatusAreaName, kRelayStatusAreaSize));
  unsetenv(platform::kShmPrefixEnv);
}

}  // namespace
}  // namespace gw
