#include "relay/delivery/mm1_auth.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "accounts/relay_accounts.h"
#include "core/spool_test_support.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

namespace user = accounts::relay_user;
namespace vasp = accounts::vasp_account;

std::string Post(const std::string& path, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nContent-Type: application/vnd.wap.mms-message\r\n" +
         headers + "\r\n";
}

TEST(MmsRequestPathTest, PathsCredentialsAndParameters) {
  struct Case {
    std::string request;
    bool mm1, eaif;
    std::string user, password;
    std::vector<std::string> extra;
  };
  // "a:b" in Basic credentials.
  const std::string basic = "Authorization: Basic YTpi\r\n";
  const std::vector<Case> cases = {
      {Post("/mm1/internalsys=zulk"), true, false, "internalsys", "zulk", {}},
      {Post("/MM1/u=p/rest?k=v&x=%41%2"), true, false, "u", "p", {"k=v", "x=A2"}},
      {Post("/eaif/shop=pw?"), false, true, "shop", "pw", {}},
      {Post("http://relay:80/eaif/shop=pw"), false, true, "shop", "pw", {}},
      {Post("/eaif"), false, true, "", "", {}},
      {Post("/mm1x/u"), false, false, "mm1x/u", "", {}},
      {Post("/+4912=secret?a=1??b=2"), false, false, "+4912", "secret", {"a=1"}},
      {Post("/mm1/u=p", basic), true, false, "a", "b", {}},
      {Post("/mm1/" + std::string(600, 'u')),
       true,
       false,
       std::string(kAuthUserNameMax, 'u'),
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 50));
    const MmsRequestPath p = ParseMmsRequestPath(c.request);
    EXPECT_EQ(p.mm1, c.mm1);
    EXPECT_EQ(p.eaif, c.eaif);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.extra_parameters, c.extra);
  }
  // The parameters are bounded whatever the request holds.
  const MmsRequestPath big = ParseMmsRequestPath(Post("/mm1/u?" + std::string(5000, 'k')));
  ASSERT_EQ(big.extra_parameters.size(), 1u);
  EXPECT_LT(big.extra_parameters[0].size(), kExtraParametersMax);
}

class MmsSenderAuthTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    AddUser("+4911111", "ann", "pw");
    AddUser("+4922222", "bob", kNoLoginPassword);
    AddVasp("shop", "pw", true, "");
    AddVasp("closed", "pw", false, "");
    AddVasp("far", "pw", true, "10.9.*.*");
    AddVasp("127.0.0.1", "", true, "");
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }

  static void AddUser(const std::string& phone, const std::string& alias,
                      const std::string& password) {
    std::array<uint8_t, RELAY_USER_RECORD_SIZE> r{};
    accounts::SetTextField(r.data(), user::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), user::kAlias, alias);
    accounts::SetTextField(r.data(), user::kPassword, password);
    accounts::SetTextField(r.data(), user::kImsi, "262011234567890");
    r[user::kMmsVersionValid.offset] = user::kMmsVersionMarker;
    r[user::kMmsVersion.offset] = 0x90;
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    ASSERT_NE(PlenkoAddAlias(alias.c_str(), phone.c_str()), 0);
  }
  static void AddVasp(const std::string& name, const std::string& password, bool mm1,
                      const std::string& addresses) {
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    accounts::SetTextField(r.data(), vasp::kName, name);
    accounts::SetTextField(r.data(), vasp::kPassword, password);
    r[vasp::kAllowMm1.offset] = mm1 ? 1 : 0;
    r[vasp::kAllowMm1Copy.offset] = mm1 ? 1 : 0;
    accounts::SetTextField(r.data(), vasp::kIpRestrictions, addresses);
    ASSERT_NE(VASPAddUser(r.data()), 0);
  }
  static std::array<uint8_t, RELAY_USER_RECORD_SIZE> Record(const std::string& phone) {
    std::array<uint8_t, RELAY_USER_RECORD_SIZE> r{};
    EXPECT_NE(PlenkoFindUserRecord(phone.c_str(), r.data()), 0) << phone;
    return r;
  }
};

