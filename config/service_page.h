// The Service page: the gateway's and the relay's "Run as a service" boxes
// with Start and Stop, kept in step with the services every second; the
// event log viewer and the alert e-mail settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config_shared.h"

namespace gorvan {

class ServicePage : public ConfigPage {
 public:
  ServicePage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnCreate() override;
  int timer_ms() const override { return 1000; }
  void OnTimer() override { Refresh(); }
  void Refresh();

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  // Offers to apply unsaved changes; false when an apply was asked for and
  // failed.
  bool SaveBeforeStart();
  bool ConfirmRemove();
  void RelayAction(const std::string& id);
  // Before a start: when the program runs already (by hand), the note says
  // so, as no second one is started; true when it runs.
  bool RunsAlready(bool active, const std::optional<int>& pid, std::string& note);
  bool web_port_reported_ = false;
  // What the page saw of each program: its process (looked at first the
  // next time) and why the last start came to nothing.
  std::optional<int> gw_pid_, relay_pid_;
  std::string gw_note_, relay_note_;
};

// "E-Mail System Alerts": the [GORVAN] alert keys, written on OK.
class AlertsDialog : public platform::ui::Dialog {
 public:
  AlertsDialog(const ConfigProgram& program);
  void OnInit() override;
  void OnOk() override;

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  const ConfigProgram& program_;
};

// "Event Log": the gateway's entries of the event log, newest first.
class EventLogDialog : public platform::ui::Dialog {
 public:
  explicit EventLogDialog(const ConfigProgram& program);
  void OnInit() override;
  int timer_ms() const override { return 5000; }
  void OnTimer() override { Read(); }
  void Read();

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  const ConfigProgram& program_;
  uint64_t next_record_ = 0;
};

}  // namespace gorvan
