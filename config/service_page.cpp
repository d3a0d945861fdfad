#include "config/service_page.h"

#include <filesystem>

#include "core/gateway_service.h"
#include "core/gateway_state.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/event_log.h"
#include "platform/os/program_dir.h"
#include "platform/os/shared_memory.h"
#include "relay/core/relay_state.h"

namespace gorvan {

namespace {

constexpr size_t kAlertValueSize = 2048;
constexpr const char* kEventSource = "TirzelSMS";
// The most lines the viewer's list holds.
constexpr size_t kEventListMax = 32767;
constexpr size_t kEventBatch = 1000;

}  // namespace

ServicePage::ServicePage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "Service") {
  Add(ControlKind::kLabel, "gw.label", "SMS Gateway");
  Add(ControlKind::kLabel, "gw_state");
  Add(ControlKind::kCheck, "gw_service", "Run as a service");
  Add(ControlKind::kButton, "gw_start", "Start");
  Add(ControlKind::kButton, "gw_stop", "Stop");
  Add(ControlKind::kLabel, "relay.label", "MMS Relay (PLENKO)");
  Add(ControlKind::kLabel, "relay_state");
  Add(ControlKind::kCheck, "relay_service", "Run as a service");
  Add(ControlKind::kButton, "relay_start", "Start");
  Add(ControlKind::kButton, "relay_stop", "Stop");
  Add(ControlKind::kButton, "event_log", "Event Log");
  Add(ControlKind::kButton, "alerts", "Manage Alerts");
  Group("gw.label", {"gw_state", "gw_service", "gw_start", "gw_stop"});
  Group("relay.label", {"relay_state", "relay_service", "relay_start", "relay_stop"});
  // The boxes act on the services at once; they are no change to apply.
  (*this)["gw_service"].edit_is_change = false;
  (*this)["relay_service"].edit_is_change = false;
}

void ServicePage::OnCreate() {
  web_port_reported_ = false;
  Refresh();
}

namespace {

// The state line of a program: whether it runs, its process and, when it
// is not the program of this directory, the program that runs.
std::string StateText(const char* program, bool active, bool installed, std::optional<int> pid,
                      const std::string& note) {
  std::string text = active ? "Running" : "Not running.";
  if (active && pid) {
    text += ", process " + std::to_string(*pid);
    std::error_code ec;
    const std::string exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string();
    const std::string ours =
        std::filesystem::weakly_canonical(platform::ProgramPath(program), ec).string();
    if (!exe.empty() && exe != ours && exe != ours + " (deleted)") text += " (" + exe + ")";
  }
  if (active) text += installed ? "." : ", not as a service.";
  if (!note.empty()) text += "\r\n" + note;
  return text;
}

}  // namespace

bool ServicePage::RunsAlready(bool active, const std::optional<int>& pid, std::string& note) {
  if (!active) return false;
  note = "Not started again: it runs already" +
         (pid ? " (process " + std::to_string(*pid) + ")" : std::string()) +
         ". Stop it, then press Start to run it as a service.";
  return true;
}

