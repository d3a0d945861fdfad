#include "config/users_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "config/config_test_support.h"
#include "core/password_scramble.h"
#include "core/quota.h"
#include "core/spool.h"

namespace gorvan {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

struct UsersPageTest : ::testing::Test, ConfigFixture {
  UsersPage* page = nullptr;
  void Open() {
    page = static_cast<UsersPage*>(&sheet.AddPage(std::make_unique<UsersPage>(sheet, program)));
    sheet.Open();
  }
  UsersPage& p() { return *page; }
  std::vector<std::string> Users() { return p()["users"].items; }
  SmsAccountRecord Find(const char* name) {
    AccountFile f;
    SmsAccountRecord r{};
    EXPECT_TRUE(f.Find(name, r)) << name;
    return r;
  }
  void Edit(size_t index, std::function<void(Dialog&)> play) {
    p().Select("users", {index});
    host.dialogs.push_back(std::move(play));
    p().Press("edit");
  }
};

TEST_F(UsersPageTest, OldWebAccountBecomesTheFirstAccount) {
  WriteIni("[GORVAN]\r\nWebUserName=web\r\nWebPass=" + gw::ScramblePassword(gw::kPasswordScrambleKey, "pw") + "\r\n");
  Open();
  EXPECT_EQ(Users(), (std::vector<std::string>{"web\tweb"}));
  EXPECT_STREQ(Find("web").password, "pw");
  EXPECT_EQ(Ini("WebUserName"), "<absent>");
  EXPECT_EQ(Ini("WebPass"), "<absent>");
}

TEST_F(UsersPageTest, AddEditRenameAndDelete) {
  WriteIni("[GORVAN]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  Open();
  host.dialogs.push_back([](Dialog& d) {
    d.Press("ok");  // no name
    d.Type("name", "Bob");
    d.Type("full_name", "Bob B");
    d.SetChecked("smpp_login", true);
    d.SetChecked("route", true);
    d.Type("route_to", "+4911");
    d.SetChecked("speed", true);
    d.SetChecked("default_limits", false);
    d.Type("per_day", "7");
    d.SetChecked("credit", true);
    d.Type("credits_add", "100");
    // A speed the gateway cannot read is refused, naming the field; blanks
    // around the numbers are dropped.
    for (const char* refused : {"x5/1", "-1/5", "abc", "5/", "5x"}) {
      d.Type("speed_text", refused);
      d.Press("ok");
      EXPECT_FALSE(d.ended()) << refused;
    }
    d.Type("speed_text", " 10 / 2 ");
    d.Press("ok");
  });
  p().Press("add");
  EXPECT_EQ(host.shown.at(0).text, "User Name: Field is required!");
  EXPECT_EQ(host.shown.at(1).text,
            "# Messages/# Seconds: Enter a number of messages, or messages/seconds such as 10/2 "
            "(whole numbers, 9 characters in all at most; 0 messages is no limit, 0 seconds is "
            "1), or empty for no limit");
  EXPECT_EQ(host.shown.size(), 6u);
  ASSERT_EQ(Users(), (std::vector<std::string>{"Bob\tBob B"}));
  SmsAccountRecord bob = Find("bob");
  EXPECT_EQ(platform::ReadLe32(bob.messages_per_day), 7u);
  EXPECT_EQ(platform::ReadLe32(bob.messages_per_month), 100u);  // the default shown was kept
  EXPECT_STREQ(bob.ThrottleSpeed, "10/2");
  EXPECT_EQ(bob.EnableSmppLogin, 1);
  EXPECT_EQ(bob.web_menu_option, 0xB0);
  EXPECT_EQ(Ini("Inbound SMS Routing", "Bob"), "+4911");
  EXPECT_EQ(gw::CheckCredit("Bob", nullptr, 0, true), 100);

  // A second account under an existing name is refused.
  host.shown.clear();
  host.dialogs.push_back([](Dialog& d) {
    d.Type("name", "BOB");
    d.Press("ok");
  });
  p().Press("add");
  EXPECT_EQ(host.last(), "User BOB is already defined.");
  EXPECT_EQ(Users().size(), 1u);

  // Rename: the record, its directory and its routing entry move.
  std::filesystem::create_directories(gw::AccountDirectory("Bob", gw::AccountDirCreate::kNone));
  Edit(0, [](Dialog& d) {
    EXPECT_TRUE(d["credit"].checked);
    EXPECT_EQ(d["balance"].label, "100 credits");
    d.Type("name", "Robert");
    d.Press("ok");
  });
  EXPECT_EQ(Users(), (std::vector<std::string>{"Robert\tBob B"}));
  EXPECT_EQ(Ini("Inbound SMS Routing", "Bob"), "<absent>");
  EXPECT_EQ(Ini("Inbound SMS Routing", "Robert"), "+4911");
  EXPECT_EQ(gw::CheckCredit("Robert", nullptr, 0, true), 100);

  // Another case of the same name is no rename: the record is replaced.
  Edit(0, [](Dialog& d) {
    d.Type("name", "ROBERT");
    d.Press("ok");
  });
  EXPECT_EQ(Users(), (std::vector<std::string>{"ROBERT\tBob B"}));
  EXPECT_EQ(Ini("Inbound SMS Routing", "Robert"), "+4911");

  // Clearing the credit box removes the limit.
  Edit(0, [](Dialog& d) {
    d.SetChecked("credit", false);
    d.Press("ok");
  });
  EXPECT_FALSE(gw::CreditFileExists("Robert"));

  host.answers = {Answer::kYes};
  p().Select("users", {0});
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete User?");
  EXPECT_TRUE(Users().empty());
  EXPECT_EQ(Ini("Inbound SMS Routing", "Robert"), "<absent>");
}

// What the account file holds from the web pages and the provisioning
// interface saves unchanged: a speed of no messages (no limit) and limits of
// all bits set (no limit). Typed, every speed and limit the gateway reads is
// taken as it reads it; a limit beyond 32 bits is refused.
TEST_F(UsersPageTest, SpeedsAndLimitsTheGatewayReadsAreTaken) {
  WriteIni("[GORVAN]\r\nDefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=100\r\n");
  {
    AccountFile f;
    SmsAccountRecord r{};
    std::strcpy(r.name, "web");
    r.EnableSmppLogin = 1;
    std::strcpy(r.ThrottleSpeed, "0/5");
    platform::WriteLe32(r.messages_per_day, 4294967295u);
    platform::WriteLe32(r.messages_per_month, 4294967295u);
    ASSERT_TRUE(SMSAddUser(f.handle(), &r));
  }
  Open();
  Edit(0, [](Dialog& d) {
    EXPECT_TRUE(d["speed"].checked);
    EXPECT_EQ(d["speed_text"].text, "0/5");
    EXPECT_FALSE(d["default_limits"].checked);
    EXPECT_EQ(d["per_day"].text, "4294967295");
    d.Press("ok");
    EXPECT_TRUE(d.ended());
  });
  SmsAccountRecord web = Find("web");
  EXPECT_STREQ(web.ThrottleSpeed, "0/5");
  EXPECT_EQ(platform::ReadLe32(web.messages_per_day), 4294967295u);
  EXPECT_EQ(platform::ReadLe32(web.messages_per_month), 4294967295u);
  EXPECT_TRUE(host.shown.empty()) << host.last();

  // The longest the account holds, and a longer text that is written
  // shorter, are taken whole.
  const char* speeds[][2] = {{"0", "0"},
                             {"10/0", "10/0"},
                             {" 5 / 0 ", "5/0"},
                             {"123456789", "123456789"},
                             {"0000000001/1", "1/1"},
                             {"", ""}};
  for (const auto& speed : speeds) {
    const char* typed = speed[0];
    const char* stored = speed[1];
    Edit(0, [&](Dialog& d) {
      d.Type("speed_text", typed);
      d.Press("ok");
      EXPECT_TRUE(d.ended()) << typed;
    });
    EXPECT_STREQ(Find("web").ThrottleSpeed, stored) << typed;
  }
  // One the account cannot hold is refused, not cut to another limit.
  Edit(0, [](Dialog& d) {
    d.SetChecked("speed", true);
    d.Type("speed_text", "4294967296");
    d.Press("ok");
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(d.focus(), "speed_text");
    d.Press("cancel");
  });
  EXPECT_NE(host.last().find("# Messages/# Seconds: Enter "), std::string::npos) << host.last();
  EXPECT_STREQ(Find("web").ThrottleSpeed, "");
  Edit(0, [](Dialog& d) {
    d.Type("per_day", "4294967296");
    d.Press("ok");
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(d.focus(), "per_day");
    d.Press("cancel");
  });
  EXPECT_EQ(host.last(), "Max messages per day: Enter a number from 0 to 4294967295");
  EXPECT_EQ(platform::ReadLe32(Find("web").messages_per_day), 4294967295u);

  // The page's defaults take the same range.
  p().Type("per_day", "4294967295");
  p().Type("per_month", "4294967296");
  EXPECT_FALSE(sheet.Apply());
  EXPECT_EQ(host.last(), "Max Messages per Month: Enter a number from 0 to 4294967295");
  p().Type("per_month", "4294967295");
  ASSERT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("DefaultMsgLimitPerDay"), "4294967295");
  EXPECT_EQ(Ini("DefaultMsgLimitPerMonth"), "4294967295");
}

TEST_F(UsersPageTest, DefaultLimitsAndQueuesOnApply) {
  Open();
  Dialog* seen = nullptr;
  bool default_locked = false;
  host.dialogs.push_back([&](Dialog& d) {
    seen = &d;
    default_locked = d["default_limits"].checked && !d["default_limits"].enabled;
  });
  p().Press("add");
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(default_locked);  // no defaults: cannot be cleared
  EXPECT_EQ(p()["threshold"].text, "10");
  p().SetChecked("limits", true);
  p().Type("per_day", "50");
  p().Type("per_month", "0");
  p().SetChecked("queues", true);
  p().Type("threshold", "25");
  ASSERT_TRUE(sheet.Apply());
  const char* want[][2] = {{"DefaultMsgLimitPerDay", "50"},
                           {"DefaultMsgLimitPerMonth", "<absent>"},
                           {"SeparateUserQueues", "Yes"},
                           {"UserQueueThreshold", "25"}};
  for (auto& w : want) EXPECT_EQ(Ini(w[0]), w[1]) << w[0];
  p().SetChecked("queues", false);
  p().SetChecked("limits", false);
  ASSERT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("SeparateUserQueues"), "<absent>");
  EXPECT_EQ(Ini("UserQueueThreshold"), "25");
  EXPECT_EQ(Ini("DefaultMsgLimitPerDay"), "<absent>");
}

TEST_F(UsersPageTest, TodayAndThisMonthFromTheQuotaFile) {
  const auto now = platform::LocalNow();
  gw::DayCounters c{};
  int today = gw::DayNumber(now.year, now.month, now.day) - 1;
  c[today] = 4;
  int first = gw::DayNumber(now.year, now.month, 1) - 1;
  if (first != today) c[first] = 3;
  if (first > 0) c[first - 1] = 100;  // last month: not counted
  std::filesystem::create_directories(gw::AccountDirectory("amy", gw::AccountDirCreate::kNone));
  WriteFile("USERS/amy/" + std::to_string(now.year) + ".QTA", gw::SerializeDayCounters(c));
  uint32_t day = 0, month = 0;
  GetAccountDayAndMonthCounts("amy", day, month);
  EXPECT_EQ(day, 4u);
  EXPECT_EQ(month, first != today ? 7u : 4u);
  GetAccountDayAndMonthCounts("nobody", day, month);
  EXPECT_EQ(day + month, 0u);
}

}  // namespace
}  // namespace gorvan
