#include "relay/core/relay_main.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "core/alerts.h"
#include "core/gateway_state.h"
#include "platform/os/event_log.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

// An exception that no thread caught ends the relay with the exception code
// and says what was thrown, with the debug log off: on the error stream and,
// as the end of the service, in the event log.
TEST(RelayFaultTest, AnExceptionNobodyCaughtIsNamedOnTheErrorStreamAndInTheEventLog) {
  platform::TempDir dir;
  EXPECT_EXIT(
      {
        platform::SetProgramDirectoryForTesting(dir.path());
        platform::PrepareSignalEvents(kEventSource);
        std::set_terminate(RelayUnhandledExceptionFilter);
        std::thread([] {
          throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        }).join();
      },
      ::testing::ExitedWithCode(kUnhandledExceptionExitCode & 0xFF),
      "UnhandledExceptionFilter: Exception occurred in thread #[0-9]+: no thread: Resource "
      "temporarily unavailable\n");
  const std::string events = testing_support::ReadFile(dir.file(platform::kEventLogFileName));
  EXPECT_NE(events.find(std::string("\tError\tTirzelSMS\t0\t") + kProductTitle +
                        " service ended: Exception occurred in thread #"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find(": no thread: Resource temporarily unavailable\n"), std::string::npos)
      << events;
}

}  // namespace
}  // namespace gw
