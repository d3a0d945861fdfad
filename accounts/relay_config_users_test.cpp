#include "accounts/relay_config_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_test_support.h"
#include "core/quota.h"
#include "platform/os/clock.h"

namespace gw::accounts {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct UsersPageTest : ::testing::Test, RelayConfigFixture {
  RelayUsersPage* page = nullptr;
  void Open() {
    page = static_cast<RelayUsersPage*>(
        &sheet.AddPage(std::make_unique<RelayUsersPage>(sheet, context)));
    sheet.Open();
  }
  RelayUsersPage& p() { return *page; }

  static void AddUserRecord(const std::string& phone, const std::string& alias,
                            const std::string& imsi = {}) {
    RecordBytes r(RELAY_USER_RECORD_SIZE, 0);
    SetTextField(r.data(), relay_user::kPhoneNumber, phone);
    SetTextField(r.data(), relay_user::kAlias, alias);
    SetTextField(r.data(), relay_user::kImsi, imsi);
    ASSERT_TRUE(PlenkoAddUser(r.data()));
    if (!alias.empty()) {
      ASSERT_TRUE(PlenkoAddAlias(alias.c_str(), phone.c_str()));
    }
  }
  static std::string AliasOf(const std::string& alias) {
    char phone[51] = {};
    return PlenkoFindAlias(alias.c_str(), phone) ? std::string(phone) : "<none>";
  }
  static RecordBytes Find(const std::string& phone) {
    RecordBytes r(RELAY_USER_RECORD_SIZE, 0);
    if (!PlenkoFindUserRecord(phone.c_str(), r.data())) r.clear();
    return r;
  }
  // Fills the user dialog.
  static std::function<void(Dialog&)> Fill(std::string phone, std::string alias,
                                           bool press_ok = true) {
    return [=](Dialog& d) {
      d.Type("phone", phone);
      d.Type("alias", alias);
      if (press_ok) d.Press("ok");
    };
  }
  std::string Log() const { return ReadFile("USERDEF.LOG"); }
};

TEST_F(UsersPageTest, AddEditRenameAndAliasBookkeeping) {
  Open();
  host.dialogs.push_back([](Dialog& d) {
    d.Type("phone", "447700900001");
    d.Type("full_name", "Ann");
    d.Press("ok");
  });
  p().Press("add");
  EXPECT_EQ(p()["users"].items, std::vector<std::string>{"447700900001\t"});
  EXPECT_EQ(Count(Log(), "Action=Add"), 1u);

  // Giving an alias creates the alias record.
  p().Select("users", {0});
  host.dialogs.push_back(Fill("447700900001", "ann"));
  p().Press("edit");
  EXPECT_EQ(AliasOf("ann"), "447700900001");
  EXPECT_EQ(Count(Log(), "Action=Modify"), 1u);

  // Renaming moves the record, rewrites the alias, removes the old directory.
  const std::string old_dir = BuildRelayUserPath("447700900001");
  WriteFile(old_dir.substr(dir.path().size() + 1) + "447700900001-2026.QTA", "x");
  host.dialogs.push_back(Fill("447700900002", "anne"));
  p().DoubleClick("users");
  EXPECT_TRUE(Find("447700900001").empty());
  EXPECT_FALSE(Find("447700900002").empty());
  EXPECT_EQ(GetTextField(Find("447700900002").data(), relay_user::kFullName), "Ann");
  EXPECT_FALSE(Exists(old_dir));
  EXPECT_EQ(AliasOf("ann"), "<none>");
  EXPECT_EQ(AliasOf("anne"), "447700900002");
  EXPECT_EQ(Count(Log(), "Action=Delete"), 1u);
  EXPECT_EQ(Count(Log(), "Action=Add"), 2u);

  // Removing the alias deletes the alias record.
  host.dialogs.push_back(Fill("447700900002", ""));
  p().Press("edit");
  EXPECT_EQ(AliasOf("anne"), "<none>");
  EXPECT_EQ(p()["users"].items, std::vector<std::string>{"447700900002\t"});
}

TEST_F(UsersPageTest, DialogRefusalsAndCarriedFields) {
  AddUserRecord("100", "taken");
  AddUserRecord("200", "mine", "IMSI-200");
  Open();
  struct Case {
    const char* phone;
    const char* alias;
    const char* message;
  } cases[] = {
      {"", "", "Phone Number: Field is required!"},
      {"100", "", "Phone Number 100 is already defined."},
      {"200", "TAKEN", "Alias TAKEN is already defined for phone number 100."},
      {"200\r\nAction=Delete", "",
       "The setting Phone Number cannot be saved: its value must not contain line breaks."},
  };
  p().Select("users", {1});
  for (const auto& c : cases) {
    host.dialogs.push_back([&](Dialog& d) {
      d.Type("phone", c.phone);
      d.Type("alias", c.alias);
      d.Press("ok");
      EXPECT_FALSE(d.ended()) << c.message;
    });
    p().Press("edit");
    EXPECT_EQ(host.last(), c.message);
  }
  // The unchanged phone number and alias (in other case) are no conflict;
  // the IMSI is kept, the MMS version bytes are not.
  RecordBytes r = Find("200");
  r[relay_user::kMmsVersionValid.offset] = relay_user::kMmsVersionMarker;
  ASSERT_TRUE(PlenkoAddUser(r.data()));
  host.dialogs.push_back(Fill("200", "MINE"));
  p().Press("edit");
  r = Find("200");
  EXPECT_EQ(GetTextField(r.data(), relay_user::kImsi), "IMSI-200");
  EXPECT_EQ(r[relay_user::kMmsVersionValid.offset], 0);
  EXPECT_EQ(AliasOf("mine"), "200");
}

TEST_F(UsersPageTest, DeletesExactlyTheSelectedUsers) {
  for (const char* u : {"1001", "1002", "1003", "1004"}) AddUserRecord(u, std::string("a") + u);
  for (const char* u : {"1001", "1002", "1003", "1004"}) BuildRelayUserPath(u);
  Open();
  p().Select("users", {0, 2, 3});
  host.answers = {Answer::kNo};
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete 3 users?");
  EXPECT_EQ(p()["users"].items.size(), 4u);
  host.answers = {Answer::kYes};
  p().Press("delete");
  EXPECT_EQ(p()["users"].items, std::vector<std::string>{"1002\ta1002"});
  for (const char* u : {"1001", "1003", "1004"}) {
    EXPECT_TRUE(Find(u).empty()) << u;
    EXPECT_EQ(AliasOf(std::string("a") + u), "<none>");
    EXPECT_FALSE(Exists(RelayUserDirectory(dir.path(), u, false))) << u;
  }
  EXPECT_TRUE(Exists(RelayUserDirectory(dir.path(), "1002", false)));
  EXPECT_EQ(Count(Log(), "Action=Delete"), 3u);
  p().Select("users", {0});
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete User?");
}

TEST_F(UsersPageTest, FindByAliasOrPhoneNumber) {
  for (const char* u : {"111", "222", "333"}) AddUserRecord(u, std::string("n") + u);
  Open();
  struct Case {
    const char* typed;
    size_t row;  // npos: not found
  } cases[] = {{"n333", 2}, {"22", 1}, {"N111", 0}, {"9", platform::ui::Control::npos}};
  for (const auto& c : cases) {
    host.shown.clear();
    p().Select("users", {0, 1});
    host.dialogs.push_back([&](Dialog& d) {
      d.Press("ok");
      EXPECT_FALSE(d.ended());  // empty field
      d.Type("alias", c.typed);
      d.Press("ok");
    });
    p().Press("find");
    if (c.row == platform::ui::Control::npos) {
      EXPECT_EQ(host.TakeTexts(),
                (std::vector<std::string>{"Alias: Field is required!", "Not found"}));
    } else {
      EXPECT_EQ(p()["users"].selected, std::vector<size_t>{c.row}) << c.typed;
    }
  }
}

TEST_F(UsersPageTest, DefaultLimitsAndTheUserDialogsLimits) {
  struct Case {
    const char* ini;
    bool tick;
    const char* day;
    const char* month;
    const char* want_day;
    const char* want_month;
  } cases[] = {
      {"", true, "10", "0", "10", "<absent>"},
      {"DefaultMsgLimitPerDay=5\r\nDefaultMsgLimitPerMonth=50\r\n", false, "10", "20", "<absent>",
       "<absent>"},
      // All bits set: no limit, as the relay reads it.
      {"", true, "4294967295", "4294967295", "4294967295", "4294967295"},
  };
  for (const auto& c : cases) {
    RelayConfigFixture f;
    f.WriteIni(std::string("[PLENKO]\r\n") + c.ini);
    auto& page = static_cast<RelayUsersPage&>(
        f.sheet.AddPage(std::make_unique<RelayUsersPage>(f.sheet, f.context)));
    f.sheet.Open();
    EXPECT_EQ(page["limits"].checked, *c.ini != 0);
    page.SetChecked("limits", c.tick);
    page.Type("day_limit", c.day);
    page.Type("month_limit", c.month);
    EXPECT_TRUE(page.changed());
    ASSERT_TRUE(f.sheet.Apply());
    EXPECT_EQ(f.Ini("DefaultMsgLimitPerDay"), c.want_day);
    EXPECT_EQ(f.Ini("DefaultMsgLimitPerMonth"), c.want_month);
  }

  platform::SetProgramDirectoryForTesting(dir.path());  // the inner fixtures reset it
  // With one default missing the user cannot have limits of their own.
  WriteIni("[PLENKO]\r\nDefaultMsgLimitPerDay=5\r\n");
  Open();
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_TRUE(d["use_defaults"].checked);
    EXPECT_FALSE(d["use_defaults"].enabled);
    EXPECT_FALSE(d["day_limit"].enabled);
    EXPECT_EQ(d["day_limit"].text, "5");
    d.Press("cancel");
  });
  p().Press("add");
  // With both, limits typed for the user are kept; today's messages show.
  WriteIni("[PLENKO]\r\nDefaultMsgLimitPerDay=5\r\nDefaultMsgLimitPerMonth=50\r\n");
  AddUserRecord("777", "");
  BuildRelayUserPath("777");
  DayCounters counters{};
  const platform::LocalTime now = platform::LocalNow();
  counters[DayNumber(now.year, now.month, now.day) - 1] = 4;
  WriteFile(RelayUserQuotaPath("777", now.year).substr(dir.path().size() + 1),
            SerializeDayCounters(counters));
  p().OnSetActive();
  p().Select("users", {0});
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_TRUE(d["use_defaults"].checked);
    EXPECT_EQ(d["today"].label, "4 today");
    EXPECT_EQ(d["this_month"].label, "4 this month");
    d.SetChecked("use_defaults", false);
    d.Type("day_limit", "7");
    d.Type("month_limit", "70");
    d.Press("ok");
  });
  p().Press("edit");
  RecordBytes r = Find("777");
  EXPECT_EQ(GetU32Field(r.data(), relay_user::kMessagesPerDay), 7u);
  EXPECT_EQ(GetU32Field(r.data(), relay_user::kMessagesPerMonth), 70u);

  // Limits of all bits set (no limit), as the administration pages and the
  // provisioning interfaces store them, save unchanged; one beyond 32 bits
  // is refused, naming the field, and the user keeps its limits.
  SetU32Field(r.data(), relay_user::kMessagesPerDay, 4294967295u);
  SetU32Field(r.data(), relay_user::kMessagesPerMonth, 4294967295u);
  ASSERT_TRUE(PlenkoAddUser(r.data()));
  host.dialogs.push_back([](Dialog& d) {
    EXPECT_FALSE(d["use_defaults"].checked);
    EXPECT_EQ(d["day_limit"].text, "4294967295");
    d.Press("ok");
    EXPECT_TRUE(d.ended());
  });
  p().Press("edit");
  r = Find("777");
  EXPECT_EQ(GetU32Field(r.data(), relay_user::kMessagesPerDay), 4294967295u);
  EXPECT_EQ(GetU32Field(r.data(), relay_user::kMessagesPerMonth), 4294967295u);
  host.dialogs.push_back([](Dialog& d) {
    d.Type("month_limit", "4294967296");
    d.Press("ok");
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(d.focus(), "month_limit");
    d.Press("cancel");
  });
  p().Press("edit");
  EXPECT_EQ(host.last(), "Max messages per month: Enter a number from 0 to 4294967295");
  r = Find("777");
  EXPECT_EQ(GetU32Field(r.data(), relay_user::kMessagesPerMonth), 4294967295u);

  host.dialogs.push_back([](Dialog& d) {
    EXPECT_EQ(d.title(), "User Statistics");
    ASSERT_FALSE(d["list"].items.empty());
    EXPECT_NE(d["list"].items.back().find("\t4 messages"), std::string::npos);
  });
  p().Press("stats");
  EXPECT_EQ(host.dialogs_run.back(), "User Statistics");
}

TEST_F(UsersPageTest, HostileNamesStayInsideTheUsersTree) {
  Open();
  host.dialogs.push_back(Fill("../../../x", ""));
  p().Press("add");
  const std::string user_dir = BuildRelayUserPath("../../../x");
  EXPECT_EQ(user_dir.rfind(dir.path() + "/", 0), 0u);
  EXPECT_EQ(user_dir.find("/../"), std::string::npos);
  host.answers = {Answer::kYes};
  p().Select("users", {0});
  p().Press("delete");
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_TRUE(Find("../../../x").empty());
}

}  // namespace
}  // namespace gw::accounts
