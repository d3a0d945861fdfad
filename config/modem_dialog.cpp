#include "config/modem_dialog.h"

#include "config/link_common.h"
#include "config/mms_settings_dialog.h"
#include "core/link_section_name.h"
#include "core/strings.h"
#include "links/modem_link.h"
#include "links/modem_receive.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/sulmo/sulmo_api.h"

#include <cstring>

namespace gorvan {

namespace {

constexpr const char* kStorage[][2] = {{"Default", ""}, {"Device Memory", "ME"}, {"SIM Card", "SM"},
                                       {"Direct to Modem", "Direct"}};
constexpr const char* kAccess[][2] = {{"Default", ""}, {"GSM", "GSM"}, {"GPRS", "GPRS"}};
constexpr size_t kReplyMax = 500;
constexpr int kReplySeconds = 30;
constexpr unsigned kSpeeds[] = {115200, 57600, 38400, 19200, 9600, 2400};

// One command and its answer, as the test sends and reads them.
class ModemTalk {
 public:
  ModemTalk(platform::SerialPort& port, bool old_handler) : port_(port), old_handler_(old_handler) {}
  bool Send(std::string_view command) { return port_.Write(command, 30000); }
  // The reply within seconds: with the old handler the first data that
  // comes, otherwise everything up to a final answer. Unsolicited result
  // codes that the modem sends on its own (signal and network reports, new
  // message notices) are no reply: the old handler reads on past a read
  // that brings nothing else, and they are taken out of the reply. "" when
  // no reply came.
  std::string Reply(int seconds) {
    std::string out;
    const int64_t end = platform::MonotonicMs() + seconds * 1000LL;
    for (;;) {
      int64_t left = end - platform::MonotonicMs();
      if (left <= 0) break;
      long n = port_.Read(out, kReplyMax - out.size(), static_cast<int>(std::min<int64_t>(left, 200)));
      if (n < 0) return {};
      if (n > 0 && !gw::IsOnlyUnsolicited(out) &&
          (old_handler_ || gw::IsFinalModemReply(out, false))) {
        break;
      }
      if (out.size() >= kReplyMax) break;
    }
    if (gw::IsOnlyUnsolicited(out)) return {};
    return gw::WithoutUnsolicited(out);
  }

