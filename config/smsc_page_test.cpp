#include "config/smsc_page.h"

#include <gtest/gtest.h>

#include "config/config_test_support.h"

namespace gorvan {
namespace {

using platform::ui::Answer;

struct SmscPageTest : ::testing::Test, ConfigFixture {
  std::vector<std::pair<LinkType, std::string>> runs;
  std::optional<std::string> reply;
  int modem_result = 1;
  SmscPage* page = nullptr;

  void Open() {
    LinkDialogs d;
    d.run = [this](LinkType t, const std::string& text, const std::vector<std::string>&) {
      runs.push_back({t, text});
      return reply;
    };
    d.test_modem = [this](const std::string&, const std::string&) { return modem_result; };
    page = static_cast<SmscPage*>(&sheet.AddPage(std::make_unique<SmscPage>(sheet, program, d)));
    sheet.Open();
  }
  std::vector<std::string> Items() const { return page->list().items; }
};

TEST_F(SmscPageTest, ReadsPastGapsUpTo201AndRenumbersOnApply) {
  WriteIni("[GORVAN]\r\nModem1=COM1:\r\nModem3=SMPP - h:2775\r\nModem250=Far\r\n"
           "[Modem - COM1:]\r\nPIN=1\r\n[SMPP - h:2775]\r\nUserName=u\r\n"
           "[HTTP - old:80]\r\nURL=x\r\n[Other]\r\nKeep=1\r\n");
  Open();
  EXPECT_EQ(Items(), (std::vector<std::string>{"COM1:", "SMPP - h:2775"}));
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("Modem1"), "COM1:");
  EXPECT_EQ(Ini("Modem2"), "SMPP - h:2775");
  EXPECT_EQ(Ini("Modem3"), "<absent>");
  EXPECT_EQ(Ini("Modem250"), "Far");
  EXPECT_EQ(Ini("Modem - COM1:", "PIN"), "1");
  EXPECT_EQ(Ini("SMPP - h:2775", "UserName"), "u");
  EXPECT_EQ(Ini("HTTP - old:80", "URL"), "<absent>");  // orphan removed
  EXPECT_EQ(Ini("Other", "Keep"), "1");
}

TEST_F(SmscPageTest, PendingChangesAreWrittenToTheLinkSectionAndStripped) {
  WriteIni("[GORVAN]\r\nModem1=Nokia [1]\r\n[Modem - Nokia \\x5B1\\x5D]\r\nPIN=1234\r\nOld=x\r\n");
  program.smpp_bound = false;  // Add goes straight to the modem dialog
  Open();
  EXPECT_EQ(page->title(), "Modems");
  reply = "SMPP - s:1\tUserName=bob\tPassword=\tnoequals\tSystemType=";
  host.answers = {};
  EXPECT_TRUE(page->Press("add"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::pair<LinkType, std::string>{LinkType::kModem, ""}));
  EXPECT_EQ(program.changed, 1);
  EXPECT_TRUE(sheet.apply_enabled());
  WriteIni("[GORVAN]\r\nModem1=Nokia [1]\r\n[Modem - Nokia \\x5B1\\x5D]\r\nPIN=1234\r\n"
           "[SMPP - s:1]\r\nPassword=old\r\n");
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(program.changes_applied, 1);
  EXPECT_EQ(Ini("Modem2"), "SMPP - s:1");
  EXPECT_EQ(Ini("SMPP - s:1", "UserName"), "bob");
  EXPECT_EQ(Ini("SMPP - s:1", "Password"), "<absent>");  // empty value deletes
  EXPECT_EQ(Ini("Modem - Nokia \\x5B1\\x5D", "PIN"), "1234");  // escaped section still matched
  EXPECT_EQ(Items()[1], "SMPP - s:1");
}

TEST_F(SmscPageTest, SelectionRemoveAndLeavingAnEmptyList) {
  WriteIni("[GORVAN]\r\nModem1=HTTP - a:80\r\n[HTTP - a:80]\r\nURL=u\r\n");
  Open();
  // Without a selection the buttons that act on a link cannot be pressed.
  page->Select("list", {});
  for (const char* button : {"properties", "test", "remove", "stats"}) {
    EXPECT_FALSE(page->Press(button)) << button;
  }
  EXPECT_TRUE(host.shown.empty());
  page->Select("list", {0});
  host.answers = {Answer::kNo};
  page->Press("remove");
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_EQ(host.shown.back().caption, "HTTP - a:80");
  host.answers = {Answer::kYes};
  page->Press("remove");
  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE((*page)["none"].visible);
  EXPECT_FALSE((*page)["list"].visible);
  // Leaving the empty page asks; No keeps it.
  sheet.AddPage(std::make_unique<platform::ui::Page>(sheet, "Other"));
  host.answers = {Answer::kNo};
  EXPECT_FALSE(sheet.Activate(1));
  EXPECT_EQ(sheet.active(), 0u);
  host.answers = {Answer::kYes};
  EXPECT_TRUE(sheet.Activate(1));
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(Ini("Modem1"), "<absent>");
  EXPECT_EQ(Ini("HTTP - a:80", "URL"), "<absent>");
}

TEST_F(SmscPageTest, PropertiesAndTestsReplaceOnlyWhenTheTextDiffers) {
  WriteIni("[GORVAN]\r\nModem1=UCP - u:5\r\nModem2=COM2:\r\n");
  Open();
  reply = "ucp - U:5";  // same text in another case: unchanged
  page->DoubleClick("list");
  EXPECT_EQ(runs.back().second, "UCP - u:5");
  EXPECT_EQ(program.changed, 0);
  reply = "UCP - u:5\tPassword=p";
  page->Press("test");
  EXPECT_EQ(runs.back(), (std::pair<LinkType, std::string>{LinkType::kUcp, "TEST:UCP - u:5"}));
  EXPECT_EQ(Items()[0], "UCP - u:5\tPassword=p");
  EXPECT_EQ(program.changed, 1);
  // A modem that fails its test is dropped (OK) without marking a change.
  program.changed = 0;
  page->Select("list", {1});
  modem_result = 0;
  host.answers = {Answer::kOk};
  page->Press("test");
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_EQ(host.last(), "Modem is not functioning properly.  It will be removed from the selected list.");
  EXPECT_EQ(program.changed, 0);
}

TEST_F(SmscPageTest, StatisticsOfALinkWithoutFilesIsEmpty) {
  WriteIni("[GORVAN]\r\nModem1=SMPP - nowhere:1\r\n");
  Open();
  std::vector<std::string> shown;
  host.dialogs.push_back([&](platform::ui::Dialog& d) { shown = d["list"].items; });
  page->Press("stats");
  EXPECT_EQ(host.dialogs_run.back(), "Statistics");
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace gorvan
