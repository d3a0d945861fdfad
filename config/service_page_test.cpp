#include "config/service_page.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/config_test_support.h"
#include "core/gateway_service.h"
#include "core/gateway_state.h"
#include "platform/os/event_log.h"

namespace gorvan {
namespace {

using platform::ui::Answer;
using platform::ui::Dialog;

struct AlertsTest : ::testing::Test, ConfigFixture {
  // Opens the dialog, lets play act on it and presses OK.
  int Run(const std::function<void(Dialog&)>& play) {
    AlertsDialog d(program);
    host.dialogs.push_back([&](Dialog& dlg) {
      play(dlg);
      dlg.Press("ok");
    });
    return host.RunDialog(d);
  }
};

TEST_F(AlertsTest, ReadsAndWritesTheAlertKeys) {
  WriteIni("[GORVAN]\r\nAlertEMailRecip=ops@x\r\nAlertEMailSendInfo=No\r\nAlertEMailQueueSize=500\r\n");
  EXPECT_EQ(Run([](Dialog& d) {
              EXPECT_TRUE(d["enable"].checked);
              EXPECT_FALSE(d["info"].checked);
              EXPECT_TRUE(d["warning"].checked);
              EXPECT_EQ(d["threshold"].text, "500");
              d.SetChecked("info", true);
              d.SetChecked("error", false);
              d.Type("threshold", "0");
            }),
            1);
  const char* want[][2] = {{"AlertEMailRecip", "ops@x"},       {"AlertEMailSender", "<absent>"},
                           {"AlertEMailSendInfo", "<absent>"}, {"AlertEMailSendWarning", "<absent>"},
                           {"AlertEMailSendError", "No"},      {"AlertEMailQueueSize", "<absent>"}};
  for (auto& w : want) EXPECT_EQ(Ini(w[0]), w[1]) << w[0];
  Run([](Dialog& d) {
    d.Type("sender", "gw@x");
    d.SetChecked("enable", false);  // the recipients go, the sender stays
    EXPECT_FALSE(d["recipients"].enabled);
  });
  EXPECT_EQ(Ini("AlertEMailRecip"), "<absent>");
  EXPECT_EQ(Ini("AlertEMailSender"), "gw@x");
}

TEST_F(AlertsTest, QueueAlertKeepsWarningsOn) {
  WriteIni("[GORVAN]\r\nAlertEMailRecip=ops@x\r\nAlertEMailSendWarning=No\r\n");
  Run([this](Dialog& d) {
    EXPECT_FALSE(d["threshold"].enabled);
    d.SetChecked("queue", true);
    EXPECT_TRUE(d["warning"].checked);
    EXPECT_TRUE(d["threshold"].enabled);
    d.SetChecked("warning", false);
    EXPECT_EQ(host.last(), "Warning alerts must be enabled to support queue size alerts");
    EXPECT_TRUE(d["warning"].checked);
    d.Type("threshold", "25");
  });
  EXPECT_EQ(Ini("AlertEMailSendWarning"), "<absent>");
  EXPECT_EQ(Ini("AlertEMailQueueSize"), "25");
}

TEST_F(AlertsTest, EventLogShowsTheGatewaysEventsNewestFirst) {
  ASSERT_TRUE(platform::ReportEvent("OtherApp", platform::EventType::kError, 1, "not ours"));
  ASSERT_TRUE(platform::ReportEvent("TirzelSMS", platform::EventType::kError, 1, "first"));
  EventLogDialog d(program);
  std::vector<std::string> first, later;
  host.dialogs.push_back([&](Dialog& dlg) {
    first = dlg["events"].items;
    platform::ReportEvent("tirzelsms", platform::EventType::kWarning, 2, "second");
    static_cast<EventLogDialog&>(dlg).OnTimer();
    later = dlg["events"].items;
    host.answers = {Answer::kYes};
    dlg.Press("clear");
    EXPECT_TRUE(dlg["events"].items.empty());
  });
  host.RunDialog(d);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(19), " - Error: first");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].substr(19), " - Warning: second");
}

struct ServicePageTest : ::testing::Test, ConfigFixture {
  ServicePage* page = nullptr;
  struct RelayState {
    int installed = 0, active = 0, calls = 0, started = 0;
  } relay;

  void SetUp() override {
    // The gateway stand-in, built beside this test: runs until it is signalled.
    auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "config_idle_service";
    std::filesystem::copy_file(helper, dir.file("gorvans"));
    program.service.waits.attempts = 100;
    program.service.waits.interval = platform::Millis(20);
    program.service.waits.signal_after = 1;
  }
  void TearDown() override { gw::RemoveGatewayService(program.service); }
  void Open(bool with_relay) {
    if (with_relay) {
      program.relay_service = [this] {
        RelayServiceOps ops;
        ops.is_installed = [this] { return relay.installed; };
        ops.is_active = [this] { return relay.active; };
        ops.install = [this] { return ++relay.calls, relay.installed = relay.active = 1; };
        ops.remove = [this] { return ++relay.calls, relay.installed = 0, 1; };
        ops.stop = [this] { return ++relay.calls, relay.active = 0; };
        ops.start = [this] { return ++relay.started, relay.active = 1; };
        return ops;
      };
    }
    page = static_cast<ServicePage*>(&sheet.AddPage(std::make_unique<ServicePage>(sheet, program)));
    sheet.Open();
  }
  ServicePage& p() { return *page; }
};

// A page that refuses its apply.
class RefusingPage : public ConfigPage {
 public:
  using ConfigPage::ConfigPage;
  void Touch() { Changed(); }

 protected:
  bool Save() override { return false; }
};

