// The gateway program's administration site and provisioning interface from
// the outside: curl logs in with the administrator's password, creates an
// account on the pages that then submits a message, and provisions accounts
// and SDK link clients; the test reads the account file and GORVAN.INI.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/password_scramble.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AdminProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) +
                  "\r\nWebAuth=Yes\r\nSDKLinkEnabled=Yes\r\nAdminUser=admin\r\nAdminPassword=" +
                  gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") + "\r\n");
    WriteFile(dir_.file("WEBADMIN/INDEX.HTM"), "<H1>Administration</H1>\r\n");
    WriteFile(dir_.file("WEBADMIN/SMSUSERS.HTM"),
              "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "<OPTION>@@DefinedSMSUsers@@\r\n");
    WriteFile(dir_.file("WEBADMIN/NEWSMSUSER.HTM"),
              "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "<INPUT NAME=NewUserName VALUE=\"@@NewUserName@@\">\r\n"
              "<INPUT NAME=ThrottleSpeed VALUE=\"@@ThrottleSpeed@@\">\r\n"
              "<INPUT NAME=MessageLimitPerDay VALUE=\"@@MessageLimitPerDay@@\">\r\n"
              "<INPUT NAME=MessageLimitPerMonth VALUE=\"@@MessageLimitPerMonth@@\">\r\n"
              "<INPUT NAME=CreditsToAdd VALUE=\"@@CreditsToAdd@@\">\r\n");
    WriteFile(dir_.file("WEBADMIN/USERS.HTM"),
              "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "<OPTION>@@DefinedUsers@@\r\n");
    WriteFile(dir_.file("WEBADMIN/NEWUSER.HTM"),
              "@@BeginIfError@@\r\nERR:@@ErrorMessage@@\r\n@@EndIfError@@\r\n"
              "<INPUT NAME=MessageLimitPerDay VALUE=\"@@MessageLimitPerDay@@\">\r\n"
              "<INPUT NAME=MessageLimitPerMonth VALUE=\"@@MessageLimitPerMonth@@\">\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << gw_->Output();
  }

  void TearDown() override {
    if (!gw_ || !gw_->Running()) return;
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
  }

  std::string Url(const std::string& target) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + target + "'";
  }

  std::optional<SmsAccountRecord> FindAccount(const char* name) {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    std::optional<SmsAccountRecord> out;
    void* h = nullptr;
    if (SMSOpenUserFile(&h, SMS_USER_FILE_READ)) {
      SmsAccountRecord r{};
      if (SMSFindUserRecord(h, name, &r)) out = r;
      SMSCloseUserFile(h);
    }
    unsetenv("TIRZEL_PROGRAM_DIR");
    return out;
  }

  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") names.push_back(e.path().filename());
    }
    return names;
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwadmin" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_F(AdminProcessTest, AnAccountMadeOnThePagesCanSubmit) {
  const std::string realm = "WWW-Authenticate: Basic realm=\"TirzelSMS Administration\"";
  EXPECT_TRUE(Has(Curl(Url("/ADMIN")), realm));
  EXPECT_TRUE(Has(Curl("-u admin:wrong " + Url("/ADMIN")), realm));
  EXPECT_TRUE(Has(Curl("--path-as-is " + Url("/admin/../GORVAN.INI")), realm));
  std::string page = Curl("--path-as-is -u admin:s3cret " + Url("/ADMIN/../GORVAN.INI"));
  EXPECT_EQ(page.rfind("HTTP/1.0 404 Not Found", 0), 0u) << page;
  EXPECT_FALSE(Has(page, "AdminPassword"));
  page = Curl("-u ADMIN:S3cret " + Url("/ADMIN"));
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  EXPECT_TRUE(Has(page, "<H1>Administration</H1>"));

  page = Curl(
      "-u admin:S3cret --data 'SaveSMSUser=Save&NewUserName=acme&Password=pw&"
      "ConfirmPassword=pw&FullName=%3Cb%3EAcme&EnableWebLogin=on' " +
      Url("/ADMIN/SMSUSERS"));
  EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme - &lt;b&gt;Acme\r\n")) << page;
  std::optional<SmsAccountRecord> r = FindAccount("acme");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->password, "pw");
  EXPECT_EQ(r->web_login_disabled, 0);

  page = Curl("-u acme:pw " + Url("/?Phone=%2B4479&Text=hello"));
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
  const std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Has(ReadFile(dir_.file("Q/" + files[0])), "SubmitUser=acme\r\n"));

  // A line break in a value never reaches GORVAN.INI.
  page = Curl(
      "-u admin:S3cret --data 'SaveSMSUser=Save&NewUserName=evil&"
      "RecipientAddresses=1%0D%0A[GORVAN]%0D%0AAdminUser=evil' " +
      Url("/ADMIN/SMSUSERS"));
  EXPECT_TRUE(Has(page, "ERR:Recipient addresses may not hold line breaks")) << page;
  EXPECT_FALSE(Has(ReadFile(dir_.file("GORVAN.INI")), "evil"));
  EXPECT_FALSE(FindAccount("evil"));
}

