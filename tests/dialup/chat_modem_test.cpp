// The chat script of a dial against a modem: the script the dialler hands to
// pppd, run by chat (Debian package ppp) on one end of a socat
// pseudo-terminal pair, a modem emulator answering on the other; what the
// modem answers becomes the dial error the callers see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/test_dir.h"
#include "platform/ras/ppp_dial.h"
#include "tests/dialup/dialup_support.h"
#include "tests/support/line_peer.h"

namespace {

using namespace std::chrono_literals;

struct ChatRun {
  int exit_code = -1;
  std::string commands;  // what the modem received, one "CMD ..." a line
};

ChatRun RunChat(const std::string& mode, const std::string& number, const std::string& apn) {
  ChatRun run;
  platform::TempDir dir;
  dialup_test::PtyPair pair(dir.path());
  EXPECT_TRUE(pair.ready()) << "socat made no pseudo-terminal pair";
  if (!pair.ready()) return run;
  testing_support::LinePeer modem;
  EXPECT_EQ(modem.Start({"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/modem_emulator.py",
                         pair.line(), mode}),
            "");
  EXPECT_TRUE(modem.WaitLine(testing_support::LinePeer::StartsWith("READY")));
  const std::optional<std::string> script = platform::BuildChatScript(number, apn);
  EXPECT_TRUE(script);
  if (!script) return run;
  testing_support::WriteFile(dir.file("chat"), *script);
  const int fd = ::open(pair.modem().c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(fd, 0);
  dialup_test::Child chat;
  chat.Start({"chat", "-s", "-v", "-f", dir.file("chat")}, fd);
  ::close(fd);
  run.exit_code = chat.Wait(60s);
  // chat can end on the modem's answer before the peer's reader has the
  // line the emulator printed ahead of it.
  modem.WaitLine(testing_support::LinePeer::StartsWith("CMD ATD"), 5s);
  for (const std::string& line : modem.Lines()) run.commands += line + "\n";
  return run;
}

TEST(ChatAgainstModem, ConnectDefinesTheApnAndDials) {
  const ChatRun run = RunChat("connect", "*99#", "internet.test");
  EXPECT_EQ(run.exit_code, 0) << run.commands;
  EXPECT_NE(run.commands.find("CMD AT+CGDCONT=1,\"IP\",\"internet.test\"\n"), std::string::npos)
      << run.commands;
  EXPECT_NE(run.commands.find("CMD ATD*99#\n"), std::string::npos) << run.commands;
  EXPECT_NE(run.commands.find("CONNECT"), std::string::npos);
}

TEST(ChatAgainstModem, RefusalsBecomeTheirDialErrors) {
  const struct {
    const char* mode;
    int error;
  } cases[] = {
      {"busy", platform::kRasErrorLineBusy},
      {"no-carrier", platform::kRasErrorNoAnswer},
      {"no-dialtone", platform::kRasErrorNoDialTone},
      {"error", platform::kRasErrorFromDevice},
  };
  for (const auto& c : cases) {
    const ChatRun run = RunChat(c.mode, "*99***2#", "");
    EXPECT_NE(run.exit_code, 0) << c.mode;
    // pppd reports a failed connect script as its exit code 8.
    EXPECT_EQ(platform::DialErrorFromExit(8, run.exit_code), c.error) << c.mode << "\n"
                                                                      << run.commands;
    EXPECT_NE(run.commands.find("CMD ATD*99***2#\n"), std::string::npos) << run.commands;
  }
}

}  // namespace