TEST_F(ServicePageTest, InstallStartStopAndRemoveFollowTheService) {
  Open(false);
  EXPECT_FALSE(p()["gw_service"].checked);
  EXPECT_TRUE(p()["gw_start"].enabled);  // it would run detached, as by hand
  EXPECT_FALSE(p()["gw_stop"].enabled);
  EXPECT_FALSE(p()["relay_service"].enabled);  // no relay library
  // Unsaved changes elsewhere whose apply fails: nothing installed.
  auto& other = static_cast<RefusingPage&>(
      sheet.AddPage(std::make_unique<RefusingPage>(sheet, program, "Other")));
  sheet.Activate(1);
  other.Touch();
  sheet.Activate(0);
  host.answers = {Answer::kYes};
  p().Click("gw_service");
  EXPECT_EQ(host.shown.at(0).text, "Save configuration changes?");
  EXPECT_EQ(gw::IsGatewayServiceInstalled(program.service), 0);
  EXPECT_FALSE(p()["gw_service"].checked);
  // No: installed and started without saving.
  host.answers = {Answer::kNo};
  p().Click("gw_service");
  EXPECT_EQ(gw::IsGatewayServiceInstalled(program.service), 1);
  EXPECT_TRUE(p()["gw_service"].checked);
  // Started without waiting: the state shows within a few refreshes.
  for (int i = 0; i < 100 && !p()["gw_stop"].enabled; ++i) {
    platform::SleepFor(platform::Millis(20));
    p().Refresh();
  }
  EXPECT_TRUE(p()["gw_stop"].enabled);
  EXPECT_FALSE(p()["gw_start"].enabled);
  p().Press("gw_stop");
  EXPECT_EQ(gw::IsGatewayServiceActive(program.service), 0);
  EXPECT_TRUE(p()["gw_start"].enabled);
  EXPECT_FALSE(p()["gw_stop"].enabled);
  // Clearing the box and answering No (the default) keeps the service.
  host.answers = {};
  p().Click("gw_service");
  EXPECT_EQ(host.shown.back().caption, "Remove Service");
  EXPECT_TRUE(p()["gw_service"].checked);
  host.answers = {Answer::kYes};
  p().Click("gw_service");
  EXPECT_EQ(gw::IsGatewayServiceInstalled(program.service), 0);
  EXPECT_FALSE(p()["gw_service"].checked);
}

TEST_F(ServicePageTest, GatewayStartedByHandCountsAsRunningAndIsNotStartedTwice) {
  // A gateway started by hand: only its status area tells (here owned by
  // this process).
  auto area = platform::SharedMemory::Create(gw::kGatewayStatusAreaName, gw::kStatusAreaSize);
  ASSERT_TRUE(area);
  Open(false);
  const std::string running = "Running, process " + std::to_string(::getpid());
  EXPECT_EQ(p()["gw_state"].label.rfind(running, 0), 0u) << p()["gw_state"].label;
  EXPECT_NE(p()["gw_state"].label.find(", not as a service."), std::string::npos);
  EXPECT_TRUE(p()["gw_stop"].enabled);
  EXPECT_FALSE(p()["gw_start"].enabled);
  EXPECT_FALSE(p()["gw_service"].checked);

  // Run as a service: registered, but no second gateway is started.
  p().Click("gw_service");
  EXPECT_EQ(gw::IsGatewayServiceInstalled(program.service), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("TirzelSMS.pid")));
  EXPECT_NE(p()["gw_state"].label.find("Not started again: it runs already (process " +
                                       std::to_string(::getpid()) + ")"),
            std::string::npos)
      << p()["gw_state"].label;

  // Its web port taken: said once in a box, and on the page after it ended.
  area->data()[gw::kStatusWebPortFailed] = 1;
  p().Refresh();
  p().Refresh();
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.last().rfind("Gateway is not active.  Port number for web interface in use", 0),
            0u);
  // Its process is still ending: it is not said to run.
  EXPECT_EQ(p()["gw_state"].label.rfind("Not running.\r\nNot started: the port number", 0), 0u)
      << p()["gw_state"].label;
  area.reset();
  p().Refresh();
  EXPECT_EQ(p()["gw_state"].label,
            "Not running.\r\nNot started: the port number for the web interface is in use by "
            "another application (see the Web page).");
  EXPECT_TRUE(p()["gw_start"].enabled);
  EXPECT_FALSE(p()["gw_stop"].enabled);
}

TEST_F(ServicePageTest, RelayGroupUsesTheRelayRoutines) {
  Open(true);
  EXPECT_TRUE(p()["relay_service"].enabled);
  // No service: Start runs the relay detached, as by hand, and installs none.
  EXPECT_TRUE(p()["relay_start"].enabled);
  EXPECT_FALSE(p()["relay_stop"].enabled);
  p().Press("relay_start");
  EXPECT_EQ(relay.started, 1);
  EXPECT_EQ(relay.installed, 0);
  EXPECT_FALSE(p()["relay_start"].enabled);
  EXPECT_TRUE(p()["relay_stop"].enabled);
  p().Press("relay_stop");
  EXPECT_EQ(relay.active, 0);
  EXPECT_TRUE(p()["relay_start"].enabled);
  p().Click("relay_service");
  EXPECT_EQ(relay.installed, 1);
  EXPECT_TRUE(p()["relay_stop"].enabled);
  p().Press("relay_stop");
  EXPECT_EQ(relay.active, 0);
  // A service: Start installs it again, which starts it.
  EXPECT_TRUE(p()["relay_start"].enabled);
  p().Press("relay_start");
  EXPECT_EQ(relay.active, 1);
  EXPECT_EQ(relay.started, 1);
  host.answers = {Answer::kYes};
  p().Click("relay_service");
  EXPECT_EQ(relay.installed, 0);
  EXPECT_EQ(relay.calls, 6);  // stop, install, stop, install, stop, remove
}

}  // namespace
}  // namespace gorvan
