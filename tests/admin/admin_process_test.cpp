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
              "<INPUT NAME=ThrottleSpeed VALUE=\"@@ThrottleSpeed@@\">\r\n");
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
// messages/seconds, or none; on the pages and to the provisioning interface
// anything else is refused, naming the field, and the account keeps the limit
// it had (the gateway would read such a text as no limit).
TEST_F(AdminProcessTest, AThrottleSpeedThatIsNoLimitIsRefused) {
  const std::string refused =
      "Throttle speed must be a number of messages, or messages/seconds such as 10/2 (whole "
      "numbers from 1)";
  const std::string save = "-u admin:S3cret --data 'SaveSMSUser=Save&NewUserName=acme&"
                           "Password=pw&ConfirmPassword=pw&EnableSmppLogin=on&";
  std::string page = Curl(save + "ThrottleSpeed=+10+/+2' " + Url("/ADMIN/SMSUSERS"));
  EXPECT_TRUE(Has(page, "<OPTION SELECTED>acme\r\n")) << page;
  ASSERT_TRUE(FindAccount("acme"));
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  for (const std::string speed : {"abc", "-1/5", "0/5", "12345678/10"}) {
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