TEST_F(AdminProcessTest, ProvisioningAddsAndRemovesAccountsAndSdkLinkClients) {
  std::string answer =
      Curl("-u admin:S3cret " + Url("/PROVISION?Type=SMS&AdminAction=Add&Name=bob&Password=b&"
                                    "RecipientAddresses=%2B4470&EnableCreditBalance=Yes&"
                                    "CreditsToAdd=5"));
  EXPECT_TRUE(Has(answer, "Content-Type: text/plain\r\n")) << answer;
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  EXPECT_TRUE(FindAccount("bob"));
  EXPECT_TRUE(Has(ReadFile(dir_.file("GORVAN.INI")), "[Inbound SMS Routing]\r\nbob=+4470\r\n"));
  answer = Curl("-u admin:S3cret " + Url("/PROVISION?Type=SMS&AdminAction=CreditCheck&Name=bob"));
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\nCredits=5\r\n")) << answer;

  answer = Curl(Url("/PROVISION?Type=SDKLink&Action=Add&PhoneNumber=123&IPPort=7000"));
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  EXPECT_TRUE(Has(ReadFile(dir_.file("GORVAN.INI")), "[SDKLink]\r\n123=127.0.0.1:7000\r\n"));
  answer = Curl(Url("/PROVISION?Type=SDKLink&Action=Delete&PhoneNumber=123"));
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  EXPECT_FALSE(Has(ReadFile(dir_.file("GORVAN.INI")), "123="));

  answer = Curl("-u admin:S3cret " + Url("/PROVISION?Type=SMS&AdminAction=Delete&Name=bob"));
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  EXPECT_FALSE(FindAccount("bob"));
  EXPECT_FALSE(Has(ReadFile(dir_.file("GORVAN.INI")), "bob="));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("USERS/bob")));
}

// An account deleted and added again while the gateway runs gets the credit
// it is given, on the provisioning interface and on the pages, and sends no
// more than that; so does one whose directory an operator removed by hand.
TEST_F(AdminProcessTest, AReCreatedAccountSendsNoMoreThanItsCredit) {
  // The messages the account sends before it is refused (at most 5).
  auto sent = [&](const std::string& name) {
    int n = 0;
    for (; n < 5; ++n) {
      const std::string reply = Curl("-u " + name + ":pw " + Url("/?Phone=%2B4479&Text=m"));
      if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
        EXPECT_TRUE(Has(reply, "Message Quota Exceeded")) << reply;
        break;
      }
    }
    return n;
  };
  auto provision = [&](const std::string& query) {
    const std::string reply =
        Curl("-u admin:S3cret " + Url("/PROVISION?Type=SMS&Name=bob&Password=pw&" + query));
    EXPECT_TRUE(Has(reply, "\r\n\r\nOK\r\n")) << query << "\n" << reply;
    return reply;
  };
  auto save_on_page = [&](const std::string& fields) {
    Curl("-u admin:S3cret --data '" + fields + "' " + Url("/ADMIN/SMSUSERS"));
  };
  const std::string carol =
      "SaveSMSUser=Save&NewUserName=carol&Password=pw&ConfirmPassword=pw&EnableWebLogin=on&"
      "EnableCreditBalance=on&CreditsToAdd=";

  provision("AdminAction=Add&EnableWebLogin=Yes&EnableCreditBalance=Yes&CreditsToAdd=1");
  EXPECT_EQ(sent("bob"), 1);
  provision("AdminAction=Delete");
  provision("AdminAction=Add&EnableWebLogin=Yes&EnableCreditBalance=Yes&CreditsToAdd=2");
  EXPECT_TRUE(Has(provision("AdminAction=CreditCheck"), "OK\r\nCredits=2\r\n"));
  EXPECT_EQ(sent("bob"), 2);

  save_on_page(carol + "1");
  EXPECT_EQ(sent("carol"), 1);
  save_on_page("ConfirmDeleteSMSUser=Delete&SMSUsersToDelete=carol");
  EXPECT_FALSE(FindAccount("carol"));
  save_on_page(carol + "2");
  EXPECT_EQ(sent("carol"), 2);

  std::filesystem::remove_all(dir_.file("USERS/bob"));
  provision("AdminAction=Modify&CreditsToAdd=3");
  EXPECT_EQ(sent("bob"), 3);
}

