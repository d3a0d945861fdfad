#include "config/mms_settings_dialog.h"

#include <algorithm>
#include <filesystem>

#include "core/link_section_name.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/sulmo/sulmo_api.h"
#include "platform/ui/operator_lookup.h"
#include "wsp/varsk_api.h"

namespace gorvan {

namespace {

constexpr const char* kRouting[] = {"Receive to MMS-IN Directory", "Route via MM7", "Forward to E-Mail Address",
                                    "Route to Local User:"};
enum { kToDirectory, kToMm7, kToEmail, kToUser };
constexpr const char* kNone = "(none)";
constexpr const char* kLocalUser = "localuser:";

}  // namespace

MmsSettingsDialog::MmsSettingsDialog(ConfigProgram& program, std::string link, WspOps ops)
    : Dialog(*program.host, "MMS Settings"), program_(program), link_(std::move(link)), ops_(std::move(ops)) {
  Add(ControlKind::kText, "url", "MMS Server URL:");
  Add(ControlKind::kList, "routing", "Received MMS messages:");
  Add(ControlKind::kList, "mm7", "MM7 route:");
  Add(ControlKind::kText, "email", "E-Mail Address:");
  Add(ControlKind::kList, "user", "Local user:");
  Add(ControlKind::kCheck, "use_dial", "Use Specific Network Connection (GPRS Modem)");
  Add(ControlKind::kList, "connection", "Network Connection:").sorted = true;
  Add(ControlKind::kText, "wap_gateway", "WAP Gateway IP Address:");
  Add(ControlKind::kList, "modem", "Modem Used:");
  Add(ControlKind::kText, "apn", "GPRS APN:");
  Add(ControlKind::kText, "apn_login", "Login Name:");
  Add(ControlKind::kPassword, "apn_password", "Password:");
  Add(ControlKind::kButton, "test", "Test Connection");
  Add(ControlKind::kButton, "lookup", "&Lookup Operator Settings");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void MmsSettingsDialog::OnInit() {
  auto& self = *this;
  if (link_.empty()) {
    End(0);
    return;
  }
  initialised_ = false;
  wsp_ = ops_.loaded();
  self["lookup"].visible = platform::ui::OperatorSettingsAvailable();
  const std::string section = gw::LinkNameToSectionName(link_);
  auto value = [&](const char* key) { return program_.Get(section, key, "", 500); };
  // Modems: the configured COM modems and the named ones, in order.
  auto& modem = self["modem"];
  std::vector<std::string> modems = platform::GetProfileKeys(program_.ini_path, "Modem Devices");
  for (unsigned n = 1;; ++n) {
    std::string v = program_.Get("Modem" + std::to_string(n));
    if (v.empty()) break;
    if (v.size() >= 3 && platform::EqualsNoCase(v.substr(0, 3), "COM") && v.find(':') != std::string::npos) {
      modems.push_back(v);
    }
  }
  std::sort(modems.begin(), modems.end(), [](auto& a, auto& b) { return platform::CompareNoCase(a, b) < 0; });
  modem.items = {kNone};
  for (auto& m : modems) {
    if (modem.FindItem(m) == platform::ui::Control::npos) modem.items.push_back(m);
  }
  modem.SelectOnly(0);
  self["url"].text = value("MMSURL");
  self["use_dial"].checked = IsTrueSettingConfig(value("UseDial"));
  self["wap_gateway"].text = value("WAPGatewayIP");
  self["apn"].text = value("APN");
  self["apn_login"].text = value("APNLogin");
  self["apn_password"].text = value("APNPass");
  if (std::string use = value("UseModem"); !use.empty()) {
    if (size_t at = modem.FindItem(use); at != platform::ui::Control::npos && modem.items[at] == use) {
      modem.SelectOnly(at);
    }
  }
  // Connections: the library's (modems, phone-book entries, network
  // adapters), a GPRS connection through each listed modem, and the stored one.
  auto& connection = self["connection"];
  if (wsp_) {
    if (ops_.connections) {
      for (const std::string& c : ops_.connections()) {
        if (connection.FindItem(c) == platform::ui::Control::npos) connection.AddItem(c);
      }
    }
    for (size_t i = 1; i < modem.items.size(); ++i) {
      const std::string c = "Modem: " + modem.items[i];
      if (connection.FindItem(c) == platform::ui::Control::npos) connection.AddItem(c);
    }
  }
  if (std::string profile = value("DialUpProfile"); !profile.empty()) {
    size_t at = connection.FindItem(profile);
    if (at == platform::ui::Control::npos || connection.items[at] != profile) at = connection.AddItem(profile);
    connection.SelectOnly(at);
  }
  // MM7 routes: VASPOUT directories whose VASP.INI speaks MM7.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(program_.Path("VASPOUT"), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_directory(ec)) continue;
    std::string protocol =
        platform::GetProfileString((entry.path() / "VASP.INI").string(), "VASP", "Protocol", "", 100);
    if (platform::EqualsNoCase(protocol, "MM7")) self["mm7"].items.push_back(name);
  }
  std::sort(self["mm7"].items.begin(), self["mm7"].items.end());
  // Local users: the accounts that may use SMTP.
  auto& user = self["user"];
  user.items = {""};
  void* handle = nullptr;
  if (SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) {
    SmsAccountRecord r;
    for (int i = 0; SMSGetUserRecord(handle, i, &r); ++i) {
      if (r.EnableSmtpLogin) user.items.push_back(r.name);
    }
    SMSCloseUserFile(handle);
  }
  auto& routing = self["routing"];
  for (const char* r : kRouting) routing.items.push_back(r);
  routing.SelectOnly(kToDirectory);
  const std::string route = value("MMSRouting");
  if (route.size() >= 10 && platform::EqualsNoCase(route.substr(0, 10), kLocalUser)) {
    size_t at = user.FindItem(route.substr(10));
    if (at != platform::ui::Control::npos && at > 0) {
      routing.SelectOnly(kToUser);
      user.SelectOnly(at);
    }
  } else if (route.find('@') != std::string::npos) {
    routing.SelectOnly(kToEmail);
    self["email"].text = route;
  } else if (!route.empty()) {
    size_t at = self["mm7"].FindItem(route);
    if (at != platform::ui::Control::npos) {
      routing.SelectOnly(kToMm7);
      self["mm7"].SelectOnly(at);
    }
  }
  UpdateEnabling();
  ApplyApnRule();
  initialised_ = true;
}

void MmsSettingsDialog::ApplyApnRule() {
  auto& self = *this;
  if (!self["connection"].enabled) return;
  const std::string c = self["connection"].SelectedText();
  self["apn"].enabled = c.size() >= 6 && platform::EqualsNoCase(c.substr(0, 6), "Modem:");
}

void MmsSettingsDialog::UpdateEnabling() {
  auto& self = *this;
  const size_t routing = self["routing"].Selection();
  self["mm7"].enabled = routing == kToMm7;
  self["email"].enabled = routing == kToEmail;
  self["user"].enabled = routing == kToUser;
  self["use_dial"].enabled = wsp_;
  const bool group = wsp_ && self["use_dial"].checked;
  for (const char* id : {"connection", "wap_gateway", "modem", "apn", "apn_login", "apn_password", "test"}) {
    self[id].enabled = group;
  }
}

void MmsSettingsDialog::OnDialogEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kSelected && id == "routing" && self["routing"].Selection() == kToMm7 &&
      self["mm7"].items.empty()) {
    self["routing"].SelectOnly(kToDirectory);  // the MM7 choice is disabled
  }
  if (event == Event::kSelected && id == "connection" && initialised_ && wsp_) {
    const std::string c = self["connection"].SelectedText();
    if (ops_.user_password) {
      auto [user, password] = ops_.user_password(c);
      if (!user.empty() || !password.empty()) {
        self["apn_login"].text = user;
        self["apn_password"].text = password;
      }
    }
    if (ops_.modem_name) {
      std::string m = ops_.modem_name(c);
      if (size_t at = self["modem"].FindItem(m); !m.empty() && at != platform::ui::Control::npos) {
        self["modem"].SelectOnly(at);
      }
    }
    ApplyApnRule();
    return;
  }
  if (event == Event::kClicked && id == "test") {
    TestConnection();
    return;
  }
  if (event == Event::kClicked && id == "lookup") {
    if (platform::ui::LookUpOperatorInto(
            *this, {"apn", "apn_login", "apn_password", "wap_gateway", "url", "use_dial"})) {
      UpdateEnabling();
    }
    return;
  }
  if (event == Event::kSelected || event == Event::kClicked) UpdateEnabling();
}