void ServicePage::Refresh() {
  auto& self = *this;
  const bool installed = gw::IsGatewayServiceInstalled(program_.service) == 1;
  const bool active = gw::IsGatewayServiceActive(program_.service) == 1;
  gw_pid_ =
      active ? gw::GatewayService(program_.service).ProcessId(gw_pid_.value_or(0)) : std::nullopt;
  self["gw_service"].checked = installed;
  // A gateway started by hand is stopped here as well as the service's, and
  // started again as it ran: detached, when no service is installed.
  self["gw_stop"].enabled = active;
  self["gw_start"].enabled = !active;

  auto relay = program_.Relay();
  if (relay.is_active && relay.is_installed) {
    const bool r_installed = relay.is_installed() != 0;
    const bool r_active = relay.is_active() != 0;
    relay_pid_ = r_active ? platform::SharedMemory::OwnerProcess(gw::kRelayStatusAreaName,
                                                                 relay_pid_.value_or(0))
                          : std::nullopt;
    bool r_failed = false;
    if (r_active) {
      if (auto area =
              platform::SharedMemory::Open(gw::kRelayStatusAreaName, gw::kRelayStatusAreaSize)) {
        r_failed = area->data()[gw::kRelayWebPortFailed] != 0;
        if (r_failed) {
          relay_note_ =
              "Not started: its HTTP port number is in use by another application (see the "
              "PLENKO page).";
        } else if (relay_note_.rfind("Not started:", 0) == 0) {
          relay_note_.clear();  // running again: the old failure is over
        }
      }
    }
    Enable({"relay.label", "relay_state", "relay_service"}, true);
    self["relay_service"].checked = r_installed;
    self["relay_stop"].enabled = r_active;
    // A relay started by hand is stopped here as well as the service's, and
    // started again as it ran: detached, when no service is installed.
    self["relay_start"].enabled = !r_active && (r_installed || relay.start);
    // A relay whose start failed is not running, though its process takes a
    // while to end.
    self["relay_state"].label =
        StateText("plenko", r_active && !r_failed, r_installed, relay_pid_, relay_note_);
  } else {
    Enable({"relay.label", "relay_state", "relay_service", "relay_start", "relay_stop"}, false);
    self["relay_state"].label.clear();
  }

  bool just_set = false;
  bool failed = false;
  if (active) {
    if (auto area = gw::OpenGatewayStatusArea()) {
      failed = area->data()[gw::kStatusWebPortFailed] != 0;
      if (failed) {
        gw_note_ =
            "Not started: the port number for the web interface is in use by another "
            "application (see the Web page).";
        if (!web_port_reported_) {
          web_port_reported_ = true;
          just_set = true;
        }
      } else if (gw_note_.rfind("Not started:", 0) == 0) {
        gw_note_.clear();  // running again: the old failure is over
      }
    }
  }
  // A gateway whose start failed is not running, though its process takes a
  // while to end.
  self["gw_state"].label =
      StateText(gw::kGatewayProgramName, active && !failed, installed, gw_pid_, gw_note_);
  if (just_set) {
    program_.Box(
        "Gateway is not active.  Port number for web interface in use by another "
        "application.\r\n\r\nPlease change the port number on the Web page of this dialog.",
        Icon::kError);
  }
}

bool ServicePage::SaveBeforeStart() {
  if (sheet().QuerySiblings(kQueryChanged) == 0) return true;
  if (program_.Box("Save configuration changes?", Icon::kQuestion, Buttons::kYesNoCancel) !=
      Answer::kYes) {
    return true;
  }
  return sheet().Apply();
}

bool ServicePage::ConfirmRemove() {
  return program_.Box("Are you sure?", Icon::kQuestion, Buttons::kYesNoCancel, Answer::kNo,
                      "Remove Service") == Answer::kYes;
}

