#include "config/smpp_dialog.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;

struct SmppDialogTest : ::testing::Test, ConfigFixture {
  struct Call {
    std::string what;
    std::string host;
    int port_or_command;
  };
  std::vector<Call> calls;
  int connect_result = 0;
  int bind_result = 0;
  SmppTestOps ops;

  SmppDialogTest() {
    program.smpp_bound = true;
    ops.connect = [this](int, const std::string& host, int port) {
      calls.push_back({"connect", host, port});
      return connect_result;
    };
    ops.bind = [this](int, void*, int, int command, const std::string& user, const std::string&,
                      const std::string&) {
      calls.push_back({"bind", user, command});
      return bind_result;
    };
    ops.unbind = [this](int, void*, int) { calls.push_back({"unbind", "", 0}); };
    ops.error_text = [](int status) { return "status " + std::to_string(status); };
  }
  // Runs the dialog on buffer; play fills it in (OK is pressed after it).
  std::pair<int, std::string> Run(const std::string& buffer, std::vector<std::string> entries,
                                  const std::function<void(Dialog&)>& play) {
    SmppDialog d(program, ops, buffer, std::move(entries));
    host.dialogs.push_back([&](Dialog& dlg) {
      if (play) play(dlg);
      if (!dlg.ended()) dlg.Press("ok");
    });
    int r = host.RunDialog(d);
    return {r, r == 1 ? d.result_text() : std::string()};
  }
};

TEST_F(SmppDialogTest, RefusesMissingFieldsAndBadPortsNamingTheFieldItFocuses) {
  struct Case {
    const char* host;
    const char* port;
    const char* message;
    const char* focus;
  } cases[] = {{"", "900", "Server Host Name: Field is required", "host"},
               {"h", "", "Server Port: Field is required", "port"},
               {"h", "70000", "Server Port: Invalid Port Number (1 to 65535)", "port"},
               {"h", "0", "Server Port: Invalid Port Number (1 to 65535)", "port"},
               {"h", "9x", "Server Port: Invalid Port Number (1 to 65535)", "port"}};
  for (const auto& c : cases) {
    auto [r, text] = Run("", {}, [&](Dialog& d) {
      d.Type("host", c.host);
      d.Type("port", c.port);
      d.Press("ok");
      EXPECT_FALSE(d.ended()) << c.port;
      EXPECT_EQ(d.focus(), c.focus);
      d.Press("cancel");
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(host.last(), c.message) << c.host << ":" << c.port;
  }
  EXPECT_TRUE(calls.empty());
}

TEST(SmppAdvancedDialogTest, RefusesNumbersOutOfRangeAndKeepsGoodOnesWithoutBlanks) {
  ConfigFixture f;
  struct Case {
    const char* id;
    const char* text;
    const char* message;  // empty: accepted
  } cases[] = {
      {"source_ton", "999", "Source TON: Enter a number from 0 to 255"},
      {"bind_npi", "-1", "Bind NPI: Enter a number from 0 to 255"},
      {"keep_alive", "abc", "Keep-alive interval: Enter a number from 0 to 86400"},
      {"sender_port", "5000:99999",
       "Sender or Transceiver Port: Invalid Port Number (a local port, or local:remote; 0 to "
       "65535, a local port of 0 for any)"},
      {"receiver_port", "x:2775",
       "Receiver Port: Invalid Port Number (a local port, or local:remote; 0 to 65535, a local "
       "port of 0 for any)"},
      {"sender_port", "-1:2775",
       "Sender or Transceiver Port: Invalid Port Number (a local port, or local:remote; 0 to "
       "65535, a local port of 0 for any)"},
      {"receiver_port", "65536",
       "Receiver Port: Invalid Port Number (a local port, or local:remote; 0 to 65535, a local "
       "port of 0 for any)"},
      {"window", "0", "Window Size (packets): Enter a number from 1 to 100000"},
      {"source_ton", " 05 ", ""},
      {"sender_port", "5000:2776", ""},
      // Local port 0 binds none; the link reads these as they stand.
      {"sender_port", "0:2775", ""},
      {"receiver_port", "0:2776", ""},
      {"sender_port", "0", ""},
      {"receiver_port", "65535:65535", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "=" + c.text);
    SmppAdvancedDialog d(f.program, "");
    f.host.dialogs.push_back([&](Dialog& dlg) {
      dlg.SetChecked("async", true);
      dlg.Type(c.id, c.text);
      f.host.shown.clear();
      dlg.Press("ok");
      EXPECT_EQ(f.host.last(), c.message);
      EXPECT_EQ(dlg.ended(), std::string(c.message).empty());
      EXPECT_EQ(dlg.focus(), std::string(c.message).empty() ? "" : c.id);
    });
    f.host.RunDialog(d);
    if (std::string(c.id) == "source_ton" && std::string(c.message).empty()) {
      EXPECT_NE(d.text().find("\tSourceTON=5"), std::string::npos) << d.text();
    }
  }
}

TEST_F(SmppDialogTest, NewLinkGetsAFreeNameIsTestedAndReturnsItsSettings) {
  auto [r, text] = Run("", {"SMPP - 10.0.0.1:900\tUserName=x", "smpp - 10.0.0.1#2:900"}, [](Dialog& d) {
    d.Type("host", "10.0.0.1");
    d.Type("port", "900");
    d.Type("user", "bob");
    d.Type("sender", "Shop");
    d.SetChecked("sender_override", false);
    d.Type("route_text", "+49");
    d.Press("route_add");
  });
  ASSERT_EQ(r, 1);
  EXPECT_EQ(host.last(), "SMPP Connection OK");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].host, "10.0.0.1#3");
  EXPECT_EQ(calls[0].port_or_command, 900);
  EXPECT_EQ(calls[1].port_or_command, 2);  // transmitter only: not receiving
  EXPECT_EQ(text,
            "SMPP - 10.0.0.1#3:900\tSMPPVersion=v3.4\tUserName=bob\tSenderAddress=Shop"
            "\tSenderAddressOverride=No\tReceive=No\tReceiveMMS=No\tUseSSL=No\tRoute1=+49\tLongSMSAlt=Yes");
}

