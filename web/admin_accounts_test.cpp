#include "web/admin_accounts.h"

#include <gtest/gtest.h>

#include "web/admin.h"
#include "web/admin_test_support.h"

namespace gw {
namespace {

using testing_support::AdminTest;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char kListTemplate[] =
    "<FORM ACTION=\"@@PostURL@@\">\r\n"
    "@@BeginIfError@@\r\n"
    "ERR:@@ErrorMessage@@\r\n"
    "@@EndIfError@@\r\n"
    "<INPUT TYPE=hidden NAME=SMSUserGroup VALUE=@@SMSUserGroupTop@@>\r\n"
    "<OPTION VALUE=\"@@SMSUserGroupTop@@\">@@SMSUserGroupText@@\r\n"
    "<OPTION>@@DefinedSMSUsers@@\r\n";

constexpr const char kFormTemplate[] =
    "old=@@OldUserName@@ new=@@NewUserName@@ pw=@@Password@@ full=@@FullName@@\r\n"
    "fs=@@ForcedSenderAddress@@ ip=@@RestrictIPAddress@@ thr=@@ThrottleSpeed@@\r\n"
    "rcpt=@@RecipientAddresses@@\r\n"
    "web=@@CheckedIfEnableWebLogin@@ smpp=@@CheckedIfEnableSmppLogin@@ "
    "smtp=@@CheckedIfEnableSmtpLogin@@ credit=@@CheckedIfEnableCreditBalance@@ "
    "balance=@@CreditBalance@@\r\n"
    "opt=@@SelectedIfSMSWebOptionsAdvanced@@/@@SelectedIfSMSWebOptionsTextOnly@@/"
    "@@SelectedIfSMSWebOptionsSMSMMS@@/@@SelectedIfSMSWebOptionsSMSWAPMM@@/"
    "@@SelectedIfSMSWebOptionsSMSMMSWAPMM@@\r\n"
    "@@BeginIfMessageLimitEnabled@@\r\n"
    "limits=@@MessageLimitPerDay@@/@@MessageLimitPerMonth@@ "
    "default=@@CheckedIfMessageLimitDefault@@ "
    "of @@DefaultMessageLimitPerDay@@/@@DefaultMessageLimitPerMonth@@\r\n"
    "@@EndIfMessageLimitEnabled@@\r\n"
    "@@BeginIfError@@\r\n"
    "ERR:@@ErrorMessage@@\r\n"
    "@@EndIfError@@\r\n"
    "@@BeginIfUserStats@@\r\n"
    "stat:@@UserStatsEntry@@\r\n"
    "@@EndIfUserStats@@\r\n";

class AdminAccountsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    WriteTemplate("SMSUSERS.HTM", kListTemplate);
    WriteTemplate("NEWSMSUSER.HTM", kFormTemplate);
    WriteTemplate("DELSMSUSER.HTM", "del:@@SMSUsersToDelete@@ top=@@SMSUserGroupTop@@\r\n");
  }
  std::string Save(const std::string& fields, const std::string& headers = Auth()) {
    return Exchange(Post("/ADMIN/SMSUSERS", "SaveSMSUser=Save&" + fields, headers));
  }
};

