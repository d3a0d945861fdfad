#include "accounts/relay_config_route.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "accounts/relay_accounts.h"
#include "accounts/relay_config_vasp.h"
#include "core/connect_to_host.h"
#include "core/ini.h"
#include "core/library_binding.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/ui/operator_lookup.h"
#include "wsp/varsk_api.h"

namespace gw::accounts {

namespace {

constexpr size_t kRecipientsMax = 32767;
constexpr size_t kSmsTextMax = 1024;
constexpr size_t kSmsLengthMax = 160;
// "Max Connections" of a route: 0 and 1 are one connection.
constexpr platform::ui::NumberRule kRouteThreadsRule{0, 1000};

enum Protocol : size_t { kMm7, kMm4, kMm1, kEaif, kDirect, kWapPush, kSms, kBlock, kProtocolCount };
const std::vector<std::string> kProtocolOptions = {"MM7",
                                                   "MM4 (SMTP)",
                                                   "MM1",
                                                   "EAIF",
                                                   "Direct Delivery (internal PLENKO)",
                                                   "Convert to Multimedia WAP Push",
                                                   "Convert to SMS with Web Link",
                                                   "Block/Reject Message"};
const std::array<const char*, kProtocolCount> kProtocolValues = {
    "MM7", "MM4", "MM1", "EAIF", "Direct", "WAPPush", "SMS", "BlockMessage"};
enum Variation : size_t { kStandard, kEricsson, kLogica, kAnnyWay, kPhp };
const std::vector<std::string> kVariations = {"None - Use Standard MM7", "Ericsson",
                                              "LogicaCMG - PAP", "AnnyWay",
                                              "PHP Multipart File Upload"};
const std::vector<std::string> kConnectionTypes = {"Default", "To VASP (deliver format)",
                                                   "To PLENKO (submit format)"};
const std::vector<std::string> kMessageFormats = {"MM4", "Generic E-Mail"};
constexpr const char* kNoModem = "(none)";
// The network connection group of MM1 routes, the tick box aside.
const std::initializer_list<std::string_view> kDialGroup = {
    "dial_connection", "wap_gateway", "modem",        "apn",
    "apn_login",       "apn_password", "embed_sender", "test_connection"};

bool BeginsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}
// Replaces every occurrence of placeholder (any case), the search going on
// behind each inserted value.
void ReplaceAllNoCase(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = FindTextNoCase(std::string_view(text).substr(from), placeholder);
    if (at == std::string::npos || placeholder.empty()) return;
    text.replace(from + at, placeholder.size(), value);
    from += at + value.size();
    if (text.size() > kSmsTextMax) text.resize(kSmsTextMax);
  }
}

std::optional<std::string> TextOrDelete(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}
std::optional<std::string> YesOrDelete(bool yes) {
  if (!yes) return std::nullopt;
  return std::string("Yes");
}

}  // namespace

std::optional<std::string> CanonicalDottedAddress(std::string_view text) {
  std::string out;
  unsigned parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    out += std::to_string(value);
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    out += '.';
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool IsGsmText(std::string_view text) {
  static const std::array<bool, 256> allowed = [] {
    std::array<bool, 256> a{};
    a['\n'] = a['\r'] = true;
    for (int c = 0x20; c <= 0x5D; ++c) a[c] = true;
    a[0x5F] = true;
    for (int c = 0x61; c <= 0x7E; ++c) a[c] = true;
    for (int c : {0x80, 0xA1, 0xA3, 0xA4, 0xA5, 0xA7, 0xBF, 0xC4, 0xC5, 0xC6,
                  0xC7, 0xC9, 0xD1, 0xD6, 0xD8, 0xDC, 0xDF, 0xE0, 0xE4, 0xE5,
                  0xE6, 0xE8, 0xE9, 0xEC, 0xF1, 0xF2, 0xF6, 0xF8, 0xF9, 0xFC}) {
      a[c] = true;
    }
    return a;
  }();
  for (unsigned char c : text) {
    if (!allowed[c]) return false;
  }
  return true;
}

ServerAddress ParseServerAddress(std::string_view server, unsigned default_port) {
  ServerAddress a;
  std::string_view s = server;
  if (StartsWithNoCase(s, "http://")) {
    s.remove_prefix(7);
  } else if (StartsWithNoCase(s, "https://")) {
    s.remove_prefix(8);
    a.tls = true;
  }
  a.port = a.tls ? 443 : default_port;
  s = s.substr(0, s.find('/'));
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon + 1 < s.size() && s[colon + 1] >= '0' &&
      s[colon + 1] <= '9') {
    a.port = ParseNumberField(s.substr(colon + 1));
  }
  a.host = std::string(s.substr(0, colon));
  return a;
}

