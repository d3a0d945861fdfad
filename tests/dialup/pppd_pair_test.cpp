// Dial-up for real: two pppd ends over a socat pseudo-terminal pair. The
// answering end sits in a network namespace of the test's own behind a modem
// emulator (it answers the AT commands and "ATD..." with CONNECT, then runs
// pppd on the line) together with Kannel's WAP gateway and an MMS server;
// the dialling end is the WSP library's dial-up (pppd with the chat script
// made from the phone book, the number and the APN) in the programs. The
// link uses private addresses on the point-to-point link only, so the
// machine's routes stay as they were; everything is torn down at the end.
//
// pppd needs root and the kernel's PPP driver: where /dev/ppp cannot be
// opened the tests are skipped with that reason.
#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/library_binding.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "platform/ras/ppp_dial.h"
#include "tests/dialup/dialup_support.h"
#include "tests/dialup/mms_pdus.h"
#include "tests/support/gateway_process.h"
#include "tests/support/gorvan_session.h"
#include "tests/support/node_smsc.h"
#include "wsp/host/wsp_host.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::LinePeer;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using testing_support::Bytes;
using namespace std::chrono_literals;

constexpr const char* kApn = "internet.test";

std::atomic<int> g_pair_count{0};

using dialup_test::Text;

class PppPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = dialup_test::PppUnavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const int n = 20 + (static_cast<int>(::getpid()) + g_pair_count++) % 200;
    answer_address_ = "10.231." + std::to_string(n) + ".1";
    dial_address_ = "10.231." + std::to_string(n) + ".2";
    // The modem's name (and so its phone-book entry and pppd link name) is
    // the test's own: tests run side by side.
    modem_name_ = "GPRS Test " + std::to_string(::getpid()) + "-" + std::to_string(n);
    connection_ = "Modem: " + modem_name_;
    ns_ = std::make_unique<dialup_test::NetNamespace>("tzppp" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(n));
    ASSERT_TRUE(ns_->ok()) << "ip netns add failed";
    pair_ = std::make_unique<dialup_test::PtyPair>(dir_.path());
    ASSERT_TRUE(pair_->ready()) << "socat made no pseudo-terminal pair";
    std::filesystem::create_directories(dir_.file("kannel"));
    std::filesystem::create_directories(dir_.file("mmsc"));
    ASSERT_EQ(kannel_.Start(dir_.file("kannel"), "*", ns_->Inside({})), "");
    ASSERT_EQ(mmsc_.StartListening(
                  ns_->Inside({"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/mmsc_peer.py",
                               dir_.file("mmsc"), "--port", std::to_string(FreePort())}),
                  "the MMS server did not start"),
              "");
    ASSERT_EQ(
        modem_.Start(ns_->Inside(
            {"/usr/bin/python3", GW_SOURCE_DIR "/tests/dialup/modem_emulator.py", pair_->line(),
             "connect", "pppd", "nodetach", "noauth", "local", "nocrtscts", "nodefaultroute",
             "noproxyarp", "lcp-echo-interval", "0", answer_address_ + ":" + dial_address_,
             "logfile", dir_.file("answer-pppd.log")})),
        "");
    ASSERT_TRUE(modem_.WaitLine(LinePeer::StartsWith("READY")));
    // The dialling programs' directory: the modem's device and its own
    // phone-book entry (a pseudo-terminal has no modem control lines).
    WriteSettings("");
    WriteFile(dir_.file("RASPHONE.PBK"), "[TirzelSMS - " + modem_name_ +
                                             "]\r\nModemControl=No\r\nHardwareFlowControl=No\r\n");
    WriteFile(dir_.file("VARSK.INI"), "[VARSK]\r\nDebug=Yes\r\n");
  }

  void TearDown() override {
    if (!IsSkipped()) EndDialler();
    if (HasFailure()) {
      std::printf("--- VARSKDEBUG.LOG\n%s\n--- answering pppd\n%s\n--- modem\n%s\n",
                  ReadFile(dir_.file("VARSKDEBUG.LOG")).c_str(),
                  ReadFile(dir_.file("answer-pppd.log")).c_str(), modem_.AllLines().c_str());
    }
  }

  // GORVAN.INI with the modem's device and the [GORVAN] lines given.
  void WriteSettings(const std::string& gorvan) {
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\n" + gorvan +
                                           "[Modem Devices]\r\n" + modem_name_ + "=" + pair_->modem() +
                                           "\r\n" + link_section_);
  }

  std::string Commands() { return modem_.AllLines(); }

  // Ends the dialling pppd of the modem's link if a failed test left it up.
  void EndDialler() {
    const std::string name = "ppp-" + platform::PppLinkName("TirzelSMS - " + modem_name_) + ".pid";
    for (const char* dir : {"/run/", "/var/run/"}) {
      const std::string text = ReadFile(dir + name);
      const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
      if (pid <= 0) continue;
      if (ReadFile("/proc/" + std::to_string(pid) + "/comm").rfind("pppd", 0) == 0) {
        ::kill(pid, SIGTERM);
      }
      break;
    }
  }

  std::string link_section_;

  platform::TempDir dir_;
  std::string modem_name_;
  std::string connection_;
  std::string answer_address_;
  std::string dial_address_;
  std::unique_ptr<dialup_test::NetNamespace> ns_;
  std::unique_ptr<dialup_test::PtyPair> pair_;
  dialup_test::Kannel kannel_;
  LinePeer mmsc_;
  LinePeer modem_;
};