TEST_F(AdminAccountsTest, CreateSaveAndEditAnAccount) {
  const std::string create = Exchange(Post("/ADMIN/SMSUSERS", "CreateSMSUser=New"));
  EXPECT_TRUE(Has(create, "web=CHECKED smpp= smtp= credit=CHECKED balance=0\r\n")) << create;
  EXPECT_TRUE(Has(create, "opt=SELECTED////\r\n"));
  EXPECT_FALSE(Has(create, "limits="));  // no defaults: no limit block

  // FullName comes before Password and ConfirmPassword, which hold the word
  // "Password" in their names: each is taken by its own name.
  const std::string list = Save(
      "OldUserName=&NewUserName=acme&FullName=Acme+Ltd&Password=pw1&ConfirmPassword=PW1&"
      "ForcedSenderAddress=Acme&RestrictIPAddress=10.0.0.*&ThrottleSpeed=5/2&"
      "EnableWebLogin=on&EnableSmtpLogin=on&WebOptions=178&"
      "MessageLimitPerDay=10&MessageLimitPerMonth=100&"
      "RecipientAddresses=%2B4470,%2B4471&EnableCreditBalance=on&CreditsToAdd=0");
  EXPECT_TRUE(Has(list, "<OPTION SELECTED>acme - Acme Ltd\r\n")) << list;
  std::optional<SmsAccountRecord> r = FindAccount("acme");
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->password, "pw1");
  EXPECT_STREQ(r->full_name, "Acme Ltd");
  EXPECT_STREQ(r->ForcedSenderAddress, "Acme");
  EXPECT_STREQ(r->RestrictIPAddress, "10.0.0.*");
  EXPECT_STREQ(r->ThrottleSpeed, "5/2");
  EXPECT_EQ(r->web_login_disabled, 0);
  EXPECT_EQ(r->EnableSmppLogin, 0);
  EXPECT_EQ(r->EnableSmtpLogin, 1);
  EXPECT_EQ(r->web_menu_option, 178);
  EXPECT_EQ(platform::MessagesPerDay(*r), 10u);
  EXPECT_EQ(platform::MessagesPerMonth(*r), 100u);
  EXPECT_TRUE(Has(Ini(), "[Inbound SMS Routing]\r\nacme=+4470,+4471\r\n")) << Ini();
  EXPECT_TRUE(HasCreditFile("acme"));

  const std::string form =
      Exchange(Post("/ADMIN/SMSUSERS", "DefinedSMSUsers=acme+-+Acme+Ltd&EditSMSUser=Edit"));
  EXPECT_TRUE(Has(form, "old=acme new=acme pw=pw1 full=Acme Ltd\r\n")) << form;
  EXPECT_TRUE(Has(form, "fs=Acme ip=10.0.0.* thr=5/2\r\nrcpt=+4470,+4471\r\n"));
  EXPECT_TRUE(Has(form, "web=CHECKED smpp= smtp=CHECKED credit=CHECKED balance=0\r\n"));
  EXPECT_TRUE(Has(form, "opt=//SELECTED//\r\n"));
}

TEST_F(AdminAccountsTest, SaveRefusesValuesThatDoNotFit) {
  AddAccount("taken", "x");
  const std::string ini_before = Ini();
  struct Case {
    std::string fields;
    std::string error;
  };
  const Case cases[] = {
      {"NewUserName=&Password=a&ConfirmPassword=a", "User name is required"},
      {"NewUserName=bob&Password=a&ConfirmPassword=b", "Password fields do not match"},
      {"NewUserName=TAKEN&Password=a&ConfirmPassword=a", "User Name already defined"},
      {"OldUserName=other&NewUserName=taken", "User Name already defined"},
      {"NewUserName=" + std::string(51, 'n'), "User name is longer than 50 characters"},
      {"NewUserName=bob&Password=" + std::string(51, 'p') +
           "&ConfirmPassword=" + std::string(51, 'p'),
       "Password is longer than 50 characters"},
      {"NewUserName=a%3Db",
       "User name may not begin with a blank, semicolon or bracket, nor hold an equals sign"},
      {"NewUserName=%5Bx",
       "User name may not begin with a blank, semicolon or bracket, nor hold an equals sign"},
      {"NewUserName=bob&FullName=a%0D%0Ab",
       "Full name may not hold line breaks or control characters"},
      {"NewUserName=bob&RecipientAddresses=%2B1%0D%0A[GORVAN]%0D%0AAdminUser=evil",
       "Recipient addresses may not hold line breaks or control characters"},
  };
  for (const Case& c : cases) {
    const std::string page = Save(c.fields);
    EXPECT_TRUE(Has(page, "ERR:" + c.error + "\r\n")) << c.fields << "\n" << page;
    EXPECT_EQ(AccountCount(), 1) << c.fields;
  }
  // The password field comes back empty after a mismatch.
  EXPECT_TRUE(Has(Save("NewUserName=bob&Password=a&ConfirmPassword=b"), "new=bob pw= full="));
  EXPECT_EQ(Ini(), ini_before);
}

