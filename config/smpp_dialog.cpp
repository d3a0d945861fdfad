#include "config/smpp_dialog.h"

#include "config/link_common.h"
#include "config/mms_settings_dialog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "core/gateway_service.h"
#include "core/link_section_name.h"
#include "core/socket_close.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "links/smpp_link.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/sulmo/sulmo_api.h"

namespace gorvan {

const char* const kSmppAdvancedKeys[17] = {
    "WDPAdaptation", "UseTLV",   "EMSServiceType", "ReceiveSingleConnection", "GSMPack", "LongSMSAlt",
    "SourceTON",     "SourceNPI", "DestTON",       "DestNPI",  "BindTON",     "BindNPI",   "KeepAlive",
    "SenderPort",    "ReceiverPort", "SMSCCharset", "WindowSize"};

namespace {

constexpr const char* kPrefix = "SMPP - ";
constexpr size_t kEntryMax = kLinkEntryMax;
constexpr int kBindTransmitter = 2;
constexpr int kBindReceiver = 1;
constexpr int kBindTransceiver = 9;

}  // namespace

SmppDialog::SmppDialog(ConfigProgram& program, SmppTestOps ops, std::string buffer,
                       std::vector<std::string> entries)
    : Dialog(*program.host, "SMPP Connection"),
      program_(program),
      ops_(std::move(ops)),
      buffer_(std::move(buffer)),
      entries_(std::move(entries)) {
  auto& version = Add(ControlKind::kList, "version", "SMPP Version:");
  version.items = {"v3.3", "v3.4"};
  version.style = platform::ui::ListStyle::kRadio;
  Add(ControlKind::kText, "host", "Server Host Name:").max_length = 150;
  Add(ControlKind::kText, "port", "Server Port:");
  Add(ControlKind::kCheck, "use_ssl", "Use SSL/TLS");
  Add(ControlKind::kText, "user", "User Name:");
  Add(ControlKind::kPassword, "password", "Password:");
  Add(ControlKind::kText, "address_range", "Address Range:");
  Add(ControlKind::kText, "system_type", "System Type:");
  Add(ControlKind::kText, "sender", "Sender Address:");
  Add(ControlKind::kCheck, "sender_override", "Allow Sender Address Override");
  Add(ControlKind::kCheck, "receive", "Receive SMS Messages");
  Add(ControlKind::kList, "route_local", "Route SMS to Local User:");
  Add(ControlKind::kCheck, "receive_mms", "Receive MMS Messages");
  Add(ControlKind::kButton, "mms_settings", "MMS Settings");
  AddRouteControls(*this);
  Add(ControlKind::kButton, "advanced", "Advanced Settings");
  Group("server.group", {"version", "host", "port", "use_ssl"}, "SMPP Server");
  Group("login.group", {"user", "password", "address_range", "system_type"}, "Log-in");
  Group("sender.group", {"sender", "sender_override"}, "Sender");
  Group("receive.group", {"receive", "route_local", "receive_mms", "mms_settings"}, "Receiving");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

std::string SmppDialog::Value(const std::string& pending, const std::string& name, const char* key) const {
  std::string v;
  if (FindPendingValue(&pending, key, v)) return v;
  return program_.Get(gw::LinkNameToSectionName(name), key, "", kEntryMax);
}

std::string SmppDialog::Advanced(const char* key) const {
  std::string v;
  if (FindPendingValue(&advanced_, key, v)) return v;
  return opened_name_.empty() ? std::string()
                              : program_.Get(gw::LinkNameToSectionName(opened_name_), key, "", kEntryMax);
}

void SmppDialog::OnInit() {
  auto& self = *this;
  FillRouteLocal(*this);
  auto& accounts = self["route_local"];
  self["use_ssl"].visible = program_.ssl_available;
  self["version"].SelectOnly(1);
  self["any_traffic"].checked = true;
  self["sender_override"].checked = true;
  self["sender_override"].enabled = false;
  if (TakeTestPrefix(buffer_)) test_ = true;
  if (StartsNoCase(buffer_, kPrefix)) {
    size_t tab = buffer_.find('\t');
    const std::string name = buffer_.substr(0, tab);
    const std::string pending = tab == std::string::npos ? std::string() : buffer_.substr(tab);
    opened_name_ = name;
    std::string host;
    int port = 0;
    gw::SplitHostPort(std::string_view(name).substr(7), host, port);
    self["host"].text = host;
    if (port > 0) self["port"].text = std::to_string(port);
    if (Value(pending, name, "SMPPVersion") == "v3.3") self["version"].SelectOnly(0);
    if (program_.ssl_available) self["use_ssl"].checked = IsTrueSettingConfig(Value(pending, name, "UseSSL"));
    self["user"].text = Value(pending, name, "UserName");
    self["password"].text = Value(pending, name, "Password");
    self["address_range"].text = Value(pending, name, "AddressRange");
    self["receive"].checked = IsTrueSettingConfig(Value(pending, name, "Receive"));
    std::string local = Value(pending, name, "RouteLocal");
    if (!local.empty()) {
      size_t at = accounts.FindItem(local);
      if (at != Control::npos) accounts.SelectOnly(at);
    }
    self["receive_mms"].checked = IsTrueSettingConfig(Value(pending, name, "ReceiveMMS"));
    self["system_type"].text = Value(pending, name, "SystemType");
    self["sender"].text = Value(pending, name, "SenderAddress");
    if (!self["sender"].text.empty()) {
      self["sender_override"].enabled = true;
      self["sender_override"].checked = IsTrueSettingConfig(Value(pending, name, "SenderAddressOverride"));
    }
    LoadRoutes(*this, [&](const std::string& key) { return Value(pending, name, key.c_str()); });
    advanced_ = name;
    for (const char* key : kSmppAdvancedKeys) {
      std::string v;
      if (FindPendingValue(&pending, key, v)) advanced_ += "\t" + std::string(key) + "=" + v;
    }
  } else {
    advanced_ = "\tLongSMSAlt=Yes";
  }
  UpdateEnabling();
  if (test_) OnOk();
}

void SmppDialog::UpdateEnabling() {
  auto& self = *this;
  const bool receive = self["receive"].checked;
  self["route_local"].enabled = receive;
  self["receive_mms"].enabled = receive;
  self["mms_settings"].enabled = receive && self["receive_mms"].checked;
  self["sender_override"].enabled = !self["sender"].text.empty();
}

void SmppDialog::OnDialogEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kChanged && id == "sender") {
    if (self["sender"].text.empty()) self["sender_override"].checked = true;
    UpdateEnabling();
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "receive" || id == "receive_mms") UpdateEnabling();
  if (id == "mms_settings") ShowMmsSettingsDialog(program_, opened_name_);
  if (id == "route_add" || id == "route_remove") RouteButton(*this, program_, id);
  if (id == "advanced") {
    SmppAdvancedDialog d(program_, advanced_);
    if (host().RunDialog(d) == 1) advanced_ = d.text();
  }
}

