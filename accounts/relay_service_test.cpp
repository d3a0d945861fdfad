#include "accounts/relay_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "relay/core/relay_state.h"
#include "tests/support/free_port.h"

namespace gw::accounts {
namespace {

using ::testing_support::FreePort;

template <typename F>
bool WaitFor(F condition) {
  for (int i = 0; i < 300; ++i) {  // 30 s deadline
    if (condition()) return true;
    platform::SleepFor(platform::Millis(100));
  }
  return condition();
}

// plenko from the build, run detached in a program directory of its own.
class RelayServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(std::string(GW_OUT_DIR) + "/plenko", dir_.file("plenko"));
    std::ofstream(dir_.file("PLENKO.INI"))
        << "[PLENKO]\r\nWebPort=" << FreePort() << "\r\nSMTPPort=" << FreePort()
        << "\r\nIPAddress=127.0.0.1\r\n";
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    setenv(platform::kShmPrefixEnv, ("h39_" + std::to_string(getpid()) + "_").c_str(), 1);
    options_.manager = platform::ServiceManagerKind::kDetached;
    options_.waits = {100, platform::Millis(200), 3};
    options_.messages = [this](std::string_view, std::string_view t) { messages_ += t; };
  }
  void TearDown() override {
    RelayService(options_).RequestStop();
    unsetenv(platform::kProgramDirEnv);
    unsetenv(platform::kShmPrefixEnv);
  }

  platform::TempDir dir_;
  platform::ServiceOptions options_;
  std::string messages_;
};

TEST_F(RelayServiceProcess, InstallRunsRelayAndStopEndsItThroughStatusArea) {
  EXPECT_EQ(IsPlenkoServiceInstalled(options_), 0);
  EXPECT_EQ(IsPlenkoServiceActive(options_), 0);
  EXPECT_EQ(StopPlenkoService(options_), 0);  // not running: at once

  ASSERT_EQ(InstallPlenkoService(options_), 1);
  EXPECT_EQ(IsPlenkoServiceInstalled(options_), 1);
  ASSERT_TRUE(WaitFor([] { return OpenRelayStatusArea().has_value(); }));
  EXPECT_EQ(IsPlenkoServiceActive(options_), 1);

  // A second start is refused while it runs; the refusal is shown.
  EXPECT_EQ(StartPlenkoService(options_), 1);
  EXPECT_NE(messages_.find("starting service"), std::string::npos);

  // signal_after is far away: only the status area can have ended it.
  options_.waits.signal_after = 1000;
  EXPECT_EQ(StopPlenkoService(options_), 0);
  EXPECT_EQ(IsPlenkoServiceActive(options_), 0);
  EXPECT_FALSE(OpenRelayStatusArea().has_value());

  EXPECT_EQ(StartPlenkoService(options_), 1);
  EXPECT_EQ(RemovePlenkoService(options_), 1);
  EXPECT_EQ(IsPlenkoServiceInstalled(options_), 0);
  EXPECT_EQ(RemovePlenkoService(options_), 1);
}

TEST_F(RelayServiceProcess, RelayStartedByHandIsActiveAndStoppedThroughItsStatusArea) {
  const pid_t relay = fork();
  ASSERT_GE(relay, 0);
  if (relay == 0) {
    execl(dir_.file("plenko").c_str(), "plenko", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([] { return OpenRelayStatusArea().has_value(); }));
  EXPECT_EQ(IsPlenkoServiceInstalled(options_), 0);
  EXPECT_EQ(IsPlenkoServiceActive(options_), 1);

  // signal_after is far away: the status area alone ends it.
  options_.waits.signal_after = 1000;
  EXPECT_EQ(StopPlenkoService(options_), 0);
  EXPECT_EQ(IsPlenkoServiceActive(options_), 0);
  int status = 0;
  ASSERT_EQ(waitpid(relay, &status, 0), relay);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RelayServiceProcess, ProgramDeafToStatusAreaIsStoppedBySignal) {
  // A definition whose status area the relay does not watch: the byte is set
  // but nobody reads it, so the stop must come by signal.
  auto deaf = platform::SharedMemory::Create("h39_deaf_area", 16);
  ASSERT_TRUE(deaf.has_value());
  platform::ServiceDefinition def;
  def.name = "TirzelPlenko";
  def.display_name = "Tirzel PLENKO";
  def.program_path = dir_.file("plenko");
  def.status_area = "h39_deaf_area";
  def.status_area_size = 16;
  platform::ServiceControl svc(def, options_);
  ASSERT_TRUE(svc.Install().ok());
  ASSERT_TRUE(WaitFor([] { return OpenRelayStatusArea().has_value(); }));
  EXPECT_FALSE(svc.StopAndWait());
  EXPECT_EQ(deaf->data()[0], 1);
  EXPECT_FALSE(svc.IsActive());
  // The relay closes its status area last, as its shutdown ends.
  EXPECT_TRUE(WaitFor([] { return !OpenRelayStatusArea().has_value(); }));
}

}  // namespace
}  // namespace gw::accounts