// The throttle speed is a count of messages, or messages/seconds, stored as
// the gateway reads it (0 messages: no limit; 0 seconds: 1), or empty for no
// limit. Anything else is refused, naming the field, with the form as
// posted; the account keeps its limit.
TEST_F(AdminAccountsTest, AThrottleSpeedTheGatewayCannotReadIsRefused) {
  const std::string account = "OldUserName=acme&NewUserName=acme&Password=pw&ConfirmPassword=pw&";
  AddAccount("acme", "pw");
  const char* accepted[][2] = {{"0", "0"}, {"0%2F5", "0/5"}, {"10%2F0", "10/0"}, {"5%2F0", "5/0"}};
  for (const auto& [posted, stored] : accepted) {
    EXPECT_TRUE(Has(Save(account + "ThrottleSpeed=" + posted), "<OPTION SELECTED>acme")) << posted;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, stored);
  }
  Save(account + "ThrottleSpeed=+010+%2F+2");
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2");
  for (const char* speed : {"abc", "-1%2F5", "5%2F", "x5%2F1", "12345678%2F10"}) {
    const std::string page = Save(account + "FullName=Changed&ThrottleSpeed=" + speed);
    EXPECT_TRUE(Has(page,
                    "ERR:Throttle speed must be a number of messages, or messages/seconds such "
                    "as 10/2 (whole numbers, 9 characters in all at most; 0 messages is no "
                    "limit, 0 seconds is 1), or empty for no limit\r\n"))
        << speed << "\n"
        << page;
    EXPECT_TRUE(Has(page, "old=acme new=acme pw=pw full=Changed\r\n")) << page;
    EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "10/2") << speed;
    EXPECT_STREQ(FindAccount("acme")->full_name, "") << speed;
  }
  EXPECT_TRUE(Has(Save(account + "ThrottleSpeed=abc"), "thr=abc\r\n"));  // shown as typed
  Save(account + "ThrottleSpeed=+");
  EXPECT_STREQ(FindAccount("acme")->ThrottleSpeed, "");
  EXPECT_EQ(AccountCount(), 1);
}

TEST_F(AdminAccountsTest, RenamingMovesStatisticsCreditsAndRouting) {
  AddAccount("old", "pw");
  WriteFile(IniPath(), Ini() + "[Inbound SMS Routing]\r\nold=+4470\r\n");
  EnableCreditLimit("old");
  CheckCredit("old", nullptr, -7, false);
  DayCounters counters{};
  counters[0] = 3;
  WriteFile(Path("USERS/old/2024.QTA"), SerializeDayCounters(counters));

  const std::string list = Save(
      "OldUserName=old&NewUserName=new&Password=pw&ConfirmPassword=pw&EnableCreditBalance=on&"
      "RecipientAddresses=%2B4470");
  EXPECT_TRUE(Has(list, "<OPTION SELECTED>new\r\n")) << list;
  EXPECT_FALSE(FindAccount("old"));
  EXPECT_TRUE(FindAccount("new"));
  EXPECT_FALSE(Exists(Path("USERS/old")));
  EXPECT_EQ(ReadFile(Path("USERS/new/2024.QTA")), SerializeDayCounters(counters));
  EXPECT_EQ(CheckCredit("new", nullptr, 0, true), 7);
  EXPECT_FALSE(Has(Ini(), "old="));
  EXPECT_TRUE(Has(Ini(), "new=+4470\r\n"));

  // The form of the renamed account shows its statistics.
  const std::string form = Exchange(Post("/ADMIN/SMSUSERS", "DefinedSMSUsers=new&EditSMSUser=1"));
  EXPECT_TRUE(Has(form,
                  "stat:January 1, 2024 -- 3 messages\r\n"
                  "stat:TOTAL - January 2024 -- 3 messages\r\n"))
      << form;
  EXPECT_TRUE(Has(form, "balance=7\r\n"));
}

TEST_F(AdminAccountsTest, ExtraPasswordsGuardDeleteAndModify) {
  SetAdminIni("AdminPasswordDelete=DelPw\r\nAdminPasswordModify=ModPw\r\n");
  AddAccount("a1", "x");
  AddAccount("a2", "x", "Second");
  platform::EnsureDirectory(Path("USERS/a1"));
  WriteFile(IniPath(), Ini() + "[Inbound SMS Routing]\r\na1=+1\r\n");
  const std::string del_realm =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS Administration "
      "Delete User\"\r\n\r\n";
  const std::string mod_realm =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"TirzelSMS Administration "
      "Modify User\"\r\n\r\n";
  const std::string confirm =
      "ConfirmDeleteSMSUser=Yes&SMSUsersToDelete=a1&SMSUsersToDelete=&"
      "SMSUsersToDelete=a2+-+Second&SMSUserGroup=0";
  EXPECT_EQ(Exchange(Post("/ADMIN/SMSUSERS", confirm)), del_realm);
  EXPECT_EQ(Exchange(Post("/ADMIN/SMSUSERS", "DeleteSMSUser=1&DefinedSMSUsers=a1")), del_realm);
  EXPECT_EQ(Exchange(Post("/ADMIN/SMSUSERS", "DefinedSMSUsers=a1&EditSMSUser=1")), mod_realm);
  EXPECT_EQ(Save("OldUserName=a1&NewUserName=a1", Auth("admin:DelPw")), mod_realm);
  EXPECT_EQ(AccountCount(), 2);

  EXPECT_TRUE(Has(
      Exchange(Post("/ADMIN/SMSUSERS", "DefinedSMSUsers=a1&EditSMSUser=1", Auth("admin:modpw"))),
      "old=a1 new=a1"));
  const std::string page =
      Exchange(Post("/ADMIN/SMSUSERS",
                    "DeleteSMSUser=1&DefinedSMSUsers=a1&DefinedSMSUsers=a2+-+Second&SMSUserGroup=0",
                    Auth("admin:DelPw")));
  EXPECT_TRUE(Has(page, "del:a1 top=0\r\ndel:a2 top=0\r\n")) << page;
  Exchange(Post("/ADMIN/SMSUSERS", confirm, Auth("admin:DelPw")));
  EXPECT_EQ(AccountCount(), 0);
  EXPECT_FALSE(Exists(Path("USERS/a1")));
  EXPECT_TRUE(Has(Ini(), "a1=+1"));  // the routing entry stays
}