std::string TestServerConnection(const RelayConfigContext& context, const ServerAddress& server) {
  const std::string unable =
      "Unable to connect to server " + server.host + ":" + std::to_string(server.port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "General socket error";
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const std::string ip = context.Get("IPAddress");
  auto parsed = platform::ParseIPv4(ip);
  if (parsed && platform::IsLocalAddress(ip)) local.sin_addr.s_addr = *parsed;
  std::string error;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || server.port == 0 ||
      server.port > 65535 || ConnectToHost(fd, server.host, static_cast<int>(server.port)) != 0) {
    error = unable;
  } else if (server.tls) {
    const SslLibrary& ssl = LoadSslLibrary();
    if (ssl.available && ssl.sslInitSession && ssl.sslFreeSession) {
      char message[512] = {};
      void* session = ssl.sslInitSession(fd, message, sizeof message);
      if (!session) {
        error = "Unable to negotiate SSL/TLS connection with server " + server.host + ":" +
                std::to_string(server.port) + "\r\n\r\n" + message;
      } else {
        ssl.sslFreeSession(session);
      }
    }
  }
  ::close(fd);
  return error;
}

RouteDialog::RouteDialog(platform::ui::Host& host, const RelayConfigContext& context,
                         RecordBytes record, IndexFile* store,
                         std::function<std::string(const ServerAddress&)> server_test,
                         std::optional<RouteWspOps> wsp)
    : Dialog(host, "MMS Outbound Routing"),
      context_(context),
      original_(record),
      record_(std::move(record)),
      store_(store),
      server_test_(std::move(server_test)),
      wsp_(wsp ? std::move(*wsp) : WspDialOpsFromLibrary()) {
  original_.resize(VASP_ROUTE_RECORD_SIZE);
  record_.resize(VASP_ROUTE_RECORD_SIZE);
  Add(ControlKind::kText, "name", "Account Name:").max_length = vasp_route::kName.size - 1;
  Add(ControlKind::kText, "description", "Account Description:").max_length =
      vasp_route::kDescription.size - 1;
  Add(ControlKind::kText, "sender", "Default Sender Address:");
  Add(ControlKind::kCheck, "override", "Allow Sender Address Override");
  Add(ControlKind::kMultiLineText, "recipients",
      "Route messages to this account for recipient phone number(s):")
      .max_length = kRecipientsMax;
  Add(ControlKind::kList, "protocol", "Route messages to VASP via:").items = kProtocolOptions;
  Add(ControlKind::kText, "server", "Server Address:");
  Add(ControlKind::kText, "user", "Login Name:");
  Add(ControlKind::kPassword, "password", "Password:");
  Add(ControlKind::kText, "threads", "Max Connections:");
  Add(ControlKind::kText, "vasp_id", "VASP ID:");
  Add(ControlKind::kText, "vas_id", "VAS ID:");
  Add(ControlKind::kText, "service_code", "Service Code:");
  Add(ControlKind::kList, "schema", "MM7 Schema:");
  Add(ControlKind::kList, "variation", "Non-Standard MM7 Variations:").items = kVariations;
  Add(ControlKind::kCheck, "strip", "Remove White Space from MM7 XML");
  Add(ControlKind::kList, "version", "3GPP MMS Version:");
  Add(ControlKind::kList, "connection", "Connection Type:").items = kConnectionTypes;
  Add(ControlKind::kCheck, "reverse", "Use Reverse Charging");
  Add(ControlKind::kText, "domain", "E-Mail Domain:");
  Add(ControlKind::kList, "format", "Message Format:").items = kMessageFormats;
  Add(ControlKind::kCheck, "use_dial", "Use Specific Network Connection (GPRS Modem)");
  Add(ControlKind::kList, "dial_connection", "Network Connection:");
  Add(ControlKind::kText, "wap_gateway", "WAP Gateway IP Address:");
  Add(ControlKind::kList, "modem", "Modem Used:");
  Add(ControlKind::kText, "apn", "GPRS APN:");
  Add(ControlKind::kText, "apn_login", "Login Name:");
  Add(ControlKind::kPassword, "apn_password", "Password:");
  Add(ControlKind::kCheck, "embed_sender", "Embed Original Sender in Subject Header");
  Add(ControlKind::kButton, "test_connection", "Test Connection");
  Add(ControlKind::kButton, "lookup", "&Lookup Operator Settings");
  Add(ControlKind::kText, "local_port", "Local Server Port:");
  Add(ControlKind::kText, "local_url", "Local Server URL:");
  Add(ControlKind::kMultiLineText, "sms_text", "SMS Message Text:");
  Add(ControlKind::kCheck, "use_mms_sender", "Use MMS Sender as SMS Sender");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

std::string RouteDialog::ServerHost() const {
  return RelayHostNameOrMachine(context_.Get("HostName"));
}

std::string RouteDialog::GeneratedUrl(const std::string& port) const {
  std::string url = "http://" + ServerHost();
  if (!port.empty() && port != "80") url += ":" + port;
  return url;
}

void RouteDialog::OnInit() {
  auto& self = *this;
  operators_ = platform::ui::OperatorSettingsAvailable();
  const std::string name = GetTextField(original_.data(), vasp_route::kName);
  const bool is_new = name.empty();
  const std::string ini = RouteDirectory(context_, name) + "VASP.INI";
  auto key = [&](const char* section, const char* k, const char* def = "") {
    return is_new ? std::string(def) : platform::GetProfileString(ini, section, k, def);
  };
  auto vasp = [&](const char* k, const char* def = "") { return key("VASP", k, def); };
  self["name"].text = name;
  self["description"].text = GetTextField(original_.data(), vasp_route::kDescription);
  if (!is_new) self["recipients"].text = context_.GetIn(kOutboundRoutingSection, name);
  self["sender"].text = vasp("SenderAddress");
  self["override"].checked = !IsTrueRelaySetting(vasp("ForceSenderAddress", "No"));
  self["server"].text = vasp("Server");
  self["user"].text = vasp("UserName");
  self["password"].text = vasp("Password");
  const long threads = ParseNumberField(vasp("ThreadCount"));
  self["threads"].text = std::to_string(threads > 0 ? threads : 1);
  self["vasp_id"].text = vasp("VASPID");
  self["vas_id"].text = vasp("VASID");
  self["service_code"].text = vasp("ServiceCode");
  self["domain"].text = vasp("Domain");
  self["strip"].checked = IsTrueRelaySetting(vasp("StripWhiteSpace", "No"));
  self["reverse"].checked = IsTrueRelaySetting(vasp("ReverseCharging", "No"));
  self["connection"].SelectOnly(IsTrueRelaySetting(vasp("mm7DeliverReq", "No"))  ? 1
                                : IsTrueRelaySetting(vasp("mm7SubmitReq", "No")) ? 2
                                                                                 : 0);
  self["format"].SelectOnly(platform::EqualsNoCase(vasp("MessageFormat", "MM4"), "Generic") ? 1
                                                                                            : 0);

  SelectVersionAndSchema(
      self["version"], self["schema"], vasp("MM7Version", kDefaultMm7Version),
      vasp("MM7Schema", (std::string(kMm7SchemaBase) + kDefaultMm7Schema).c_str()));

  size_t variation = kStandard;
  if (IsTrueRelaySetting(vasp("AnnyWay", "No"))) {
    variation = kAnnyWay;
  } else if (IsTrueRelaySetting(vasp("LogicaCMG", "No"))) {
    variation = kLogica;
  } else if (IsTrueRelaySetting(vasp("PHPMultipartPost", "No"))) {
    variation = kPhp;
  }
  if (!is_new) {
    const std::string protocol = vasp("Protocol");
    size_t option = kMm7;
    for (size_t i = 0; i < kProtocolCount; ++i) {
      if (platform::EqualsNoCase(protocol, kProtocolValues[i])) option = i;
    }
    if (platform::EqualsNoCase(protocol, "EricssonMM7")) variation = kEricsson;
    self["protocol"].SelectOnly(option);
  }
  self["variation"].SelectOnly(variation);

  const std::string port = key("MMSSMS", "ServerPort");
  self["local_port"].text = port;
  std::string url = key("MMSSMS", "ServerURL");
  self["local_url"].text = url.empty() ? GeneratedUrl(port) : url;
  self["sms_text"].text = key("MMSSMS", "SMSText", kDefaultSmsText);
  if (self["sms_text"].text.empty()) self["sms_text"].text = kDefaultSmsText;
  self["use_mms_sender"].checked = IsTrueRelaySetting(key("MMSSMS", "UseMMSSender", "No"));

  // The network connection: modems from the gateway's settings, a
  // connection through each, and the stored connection.
  auto& modem = self["modem"];
  modem.items = {kNoModem};
  std::vector<std::string> modems =
      platform::GetProfileKeys(context_.gateway_ini_path, "Modem Devices");
  for (unsigned n = 1;; ++n) {
    const std::string v = platform::GetProfileString(context_.gateway_ini_path, "GORVAN",
                                                     "Modem" + std::to_string(n), "");
    if (v.empty()) break;
    if (BeginsWithNoCase(v, "COM") && v.find(':') != std::string::npos) modems.push_back(v);
  }
  for (const auto& m : modems) {
    if (modem.FindItem(m) == Control::npos) modem.items.push_back(m);
  }
  modem.SelectOnly(0);
  auto& connection = self["dial_connection"];
  if (wsp_.loaded()) {
    if (wsp_.connections) {
      for (auto& c : wsp_.connections()) connection.AddItem(c);
    }
    for (size_t i = 1; i < modem.items.size(); ++i) {
      const std::string c = "Modem: " + modem.items[i];
      if (connection.FindItem(c) == Control::npos) connection.AddItem(c);
    }
  }
  self["use_dial"].checked = IsTrueRelaySetting(vasp("UseDial", "No"));
  self["wap_gateway"].text = vasp("WAPGatewayIP");
  self["apn"].text = vasp("APN");
  self["apn_login"].text = vasp("APNLogin");
  self["apn_password"].text = vasp("APNPass");
  self["embed_sender"].checked = IsTrueRelaySetting(vasp("EmbedSenderAddress", "No"));
  if (const std::string use = vasp("UseModem"); !use.empty()) {
    size_t at = modem.FindItem(use);
    if (at == Control::npos || modem.items[at] != use) at = modem.AddItem(use);
    modem.SelectOnly(at);
  }
  if (const std::string profile = vasp("DialUpProfile"); !profile.empty()) {
    size_t at = connection.FindItem(profile);
    if (at == Control::npos || connection.items[at] != profile) at = connection.AddItem(profile);
    connection.SelectOnly(at);
  }
  ShowForProtocol();
}

void RouteDialog::ShowForProtocol() {
  const size_t p = (*this)["protocol"].Selection();
  auto show = [this](std::initializer_list<std::string_view> ids, bool on) {
    Show(ids, on);
    Enable(ids, on);
  };
  show({"server"}, p == kMm7 || p == kMm4 || p == kMm1 || p == kEaif);
  show({"user", "password", "threads"}, p == kMm7 || p == kMm4 || p == kEaif);
  show({"vasp_id", "vas_id", "service_code", "schema", "variation", "strip"}, p == kMm7);
  show({"version"}, p == kMm7 || p == kMm4);
  show({"connection", "reverse"}, p == kMm7 || p == kEaif);
  show({"domain", "format"}, p == kMm4);
  const bool group = wsp_.loaded() && p == kMm1;
  show({"use_dial"}, group);
  show(kDialGroup, group && (*this)["use_dial"].checked);
  show({"lookup"}, p == kMm1 && operators_);
  if (group && (*this)["use_dial"].checked) {
    Enable({"apn"}, BeginsWithNoCase((*this)["dial_connection"].SelectedText(), "Modem:"));
  }
  show({"local_port", "local_url", "sms_text", "use_mms_sender"}, p == kSms);
}

void RouteDialog::OnDialogEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kSelected && id == "protocol") ShowForProtocol();
  if (id == "use_dial") ShowForProtocol();
  if (event == Event::kSelected && id == "dial_connection") OnConnectionChosen();
  if (event == Event::kClicked && id == "test_connection") TestConnection();
  if (event == Event::kClicked && id == "lookup") LookUpOperator();
  if (event == Event::kChanged && id == "local_port") {
    const std::string host = ServerHost();
    std::string_view url = self["local_url"].text;
    if (StartsWithNoCase(url, "http://")) url.remove_prefix(7);
    const bool generated = url.empty() || (StartsWithNoCase(url, host) &&
                                           (url.size() == host.size() || url[host.size()] == ':'));
    if (self["local_url"].text.empty() || generated) {
      self["local_url"].text = GeneratedUrl(self["local_port"].text);
    }
  }
}

