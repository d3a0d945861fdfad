#include "config/two_way_page.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

using platform::ui::Answer;

TEST(TwoWayEntryTest, OldEntriesGetTheirTabs) {
  EXPECT_EQ(ConvertOldCommandEntry("ABC cmd Yes"), "ABC\tcmd\tYes");
  EXPECT_EQ(ConvertOldCommandEntry("ABC\tcmd x Yes"), "ABC\tcmd x\tYes");
  EXPECT_EQ(ConvertOldCommandEntry("A\tb\tNo"), "A\tb\tNo");
  EXPECT_EQ(ConvertOldCommandEntry("single"), "single");
}

struct TwoWayPageTest : ::testing::Test, ConfigFixture {
  TwoWayPage* page = nullptr;
  void Open() {
    page = static_cast<TwoWayPage*>(&sheet.AddPage(std::make_unique<TwoWayPage>(sheet, program)));
    sheet.Open();
  }
  TwoWayPage& p() { return *page; }
  void Command(const char* prefix, const std::string& command, bool response = false,
               const char* numbers = "") {
    p().Type("prefix", prefix);
    p().Type("command", command);
    p().SetChecked("response", response);
    p().Type("numbers", numbers);
    p().Press("add");
  }
};

TEST_F(TwoWayPageTest, LoadsConvertsAndRewritesTheCommandKeys) {
  WriteIni("[GORVAN]\r\nReceiveSMS=Yes\r\nReceiveMMS=yes\r\nReceiveSMSCommand1=ZED http://z/@@SMS@@ No\r\n"
           "ReceiveSMSCommand2=A\thttp://a/@@SMS@@\tYes\r\nReceiveSMSCommand3=x\r\nReceiveSMSCommand4=x\r\n"
           "ReceiveSMSCommand5=x\r\nReceiveSMSCommand6=x\r\n");
  Open();
  auto& items = p()["commands"].items;
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], "A\thttp://a/@@SMS@@\tYes");
  EXPECT_EQ(items[5], "ZED\thttp://z/@@SMS@@\tNo");
  EXPECT_EQ(p()["mms_dir"].text, dir.file("MMS-IN"));  // shown and created
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("MMS-IN")));
  for (int i = 0; i < 4; ++i) {
    p().Select("commands", {1});
    p().Press("remove");
  }
  ASSERT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("ReceiveSMSCommand1"), "A\thttp://a/@@SMS@@\tYes");
  EXPECT_EQ(Ini("ReceiveSMSCommand2"), "ZED\thttp://z/@@SMS@@\tNo");
  for (const char* gone : {"ReceiveSMSCommand3", "ReceiveSMSCommand6", "MMSDir"}) EXPECT_EQ(Ini(gone), "<absent>") << gone;
  EXPECT_EQ(Ini("ReceiveMMS"), "Yes");
  // Clearing SMS processing writes ReceiveMMS=No too.
  p().SetChecked("receive_sms", false);
  ASSERT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("ReceiveSMS"), "No");
  EXPECT_EQ(Ini("ReceiveMMS"), "No");
}

TEST_F(TwoWayPageTest, AddChecksTheCommandAndAsksBeforeReplacing) {
  WriteIni("[GORVAN]\r\nReceiveSMS=Yes\r\n");
  WriteFile("handler.EXE", "");
  Open();
  const std::string no_tags =
      "You must include one or more of the following replacement strings in the command to be executed:";
  struct Case {
    const char* prefix;
    std::string command;
    bool response;
    const char* numbers;
    std::optional<Answer> answer;
    const char* box_start;  // "" no box
    size_t entries_after;
  } cases[] = {
      {"", "", false, "", {}, "Command to execute: Field is required!", 0},
      {"", "http://h/x", false, "", {}, no_tags.c_str(), 0},
      {"", "http://h/@@sms@@", false, "", {}, "", 1},  // empty prefix becomes "*"
      {"", dir.file("missing") + " @@SMS@@", false, "", {}, "Cannot locate program file:  ", 1},
      {"P", dir.file("handler") + " @@SENDER@@", false, "", {}, "", 2},  // found with .EXE
      {"p", "https://other/", true, "", Answer::kNo, "Replace existing command definition?", 2},
      {"p", "https://other/", true, "123", {}, "", 3},  // other numbers: beside it
      {"p", "https://other/", true, "", Answer::kYes, "Replace existing command definition?", 3},
      {"M", "mailto:a@b", false, "", Answer::kCancel, "Warning:  In order to activate", 3},
  };
  for (const auto& c : cases) {
    host.shown.clear();
    if (c.answer) host.answers = {*c.answer};
    Command(c.prefix, c.command, c.response, c.numbers);
    EXPECT_EQ(host.last().rfind(c.box_start, 0), 0u) << c.command << ": " << host.last();
    EXPECT_EQ(p()["commands"].items.size(), c.entries_after) << c.command;
  }
  EXPECT_EQ(p()["commands"].items[0], "*\thttp://h/@@sms@@\tNo");
  EXPECT_EQ(p()["commands"].items[1], "p\thttps://other/\tYes");
  EXPECT_EQ(p()["commands"].items[2], "p\thttps://other/\tYes\t123");
  // Editing: No keeps the old entry beside the new one.
  p().Select("commands", {0});
  p().Press("edit");
  EXPECT_EQ(p()["command"].text, "http://h/@@sms@@");
  p().Type("command", "http://h2/@@SMS@@");
  host.answers = {Answer::kNo};
  p().Press("add");
  EXPECT_EQ(p()["commands"].items.size(), 4u);
}

}  // namespace
}  // namespace gorvan