void MmsSettingsDialog::TestConnection() {
  auto& self = *this;
  if (!wsp_) return;
  auto cut = [](std::string s) { return s.substr(0, 249); };
  std::string gateway = cut(self["wap_gateway"].text);
  const std::string apn = cut(self["apn"].text), login = cut(self["apn_login"].text),
                    password = cut(self["apn_password"].text);
  const std::string connection = self["connection"].SelectedText();
  if (connection.empty() || gateway.empty()) {
    program_.Refuse(*this, connection.empty() ? "connection" : "wap_gateway", "Field is required!");
    return;
  }
  if (gateway.size() >= 7 && platform::EqualsNoCase(gateway.substr(0, 7), "http://")) gateway.erase(5, 2);
  std::string dotted = gateway;
  if (ParseDottedAddress(dotted)) {
    gateway = dotted;
    self["wap_gateway"].text = gateway;
  } else if (!(gateway.size() >= 5 && platform::EqualsNoCase(gateway.substr(0, 5), "http:"))) {
    program_.Refuse(*this, "wap_gateway", "Invalid IP Address");
    return;
  }
  platform::ui::BusyScope busy(Form::host());
  void* held = nullptr;
  const std::string modem = self["modem"].SelectedText();
  if (!modem.empty() && modem != kNone) {
    held = ops_.allocate(modem, 30000);
    if (!held) {
      program_.Box("Unable to allocate modem, modem in use by TirzelSMS", Icon::kInformation);
      return;
    }
  }
  const bool via_modem = connection.size() >= 7 && platform::EqualsNoCase(connection.substr(0, 7), "Modem: ");
  if (ops_.cid_for_apn && !apn.empty() && via_modem) {
    const std::string gprs_modem = connection.substr(7);
    int cid = ops_.cid_for_apn(gprs_modem, apn, 0);
    if (cid == 0) {
      cid = ops_.cid_for_apn(gprs_modem, apn, 1);
      if (cid == 0) {
        program_.Box("Warning:  Modem is not responding to GPRS commands.  Testing will continue.", Icon::kWarning);
      } else if (ops_.cid_for_apn(gprs_modem, apn, 0) != cid && ops_.update_init_strings) {
        if (ops_.update_init_strings(gprs_modem, apn) != 0) {
          if (program_.Box("TirzelSMS has updated your modem driver settings to enable GPRS connectivity.\r\n\r\n"
                           "Your system must be rebooted to apply these updates.\r\n\r\nDo you wish to reboot now?",
                           Icon::kQuestion, platform::ui::Buttons::kYesNo) == platform::ui::Answer::kYes) {
            // The configuration program does not restart the machine itself.
            if (held) ops_.release(held);
            program_.Box("Please restart your system before continuing", Icon::kInformation);
            return;
          }
        } else {
          program_.Box("Warning:  Modem is not responding properly to GPRS commands.  Testing will continue.",
                       Icon::kWarning);
        }
      }
    }
  }
  int result = ops_.dial(connection, apn, login, password, gateway);
  if (result == 0) ops_.hang_up(connection);
  if (held) ops_.release(held);
  if (result == 0) {
    program_.Box("Connection Test OK!", Icon::kInformation);
  } else if (result == 1) {
    program_.Box("Unable to connect to WAP Gateway", Icon::kError);
  } else {
    std::string text = "Connection Failed";
    if (result >= 600 && result <= 799) {
      text += "\r\nRAS Error " + std::to_string(result) + "\r\n";
      if (ops_.error_string) text += ops_.error_string(static_cast<unsigned>(result));
    }
    program_.Box(text.substr(0, 500), Icon::kError);
  }
}

