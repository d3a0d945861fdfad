// The worker's dial-up through the library bound by name: the modem is taken
// before dialling, kept while the request stays the same, and given back
// before another one is taken; a dial that fails leaves the message for a
// retry with the failure in the log.
#include "wsp/host/wsp_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

TEST(DialUpHold, ModemIsTakenKeptAndChangedWithTheRequest) {
  platform::TempDir dir;
  ::setenv(platform::kProgramDirEnv, dir.path().c_str(), 1);
  platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
  const WspCalls* wsp = GetWspCalls();
  platform::SetProgramDirectoryForTesting("");
  ASSERT_NE(wsp, nullptr);
  std::vector<std::string> log;
  const WorkerLog keep = [&log](const std::string& line) { log.push_back(line); };
  const std::atomic<bool> stop{false};
  const std::string pid = std::to_string(::getpid());
  DialUpHold hold;
  DialUpRequest request;
  request.profile = "Dial-up: no such entry " + pid;
  char gateway[256] = "127.0.0.1";
  const std::vector<std::string> modems = {"hosttest-a-" + pid, "hosttest-a-" + pid,
                                           "hosttest-b-" + pid};
  for (const std::string& modem : modems) {
    request.use_modem = modem;
    log.clear();
    // No phone-book entry (or no dial-up at all on this machine): the dial
    // fails and the message waits for a retry.
    EXPECT_FALSE(BringDialUpUp(*wsp, hold, request, gateway, stop, keep));
    EXPECT_EQ(hold.modem_name, modem);
    EXPECT_NE(hold.modem, nullptr);
    EXPECT_TRUE(hold.connection.empty());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("After WSPRasDial - failed", 0), 0u) << log.back();
  }
  // The last request named another modem: the first was given back first.
  EXPECT_NE(std::find(log.begin(), log.end(), "After ModemRelease - hosttest-a-" + pid), log.end());
  ReleaseHeldModem(*wsp, hold, keep);
  EXPECT_EQ(hold.modem, nullptr);
  EXPECT_TRUE(hold.modem_name.empty());
  ::unsetenv(platform::kProgramDirEnv);
}

}  // namespace
}  // namespace gw
