#include "platform/ui/ui_model.h"

#include <gtest/gtest.h>

#include "platform/ui/scripted_host.h"

namespace platform::ui {
namespace {

class RecordingForm : public Dialog {
 public:
  explicit RecordingForm(Host& host) : Dialog(host, "Form") {
    Add(ControlKind::kText, "name", "Name:").max_length = 5;
    Add(ControlKind::kCheck, "box", "Box");
    Add(ControlKind::kList, "list", "List:").sorted = true;
    Add(ControlKind::kButton, "go", "Go");
    Add(ControlKind::kButton, "ok", "OK");
  }
  std::vector<std::string> events;

 protected:
  void OnDialogEvent(const std::string& id, Event event) override {
    events.push_back(id + ":" + std::to_string(static_cast<int>(event)));
  }
};

TEST(UiModelTest, ActionsReachTheHandlerOnlyOnUsableControls) {
  ScriptedHost host;
  RecordingForm f(host);
  EXPECT_TRUE(f.Type("name", "abcdefgh"));
  EXPECT_EQ(f["name"].text, "abcde");         // cut to the field's length
  EXPECT_TRUE(f.Type("name", "abcde"));        // same text: no event
  f["box"].enabled = false;
  EXPECT_FALSE(f.Click("box"));
  EXPECT_FALSE(f["box"].checked);
  f["go"].visible = false;
  EXPECT_FALSE(f.Press("go"));
  EXPECT_FALSE(f.Type("go", "x"));             // a button takes no text
  EXPECT_FALSE(f.Click("missing"));
  EXPECT_EQ(f.events, (std::vector<std::string>{"name:0"}));
  EXPECT_TRUE(f.Press("ok"));
  EXPECT_TRUE(f.ended());
  EXPECT_EQ(f.result(), 1);
}

TEST(UiModelTest, SortedListKeepsOrderAndSelectionFollowsItsEntry) {
  ScriptedHost host;
  RecordingForm f(host);
  Control& list = f["list"];
  list.AddItem("b");
  list.SelectOnly(0);
  EXPECT_EQ(list.AddItem("A"), 0u);
  EXPECT_EQ(list.AddItem("c"), 2u);
  EXPECT_EQ(list.SelectedText(), "b");
  EXPECT_EQ(list.FindItem("C"), 2u);
  list.RemoveItem(0);
  EXPECT_EQ(list.SelectedText(), "b");
  list.RemoveItem(0);
  EXPECT_EQ(list.Selection(), Control::npos);
  EXPECT_FALSE(f.Select("list", {7}) && list.Selection() != Control::npos);
}

TEST(UiModelTest, ButtonThatActsOnAListIsUsableOnlyWithASelection) {
  ScriptedHost host;
  RecordingForm f(host);
  f["go"].acts_on = "list";
  EXPECT_FALSE(f.IsEnabled(f["go"]));
  EXPECT_FALSE(f.Press("go"));  // an empty list: nothing to act on
  f["list"].AddItem("a");
  EXPECT_FALSE(f.Press("go"));  // entries, none selected
  ASSERT_TRUE(f.Select("list", {0}));
  EXPECT_TRUE(f.Press("go"));
  f["list"].visible = false;
  EXPECT_FALSE(f.Press("go"));  // the list is not shown
  f["list"].visible = true;
  f["list"].RemoveItem(0);
  EXPECT_FALSE(f.Press("go"));
  EXPECT_EQ(f.events, (std::vector<std::string>{"list:2", "go:1"}));
}

TEST(UiModelTest, RefusedNumberNamesTheFieldAndTakesTheFocus) {
  ScriptedHost host;
  RecordingForm f(host);
  f.Add(ControlKind::kText, "ton", "Source &TON:");
  f.Add(ControlKind::kText, "port");
  f.Add(ControlKind::kLabel, "port.label", "Port:");
  struct Case {
    const char* id;
    const char* text;
    NumberRule rule;
    bool accepted;
    std::optional<long> value;
    const char* message;
  };
  const Case cases[] = {
      {"ton", " 007 ", {0, 255}, true, 7, ""},
      {"ton", "", {0, 255}, true, std::nullopt, ""},
      {"ton", "999", {0, 255}, false, std::nullopt, "Source TON: Enter a number from 0 to 255"},
      {"ton", "-1", {0, 255}, false, std::nullopt, "Source TON: Enter a number from 0 to 255"},
      {"ton", "1e3", {0, 255}, false, std::nullopt, "Source TON: Enter a number from 0 to 255"},
      {"port", "70000", kPortRule, false, std::nullopt, "Port: Invalid Port Number (1 to 65535)"},
      {"port", "99999999999999999999", kPortRule, false, std::nullopt,
       "Port: Invalid Port Number (1 to 65535)"},
      {"port", "0", kPortRule, false, std::nullopt, "Port: Invalid Port Number (1 to 65535)"},
      {"port", " ", {1, 65535, true}, false, std::nullopt, "Port: Field is required"},
      {"port", "65535", kPortRule, true, 65535, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "=" + c.text);
    f[c.id].text = c.text;
    f.ClearFocus();
    host.shown.clear();
    std::optional<long> value = -5;
    EXPECT_EQ(ReadNumberField(f, c.id, c.rule, "Caption", &value), c.accepted);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(host.last(), c.message);
    EXPECT_EQ(f.focus(), c.accepted ? "" : c.id);
    if (!c.accepted) {
      EXPECT_EQ(host.shown.back().caption, "Caption");
      EXPECT_EQ(host.shown.back().icon, Icon::kError);
    }
  }
}

class FlagPage : public Page {
 public:
  FlagPage(PropertySheet& s, std::string title, bool accept) : Page(s, std::move(title)), accept_(accept) {}
  void OnCreate() override { ++created_count; }
  bool OnValidate() override { return valid; }
  bool OnApply() override {
    ++applied;
    return accept_;
  }
  int created_count = 0;
  int applied = 0;
  bool valid = true;

