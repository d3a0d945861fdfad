#include "config/ucp_cimd_dialog.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;

struct UcpCimdTest : ::testing::Test, ConfigFixture {
  std::vector<std::string> calls;
  int bind_result = 0;
  LoginTestOps ops;
  UcpCimdTest() {
    program.ucp_bound = program.cimd_bound = true;
    ops.connect = [this](int, const std::string& h, int p) {
      calls.push_back("connect " + h + ":" + std::to_string(p));
      return 0;
    };
    ops.bind = [this](int, const std::string& u, const std::string&) {
      calls.push_back("bind " + u);
      return bind_result;
    };
    ops.error_text = [](int c) { return "code " + std::to_string(c); };
  }
  std::pair<int, std::string> Run(bool cimd, const std::string& buffer, const std::function<void(Dialog&)>& play) {
    UcpCimdDialog d(program, cimd, ops, buffer, {});
    host.dialogs.push_back([&](Dialog& dlg) {
      if (play) play(dlg);
      if (!dlg.ended()) dlg.Press("ok");
      if (!dlg.ended()) dlg.Press("cancel");
    });
    int r = host.RunDialog(d);
    return {r, r == 1 ? d.result_text() : std::string()};
  }
};

TEST_F(UcpCimdTest, UcpKeysAndPorts) {
  // RouteLocal names no account of the account file: "(disabled)" is shown
  // and the key is deleted.
  WriteIni("[UCP - u:5000]\r\nKeepAlive=30\r\nRouteLocal=bob\r\n");
  struct Case {
    bool receive;
    const char* receive_port;
    const char* keep_alive;
    const char* local_port;
    std::vector<std::string> parts;  // expected in the result, in order
  } cases[] = {
      {false, "2000", "0", "", {"UCP - u:5000", "\tReceive=No", "\tReceiveMMS=No", "\tRouteLocal=", "\tKeepAlive=",
        "\tSenderAddressOverride=Yes"}},
      {true, "2000", "30", "", {"UCP - u:5000", "\tReceive=Yes", "\tReceiveMMS=No", "\tReceivePort=2000", "\tRouteLocal=",
        "\tSenderAddressOverride=Yes"}},
  };
  for (const auto& c : cases) {
    auto [r, text] = Run(false, "UCP - u:5000", [&](Dialog& d) {
      d.SetChecked("receive", true);
      d.Type("receive_port", c.receive_port);
      d.SetChecked("receive", c.receive);
      d.Type("keep_alive", c.keep_alive);
      d.Type("local_port", c.local_port);
    });
    ASSERT_EQ(r, 1);
    std::string expected;
    for (auto& p : c.parts) expected += p;
    EXPECT_EQ(text, expected);
  }
  auto [r, text] = Run(false, "", [](Dialog& d) {
    d.Type("host", "u");
    d.Type("port", "5000");
    d.Type("local_port", "99999");
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(host.last(), "Local Port: Invalid Port Number (1 to 65535)");
  auto [r2, text2] = Run(false, "", [](Dialog& d) {
    d.Type("host", "u");
    d.Type("port", "5000");
    d.Type("keep_alive", "ten");
  });
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(host.last(), "Keep-alive: Enter a number from 0 to 86400");
}

TEST_F(UcpCimdTest, CimdTestsLoginAndReportsFailures) {
  bind_result = 7;
  auto [r, text] = Run(true, "TEST:CIMD - c:9971", nullptr);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(host.last(), "Unable to login to CIMD server with specified parameters.\r\ncode 7");
  bind_result = 0;
  calls.clear();
  auto [r2, text2] = Run(true, "CIMD - c:9971\tUserName=me", [](Dialog& d) { d.Type("sender_prefix", "+49"); });
  ASSERT_EQ(r2, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"connect c:9971", "bind me"}));
  EXPECT_EQ(host.last(), "CIMD Connection OK");
  EXPECT_EQ(text2, "CIMD - c:9971\tUserName=me\tReceive=No\tReceiveMMS=No\tSenderPrefix=+49\tSenderAddressOverride=Yes");
  // Without its library the dialog ends at once.
  program.cimd_bound = false;
  auto [r3, t3] = Run(true, "CIMD - c:9971", nullptr);
  EXPECT_EQ(r3, -1);
}

}  // namespace
}  // namespace gorvan
