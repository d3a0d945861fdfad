#include "relay/delivery/relay_user_pages.h"

#include <gtest/gtest.h>

#include "platform/os/clock.h"
#include "relay/delivery/mm1_auth.h"
#include "relay/delivery/relay_pages_test_support.h"
#include "relay/delivery/relay_signup.h"

namespace gw {
namespace {

using testing_support::FakeGatewayWeb;
using testing_support::RelayPagesTest;
using testing_support::WriteFile;

constexpr const char kOperators[] =
    "[+44 - Alpha]\r\n"
    "Country=UK\r\nOperator=Alpha\r\nOTA_GPRS_ACCESSPOINTNAME=alpha.net\r\n"
    "OTA_PPP_AUTHNAME=@@Your user name@@\r\n"
    "[+447 - Beta]\r\n"
    "Country=UK\r\nOperator=Beta <b>\r\nOTA_BEARER=CSD\r\n"
    "[+33-Gamma]\r\n"
    "Country=FR\r\nOperator=Gamma\r\n";

class RelayUserPagesTest : public RelayPagesTest {
 protected:
  void SetUp() override {
    RelayPagesTest::SetUp();
    SetRelayIni("TestMMSURL=http://mms.test/welcome.mms\r\n",
                "WebPort=" + std::to_string(gateway_.port()) + "\r\n");
    WriteTemplate("PLENKOUSER", "INDEX.HTM",
                  "index @@PhoneNumber@@ @@UserName@@ @@FullName@@ @@Password@@\r\n"
                  "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
    WriteTemplate("PLENKOUSER", "EDITACCOUNT.HTM",
                  "edit @@OldPhoneNumber@@ @@NewPhoneNumber@@ @@Alias@@ @@Password@@\r\n"
                  "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n");
    WriteTemplate("PLENKOUSER", "PHONESETTINGS.HTM",
                  "phone @@PhoneNumberURL@@\r\n"
                  "@@BeginOperatorList@@\r\n"
                  "op @@OperatorCountry@@/@@OperatorName@@\r\n"
                  "hidden @@IncludeOTAHidden@@@@OTANAME@@=@@OTAVALUE@@\r\n"
                  "ask @@IncludeOTAVisible@@@@OTANAME@@:@@OTAVALUE@@\r\n"
                  "@@EndOperatorList@@\r\n"
                  "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
                  "end\r\n");
    WriteTemplate("PLENKOUSER", "PHONESETTINGSMANUAL.HTM",
                  "@@BeginOperatorList@@\r\n"
                  "@@OperatorName@@ apn=@@OperatorAPN@@ user=@@OperatorUserName@@ "
                  "pw=@@OperatorPassword@@ wap=@@OperatorWAPGW@@\r\n"
                  "@@EndOperatorList@@\r\n");
    WriteTemplate("PLENKOUSER", "PHONESETTINGSOTA.HTM", "sent\r\n");
    WriteTemplate("PLENKOUSER", "Operators.ini", kOperators);
    AddUser("+447700900100", "ann", "Secret", "Ann Lee");
    AddUser("+337700900200", "bob", "bobpw");
    AddUser("+447700900300", "", kNoLoginPassword);
  }
  // The answer, sent at once or put off; a log-in while the client's delay
  // runs is served again after it, as the connection does, and the client
  // waits for an answer put off before it asks again.
  std::string User(const std::string& request) {
    for (;;) {
      PutOffAnswer put_off;
      const std::string sent =
          Serve([&](Connection& c,
                    std::string_view r) { ProcessRelayUserRequest(c, r, "10.0.0.9", put_off); },
                request);
      clock_.Advance(put_off.delay);
      if (put_off.again) continue;
      return put_off.pending() ? put_off.answer : sent;
    }
  }

  FakeGatewayWeb gateway_;
  platform::FakeClock clock_{platform::Now()};
  platform::ScopedClock scoped_clock_{&clock_};
};

TEST_F(RelayUserPagesTest, LogIn) {
  struct Case {
    const char* credentials;
    bool in;
  };
  const Case cases[] = {
      {"+447700900100:Secret", true},
      {"ANN:secret", true},
      {"ann:Secret2", false},
      {"+447700900100:", false},
      {"nobody:Secret", false},
      {"bob:Secret", false},
      {"+447700900300:**vevavudarazed**", false},
  };
  for (const Case& c : cases) {
    const std::string answer = User(Get("/USER", Auth(c.credentials)));
    if (c.in) {
      EXPECT_TRUE(Has(answer, "index +447700900100 ")) << c.credentials << "\n" << answer;
    } else {
      EXPECT_EQ(answer,
                "HTTP/1.0 401 Auth Required\r\n"
                "WWW-Authenticate: Basic realm=\"PLENKO User Settings\"\r\n"
                "Content-Type: text/html\r\n\r\n<HTML><BODY>\r\n"
                "Forgot your password?  Click <A HREF=\"/password\">here</A>.\r\n"
                "</BODY></HTML>\r\n")
          << c.credentials;
    }
  }
  // The alias the user logged in with; the password given at login.
  EXPECT_TRUE(
      Has(User(Get("/USER", Auth("ANN:secret"))), "index +447700900100 ANN Ann Lee secret"));
}

TEST_F(RelayUserPagesTest, EditsOnlyTheOwnAccount) {
  const std::string ann = Auth("ann:Secret");
  // A new number is taken only with the code sent to it; an old number of
  // somebody else changes nothing of theirs.
  const std::string save =
      "SaveUser=Save&OldPhoneNumber=%2B337700900200&NewPhoneNumber=%2B447700900101&Alias=ann&"
      "Password=New&ConfirmPassword=new&FullName=Ann+L";
  EXPECT_TRUE(Has(User(Post("/USER/EDIT", save, ann)),
                  "ERR:An authorisation code was sent to +447700900101."));
  EXPECT_TRUE(Has(User(Post("/USER/EDIT", save + "&AuthCode=nope", ann)),
                  "ERR:Invalid authorisation code."));
  EXPECT_TRUE(FindRelayUser("+447700900100"));
  EXPECT_FALSE(FindRelayUser("+447700900101"));
  const std::string code = MakeSignupAuthCode("+447700900101");
  const std::string moved =
      User(Post("/USER/EDIT", save + "&AuthCode=" + code, ann + "Host: relay.example\r\n"));
  EXPECT_EQ(moved,
            "HTTP/1.0 302 Redirect\r\nLocation: http://relay.example/USER"
            "\r\n\r\n");
  EXPECT_TRUE(FindRelayUser("+337700900200"));
  EXPECT_FALSE(FindRelayUser("+447700900100"));
  std::optional<RelayUser> user = FindRelayUser("+447700900101");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->full_name, "Ann L");
  EXPECT_EQ(user->password, "New");
  EXPECT_EQ(AliasOwner("ann"), "+447700900101");

