#include "web/provisioning.h"

#include <gtest/gtest.h>

#include <array>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/quota.h"
#include "platform/os/profile.h"
#include "web/admin_accounts.h"
#include "web/admin_test_support.h"
#include "web/relay_users.h"

namespace gw {
namespace {

using testing_support::AdminTest;
using testing_support::Exists;
using testing_support::WriteFile;

constexpr const char kPlainHead[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";

class ProvisioningTest : public AdminTest {
 protected:
  // The answer to GET /PROVISION with the query, from 10.1.1.1 port 5000.
  std::string Provision(const std::string& query, const std::string& headers = Auth()) {
    return ProvisionAnswer(WebRequest(Get("/PROVISION?" + query, headers)), "10.1.1.1", 5000);
  }
  static std::string Ok(const std::string& info = "") {
    return std::string(kPlainHead) + "OK\r\n" + (info.empty() ? "" : info + "\r\n");
  }
  static std::string Error(const std::string& text) {
    return std::string(kPlainHead) + "ERROR\r\n" + text + "\r\n";
  }
  std::string SdkLink(const std::string& phone) {
    return platform::GetProfileString(IniPath(), "SDKLink", phone, "(none)");
  }
};

TEST_F(ProvisioningTest, SdkLinkClientsNeedNoCredentials) {
  EXPECT_EQ(Provision("Type=SDKLink&Action=Add&PhoneNumber=123", ""),
            Error("SDKLink not enabled.  Add SDKLinkEnabled=Yes under [GORVAN] header of "
                  "GORVAN.INI"));
  SetAdminIni("SDKLinkEnabled=Yes\r\n");
  struct Case {
    std::string query;
    std::string answer;
    std::string phone;
    std::string stored;
  };
  const Case cases[] = {
      {"Action=Add&PhoneNumber=123", Ok(), "123", "10.1.1.1:5000"},
      {"Action=Modify&PhoneNumber=124&IPPort=7000", Ok(), "124", "10.1.1.1:7000"},
      {"Action=Add&PhoneNumber=125&IPAddress=10.2.2.2",
       Error("Missing IP Port number (IPPort) in request"), "125", "(none)"},
      {"Action=Add&PhoneNumber=125&IPAddress=10.2.2.2:99", Ok(), "125", "10.2.2.2:99"},
      {"Action=Add&PhoneNumber=126&IPAddress=host&IPPort=1", Ok(), "126", "host:1"},
      {"Action=Add", Error("Missing PhoneNumber in request"), "", ""},
      {"Action=Delete&PhoneNumber=123", Ok(), "123", "(none)"},
      {"Action=Delete", Error("Missing PhoneNumber in request"), "", ""},
      {"Action=List&PhoneNumber=1", Error("Unsupported request (invalid or missing Action)"), "1",
       "(none)"},
      // Nothing breaks the structure of the settings file.
      {"Action=Add&PhoneNumber=127&IPAddress=1.2.3.4:5%0D%0A[GORVAN]%0D%0AAdminUser=x",
       Error("Invalid IPAddress or IPPort in request"), "127", "(none)"},
      {"Action=Add&PhoneNumber=12%3D8", Error("Invalid PhoneNumber in request"), "12", "(none)"},
      {"Action=Add&PhoneNumber=%5BGORVAN%5D", Error("Invalid PhoneNumber in request"), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Provision("Type=SDKLink&" + c.query, ""), c.answer) << c.query;
    if (!c.phone.empty()) {
      EXPECT_EQ(SdkLink(c.phone), c.stored) << c.query;
    }
  }
  EXPECT_EQ(platform::GetProfileString(IniPath(), "GORVAN", "AdminUser", ""), "admin");
}

TEST_F(ProvisioningTest, OtherTypesNeedTheAdministrator) {
  const std::string realm =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS Administration\""
      "\r\n\r\n";
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=x", ""), realm);
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=x", Auth("admin:bad")), realm);
  EXPECT_EQ(Provision("Type=Foo", ""), realm);
  EXPECT_EQ(AccountCount(), 0);
  EXPECT_EQ(Provision("Type=Foo"), Error("Unsupported request (no Type parameter)"));
  EXPECT_EQ(Provision(""), Error("Unsupported request (no Type parameter)"));
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add"), Error("No UserName specified"));
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Rename&Name=x"),
            Error("Unsupported request (invalid or missing AdminAction)"));
  // Through the connection handler, whatever WebAuth says.
  SetAdminIni("WebAuth=Yes\r\n");
  EXPECT_EQ(Exchange(Get("/provision?Type=SMS&AdminAction=CreditCheck&Name=x")),
            Ok("Credit Balance not Enabled"));
  EXPECT_EQ(Exchange(Get("/PROVISION?Type=SMS", "")), realm);
}

// The head of a request (before its body is read back) refuses only what
// the whole request is refused, with the same answer: the address, and the
// administrator's log-in when the query names a Type other than SDKLink or
// no body follows that could name one; never one whose body may yet make it
// an SDK link request.
TEST_F(ProvisioningTest, TheHeadRefusesOnlyWhatTheWholeRequestIsRefused) {
  SetAdminIni("SDKLinkEnabled=Yes\r\nAdminIPAddressList=10.1.1.*\r\n");
  const std::string wrong = Auth("admin:wrong");
  const std::string sdk_body = "Type=SDKLink&Action=Add&PhoneNumber=9";
  struct Case {
    const char* name;
    std::string request;
    bool whole_line;
    const char* peer;
    bool refused;
  };
  const Case cases[] = {
      {"MMS in the query, SDKLink in the body", Post("/PROVISION?Type=MMS", sdk_body, wrong), true,
       "10.1.1.1", true},
      {"empty Type in the query", Post("/PROVISION?Type=&x=1", sdk_body, ""), true, "10.1.1.1",
       true},
      {"no Type and no body", Get("/PROVISION?AdminAction=Add", wrong), true, "10.1.1.1", true},
      {"no Type, a body of nothing", Post("/PROVISION", "", wrong), true, "10.1.1.1", true},
      {"SDKLink in the query", Get("/PROVISION?type=sdklink&Action=Delete&PhoneNumber=9", ""), true,
       "10.1.1.1", false},
      {"no Type in the query, SDKLink in the body", Post("/PROVISION", sdk_body, ""), true,
       "10.1.1.1", false},
      {"no Type in the query, MMS in the body", Post("/PROVISION?x=1", "Type=MMS", wrong), true,
       "10.1.1.1", false},
      {"a request line not whole in the head", Post("/PROVISION?Type=MMS", sdk_body, wrong), false,
       "10.1.1.1", false},
      {"the administrator", Get("/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=x"), true,
       "10.1.1.1", false},
      {"an address outside the list", Get("/PROVISION?Type=SDKLink", ""), true, "10.1.2.1", true},
      {"an address outside the list, not whole", Post("/PROVISION", sdk_body, ""), false,
       "10.1.2.1", true},
  };
  for (const Case& c : cases) {
    // Each case from a client with no refused log-ins.
    WebRefusedLogins().Clear();
    const WebRequest whole(c.request);
    const std::string head(whole.head());
    const std::optional<PutOffAnswer> refused =
        ProvisionHeadRefusal(WebRequest(head), c.whole_line, !whole.body().empty(), c.peer);
    EXPECT_EQ(refused.has_value(), c.refused) << c.name;
    if (refused) {
      EXPECT_FALSE(refused->again) << c.name;
      EXPECT_EQ(refused->answer, ProvisionAnswer(whole, c.peer, 5000)) << c.name;
    }
  }
}

TEST_F(ProvisioningTest, AddModifyCheckAndDeleteAnAccount) {
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&UserName=acme&Password=pw&FullName=Acme&"
                      "EnableWebLogin=Yes&EnableSmppLogin=1&WebOptions=text&"
                      "MessageLimitPerDay=5&MessageLimitPerMonth=50&ForcedSenderAddress=Acme&"
                      "RestrictIPAddress=10.0.0.*&ThrottleSpeed=3&RecipientAddresses=%2B4470&"
                      "EnableCreditBalance=Yes&CreditsToAdd=12"),
            Ok());
  std::optional<SmsAccountRecord> r = FindAccount("acme");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->password, "pw");
  EXPECT_STREQ(r->full_name, "Acme");
  EXPECT_EQ(r->web_login_disabled, 0);
  EXPECT_EQ(r->EnableSmppLogin, 1);
  EXPECT_EQ(r->EnableSmtpLogin, 0);
  EXPECT_EQ(r->web_menu_option, 177);
  EXPECT_EQ(platform::MessagesPerDay(*r), 5u);
  EXPECT_STREQ(r->ForcedSenderAddress, "Acme");
  EXPECT_STREQ(r->RestrictIPAddress, "10.0.0.*");
  EXPECT_STREQ(r->ThrottleSpeed, "3");
  EXPECT_EQ(InboundRouting("acme"), "+4470");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=CreditCheck&Name=ACME"), Ok("Credits=12"));
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=Acme"),
            Error("UserName Acme already defined"));

  // Modify takes only what is given; the posted FullName before Name does not
  // stand in for the name.
  const std::string body = "FullName=New+Name&Name=acme&CreditsToAdd=3&RecipientAddresses=";
  EXPECT_EQ(ProvisionAnswer(WebRequest(Post("/PROVISION?Type=SMS&AdminAction=Modify", body)),
                            "10.1.1.1", 5000),
            Ok("Credits=15"));
  r = FindAccount("acme");
  EXPECT_STREQ(r->full_name, "New Name");
  EXPECT_STREQ(r->password, "pw");
  EXPECT_EQ(r->EnableSmppLogin, 1);
  EXPECT_EQ(r->web_menu_option, 177);
  EXPECT_EQ(platform::MessagesPerMonth(*r), 50u);
  EXPECT_STREQ(r->ThrottleSpeed, "3");
  EXPECT_EQ(InboundRouting("acme"), "");  // given empty: removed
  EXPECT_FALSE(FindAccount("New Name"));
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=acme&MessageLimitDefault=Yes&"
                      "EnableCreditBalance=No&ThrottleSpeed="),
            Ok());
  r = FindAccount("acme");
  EXPECT_EQ(platform::MessagesPerDay(*r), 0u);
  EXPECT_STREQ(r->ThrottleSpeed, "");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=CreditCheck&Name=acme"),
            Ok("Credit Balance not Enabled"));

  // Modify of an unknown name creates it with only the given values.
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=fresh&Password=p"), Ok());
  r = FindAccount("fresh");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->password, "p");
  EXPECT_EQ(r->web_login_disabled, 0);
  EXPECT_EQ(r->web_menu_option, 0);

  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=acme&RecipientAddresses=%2B1"), Ok());
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=acme"), Ok());
  EXPECT_FALSE(FindAccount("acme"));
  EXPECT_EQ(InboundRouting("acme"), "");
  EXPECT_FALSE(Exists(Path("USERS/acme")));
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Delete&Name=acme"), Ok());
}

