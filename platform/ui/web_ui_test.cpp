#include "platform/ui/web_ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace platform::ui {
namespace {

// A page with a text field and a button that asks a question.
class AskPage : public Page {
 public:
  explicit AskPage(PropertySheet& s) : Page(s, "Ask") {
    Add(ControlKind::kText, "who", "Who:");
    Add(ControlKind::kCheck, "sure", "Sure");
    Add(ControlKind::kButton, "ask", "Ask");
  }
  Answer answer = Answer::kCancel;
  std::string asked;

 protected:
  void OnEvent(const std::string& id, Event event) override {
    if (id == "ask" && event == Event::kClicked) {
      asked = (*this)["who"].text + ((*this)["sure"].checked ? "!" : "?");
      answer = host().MessageBox({"Hello <" + asked + ">", "T", Icon::kQuestion, Buttons::kYesNo});
    }
  }
};

std::string ViewOf(const std::string& page) {
  auto at = page.find("name=\"view\" value=\"");
  if (at == std::string::npos) return {};
  at += 19;
  return page.substr(at, page.find('"', at) - at);
}

struct WebHostFixture : ::testing::Test {
  WebHost host{"Program"};
  AskPage* page = nullptr;
  bool ok = false;
  std::thread ui;

  void SetUp() override {
    ui = std::thread([this] {
      host.Run([this] {
        PropertySheet sheet(host, "Sheet");
        page = static_cast<AskPage*>(&sheet.AddPage(std::make_unique<AskPage>(sheet)));
        ok = host.RunSheet(sheet);
        return 0;
      });
    });
  }
  void TearDown() override {
    if (ui.joinable()) {
      if (!host.finished()) Post({{"press", "sheet.cancel"}});
      ui.join();
    }
  }
  WebResponse Get() { return host.Handle({"GET", "/", {}}); }
  WebResponse Post(std::vector<std::pair<std::string, std::string>> fields, bool with_token = true) {
    fields.insert(fields.begin(), {"view", ViewOf(Get().body)});
    if (with_token) fields.push_back({"token", host.token()});
    return host.Handle({"POST", "/", fields});
  }
};

TEST_F(WebHostFixture, FormsCarryTheTokenAndPostsWithoutItAreRefused) {
  WebResponse r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(host.token()), std::string::npos);
  EXPECT_EQ(host.token().size(), 32u);
  EXPECT_EQ(Post({{"v.who", "x"}, {"press", "ask"}}, false).status, 403);
  EXPECT_EQ(host.Handle({"POST", "/", {{"token", "0" + host.token().substr(1)}}}).status, 403);
  EXPECT_EQ(host.Handle({"GET", "/other", {}}).status, 404);
  EXPECT_EQ(host.Handle({"PUT", "/", {}}).status, 405);
  EXPECT_EQ(page->asked, "");  // nothing reached the page
}

TEST_F(WebHostFixture, ValuesThenButtonThenMessageBoxThenSheetOk) {
  WebResponse r = Post({{"v.who", "Bob & Al"}, {"has.sure", "1"}, {"v.sure", "1"}, {"press", "ask"}});
  EXPECT_EQ(page->asked, "Bob & Al!");
  // The box is on top, its text escaped.
  EXPECT_NE(r.body.find("Hello &lt;Bob &amp; Al!&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("value=\"Yes\""), std::string::npos);
  // A stale view (made before the box) is ignored.
  host.Handle({"POST", "/", {{"view", "1"}, {"answer", "No"}, {"token", host.token()}}});
  r = Post({{"answer", "No"}});
  EXPECT_EQ(page->answer, Answer::kNo);
  EXPECT_NE(r.body.find("name=\"v.who\" value=\"Bob &amp; Al\""), std::string::npos);
  // Switching tabs keeps what was typed; "Update" takes values alone.
  Post({{"v.who", "kept"}, {"tab", "0"}});
  EXPECT_EQ((*page)["who"].text, "kept");
  Post({{"has.sure", "1"}, {"press", "form.update"}});
  EXPECT_FALSE((*page)["sure"].checked);
  EXPECT_EQ(page->asked, "Bob & Al!");  // no button of the page was pressed
  Post({{"press", "sheet.ok"}});
  ui.join();
  EXPECT_TRUE(ok);
  EXPECT_NE(Get().body.find("has ended"), std::string::npos);
}

// A page that counts its timer's ticks.
class TickPage : public Page {
 public:
  TickPage(PropertySheet& s, std::string title) : Page(s, std::move(title)) {}
  int timer_ms() const override { return 5; }
  void OnTimer() override { ++ticks; }
  std::atomic<int> ticks{0};
};

TEST(WebHostTimers, EveryCreatedPageKeepsItsTimer) {
  WebHost host("Program");
  TickPage* a = nullptr;
  TickPage* b = nullptr;
  std::atomic<bool> ready{false};
  std::thread ui([&] {
    host.Run([&] {
      PropertySheet sheet(host, "Sheet");
      a = static_cast<TickPage*>(&sheet.AddPage(std::make_unique<TickPage>(sheet, "A")));
      b = static_cast<TickPage*>(&sheet.AddPage(std::make_unique<TickPage>(sheet, "B")));
      ready = true;
      return host.RunSheet(sheet) ? 1 : 0;
    });
  });
  while (!ready) std::this_thread::yield();
  auto post = [&](std::vector<std::pair<std::string, std::string>> fields) {
    std::string page = host.Handle({"GET", "/", {}}).body;
    size_t at = page.find("name=\"view\" value=\"") + 19;
    fields.push_back({"view", page.substr(at, page.find('"', at) - at)});
    fields.push_back({"token", host.token()});
    return host.Handle({"POST", "/", fields});
  };
  auto wait_for = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  post({{"tab", "1"}});  // B is created, then A is shown again
  post({{"tab", "0"}});
  const int b_before = b->ticks;
  EXPECT_TRUE(wait_for([&] { return b->ticks > b_before + 2; }));  // not shown, still ticking
  EXPECT_GT(a->ticks, 0);
  post({{"press", "sheet.ok"}});
  ui.join();
}

}  // namespace
}  // namespace platform::ui
