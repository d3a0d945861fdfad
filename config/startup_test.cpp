#include "config/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "core/gateway_service.h"

namespace gorvan {
namespace {

using platform::ui::Answer;

TEST(CommandLineTest, SwitchesAreSubstringsAnywhere) {
  struct Case {
    const char* line;
    bool quiet, install, remove;
  } cases[] = {
      {"-quiet -i", true, true, false},
      {"/REMOVESERVICE /INSTALLSERVICE", false, true, false},  // install wins
      {"/r", false, false, true},
      {"/opt/my-Install/dir", false, true, false},  // "-I" inside a path
      {"", false, false, false},
      {"/q", true, false, false},
      {"-Rx", false, false, true},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.line);
    EXPECT_EQ(got.quiet, c.quiet) << c.line;
    EXPECT_EQ(got.install, c.install) << c.line;
    EXPECT_EQ(got.remove, c.remove) << c.line;
  }
}

TEST(StartupTest, ServiceCommandsReportUnlessQuiet) {
  ConfigFixture f;
  int relay_installs = 0;
  f.program.relay_bound = true;
  f.program.relay_service = [&] {
    RelayServiceOps ops;
    ops.install = [&] { return ++relay_installs, 1; };
    ops.remove = [] { return 1; };
    return ops;
  };
  EXPECT_FALSE(RunServiceCommand(f.program, ParseCommandLine("")));
  EXPECT_TRUE(RunServiceCommand(f.program, ParseCommandLine("-quiet -i")));
  EXPECT_TRUE(f.host.shown.empty());
  EXPECT_EQ(relay_installs, 1);
  EXPECT_EQ(gw::IsGatewayServiceInstalled(f.program.service), 1);
  EXPECT_TRUE(RunServiceCommand(f.program, ParseCommandLine("-R")));
  EXPECT_EQ(f.host.last(), "Service successfully removed!");
  EXPECT_EQ(gw::IsGatewayServiceInstalled(f.program.service), 0);
}

TEST(StartupTest, SheetPagesTheirOrderAndStartPage) {
  struct Case {
    bool smpp, ssl;
    const char* ini;
    std::vector<std::string> titles;
    size_t start;
  } cases[] = {
      {false, false, "", {"Service", "Modems", "Web", "SMS Users", "2-Way", "Debug Logs"}, 1},
      {true, true, "[GORVAN]\r\nModem1=COM1:\r\n",
       {"Service", "SMSC", "Web", "SMS Users", "2-Way", "SSL/TLS", "Debug Logs"}, 0},
  };
  for (const auto& c : cases) {
    ConfigFixture f;
    f.WriteIni(c.ini);
    f.program.smpp_bound = c.smpp;
    f.program.ssl_available = c.ssl;
    BuildSheet(f.program, f.sheet, {});
    std::vector<std::string> titles;
    for (size_t i = 0; i < f.sheet.page_count(); ++i) titles.push_back(f.sheet.page(i).title());
    EXPECT_EQ(titles, c.titles);
    f.sheet.Open();
    EXPECT_EQ(f.sheet.active(), c.start);
  }
}

TEST(StartupTest, RelayPagesFollowTheTwoWayPageWhenTheLibraryHasThem) {
  struct Case {
    const char* plenko_ini;
    std::vector<std::string> titles;
  } cases[] = {
      {"[PLENKO]\r\nEnableVASP=No\r\n",
       {"Service", "Modems", "Web", "SMS Users", "2-Way", "PLENKO", "PLENKO Users", "Debug Logs"}},
      {"",
       {"Service", "Modems", "Web", "SMS Users", "2-Way", "PLENKO", "PLENKO Users", "PLENKO VASP",
        "PLENKO Routing", "Debug Logs"}},
  };
  for (const auto& c : cases) {
    ConfigFixture f;
    f.WriteFile("PLENKO.INI", c.plenko_ini);
    EXPECT_FALSE(BindRelayPages("NOSUCHLIBRARY.DLL"));
    const std::string library = std::string(GW_OUT_DIR) + "/libplenkodll.so";
    ASSERT_EQ(::symlink(library.c_str(), f.dir.file("libplenkodll.so").c_str()), 0) << library;
    f.program.add_relay_pages = BindRelayPages("PLENKODLL.DLL");
    ASSERT_TRUE(f.program.add_relay_pages);
    BuildSheet(f.program, f.sheet, {});
    std::vector<std::string> titles;
    for (size_t i = 0; i < f.sheet.page_count(); ++i) titles.push_back(f.sheet.page(i).title());
    EXPECT_EQ(titles, c.titles);
  }
}

TEST(StartupTest, CancelAsksOnlyWithUnsavedChanges) {
  ConfigFixture f;
  f.WriteIni("[GORVAN]\r\nModem1=COM1:\r\n");
  BuildSheet(f.program, f.sheet, {});
  f.sheet.Open();
  EXPECT_TRUE(f.sheet.Cancel());
  EXPECT_TRUE(f.host.shown.empty());
  f.sheet.Open();
  f.sheet.Activate(5);  // the debug page
  f.sheet.active_page().Click("gateway");
  f.host.answers = {Answer::kCancel};
  EXPECT_FALSE(f.sheet.Cancel());
  EXPECT_EQ(f.host.last(), "Exit without saving configuration changes?");
  f.host.answers = {Answer::kYes};
  EXPECT_TRUE(f.sheet.Cancel());
  EXPECT_EQ(f.Ini("Debug"), "<absent>");
}

TEST(StartupTest, ClosingAsksToActivateOnlyWithALink) {
  for (bool with_link : {false, true}) {
    ConfigFixture f;
    f.WriteIni(with_link ? "[GORVAN]\r\nModem1=COM1:\r\n" : "");
    f.host.answers = {Answer::kNo};
    RunSheet(f.program, {});  // the scripted host presses OK
    if (with_link) {
      EXPECT_EQ(f.host.last(), "Service is not active, do you wish to activate the service?");
    } else {
      EXPECT_TRUE(f.host.shown.empty()) << f.host.last();
    }
  }
}

}  // namespace
}  // namespace gorvan