TEST_F(ProvisioningTest, RelayUsersInTheRelaysAccountStore) {
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Add&PhoneNumber=4477001&Name=bob&Password=pw&"
                      "FullName=Bob+B&MessageLimitPerDay=5&MessageLimitPerMonth=50"),
            Ok());
  std::optional<RelayUser> u = FindRelayUser("4477001");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->alias, "bob");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->full_name, "Bob B");
  EXPECT_EQ(u->messages_per_day, 5u);
  EXPECT_EQ(u->messages_per_month, 50u);
  EXPECT_EQ(FindRelayAlias("BOB").value_or(""), "4477001");

  struct Case {
    std::string query;
    std::string answer;
  };
  const Case refusals[] = {
      {"Add&Name=x", Error("No PhoneNumber specified")},
      {"Add&PhoneNumber=4477001", Error("PhoneNumber 4477001 already defined")},
      {"Add&PhoneNumber=4477002&UserName=Bob", Error("Name Bob already defined")},
      {"Add&PhoneNumber=4477002&Password=" + std::string(51, 'p'),
       Error("Password is longer than 50 characters")},
      {"Modify&Name=bob", Error("No PhoneNumber specified")},
      {"Modify&PhoneNumber=4477002&Name=bob", Error("Name bob already defined")},
      {"Delete", Error("No PhoneNumber specified")},
      {"Delete&PhoneNumber=4477009", Error("User 4477009 not found")},
      {"Rename&PhoneNumber=4477001", Error("Unsupported request (invalid or missing AdminAction)")},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(Provision("Type=MMS&AdminAction=" + c.query), c.answer) << c.query;
  }
  EXPECT_FALSE(FindRelayUser("4477002"));

  // What the relay recorded of the phone survives a change.
  std::array<unsigned char, RELAY_USER_RECORD_SIZE> record{};
  ASSERT_TRUE(PlenkoFindUserRecord("4477001", record.data()));
  accounts::SetTextField(record.data(), accounts::relay_user::kImsi, "262011234567890");
  ASSERT_TRUE(PlenkoAddUser(record.data()));

  // Modify takes only what is given: without a Name the alias stays.
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Modify&PhoneNumber=4477001&Password=new"), Ok());
  u = FindRelayUser("4477001");
  EXPECT_EQ(u->alias, "bob");
  EXPECT_EQ(u->password, "new");
  EXPECT_EQ(u->full_name, "Bob B");
  EXPECT_EQ(u->messages_per_day, 5u);
  EXPECT_EQ(FindRelayAlias("bob").value_or(""), "4477001");
  ASSERT_TRUE(PlenkoFindUserRecord("4477001", record.data()));
  EXPECT_EQ(accounts::GetTextField(record.data(), accounts::relay_user::kImsi), "262011234567890");
  // A new Name replaces the alias; the default limits clear the own ones.
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Modify&PhoneNumber=4477001&Name=robert&"
                      "MessageLimitDefault=Yes"),
            Ok());
  u = FindRelayUser("4477001");
  EXPECT_EQ(u->alias, "robert");
  EXPECT_EQ(u->messages_per_day, 0u);
  EXPECT_FALSE(FindRelayAlias("bob"));
  EXPECT_EQ(FindRelayAlias("robert").value_or(""), "4477001");
  // Modify of an unknown number creates the user.
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Modify&PhoneNumber=4477003&FullName=New"), Ok());
  EXPECT_EQ(FindRelayUser("4477003").value_or(RelayUser{}).full_name, "New");

  // The extra passwords guard changes and deletions, not additions.
  SetAdminIni("AdminPasswordModify=Mod\r\nAdminPasswordDelete=Del\r\n");
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Modify&PhoneNumber=4477001&Password=x"),
            "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS "
            "Administration Modify User\"\r\n\r\n");
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Delete&PhoneNumber=4477001"),
            "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS "
            "Administration Delete User\"\r\n\r\n");
  EXPECT_EQ(FindRelayUser("4477001").value_or(RelayUser{}).password, "new");
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Add&PhoneNumber=4477004"), Ok());

  // Delete takes the alias and the user's directory along.
  const std::string user_dir = GetRelayUserDirectory("4477001");
  WriteFile(user_dir + "4477001-2026.QTA", "x");
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Delete&PhoneNumber=4477001", Auth("admin:Del")), Ok());
  EXPECT_FALSE(FindRelayUser("4477001"));
  EXPECT_FALSE(FindRelayAlias("robert"));
  EXPECT_FALSE(Exists(user_dir));
}

