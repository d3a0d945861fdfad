// The relay program started as a real process, asking an accounting server
// (broken_http_peer.py on Python's socketserver) whether a mail sender may
// send to a number: an answer that is broken in any way is a failure of the
// question, and the recipient is refused, never taken on a broken "yes".
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelayHttpClientProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ =
        ::popen(("python3 '" + std::string(GW_BROKEN_HTTP_PEER) + "' '" + dir_.file("peer.log") +
                 "' '" + stop_ + "' --port " + std::to_string(FreePort()))
                    .c_str(),
                "r");
    char line[64] = {};
    ASSERT_TRUE(peer_ && std::fgets(line, sizeof line, peer_) &&
                std::strncmp(line, "port=", 5) == 0)
        << "broken_http_peer.py did not start";
    const int peer_port = std::atoi(line + 5);
    smtp_port_ = FreePort();
    const uint16_t web_port = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                  "\r\nHostName=127.0.0.1\r\nDomainName=relay.test\r\nPOP3Port=0\r\nSMTPPort=" +
                  std::to_string(smtp_port_) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nSMSAccountingURL=http://127.0.0.1:" +
                                           std::to_string(peer_port) + "/acct\r\n");
    // bob: a gateway account that logs in over SMTP.
    testing_support::AddMailAccounts(dir_.path(), "");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rhttp" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(smtp_port_); }))
        << relay_->Output();
  }
  void TearDown() override {
    WriteFile(stop_, "");
    if (peer_) ::pclose(peer_);
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
  }

  platform::TempDir dir_;
  const std::string stop_ = dir_.file("peer.stop");
  FILE* peer_ = nullptr;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Each number's pre-authorization gets one kind of answer (see
// broken_http_peer.py): only the sound 200 lets the recipient in.
TEST_F(RelayHttpClientProcessTest, BrokenAccountingAnswerRefusesTheRecipient) {
  const struct {
    const char* number;
    const char* code;
  } cases[] = {
      {"+447700900001", "250"},  // HTTP 200 with its body
      {"+447700900002", "551"},  // a status line without a code
      {"+447700900003", "551"},  // no HTTP at all
      {"+447700900004", "551"},  // a Content-Length beyond what comes
      {"+447700900005", "551"},  // a chunk size beyond any bound
      {"+447700900006", "551"},  // a redirect without end
      {"+447700900007", "551"},  // headers without end
  };
  std::string rcpts;
  for (const auto& c : cases) rcpts += std::string(" '") + c.number + "@relay.test'";
  const std::string out =
      RunCommand("python3 '" + std::string(GW_BROKEN_HTTP_PEER) + "' rcpt " +
                 std::to_string(smtp_port_) + " bob Secret bob@relay.test" + rcpts + " 2>&1");
  for (const auto& c : cases) {
    EXPECT_NE(out.find(std::string("rcpt=") + c.number + "@relay.test " + c.code + "\n"),
              std::string::npos)
        << c.number << "\n"
        << out << testing_support::ReadFile(dir_.file("peer.log"));
  }
}

}  // namespace