 private:
  platform::SerialPort& port_;
  bool old_handler_;
};

bool TestSpeed(const ConfigProgram& program, platform::SerialPort& port, unsigned speed) {
  if (!port.SetLine(speed)) return false;
  ModemTalk talk(port, program.old_modem_handler);
  port.Flush();
  talk.Send("\r");
  talk.Reply(1);
  if (!talk.Send("ATZ\r")) return false;
  std::string reply = talk.Reply(5);
  if (reply.empty() || !gw::IsModemReplyOK(reply)) return false;
  program.Box(gw::StringPrintf("Initialised modem at %u bps", speed), Icon::kInformation);
  return true;
}

std::optional<platform::SerialPort> OpenPort(const ConfigProgram& program, const std::string& name,
                                             const std::string& device) {
  platform::SerialOpenError error = platform::SerialOpenError::kNone;
  int code = 0;
  auto port = platform::SerialPort::Open(device, &error, &code);
  if (!port) {
    std::string text = gw::StringPrintf("Unable to access modem at %s -- Error %X -- %s", name.c_str(),
                                        static_cast<unsigned>(code), std::strerror(code));
    if (error == platform::SerialOpenError::kBusy) text += "\r\nAnother application is already using this device.";
    program.Box(text.substr(0, 500), Icon::kError);
  }
  return port;
}

// A modem that answers at no speed: hang up at each speed in turn.
bool HammerNonResponsiveModem(const ConfigProgram& program, const std::string& name, const std::string& device) {
  auto port = OpenPort(program, name, device);
  if (!port) return false;
  ModemTalk talk(*port, program.old_modem_handler);
  bool answered = TestSpeed(program, *port, 115200);
  for (size_t i = 0; !answered && i + 1 < std::size(kSpeeds) - 1; ++i) {
    talk.Send("+++ATH0\r");
    talk.Reply(1);
    answered = TestSpeed(program, *port, kSpeeds[i]) || TestSpeed(program, *port, kSpeeds[i + 1]);
  }
  if (answered) {
    talk.Send("AT+CFUN=1\r");
    if (gw::IsModemReplyOK(talk.Reply(10))) platform::SleepFor(platform::Millis(5000));
  }
  return answered;
}

}  // namespace

std::optional<platform::SerialPort> ConfigOpenDevice(const ConfigProgram& program, const std::string& name) {
  const std::string device = gw::ModemDeviceOfLink(name);
  if (device.empty()) return std::nullopt;  // the caller reports it
  for (bool retried = false;; retried = true) {
    auto port = OpenPort(program, name, device);
    if (!port) return std::nullopt;
    for (unsigned speed : kSpeeds) {
      if (TestSpeed(program, *port, speed)) return port;
    }
    port.reset();
    if (retried || !platform::IsComPortName(name) || !HammerNonResponsiveModem(program, name, device)) {
      return std::nullopt;
    }
  }
}

int TestModem(ConfigProgram& program, const std::string& name, const std::string& pin) {
  std::optional<platform::SerialPort> port;
  {
    platform::ui::BusyScope busy(*program.host);
    port = ConfigOpenDevice(program, name);
  }
  if (!port) {
    program.Box("Unable to access modem, ensure that it is powered on and passes diagnostic tests.", Icon::kError);
    return 0;
  }
  ModemTalk talk(*port, program.old_modem_handler);
  std::string reply;
  // Sends a command and reads its answer; false after showing the message
  // that fits the failure.
  auto step = [&](const std::string& command, const char* not_sent, const char* no_reply) {
    if (!talk.Send(command)) {
      program.Box(not_sent, Icon::kError);
      return false;
    }
    reply = talk.Reply(kReplySeconds);
    if (reply.empty()) {
      program.Box(no_reply, Icon::kError);
      return false;
    }
    return true;
  };
  auto fail = [&](const std::string& text) {
    program.Box(text, Icon::kError);
    return 0;
  };
  auto ok = [&] { return gw::IsModemReplyOK(reply); };
  platform::ui::BusyScope busy(*program.host);

  if (!pin.empty() && talk.Send("AT+CPIN=\"" + pin + "\"\r")) {
    reply = talk.Reply(kReplySeconds);
    if (!ok()) return fail("Invalid PIN --\r\n\r\n" + reply);
  }
  if (!step("ATZ\r", "Unable to send initialization command to modem",
            "Error waiting for initialization response from modem")) {
    return 0;
  }
  if (!ok()) return fail("Error initializing modem --\r\n\r\n" + reply);
  if (!step("ATE0V1\r", "Unable to send initial command to modem", "Error waiting for initial response from modem")) {
    return 0;
  }
  if (!ok()) return fail("Error initialising modem --\r\n\r\n" + reply);
  if (talk.Send("AT+CFUN?\r")) {
    std::string cfun = talk.Reply(kReplySeconds);
    size_t at = FindSubstringNoCase(cfun, "+CFUN:");
    if (at != std::string::npos && gw::SkipSpaces(std::string_view(cfun).substr(at + 6)).substr(0, 1) == "0") {
      talk.Send("AT+CFUN=1\r");
      talk.Reply(kReplySeconds);
      platform::SleepFor(platform::Millis(5000));
    }
  }
  const char* kSmsNotSent = "Unable to send SMS initialization command to modem";
  const char* kSmsNoReply = "Error waiting for SMS initialization response from modem";
  if (!step("AT+CSMS=0\r", kSmsNotSent, kSmsNoReply)) return 0;
  bool sms = ok();
  if (!sms) {
    if (!step("AT+CSMS=128\r", kSmsNotSent, kSmsNoReply)) return 0;
    sms = ok();
  }
  if (!sms) {
    // Recovery: full functionality, then the service again.
    auto quiet_step = [&](const char* command) {
      if (!talk.Send(command)) return false;
      reply = talk.Reply(kReplySeconds);
      return !reply.empty();
    };
    bool alive = quiet_step("AT+CFUN=1\r");
    if (alive) platform::SleepFor(platform::Millis(5000));
    if (alive && quiet_step("AT+CSMS=0\r")) {
      sms = ok();
      if (!sms && quiet_step("AT+CSMS=128\r")) {
        sms = ok();
        if (!sms && quiet_step("AT+CSMS?\r")) sms = ok() && FindSubstringNoCase(reply, "+CSMS:") != std::string::npos;
      }
    }
    if (!sms) return fail("Modem does not support SMS --\r\n\r\n" + reply);
  }
  if (!step("AT+CMGF=0\r", "Unable to send SMS PDU mode initialization command to modem",
            "Error waiting for SMS PDU mode initialization response from modem")) {
    return 0;
  }
  if (ok()) {
    program.Box("Modem successfully tested!", Icon::kInformation);
    return 1;
  }
  if (!step("AT+CMGF=1\r", "Unable to send SMS text mode initialization command to modem",
            "Error waiting for SMS text mode initialization response from modem")) {
    return 0;
  }
  bool text_mode = ok();
  if (!text_mode && talk.Send("AT+CSMS?\r")) {
    reply = talk.Reply(kReplySeconds);
    text_mode = ok() && FindSubstringNoCase(reply, "+CSMS:") != std::string::npos;
  }
  if (!text_mode) return fail("Modem does not support SMS text or PDU mode commands --\r\n\r\n" + reply);
  program.Box("Modem successfully tested!\r\n\r\nModem supports text messages only.", Icon::kInformation);
  return 1;
}

// ---- Add Modem ----

std::vector<std::string> FreeComPorts() {
  constexpr unsigned kAlwaysTried = 20;
  std::vector<std::string> ports;
  for (unsigned n = 1;; ++n) {
    const std::string name = "COM" + std::to_string(n) + ":";
    bool opened = platform::SerialPort::Open(platform::ModemDevicePath(name, {})).has_value();
    if (opened) ports.push_back(name);
    if (!opened && n > kAlwaysTried) break;
  }
  return ports;
}

AddModemDialog::AddModemDialog(ConfigProgram& program, std::vector<std::string> entries,
                               std::function<std::vector<std::string>()> ports)
    : Dialog(*program.host, "Add Modem"), program_(program), entries_(std::move(entries)), ports_(std::move(ports)) {
  Add(ControlKind::kList, "modems", "Select Available Modem:").columns = {""};
  Add(ControlKind::kText, "pin", "Modem PIN:").max_length = 19;
  auto& test_add = Add(ControlKind::kButton, "test_add", "Test and Add Modem");
  test_add.is_default = true;
  test_add.acts_on = "modems";
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void AddModemDialog::OnInit() {
  auto& list = (*this)["modems"];
  for (const std::string& name : platform::GetProfileKeys(program_.ini_path, "Modem Devices")) list.items.push_back(name);
  for (const std::string& port : ports_ ? ports_() : std::vector<std::string>{}) {
    if (list.FindItem(port) == platform::ui::Control::npos) list.items.push_back(port);
  }
  std::erase_if(list.items, [&](const std::string& item) {
    for (const auto& e : entries_) {
      if (platform::EqualsNoCase(item, e.substr(0, e.find('\t')))) return true;
    }
    return false;
  });
  list.SelectOnly(0);
}

void AddModemDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked || id != "test_add") return;
  const std::string name = (*this)["modems"].SelectedText();
  const std::string pin = (*this)["pin"].text;
  if (name.empty()) return;
  if (pin.find_first_of(std::string_view("\t\r\n\0", 4)) != std::string::npos) {
    program_.Box("Modem PIN: must not contain tabs or line breaks.", Icon::kError);
    return;
  }
  if (TestModem(program_, name, pin) != 1) return;
  buffer_ = name + (pin.empty() ? std::string() : "\tPIN=" + pin);
  End(1);
}

