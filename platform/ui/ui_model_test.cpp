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

class FlagPage : public Page {
 public:
  FlagPage(PropertySheet& s, std::string title, bool accept) : Page(s, std::move(title)), accept_(accept) {}
  void OnCreate() override { ++created_count; }
  bool OnApply() override {
    ++applied;
    return accept_;
  }
  int created_count = 0;
  int applied = 0;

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

}  // namespace
}  // namespace platform::ui
