// Inbound MMS through a WAP gateway, from the outside: an SMSC (the npm smpp
// server) delivers an MMS notification as a WAP push over the gateway's SMPP
// link; gorvans fetches the announced message as WSP through Kannel's WAP
// gateway (bearerbox and wapbox, Debian package kannel) from an MMS server
// of the test's own, acknowledges it on the same road, and stores it
// decoded to files in MMS-IN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/dialup/dialup_support.h"
#include "tests/dialup/mms_pdus.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::CountFilesBelow;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;
using dialup_test::Hex;
using dialup_test::NotificationPush;
using dialup_test::RetrieveConf;

class InboundMmsWapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("kannel"));
    std::filesystem::create_directories(dir_.file("mmsc"));
    ASSERT_EQ(kannel_.Start(dir_.file("kannel"), "127.0.0.1"), "");
    ASSERT_EQ(mmsc_.StartListening({"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/mmsc_peer.py",
                                    dir_.file("mmsc"), "--port", std::to_string(FreePort())},
                                   "the MMS server did not start"),
              "");
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
  }

  void TearDown() override {
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"), 8000);
      std::printf("--- wapbox.log (end)\n%s\n", ReadFile(dir_.file("kannel/wapbox.log")).c_str());
    }
  }

  // link_keys go into the link's section, gorvan_keys under [GORVAN].
  void StartGateway(const std::string& link_keys, const std::string& gorvan_keys = "") {
    link_ = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\n" +
                  gorvan_keys + "Modem1=" + link_ + "\r\n[" + link_ +
                  "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveMMS=Yes\r\n" + link_keys);
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
    ASSERT_TRUE(testing_support::NodeSmsc::Wait(
        [&] { return smsc_.AllLines().find("bind_") != std::string::npos; }));
  }

  void Announce(const std::string& name) {
    AnnounceAt("http://127.0.0.1:" + std::to_string(mmsc_.port()) + "/" + name);
  }
  void AnnounceAt(const std::string& location) {
    ASSERT_TRUE(smsc_.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
        R"("destination_addr":"447700900002","esm_class":64,"data_coding":4,)"
        R"("short_message":")" +
        Hex(NotificationPush(location)) + R"("},"hex":["short_message"]})"));
  }

  // The stored messages: header file names in MMS-IN.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("MMS-IN"), ec)) {
      if (e.path().extension() == ".hdr") names.push_back(e.path().string());
    }
    return names;
  }

  platform::TempDir dir_;
  dialup_test::Kannel kannel_;
  testing_support::LinePeer mmsc_;
  testing_support::NodeSmsc smsc_;
  std::string prefix_ = "gwkannel" + std::to_string(getpid()) + "_";
  std::string link_;
  std::unique_ptr<ProgramProcess> gw_;
  uint16_t web_port_ = 0;
};

// The message travels as WSP through the WAP gateway, is stored decoded, and
// the acknowledgement reaches the MMS server through the gateway as well.
TEST_F(InboundMmsWapTest, MessageIsFetchedThroughTheWapGatewayAndStored) {
  WriteFile(dir_.file("mmsc/m1"), RetrieveConf());
  StartGateway("WAPGatewayIP=127.0.0.1\r\nMMSURL=http://127.0.0.1:" + std::to_string(mmsc_.port()) +
               "/ack\r\n");
  Announce("m1");
  ASSERT_TRUE(mmsc_.WaitLine(testing_support::LinePeer::StartsWith("GET /m1"), 60s));
  ASSERT_TRUE(WaitFor([&] { return Stored().size() == 1; }, 30s));
  const std::string header = ReadFile(Stored()[0]);
  EXPECT_NE(header.find("Kannel road"), std::string::npos) << header;
  const std::filesystem::path parts = std::filesystem::path(Stored()[0]).replace_extension();
  std::string part_text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parts, ec))
    part_text += ReadFile(e.path());
  EXPECT_EQ(part_text, "hello through the WAP gateway");
  // m-notifyresp-ind: transaction id TK1, status Retrieved, report allowed.
  ASSERT_TRUE(mmsc_.WaitLine(testing_support::LinePeer::StartsWith("POST /ack "), 30s));
  EXPECT_NE(mmsc_.AllLines().find("POST /ack 8c8398544b31008d9095819180\n"), std::string::npos)
      << mmsc_.AllLines();
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("mm1 - got http ok response"), std::string::npos);
  // Done: the record is gone.
  EXPECT_TRUE(WaitFor([&] { return CountFilesBelow(dir_.file("MMSINQ"), ".Q") == 0; }));
}

// A message the server does not have (404 through the gateway) is set aside
// at once, unstored.
TEST_F(InboundMmsWapTest, ErrorAnswerThroughTheGatewaySetsTheRecordAside) {
  StartGateway("WAPGatewayIP=127.0.0.1\r\n");
  Announce("missing");
  ASSERT_TRUE(mmsc_.WaitLine(testing_support::LinePeer::StartsWith("GET /missing"), 60s));
  ASSERT_TRUE(WaitFor([&] { return CountFilesBelow(dir_.file("MMSINQ"), ".BAD") == 1; }, 30s));
  EXPECT_NE(ReadFile(dir_.file("SMSDEBUG.LOG")).find("mm1 - got error response"),
            std::string::npos);
  EXPECT_TRUE(Stored().empty());
}

// The WAP gateway on this host fetches as this machine: a notification whose
// location names the gateway's own web port (where this machine may use the
// internal account) is not passed to it. The notification is set aside and
// nothing is submitted; a message on the MMS server is fetched as before.
TEST_F(InboundMmsWapTest, OwnWebPortIsNotFetchedThroughTheWapGatewayOnThisHost) {
  WriteFile(dir_.file("mmsc/m1"), RetrieveConf());
  StartGateway("WAPGatewayIP=127.0.0.1\r\n", "WebAuth=Yes\r\n");
  const std::string own = "http://127.0.0.1:" + std::to_string(web_port_) +
                          "/?PhoneNumber=%2B447700900999&User=internalsys&Password=zulk&Text=wsp";
  AnnounceAt(own);
  Announce("m1");
  ASSERT_TRUE(WaitFor([&] { return Stored().size() == 1; }, 60s));
  ASSERT_TRUE(WaitFor([&] { return CountFilesBelow(dir_.file("MMSINQ"), ".BAD") == 1; }, 30s));
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("URL not allowed for this notification: " + own), std::string::npos);
  EXPECT_EQ(debug.find("GET " + own), std::string::npos);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
    EXPECT_NE(e.path().filename().string().rfind("SMSWEB", 0), 0u) << e.path();
  }
  EXPECT_EQ(smsc_.Count("submit_sm"), 0u) << smsc_.AllLines();
}

}  // namespace