bool SmppDialog::TestOne(const std::string& host, int port, const std::string& port_setting,
                         bool receiver, bool transceiver) {
  // The ports as the link reads them: local 0 binds no port, remote 0
  // connects to the link's.
  uint16_t local = 0, remote = 0;
  gw::ParsePortPair(port_setting, local, remote);
  const int connect_port = remote ? static_cast<int>(remote) : port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    program_.Box("General socket error", Icon::kError);
    return false;
  }
  void* session = nullptr;
  auto finish = [&](bool ok) {
    if (session && program_.ssl && program_.ssl->sslFreeSession) program_.ssl->sslFreeSession(session);
    gw::CloseSocketGracefully(fd);
    return ok;
  };
  if (local) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(local));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      program_.Box(gw::StringPrintf(receiver ? "Unable to bind to local SMPP receiver port %u"
                                             : "Unable to bind to local SMPP sender port %u",
                                    local),
                   Icon::kError);
      return finish(false);
    }
  }
  if (!ops_.connect || ops_.connect(fd, host, connect_port) != 0) {
    program_.Box(gw::StringPrintf("Unable to connect to SMPP server at %s:%u", host.c_str(),
                                  static_cast<unsigned>(connect_port)),
                 Icon::kError);
    return finish(false);
  }
  if (program_.ssl_available && (*this)["use_ssl"].checked && program_.ssl && program_.ssl->sslInitSession) {
    char text[2048] = {};
    session = program_.ssl->sslInitSession(fd, text, sizeof text);
    if (!session) {
      program_.Box(gw::StringPrintf("Unable to negotiate SSL/TLS connection with SMPP server at %s:%u\r\n\r\n%s",
                                    host.c_str(), static_cast<unsigned>(connect_port), text),
                   Icon::kError);
      return finish(false);
    }
  }
  const int version = (*this)["version"].Selection() == 0 ? 0x33 : 0x34;
  const int command = receiver ? kBindReceiver : transceiver ? kBindTransceiver : kBindTransmitter;
  int status = ops_.bind ? ops_.bind(fd, session, version, command, (*this)["user"].text,
                                     (*this)["password"].text, (*this)["system_type"].text)
                         : -1;
  if (status != 0) {
    std::string why = ops_.error_text ? ops_.error_text(status) : std::string();
    program_.Box((receiver ? "Unable to login to SMPP server with specified parameters to receive messages.\r\n"
                           : "Unable to login to SMPP server with specified parameters.\r\n") +
                     why,
                 Icon::kError);
    return finish(false);
  }
  if (ops_.unbind) ops_.unbind(fd, session, version);
  return finish(true);
}