void RouteDialog::OnOk() {
  auto& self = *this;
  auto refuse = [this](const std::string& text) { RelayBox(host(), text, Icon::kError); };
  for (const char* id : {"name", "description", "sender", "server", "user", "password", "vasp_id",
                         "vas_id", "service_code", "domain", "local_port", "local_url",
                         "wap_gateway", "apn", "apn_login", "apn_password"}) {
    if (RefuseLineBreak(*this, id)) return;
  }
  const std::string name = self["name"].text;
  const std::string old_name = GetTextField(original_.data(), vasp_route::kName);
  // 1. The name.
  if (name.empty()) return refuse("Field is required!");
  RecordBytes found(VASP_ROUTE_RECORD_SIZE);
  if (!platform::EqualsNoCase(name, old_name) && store_ &&
      IndexFileFindRecord(store_, name.c_str(), found.data())) {
    return refuse("User Account " + name + " is already defined.");
  }
  // 2. The protocol.
  const size_t p = self["protocol"].Selection();
  if (p == Control::npos || p >= kProtocolCount) {
    return refuse("Please define the protocol through which to route messages to this account");
  }
  // 3, 4. The server.
  const std::string& server = self["server"].text;
  if ((p == kMm7 || p == kMm4 || p == kMm1 || p == kEaif) && server.empty()) {
    return refuse(
        "To route messages to this account, you must define the server to which messages should "
        "be routed via the selected protocol.");
  }
  // An MM1 route through a WAP gateway reaches its server only over that
  // gateway: nothing to test from here.
  if (p == kMm7 || p == kMm4 || p == kEaif || (p == kMm1 && self["wap_gateway"].text.empty())) {
    const ServerAddress address = ParseServerAddress(server, p == kMm4 ? 25 : 80);
    std::string error;
    {
      platform::ui::BusyScope busy(host());
      error = server_test_ ? server_test_(address) : TestServerConnection(context_, address);
    }
    if (!error.empty()) return refuse(error);
  }
  // 5. The MM4 domain.
  if (p == kMm4 && self["domain"].text.empty()) {
    return refuse(
        "To route messages to this account via MM4, you must define a domain name to append to the "
        "telephone number to specify an e-mail address.");
  }
  const std::string dir = RouteDirectory(context_, old_name.empty() ? name : old_name);
  const std::string ini = dir + "VASP.INI";
  std::vector<SettingWrite> w;
  // 6. The SMS conversion.
  std::optional<long> threads;
  if ((p == kMm7 || p == kMm4 || p == kEaif) &&
      !ReadRelayNumber(*this, "threads", kRouteThreadsRule, &threads)) {
    return;
  }
  if (p == kSms) {
    std::optional<long> typed;
    platform::ui::NumberRule rule = platform::ui::kPortRule;
    rule.required = true;
    if (!ReadRelayNumber(*this, "local_port", rule, &typed)) return;
    const unsigned port = static_cast<unsigned>(*typed);
    struct Conflict {
      const std::string* file;
      const char* section;
      const char* key;
      const char* text;
    } conflicts[] = {
        {&context_.ini_path, kRelaySection, "WebPort", "'HTTP Port Number' on 'PLENKO' page"},
        {&context_.ini_path, kRelaySection, "WebPortSSL", "'HTTPS Port Number' on 'PLENKO' page"},
        {&context_.ini_path, kRelaySection, "SmtpPort", "'SMTP Port Number' on 'PLENKO' page"},
        {&context_.gateway_ini_path, "GORVAN", "WebPort",
         "'Port number for web interface' on 'Web' page"},
        {&context_.gateway_ini_path, "GORVAN", "WebPortSSL",
         "'SSL Port number for web interface' on 'Web' page"},
    };
    for (const auto& c : conflicts) {
      if (ParseNumberField(platform::GetProfileString(*c.file, c.section, c.key, "")) == port) {
        return refuse(std::string("Port Number conflicts with ") + c.text + " of configuration.");
      }
    }
    std::string text = self["sms_text"].text.empty() ? kDefaultSmsText : self["sms_text"].text;
    std::string sample = text;
    ReplaceAllNoCase(sample, "@@Server@@", self["local_url"].text);
    ReplaceAllNoCase(sample, "@@Code@@", "1234");
    if (sample.size() > kSmsTextMax) sample.resize(kSmsTextMax);
    if (sample.size() > kSmsLengthMax) return refuse("SMS Message text is too long");
    if (!IsGsmText(sample)) {
      return refuse(
          "SMS notification text can only contain standard GSM 7-bit characters.  Please restrict "
          "template to Latin/English characters.");
    }
    const std::string url = self["local_url"].text.empty() ? GeneratedUrl(std::to_string(port))
                                                           : self["local_url"].text;
    w.push_back({"MMSSMS", "ServerPort", std::to_string(port), ini});
    w.push_back({"MMSSMS", "ServerURL", url, ini});
    w.push_back(
        {"MMSSMS", "SMSText", text == kDefaultSmsText ? std::nullopt : std::optional(text), ini});
    w.push_back({"MMSSMS", "UseMMSSender", YesOrDelete(self["use_mms_sender"].checked), ini});
  }
  // 7. The recipients line, moved on a rename.
  w.insert(w.begin(), {kOutboundRoutingSection, name, TextOrDelete(self["recipients"].text), {}});
  if (!old_name.empty() && !platform::EqualsNoCase(old_name, name)) {
    w.insert(w.begin(), {kOutboundRoutingSection, old_name, std::nullopt, {}});
  }
  // 8. The route's settings.
  const bool mm7 = p == kMm7;
  const size_t variation = self["variation"].Selection();
  const size_t connection = self["connection"].Selection();
  auto vasp = [&](const char* key, std::optional<std::string> value) {
    w.push_back({"VASP", key, std::move(value), ini});
  };
  vasp("Protocol", mm7 && variation == kEricsson ? "EricssonMM7" : kProtocolValues[p]);
  vasp("Server", TextOrDelete(server));
  vasp("Domain", TextOrDelete(self["domain"].text));
  vasp("VASPID", TextOrDelete(self["vasp_id"].text));
  vasp("VASID", TextOrDelete(self["vas_id"].text));
  vasp("ServiceCode", TextOrDelete(self["service_code"].text));
  vasp("ReverseCharging", YesOrDelete(self["reverse"].checked));
  vasp("mm7DeliverReq", YesOrDelete(connection == 1));
  vasp("mm7SubmitReq", YesOrDelete(connection == 2));
  vasp("MessageFormat",
       self["format"].Selection() == 1 ? std::optional<std::string>("Generic") : std::nullopt);
  vasp("SenderAddress", TextOrDelete(self["sender"].text));
  vasp("ForceSenderAddress", YesOrDelete(!self["override"].checked));
  vasp("UserName", TextOrDelete(self["user"].text));
  vasp("Password", TextOrDelete(self["password"].text));
  vasp("ThreadCount",
       threads.value_or(0) >= 2 ? std::optional(std::to_string(*threads)) : std::nullopt);
  if (mm7 || p == kMm4) {
    const std::string v = self["version"].SelectedText();
    vasp("MM7Version", v == kDefaultMm7Version ? std::nullopt : TextOrDelete(v));
  }
  if (mm7) {
    std::optional<std::string> schema;
    if (SchemaSetting(self["schema"].SelectedText(), schema)) vasp("MM7Schema", schema);
    vasp("StripWhiteSpace", YesOrDelete(self["strip"].checked));
    vasp("AnnyWay", YesOrDelete(variation == kAnnyWay));
    vasp("LogicaCMG", YesOrDelete(variation == kLogica));
    vasp("PHPMultipartPost", YesOrDelete(variation == kPhp));
  }
  // The network connection, from the group's state whatever the protocol.
  // Without the library the connection cannot be used: it is switched off.
  const bool dial = wsp_.loaded() && self["use_dial"].checked;
  auto when_dial = [dial](const std::string& text) {
    return dial ? TextOrDelete(text) : std::nullopt;
  };
  std::string gateway = self["wap_gateway"].text;
  if (auto dotted = CanonicalDottedAddress(gateway)) gateway = *dotted;
  std::string modem = self["modem"].SelectedText();
  if (modem == kNoModem) modem.clear();
  for (const std::string& list_value : {self["dial_connection"].SelectedText(), modem}) {
    if (list_value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return refuse("The network connection cannot be saved: its name must not contain line "
                    "breaks.");
    }
  }
  vasp("UseDial", dial ? "Yes" : "No");
  vasp("WAPGatewayIP", when_dial(gateway));
  vasp("DialUpProfile", when_dial(self["dial_connection"].SelectedText()));
  vasp("UseModem", when_dial(modem));
  vasp("APN", when_dial(self["apn"].text));
  vasp("APNLogin", when_dial(self["apn_login"].text));
  vasp("APNPass", when_dial(self["apn_password"].text));
  vasp("EmbedSenderAddress", YesOrDelete(dial && self["embed_sender"].checked));
  platform::EnsureDirectory(context_.Directory() + "VASPOUT");
  platform::EnsureDirectory(dir);
  if (!WriteSettings(host(), context_, w)) return;
  // 9. A route for all recipients is meant to be the default one.
  if (!self["recipients"].text.empty() && self["recipients"].text[0] == '*' &&
      !platform::EqualsNoCase(context_.Get("DefaultOutboundRoute"), name)) {
    RelayBox(host(),
             "To specify this route as the default outbound route for MMS message delivery, please "
             "select this route as the \"Default Route\" on the next dialog.",
             Icon::kInformation);
  }
  // 10. The record.
  RecordBytes r(VASP_ROUTE_RECORD_SIZE, 0);
  SetTextField(r.data(), vasp_route::kName, name);
  SetTextField(r.data(), vasp_route::kDescription, self["description"].text);
  record_ = std::move(r);
  End(1);
}