// The throttle speed of an account is a count of messages, or
// messages/seconds, or none, as the gateway's SMPP server reads it: 0
// messages is no limit and 0 seconds is 1. On the pages and to the
// provisioning interface those are stored as given (an Add carrying one
// makes the account); anything else is refused, naming the field, and the
// account keeps the limit it had (the gateway would read such a text as no
// limit).
TEST_F(AdminProcessTest, AThrottleSpeedTheGatewayCannotReadIsRefused) {
  const std::string refused =
      "Throttle speed must be a number of messages, or messages/seconds such as 10/2 (whole "
      "numbers, 9 characters in all at most; 0 messages is no limit, 0 seconds is 1), or empty "
      "for no limit";
  const std::string save = "-u admin:S3cret --data 'SaveSMSUser=Save&NewUserName=acme&"
                           "Password=pw&ConfirmPassword=pw&EnableSmppLogin=on&";
  std::string page = Curl(save + "ThrottleSpeed=+10+/+2' " + Url("/ADMIN/SMSUSERS"));
  EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme\r\n")) << page;
  ASSERT_TRUE(FindAccount("acme"));
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  int added = 0;
  for (const std::string speed : {"0/5", "0", "10/0", "5/0"}) {
    SCOPED_TRACE(speed);
    const std::string name = "paced" + std::to_string(++added);
    std::string answer = Curl("-u admin:S3cret " +
                              Url("/PROVISION?Type=SMS&AdminAction=Add&Name=" + name +
                                  "&EnableSmppLogin=Yes&ThrottleSpeed=" + speed));
    EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
    ASSERT_TRUE(FindAccount(name.c_str()));
    EXPECT_STREQ(FindAccount(name.c_str())->ThrottleSpeed, speed.c_str());
    page = Curl(save + "OldUserName=acme&ThrottleSpeed=" + speed + "' " + Url("/ADMIN/SMSUSERS"));
    EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme\r\n")) << page;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, speed.c_str());
  }
  page = Curl(save + "OldUserName=acme&ThrottleSpeed=10/2' " + Url("/ADMIN/SMSUSERS"));
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  for (const std::string speed : {"abc", "-1/5", "5/", "12345678/10"}) {
    SCOPED_TRACE(speed);
    page = Curl(save + "OldUserName=acme&ThrottleSpeed=" + speed + "' " + Url("/ADMIN/SMSUSERS"));
    EXPECT_TRUE(Has(page, "ERR:" + refused + "\r\n")) << page;
    EXPECT_TRUE(Has(page, "<INPUT NAME=ThrottleSpeed VALUE=\"" + speed + "\">"))
        << page;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");

    const std::string answer = Curl(
        "-u admin:S3cret " +
        Url("/PROVISION?Type=SMS&AdminAction=Modify&Name=acme&ThrottleSpeed=" + speed));
    EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + refused)) << answer;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
    EXPECT_TRUE(Has(Curl("-u admin:S3cret " +
                         Url("/PROVISION?Type=SMS&AdminAction=Add&Name=other&ThrottleSpeed=" +
                             speed)),
                    "\r\n\r\nERROR\r\n" + refused));
    EXPECT_FALSE(FindAccount("other"));
  }
  std::string answer = Curl("-u admin:S3cret " +
                            Url("/PROVISION?Type=SMS&AdminAction=Modify&Name=acme&ThrottleSpeed=5"));
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "5");
  // Emptied on the form: no limit.
  page = Curl(save + "OldUserName=acme&ThrottleSpeed=' " + Url("/ADMIN/SMSUSERS"));
  EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme\r\n")) << page;
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "");
}