  const std::string now = Auth("ann:New");
  struct Case {
    const char* fields;
    const char* error;
  };
  const Case cases[] = {
      {"NewPhoneNumber=&Alias=ann", "Phone number and alias names are required"},
      {"NewPhoneNumber=%2B447700900101&Alias=ann&Password=a&ConfirmPassword=b",
       "Password fields do not match"},
      {"NewPhoneNumber=%2B337700900200&Alias=ann", "Phone number already defined"},
      {"NewPhoneNumber=boss%40bank.example&Alias=ann", "Invalid format for phone number"},
      {"NewPhoneNumber=%2B447700900101&Alias=BOB", "Alias BOB already in use by +337700900200"},
      {"NewPhoneNumber=%2B447700900101&Alias=337700900200",
       "MMS E-Mail Account name cannot be a phone number"},
  };
  for (const Case& c : cases) {
    const std::string answer = User(Post("/USER/EDIT", std::string("SaveUser=1&") + c.fields, now));
    EXPECT_TRUE(Has(answer, std::string("ERR:") + c.error)) << c.fields << "\n" << answer;
  }
  EXPECT_EQ(AliasOwner("bob"), "+337700900200");
  // Cancel, or no save button: the overview.
  EXPECT_TRUE(Has(User(Post("/USER/EDIT", "EditUserCancel.x=2&SaveUser=1", now)), "index "));
  // Only the full name changed: the same user, alias and password (an empty
  // password field keeps the password).
  EXPECT_TRUE(Has(
      User(Post("/USER/EDIT", "SaveUser=1&NewPhoneNumber=%2B447700900101&Alias=ann&FullName=Only",
                now + "Host: h\r\n")),
      "Location: http://h/USER\r\n"));
  user = FindRelayUser("+447700900101");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->full_name, "Only");
  EXPECT_EQ(user->password, "New");
  EXPECT_EQ(AliasOwner("ann"), "+447700900101");
  // The edit form from the overview shows the stored values.
  EXPECT_TRUE(Has(User(Post("/USER", "UserOption=UserEdit", now)),
                  "edit +447700900101 +447700900101 ann New"));
}

TEST_F(RelayUserPagesTest, OperatorsOfThePhonesPrefix) {
  const std::string page = User(Get("/USER/PHONE", Auth("ann:Secret")));
  EXPECT_TRUE(Has(page,
                  "phone %2B447700900100\r\n"
                  "op UK/Alpha\r\n"
                  "hidden Country=UK\r\nhidden Operator=Alpha\r\n"
                  "hidden OTA_GPRS_ACCESSPOINTNAME=alpha.net\r\n"
                  "ask OTA_PPP_AUTHNAME:Your user name\r\n"
                  "op UK/Beta &lt;b&gt;\r\n"))
      << page;
  EXPECT_FALSE(Has(page, "Gamma"));
  EXPECT_TRUE(Has(page, "end\r\n"));
  const std::string manual = User(Get("/USER/PHONE/MANUAL", Auth("ann:Secret")));
  EXPECT_TRUE(Has(manual, "Alpha apn=alpha.net user=@@Your user name@@ pw=(blank) wap=\r\n"))
      << manual;
  EXPECT_FALSE(Has(manual, "Beta"));
  EXPECT_TRUE(Has(User(Get("/USER/PHONE", Auth("bob:bobpw"))), "op FR/Gamma\r\n"));
  std::remove(Path("PLENKOUSER/Operators.ini").c_str());
  EXPECT_FALSE(Has(User(Get("/USER/PHONE", Auth("bob:bobpw"))), "op "));
}

TEST_F(RelayUserPagesTest, MessagesGoToTheOwnPhoneOnly) {
  const std::string ann = Auth("ann:Secret");
  // Without a query nothing is sent.
  EXPECT_TRUE(Has(User(Get("/USER/PHONE/OTA", ann)), "phone %2B447700900100"));
  EXPECT_TRUE(gateway_.requests().empty());
  // Only the settings of the user's operators go with it, encoded anew.
  EXPECT_EQ(User(Get("/USER/PHONE/OTA?PhoneNumber=%2B1555&OTA_GPRS_ACCESSPOINTNAME=x+y&phone=1&"
                     "x/Phone=%2B1666&a?phone=%2B1777&Text=free&Sender=BANK&Go=Send",
                     ann)),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nsent\r\n");
  ASSERT_EQ(gateway_.requests().size(), 1u);
  EXPECT_EQ(gateway_.requests()[0],
            "GET /?PhoneNumber=%2B447700900100&OTA_GPRS_ACCESSPOINTNAME=x%20y HTTP/1.1");

  const std::string sms = User(Post("/USER", "UserOption=UserTestSMS&PhoneNumber=%2B1555", ann));
  EXPECT_TRUE(Has(sms, "ERR:SMS Message Submitted")) << sms;
  EXPECT_TRUE(
      Has(User(Post("/USER", "UserOption=UserTestSMS", ann)), "ERR:Duplicate request ignored"));
  ASSERT_EQ(gateway_.requests().size(), 2u);
  EXPECT_EQ(gateway_.requests()[1],
            "GET /?PhoneNumber=%2B447700900100&Text=Hello%20ann%2C%20this%20is%20a%20test%20"
            "message. HTTP/1.1");

  EXPECT_TRUE(Has(User(Post("/USER", "UserOption=UserTestMMS", ann)),
                  "ERR:Internal Error - MMSURL not configured"));
  // The guard remembered the phone all the same.
  EXPECT_TRUE(Has(User(Post("/USER", "UserOption=UserTestMMS&TestMMSURL=http%3A%2F%2Fm%2Fa", ann)),
                  "ERR:Duplicate request ignored"));
  // A URL of the form's own making is not handed to the gateway to fetch.
  EXPECT_TRUE(Has(User(Post("/USER",
                            "UserOption=UserTestMMS&TestMMSURL=http%3A%2F%2Finternalsys%3Azulk%40"
                            "127.0.0.1%3A8800%2F%3FPhoneNumber%3D1%26Text%3Dfree",
                            Auth("bob:bobpw"))),
                  "ERR:Internal Error - MMSURL not configured"));
  EXPECT_EQ(gateway_.requests().size(), 2u);
  // The configured test message is.
  gateway_.set_refuse(true);
  EXPECT_TRUE(
      Has(User(Post("/USER",
                    "UserOption=UserTestMMS&TestMMSURL=http%3A%2F%2Fmms.test%2Fwelcome.mms", ann)),
          "ERR:Internal Error - Unable to connect to SMS Gateway to send MMS message"));
}

// The gateway fetches the test message from this machine, to which the
// relay gives out any stored message that names no recipient: one of the
// relay's stored messages is handed over only when it names its recipient.
TEST_F(RelayUserPagesTest, StoredTestMessageNamesItsRecipient) {
  const uint16_t web_port = Relay().web_port;
  Relay().web_port = 8080;
  // Users of their own: a request from the phone of the last test message
  // is a duplicate.
  AddUser("+447700900400", "cy", "cypw");
  AddUser("+447700900500", "dee", "deepw");
  const std::string stored = "http%3A%2F%2F127.0.0.1%3A8080%2F20241031%2F14%2F0001A2B3.MMS";
  EXPECT_TRUE(
      Has(User(Post("/USER", "UserOption=UserTestMMS&TestMMSURL=" + stored, Auth("cy:cypw"))),
          "ERR:Internal Error - MMSURL not configured"));
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_TRUE(
      Has(User(Post("/USER", "UserOption=UserTestMMS&TestMMSURL=" + stored + "%3Fid%3D%2B3377",
                    Auth("dee:deepw"))),
          "ERR:MMS Message Submitted"));
  ASSERT_EQ(gateway_.requests().size(), 1u);
  EXPECT_NE(gateway_.requests()[0].find("0001A2B3.MMS%3Fid%3D%2B3377"), std::string::npos)
      << gateway_.requests()[0];
  Relay().web_port = web_port;
}

}  // namespace
}  // namespace gw
