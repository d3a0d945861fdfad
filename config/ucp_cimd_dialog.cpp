#include "config/ucp_cimd_dialog.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "config/link_common.h"
#include "config/mms_settings_dialog.h"
#include "core/gateway_service.h"
#include "core/link_section_name.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "platform/sulmo/sulmo_api.h"

namespace gorvan {

namespace {
}

UcpCimdDialog::UcpCimdDialog(ConfigProgram& program, bool cimd, LoginTestOps ops, std::string buffer,
                             std::vector<std::string> entries)
    : Dialog(*program.host, cimd ? "CIMD2 Connection" : "UCP/EMI Connection"),
      program_(program),
      cimd_(cimd),
      ops_(std::move(ops)),
      buffer_(std::move(buffer)),
      entries_(std::move(entries)) {
  Add(ControlKind::kText, "host", "Server Host Name:").max_length = 150;
  Add(ControlKind::kText, "port", "Server Port:");
  Add(ControlKind::kText, "user", "User Name:");
  Add(ControlKind::kPassword, "password", "Password:");
  if (!cimd) Add(ControlKind::kText, "local_port", "Local Port: (optional)");
  Add(ControlKind::kText, "sender", cimd ? "Sender Address: (optional)" : "Sender Address:");
  if (cimd) Add(ControlKind::kText, "sender_prefix", "Sender Address Prefix: (optional)");
  Add(ControlKind::kCheck, "sender_override", "Allow Sender Address Override");
  Add(ControlKind::kText, "keep_alive", "Keep-alive: seconds (blank=disable)");
  Add(ControlKind::kCheck, "receive", "Receive SMS Messages");
  if (!cimd) Add(ControlKind::kText, "receive_port", "Receive Port: (optional)");
  Add(ControlKind::kList, "route_local", "Route SMS to Local User:");
  Add(ControlKind::kCheck, "receive_mms", "Receive MMS Messages");
  Add(ControlKind::kButton, "mms_settings", "MMS Settings");
  AddRouteControls(*this);
  Group("server.group", {"host", "port"}, cimd ? "CIMD2 Server" : "UCP/EMI Server");
  Group("login.group", {"user", "password", "keep_alive"}, "Log-in");
  if (!cimd) Group("login.group", {"local_port"});
  Group("sender.group", {"sender", "sender_override"}, "Sender");
  if (cimd) Group("sender.group", {"sender_prefix"});
  Group("receive.group", {"receive", "route_local", "receive_mms", "mms_settings"}, "Receiving");
  if (!cimd) Group("receive.group", {"receive_port"});
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void UcpCimdDialog::OnInit() {
  auto& self = *this;
  if (!(cimd_ ? program_.cimd_bound : program_.ucp_bound)) {
    End(-1);
    return;
  }
  FillRouteLocal(*this);
  auto& accounts = self["route_local"];
  self["sender_override"].checked = true;
  self["sender_override"].enabled = false;
  if (TakeTestPrefix(buffer_)) test_ = true;
  const std::string prefix = cimd_ ? "CIMD - " : "UCP - ";
  if (StartsNoCase(buffer_, prefix)) {
    size_t tab = buffer_.find('\t');
    const std::string name = buffer_.substr(0, tab);
    const std::string pending = tab == std::string::npos ? std::string() : buffer_.substr(tab);
    opened_name_ = name;
    auto value = [&](const std::string& key) {
      std::string v;
      if (FindPendingValue(&pending, key, v)) return v;
      return program_.Get(gw::LinkNameToSectionName(name), key, "", kLinkEntryMax);
    };
    std::string host;
    int port = 0;
    gw::SplitHostPort(std::string_view(name).substr(prefix.size()), host, port);
    self["host"].text = host;
    if (port > 0) self["port"].text = std::to_string(port);
    self["user"].text = value("UserName");
    self["password"].text = value("Password");
    self["receive"].checked = IsTrueSettingConfig(value("Receive"));
    std::string local = value("RouteLocal");
    if (size_t at = accounts.FindItem(local); !local.empty() && at != platform::ui::Control::npos) {
      accounts.SelectOnly(at);
    }
    self["receive_mms"].checked = IsTrueSettingConfig(value("ReceiveMMS"));
    if (!cimd_) {
      self["receive_port"].text = value("ReceivePort");
      self["local_port"].text = value("LocalPort");
    } else {
      self["sender_prefix"].text = value("SenderPrefix");
    }
    self["keep_alive"].text = value("KeepAlive");
    self["sender"].text = value("SenderAddress");
    if (!self["sender"].text.empty()) {
      self["sender_override"].enabled = true;
      self["sender_override"].checked = IsTrueSettingConfig(value("SenderAddressOverride"));
    }
    LoadRoutes(*this, value);
  }
  UpdateEnabling();
  if (test_) OnOk();
}

void UcpCimdDialog::UpdateEnabling() {
  auto& self = *this;
  const bool receive = self["receive"].checked;
  self["route_local"].enabled = receive;
  self["receive_mms"].enabled = receive;
  if (auto* p = Find("receive_port")) p->enabled = receive;
  self["mms_settings"].enabled = receive && self["receive_mms"].checked;
}

void UcpCimdDialog::OnDialogEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kChanged && id == "sender") {
    self["sender_override"].enabled = !self["sender"].text.empty();
    if (self["sender"].text.empty()) self["sender_override"].checked = true;
  } else if (event == Event::kClicked) {
    if (id == "mms_settings") ShowMmsSettingsDialog(program_, opened_name_);
    UpdateEnabling();
    RouteButton(*this, program_, id);
  }
}