void RouteDialog::OnConnectionChosen() {
  auto& self = *this;
  if (!wsp_.loaded()) return;
  const std::string c = self["dial_connection"].SelectedText();
  if (wsp_.user_password) {
    auto [user, password] = wsp_.user_password(c);
    if (!user.empty() || !password.empty()) {
      self["apn_login"].text = user;
      self["apn_password"].text = password;
    }
  }
  if (wsp_.modem_name) {
    const std::string m = wsp_.modem_name(c);
    if (size_t at = self["modem"].FindItem(m); !m.empty() && at != Control::npos) {
      self["modem"].SelectOnly(at);
    }
  }
  ShowForProtocol();
}

void RouteDialog::LookUpOperator() {
  if (platform::ui::LookUpOperatorInto(
          *this, {"apn", "apn_login", "apn_password", "wap_gateway", "server", "use_dial"})) {
    ShowForProtocol();
  }
}

void RouteDialog::TestConnection() {
  auto& self = *this;
  if (!wsp_.loaded()) return;
  auto box = [this](const std::string& text, Icon icon) { RelayBox(host(), text, icon); };
  const std::string connection = self["dial_connection"].SelectedText();
  if (connection.empty()) return box("Field is required!", Icon::kError);
  std::string gateway = self["wap_gateway"].text;
  if (gateway.empty()) return box("Field is required!", Icon::kError);
  if (BeginsWithNoCase(gateway, "http://")) gateway.erase(5, 2);
  if (auto dotted = CanonicalDottedAddress(gateway)) {
    gateway = *dotted;
    self["wap_gateway"].text = gateway;
  } else if (!BeginsWithNoCase(gateway, "http:") &&
             !(gateway.size() > 5 && CanonicalDottedAddress(gateway.substr(5)))) {
    return box("Invalid IP Address", Icon::kError);
  }
  const std::string apn = self["apn"].text;
  int result = -1;
  {
    platform::ui::BusyScope busy(host());
    void* held = nullptr;
    const std::string modem = self["modem"].SelectedText();
    if (!modem.empty() && modem != kNoModem) {
      held = wsp_.allocate(modem, 30000);
      if (!held) {
        return box("Unable to allocate modem, modem in use by TirzelSMS", Icon::kInformation);
      }
    }
    if (wsp_.cid_for_apn && !apn.empty() && BeginsWithNoCase(connection, "Modem: ")) {
      const std::string gprs_modem = connection.substr(7);
      int cid = wsp_.cid_for_apn(gprs_modem, apn, 0) & 0xFFFF;
      if (cid == 0) cid = wsp_.cid_for_apn(gprs_modem, apn, 1) & 0xFFFF;
      if (cid == 0) {
        box("Warning:  Modem is not responding to GPRS commands.  Testing will continue.",
            Icon::kWarning);
      } else if ((wsp_.cid_for_apn(gprs_modem, apn, 0) & 0xFFFF) != cid &&
                 wsp_.update_init_strings) {
        if (wsp_.update_init_strings(gprs_modem, apn) != 0) {
          if (RelayBox(host(),
                       "TirzelSMS has updated your modem driver settings to enable GPRS "
                       "connectivity.\r\n\r\nYour system must be rebooted to apply these "
                       "updates.\r\n\r\nDo you wish to reboot now?",
                       Icon::kQuestion, platform::ui::Buttons::kYesNo) ==
              platform::ui::Answer::kYes) {
            // The configuration pages do not restart the machine themselves.
            if (held) wsp_.release(held);
            return box("Please restart your system before continuing", Icon::kInformation);
          }
        } else {
          box("Warning:  Modem is not responding properly to GPRS commands.  Testing will "
              "continue.",
              Icon::kWarning);
        }
      }
    }
    result = wsp_.dial(connection, apn, self["apn_login"].text, self["apn_password"].text, gateway);
    if (result == 0) wsp_.hang_up(connection);
    if (held) wsp_.release(held);
  }
  if (result == 0) return box("Connection Test OK!", Icon::kInformation);
  if (result == 1) return box("Unable to connect to WAP Gateway", Icon::kError);
  std::string text = "Connection Failed";
  if (result >= 600 && result <= 799) {
    text += "\r\nRAS Error " + std::to_string(result) + "\r\n";
    if (wsp_.error_string) text += wsp_.error_string(static_cast<unsigned>(result));
  }
  box(text, Icon::kError);
}

RouteDialogRunner DefaultRouteDialogRunner() {
  return [](platform::ui::Host& host, const RelayConfigContext& context, RecordBytes& record,
            IndexFile* store) {
    RouteDialog dialog(host, context, record, store);
    if (host.RunDialog(dialog) != 1) return false;
    record = dialog.record();
    return true;
  };
}

}  // namespace gw::accounts
