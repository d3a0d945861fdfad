#include "web/web_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace gw {
namespace {

SmsAccountRecord Account(const char* name, const char* password, const char* restrict = "",
                         const char* forced = "", bool disabled = false, uint8_t options = 177) {
  SmsAccountRecord r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  std::strncpy(r.password, password, sizeof r.password - 1);
  std::strncpy(r.RestrictIPAddress, restrict, sizeof r.RestrictIPAddress - 1);
  std::strncpy(r.ForcedSenderAddress, forced, sizeof r.ForcedSenderAddress - 1);
  r.web_login_disabled = disabled ? 1 : 0;
  r.web_menu_option = options;
  return r;
}

class WebAuthTest : public ::testing::Test {
 protected:
  std::map<std::string, SmsAccountRecord> accounts_ = {
      {"acme", Account("Acme", "Secret", "", "+111,+222")},
      {"net", Account("net", "pw", "10.0.0.*; 192.168.1.5")},
      {"lead", Account("lead", "pw", ";10.9.9.9")},
      {"gap", Account("gap", "pw", "10.9.9.9,,203.0.113.1")},
      {"short", Account("short", "pw", "10.1")},
      {"off", Account("off", "pw", "", "", true, 180)},
  };
  AccountLookup lookup_ = [this](std::string_view name, SmsAccountRecord& r) {
    std::string key(name);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = accounts_.find(key);
    if (it == accounts_.end()) return false;
    r = it->second;
    return true;
  };
  std::function<bool(std::string_view)> local_ = [](std::string_view a) {
    return a == "127.0.0.1" || a == "192.0.2.7";
  };

  WebIdentity Auth(const std::string& user, const std::string& password, const std::string& peer,
                   bool web_auth = true) {
    return AuthenticateWebUser({user, password}, peer, web_auth, lookup_, local_);
  }
};

TEST_F(WebAuthTest, Decisions) {
  struct Case {
    const char* user;
    const char* password;
    const char* peer;
    bool accepted;
    const char* account;
  };
  const Case cases[] = {
      {"acme", "Secret", "203.0.113.1", true, "Acme"},
      {"ACME", "secret", "203.0.113.1", true, "Acme"},  // case ignored on both
      {"acme", "wrong", "203.0.113.1", false, ""},
      {"nobody", "x", "203.0.113.1", false, ""},
      {"", "", "203.0.113.1", false, ""},
      {"InternalSys", "ZULK", "127.0.0.1", true, "internalsys"},
      {"internalsys", "zulk", "192.0.2.7", true, "internalsys"},  // a host address
      {"internalsys", "zulk", "203.0.113.1", false, ""},          // looked up, not found
      {"net", "pw", "10.0.0.77", true, "net"},
      {"net", "pw", "192.168.1.5", true, "net"},
      {"net", "pw", "10.0.1.1", false, ""},
      {"lead", "pw", "203.0.113.1", true, "lead"},  // a separator first: no restriction
      {"gap", "pw", "203.0.113.1", false, ""},      // the list ends at the empty entry
      {"short", "pw", "10.1.0.0", true, "short"},   // 10.1 is 10.1.0.0
      {"short", "pw", "10.1.0.9", false, ""},
      {"off", "pw", "203.0.113.1", false, ""},  // web log-in disabled
  };
  for (const Case& c : cases) {
    WebIdentity id = Auth(c.user, c.password, c.peer);
    EXPECT_EQ(id.accepted, c.accepted) << c.user << "/" << c.password << "@" << c.peer;
    EXPECT_EQ(id.account, c.account) << c.user;
  }
}

TEST_F(WebAuthTest, AcceptedAccountCarriesItsRestrictions) {
  WebIdentity id = Auth("acme", "Secret", "203.0.113.1");
  EXPECT_EQ(id.forced_sender, "+111,+222");
  EXPECT_EQ(id.web_options, 177);
  // The option byte is taken even from a refused record.
  EXPECT_EQ(Auth("off", "pw", "1.2.3.4").web_options, 180);
}

TEST_F(WebAuthTest, WebAuthOffRunsAnonymous) {
  WebIdentity id = Auth("acme", "wrong", "203.0.113.1", false);
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.account, "");
  EXPECT_EQ(id.forced_sender, "");
}

TEST(WebAuthPageTest, RealmQuotedAndUnbreakable) {
  std::string page = AuthorizationRequiredPage("Tirzel Messaging Gateway");
  EXPECT_EQ(
      page.rfind("HTTP/1.0 401 Authorization Required\r\n"
                 "WWW-Authenticate: Basic realm=\"Tirzel Messaging Gateway\"\r\n\r\n<HTML>\r\n",
                 0),
      0u);
  EXPECT_NE(page.find("Invalid username and password, or your web browser does not support "
                      "authentication.\r\n"),
            std::string::npos);
  page = AuthorizationRequiredPage("a\"\r\nSet-Cookie: x");
  EXPECT_NE(page.find("realm=\"aSet-Cookie: x\"\r\n"), std::string::npos);
}

}  // namespace
}  // namespace gw
