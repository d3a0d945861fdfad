#include "config/http_dialog.h"

#include "config/link_common.h"
#include "core/link_section_name.h"
#include "core/socket_close.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "platform/os/socket.h"

namespace gorvan {

namespace {

constexpr const char* kPrefix = "HTTP - ";
// "Max Connections": empty or 0 stand for one.
constexpr platform::ui::NumberRule kThreadsRule{0, 1000};
constexpr int kConnectTimeoutMs = 30000;
constexpr size_t kHostConnectMax = 249;

struct Preset {
  const char* name;
  const char* text;
  const char* binary;
  int auth;  // 1 ticks, 0 clears, -1 leaves the box
};
constexpr Preset kPresets[] = {
    {"Tirzel SMS", "/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@",
     "/?PhoneNumber=@@PhoneNumber@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@&dcs=@@dcs@@", 1},
    {"Generic SMS Provider", "/send?to=@@PhoneNumber@@&text=@@Text@@",
     "/send?to=@@PhoneNumber@@&udh=@@UDH@@&data=@@Data@@", 0},
    {"Custom", "", "", -1},
};
constexpr size_t kCustom = 2;

bool HasAny(const std::string& text, std::initializer_list<const char*> tags) {
  for (const char* t : tags) {
    if (FindSubstringNoCase(text, t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int ConnectLinkHost(const std::string& host_text, unsigned port) {
  std::string host = host_text.substr(0, kHostConnectMax);
  size_t hash = host.rfind('#');
  if (hash != std::string::npos && hash + 1 < host.size() &&
      host.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
    host.resize(hash);
  }
  std::string dotted = host;
  if (ParseDottedAddress(dotted)) host = dotted;
  auto s = platform::ConnectTcp(host, static_cast<uint16_t>(port), kConnectTimeoutMs);
  return s ? s->Release() : -1;
}

HttpDialog::HttpDialog(ConfigProgram& program, std::string buffer, std::vector<std::string> entries,
                       HttpConnect connect)
    : Dialog(*program.host, "HTTP Connection"),
      program_(program),
      buffer_(std::move(buffer)),
      entries_(std::move(entries)),
      connect_(std::move(connect)) {
  Add(ControlKind::kText, "host", "Host Name:").max_length = 250;
  Add(ControlKind::kText, "port", "Port Number:");
  Add(ControlKind::kCheck, "use_ssl", "Use SSL (https://)");
  Add(ControlKind::kCheck, "use_proxy", "Use HTTP Proxy");
  Add(ControlKind::kText, "proxy", "Proxy Server:");
  Add(ControlKind::kText, "user", "User Name:").max_length = 150;
  Add(ControlKind::kPassword, "password", "Password:").max_length = 150;
  Add(ControlKind::kCheck, "auth", "Send login credentials using HTTP Authorization headers");
  Add(ControlKind::kList, "server_type", "Server Type:");
  Add(ControlKind::kText, "template_text", "URL Template Text:").max_length = 500;
  Add(ControlKind::kText, "template_binary", "URL Template Binary:").max_length = 500;
  Add(ControlKind::kText, "sender", "Sender Address: (optional)").max_length = 150;
  Add(ControlKind::kCheck, "sender_override", "Allow Sender Address Override");
  Add(ControlKind::kCheck, "remove_plus", "Remove '+' from Recipient phone number");
  Add(ControlKind::kCheck, "long", "Send long messages without segmentation");
  Add(ControlKind::kText, "threads", "Max Connections:");
  AddRouteControls(*this);
  Group("server.group", {"host", "port", "use_ssl", "use_proxy", "proxy", "threads"},
        "HTTP Server");
  Group("login.group", {"user", "password", "auth"}, "Log-in");
  Group("template.group", {"server_type", "template_text", "template_binary"}, "URL Templates");
  Group("sender.group", {"sender", "sender_override", "remove_plus", "long"}, "Messages");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void HttpDialog::OnInit() {
  auto& self = *this;
  for (const auto& p : kPresets) self["server_type"].items.push_back(p.name);
  self["server_type"].SelectOnly(0);
  self["port"].text = "80";
  self["threads"].text = "1";
  self["proxy"].enabled = false;
  self["sender_override"].checked = true;
  self["sender_override"].enabled = false;
  self["use_ssl"].visible = program_.ssl_available;
  if (TakeTestPrefix(buffer_)) test_ = true;
  if (StartsNoCase(buffer_, kPrefix)) {
    size_t tab = buffer_.find('\t');
    const std::string name = buffer_.substr(0, tab);
    const std::string pending = tab == std::string::npos ? std::string() : buffer_.substr(tab);
    opened_name_ = name;
    auto value = [&](const std::string& key) {
      std::string v;
      if (FindPendingValue(&pending, key, v)) return v;
      return program_.Get(gw::LinkNameToSectionName(name), key, "", 8192);
    };
    std::string host;
    int port = 80;
    gw::SplitHostPort(std::string_view(name).substr(7), host, port);
    self["host"].text = host;
    self["port"].text = std::to_string(port > 0 ? port : 80);
    self["user"].text = value("UserName");
    self["password"].text = value("Password");
    self["template_text"].text = value("TemplateText");
    self["template_binary"].text = value("TemplateBinary");
    self["auth"].checked = IsTrueSettingConfig(value("HTTPUseAuth"));
    std::string type = value("ServerType");
    if (size_t at = self["server_type"].FindItem(type); !type.empty() && at != platform::ui::Control::npos) {
      self["server_type"].SelectOnly(at);
    }
    self["remove_plus"].checked = IsTrueSettingConfig(value("RemovePlus"));
    self["long"].checked = IsTrueSettingConfig(value("SendLongMessage"));
    self["proxy"].text = value("HTTPProxy");
    self["use_proxy"].checked = !self["proxy"].text.empty();
    self["proxy"].enabled = self["use_proxy"].checked;
    if (program_.ssl_available) self["use_ssl"].checked = IsTrueSettingConfig(value("UseSSL"));
    self["sender"].text = value("SenderAddress");
    if (!self["sender"].text.empty()) {
      self["sender_override"].enabled = true;
      self["sender_override"].checked = IsTrueSettingConfig(value("SenderAddressOverride"));
    }
    std::string threads = value("ThreadCount");
    self["threads"].text = threads.empty() ? "1" : threads;
    LoadRoutes(*this, value);
  }
  if (test_) OnOk();
}

void HttpDialog::ApplyPreset(size_t index) {
  auto& self = *this;
  if (index >= std::size(kPresets)) return;
  const Preset& p = kPresets[index];
  self["template_text"].text = p.text;
  self["template_binary"].text = p.binary;
  if (p.auth >= 0) self["auth"].checked = p.auth == 1;
}

void HttpDialog::OnDialogEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kSelected && id == "server_type") {
    ApplyPreset(self["server_type"].Selection());
  } else if (event == Event::kChanged && (id == "template_text" || id == "template_binary")) {
    self["server_type"].SelectOnly(kCustom);  // the typed text stays
  } else if (event == Event::kChanged && id == "sender") {
    self["sender_override"].enabled = !self["sender"].text.empty();
    if (self["sender"].text.empty()) self["sender_override"].checked = true;
  } else if (event == Event::kClicked) {
    if (id == "use_proxy") self["proxy"].enabled = self["use_proxy"].checked;
    RouteButton(*this, program_, id);
  }
}

bool HttpDialog::Test(const std::string& host, unsigned port) {
  auto& self = *this;
  platform::ui::BusyScope busy(Form::host());
  const bool proxy = self["use_proxy"].checked;
  int fd;
  if (proxy) {
    std::string proxy_host;
    int proxy_port = 80;
    gw::SplitHostPort(self["proxy"].text, proxy_host, proxy_port);
    fd = connect_(proxy_host, static_cast<unsigned>(proxy_port));
    if (fd < 0) {
      program_.Box(gw::StringPrintf("Unable to connect to proxy server %s:%u", proxy_host.c_str(),
                                    static_cast<unsigned>(proxy_port)),
                   Icon::kError);
      return false;
    }
  } else {
    fd = connect_(host, port);
    if (fd < 0) {
      program_.Box(gw::StringPrintf("Unable to connect to server %s:%u", host.c_str(), port), Icon::kError);
      return false;
    }
    if (self["use_ssl"].checked && program_.ssl && program_.ssl->sslInitSession) {
      char text[2048] = {};
      void* session = program_.ssl->sslInitSession(fd, text, sizeof text);
      if (!session) {
        gw::CloseSocketGracefully(fd);
        program_.Box(std::string("Unable to negotiate SSL/TLS connection with server\r\n\r\n") + text, Icon::kError);
        return false;
      }
      if (program_.ssl->sslFreeSession) program_.ssl->sslFreeSession(session);
    }
  }
  gw::CloseSocketGracefully(fd);
  program_.Box("HTTP Connection OK.\r\nSend a test message to verify proper configuration.", Icon::kInformation);
  return true;
}

void HttpDialog::OnOk() {
  auto& self = *this;
  std::string host;
  unsigned port = 0;
  if (!CheckLinkAddress(*this, program_, host, port)) return;
  std::string name = UniqueLinkName(kPrefix, host, port, opened_name_, entries_);
  if (self["use_proxy"].checked && self["proxy"].text.empty()) {
    program_.Refuse(*this, "proxy", "Field is required");
    return;
  }
  for (const char* id : {"template_text", "template_binary"}) {
    const std::string& t = self[id].text;
    const bool binary = std::string_view(id) == "template_binary";
    const char* problem = nullptr;
    if (t.empty()) {
      problem = "Field is required";
    } else if (!HasAny(t, {"@@PhoneNumber@@"})) {
      problem = "Template must contain @@PhoneNumber@@ parameter!";
    } else if (!HasAny(t, {"@@Text@@", "@@Data@@", "@@DataBin@@"})) {
      problem = "Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!";
    } else if (binary && !HasAny(t, {"@@UDH@@", "@@UDHBin@@", "@@DataBin@@"})) {
      problem = "Template must contain @@UDH@@ or @@UDHBin@@ parameter!";
    }
    if (problem) {
      program_.Refuse(*this, id, problem);
      return;
    }
  }
  std::optional<long> threads_typed;
  if (!program_.ReadNumber(*this, "threads", kThreadsRule, &threads_typed)) return;
  if (!Test(host, port)) return;
  const LinkSection section(program_.ini_path, name);
  const std::string sender = self["sender"].text;
  const long threads = threads_typed.value_or(0);
  std::string out = name;
  AppendIfChanged(out, section, "UserName", self["user"].text);
  AppendIfChanged(out, section, "Password", self["password"].text);
  AppendIfChanged(out, section, "TemplateText", self["template_text"].text);
  AppendIfChanged(out, section, "TemplateBinary", self["template_binary"].text);
  AppendIfChanged(out, section, "ServerType", self["server_type"].SelectedText());
  AppendIfChanged(out, section, "HTTPUseAuth", self["auth"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "SenderAddress", sender);
  AppendIfChanged(out, section, "SenderAddressOverride",
                  sender.empty() || self["sender_override"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "UseSSL", self["use_ssl"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "RemovePlus", self["remove_plus"].checked ? "Yes" : "");
  AppendIfChanged(out, section, "SendLongMessage", self["long"].checked ? "Yes" : "");
  AppendIfChanged(out, section, "HTTPProxy", self["use_proxy"].checked ? self["proxy"].text : "");
  AppendIfChanged(out, section, "ThreadCount", std::to_string(threads ? threads : 1));
  AppendRouteSettings(out, section, *this);
  if (out.size() >= kLinkEntryMax || out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    program_.Box("The settings of this connection are too long or hold line breaks.", Icon::kError);
    return;
  }
  buffer_ = out;
  End(1);
}

}  // namespace gorvan
