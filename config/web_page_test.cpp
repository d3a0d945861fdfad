#include "config/web_page.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "core/password_scramble.h"
#include "platform/os/socket.h"

namespace gorvan {
namespace {

using platform::ui::Answer;

struct WebPageTest : ::testing::Test, ConfigFixture {
  WebPage* page = nullptr;
  void Open() {
    program.resolve = [](std::string_view name) -> std::vector<uint32_t> {
      if (name == "good.example") return {*platform::ParseIPv4("192.0.2.7")};
      return {};
    };
    page = static_cast<WebPage*>(&sheet.AddPage(std::make_unique<WebPage>(sheet, program)));
    sheet.Open();
  }
  WebPage& p() { return *page; }
};

TEST_F(WebPageTest, ReadsAndWritesTheKeys) {
  WriteIni("[GORVAN]\r\nWebPort=0080\r\nWebAuth=No\r\nWebMenu=No\r\nSMPPPort=2775\r\n"
           "AdminUser=root\r\nAdminPassword=" + gw::ScramblePassword(gw::kPasswordScrambleKey, "pw") +
           "\r\nAdminIPAddressList=10.*.*.*\r\nIPAddress=203.0.113.99\r\nSSLRedirect=Yes\r\n");
  Open();
  EXPECT_EQ(p()["web_port"].text, "0080");
  EXPECT_FALSE(p()["web_port_ssl"].visible);
  EXPECT_FALSE(p()["smpp_port_ssl"].visible);
  EXPECT_TRUE(p()["smpp_enable"].checked);
  EXPECT_TRUE(p()["admin_enable"].checked);
  EXPECT_EQ(p()["admin_password"].text, "pw");
  EXPECT_EQ(p()["ip_address"].SelectedText(), kAllAvailable);  // not an address of this host
  EXPECT_EQ(program.changed, 0);  // filling the page is no change
  p().Type("smpp_port", "x");
  p().Type("smpp_port", "2775");
  EXPECT_EQ(program.changed, 1);
  p().SetChecked("web_menu", true);
  p().SetChecked("admin_enable", false);
  EXPECT_FALSE(p()["admin_user"].enabled);
  ASSERT_TRUE(sheet.Apply());
  struct Want {
    const char* key;
    const char* value;
  } want[] = {{"WebPort", "80"},          {"WebPortSSL", "<absent>"}, {"SSLRedirect", "<absent>"},
              {"IPAddress", "<absent>"},   {"WebAuth", "No"},          {"WebMenu", "Yes"},
              {"SMPPPort", "2775"},        {"SMPPPortSSL", "<absent>"}, {"AdminUser", "<absent>"},
              {"AdminPassword", "<absent>"}, {"AdminIPAddressList", "10.*.*.*"}};
  for (const auto& w : want) EXPECT_EQ(Ini(w.key), w.value) << w.key;
}

TEST_F(WebPageTest, ApplyRefusalsNameAndFocusTheField) {
  struct Case {
    const char* web;
    const char* smpp;
    bool smpp_on;
    bool auth;
    bool admin;
    const char* message;
    const char* focus;
  } cases[] = {
      {"abc", "", false, false, false,
       "Port number for web interface: Invalid Port Number (0 to 65535)", "web_port"},
      {"70000", "", false, false, false,
       "Port number for web interface: Invalid Port Number (0 to 65535)", "web_port"},
      {"", "", false, false, false,
       "Port number for web interface: A port number is required to enable the web interface",
       "web_port"},
      {"0", "", false, false, false,
       "Port number for web interface: A port number is required to enable the web interface",
       "web_port"},
      {"8800", "99999", true, false, false,
       "Port number for SMPP Server: Invalid Port Number (0 to 65535)", "smpp_port"},
      {"8800", "8800", false, false, false,  // stale, box clear
       "Port number for SMPP Server: Port numbers must be unique", "smpp_port"},
      {"8800", "", false, true, false,
       "No SMS Users are defined.  To enable authentication for the web interface, please define a "
       "user account on the SMS Users dialog.",
       "web_auth"},
      {"8800", "", false, false, true, "Admin User Name: Field is required", "admin_user"},
  };
  Open();
  for (const auto& c : cases) {
    WriteIni("[GORVAN]\r\nWebPort=1\r\n");
    p().Type("web_port", c.web);
    p().SetChecked("smpp_enable", true);
    p().Type("smpp_port", c.smpp);
    p().SetChecked("smpp_enable", c.smpp_on);
    p().SetChecked("web_auth", c.auth);
    p().SetChecked("admin_enable", c.admin);
    EXPECT_FALSE(sheet.Apply()) << c.message;
    EXPECT_EQ(host.last(), c.message);
    EXPECT_EQ(p().focus(), c.focus) << c.message;
    EXPECT_EQ(Ini("WebPort"), "1");  // nothing written
  }
}

// A port typed as 0 counts as an empty field: the SMPP server's ports are
// deleted, an SSL web port too, and a plain web port beside an SSL one is
// saved empty.
TEST_F(WebPageTest, PortsTypedAsZeroAreSavedAsEmpty) {
  program.server_cert_present = true;
  program.ssl_available = true;
  WriteIni("[GORVAN]\r\nWebPort=8800\r\nWebPortSSL=443\r\nSMPPPort=2775\r\nSMPPPortSSL=3550\r\n");
  Open();
  struct Case {
    const char* web;
    const char* web_ssl;
    const char* smpp;
    const char* smpp_ssl;
    const char* saved_web;
    const char* saved_web_ssl;
    const char* saved_smpp;
    const char* saved_smpp_ssl;
  } cases[] = {
      {"8800", "443", "0", "0", "8800", "443", "<absent>", "<absent>"},
      {"8800", "0", "2775", "0", "8800", "<absent>", "2775", "<absent>"},
      {"0", "443", "0", "3550", "", "443", "<absent>", "3550"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.web) + " " + c.web_ssl + " " + c.smpp + " " + c.smpp_ssl);
    p().Type("web_port", c.web);
    p().Type("web_port_ssl", c.web_ssl);
    p().Type("smpp_port", c.smpp);
    p().Type("smpp_port_ssl", c.smpp_ssl);
    ASSERT_TRUE(sheet.Apply()) << host.last();
    EXPECT_EQ(Ini("WebPort"), c.saved_web);
    EXPECT_EQ(Ini("WebPortSSL"), c.saved_web_ssl);
    EXPECT_EQ(Ini("SMPPPort"), c.saved_smpp);
    EXPECT_EQ(Ini("SMPPPortSSL"), c.saved_smpp_ssl);
  }
}

TEST_F(WebPageTest, RestrictionListsReadPastGapsAndRenumberSorted) {
  WriteIni("[GORVAN]\r\nWebPort=8800\r\n[IPRestrictions]\r\nAllowed1=10.2.0.0\r\nAllowed3=10.1.0.0\r\n"
           "Allowed40=9.9.9.9\r\nBlocked2=1.1.1.1\r\n");
  Open();
  EXPECT_EQ(p()["allowed"].items, (std::vector<std::string>{"10.1.0.0", "10.2.0.0", "9.9.9.9"}));
  struct Add {
    const char* kind;
    const char* typed;
    std::optional<Answer> answer;
    const char* added;  // nullptr: nothing added
    const char* box;    // nullptr: no box
  } adds[] = {
      {"allowed", "10.01.*.*", {}, "10.1.*.*", nullptr},
      {"allowed", "10.1.0.0", {}, nullptr, nullptr},  // already there
      {"allowed", "nowhere.example", {}, nullptr, "Host name nowhere.example not resolved"},
      {"allowed", "good.example", Answer::kNo, nullptr,
       "Host name good.example resolves to IP address 192.0.2.7.\r\nAdd to allowed list?"},
      {"blocked", "good.example", Answer::kYes, "192.0.2.7",
       "Host name good.example resolves to IP address 192.0.2.7.\r\nAdd to blocked list?"},
  };
  for (const auto& a : adds) {
    host.shown.clear();
    if (a.answer) host.answers = {*a.answer};
    size_t before = p()[a.kind].items.size();
    p().Type(std::string(a.kind) + ".text", a.typed);
    p().Press(std::string(a.kind) + ".add");
    EXPECT_EQ(p()[a.kind].items.size(), before + (a.added ? 1 : 0)) << a.typed;
    if (a.added) {
      EXPECT_NE(p()[a.kind].FindItem(a.added), platform::ui::Control::npos) << a.typed;
    }
    EXPECT_EQ(host.last(), a.box ? a.box : "") << a.typed;
  }
  p().Select("blocked", {1});
  p().Press("blocked.remove");  // 1.1.1.1 stays
  ASSERT_TRUE(sheet.Apply());
  const char* want[][2] = {{"Allowed1", "10.1.*.*"}, {"Allowed2", "10.1.0.0"}, {"Allowed3", "10.2.0.0"},
                           {"Allowed4", "9.9.9.9"},  {"Allowed40", "<absent>"}, {"Blocked1", "1.1.1.1"},
                           {"Blocked2", "<absent>"}};
  for (auto& w : want) EXPECT_EQ(Ini("IPRestrictions", w[0]), w[1]) << w[0];
}

TEST_F(WebPageTest, SslPortsFollowTheCertificateAndTheLibrary) {
  program.server_cert_present = true;
  program.ssl_available = true;
  WriteIni("[GORVAN]\r\nWebPortSSL=443\r\nSMPPPortSSL=3550\r\n");
  Open();
  EXPECT_EQ(p()["web_port"].text, "");  // no 8800 default beside an SSL port
  EXPECT_TRUE(p()["smpp_enable"].checked);
  p().SetChecked("ssl_redirect", true);
  p().Type("web_port", "80");
  ASSERT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("WebPortSSL"), "443");
  EXPECT_EQ(Ini("SSLRedirect"), "Yes");
  EXPECT_EQ(Ini("SMPPPortSSL"), "3550");
  EXPECT_EQ(Ini("SMPPPort"), "<absent>");
}

}  // namespace
}  // namespace gorvan
