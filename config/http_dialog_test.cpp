#include "config/http_dialog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "config/config_test_support.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gorvan {
namespace {

using platform::ui::Dialog;

struct HttpDialogTest : ::testing::Test, ConfigFixture {
  std::vector<std::pair<std::string, unsigned>> connects;
  bool reachable = true;
  std::pair<int, std::string> Run(const std::string& buffer, const std::function<void(Dialog&)>& play,
                                  std::vector<std::string> entries = {}) {
    HttpDialog d(program, buffer, std::move(entries), [this](const std::string& h, unsigned p) {
      connects.push_back({h, p});
      return reachable ? ::dup(0) : -1;
    });
    host.dialogs.push_back([&](Dialog& dlg) {
      if (play) play(dlg);
      if (!dlg.ended()) dlg.Press("ok");
      if (!dlg.ended()) dlg.Press("cancel");
    });
    int r = host.RunDialog(d);
    return {r, r == 1 ? d.result_text() : std::string()};
  }
};

TEST_F(HttpDialogTest, TemplateChecks) {
  struct Case {
    const char* text;
    const char* binary;
    const char* message;
  } cases[] = {
      {"", "/?p=@@PhoneNumber@@&d=@@DataBin@@", "URL Template Text: Field is required"},
      {"/?t=@@Text@@", "", "URL Template Text: Template must contain @@PhoneNumber@@ parameter!"},
      {"/?p=@@phonenumber@@", "",
       "URL Template Text: Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!"},
      {"/?p=@@PhoneNumber@@&t=@@Text@@", "/?p=@@PhoneNumber@@&d=@@Data@@",
       "URL Template Binary: Template must contain @@UDH@@ or @@UDHBin@@ parameter!"},
      {"/?p=@@PhoneNumber@@&t=@@Text@@", "/?p=@@PhoneNumber@@&d=@@DataBin@@",
       "HTTP Connection OK.\r\nSend a test message to verify proper configuration."},
  };
  for (const auto& c : cases) {
    Run("", [&](Dialog& d) {
      EXPECT_EQ(d["server_type"].SelectedText(), "Tirzel SMS");
      EXPECT_EQ(d["template_text"].text, "");  // a new link starts without templates
      d.Type("host", "sms.example");
      d.Type("template_text", c.text);
      d.Type("template_binary", c.binary);
    });
    EXPECT_EQ(host.last(), c.message) << c.text << " / " << c.binary;
  }
}

TEST_F(HttpDialogTest, PresetsProxyAndTheReturnedSettings) {
  auto [r, text] = Run("", [](Dialog& d) {
    d.Type("host", "gw2");
    d.SelectText("server_type", "Custom");
    d.SelectText("server_type", "Tirzel SMS");
    EXPECT_TRUE(d["auth"].checked);
    d.Type("template_text", d["template_text"].text + "&x=1");
    EXPECT_EQ(d["server_type"].SelectedText(), "Custom");  // typing switches, the text stays
    EXPECT_NE(d["template_text"].text.find("&x=1"), std::string::npos);
    d.SetChecked("use_proxy", true);
    d.Type("proxy", "proxy.example:3128");
    d.Type("threads", "");
    d.Type("user", "a\tRoute1=x");
    d.Press("ok");
    d.Type("user", "u");
  }, {"HTTP - gw2:80"});
  ASSERT_EQ(r, 1);
  EXPECT_EQ(host.shown.at(0).text, "User Name: must not contain tabs or line breaks.");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], (std::pair<std::string, unsigned>{"proxy.example", 3128}));  // only the proxy
  EXPECT_EQ(text.substr(0, text.find('\t')), "HTTP - gw2#2:80");
  for (const char* part : {"\tUserName=u", "\tServerType=Custom", "\tHTTPUseAuth=Yes", "\tHTTPProxy=proxy.example:3128",
                           "\tThreadCount=1", "\tSenderAddressOverride=Yes"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  reachable = false;
  connects.clear();
  WriteIni("[HTTP - s:81]\r\nTemplateText=/@@PhoneNumber@@@@Text@@\r\nTemplateBinary=/@@PhoneNumber@@@@DataBin@@\r\n");
  auto [r2, t2] = Run("TEST:HTTP - s:81", nullptr);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(host.last(), "Unable to connect to server s:81");
}

TEST(HttpConnectTest, ConnectsToALocalListenerWithoutTheSuffix) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener);
  int fd = ConnectLinkHost("127.000.000.001#2", listener->port());
  ASSERT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
}  // namespace gorvan
