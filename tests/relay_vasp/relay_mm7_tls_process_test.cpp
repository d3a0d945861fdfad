// The relay program's MM7 client over TLS, as a process, against an MM7
// server on Python's http.server wrapped in Python's ssl (mm7_peer.py with
// --tls): a server that stops inside a TLS record, or after the session
// tickets of its handshake, holds the route no longer than the route's
// HttpTimeout, as a plain one would; a server that answers is served, also
// when its answer comes in a million one-byte chunks.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/profile.h"
#include "platform/os/test_dir.h"
#include "tests/relay_vasp/relay_vasp_peers.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::PublishFile;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelayMm7TlsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = gw::testing::MakeCertificate(dir_);
    ASSERT_FALSE(cert_.first.empty()) << "openssl could not make a certificate";
    peer_ = ::popen(("python3 '" GW_MM7_PEER "' '" + dir_.file("peer.log") + "' '" +
                     dir_.file("peer.stop") + "' --port " + std::to_string(FreePort()) +
                     " --tls '" + cert_.first + "' '" + cert_.second + "'")
                        .c_str(),
                    "r");
    char line[64] = {};
    ASSERT_TRUE(peer_ && std::fgets(line, sizeof line, peer_) &&
                std::strncmp(line, "port=", 5) == 0)
        << "mm7_peer.py did not start";
    peer_port_ = static_cast<uint16_t>(std::atoi(line + 5));
  }
  void TearDown() override {
    WriteFile(dir_.file("peer.stop"), "");
    if (peer_) ::pclose(peer_);
    if (relay_) testing_support::ExpectStopsCleanly(*relay_);
  }

  // Starts the relay with a message queued for each number on the route to
  // the peer, whose answers it waits for 2 seconds without data at most.
  void StartRelay(const std::vector<std::string>& numbers) {
    const uint16_t web_port = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
                  // Reports wait for a mail host that is not there.
                  "RelayHost=127.0.0.1:" +
                  std::to_string(FreePort()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    WriteFile(dir_.file("VASPOUT/tls/VASP.INI"),
              "[VASP]\r\nProtocol=MM7\r\nServer=https://127.0.0.1:" + std::to_string(peer_port_) +
                  "/mm7\r\nHttpTimeout=2\r\n");
    for (const std::string& number : numbers) {
      const std::string base = dir_.file("VASPQ/" + number.substr(3) + ".");
      WriteFile(base + "MMS", relay_vasp_test::SendReq(number));
      WriteFile(base + "INI", "[Routing]\r\nMessageID=own-" + number.substr(3) +
                                  "@mms.relay.test\r\nSenderAddress=joe@outside.example\r\n"
                                  "[Recipients]\r\nRecip1=" +
                                  number + "/TYPE=VASP:tls\r\n");
    }
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rmm7tls" + std::to_string(getpid()) + "_");
    // The SSL library's own wait for the rest of a record is made far longer
    // than the test: only the relay's own time-out can end the wait.
    relay_->SetEnv("TIRZEL_SSL_TIMEOUT_MS", "600000");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << relay_->Output();
  }

  bool Queued(const std::string& number) {
    return ::access(dir_.file("VASPQ/" + number.substr(3) + ".MMS").c_str(), F_OK) == 0;
  }
  long RetryCount(const std::string& number) {
    return platform::GetProfileInt(dir_.file("VASPQ/" + number.substr(3) + ".INI"), "Routing",
                                   "RetryCount", 0);
  }
  bool Posted(const std::string& number) {
    return ReadFile(dir_.file("peer.log")).find("/mm7 " + number + " ") != std::string::npos;
  }

  platform::TempDir dir_;
  std::pair<std::string, std::string> cert_;
  FILE* peer_ = nullptr;
  uint16_t peer_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// Half a record, then silence; and silence after the handshake's session
// tickets: each post is given up after the route's 2 seconds without data
// and set for a retry, well before the server closes (120 seconds), and
// the message behind them goes out.
TEST_F(RelayMm7TlsProcessTest, ServerStoppingInsideARecordHoldsTheRouteForItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartRelay({"+4470601", "+4470602", "+4470604"}));
  for (const std::string number : {"+4470601", "+4470602"}) {
    EXPECT_TRUE(WaitFor([&] { return RetryCount(number) >= 1; }, std::chrono::seconds(60)))
        << number << "\n"
        << relay_->Output();
    EXPECT_TRUE(Posted(number)) << number;
    EXPECT_TRUE(Queued(number)) << number;
  }
  EXPECT_TRUE(WaitFor([&] { return !Queued("+4470604"); }, std::chrono::seconds(60)))
      << relay_->Output();
  EXPECT_TRUE(Posted("+4470604"));
  EXPECT_NE(relay_->Output().find("mm7 - timeout waiting for response"), std::string::npos);
}

// An answer of a megabyte in one-byte chunks over TLS is read whole: the
// message is taken. The relay's processor time for it is printed.
TEST_F(RelayMm7TlsProcessTest, AnswerInOneByteChunksIsReadWhole) {
  ASSERT_NO_FATAL_FAILURE(StartRelay({}));
  const double before = testing_support::ProcessCpuSeconds(relay_->pid());
  const std::string number = "+4470603";
  const std::string base = dir_.file("VASPQ/" + number.substr(3) + ".");
  // The relay runs: each file is published whole, the entry's .MMS last.
  PublishFile(base + "INI", "[Routing]\r\nMessageID=own-" + number.substr(3) +
                                "@mms.relay.test\r\nSenderAddress=joe@outside.example\r\n"
                                "[Recipients]\r\nRecip1=" +
                                number + "/TYPE=VASP:tls\r\n");
  PublishFile(base + "MMS", relay_vasp_test::SendReq(number));
  ASSERT_TRUE(WaitFor([&] { return Posted(number) && !Queued(number); }, std::chrono::seconds(120)))
      << relay_->Output();
  EXPECT_EQ(RetryCount(number), 0);
  std::printf("an answer of 1 MB in one-byte chunks over TLS: %.2f s of the relay's processor\n",
              testing_support::ProcessCpuSeconds(relay_->pid()) - before);
}

}  // namespace