void ServicePage::OnEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  auto& self = *this;
  if (id == "gw_service" || id == "gw_start" || id == "gw_stop") gw_note_.clear();
  if (id == "gw_service") {
    web_port_reported_ = false;
    if (self["gw_service"].checked) {
      if (SaveBeforeStart()) {
        // A gateway that runs already (started by hand) keeps running: the
        // service is registered and starts once it has stopped.
        const bool active = gw::IsGatewayServiceActive(program_.service) == 1;
        platform::ui::BusyScope busy(host());
        gw::InstallGatewayService(program_.ServiceWithBoxes());
        RunsAlready(active, gw_pid_, gw_note_);
      }
    } else if (ConfirmRemove()) {
      platform::ui::BusyScope busy(host());
      gw::StopGatewayService(program_.ServiceWithBoxes());
      gw::RemoveGatewayService(program_.ServiceWithBoxes());
    }
    Refresh();
  } else if (id == "gw_start") {
    if (SaveBeforeStart()) {
      platform::ui::BusyScope busy(host());
      if (self["gw_service"].checked) {
        gw::InstallGatewayService(program_.ServiceWithBoxes());
      } else {
        // No service: the gateway runs detached, as when started by hand.
        const auto service = gw::GatewayService(program_.ServiceWithBoxes());
        const platform::ServiceResult r = service.RequestStart();
        if (!r.ok()) service.Show("Error " + std::to_string(r.error) + " starting service");
      }
    }
    Refresh();
  } else if (id == "gw_stop") {
    {
      platform::ui::BusyScope busy(host());
      gw::StopGatewayService(program_.ServiceWithBoxes());
    }
    Refresh();
  } else if (id == "relay_service" || id == "relay_start" || id == "relay_stop") {
    relay_note_.clear();
    RelayAction(id);
    Refresh();
  } else if (id == "event_log") {
    EventLogDialog d(program_);
    host().RunDialog(d);
  } else if (id == "alerts") {
    AlertsDialog d(program_);
    host().RunDialog(d);
  }
}

void ServicePage::RelayAction(const std::string& id) {
  auto relay = program_.Relay();
  if (!relay.install || !relay.remove || !relay.stop) return;
  const bool ticked = (*this)["relay_service"].checked;
  if (id == "relay_service") {
    if (ticked) {
      if (!SaveBeforeStart()) return;
      const bool active = relay.is_active && relay.is_active() != 0;
      platform::ui::BusyScope busy(host());
      relay.install();
      RunsAlready(active, relay_pid_, relay_note_);
    } else if (ConfirmRemove()) {
      platform::ui::BusyScope busy(host());
      relay.stop();
      relay.remove();
    }
  } else if (id == "relay_start") {
    if (!ticked && !relay.start) return;
    if (!SaveBeforeStart()) return;
    platform::ui::BusyScope busy(host());
    if (ticked) {
      relay.install();
    } else {
      // No service: the relay runs detached, as when started by hand.
      relay.start();
    }
  } else if (id == "relay_stop") {
    platform::ui::BusyScope busy(host());
    relay.stop();
  }
}

// ---- Alerts ----

AlertsDialog::AlertsDialog(const ConfigProgram& program)
    : Dialog(*program.host, "E-Mail System Alerts"), program_(program) {
  Add(ControlKind::kCheck, "enable", "Enable E-Mail System Alerts");
  Add(ControlKind::kText, "recipients", "Send Alerts to:");
  Add(ControlKind::kText, "sender", "Alert Sender Address:");
  Add(ControlKind::kCheck, "info", "Enable Informational Alerts");
  Add(ControlKind::kCheck, "warning", "Enable Warning Alerts");
  Add(ControlKind::kCheck, "error", "Enable Error Alerts");
  Add(ControlKind::kCheck, "queue", "Enable Message Queue Size Alert");
  Add(ControlKind::kText, "threshold", "Queue Size Alert Threshold:");
  Group("levels.group", {"info", "warning", "error", "queue", "threshold"}, "Alerts to Send");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void AlertsDialog::OnInit() {
  auto& self = *this;
  self["recipients"].text = program_.Get("AlertEMailRecip", "", kAlertValueSize);
  self["enable"].checked = !self["recipients"].text.empty();
  self["sender"].text = program_.Get("AlertEMailSender", "", kAlertValueSize);
  self["info"].checked = IsTrueSettingConfig(program_.Get("AlertEMailSendInfo", "Yes", kAlertValueSize));
  self["warning"].checked = IsTrueSettingConfig(program_.Get("AlertEMailSendWarning", "Yes", kAlertValueSize));
  self["error"].checked = IsTrueSettingConfig(program_.Get("AlertEMailSendError", "Yes", kAlertValueSize));
  unsigned queue = ParseNumberField(program_.Get("AlertEMailQueueSize", "", kAlertValueSize));
  self["queue"].checked = queue != 0;
  self["threshold"].text = queue ? std::to_string(queue) : std::string();
  UpdateEnabling();
}

void AlertsDialog::UpdateEnabling() {
  auto& self = *this;
  const bool on = self["enable"].checked;
  for (const char* id : {"recipients", "sender", "info", "warning", "error", "queue"}) self[id].enabled = on;
  self["threshold"].enabled = on && self["queue"].checked;
}

void AlertsDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  auto& self = *this;
  if (id == "enable" || id == "queue") {
    UpdateEnabling();
    if (self["enable"].checked && self["queue"].checked) self["warning"].checked = true;
  } else if (id == "warning" && !self["warning"].checked && self["queue"].checked) {
    program_.Box("Warning alerts must be enabled to support queue size alerts", Icon::kWarning);
    self["warning"].checked = true;
  }
}