// An account's message limits and the credits added to it are whole
// numbers; on the pages and to the provisioning interface anything else (a
// word, a sign, trailing letters, a number beyond what the account holds) is
// refused, naming the field, and nothing is written: the account keeps its
// limits (it would have fallen back to the defaults) and its balance (the
// administrator would have believed credits were added). Empty still means
// no limit of its own, no credits.
TEST_F(AdminProcessTest, LimitsAndCreditsThatAreNoNumberAreRefused) {
  const std::string day = "Messages a day must be a whole number from 0 to 4294967295";
  const std::string month = "Messages a month must be a whole number from 0 to 4294967295";
  const std::string credits = "Credits to add must be a whole number from 0 to 2147483647";
  const std::string save = "-u admin:S3cret --data 'SaveSMSUser=Save&NewUserName=acme&"
                           "Password=pw&ConfirmPassword=pw&EnableCreditBalance=on&";
  auto post = [&](const std::string& fields) {
    return Curl(save + fields + "' " + Url("/ADMIN/SMSUSERS"));
  };
  auto provision = [&](const std::string& query) {
    return Curl("-u admin:S3cret " + Url("/PROVISION?" + query));
  };
  auto limits = [&] {
    const std::optional<SmsAccountRecord> r = FindAccount("acme");
    return r ? std::to_string(platform::MessagesPerDay(*r)) + "/" +
                   std::to_string(platform::MessagesPerMonth(*r))
             : std::string("none");
  };
  auto balance = [&] {
    return provision("Type=SMS&AdminAction=CreditCheck&Name=acme");
  };
  std::string page = post("MessageLimitPerDay=+10+&MessageLimitPerMonth=100&CreditsToAdd=5");
  EXPECT_TRUE(Has(page, "ERR:Credits Updated\r\n")) << page;
  EXPECT_TRUE(Has(page, "<INPUT NAME=CreditsToAdd VALUE=\"\">")) << page;
  EXPECT_EQ(limits(), "10/100");
  EXPECT_TRUE(Has(balance(), "\r\n\r\nOK\r\nCredits=5\r\n"));
  EXPECT_TRUE(Has(provision("Type=MMS&AdminAction=Add&PhoneNumber=447700900124&Name=rel&"
                            "MessageLimitPerDay=4&MessageLimitPerMonth=40"),
                  "\r\n\r\nOK\r\n"));

  struct Case {
    const char* field;
    const char* value;  // as posted (form encoded)
    const char* shown;  // as the form shows it again
    const std::string& refused;
  } const cases[] = {
      {"MessageLimitPerDay", "abc", "abc", day},
      {"MessageLimitPerDay", "-5", "-5", day},
      {"MessageLimitPerDay", "12x", "12x", day},
      {"MessageLimitPerDay", "4294967296", "4294967296", day},
      {"MessageLimitPerMonth", "1+000", "1 000", month},
      {"MessageLimitPerMonth", "%2B50", "+50", month},
      {"MessageLimitPerMonth", "99999999999999999999", "99999999999999999999", month},
      {"CreditsToAdd", "abc", "abc", credits},
      {"CreditsToAdd", "-5", "-5", credits},
      {"CreditsToAdd", "12x", "12x", credits},
      {"CreditsToAdd", "2147483648", "2147483648", credits},
  };
  for (const Case& c : cases) {
    const std::string field = std::string(c.field) + "=" + c.value;
    SCOPED_TRACE(field);
    // Good values in the other two fields: none of them is taken either.
    std::string counts = field;
    for (const char* other : {"MessageLimitPerDay=20", "MessageLimitPerMonth=200",
                              "CreditsToAdd=7"}) {
      if (!Has(other, c.field)) counts += std::string("&") + other;
    }
    page = post("OldUserName=acme&FullName=Changed&" + counts);
    EXPECT_TRUE(Has(page, "ERR:" + c.refused + "\r\n")) << page;
    EXPECT_TRUE(Has(page, std::string("<INPUT NAME=") + c.field + " VALUE=\"" + c.shown + "\">"))
        << page;
    EXPECT_EQ(limits(), "10/100");
    EXPECT_STREQ(FindAccount("acme")->full_name, "");
    EXPECT_TRUE(Has(balance(), "\r\n\r\nOK\r\nCredits=5\r\n"));

    std::string answer = provision("Type=SMS&AdminAction=Modify&Name=acme&FullName=Changed&" +
                                   counts);
    EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + c.refused + "\r\n")) << answer;
    EXPECT_EQ(limits(), "10/100");
    EXPECT_STREQ(FindAccount("acme")->full_name, "");
    EXPECT_TRUE(Has(balance(), "\r\n\r\nOK\r\nCredits=5\r\n"));
    answer = provision("Type=SMS&AdminAction=Add&Name=other&EnableCreditBalance=Yes&" + field);
    EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + c.refused + "\r\n")) << answer;
    EXPECT_FALSE(FindAccount("other"));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("USERS/other")));
    if (c.field != std::string("CreditsToAdd")) {
      // A relay user's limits: to the provisioning interface and on its form.
      answer = provision("Type=MMS&AdminAction=Add&PhoneNumber=447700900123&Name=mm&" + field);
      EXPECT_TRUE(Has(answer, "\r\n\r\nERROR\r\n" + c.refused + "\r\n")) << answer;
      page = Curl("-u admin:S3cret --data 'SaveUser=Save&OldPhoneNumber=447700900124&"
                  "NewPhoneNumber=447700900124&Alias=rel&" + counts + "' " + Url("/ADMIN/USERS"));
      EXPECT_TRUE(Has(page, "ERR:" + c.refused + "\r\n")) << page;
      EXPECT_TRUE(Has(page, std::string("<INPUT NAME=") + c.field + " VALUE=\"" + c.shown +
                                "\">"))
          << page;
      page = Curl("-u admin:S3cret --data 'EditUser=Edit&DefinedUsers=447700900124' " +
                  Url("/ADMIN/USERS"));
      EXPECT_TRUE(Has(page, "<INPUT NAME=MessageLimitPerDay VALUE=\"4\">")) << page;
      EXPECT_TRUE(Has(page, "<INPUT NAME=MessageLimitPerMonth VALUE=\"40\">")) << page;
    }
  }
  // Numbers in range are taken, on the pages and to the provisioning interface.
  page = post("OldUserName=acme&MessageLimitPerDay=4294967295&MessageLimitPerMonth=+300&"
              "CreditsToAdd=+2+");
  EXPECT_TRUE(Has(page, "ERR:Credits Updated\r\n")) << page;
  EXPECT_EQ(limits(), "4294967295/300");
  EXPECT_TRUE(Has(balance(), "\r\n\r\nOK\r\nCredits=7\r\n"));
  std::string answer = provision(
      "Type=SMS&AdminAction=Modify&Name=acme&MessageLimitPerDay=30&MessageLimitPerMonth=0300&"
      "CreditsToAdd=3");
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\nCredits=10\r\n")) << answer;
  EXPECT_EQ(limits(), "30/300");
  answer = provision("Type=MMS&AdminAction=Add&PhoneNumber=447700900123&Name=mm&"
                     "MessageLimitPerDay=5&MessageLimitPerMonth=50");
  EXPECT_TRUE(Has(answer, "\r\n\r\nOK\r\n")) << answer;
  // Emptied: the defaults again, and no credits added.
  page = post("OldUserName=acme&MessageLimitPerDay=&MessageLimitPerMonth=+&CreditsToAdd=");
  EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme\r\n")) << page;
  EXPECT_EQ(limits(), "0/0");
  EXPECT_TRUE(Has(balance(), "\r\n\r\nOK\r\nCredits=10\r\n"));
}

