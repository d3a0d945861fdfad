#include "web/relay_users.h"

#include <gtest/gtest.h>

#include <array>

#include "accounts/relay_accounts.h"
#include "core/quota.h"
#include "core/strings.h"
#include "web/admin_test_support.h"

namespace gw {
namespace {

using testing_support::AdminTest;
using testing_support::Exists;
using testing_support::WriteFile;

constexpr const char kListTemplate[] =
    "<FORM ACTION=\"@@PostURL@@\">\r\n"
    "@@BeginIfError@@\r\n"
    "ERR:@@ErrorMessage@@\r\n"
    "@@EndIfError@@\r\n"
    "<INPUT TYPE=hidden NAME=UserGroup VALUE=@@UserGroupTop@@>\r\n"
    "<OPTION VALUE=\"@@UserGroupTop@@\">@@UserGroupText@@\r\n"
    "<OPTION>@@DefinedUsers@@\r\n";

constexpr const char kFormTemplate[] =
    "old=@@OldPhoneNumber@@ new=@@NewPhoneNumber@@ alias=@@Alias@@ pw=@@Password@@ "
    "full=@@FullName@@\r\n"
    "@@BeginIfMessageLimitEnabled@@\r\n"
    "limits=@@MessageLimitPerDay@@/@@MessageLimitPerMonth@@ "
    "default=@@CheckedIfMessageLimitDefault@@\r\n"
    "@@EndIfMessageLimitEnabled@@\r\n"
    "@@BeginIfError@@\r\n"
    "ERR:@@ErrorMessage@@\r\n"
    "@@EndIfError@@\r\n"
    "@@BeginIfUserStats@@\r\n"
    "stats\r\n"
    "stat:@@UserStatsEntry@@\r\n"
    "@@EndIfUserStats@@\r\n";

using Record = std::array<unsigned char, RELAY_USER_RECORD_SIZE>;

class RelayUsersTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    WriteTemplate("USERS.HTM", kListTemplate);
    WriteTemplate("NEWUSER.HTM", kFormTemplate);
    WriteTemplate("DELUSER.HTM", "del:@@UsersToDelete@@ top=@@UserGroupTop@@\r\n");
    SetRelayIni("");
  }
  // GORVAN.INI with the administrator, and PLENKO.INI with the lines.
  void SetRelayIni(const std::string& lines) {
    SetIni("[GORVAN]\r\nAdminUser=admin\r\nAdminPassword=" +
               ScramblePassword(kPasswordScrambleKey, "Secret") + "\r\n",
           "[PLENKO]\r\n" + lines);
    Gateway().ini_path = IniPath();
  }
  static void AddUser(const std::string& phone, const std::string& alias,
                      const std::string& full_name = "", uint32_t day = 0) {
    namespace f = accounts::relay_user;
    Record r{};
    accounts::SetTextField(r.data(), f::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), f::kAlias, alias);
    accounts::SetTextField(r.data(), f::kPassword, "pw");
    accounts::SetTextField(r.data(), f::kFullName, full_name);
    accounts::SetU32Field(r.data(), f::kMessagesPerDay, day);
    accounts::SetTextField(r.data(), f::kImsi, "123456789012345");
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    if (!alias.empty()) {
      ASSERT_NE(PlenkoAddAlias(alias.c_str(), phone.c_str()), 0);
    }
  }
  static std::string AliasOwner(const std::string& alias) {
    return FindRelayAlias(alias).value_or("");
  }
  std::string Save(const std::string& fields, const std::string& headers = Auth()) {
    return Exchange(Post("/ADMIN/USERS", "SaveUser=Save&" + fields, headers));
  }
};

TEST_F(RelayUsersTest, AddAndRenumberAUser) {
  SetRelayIni("DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  const std::string list = Save(
      "OldPhoneNumber=&NewPhoneNumber=%2B4470&Alias=ann&Password=a1&ConfirmPassword=A1&"
      "FullName=Ann+Lee&MessageLimitPerDay=5&MessageLimitPerMonth=50");
  EXPECT_TRUE(Has(list, "<OPTION SELECTED>+4470 - Ann Lee\r\n")) << list;
  std::optional<RelayUser> u = FindRelayUser("+4470");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->alias, "ann");
  EXPECT_EQ(u->password, "a1");
  EXPECT_EQ(u->messages_per_day, 5u);
  EXPECT_EQ(u->messages_per_month, 50u);
  EXPECT_EQ(AliasOwner("ann"), "+4470");

  // The stored user's directory goes with the old number; the old alias too.
  const std::string old_dir = GetRelayUserDirectory("+4470");
  WriteFile(old_dir + "+4470-2009.QTA", std::string(8, '\1'));
  Save(
      "OldPhoneNumber=%2B4470&NewPhoneNumber=%2B4471&Alias=bob&Password=b&ConfirmPassword=b&"
      "MessageLimitDefault=on&MessageLimitPerDay=5&MessageLimitPerMonth=50");
  EXPECT_FALSE(FindRelayUser("+4470"));
  EXPECT_FALSE(Exists(old_dir));
  EXPECT_EQ(AliasOwner("ann"), "");
  u = FindRelayUser("+4471");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->messages_per_day, 0u);  // the defaults
  EXPECT_EQ(AliasOwner("bob"), "+4471");
}