bool SmppDialog::RunTest(const std::string& host, int port, bool transceiver, bool receive_only) {
  // The bind takes its address range from [SMPP]; the entered one is put
  // there for the test and the earlier value restored afterwards.
  const std::string range = (*this)["address_range"].text;
  const std::string before = program_.Get("SMPP", "AddressRange", "\x01", kEntryMax);
  if (!range.empty() && !program_.Write("SMPP", "AddressRange", range)) return false;
  platform::ui::BusyScope busy(Form::host());
  bool ok = true;
  if (!receive_only) ok = TestOne(host, port, Advanced("SenderPort"), false, transceiver);
  if (ok && (*this)["receive"].checked && !transceiver) {
    ok = TestOne(host, port, Advanced("ReceiverPort"), true, false);
  }
  if (!range.empty()) {
    program_.Write("SMPP", "AddressRange",
                   before == "\x01" ? std::nullopt : std::optional<std::string_view>(before));
  }
  return ok;
}

void SmppDialog::OnOk() {
  auto& self = *this;
  std::string host;
  unsigned port = 0;
  if (!CheckLinkAddress(*this, program_, host, port)) return;
  std::string name = UniqueLinkName(kPrefix, host, port, opened_name_, entries_);
  const bool transceiver = IsTrueSettingConfig(Advanced("ReceiveSingleConnection"));
  const bool receive = self["receive"].checked;
  const bool receive_only = !transceiver && receive && !self["any_traffic"].checked && self["routes"].items.empty();

  bool test = true;
  bool restart = false;
  if (gw::IsGatewayServiceActive(program_.service) == 1 && !(opened_name_.empty() && !test_)) {
    if (program_.Box("Gateway service is active.  Do you wish to temporarily stop the service to test "
                     "the SMSC connection?",
                     Icon::kQuestion, Buttons::kYesNo) == Answer::kYes) {
      platform::ui::BusyScope busy(Form::host());
      gw::StopGatewayService(program_.ServiceWithBoxes());
      restart = true;
    } else {
      test = false;
    }
  }
  bool passed = !test || RunTest(host, static_cast<int>(port), transceiver, receive_only);
  if (restart) {
    platform::ui::BusyScope busy(Form::host());
    gw::StartGatewayService(program_.ServiceWithBoxes());
  }
  if (!passed) return;
  if (test) program_.Box("SMPP Connection OK", Icon::kInformation);

  const LinkSection section(program_.ini_path, name);
  std::string out = name;
  const std::string sender = self["sender"].text;
  const std::string local = self["route_local"].SelectedText();
  AppendIfChanged(out, section, "SMPPVersion", self["version"].Selection() == 0 ? "v3.3" : "v3.4");
  AppendIfChanged(out, section, "UserName", self["user"].text);
  AppendIfChanged(out, section, "Password", self["password"].text);
  AppendIfChanged(out, section, "AddressRange", self["address_range"].text);
  AppendIfChanged(out, section, "SystemType", self["system_type"].text);
  AppendIfChanged(out, section, "SenderAddress", sender);
  AppendIfChanged(out, section, "SenderAddressOverride",
                  sender.empty() || self["sender_override"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "Receive", receive ? "Yes" : "No");
  AppendIfChanged(out, section, "RouteLocal", receive && local != kDisabled ? local : "");
  AppendIfChanged(out, section, "ReceiveMMS", receive && self["receive_mms"].checked ? "Yes" : "No");
  AppendIfChanged(out, section, "UseSSL", self["use_ssl"].checked ? "Yes" : "No");
  AppendRouteSettings(out, section, *this);
  if (size_t tab = advanced_.find('\t'); tab != std::string::npos) out += advanced_.substr(tab);
  if (out.size() >= kEntryMax || out.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    program_.Box("The settings of this connection are too long or hold line breaks.", Icon::kError);
    return;
  }
  buffer_ = out;
  End(1);
}

// ---- Advanced ----

namespace {

struct AdvancedCheck {
  const char* key;
  const char* id;
  const char* label;
};
constexpr AdvancedCheck kAdvancedChecks[] = {
    {"WDPAdaptation", "wdp", "Use WDP Adaptation for WAP Push and MMS Notifications (required for CDMA)"},
    {"UseTLV", "tlv", "Use TLV parameters for port numbers and segmentation"},
    {"ReceiveSingleConnection", "transceiver",
     "Send and Receive Messages over the same connection (SMPP Transceiver)"},
    {"GSMPack", "gsm_pack", "Encode text messages with 7-bit packed encoding"},
};
struct AdvancedText {
  const char* key;
  const char* id;
  const char* label;
};
constexpr AdvancedText kAdvancedTexts[] = {
    {"SourceTON", "source_ton", "Source TON:"}, {"SourceNPI", "source_npi", "Source NPI:"},
    {"DestTON", "dest_ton", "Dest TON:"},       {"DestNPI", "dest_npi", "Dest NPI:"},
    {"BindTON", "bind_ton", "Bind TON:"},       {"BindNPI", "bind_npi", "Bind NPI:"},
    {"KeepAlive", "keep_alive", "Keep-alive interval:"},
    {"SenderPort", "sender_port", "Sender or Transceiver Port:"},
    {"ReceiverPort", "receiver_port", "Receiver Port:"},
};
constexpr const char* kCharsets[][2] = {{"Default", ""}, {"IA5 (GSM)", "IA5"}, {"iso-8859-1 (Latin)", "iso-8859-1"}};
constexpr platform::ui::NumberRule kTonNpiRule{0, 255};
constexpr platform::ui::NumberRule kWindowRule{1, 100000, true};

// A "local[:remote]" port field: what the link reads as its ports (empty,
// or one or two ports; a local port 0 binds none, a remote port 0 is the
// link's own).
bool CheckPortPair(platform::ui::Form& form, const ConfigProgram& program, const char* id) {
  uint16_t local = 0, remote = 0;
  if (gw::ParsePortPair(form[id].text, local, remote)) return true;
  return program.Refuse(form, id,
                        "Invalid Port Number (a local port, or local:remote; 0 to 65535, a local "
                        "port of 0 for any)");
}

}  // namespace

SmppAdvancedDialog::SmppAdvancedDialog(const ConfigProgram& program, std::string text)
    : Dialog(*program.host, "Advanced Settings"), program_(program), text_(std::move(text)) {
  for (const auto& c : kAdvancedChecks) Add(ControlKind::kCheck, c.id, c.label);
  Add(ControlKind::kCheck, "ems", "Use WEMT teleservice (CDMA) for EMS Messages");
  Add(ControlKind::kText, "service_type", "Service Type:");
  Add(ControlKind::kCheck, "long_packed", "Encode long text messages with 7-bit packed encoding");
  for (const auto& t : kAdvancedTexts) Add(ControlKind::kText, t.id, t.label);
  Add(ControlKind::kList, "charset", "SMSC Character Set:");
  Add(ControlKind::kCheck, "async", "Enable SMPP Async Mode (windowing)");
  Add(ControlKind::kText, "window", "Window Size (packets):");
  Group("ton.group", {"source_ton", "source_npi", "dest_ton", "dest_npi", "bind_ton", "bind_npi"},
        "Custom TON + NPI Settings (leave blank for defaults)");
  Group("connection.group", {"keep_alive", "sender_port", "receiver_port", "async", "window"},
        "Connection");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void SmppAdvancedDialog::OnInit() {
  auto& self = *this;
  for (const auto& c : kCharsets) self["charset"].items.push_back(c[0]);
  self["charset"].SelectOnly(0);
  self["long_packed"].checked = false;
  size_t tab = text_.find('\t');
  const std::string name = text_.substr(0, tab);
  const std::string pending = tab == std::string::npos ? std::string() : text_.substr(tab);
  const bool is_link = StartsNoCase(name, kPrefix);
  auto value = [&](const char* key) {
    std::string v;
    if (FindPendingValue(&pending, key, v)) return v;
    return is_link ? program_.Get(gw::LinkNameToSectionName(name), key, "", kEntryMax) : std::string();
  };
  for (const auto& c : kAdvancedChecks) self[c.id].checked = IsTrueSettingConfig(value(c.key));
  std::string ems = value("EMSServiceType");
  self["ems"].checked = !ems.empty();
  self["service_type"].text = ems.empty() ? "WEMT" : ems;
  self["long_packed"].checked = !IsTrueSettingConfig(value("LongSMSAlt"));
  for (const auto& t : kAdvancedTexts) self[t.id].text = value(t.key);
  if (self["keep_alive"].text.empty()) self["keep_alive"].text = "58";
  std::string charset = value("SMSCCharset");
  for (size_t i = 0; i < std::size(kCharsets); ++i) {
    if (!charset.empty() && platform::EqualsNoCase(charset, kCharsets[i][1])) self["charset"].SelectOnly(i);
  }
  unsigned window = ParseNumberField(value("WindowSize"));
  self["async"].checked = window != 0;
  self["window"].text = window ? std::to_string(window) : std::string();
  text_ = name;
  UpdateEnabling();
}

void SmppAdvancedDialog::UpdateEnabling() {
  auto& self = *this;
  self["service_type"].enabled = self["ems"].checked;
  self["window"].enabled = self["async"].checked;
}

void SmppAdvancedDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event != Event::kClicked) return;
  if (id == "async" && (*this)["async"].checked && ParseNumberField((*this)["window"].text) == 0) {
    (*this)["window"].text = "5";
  }
  UpdateEnabling();
}

