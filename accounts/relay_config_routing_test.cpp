#include "accounts/relay_config_routing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_test_support.h"

namespace gw::accounts {
namespace {

using platform::ui::Answer;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

RecordBytes Route(const std::string& name, const std::string& description) {
  RecordBytes r(VASP_ROUTE_RECORD_SIZE, 0);
  SetTextField(r.data(), vasp_route::kName, name);
  SetTextField(r.data(), vasp_route::kDescription, description);
  return r;
}

struct RoutingPageTest : ::testing::Test, RelayConfigFixture {
  RelayRoutingPage* page = nullptr;
  // What the route dialog returns next; nullopt: cancelled.
  std::optional<RecordBytes> next_route;
  std::vector<std::string> dialog_saw;

  void Open(bool with_dialog = true) {
    RouteDialogRunner runner;
    if (with_dialog) {
      runner = [this](platform::ui::Host&, const RelayConfigContext&, RecordBytes& r,
                      IndexFile* store) {
        EXPECT_NE(store, nullptr);
        dialog_saw.push_back(GetTextField(r.data(), vasp_route::kName));
        if (!next_route) return false;
        r = *next_route;
        return true;
      };
    }
    page = static_cast<RelayRoutingPage*>(
        &sheet.AddPage(std::make_unique<RelayRoutingPage>(sheet, context, runner)));
    sheet.Open();
  }
  RelayRoutingPage& p() { return *page; }
  static void AddRoute(const std::string& name) {
    RecordBytes r = Route(name, name + " route");
    ASSERT_TRUE(VASPOutAddUser(r.data()));
  }
  void MakeRouteDir(const std::string& name) {
    ::mkdir(dir.file("VASPOUT").c_str(), 0755);
    ::mkdir(dir.file("VASPOUT/" + name).c_str(), 0755);
    WriteFile("VASPOUT/" + name + "/2026.QTA", std::string(8, '\1'));
    WriteFile("VASPOUT/" + name + "/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  }
};

TEST_F(RoutingPageTest, DefaultRouteIsLoadedAndSavedByTheTable) {
  struct Case {
    const char* ini;
    const char* shown;
    const char* choose;  // nullptr: keep
    const char* route;
    const char* wap_push;
  } cases[] = {
      {"", kDirectDelivery, nullptr, "<absent>", "<absent>"},
      {"WAPPushToExternalUsers=Yes\r\n", kConvertToWapPush, nullptr, "<absent>", "Yes"},
      {"DefaultOutboundRoute=blockmessage\r\nWAPPushToExternalUsers=Yes\r\n", kBlockMessage,
       nullptr, "BlockMessage", "<absent>"},
      {"DefaultOutboundRoute=MMSC\r\n", "mmsc", nullptr, "mmsc", "<absent>"},
      {"DefaultOutboundRoute=Gone\r\n", kDirectDelivery, nullptr, "<absent>", "<absent>"},
      {"DefaultOutboundRoute=mmsc\r\nSMSLinkToExternalUsers=Yes\r\n", "mmsc", kConvertToWapPush,
       "<absent>", "Yes"},
      {"", kDirectDelivery, "other", "other", "<absent>"},
  };
  for (const auto& c : cases) {
    RelayConfigFixture f;
    f.WriteIni(std::string("[PLENKO]\r\n") + c.ini);
    for (const char* name : {"mmsc", "other"}) AddRoute(name);
    auto& page = static_cast<RelayRoutingPage&>(f.sheet.AddPage(
        std::make_unique<RelayRoutingPage>(f.sheet, f.context, RouteDialogRunner())));
    f.sheet.Open();
    EXPECT_EQ(page["default_route"].SelectedText(), c.shown) << c.ini;
    EXPECT_FALSE(page.changed());
    if (c.choose) {
      page.SelectText("default_route", c.choose);
      EXPECT_TRUE(page.changed());
    }
    ASSERT_TRUE(f.sheet.Apply());
    EXPECT_EQ(f.Ini("DefaultOutboundRoute"), c.route) << c.ini;
    EXPECT_EQ(f.Ini("WAPPushToExternalUsers"), c.wap_push) << c.ini;
    EXPECT_EQ(f.Ini("SMSLinkToExternalUsers"), "<absent>");
  }
}

TEST_F(RoutingPageTest, AddEditAndRenameKeepTheChoiceAndMoveTheDirectory) {
  WriteIni("[PLENKO]\r\nDefaultOutboundRoute=alpha\r\n");
  AddRoute("alpha");
  Open();
  EXPECT_EQ(p()["routes"].items, std::vector<std::string>{"alpha\talpha route"});
  next_route = Route("beta", "second");
  p().Press("add");
  EXPECT_EQ(dialog_saw.back(), "");
  EXPECT_EQ(p()["default_route"].items,
            (std::vector<std::string>{kDirectDelivery, kConvertToWapPush, kBlockMessage, "alpha",
                                      "beta"}));
  EXPECT_EQ(p()["default_route"].SelectedText(), "alpha");

  MakeRouteDir("beta");
  p().Select("routes", {1});
  next_route = Route("gamma", "renamed");
  p().DoubleClick("routes");
  EXPECT_EQ(dialog_saw.back(), "beta");
  EXPECT_FALSE(Exists(dir.file("VASPOUT/beta")));
  EXPECT_TRUE(Exists(dir.file("VASPOUT/gamma/VASP.INI")));
  RecordBytes r(VASP_ROUTE_RECORD_SIZE);
  EXPECT_FALSE(VASPOutFindUserRecord("beta", r.data()));
  EXPECT_TRUE(VASPOutFindUserRecord("gamma", r.data()));
  EXPECT_EQ(p()["routes"].items,
            (std::vector<std::string>{"alpha\talpha route", "gamma\trenamed"}));

  next_route.reset();  // cancelled: nothing changes
  p().Press("edit");
  EXPECT_EQ(p()["routes"].items.size(), 2u);
}

TEST_F(RoutingPageTest, DeleteRemovesRecordRoutingLineAndDirectory) {
  WriteIni("[PLENKO]\r\n[Outbound MMS Routing]\r\nalpha=44*\r\nbeta=*\r\n");
  for (const char* name : {"alpha", "beta", "delta"}) {
    AddRoute(name);
    MakeRouteDir(name);
  }
  Open(false);
  EXPECT_FALSE(p()["add"].enabled);  // no route dialog
  EXPECT_FALSE(p()["edit"].enabled);
  p().Select("routes", {0, 1});
  host.answers = {Answer::kNo};
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete 2 accounts?");
  EXPECT_TRUE(Exists(dir.file("VASPOUT/alpha")));
  host.answers = {Answer::kYes};
  p().Press("delete");
  for (const char* name : {"alpha", "beta"}) {
    RecordBytes r(VASP_ROUTE_RECORD_SIZE);
    EXPECT_FALSE(VASPOutFindUserRecord(name, r.data())) << name;
    EXPECT_EQ(Ini(kOutboundRoutingSection, name), "<absent>") << name;
    EXPECT_FALSE(Exists(dir.file(std::string("VASPOUT/") + name))) << name;
  }
  EXPECT_TRUE(Exists(dir.file("VASPOUT/delta/2026.QTA")));
  EXPECT_EQ(p()["default_route"].items.back(), "delta");
  host.dialogs.push_back([](platform::ui::Dialog& d) {
    EXPECT_EQ(d["list"].items.front(), "January 1, 2026\t16843009 messages");
  });
  p().Select("routes", {0});
  p().Press("stats");
  EXPECT_EQ(host.dialogs_run, std::vector<std::string>{"User Statistics"});
  p().Press("delete");
  EXPECT_EQ(host.last(), "Delete Account?");
}

TEST(RouteDirectoryTest, NamesStayInsideTheRoutesDirectory) {
  RelayConfigContext c;
  c.ini_path = "/base/PLENKO.INI";
  EXPECT_EQ(RouteDirectory(c, "mmsc"), "/base/VASPOUT/mmsc/");
  EXPECT_EQ(RouteDirectory(c, ".."), "/base/VASPOUT/__/");
  EXPECT_EQ(RouteDirectory(c, "../../etc"), "/base/VASPOUT/.._.._etc/");
}

}  // namespace
}  // namespace gw::accounts
