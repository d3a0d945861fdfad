#include "config/web_page.h"

#include <unistd.h>

#include "core/password_scramble.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/os/whole_number.h"
#include "platform/sulmo/sulmo_api.h"

namespace gorvan {

namespace {

constexpr const char* kRestrictions = "IPRestrictions";
constexpr int kAbsentKeysEnd = 50;
constexpr size_t kHostAddressesMax = 100;
constexpr size_t kAddressTyped = 149;

// The numbers of the existing keys <kind>1, <kind>2, ... up to the 50th
// absent one, with their values.
std::vector<std::pair<unsigned, std::string>> ReadRestrictions(const ConfigProgram& p,
                                                               const std::string& kind) {
  std::vector<std::pair<unsigned, std::string>> found;
  int absent = 0;
  for (unsigned n = 1; absent < kAbsentKeysEnd; ++n) {
    std::string v = p.Get(kRestrictions, kind + std::to_string(n), "\x01", 150);
    if (v == "\x01") {
      ++absent;
      continue;
    }
    found.push_back({n, v});
  }
  return found;
}

int CountAccounts() {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return 0;
  int n = SMSGetRecordCount(handle);
  SMSCloseUserFile(handle);
  return n;
}

std::string PortText(unsigned port) { return port ? std::to_string(port) : std::string(); }

}  // namespace

WebPage::WebPage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "Web") {
  Add(ControlKind::kText, "web_port", "Port number for web interface:");
  Add(ControlKind::kText, "web_port_ssl", "SSL port number for web interface:");
  Add(ControlKind::kCheck, "ssl_redirect", "SSL Redirect only");
  Add(ControlKind::kList, "ip_address", "IP Address for web interface:");
  Add(ControlKind::kCheck, "web_auth", "Require Authentication for web interface");
  Add(ControlKind::kCheck, "web_menu", "Enable menu driven web interface");
  Add(ControlKind::kCheck, "smpp_enable", "Enable SMPP Server");
  Add(ControlKind::kText, "smpp_port", "Port number for SMPP Server:");
  Add(ControlKind::kText, "smpp_port_ssl", "SSL port number for SMPP Server:");
  for (const char* kind : {"allowed", "blocked"}) {
    std::string k = kind;
    auto& list = Add(ControlKind::kList, k, k == "allowed" ? "Allowed:" : "Blocked:");
    list.sorted = true;
    list.columns = {""};
    auto& text = Add(ControlKind::kText, k + ".text");
    text.max_length = kAddressTyped;
    text.edit_is_change = false;  // only "Add" makes it an entry
    Add(ControlKind::kButton, k + ".add", "Add");
    Add(ControlKind::kButton, k + ".remove", "Remove").acts_on = k;
  }
  Add(ControlKind::kCheck, "admin_enable", "Enable Web Account Administration");
  Add(ControlKind::kText, "admin_user", "Admin User Name:");
  Add(ControlKind::kPassword, "admin_password", "Admin Password:");
  Add(ControlKind::kText, "admin_ip", "IP Address Restrictions:");
  Group("web.group",
        {"web_port", "web_port_ssl", "ssl_redirect", "ip_address", "web_auth", "web_menu"},
        "Web Interface");
  Group("smpp.group", {"smpp_enable", "smpp_port", "smpp_port_ssl"}, "SMPP Server");
  Group("restrict.group",
        {"allowed.text", "allowed.add", "allowed", "allowed.remove", "blocked.text", "blocked.add",
         "blocked", "blocked.remove"},
        "IP Address Restrictions");
  Group("admin.group", {"admin_enable", "admin_user", "admin_password", "admin_ip"},
        "Web Account Administration");
}