// Accounts named "." and ".." keep their distribution lists and address book
// in folders of their own under DLists: neither the shared lists nor the
// program directory.
TEST_F(AdminProcessTest, AccountsNamedLikeDirectoriesKeepTheirListsToThemselves) {
  WriteFile(dir_.file("private.TXT"), "447700900999\r\n");
  for (const std::string name : {".", ".."}) {
    const std::string reply =
        Curl("-u admin:S3cret " + Url("/PROVISION?Type=SMS&AdminAction=Add&Name=" + name +
                                      "&Password=pw&EnableWebLogin=Yes"));
    ASSERT_TRUE(Has(reply, "\r\n\r\nOK\r\n")) << reply;
    std::string page = Curl("-u '" + name + ":pw' " +
                            Url("/AddrBook?AddrBookMemberAction=Add&AddrBookMember=447700900001"));
    EXPECT_EQ(page.rfind("HTTP/1.0 ", 0), 0u) << page;
    page = Curl("-u '" + name + ":pw' " + Url("/DLists?DListName=Team&DListAction=Add"));
    EXPECT_EQ(page.rfind("HTTP/1.0 ", 0), 0u) << page;
    // Nor are the program directory's files shown as lists.
    page = Curl("-u '" + name + ":pw' " + Url("/DLists?DListAction=List"));
    EXPECT_FALSE(Has(page, "private")) << page;
    // nor sent to as a list.
    Curl("-u '" + name + ":pw' " + Url("/?PhoneNumber=private&Text=hi"));
  }
  for (const std::string& file : QueueFiles()) {
    EXPECT_FALSE(Has(ReadFile(dir_.file("Q/" + file)), "447700900999")) << file;
  }
  for (const char* outside : {"ADDRESS.LST", "Team.TXT", "DLists/ADDRESS.LST", "DLists/Team.TXT"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_.file(outside))) << outside;
  }
  EXPECT_TRUE(Has(ReadFile(dir_.file("DLists/_/ADDRESS.LST")), "447700900001"));
  EXPECT_TRUE(Has(ReadFile(dir_.file("DLists/__/ADDRESS.LST")), "447700900001"));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("DLists/__/Team.TXT")));
}

}  // namespace