TEST_F(RelayUsersTest, SaveRefusals) {
  AddUser("+4480", "carl");
  AddUser("+4481", "dora");
  struct Case {
    const char* fields;
    const char* error;
  };
  const Case cases[] = {
      {"NewPhoneNumber=%2B4482&Alias=", "Phone number and alias names are required"},
      {"NewPhoneNumber=%2B4482&Alias=x&Password=a&ConfirmPassword=b",
       "Password fields do not match"},
      {"NewPhoneNumber=%2B4480&Alias=x", "Phone number already defined"},
      {"NewPhoneNumber=%2B4482&Alias=carl", "Alias carl already in use by +4480"},
      {"OldPhoneNumber=%2B4481&NewPhoneNumber=%2B4481&Alias=CARL",
       "Alias CARL already in use by +4480"},
      {"NewPhoneNumber=%2B448212345678901234567890123456789012345678901234567890&Alias=x",
       "Phone number is longer than 50 characters"},
  };
  for (const Case& c : cases) {
    const std::string page = Save(c.fields);
    EXPECT_TRUE(Has(page, std::string("ERR:") + c.error + "\r\n")) << c.fields << "\n" << page;
  }
  EXPECT_FALSE(FindRelayUser("+4482"));
  EXPECT_EQ(AliasOwner("carl"), "+4480");
  EXPECT_EQ(AliasOwner("dora"), "+4481");
  EXPECT_EQ(PlenkoGetUserCount(), 2);
}

