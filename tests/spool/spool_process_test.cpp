// The gateway's outbound queue seen from outside gorvans: what arrives in
// the queue (by hand, from an SMPP client through the gateway's SMPP
// server, from curl through the web interface) and where it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_peer.h"

namespace {

using testing_support::Curl;
using testing_support::FileKeys;
using testing_support::FreePort;
using testing_support::LinePeer;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// The texts of the entries of a mailbox directory.
std::vector<std::string> MailboxTexts(const std::string& dir) {
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".req") texts.push_back(FileKeys(ReadFile(e.path()))["Data"]);
  }
  return texts;
}

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t QueueFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    n += e.path().extension() == ".req" ? 1 : 0;
  }
  return n;
}

// Messages for a local account while no SMSC link is up: with no link
// configured at all, and with one SMPP link whose SMSC refuses connections.
// The account carol takes the messages that name her (RouteToLocalUser) and
// those that [Inbound SMS Routing] gives her, whichever road queued them.
class LocalDeliveryWithoutLinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    if (gw_ && gw_->Running()) {
      EXPECT_TRUE(testing_support::RequestGatewayStop(prefix_));
      int code = 1;
      EXPECT_TRUE(gw_->WaitExit(&code, 60s));
    }
  }

  platform::TempDir dir_;
  std::string prefix_ =
      "gwspool" + std::to_string(getpid()) + "_" + std::to_string(GetParam() ? 1 : 0) + "_";
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_P(LocalDeliveryWithoutLinkTest, MessagesForLocalAccountsReachTheirMailboxes) {
  const bool closed_link = GetParam();
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "carol", "pw", true));
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
  const uint16_t web_port = FreePort();
  const uint16_t smpp_port = FreePort();
  std::string ini = "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                    "\r\nSMPPPort=" + std::to_string(smpp_port) + "\r\n";
  if (closed_link) {
    // A port that nothing listens on: every connect is refused.
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(FreePort());
    ini += "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\n";
  }
  ini += "[Inbound SMS Routing]\r\ncarol=4477009005*\r\n";
  WriteFile(dir_.file("GORVAN.INI"), ini);
  std::filesystem::create_directories(dir_.file("Q"));
  gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw_->Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(smpp_port); })) << gw_->Output();
  const std::string mailbox = dir_.file("USERS/carol/Q");

  // A queue file that names the account, published whole by rename as
  // another program does.
  WriteFile(dir_.file("Q/.new"),
            "[SMS]\r\nPhoneNumber=447700900999\r\nData=by hand\r\nRouteToLocalUser=carol\r\n");
  std::filesystem::rename(dir_.file("Q/.new"), dir_.file("Q/00000A01.req"));
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "by hand"); }));

  // An SMPP client's submission to a number routed to the account.
  LinePeer esme;
  const std::filesystem::path peers = GW_PEERS_DIR;
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules" / "smpp"))
      << "the npm package smpp is missing; run scripts/peers.sh";
  ASSERT_EQ(esme.Start({"node", GW_ESME_SCRIPT, peers.string()}), "");
  ASSERT_TRUE(esme.Command(R"({"cmd":"connect","port":)" + std::to_string(smpp_port) + "}"));
  ASSERT_TRUE(
      esme.Command(R"({"cmd":"send","command":"bind_transceiver","params":{"system_id":"alice",)"
                   R"("password":"pw","interface_version":52}})"));
  ASSERT_TRUE(esme.WaitLine([](const std::string& l) { return l == "RESP bind_transceiver 0 "; }))
      << esme.AllLines();
  ASSERT_TRUE(
      esme.Command(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
                   R"("destination_addr":"447700900501","short_message":"76696120736d7070"},)"
                   R"("hex":["short_message"]})"));
  ASSERT_TRUE(esme.WaitLine([](const std::string& l) {
    return l.rfind("RESP submit_sm 0 ", 0) == 0 && l.size() > 17;
  })) << esme.AllLines();
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "via smpp"); }));

  // A web submission to another number routed to the account.
  const std::string answer = Curl("-s 'http://127.0.0.1:" + std::to_string(web_port) +
                                  "/?PhoneNumber=447700900502&Text=via+web'");
  ASSERT_NE(answer.find("MessageID="), std::string::npos) << answer;
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "via web"); }));

  // Nothing is left for a link.
  EXPECT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(NoLinkOrClosedLink, LocalDeliveryWithoutLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SmppLinkToAClosedPort")
                                             : std::string("NoLinkConfigured");
                         });

}  // namespace