// ---- Modem Connection ----

ModemDialog::ModemDialog(ConfigProgram& program, std::string buffer)
    : Dialog(*program.host, "Modem Connection"), program_(program), buffer_(std::move(buffer)) {
  Add(ControlKind::kText, "phone", "Phone Number:");
  Add(ControlKind::kText, "pin", "Modem PIN:");
  Add(ControlKind::kList, "access", "SMS Access:").style = platform::ui::ListStyle::kRadio;
  Add(ControlKind::kCheck, "receive", "Receive SMS Messages");
  Add(ControlKind::kList, "storage", "SMS Message Storage:");
  Add(ControlKind::kList, "route_local", "Route SMS to local user:");
  Add(ControlKind::kCheck, "receive_mms", "Receive MMS Messages");
  Add(ControlKind::kButton, "mms_settings", "MMS Settings");
  Group("modem.group", {"phone", "pin", "access"}, "Modem");
  Group("receive.group", {"receive", "storage", "route_local", "receive_mms", "mms_settings"},
        "Receiving");
  AddRouteControls(*this);
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void ModemDialog::OnInit() {
  auto& self = *this;
  auto& accounts = self["route_local"];
  if (auto names = GatewayUserNames()) {
    accounts.items = {kDisabled};
    accounts.items.insert(accounts.items.end(), names->begin(), names->end());
    accounts.SelectOnly(0);
  }
  for (auto& s : kStorage) self["storage"].items.push_back(s[0]);
  self["storage"].SelectOnly(0);
  for (auto& a : kAccess) self["access"].items.push_back(a[0]);
  self["access"].SelectOnly(0);
  if (!buffer_.empty()) {
    size_t tab = buffer_.find('\t');
    const std::string pending = tab == std::string::npos ? std::string() : buffer_.substr(tab);
    buffer_ = buffer_.substr(0, tab);
    auto value = [&](const std::string& key) {
      std::string v;
      if (FindPendingValue(&pending, key, v)) return v;
      return program_.Get(gw::LinkNameToSectionName(buffer_), key, "", 8192);
    };
    auto boolean = [&](const char* key) {
      std::string v = value(key);
      if (v.empty()) v = program_.Get(kMainSection, key, "No");
      return IsTrueSettingConfig(v) == 1;
    };
    self["phone"].text = value("PhoneNumber");
    self["pin"].text = value("PIN");
    std::string access = value("SMSAccess");
    for (size_t i = 1; i < std::size(kAccess); ++i) {
      if (platform::EqualsNoCase(access, kAccess[i][1])) self["access"].SelectOnly(i);
    }
    self["receive"].checked = boolean("ReceiveSMS");
    self["receive_mms"].checked = boolean("ReceiveMMS");
    std::string to = value("ReceiveTo");
    for (size_t i = 1; i < std::size(kStorage); ++i) {
      if (platform::EqualsNoCase(to, kStorage[i][1])) self["storage"].SelectOnly(i);
    }
    std::string local = value("RouteLocal");
    for (size_t i = 0; !local.empty() && i < accounts.items.size(); ++i) {
      if (accounts.items[i] == local) accounts.SelectOnly(i);
    }
    LoadRoutes(*this, value);
  }
  UpdateEnabling();
}

void ModemDialog::UpdateEnabling() {
  auto& self = *this;
  const bool receive = self["receive"].checked;
  for (const char* id : {"storage", "receive_mms", "route_local"}) self[id].enabled = receive;
  self["mms_settings"].enabled = receive && self["receive_mms"].checked;
}

void ModemDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  if (id == "mms_settings") ShowMmsSettingsDialog(program_, buffer_);
  UpdateEnabling();
  RouteButton(*this, program_, id);
}