void AlertsDialog::OnOk() {
  auto& self = *this;
  const bool on = self["enable"].checked;
  std::optional<long> threshold;
  if (on && self["queue"].checked && !program_.ReadNumber(*this, "threshold", {}, &threshold))
    return;
  const long queue = threshold.value_or(0);
  bool ok = program_.PutOrDelete("AlertEMailRecip", on ? self["recipients"].text : "") &&
            program_.PutOrDelete("AlertEMailSender", self["sender"].text) &&
            program_.PutOrDelete("AlertEMailSendInfo", self["info"].checked ? "" : "No") &&
            program_.PutOrDelete("AlertEMailSendWarning", self["warning"].checked ? "" : "No") &&
            program_.PutOrDelete("AlertEMailSendError", self["error"].checked ? "" : "No") &&
            program_.PutOrDelete("AlertEMailQueueSize",
                                 self["queue"].checked && queue ? std::to_string(queue) : "");
  // A refused value keeps the dialog open, its message shown.
  if (ok) End(1);
}

// ---- Event log ----

EventLogDialog::EventLogDialog(const ConfigProgram& program)
    : Dialog(*program.host, "Event Log"), program_(program) {
  Add(ControlKind::kList, "events").columns = {"Event"};
  Add(ControlKind::kButton, "clear", "Clear Event Log");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void EventLogDialog::OnInit() {
  next_record_ = 0;
  Read();
}

void EventLogDialog::Read() {
  auto& list = (*this)["events"];
  for (;;) {
    uint64_t next = next_record_;
    auto entries = platform::ReadEventLog(next_record_, kEventBatch, &next);
    if (next < next_record_) list.items.clear();  // the log was emptied meanwhile
    next_record_ = next;
    if (entries.empty()) return;
    for (const auto& e : entries) {
      if (!platform::EqualsNoCase(e.source, kEventSource)) continue;
      if (list.items.size() >= kEventListMax) {
        program_.Box("Too many events.  Please use Windows Event Log viewer to view all events.",
                     Icon::kNone, Buttons::kOk, Answer::kOk, "Warning");
        return;
      }
      const char* type = e.type == platform::EventType::kError     ? "Error: "
                         : e.type == platform::EventType::kWarning ? "Warning: "
                                                                   : "Info: ";
      list.items.insert(list.items.begin(),
                        gw::StringPrintf("%04d-%02d-%02d %02d:%02d:%02d - ", e.time.year, e.time.month,
                                         e.time.day, e.time.hour, e.time.minute, e.time.second) +
                            type + e.text);
      for (size_t& s : list.selected) ++s;
    }
  }
}

void EventLogDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked || id != "clear") return;
  if (program_.Box("This will clear all events from the application event log for this system, "
                   "which includes events from applications other than TirzelSMS.\r\n\r\nContinue?",
                   Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) {
    return;
  }
  if (!platform::ClearEventLog()) {
    program_.Box("Unable to open event log", Icon::kError);
    return;
  }
  (*this)["events"].items.clear();
  (*this)["events"].selected.clear();
  next_record_ = 0;
  Read();
}

}  // namespace gorvan
