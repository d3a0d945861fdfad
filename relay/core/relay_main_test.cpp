#include "relay/core/relay_main.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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

// A fault while another thread holds the dynamic loader's lock (it loads a
// library whose constructor never returns): the walk of the stack waits on
// that lock for good, and the relay still ends with the exception code, its
// end told in the event log and on the error stream before the walk.
TEST(RelayFaultTest, AFaultWhileAnotherThreadHoldsTheLoadersLockStillEndsTheRelay) {
  platform::TempDir dir;
  const std::string errors = dir.file("stderr.txt");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(2);
    platform::SetProgramDirectoryForTesting(dir.path());
    platform::PrepareSignalEvents(kEventSource);
    platform::InstallCrashSignalHandler(RelayCrashSignalHandler);
    int held[2];
    if (::pipe(held) != 0) ::_exit(2);
    ::setenv("GW_LOADER_LOCK_HELD_FD", std::to_string(held[1]).c_str(), 1);
    std::thread([] { ::dlopen(GW_LOADER_LOCK_HOLDER, RTLD_NOW); }).detach();
    char byte = 0;
    if (::read(held[0], &byte, 1) != 1) ::_exit(2);
    ::raise(SIGSEGV);
    ::_exit(1);
  }
  // Waited for well beyond the report's bound; a relay that hangs is ended
  // here.
  int status = 0;
  const bool ended = testing_support::WaitFor(
      [&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the fault report hung: " << testing_support::ReadFile(errors);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kUnhandledExceptionExitCode & 0xFF);
  EXPECT_NE(testing_support::ReadFile(errors).find(
                "UnhandledExceptionFilter: Exception occurred in thread #"),
            std::string::npos)
      << testing_support::ReadFile(errors);
  const std::string events = testing_support::ReadFile(dir.file(platform::kEventLogFileName));
  EXPECT_NE(
      events.find(std::string(kProductTitle) + " service ended: Exception occurred in thread #"),
      std::string::npos)
      << events;
  EXPECT_NE(events.find(": signal 11 (SIGSEGV)\n"), std::string::npos) << events;
}

}  // namespace
}  // namespace gw