 private:
  bool accept_;
};

TEST(UiModelTest, SheetAppliesCreatedPagesAndStopsAtARefusal) {
  ScriptedHost host;
  PropertySheet sheet(host, "Sheet");
  auto& a = static_cast<FlagPage&>(sheet.AddPage(std::make_unique<FlagPage>(sheet, "A", true)));
  sheet.AddPage(std::make_unique<FlagPage>(sheet, "B", false));
  auto& c = static_cast<FlagPage&>(sheet.AddPage(std::make_unique<FlagPage>(sheet, "C", true)));
  sheet.set_start_page(2);
  sheet.Open();
  EXPECT_EQ(c.created_count, 1);
  EXPECT_EQ(a.created_count, 0);
  sheet.Activate(1);
  sheet.Activate(2);
  EXPECT_EQ(c.created_count, 1);  // created once only
  EXPECT_FALSE(sheet.Ok());
  EXPECT_FALSE(sheet.closed());
  EXPECT_EQ(sheet.active(), 1u);  // the refusing page is shown
  EXPECT_EQ(a.applied, 0);        // never created: not asked
  EXPECT_EQ(c.applied, 0);        // behind the refusal
  bool may_close = false;
  sheet.set_cancel_query([&] { return may_close; });
  EXPECT_FALSE(sheet.Cancel());
  may_close = true;
  EXPECT_TRUE(sheet.Cancel());
  EXPECT_TRUE(sheet.closed());
  EXPECT_FALSE(sheet.closed_with_ok());
}

// A page refused by its check stops the apply before any page writes, the
// pages before it included.
TEST(UiModelTest, SheetChecksEveryPageBeforeAnyIsApplied) {
  ScriptedHost host;
  PropertySheet sheet(host, "Sheet");
  auto& a = static_cast<FlagPage&>(sheet.AddPage(std::make_unique<FlagPage>(sheet, "A", true)));
  auto& b = static_cast<FlagPage&>(sheet.AddPage(std::make_unique<FlagPage>(sheet, "B", true)));
  sheet.Open();
  sheet.Activate(1);
  sheet.Activate(0);
  b.valid = false;
  EXPECT_FALSE(sheet.Apply());
  EXPECT_EQ(sheet.active(), 1u);
  EXPECT_EQ(a.applied, 0);
  EXPECT_EQ(b.applied, 0);
  EXPECT_EQ(sheet.applies(), 0u);
  b.valid = true;
  EXPECT_TRUE(sheet.Apply());
  EXPECT_EQ(a.applied, 1);
  EXPECT_EQ(b.applied, 1);
}

}  // namespace
}  // namespace platform::ui