// A limit that is no whole number in range is refused, naming the field,
// with the form as posted; the user keeps the limits it had (it would have
// fallen back to the defaults).
TEST_F(RelayUsersTest, LimitsThatAreNoNumberAreRefused) {
  SetRelayIni("DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  AddUser("+4480", "carl", "", 7);
  const std::string user = "OldPhoneNumber=%2B4480&NewPhoneNumber=%2B4480&Alias=carl&";
  struct Case {
    const char* limits;
    const char* error;
    const char* shown;
  } const cases[] = {
      {"MessageLimitPerDay=abc&MessageLimitPerMonth=70",
       "Messages a day must be a whole number from 0 to 4294967295", "abc/70"},
      {"MessageLimitPerDay=-1&MessageLimitPerMonth=70",
       "Messages a day must be a whole number from 0 to 4294967295", "-1/70"},
      {"MessageLimitPerDay=7&MessageLimitPerMonth=70x",
       "Messages a month must be a whole number from 0 to 4294967295", "7/70x"},
      {"MessageLimitPerDay=7&MessageLimitPerMonth=4294967296",
       "Messages a month must be a whole number from 0 to 4294967295", "7/4294967296"},
  };
  for (const Case& c : cases) {
    const std::string page = Save(user + "FullName=Changed&" + c.limits);
    EXPECT_TRUE(Has(page, std::string("ERR:") + c.error + "\r\n")) << c.limits << "\n" << page;
    EXPECT_TRUE(Has(page, std::string("limits=") + c.shown + " default=\r\n")) << page;
    EXPECT_TRUE(Has(page, "full=Changed\r\n")) << page;
    std::optional<RelayUser> u = FindRelayUser("+4480");
    EXPECT_EQ(u->messages_per_day, 7u) << c.limits;
    EXPECT_EQ(u->full_name, "") << c.limits;
  }
  Save(user + "MessageLimitPerDay=+8+&MessageLimitPerMonth=4294967295");  // all bits: no limit
  EXPECT_EQ(FindRelayUser("+4480")->messages_per_day, 8u);
  EXPECT_EQ(FindRelayUser("+4480")->messages_per_month, 4294967295u);
  Save(user + "MessageLimitPerDay=&MessageLimitPerMonth=");
  EXPECT_EQ(FindRelayUser("+4480")->messages_per_day, 0u);
}

TEST_F(RelayUsersTest, FindByAliasAndSaveUnchangedKeepsTheUserButClearsOtherFields) {
  AddUser("+4490", "eve", "Eve", 7);
  const std::string form =
      Exchange(Post("/ADMIN/USERS", "FindUser=Find&FindUserText=EVE&UserGroup=0"));
  EXPECT_TRUE(Has(form, "old=+4490 new=+4490 alias=eve pw=pw full=Eve\r\n")) << form;
  Save(
      "OldPhoneNumber=%2B4490&NewPhoneNumber=%2B4490&Alias=eve&Password=pw&ConfirmPassword=pw&"
      "FullName=Eve&MessageLimitPerDay=7&MessageLimitPerMonth=0");
  ASSERT_TRUE(FindRelayUser("+4490"));
  EXPECT_EQ(AliasOwner("eve"), "+4490");
  Record r{};
  ASSERT_NE(PlenkoFindUserRecord("+4490", r.data()), 0);
  EXPECT_EQ(accounts::GetTextField(r.data(), accounts::relay_user::kImsi), "");

  const std::string missing = Exchange(Post("/ADMIN/USERS", "FindUser=Find&FindUserText=nobody"));
  EXPECT_TRUE(Has(missing, "ERR:User nobody not found\r\n")) << missing;
}

TEST_F(RelayUsersTest, FormShowsStatisticsOfTheUserDirectory) {
  AddUser("123", "stats");
  DayCounters leap{};
  leap[59] = 5;  // 29 February 2008
  leap[60] = 2;  // 1 March 2008
  DayCounters common{};
  common[59] = 4;  // 1 March 2009
  const std::string dir = Path("PLENKOUSERS/123XXX/XXX/123/");
  EXPECT_EQ(GetRelayUserDirectory("123"), dir);
  WriteFile(dir + "123-2008.QTA", SerializeDayCounters(leap));
  WriteFile(dir + "123-2009.QTA", SerializeDayCounters(common));
  const std::string form = Exchange(Post("/ADMIN/USERS", "DefinedUsers=123&EditUser=Edit"));
  EXPECT_TRUE(Has(form,
                  "stat:February 29, 2008 -- 5 messages\r\n"
                  "stat:TOTAL - February 2008 -- 5 messages\r\n"
                  "stat:March 1, 2008 -- 2 messages\r\n"
                  "stat:TOTAL - March 2008 -- 2 messages\r\n"
                  "stat:March 1, 2009 -- 4 messages\r\n"))
      << form;

  // Without statistics an existing user's block is left out; a new user's
  // form keeps the block's fixed lines.
  AddUser("124", "nostats");
  EXPECT_FALSE(
      Has(Exchange(Post("/ADMIN/USERS", "DefinedUsers=124&EditUser=Edit")), "\r\nstats\r\n"));
  const std::string empty = Exchange(Post("/ADMIN/USERS", "CreateUser=New"));
  EXPECT_TRUE(Has(empty, "\r\nstats\r\n")) << empty;
  EXPECT_FALSE(Has(empty, "stat:"));
}

TEST_F(RelayUsersTest, DeleteNeedsItsPasswordAndRemovesEverything) {
  SetAdminIni("AdminPasswordDelete=Del\r\n");
  AddUser("+4460", "gus", "Gus");
  AddUser("+4461", "");
  const std::string dir = GetRelayUserDirectory("+4460");
  const std::string body =
      "UsersToDelete=%2B4460+-+Gus&UsersToDelete=%2B4461&UsersToDelete=&"
      "ConfirmDeleteUser=Yes&UserGroup=0";
  const std::string refused = Exchange(Post("/ADMIN/USERS", body));
  EXPECT_TRUE(Has(refused, "TirzelSMS Administration Delete User")) << refused;
  EXPECT_TRUE(FindRelayUser("+4460"));

  const std::string confirm =
      Exchange(Post("/ADMIN/USERS",
                    "DefinedUsers=%2B4460+-+Gus&DefinedUsers=%2B4461&DeleteUser=Delete&UserGroup=0",
                    Auth("admin:del")));
  EXPECT_TRUE(Has(confirm, "del:+4460 top=0\r\ndel:+4461 top=0\r\n")) << confirm;

  const std::string list = Exchange(Post("/ADMIN/USERS", body, Auth("admin:Del")));
  EXPECT_TRUE(Has(list, "All Users")) << list;
  EXPECT_EQ(PlenkoGetUserCount(), 0);
  EXPECT_EQ(AliasOwner("gus"), "");
  EXPECT_FALSE(Exists(dir));
}

TEST_F(RelayUsersTest, ListGroupsUsersFromElevenHundred) {
  for (int i = 0; i < 1099; ++i) AddUser(StringPrintf("+44%05d", i), "");
  EXPECT_TRUE(Has(Exchange(Get("/ADMIN/USERS")), "<OPTION SELECTED VALUE=\"0\">All Users\r\n"));
  AddUser("+4401099", "");
  const std::string list =
      Exchange(Post("/ADMIN/USERS", "EditUserCancel=Cancel&OldPhoneNumber=%2B4401050"));
  EXPECT_TRUE(Has(list, "<OPTION VALUE=\"0\">User +4400000 - +4400999\r\n")) << list.substr(0, 400);
  EXPECT_TRUE(Has(list, "<OPTION SELECTED VALUE=\"1000\">User +4401000 - +4401099\r\n"));
  EXPECT_TRUE(Has(list, "<OPTION SELECTED>+4401050\r\n"));
  EXPECT_FALSE(Has(list, "<OPTION>+4400999\r\n"));
}

}  // namespace
}  // namespace gw