void ModemDialog::OnOk() {
  auto& self = *this;
  if (!FieldsClean(*this, program_)) return;
  const LinkSection section(program_.ini_path, buffer_);
  const bool receive = self["receive"].checked;
  std::string local = self["route_local"].SelectedText();
  if (local == kDisabled) local.clear();
  size_t access = self["access"].Selection(), storage = self["storage"].Selection();
  std::string out = buffer_;
  AppendIfChanged(out, section, "PhoneNumber", self["phone"].text);
  AppendIfChanged(out, section, "PIN", self["pin"].text);
  AppendIfChanged(out, section, "SMSAccess", kAccess[access < std::size(kAccess) ? access : 0][1]);
  AppendIfChanged(out, section, "RouteLocal", local);
  AppendIfChanged(out, section, "ReceiveSMS", receive ? "Yes" : "No");
  AppendIfChanged(out, section, "ReceiveMMS", receive && self["receive_mms"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "ReceiveTo", kStorage[storage < std::size(kStorage) ? storage : 0][1]);
  AppendRouteSettings(out, section, *this);
  if (out.size() >= kLinkEntryMax) {
    program_.Box("The settings of this connection are too long.", Icon::kError);
    return;
  }
  buffer_ = out;
  End(1);
}

}  // namespace gorvan
