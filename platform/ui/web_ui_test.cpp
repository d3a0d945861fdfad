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
    // The tests start once the sheet is shown: a page rendered before the
    // UI thread runs the sheet holds no form yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Get().body.find(host.token()) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  std::string wrong = host.token();
  wrong[0] = wrong[0] == '0' ? '1' : '0';  // one character off
  EXPECT_EQ(host.Handle({"POST", "/", {{"token", wrong}}}).status, 403);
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
  // Switching tabs keeps what was typed; a post without a button takes the
  // values alone.
  Post({{"v.who", "kept"}, {"tab", "0"}});
  EXPECT_EQ((*page)["who"].text, "kept");
  Post({{"has.sure", "1"}});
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

TEST(WebHostTimers, TheSheetAndEveryCreatedPageKeepTheirTimers) {
  WebHost host("Program");
  TickPage* a = nullptr;
  TickPage* b = nullptr;
  std::atomic<int> sheet_ticks{0};
  std::atomic<bool> ready{false};
  std::thread ui([&] {
    host.Run([&] {
      PropertySheet sheet(host, "Sheet");
      sheet.set_timer(5, [&] { ++sheet_ticks; });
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
  const int sheet_before = sheet_ticks;
  EXPECT_TRUE(wait_for([&] { return sheet_ticks > sheet_before + 2; }));  // whichever page shows
  post({{"press", "sheet.ok"}});
  ui.join();
}

// A page of each kind of control, for what the browser is sent.
class ShowPage : public Page {
 public:
  explicit ShowPage(PropertySheet& s) : Page(s, "Show") {
    Add(ControlKind::kLabel, "links.label", "Links:");
    auto& links = Add(ControlKind::kList, "links");
    links.columns = {""};  // the part behind the tab is never shown
    links.items = {"SMPP - h:1\tUserName=u\tPassword=hunter2", "Plain"};
    links.SelectOnly(1);
    auto& users = Add(ControlKind::kList, "users", "Users");
    users.multi_select = true;
    users.columns = {"User Name", "Full Name"};
    users.items = {"bob\tBob <B>", "al\tAl"};
    users.selected = {0, 1};
    Add(ControlKind::kList, "choice", "Choice:").items = {"one", "two"};  // nothing chosen
    auto& kind = Add(ControlKind::kList, "kind", "Kind:");
    kind.items = {"A", "B"};
    kind.style = ListStyle::kRadio;
    kind.SelectOnly(1);
    Add(ControlKind::kText, "entry", "Entry:").edit_is_change = false;
    Add(ControlKind::kPassword, "secret", "Secret:").text = "pw";
    Group("server", {"entry", "secret"}, "Server & Port");
    Add(ControlKind::kLabel, "note").label = "";
    Add(ControlKind::kButton, "pick", "Pick").acts_on = "choice";
    Add(ControlKind::kButton, "check", "Check");
  }
  void OnEvent(const std::string& id, Event event) override {
    if (id == "check" && event == Event::kClicked) RefuseField(*this, "entry", "Bad", "Caption");
  }
  int timer_ms() const override { return armed ? 5 : 0; }
  void OnTimer() override {
    armed = false;
    (*this)["note"].label = "Timer fired";
  }
  std::atomic<bool> armed{false};
};

struct ShowFixture : ::testing::Test {
  WebHost host{"Program"};
  ShowPage* page = nullptr;
  std::thread ui;
  void SetUp() override {
    std::atomic<bool> ready{false};
    ui = std::thread([this, &ready] {
      host.Run([this, &ready] {
        PropertySheet sheet(host, "Sheet");
        page = static_cast<ShowPage*>(&sheet.AddPage(std::make_unique<ShowPage>(sheet)));
        ready = true;
        return host.RunSheet(sheet) ? 1 : 0;
      });
    });
    while (!ready) std::this_thread::yield();
  }
  void TearDown() override {
    if (!host.finished()) Post({{"press", "sheet.cancel"}});
    if (ui.joinable()) ui.join();
  }
  WebResponse Get(const std::string& path = "/",
                  std::vector<std::pair<std::string, std::string>> query = {}) {
    return host.Handle({"GET", path, std::move(query)});
  }
  WebResponse Post(std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {"view", ViewOf(Get().body)});
    fields.push_back({"token", host.token()});
    return host.Handle({"POST", "/", fields});
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(ShowFixture, ListsAreTablesGroupsAreBoxesAndHiddenFieldsStayHidden) {
  const std::string body = Get().body;
  // The link list shows the name only: the pending part, password and all,
  // never reaches the browser.
  EXPECT_FALSE(Has(body, "hunter2")) << body;
  EXPECT_FALSE(Has(body, "UserName=u"));
  EXPECT_TRUE(Has(
      body,
      "<td><input type=\"checkbox\" class=\"pick\" tabindex=\"-1\" name=\"v.links\" value=\"0\">"
      "SMPP - h:1</td></tr>"));
  EXPECT_TRUE(Has(body, "aria-labelledby=\"l-links\""));  // labelled by "links.label"
  EXPECT_TRUE(Has(body, ">Links:</span>"));
  EXPECT_EQ(body.find("Links:"), body.rfind("Links:"));  // not also shown by itself
  // Columns with headings, cells escaped, both rows selected.
  EXPECT_TRUE(Has(body, "<thead><tr><th>User Name</th><th>Full Name</th></tr></thead>"));
  EXPECT_TRUE(Has(body, "<td>Bob &lt;B&gt;</td>"));
  EXPECT_TRUE(Has(body, "data-multi"));
  // A drop-down without a choice offers an empty one, so a post keeps it so.
  EXPECT_TRUE(
      Has(body, "<select id=\"f-choice\" name=\"v.choice\"><option value=\"\" selected></option>"));
  EXPECT_TRUE(Has(body, "<input type=\"radio\" name=\"v.kind\" value=\"1\" checked> B"));
  EXPECT_TRUE(
      Has(body, "<fieldset class=\"group\" id=\"g-server\"><legend>Server &amp; Port</legend>"));
  EXPECT_TRUE(Has(body, "data-nochange"));  // the entry field is no change of the page
  // Our own stylesheet and script, nothing inline, no "Update" button.
  EXPECT_TRUE(Has(
      body, "<link rel=\"stylesheet\" href=\"/ui.css\"><script src=\"/ui.js\" defer></script>"));
  EXPECT_FALSE(Has(body, "style=\""));
  EXPECT_FALSE(Has(body, "<script>"));
  EXPECT_FALSE(Has(body, "Update"));
  EXPECT_TRUE(Has(body, "value=\"sheet.apply\" id=\"apply\" disabled>Apply"));

  // Posted values: the empty choice keeps the list unchosen, rows by index.
  Post({{"has.choice", "1"},
        {"v.choice", ""},
        {"has.users", "1"},
        {"v.users", "1"},
        {"has.links", "1"},
        {"v.links", "0"}});
  EXPECT_EQ((*page)["choice"].Selection(), Control::npos);
  EXPECT_EQ((*page)["users"].selected, std::vector<size_t>{1});
  EXPECT_EQ((*page)["links"].Selection(), 0u);

  WebResponse css = Get("/ui.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  EXPECT_TRUE(Has(css.body, ".listbox"));
  WebResponse js = Get("/ui.js");
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  EXPECT_TRUE(Has(js.body, "/wait?view="));
}

TEST_F(ShowFixture, AButtonForTheSelectionWaitsForOneAndARefusedFieldGetsTheFocus) {
  EXPECT_TRUE(Has(Get().body, "id=\"f-pick\" disabled>Pick</button>"));
  Post({{"press", "pick"}});  // refused while nothing is chosen
  Post({{"has.choice", "1"}, {"v.choice", "1"}});
  EXPECT_TRUE(Has(Get().body, "id=\"f-pick\">Pick</button>"));

  WebResponse box = Post({{"v.entry", "x"}, {"press", "check"}});
  EXPECT_TRUE(Has(box.body, "Entry: Bad"));
  // Under the box the field's focus is not taken yet; once answered it is.
  EXPECT_FALSE(
      Has(box.body, "id=\"f-entry\" name=\"v.entry\" value=\"x\" data-nochange autofocus"));
  const std::string after = Post({{"answer", "OK"}}).body;
  EXPECT_TRUE(Has(after, "id=\"f-entry\" name=\"v.entry\" value=\"x\" data-nochange autofocus"))
      << after;
  EXPECT_EQ(after.find(" autofocus"), after.rfind(" autofocus"));
  // The next action of the user gives the focus back to the browser.
  EXPECT_FALSE(Has(Post({{"v.entry", "y"}}).body, " autofocus"));
}

TEST_F(ShowFixture, TheWaitAnswersWhatATimerPutsOnTheFormAndTheEnd) {
  const std::string view = ViewOf(Get().body);
  EXPECT_EQ(Get("/wait", {{"view", "x"}}).status, 400);
  // A view that is gone already: answered at once.
  EXPECT_EQ(Get("/wait", {{"view", "0"}}).body, view);
  // No action: what the page's timer changes moves the view on by itself.
  page->armed = true;
  const std::string now = Get("/wait", {{"view", view}}).body;
  EXPECT_NE(now, view);
  EXPECT_TRUE(Has(Get().body, "Timer fired"));
  // A post made for an older view is ignored and marked so.
  WebResponse stale =
      host.Handle({"POST", "/", {{"view", view}, {"press", "sheet.ok"}, {"token", host.token()}}});
  EXPECT_TRUE(Has(stale.body, "data-ignored"));
  EXPECT_FALSE(host.finished());
  const std::string before_ok = ViewOf(Get().body);
  Post({{"press", "sheet.ok"}});
  ui.join();
  EXPECT_EQ(Get("/wait", {{"view", before_ok}}).body, "ended");
}

}  // namespace
}  // namespace platform::ui