void WebPage::OnCreate() {
  initialising_ = true;
  auto& self = *this;
  Show({"smpp_port_ssl"}, program_.ssl_available);
  Show({"web_port_ssl", "ssl_redirect"}, program_.server_cert_present);
  std::string ssl_port;
  if (program_.server_cert_present) ssl_port = program_.Get("WebPortSSL", "", 500);
  std::string port = program_.Get("WebPort", ssl_port.empty() ? "8800" : "", 500);
  self["web_port"].text = port;
  self["web_port_ssl"].text = ssl_port;
  if (!port.empty() && program_.server_cert_present) {
    self["ssl_redirect"].checked = IsTrueSettingConfig(program_.Get("SSLRedirect", "No", 500));
  }
  self["web_auth"].checked = IsTrueSettingConfig(program_.Get("WebAuth", "No", 500));
  self["web_menu"].checked = IsTrueSettingConfig(program_.Get("WebMenu", "Yes", 500));
  self["smpp_port"].text = program_.Get("SMPPPort", "", 500);
  self["smpp_port_ssl"].text = program_.Get("SMPPPortSSL", "", 500);
  self["smpp_enable"].checked = !self["smpp_port"].text.empty() ||
                                (!self["smpp_port_ssl"].text.empty() && program_.ssl_available);
  EnableSmpp();
  for (const char* kind : {"Allowed", "Blocked"}) {
    auto& list = self[kind[0] == 'A' ? "allowed" : "blocked"];
    for (auto& [n, v] : ReadRestrictions(program_, kind)) {
      if (!v.empty()) list.AddItem(v);
    }
  }
  auto& ip = self["ip_address"];
  ip.items.push_back(kAllAvailable);
  if (const std::string name = platform::MachineHostName(); !name.empty()) {
    auto addresses = program_.Resolve(name);
    if (addresses.size() > kHostAddressesMax) addresses.resize(kHostAddressesMax);
    for (uint32_t a : addresses) ip.items.push_back(platform::FormatIPv4(a));
  }
  stored_ip_ = program_.Get("IPAddress", "", 500);
  size_t at = 0;
  for (size_t i = 1; i < ip.items.size(); ++i) {
    if (ip.items[i] == stored_ip_) at = i;
  }
  ip.SelectOnly(at);
  std::string user = program_.Get("AdminUser", "", 500);
  self["admin_enable"].checked = !user.empty();
  if (!user.empty()) {
    self["admin_user"].text = user;
    self["admin_password"].text =
        gw::UnscramblePassword(gw::kPasswordScrambleKey, program_.Get("AdminPassword", "", 150));
    self["admin_ip"].text = program_.Get("AdminIPAddressList", "", 500);
  }
  EnableAdmin();
  initialising_ = false;
}

void WebPage::OnSetActive() {
  if (program_.server_cert_present) Show({"web_port_ssl", "ssl_redirect"}, true);
}

void WebPage::EnableSmpp() {
  bool on = (*this)["smpp_enable"].checked;
  EnableWithLabel("smpp_port", on);
  EnableWithLabel("smpp_port_ssl", on && (program_.server_cert_present || program_.ssl_available));
}

void WebPage::EnableAdmin() {
  bool on = (*this)["admin_enable"].checked;
  for (const char* id : {"admin_user", "admin_password", "admin_ip"}) EnableWithLabel(id, on);
}

void WebPage::OnEvent(const std::string& id, Event event) {
  if (event == Event::kChanged) {
    if (id == "web_port" || id == "web_port_ssl" || id == "smpp_port" || id == "smpp_port_ssl" ||
        id.rfind("admin_", 0) == 0) {
      Changed();
    }
    return;
  }
  if (event == Event::kSelected && id == "ip_address") {
    std::string chosen = (*this)["ip_address"].SelectedText();
    if (chosen == kAllAvailable) chosen.clear();
    if (!platform::EqualsNoCase(chosen, stored_ip_)) Changed();
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "smpp_enable") EnableSmpp();
  if (id == "admin_enable") EnableAdmin();
  if (id == "web_auth" || id == "web_menu" || id == "ssl_redirect" || id == "smpp_enable" ||
      id == "admin_enable") {
    Changed();
  }
  if (id == "allowed.add" || id == "blocked.add") AddAddress(id.substr(0, 7));
  if (id == "allowed.remove" || id == "blocked.remove") RemoveAddress(id.substr(0, 7));
}