TEST_F(ProvisioningTest, ValuesThatDoNotFitAreRefusedWhole) {
  const std::string ini_before = Ini();
  struct Case {
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {"Add&Name=" + std::string(51, 'n'), "User name is longer than 50 characters"},
      {"Add&Name=a&Password=" + std::string(51, 'p'), "Password is longer than 50 characters"},
      {"Modify&Name=a&RecipientAddresses=1%0A[GORVAN]%0AAdminUser=evil",
       "Recipient addresses may not hold line breaks or control characters"},
      {"Add&Name=a&FullName=x%00y", "Full name may not hold line breaks or control characters"},
      {"Add&Name=%3Bcomment",
       "User name may not begin with a blank, semicolon or bracket, nor hold an equals sign"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Provision("Type=SMS&AdminAction=" + c.query), Error(c.error)) << c.query;
  }
  EXPECT_EQ(AccountCount(), 0);
  EXPECT_EQ(Ini(), ini_before);
}

// A given ThrottleSpeed is a count of messages, or messages/seconds, stored
// as the gateway reads it (0 messages: no limit; 0 seconds: 1), or empty for
// no limit; anything else is refused and the account keeps its limit. One
// not given leaves the stored one be.
TEST_F(ProvisioningTest, AThrottleSpeedTheGatewayCannotReadIsRefused) {
  const std::string refused = Error(
      "Throttle speed must be a number of messages, or messages/seconds such as 10/2 (whole "
      "numbers, 9 characters in all at most; 0 messages is no limit, 0 seconds is 1), or empty "
      "for no limit");
  for (const char* speed : {"abc", "-1%2F5", "5%2F", "5x", "12345678%2F10"}) {
    EXPECT_EQ(Provision(std::string("Type=SMS&AdminAction=Add&Name=new&ThrottleSpeed=") + speed),
              refused)
        << speed;
  }
  EXPECT_FALSE(FindAccount("new"));
  const char* accepted[][2] = {{"0", "0"}, {"0%2F5", "0/5"}, {"10%2F0", "10/0"}, {"5%2F0", "5/0"}};
  for (size_t i = 0; i < std::size(accepted); ++i) {
    const std::string name = "speed" + std::to_string(i);
    EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=" + name + "&ThrottleSpeed=" +
                        accepted[i][0]),
              Ok());
    ASSERT_TRUE(FindAccount(name)) << accepted[i][0];
    EXPECT_STREQ(FindAccount(name)->ThrottleSpeed, accepted[i][1]);
  }
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=acme&ThrottleSpeed=+010+%2F+2"), Ok());
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  for (const char* speed : {"abc", "-1%2F5", "12345678%2F10"}) {
    EXPECT_EQ(Provision(std::string("Type=SMS&AdminAction=Modify&Name=acme&Password=new&"
                                    "ThrottleSpeed=") +
                        speed),
              refused)
        << speed;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2") << speed;
    EXPECT_STREQ(FindAccount("acme")->password, "") << speed;
  }
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=acme&Password=new"), Ok());
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=acme&ThrottleSpeed=+"), Ok());
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "");
}