TEST_F(SmppDialogTest, TestFailuresKeepTheDialogOpen) {
  WriteIni("[SMPP - s:1]\r\nUserName=u\r\nReceive=No\r\nUseSSL=No\r\nSMPPVersion=v3.4\r\n"
           "SenderAddressOverride=Yes\r\nReceiveMMS=No\r\n");
  connect_result = -1;
  auto [r1, t1] = Run("TEST:SMPP - s:1", {"SMPP - s:1"}, [](Dialog& d) { d.Press("cancel"); });
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(host.shown.at(0).text, "Unable to connect to SMPP server at s:1");
  connect_result = 0;
  bind_result = 13;
  host.shown.clear();
  auto [r2, t2] = Run("TEST:SMPP - s:1", {"SMPP - s:1"}, [](Dialog& d) { d.Press("cancel"); });
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(host.shown.at(0).text, "Unable to login to SMPP server with specified parameters.\r\nstatus 13");
  // Passing, unchanged: the text is the name alone, and the page stays unchanged.
  bind_result = 0;
  auto [r3, t3] = Run("TEST:SMPP - s:1", {"SMPP - s:1"}, nullptr);
  EXPECT_EQ(r3, 1);
  EXPECT_EQ(t3, "SMPP - s:1");
}

TEST_F(SmppDialogTest, PortsAndReceiveOnlyLinks) {
  // Free local ports for the sender and the receiver to bind to.
  const std::string sender = std::to_string(::testing_support::FreePort());
  const std::string receiver = std::to_string(::testing_support::FreePort());
  WriteIni("[SMPP - s:2775]\r\nReceive=Yes\r\nSenderPort=" + sender + ":2776\r\nReceiverPort=" +
           receiver + "\r\n");
  auto [r, text] = Run("SMPP - s:2775", {"SMPP - s:2775"}, nullptr);
  ASSERT_EQ(r, 1);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].port_or_command, 2776);  // sender: the remote port of SenderPort
  EXPECT_EQ(calls[3].port_or_command, 2775);  // receiver: a local port only, so the link's port
  EXPECT_EQ(calls[4].port_or_command, 1);     // receiver bind
  // A local port of 0 binds none; the connection goes to the remote port.
  calls.clear();
  WriteIni("[SMPP - s:2775]\r\nSenderPort=0:2776\r\n");
  auto [r0, text0] = Run("SMPP - s:2775", {"SMPP - s:2775"}, nullptr);
  ASSERT_EQ(r0, 1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].port_or_command, 2776);
  EXPECT_EQ(host.last(), "SMPP Connection OK");
  // Editing a section without Receive and UseSSL returns them.
  calls.clear();
  WriteIni("[SMPP - r:1]\r\nReceive=Yes\r\n");
  auto [r2, text2] = Run("SMPP - r:1", {}, [](Dialog& d) { d.SetChecked("any_traffic", false); });
  ASSERT_EQ(r2, 1);
  ASSERT_EQ(calls.size(), 3u);  // receive-only: the receiver alone
  EXPECT_EQ(calls[1].port_or_command, 1);
  EXPECT_NE(text2.find("\tUseSSL=No"), std::string::npos);
  EXPECT_NE(text2.find("\tRoutePrefOnly=Yes"), std::string::npos);
}

TEST_F(SmppDialogTest, AdvancedSettingsRoundTrip) {
  WriteIni("[SMPP - a:1]\r\nWindowSize=0\r\nLongSMSAlt=Yes\r\n");
  SmppAdvancedDialog d(program, "SMPP - a:1\tGSMPack=Yes");
  host.dialogs.push_back([](Dialog& dlg) {
    EXPECT_TRUE(dlg["gsm_pack"].checked);   // from the pending list
    EXPECT_FALSE(dlg["long_packed"].checked);
    EXPECT_EQ(dlg["keep_alive"].text, "58");
    EXPECT_FALSE(dlg["window"].enabled);
    dlg.SetChecked("async", true);
    EXPECT_EQ(dlg["window"].text, "5");
    dlg.SetChecked("ems", true);
    dlg.SelectText("charset", "IA5 (GSM)");
    dlg.Press("ok");
  });
  ASSERT_EQ(host.RunDialog(d), 1);
  EXPECT_EQ(d.text(), "SMPP - a:1\tEMSServiceType=WEMT\tGSMPack=Yes\tSMSCCharset=IA5\tWindowSize=5");
}

}  // namespace
}  // namespace gorvan