TEST_F(AdminAccountsTest, LimitsAndCredits) {
  SetAdminIni("DefaultMsgLimitPerDay=50\r\nDefaultMsgLimitPerMonth=500\r\n");
  std::string page = Save(
      "NewUserName=c&MessageLimitDefault=on&MessageLimitPerDay=9&MessageLimitPerMonth=9&"
      "EnableCreditBalance=on&CreditsToAdd=25");
  EXPECT_TRUE(Has(page, "ERR:Credits Updated\r\n")) << page;
  EXPECT_TRUE(Has(page, "balance=25\r\n"));
  EXPECT_TRUE(Has(page, "limits=50/500 default=CHECKED of 50/500\r\n"));
  EXPECT_EQ(platform::MessagesPerDay(*FindAccount("c")), 0u);
  // Own limits are shown as they are, up to all bits set (no limit).
  page = Save(
      "OldUserName=c&NewUserName=c&MessageLimitPerDay=9&MessageLimitPerMonth=4294967295&"
      "EnableCreditBalance=on");
  EXPECT_EQ(platform::MessagesPerMonth(*FindAccount("c")), 4294967295u);
  page = Exchange(Post("/ADMIN/SMSUSERS", "DefinedSMSUsers=c&EditSMSUser=1"));
  EXPECT_TRUE(Has(page, "limits=9/4294967295 default= of 50/500\r\n")) << page;
  EXPECT_TRUE(Has(page, "balance=25\r\n"));
  // Unchecking the box deletes the credit file; checking it starts from 0.
  Save("OldUserName=c&NewUserName=c");
  EXPECT_FALSE(HasCreditFile("c"));
  Save("OldUserName=c&NewUserName=c&EnableCreditBalance=on");
  EXPECT_EQ(CheckCredit("c", nullptr, 0, true), 0);
}

// A limit or credits that are no whole number are refused, naming the field;
// the form comes back as posted (the limits as typed, the defaults box as it
// was) and nothing is stored.
TEST_F(AdminAccountsTest, CountsThatAreNoNumberAreRefused) {
  SetAdminIni("DefaultMsgLimitPerDay=50\r\nDefaultMsgLimitPerMonth=500\r\n");
  const std::string account = "OldUserName=c&NewUserName=c&EnableCreditBalance=on&";
  std::string page = Save(account + "MessageLimitPerDay=9&MessageLimitPerMonth=90&CreditsToAdd=3");
  EXPECT_TRUE(Has(page, "ERR:Credits Updated\r\n")) << page;
  page = Save(account + "FullName=x&MessageLimitPerDay=9&MessageLimitPerMonth=x9&CreditsToAdd=4");
  EXPECT_TRUE(Has(page, "ERR:Messages a month must be a whole number from 0 to 4294967295\r\n"))
      << page;
  EXPECT_TRUE(Has(page, "limits=9/x9 default= of 50/500\r\n")) << page;
  page = Save(account + "MessageLimitPerDay=&MessageLimitPerMonth=90&CreditsToAdd=-4");
  EXPECT_TRUE(Has(page, "ERR:Credits to add must be a whole number from 0 to 2147483647\r\n"))
      << page;
  EXPECT_TRUE(Has(page, "limits=/90 default= of 50/500\r\n")) << page;
  std::optional<SmsAccountRecord> r = FindAccount("c");
  EXPECT_EQ(platform::MessagesPerDay(*r), 9u);
  EXPECT_EQ(platform::MessagesPerMonth(*r), 90u);
  EXPECT_STREQ(r->full_name, "");
  EXPECT_EQ(CheckCredit("c", nullptr, 0, true), 3);
  // With the defaults box ticked the limit fields are not read.
  page = Save(account + "MessageLimitDefault=Yes&MessageLimitPerDay=x&CreditsToAdd=2");
  EXPECT_TRUE(Has(page, "ERR:Credits Updated\r\n")) << page;
  EXPECT_TRUE(Has(page, "limits=50/500 default=CHECKED of 50/500\r\n")) << page;
  EXPECT_EQ(CheckCredit("c", nullptr, 0, true), 5);
}