// WSPRasDial brings the GPRS link up (the APN's context defined on the
// modem, "*99***1#" dialled, the chat script and pppd over the line), proves
// the WAP gateway behind it, and WSPRasHangUp takes it down again.
TEST_F(PppPairTest, DialBringsTheLinkUpAndHangUpTakesItDown) {
  // The library finds its host's directory through the environment.
  ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
  platform::SetProgramDirectoryForTesting(GW_OUT_DIR);
  const gw::WspCalls* wsp = gw::GetWspCalls();
  platform::SetProgramDirectoryForTesting(dir_.path());
  ASSERT_NE(wsp, nullptr);
  void* lib = ::dlopen(GW_OUT_DIR "/libvarsk.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto connected = reinterpret_cast<WSPRasIsConnectedFn>(::dlsym(lib, "WSPRasIsConnected"));
  ASSERT_NE(connected, nullptr);
  const std::string entry = "TirzelSMS - " + modem_name_;

  char gateway[256] = {};
  std::snprintf(gateway, sizeof gateway, "%s", answer_address_.c_str());
  EXPECT_EQ(wsp->dial(connection_.c_str(), kApn, "gprs", "secret", gateway), 0);
  EXPECT_EQ(connected(entry.c_str()), 1);
  EXPECT_NE(Commands().find("CMD AT+CGDCONT=1,\"IP\",\"internet.test\""), std::string::npos);
  EXPECT_NE(Commands().find("CMD ATD*99***1#"), std::string::npos) << Commands();
  // Dialled again while up: not dialled a second time.
  EXPECT_EQ(wsp->dial(connection_.c_str(), kApn, "gprs", "secret", gateway), 0);
  size_t dials = 0;
  for (size_t p = Commands().find("CMD ATD"); p != std::string::npos;
       p = Commands().find("CMD ATD", p + 1)) {
    ++dials;
  }
  EXPECT_EQ(dials, 1u);

  wsp->hang_up(connection_.c_str());
  EXPECT_EQ(connected(entry.c_str()), 0);
  platform::SetProgramDirectoryForTesting("");
  ::unsetenv(platform::kProgramDirEnv);
}

// The configuration program's GPRS test of a link's MMS settings dials the
// link through the running gorvan's front end and reports it.
TEST_F(PppPairTest, ConfigurationProgramsGprsTestConnects) {
  const std::string link = "SMPP - 127.0.0.1:2775";
  link_section_ = "[" + link + "]\r\nReceive=Yes\r\nReceiveMMS=Yes\r\n";
  WriteSettings("Modem1=" + link + "\r\n");
  ProgramProcess gorvan("gorvan", dir_.path(), "pppcfg" + std::to_string(getpid()));
  ASSERT_TRUE(gorvan.Start());
  testing_support::GorvanSession s;
  ASSERT_TRUE(s.Open(dir_.path())) << gorvan.Output() << s.page;
  s.Post("tab=" + s.TabValue("SMSC"));
  s.Post("has.list=1&v.list=0&press=properties");
  s.Post("press=mms_settings");
  ASSERT_TRUE(s.Shows("MMS Server URL:")) << s.page;
  s.Post("has.use_dial=1&v.use_dial=1");
  // The connection list offers the modem's GPRS connection.
  const std::string index = s.OptionValue(connection_);
  ASSERT_FALSE(index.empty()) << s.page;
  s.Post("has.connection=1&v.connection=" + index + "&v.wap_gateway=" + answer_address_ +
         "&v.apn=" + kApn + "&press=test");
  EXPECT_TRUE(s.Shows("Connection Test OK!")) << s.page;
  EXPECT_NE(Commands().find("CMD ATD*99***1#"), std::string::npos) << Commands();
  gorvan.Kill(SIGTERM);
}

// The relay's MM1 route over the dial-up connection: a message for the
// route's recipient is dialled out on the route's modem and posted as an
// m-send-req through the WAP gateway to the MMS server behind it.
TEST_F(PppPairTest, RelaysMm1RouteSendsOverTheDialUpLink) {
  const uint16_t relay_port = FreePort();
  // The m-send-conf the MMS server answers: accepted, with a message id.
  WriteFile(dir_.file("mmsc/conf"), Bytes({0x8C, 0x81, 0x98}) + Text("t1") +
                                        Bytes({0x8D, 0x90, 0x92, 0x80, 0x8B}) + Text("id-1"));
  WriteFile(dir_.file("PLENKO.INI"),
            "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port) +
                "\r\nSMTPPort=" + std::to_string(FreePort()) +
                "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\n"
                "[Outbound MMS Routing]\r\ngprs=+4933333\r\n");
  WriteFile(dir_.file("VASPOUT/gprs/VASP.INI"),
            "[VASP]\r\nProtocol=MM1\r\nServer=127.0.0.1:" + std::to_string(mmsc_.port()) +
                "/conf\r\nUseDial=Yes\r\nWAPGatewayIP=" + answer_address_ + "\r\nDialUpProfile=" +
                connection_ + "\r\nUseModem=" + modem_name_ + "\r\nAPN=" + kApn + "\r\n");
  ProgramProcess relay("plenko", dir_.path(), "pppmm1" + std::to_string(getpid()));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                          Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4933333/TYPE=PLMN") +
                          Bytes({0x96}) + Text("Dialled") +
                          Bytes({0x84, 0xA3, 0x01, 0x01, 0x08, 0x83}) + "Hi there";
  WriteFile(dir_.file("pdu.bin"), pdu);
  Curl("--data-binary @" + dir_.file("pdu.bin") +
       " -H 'Content-Type: application/vnd.wap.mms-message' "
       "'http://127.0.0.1:" +
       std::to_string(relay_port) + "/mm1/internalsys=zulk'");
  ASSERT_TRUE(mmsc_.WaitLine(LinePeer::StartsWith("POST /conf "), 120s)) << relay.Output();
  const std::string posted = mmsc_.AllLines();
  // 8C 80: m-send-req; the recipient travelled with it.
  EXPECT_NE(posted.find("POST /conf 8c80"), std::string::npos) << posted;
  EXPECT_NE(posted.find("2b343933333333332f545950453d504c4d4e"), std::string::npos) << posted;
  EXPECT_NE(Commands().find("CMD ATD*99***1#"), std::string::npos) << Commands();
  relay.Kill(SIGTERM);
}

// Inbound MMS over the dial-up road: a notification delivered on the
// gateway's SMPP link names a message that only the MMS server behind the
// dial-up link holds; the retrieval worker takes the link's modem, dials,
// fetches through the WAP gateway there and stores the message.
TEST_F(PppPairTest, InboundMmsIsFetchedOverTheDialUpLink) {
  testing_support::NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  WriteFile(dir_.file("mmsc/m1"), dialup_test::RetrieveConf());
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  const uint16_t web = FreePort();
  link_section_ = "[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveMMS=Yes\r\n" +
                  "WAPGatewayIP=" + answer_address_ +
                  "\r\nUseDial=Yes\r\nDialUpProfile=" + connection_ + "\r\nUseModem=" + modem_name_ +
                  "\r\nAPN=" + kApn + "\r\n";
  WriteSettings("WebPort=" + std::to_string(web) + "\r\nModem1=" + link + "\r\n");
  const std::string prefix = "pppin" + std::to_string(getpid()) + "_";
  ProgramProcess gateway("gorvans", dir_.path(), prefix);
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web); })) << gateway.Output();
  ASSERT_TRUE(testing_support::NodeSmsc::Wait(
      [&] { return smsc.AllLines().find("bind_") != std::string::npos; }));
  const std::string location = "http://127.0.0.1:" + std::to_string(mmsc_.port()) + "/m1";
  ASSERT_TRUE(
      smsc.Command(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
                   R"("destination_addr":"447700900002","esm_class":64,"data_coding":4,)"
                   R"("short_message":")" +
                   dialup_test::Hex(dialup_test::NotificationPush(location)) +
                   R"("},"hex":["short_message"]})"));
  ASSERT_TRUE(mmsc_.WaitLine(LinePeer::StartsWith("GET /m1"), 120s)) << gateway.Output();
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("MMS-IN"), ec)) {
      if (e.path().extension() == ".hdr") return true;
    }
    return false;
  }));
  EXPECT_NE(Commands().find("CMD ATD*99***1#"), std::string::npos) << Commands();
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix));
  int code = 1;
  EXPECT_TRUE(gateway.WaitExit(&code, 60s));
  // At shutdown the worker hung up and gave the modem back.
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("After WSPRasHangUp (#4) - " + connection_), std::string::npos);
}

}  // namespace
