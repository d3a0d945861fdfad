#include "config/startup.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config_test_support.h"
#include "core/gateway_service.h"
#include "core/gateway_state.h"

namespace gorvan {
namespace {

using platform::ui::Answer;

TEST(CommandLineTest, EachArgumentIsOneWholeSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool quiet, install, remove;
    const char* unknown;
  } cases[] = {
      {{"-quiet", "-i"}, true, true, false, ""},
      {{"/REMOVESERVICE", "/INSTALLSERVICE"}, false, true, false, ""},  // install wins
      {{"/r"}, false, false, true, ""},
      {{"/q"}, true, false, false, ""},
      {{"-InstallService", "/Quiet"}, true, true, false, ""},
      {{}, false, false, false, ""},
      // Holding a switch is not being one: nothing is installed or removed.
      {{"/opt/my-Install/dir"}, false, false, false, "/opt/my-Install/dir"},
      {{"--run-in-foreground"}, false, false, false, "--run-in-foreground"},
      {{"--init"}, false, false, false, "--init"},
      {{"-Rx"}, false, false, false, "-Rx"},
      {{"-i", "/tmp/x"}, false, false, false, "/tmp/x"},
      {{"-i "}, false, false, false, "-i "},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    const std::string where = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(got.quiet, c.quiet) << where;
    EXPECT_EQ(got.install, c.install) << where;
    EXPECT_EQ(got.remove, c.remove) << where;
    EXPECT_EQ(got.unknown, c.unknown) << where;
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
  EXPECT_FALSE(RunServiceCommand(f.program, ParseCommandLine({})));
  EXPECT_TRUE(RunServiceCommand(f.program, ParseCommandLine({"-quiet", "-i"})));
  EXPECT_TRUE(f.host.shown.empty());
  EXPECT_EQ(relay_installs, 1);
  EXPECT_EQ(gw::IsGatewayServiceInstalled(f.program.service), 1);
  EXPECT_TRUE(RunServiceCommand(f.program, ParseCommandLine({"-R"})));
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

// After each apply of changes, from whichever page and whether or not the
// SMSC page was ever shown, the sheet's timer offers the running gateway's
// restart once, naming it; a tick without an apply, or after an apply a
// page refused, asks nothing.
TEST(StartupTest, TheGatewaysRestartIsOfferedOnceAfterEachApplyFromAnyPage) {
  const std::string question =
      "Configuration changes have been applied, do you wish to restart the SMS Gateway service "
      "for the changes to take effect?";
  ConfigFixture f;
  f.WriteIni("[GORVAN]\r\nModem1=COM1:\r\n");  // the sheet opens on the Service page
  // A gateway started by hand: its status area (here this process's).
  auto area = platform::SharedMemory::Create(gw::kGatewayStatusAreaName, gw::kStatusAreaSize);
  ASSERT_TRUE(area);
  BuildSheet(f.program, f.sheet, {});
  f.sheet.Open();
  ASSERT_TRUE(f.sheet.Activate(2));  // Web
  EXPECT_FALSE(f.sheet.page(1).created());
  EXPECT_EQ(f.sheet.timer_ms(), 1000);
  f.sheet.OnTimer();
  EXPECT_TRUE(f.host.shown.empty());

  f.sheet.active_page().Click("web_menu");
  ASSERT_TRUE(f.sheet.Apply());
  f.host.answers = {Answer::kNo};
  f.sheet.OnTimer();
  f.sheet.OnTimer();
  EXPECT_EQ(f.host.TakeTexts(), std::vector<std::string>{question});
  EXPECT_EQ(f.program.changed, 0);          // the cancel question no longer asks
  EXPECT_EQ(f.program.changes_applied, 1);  // still to restart: asked again

  // An apply a page refuses: nothing is offered.
  f.sheet.active_page().Type("web_port", "70000");
  EXPECT_FALSE(f.sheet.Apply());
  f.host.TakeTexts();
  f.sheet.OnTimer();
  EXPECT_TRUE(f.host.shown.empty());
  f.sheet.active_page().Type("web_port", "8800");
  ASSERT_TRUE(f.sheet.Apply());
  f.host.answers = {Answer::kNo};
  f.sheet.OnTimer();
  EXPECT_EQ(f.host.TakeTexts(), std::vector<std::string>{question});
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