void MmsSettingsDialog::OnOk() {
  auto& self = *this;
  const std::string section = gw::LinkNameToSectionName(link_);
  auto put = [&](const char* key, const std::string& value) {
    return program_.Write(section, key, value.empty() ? std::nullopt : std::optional<std::string_view>(value));
  };
  std::string url = self["url"].text;
  if (url.size() >= 7 && platform::EqualsNoCase(url.substr(0, 7), "http://")) url.erase(0, 7);
  std::string route;
  switch (self["routing"].Selection()) {
    case kToMm7:
      route = self["mm7"].SelectedText();
      break;
    case kToEmail:
      route = self["email"].text.find('@') != std::string::npos ? self["email"].text : "";
      break;
    case kToUser:
      if (!self["user"].SelectedText().empty()) route = kLocalUser + self["user"].SelectedText();
      break;
  }
  if (!put("MMSURL", url) || !put("MMSRouting", route)) return;
  const bool dial = self["use_dial"].checked;
  if (!program_.Write(section, "UseDial", dial ? "Yes" : "No")) return;
  std::string gateway = self["wap_gateway"].text;
  std::string dotted = gateway;
  if (!gateway.empty() && ParseDottedAddress(dotted)) gateway = dotted;
  std::string modem = self["modem"].SelectedText();
  if (modem == kNone) modem.clear();
  const std::pair<const char*, std::string> rest[] = {
      {"WAPGatewayIP", gateway},         {"DialUpProfile", self["connection"].SelectedText()},
      {"UseModem", modem},               {"APN", self["apn"].text},
      {"APNLogin", self["apn_login"].text}, {"APNPass", self["apn_password"].text}};
  for (const auto& [key, value] : rest) {
    if (!put(key, dial ? value : std::string())) return;
  }
  End(1);
}

int ShowMmsSettingsDialog(ConfigProgram& program, const std::string& link) {
  if (link.empty()) return 0;
  MmsSettingsDialog d(program, link);
  return program.host->RunDialog(d);
}

}  // namespace gorvan
