#include "links/ucp_cimd_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/address_lists.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/thread_start.h"
#include "core/unusable_setting.h"
#include "links/queue_engine.h"
#include "links/ucp_cimd_receive.h"
#include "platform/mirrow/mirrow_api.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/trevane/trevane_api.h"

namespace gw {
namespace {

// What differs between the two kinds, as text.
struct KindTexts {
  const char* name;     // "UCP" or "CIMD"
  const char* prefix;   // of the link name
  const char* library;  // file name in the texts
};
constexpr KindTexts kUcpTexts{"UCP", "UCP - ", "MIRROW.DLL"};
constexpr KindTexts kCimdTexts{"CIMD", "CIMD - ", "TREVANE.DLL"};

const KindTexts& TextsOf(LinkKind kind) {
  return kind == LinkKind::kCimd ? kCimdTexts : kUcpTexts;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

uint16_t PortNumber(std::string_view text) {
  text = SkipSpaces(text);
  uint32_t v = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

template <typename F>
F Entry(const std::optional<BoundLibrary>& lib, const char* name) {
  return lib ? lib->Function<F>(name) : nullptr;
}

ProtocolCalls UcpCalls(const std::string& link_name) {
  const std::optional<BoundLibrary>& lib = Gateway().ucp_library;
  const auto connect = Entry<decltype(&UCPConnect)>(lib, "UCPConnect");
  const auto bind = Entry<decltype(&UCPBind)>(lib, "UCPBind");
  const auto submit = Entry<decltype(&UCPSubmitMessage)>(lib, "UCPSubmitMessage");
  const auto check = Entry<decltype(&UCPCheckLinkStatus)>(lib, "UCPCheckLinkStatus");
  const auto enquire = Entry<decltype(&UCPEnquireLink)>(lib, "UCPEnquireLink");
  const auto yield = Entry<decltype(&UCPYield)>(lib, "UCPYield");
  const auto error_text = Entry<decltype(&UCPErrorText)>(lib, "UCPErrorText");
  ProtocolCalls c;
  c.loaded = connect && bind && submit && check && enquire && yield && error_text;
  if (!c.loaded) return c;
  // Connections the SMSC opened have no link: the library gets none.
  const char* link = nullptr;
  auto name = std::make_shared<const std::string>(link_name);
  if (!name->empty()) link = name->c_str();
  c.connect = [=](int s, const std::string& host, int port) {
    return connect(s, link, host.c_str(), port);
  };
  c.bind = [=](int s, const std::string& user, const std::string& password) {
    return bind(s, link, user.c_str(), password.c_str());
  };
  c.submit = [=](int s, const ProtocolSubmit& m) {
    return submit(s, link, m.sender.c_str(), "", m.recipient.c_str(), m.pid, m.dcs, m.udh.c_str(),
                  m.data.c_str(), m.flags, m.binary ? 1 : 0, m.extra.c_str());
  };
  c.check_link_status = [=](int s) { return check(s, link); };
  c.enquire_link = [=](int s, const std::string& user) { return enquire(s, link, user.c_str()); };
  c.yield = [=](int s, int seconds) { yield(s, link, seconds); };
  c.error_text = [=](int code) {
    (void)name;  // keeps the link text alive as long as the calls
    const char* t = error_text(code);
    return t ? std::string(t) : StringPrintf("Error %d", code);
  };
  return c;
}

ProtocolCalls CimdCalls(const std::string& link_name) {
  const std::optional<BoundLibrary>& lib = Gateway().cimd_library;
  const auto connect = Entry<decltype(&CIMDConnect)>(lib, "CIMDConnect");
  const auto bind = Entry<decltype(&CIMDBind)>(lib, "CIMDBind");
  const auto submit = Entry<decltype(&CIMDSubmitMessage)>(lib, "CIMDSubmitMessage");
  const auto check = Entry<decltype(&CIMDCheckLinkStatus)>(lib, "CIMDCheckLinkStatus");
  const auto enquire = Entry<decltype(&CIMDEnquireLink)>(lib, "CIMDEnquireLink");
  const auto yield = Entry<decltype(&CIMDYield)>(lib, "CIMDYield");
  const auto error_text = Entry<decltype(&CIMDErrorText)>(lib, "CIMDErrorText");
  ProtocolCalls c;
  c.loaded = connect && bind && submit && check && enquire && yield && error_text;
  if (!c.loaded) return c;
  // The CIMD library always gets a link text, empty for none.
  auto name = std::make_shared<const std::string>(link_name);
  c.connect = [=](int s, const std::string& host, int port) {
    return connect(name->c_str(), s, host.c_str(), port);
  };
  c.bind = [=](int s, const std::string& user, const std::string& password) {
    return bind(name->c_str(), s, user.c_str(), password.c_str());
  };
  c.submit = [=](int s, const ProtocolSubmit& m) {
    return submit(name->c_str(), s, m.sender.c_str(), "", m.recipient.c_str(), m.pid, m.dcs,
                  m.udh.c_str(), m.data.c_str(), m.flags, m.binary ? 1 : 0);
  };
  c.check_link_status = [=](int s) { return check(name->c_str(), s); };
  c.enquire_link = [=](int s, const std::string& user) {
    return enquire(name->c_str(), s, user.c_str());
  };
  c.yield = [=](int s, int seconds) { yield(name->c_str(), s, seconds); };
  c.error_text = [=](int code) {
    const char* t = error_text(code);
    return t ? std::string(t) : StringPrintf("Error %d", code);
  };
  return c;
}

class UcpCimdLinkSender : public LinkSender {
 public:
  UcpCimdLinkSender(const LinkSettings& settings, ProtocolCalls calls)
      : settings_(settings),
        texts_(TextsOf(settings.kind)),
        config_(ReadUcpCimdLinkConfig(settings.name)),
        calls_(std::move(calls)) {}

  ~UcpCimdLinkSender() override { CloseSocket(); }

  std::string Open() override {
    const std::string name = texts_.name;
    if (!calls_.loaded) {
      return StringPrintf("%s Failure -- Support DLL %s did not initialize", texts_.name,
                          texts_.library);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return name + " Failure -- General Socket Error";
    if (config_.local_port != 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(config_.local_port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const bool address_ok = config_.bind_ip.empty() ||
                              ::inet_pton(AF_INET, config_.bind_ip.c_str(), &a.sin_addr) == 1;
      if (!address_ok || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        CloseSocket();
        return StringPrintf("%s Failure -- Unable to bind to local %s port %u", texts_.name,
                            texts_.name, static_cast<unsigned>(config_.local_port));
      }
      WriteDebugLog(settings_.name,
                    StringPrintf("Debug:  %s local port bound to %u", texts_.name,
                                 static_cast<unsigned>(config_.local_port)));
    }
    if (calls_.connect(fd_, config_.host, config_.port) != 0) {
      CloseSocket();
      return StringPrintf("%s Failure -- Unable to connect to %s server at %s:%u", texts_.name,
                          texts_.name, config_.host.c_str(),
                          static_cast<unsigned>(config_.port));
    }
    const int r = calls_.bind(fd_, config_.user_name, config_.password);
    if (r != 0) {
      CloseSocket();
      return StringPrintf(
          "%s Failure -- Unable to login to %s server with specified parameters:  %s",
          texts_.name, texts_.name, calls_.error_text(r).c_str());
    }
    activity_ms_ = platform::MonotonicMs();
    failed_ = false;
    return "";
  }

  SendResult Send(const OutboundMessage& message) override {
    const QueuedSms& sms = message.sms;
    WriteDebugLog(settings_.name, StringPrintf("Processing %s...", message.file_name.c_str()));
    ProtocolSubmit m;
    m.sender = message.sender;
    m.recipient = sms.recipient;
    CleanPhoneNumber(m.recipient);
    m.pid = sms.pid;
    m.dcs = sms.dcs;
    m.udh = sms.udh;
    m.data = sms.data;
    m.flags = static_cast<int>(sms.flags);
    m.binary = message.binary || !sms.udh.empty();
    if (settings_.kind == LinkKind::kUcp) {
      m.extra = UcpExtraParameters(sms.billing_info, sms.submit_user, message.message_id);
    }
    const int r = calls_.submit(fd_, m);
    SendResult result;
    if (r == 0) {
      activity_ms_ = platform::MonotonicMs();
      return result;
    }
    result.outcome = SendOutcome::kFailed;
    result.status = static_cast<uint32_t>(r);
    result.error_text = calls_.error_text(r);
    return result;
  }

  bool TestLink() override { return calls_.check_link_status(fd_) != 0; }

  bool EndOfPass(bool link_failed) override {
    bool failed = link_failed || failed_;
    if (config_.keep_alive_seconds != 0 &&
        (failed || platform::MonotonicMs() - activity_ms_ >
                       int64_t{config_.keep_alive_seconds} * 1000)) {
      if (calls_.enquire_link(fd_, config_.user_name) == 0) {
        failed = false;
        activity_ms_ = platform::MonotonicMs();
      } else {
        failed = true;
      }
    }
    if (calls_.check_link_status(fd_) == 0) failed = true;
    if (!failed) calls_.yield(fd_, 1);
    failed_ = failed;
    return !failed;
  }

  void Close() override { CloseSocket(); }

  uint32_t ReceiptStatus(const SendResult& result) override {
    (void)result;
    return kUcpCimdReceiptStatus;
  }

 private:
  void CloseSocket() {
    if (fd_ < 0) return;
    CloseSocketGracefully(fd_, &Gateway().stop);
    fd_ = -1;
  }

  const LinkSettings settings_;
  const KindTexts& texts_;
  const UcpCimdLinkConfig config_;
  const ProtocolCalls calls_;
  int fd_ = -1;
  int64_t activity_ms_ = 0;
  bool failed_ = false;
};

}  // namespace

UcpCimdLinkConfig ReadUcpCimdLinkConfig(std::string_view link_name) {
  UcpCimdLinkConfig c;
  std::string_view rest = link_name;
  for (const KindTexts* t : {&kUcpTexts, &kCimdTexts}) {
    if (StartsWithNoCase(rest, t->prefix)) {
      rest.remove_prefix(std::string_view(t->prefix).size());
      break;
    }
  }
  const size_t colon = rest.find_last_of(':');
  c.host = std::string(rest.substr(0, colon));
  c.port = colon == std::string_view::npos ? 0 : PortNumber(rest.substr(colon + 1));
  const std::string s(link_name);
  c.user_name = GatewayIniString(s, "UserName", "", kUcpCimdLoginTextMax + 1);
  c.password = GatewayIniString(s, "Password", "", kUcpCimdLoginTextMax + 1);
  c.bind_ip = GatewayIniString(s, "BindIP", "", kUcpCimdBindIpMax + 1);
  c.local_port = static_cast<uint16_t>(
      GatewayNumberSetting(s, "LocalPort", NumberReading::Range(0, 65535), 0, "none"));
  c.receive = IsTrueSetting(GatewayIniString(s, "Receive", "No", 50));
  c.keep_alive_seconds = static_cast<int>(
      GatewayNumberSetting(s, "KeepAlive", NumberReading::Range(0, INT32_MAX), 0, "0 (off)"));
  return c;
}

std::string UcpExtraParameters(std::string_view billing_info, std::string_view submit_user,
                               std::string_view message_id) {
  std::string text;
  auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!text.empty()) text += "; ";
    text += key;
    text += value;
  };
  add("BillingInfo=", billing_info);
  add("LocalUser=", submit_user);
  add("OurMsgId=", message_id);
  if (text.size() > kUcpExtraParametersMax) text.resize(kUcpExtraParametersMax);
  return text;
}

ProtocolCalls BoundProtocolCalls(LinkKind kind, const std::string& link_name) {
  return kind == LinkKind::kCimd ? CimdCalls(link_name) : UcpCalls(link_name);
}

std::unique_ptr<LinkSender> CreateUcpCimdLinkSender(const LinkSettings& settings,
                                                    ProtocolCalls calls) {
  return std::make_unique<UcpCimdLinkSender>(settings, std::move(calls));
}

std::unique_ptr<LinkSender> CreateUcpCimdLinkSender(const LinkSettings& settings) {
  const bool cimd = settings.kind == LinkKind::kCimd;
  ProtocolCalls calls = BoundProtocolCalls(settings.kind, settings.name);
  const UcpCimdLinkConfig config = ReadUcpCimdLinkConfig(settings.name);
  if (calls.loaded && config.receive) {
    const GatewayState& g = Gateway();
    if (cimd) {
      if (auto set = g.cimd_library->Function<decltype(&CIMDSetReceiveMessageCallback)>(
              "CIMDSetReceiveMessageCallback")) {
        set(CIMDReceiveMessageCallback);
      }
    } else if (auto set = g.ucp_library->Function<decltype(&UCPSetReceiveMessageCallback)>(
                   "UCPSetReceiveMessageCallback")) {
      set(UCPReceiveMessageCallback);
    }
    const std::string name = settings.name;
    const bool started = cimd ? StartGatewayThread([name] { ThreadProcessCIMDReceive(name); })
                              : StartGatewayThread([name] { ThreadProcessUCPReceive(name); });
    if (!started) WriteDebugLog(settings.name, "Error starting thread");
  }
  return CreateUcpCimdLinkSender(settings, std::move(calls));
}

void RegisterUcpCimdLinks() {
  RegisterLinkSender(LinkKind::kUcp,
                     [](const LinkSettings& s) { return CreateUcpCimdLinkSender(s); });
  RegisterLinkSender(LinkKind::kCimd,
                     [](const LinkSettings& s) { return CreateUcpCimdLinkSender(s); });
}

}  // namespace gw