void WebPage::AddAddress(const std::string& kind) {
  auto& field = (*this)[kind + ".text"];
  auto& list = (*this)[kind];
  std::string text = field.text;
  if (text.empty()) return;
  if (list.FindItem(text) != platform::ui::Control::npos) {
    field.text.clear();
    return;
  }
  if (!ParseAddressPattern(text)) {
    std::vector<uint32_t> addresses;
    {
      platform::ui::BusyScope busy(host());
      addresses = program_.Resolve(text);
    }
    if (addresses.empty()) {
      program_.Box("Host name " + text + " not resolved", Icon::kError);
      return;
    }
    std::string first = platform::FormatIPv4(addresses.front());
    std::string question = "Host name " + text + " resolves to IP address " + first +
                           (kind == "allowed" ? ".\r\nAdd to allowed list?" : ".\r\nAdd to blocked list?");
    if (program_.Box(question, Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) return;
    text = first;
  }
  if (list.FindItem(text) == platform::ui::Control::npos) {
    list.AddItem(text);
    Changed();
  }
  field.text.clear();
}

void WebPage::RemoveAddress(const std::string& kind) {
  auto& list = (*this)[kind];
  size_t i = list.Selection();
  if (i == platform::ui::Control::npos) return;
  list.RemoveItem(i);
  list.SelectOnly(i > 0 ? i - 1 : 0);
  Changed();
}

bool WebPage::ReadPorts(Ports* ports) {
  auto& self = *this;
  const bool cert = program_.server_cert_present;
  const bool smpp = self["smpp_enable"].checked;
  // Ports in use are checked in full (0 counts as an empty field); a
  // disabled SMPP port keeps its number for the uniqueness test only.
  auto port = [&](const char* id, bool in_use, unsigned* out) {
    std::optional<long> v;
    if (in_use) {
      if (!program_.ReadNumber(*this, id, platform::ui::kPortOrZeroRule, &v)) return false;
    } else {
      v = platform::ParseWholeNumber(self[id].text);
    }
    *out = v && *v > 0 && *v <= 65535 ? static_cast<unsigned>(*v) : 0;
    return true;
  };
  unsigned p = 0, s = 0, m = 0, n = 0;
  if (!port("web_port", true, &p) || !port("web_port_ssl", cert, &s)) return false;
  if (!cert) s = 0;
  if (p == 0 && s == 0) {
    return program_.Refuse(*this, "web_port",
                           "A port number is required to enable the web interface");
  }
  if (!port("smpp_port", smpp, &m) || !port("smpp_port_ssl", smpp && program_.ssl_available, &n)) {
    return false;
  }
  if (p == s) return program_.Refuse(*this, "web_port_ssl", "Port numbers must be unique");
  if (m && (m == p || m == s))
    return program_.Refuse(*this, "smpp_port", "Port numbers must be unique");
  if (n && (n == p || n == s || n == m)) {
    return program_.Refuse(*this, "smpp_port_ssl", "Port numbers must be unique");
  }
  if (self["web_auth"].checked && CountAccounts() == 0) {
    Focus("web_auth");
    program_.Box("No SMS Users are defined.  To enable authentication for the web interface, "
                 "please define a user account on the SMS Users dialog.",
                 Icon::kError);
    return false;
  }
  if (self["admin_enable"].checked && self["admin_user"].text.empty()) {
    return program_.Refuse(*this, "admin_user", "Field is required");
  }
  if (ports) *ports = {p, s, m, n};
  return true;
}

bool WebPage::Save() {
  auto& self = *this;
  const bool smpp = self["smpp_enable"].checked;
  Ports ports;
  if (!ReadPorts(&ports)) return false;
  const auto [p, s, m, n] = ports;
  std::string ip = self["ip_address"].SelectedText();
  if (ip == kAllAvailable) ip.clear();
  bool ok = program_.PutYesNo("WebAuth", self["web_auth"].checked) &&
            program_.PutYesNo("WebMenu", self["web_menu"].checked) &&
            program_.Put("WebPort", PortText(p)) &&
            program_.PutOrDelete("WebPortSSL", PortText(s)) &&
            program_.PutOrDelete("SSLRedirect", s && self["ssl_redirect"].checked ? "Yes" : "") &&
            program_.PutOrDelete("IPAddress", ip) &&
            program_.PutOrDelete("SMPPPort", smpp ? PortText(m) : "") &&
            program_.PutOrDelete("SMPPPortSSL", smpp && program_.ssl_available ? PortText(n) : "");
  if (!ok) return false;
  for (const char* kind : {"Allowed", "Blocked"}) {
    for (auto& [num, v] : ReadRestrictions(program_, kind)) {
      ok &= program_.Write(kRestrictions, kind + std::to_string(num), std::nullopt);
    }
    const auto& list = self[kind[0] == 'A' ? "allowed" : "blocked"];
    for (size_t i = 0; i < list.items.size(); ++i) {
      ok &= program_.Write(kRestrictions, kind + std::to_string(i + 1), list.items[i]);
    }
  }
  if (self["admin_enable"].checked) {
    const std::string& password = self["admin_password"].text;
    ok = ok && program_.PutOrDelete("AdminUser", self["admin_user"].text) &&
         program_.PutOrDelete("AdminPassword",
                              password.empty() ? std::string()
                                               : gw::ScramblePassword(gw::kPasswordScrambleKey, password)) &&
         program_.PutOrDelete("AdminIPAddressList", self["admin_ip"].text);
  } else {
    ok = ok && program_.Delete("AdminUser") && program_.Delete("AdminPassword");
  }
  return ok;
}

}  // namespace gorvan