void SmppAdvancedDialog::OnOk() {
  auto& self = *this;
  if (!FieldsClean(*this, program_)) return;
  // Numbers are kept as typed without the blanks and leading zeros.
  auto number = [&](const char* id, const platform::ui::NumberRule& rule) {
    std::optional<long> v;
    if (!program_.ReadNumber(*this, id, rule, &v)) return false;
    self[id].text = v ? std::to_string(*v) : std::string();
    return true;
  };
  for (const char* id :
       {"source_ton", "source_npi", "dest_ton", "dest_npi", "bind_ton", "bind_npi"}) {
    if (!number(id, kTonNpiRule)) return;
  }
  if (!number("keep_alive", kKeepAliveRule)) return;
  if (!CheckPortPair(*this, program_, "sender_port") ||
      !CheckPortPair(*this, program_, "receiver_port"))
    return;
  if (self["async"].checked && !number("window", kWindowRule)) return;
  const bool is_link = StartsNoCase(text_, kPrefix);
  const LinkSection section = is_link ? LinkSection(program_.ini_path, text_) : LinkSection();
  auto yes_or_empty = [&](const char* id) { return self[id].checked ? "Yes" : ""; };
  std::string out = text_;
  AppendIfChanged(out, section, "WDPAdaptation", yes_or_empty("wdp"));
  AppendIfChanged(out, section, "UseTLV", yes_or_empty("tlv"));
  AppendIfChanged(out, section, "EMSServiceType", self["ems"].checked ? self["service_type"].text : "");
  AppendIfChanged(out, section, "ReceiveSingleConnection", yes_or_empty("transceiver"));
  AppendIfChanged(out, section, "GSMPack", yes_or_empty("gsm_pack"));
  AppendIfChanged(out, section, "LongSMSAlt", self["long_packed"].checked ? "No" : "Yes");
  for (const auto& t : kAdvancedTexts) {
    AppendIfChanged(out, section, t.key, self[t.id].text, std::string_view(t.key) == "KeepAlive" ? "58" : "");
  }
  size_t cs = self["charset"].Selection();
  AppendIfChanged(out, section, "SMSCCharset", kCharsets[cs < std::size(kCharsets) ? cs : 0][1]);
  unsigned window = ParseNumberField(self["window"].text);
  AppendIfChanged(out, section, "WindowSize", self["async"].checked && window ? std::to_string(window) : "");
  text_ = out;
  End(1);
}

}  // namespace gorvan