bool UcpCimdDialog::Test(const std::string& host, unsigned port, unsigned local_port) {
  const char* kind = cimd_ ? "CIMD" : "UCP";
  platform::ui::BusyScope busy(Form::host());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    program_.Box("General socket error", Icon::kError);
    return false;
  }
  std::string failure;
  if (local_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(local_port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      failure = gw::StringPrintf("Unable to bind to local UCP port %u", local_port);
    }
  }
  if (failure.empty() && (!ops_.connect || ops_.connect(fd, host, static_cast<int>(port)) != 0)) {
    failure = gw::StringPrintf("Unable to connect to %s server at %s:%u", kind, host.c_str(), port);
  }
  if (failure.empty()) {
    int code = ops_.bind ? ops_.bind(fd, (*this)["user"].text, (*this)["password"].text) : -1;
    if (code != 0) {
      failure = gw::StringPrintf("Unable to login to %s server with specified parameters.\r\n", kind) +
                (ops_.error_text ? ops_.error_text(code) : std::string());
    }
  }
  gw::CloseSocketGracefully(fd);
  if (!failure.empty()) {
    program_.Box(failure, Icon::kError);
    return false;
  }
  program_.Box(std::string(kind) + " Connection OK", Icon::kInformation);
  return true;
}

void UcpCimdDialog::OnOk() {
  auto& self = *this;
  std::string host;
  unsigned port = 0;
  if (!CheckLinkAddress(*this, program_, host, port)) return;
  std::string name = UniqueLinkName(cimd_ ? "CIMD - " : "UCP - ", host, port, opened_name_, entries_);
  const bool receive = self["receive"].checked;
  unsigned receive_port = 0, local_port = 0;
  bool refused = false;
  if (!cimd_) {
    if (receive) receive_port = ReadPortField(*this, program_, "receive_port", false, &refused);
    if (refused) return;
    local_port = ReadPortField(*this, program_, "local_port", false, &refused);
    if (refused) return;
  }
  std::optional<long> keep_alive_typed;
  if (!program_.ReadNumber(*this, "keep_alive", kKeepAliveRule, &keep_alive_typed)) return;
  const unsigned keep_alive = static_cast<unsigned>(keep_alive_typed.value_or(0));

  bool test = true, restart = false;
  if (gw::IsGatewayServiceActive(program_.service) == 1 && !opened_name_.empty()) {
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
  bool passed = !test || Test(host, port, local_port);
  if (restart) {
    platform::ui::BusyScope busy(Form::host());
    gw::StartGatewayService(program_.ServiceWithBoxes());
  }
  if (!passed) return;

  const LinkSection section(program_.ini_path, name);
  const std::string sender = self["sender"].text;
  const std::string local = self["route_local"].SelectedText();
  auto number = [](unsigned n) { return n ? std::to_string(n) : std::string(); };
  std::string out = name;
  AppendIfChanged(out, section, "UserName", self["user"].text);
  AppendIfChanged(out, section, "Password", self["password"].text);
  AppendIfChanged(out, section, "Receive", receive ? "Yes" : "No");
  const std::string route_local = receive && local != kDisabled ? local : "";
  const std::string receive_mms = receive && self["receive_mms"].checked ? "Yes" : "No";
  if (cimd_) {
    AppendIfChanged(out, section, "RouteLocal", route_local);
    AppendIfChanged(out, section, "ReceiveMMS", receive_mms);
    AppendIfChanged(out, section, "KeepAlive", number(keep_alive));
    AppendIfChanged(out, section, "SenderPrefix", self["sender_prefix"].text);
  } else {
    AppendIfChanged(out, section, "ReceiveMMS", receive_mms);
    AppendIfChanged(out, section, "LocalPort", number(local_port));
    AppendIfChanged(out, section, "ReceivePort", number(receive_port));
    AppendIfChanged(out, section, "RouteLocal", route_local);
    AppendIfChanged(out, section, "KeepAlive", number(keep_alive));
  }
  AppendIfChanged(out, section, "SenderAddress", sender);
  AppendIfChanged(out, section, "SenderAddressOverride",
                  sender.empty() || self["sender_override"].checked ? "Yes" : "No");
  AppendRouteSettings(out, section, *this);
  if (out.size() >= kLinkEntryMax) {
    program_.Box("The settings of this connection are too long.", Icon::kError);
    return;
  }
  buffer_ = out;
  End(1);
}

}  // namespace gorvan