// Limits and credits are whole numbers; a given one that is not is refused
// before anything is written, for SMS accounts and relay users alike, and
// what is stored stays as it was.
TEST_F(ProvisioningTest, CountsThatAreNoNumberAreRefused) {
  // All bits set is the largest limit (no limit).
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=open&MessageLimitPerDay=4294967295&"
                      "MessageLimitPerMonth=4294967295"),
            Ok());
  EXPECT_EQ(platform::MessagesPerDay(*FindAccount("open")), 4294967295u);
  EXPECT_EQ(platform::MessagesPerMonth(*FindAccount("open")), 4294967295u);
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Add&Name=acme&MessageLimitPerDay=5&"
                      "MessageLimitPerMonth=50&EnableCreditBalance=Yes&CreditsToAdd=12"),
            Ok());
  EXPECT_EQ(Provision("Type=MMS&AdminAction=Add&PhoneNumber=4477001&MessageLimitPerDay=5&"
                      "MessageLimitPerMonth=50"),
            Ok());
  const std::string day = "Messages a day must be a whole number from 0 to 4294967295";
  const std::string month = "Messages a month must be a whole number from 0 to 4294967295";
  struct Case {
    const char* counts;
    std::string refused;
  } const cases[] = {
      {"MessageLimitPerDay=abc&MessageLimitPerMonth=60", day},
      {"MessageLimitPerDay=6&MessageLimitPerMonth=-1", month},
      {"MessageLimitPerDay=6%2E5&MessageLimitPerMonth=60", day},
      {"MessageLimitPerDay=6&MessageLimitPerMonth=4294967296", month},
      // Alone it would change nothing, but it is no limit either.
      {"MessageLimitPerDay=6x", day},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Provision(std::string("Type=SMS&AdminAction=Modify&Name=acme&Password=new&") +
                        c.counts),
              Error(c.refused))
        << c.counts;
    EXPECT_EQ(Provision(std::string("Type=MMS&AdminAction=Modify&PhoneNumber=4477001&"
                                    "Password=new&") +
                        c.counts),
              Error(c.refused))
        << c.counts;
  }
  EXPECT_EQ(Provision("Type=SMS&AdminAction=Modify&Name=acme&CreditsToAdd=1e3"),
            Error("Credits to add must be a whole number from 0 to 2147483647"));
  std::optional<SmsAccountRecord> r = FindAccount("acme");
  EXPECT_EQ(platform::MessagesPerDay(*r), 5u);
  EXPECT_EQ(platform::MessagesPerMonth(*r), 50u);
  EXPECT_STREQ(r->password, "");
  EXPECT_EQ(CheckCredit("acme", nullptr, 0, true), 12);
  std::optional<RelayUser> u = FindRelayUser("4477001");
  EXPECT_EQ(u->messages_per_day, 5u);
  EXPECT_EQ(u->messages_per_month, 50u);
  EXPECT_EQ(u->password, "");

  EXPECT_EQ(Provision("Type=MMS&AdminAction=Modify&PhoneNumber=4477001&MessageLimitPerDay=+7+&"
                      "MessageLimitPerMonth=70"),
            Ok());
  EXPECT_EQ(FindRelayUser("4477001")->messages_per_day, 7u);
}

}  // namespace
}  // namespace gw