TEST_F(MmsSenderAuthTest, Decisions) {
  struct Case {
    std::string what;
    std::string request;
    std::string peer;
    bool authenticated;
    std::string account;
    bool internal, is_vasp;
    std::string submitted_by;
  };
  const std::vector<Case> cases = {
      {"internal", Post("/mm1/internalsys=ZULK"), "127.0.0.1", true, "", true, false,
       "InternalSys"},
      {"internal from afar", Post("/mm1/internalsys=zulk"), "10.2.3.4", false, "", false, false,
       ""},
      {"user by number", Post("/+4911111=PW"), "10.2.3.4", true, "+4911111", false, false,
       "MMS user +4911111 (ann)"},
      {"user by alias", Post("/ann=pw"), "10.2.3.4", true, "+4911111", false, false,
       "MMS user +4911111 (ann)"},
      {"wrong password", Post("/ann=pX"), "10.2.3.4", false, "", false, false, ""},
      {"no-login password", Post("/bob=" + std::string(kNoLoginPassword)), "10.2.3.4", false, "",
       false, false, ""},
      {"unknown name", Post("/nobody=pw"), "10.2.3.4", false, "", false, false, ""},
      {"vasp by name", Post("/mm1/shop=pw"), "10.2.3.4", true, "VASP:shop", false, true,
       "VASP user shop"},
      {"vasp on a user path", Post("/shop=pw"), "10.2.3.4", false, "", false, false, ""},
      {"user on a vasp path", Post("/eaif/ann=pw"), "10.2.3.4", false, "", false, false, ""},
      {"vasp without mm1 right", Post("/eaif/closed=pw"), "10.2.3.4", false, "", false, false, ""},
      {"vasp from a foreign address", Post("/eaif/far=pw"), "10.2.3.4", false, "", false, false,
       ""},
      {"vasp from its address", Post("/eaif/far=pw"), "10.9.1.1", true, "VASP:far", false, true,
       "VASP user far"},
      {"vasp by peer address", Post("/mm1/"), "127.0.0.1", true, "VASP:127.0.0.1", false, true,
       "VASP user 127.0.0.1"},
      {"unknown peer address", Post("/mm1/"), "10.2.3.4", false, "", false, false, ""},
      {"credentials header wins", Post("/ann=bad", "Authorization: Basic YW5uOnB3\r\n"), "10.2.3.4",
       true, "+4911111", false, false, "MMS user +4911111 (ann)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MmsSenderAuth a = AuthenticateMmsSender(c.request, c.peer, 0x90);
    EXPECT_EQ(a.authenticated, c.authenticated);
    EXPECT_EQ(a.account, c.authenticated ? c.account : a.account);
    EXPECT_EQ(a.internal, c.internal);
    EXPECT_EQ(a.vasp, c.is_vasp);
    EXPECT_EQ(a.submitted_by, c.submitted_by);
  }
}

TEST_F(MmsSenderAuthTest, UserDataAndPhoneVersion) {
  const MmsSenderAuth a = AuthenticateMmsSender(Post("/ann=pw"), "10.2.3.4", 0x92);
  ASSERT_TRUE(a.authenticated);
  EXPECT_EQ(a.imsi, "262011234567890");
  const auto r = Record("+4911111");
  EXPECT_EQ(r[user::kMmsVersionValid.offset], user::kMmsVersionMarker);
  EXPECT_EQ(r[user::kMmsVersion.offset], 0x92);
}

TEST_F(MmsSenderAuthTest, MsisdnHeader) {
  const std::string header = "X-MSISDN: +4933333\r\n";
  // Without the setting the header is ignored.
  EXPECT_FALSE(AuthenticateMmsSender(Post("/", header), "10.2.3.4", 0x91).authenticated);

  Relay().settings.msisdn_header = "X-MSISDN";
  // Without a list of trusted gateways no peer is trusted.
  Relay().settings.msisdn_header_auto_provision = true;
  EXPECT_FALSE(AuthenticateMmsSender(Post("/", header), "10.2.3.4", 0x91).authenticated);
  Relay().settings.msisdn_header_gateways = {"10.2.*.*", "10.7.*.*"};
  Relay().settings.msisdn_header_auto_provision = false;
  EXPECT_FALSE(AuthenticateMmsSender(Post("/", header), "10.2.3.4", 0x91).authenticated);
  std::array<uint8_t, RELAY_USER_RECORD_SIZE> r{};
  EXPECT_EQ(PlenkoFindUserRecord("+4933333", r.data()), 0);

  Relay().settings.msisdn_header_auto_provision = true;
  MmsSenderAuth a = AuthenticateMmsSender(Post("/", header), "10.2.3.4", 0x91);
  EXPECT_TRUE(a.authenticated);
  EXPECT_EQ(a.account, "+4933333");
  EXPECT_EQ(a.submitted_by, "");
  r = Record("+4933333");
  EXPECT_EQ(accounts::GetTextField(r.data(), user::kPassword), kNoLoginPassword);
  EXPECT_EQ(r[user::kMmsVersion.offset], 0x91);

  // An existing user by the header, whatever credentials the path holds.
  a = AuthenticateMmsSender(Post("/ann=wrong", "X-MSISDN: +4911111\r\n"), "10.2.3.4", 0x90);
  EXPECT_TRUE(a.authenticated);
  EXPECT_EQ(a.account, "+4911111");

  // A gateway that is not trusted.
  Relay().settings.msisdn_header_gateways = {"10.7.*.*"};
  EXPECT_FALSE(AuthenticateMmsSender(Post("/", header), "10.2.3.4", 0x91).authenticated);
  EXPECT_TRUE(AuthenticateMmsSender(Post("/", header), "10.7.0.1", 0x91).authenticated);
}

}  // namespace
}  // namespace gw