TEST_F(AdminAccountsTest, NamesAreEscapedOnEveryPage) {
  AddAccount("x<b>", "x", "<script>alert('1')</script>");
  const std::string list = Exchange(Get("/ADMIN/SMSUSERS"));
  EXPECT_FALSE(Has(list, "<script>"));
  EXPECT_FALSE(Has(list, "<b>"));
  EXPECT_TRUE(Has(list, "<OPTION>x&lt;b&gt; - &lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;"))
      << list;
  // A refused form shows the posted values escaped too.
  const std::string form = Save("NewUserName=%22%3E%3Cscript%3E&Password=a&ConfirmPassword=b");
  EXPECT_TRUE(Has(form, "new=&quot;&gt;&lt;script&gt; pw="));
  EXPECT_FALSE(Has(form, "<script>"));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AdminAccountList, GroupsOfAThousandFromElevenHundredOn) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  platform::EnsureDirectory(dir.file("WEBADMIN"));
  WriteFile(dir.file("WEBADMIN/SMSUSERS.HTM"), kListTemplate);
  auto names = [](size_t count) {
    return [count](size_t i, SmsAccountRecord& r) {
      if (i >= count) return false;
      r = SmsAccountRecord{};
      std::snprintf(r.name, sizeof r.name, "u%05zu", i);
      return true;
    };
  };
  std::string page = SmsAccountListPage(1099, names(1099), std::nullopt, "", "");
  EXPECT_TRUE(Contains(page, "<OPTION SELECTED VALUE=\"0\">All Users\r\n<OPTION>u00000\r\n"))
      << page;
  EXPECT_TRUE(Contains(page, "<OPTION>u01098\r\n"));

  page = SmsAccountListPage(1100, names(1100), std::nullopt, "", "");
  EXPECT_TRUE(Contains(page,
                       "<OPTION SELECTED VALUE=\"0\">User u00000 - u00999\r\n"
                       "<OPTION VALUE=\"1000\">User u01000 - u01099\r\n<OPTION>u00000\r\n"))
      << page.substr(0, 400);
  EXPECT_FALSE(Contains(page, "<OPTION>u01000"));

  // A selected name picks its group when none was asked for.
  page = SmsAccountListPage(1100, names(1100), std::nullopt, "U01050", "");
  EXPECT_TRUE(Contains(page, "<OPTION SELECTED VALUE=\"1000\">"));
  EXPECT_TRUE(Contains(page, "<OPTION SELECTED>u01050\r\n"));
  EXPECT_TRUE(Contains(page, "VALUE=1000>"));
  page = SmsAccountListPage(1100, names(1100), 0, "u01050", "");
  EXPECT_TRUE(Contains(page, "<OPTION SELECTED VALUE=\"0\">"));
  EXPECT_FALSE(Contains(page, "u01050"));
  // A group position past the end lists nobody.
  page = SmsAccountListPage(1100, names(1100), 5000, "", "");
  EXPECT_FALSE(Contains(page, "<OPTION>u"));
  platform::SetProgramDirectoryForTesting("");
}

TEST(AdminAccountStatistics, DaysFallIntoTheirMonths) {
  DayCounters c{};
  c[30] = 1;   // January 31
  c[59] = 2;   // February 29 in a leap year, March 1 otherwise
  c[365] = 4;  // December 31 in a leap year, nothing otherwise
  EXPECT_EQ(StatisticsEntries(2024, c),
            (std::vector<std::string>{
                "January 31, 2024 -- 1 messages", "TOTAL - January 2024 -- 1 messages",
                "February 29, 2024 -- 2 messages", "TOTAL - February 2024 -- 2 messages",
                "December 31, 2024 -- 4 messages", "TOTAL - December 2024 -- 4 messages"}));
  EXPECT_EQ(StatisticsEntries(2023, c),
            (std::vector<std::string>{
                "January 31, 2023 -- 1 messages", "TOTAL - January 2023 -- 1 messages",
                "March 1, 2023 -- 2 messages", "TOTAL - March 2023 -- 2 messages"}));
}

}  // namespace
}  // namespace gw
