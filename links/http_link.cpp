#include "links/http_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/address_lists.h"
#include "core/codepage.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/gsm7.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/net_connection.h"
#include "core/retry.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/unusable_setting.h"
#include "links/http_segment_join.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr size_t kUdhPortHeaderMax = 99;
// Most characters of an answer copied into the debug log.
constexpr size_t kLoggedAnswerMax = 8192;
constexpr const char* kInvalidResponse = "HTTPSMSC:  Invalid response from server %s:%u";

bool Stopping() {
  return Gateway().stop.load();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

uint16_t PortOf(int value) {
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// A host that can stand in a request line and a Host header: no blanks or
// control bytes (an [SDKLink] entry comes from a provisioning request).
bool IsUsableHost(std::string_view host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

std::vector<uint8_t> HexOctets(std::string_view hex, size_t max) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size() && out.size() < max; i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

// The raw bytes of hexadecimal text in percent form ("%0B%05..."); a last
// single digit is completed with '0'. Only hexadecimal digits come out.
std::string PercentForm(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2 * 3 + 3);
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back('%');
    out.push_back(NibbleToHex(static_cast<unsigned>(HexDigitValue(hex[i]))));
    out.push_back(
        NibbleToHex(static_cast<unsigned>(i + 1 < hex.size() ? HexDigitValue(hex[i + 1]) : 0)));
  }
  return out;
}

std::string WithoutLeadingPlus(std::string_view text, bool remove) {
  if (remove && !text.empty() && text[0] == '+') text.remove_prefix(1);
  return std::string(text);
}

// "@@CDMAWAPPDU@@" of request index of count.
std::string CdmaPdu(const HttpMessageFields& m, uint32_t limit, uint32_t index, uint32_t count) {
  std::string v = StringPrintf("00%02X%02X", count & 0xFFu, index & 0xFFu);
  const std::string_view data = m.data;
  size_t start = 0;
  size_t length = 0;
  if (index == 0) {
    v += StringPrintf("%04X%04X", static_cast<unsigned>(m.ports.source),
                      static_cast<unsigned>(m.ports.destination));
    length = 2 * size_t{limit - 7};
  } else {
    start = 2 * size_t{index} * (limit - 3) - 8;
    length = 2 * size_t{limit - 3};
  }
  if (start < data.size()) v.append(data.substr(start, length));
  return v;
}

// Sets its flag once the deadline passes or the gateway stops; the answer
// reader takes it as its stop flag, so that a provider that trickles its
// answer cannot hold the link for longer than the deadline. Where no thread
// can be had, the flag is the gateway's stop flag: the reader's own whole
// deadline (kHttpExchangeDeadlineSeconds) then bounds the wait.
class AnswerDeadline {
 public:
  explicit AnswerDeadline(int64_t ms) : end_ms_(platform::MonotonicMs() + ms) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  ~AnswerDeadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;

  const std::atomic<bool>& flag() const { return thread_.joinable() ? flag_ : Gateway().stop; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (Stopping() || platform::MonotonicMs() >= end_ms_) {
        flag_.store(true);
        return;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  const int64_t end_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> flag_{false};
  std::thread thread_;
};

// One connection to a provider: the socket, and the SSL session that the
// connection starts on it.
struct Channel {
  platform::Socket socket;
  Connection conn;
  std::string host;  // the server it carries requests for
  uint16_t port = 0;
};

void CloseChannel(Channel& c) {
  c.conn.Close();
  if (c.socket.valid()) CloseSocketGracefully(c.socket.Release(), &Gateway().stop);
}

// Whether a kept connection can carry another request: the peer has not
// closed it and has sent nothing unasked. Never waits.
bool IsConnectionAlive(const Channel& c) {
  if (!c.socket.valid()) return false;
  if (c.conn.SslPending() > 0) return false;
  pollfd p{c.socket.fd(), POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  if (r == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  char byte;
  const ssize_t n = ::recv(c.socket.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool IsSocketCreationError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

SendResult Failure(HttpFailureKind kind, std::string text) {
  SendResult r;
  r.outcome = SendOutcome::kFailed;
  r.status = kind;
  r.error_text = std::move(text);
  return r;
}

SendResult LeaveUntouched() {
  SendResult r;
  r.outcome = SendOutcome::kLeave;
  return r;
}

// Account name and password of an account of the account file.
void LookUpAccount(const std::string& account, std::string& name, std::string& password) {
  name.clear();
  password.clear();
  if (account.empty()) return;
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return;
  SmsAccountRecord record{};
  if (SMSFindUserRecord(handle, account.c_str(), &record)) {
    name.assign(record.name, strnlen(record.name, sizeof record.name));
    password.assign(record.password, strnlen(record.password, sizeof record.password));
  }
  SMSCloseUserFile(handle);
}

class HttpLinkSender : public LinkSender {
 public:
  explicit HttpLinkSender(const LinkSettings& settings)
      : settings_(settings),
        config_(ReadHttpLinkConfig(settings.name, GatewayClientSsl() != nullptr)) {
    WriteDebugLog(
        settings_.name,
        StringPrintf("SenderAddressOverride=%s",
                     GatewayIniString(settings_.name, "SenderAddressOverride", "Yes", 50).c_str()));
  }

  ~HttpLinkSender() override { CloseKept(false); }

  // The connection test.
  std::string Open() override {
    link_failure_ = false;
    const bool proxy = !config_.proxy_host.empty();
    if (config_.sdk && !proxy) {
      // Without a proxy an SDK link has no fixed server to test.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return "HTTP Failure -- General Socket Error";
      ::close(fd);
      return "";
    }
    const std::string& host = proxy ? config_.proxy_host : config_.host;
    const uint16_t port = proxy ? config_.proxy_port : config_.port;
    std::optional<platform::Socket> socket;
    if (IsUsableHost(host)) {
      socket = platform::ConnectTcp(host, port, kHttpConnectTimeoutMs, config_.bind_ip);
      if (!socket && IsSocketCreationError(errno)) return "HTTP Failure -- General Socket Error";
    }
    if (!socket) {
      return StringPrintf(proxy ? "HTTP Failure -- Unable to connect to HTTP proxy server at %s:%u"
                                : "HTTP Failure -- Unable to connect to HTTP server at %s:%u",
                          host.c_str(), static_cast<unsigned>(port));
    }
    CloseSocketGracefully(socket->Release(), &Gateway().stop);
    return "";
  }

  SendResult Send(const OutboundMessage& message) override {
    link_failure_ = false;
    QueuedSms sms = message.sms;
    const bool wap_push = ParseUdhPorts(sms.udh).destination != 0;
    if (wap_push && sms.service_type.empty()) sms.service_type = "WAP";

    std::optional<JoinedMessage> joined;
    if ((config_.send_long_message || (wap_push && !config_.cdma_template_wap.empty())) &&
        StartsWithNoCase(message.file_name, "SAR-") &&
        JoinHttpSegments(message, sms, joined) == SegmentJoin::kMissing) {
      return LeaveUntouched();
    }

    std::string host = config_.host;
    uint16_t port = config_.port;
    if (config_.sdk) {
      SplitHttpHostPort(GatewayIniString("SDKLink", sms.recipient, "", 8192), host, port, 0);
    }

    HttpMessageFields f;
    f.recipient = sms.recipient;
    CleanPhoneNumber(f.recipient);
    f.sender = message.sender;
    f.udh = sms.udh;
    f.pid = sms.pid;
    f.dcs = sms.dcs;
    f.binary = sms.binary || !sms.udh.empty();
    f.wap_push = wap_push;
    f.ports = ParseUdhPorts(sms.udh);
    f.service_type = sms.service_type;
    f.receipt_requested = (sms.flags & (kFlagReceiptRequested | kFlagNonDeliveryReceipt)) != 0;
    f.message_id = message.message_id;
    f.data = sms.data;
    if (config_.long_text_as_text && f.binary && IsGsmAlphabetDcs(sms.dcs)) {
      std::string text;
      UnpackHexSeptetsToUtf8(sms.data, text, sms.udh.size() / 2, kDataMax);
      f.data = std::move(text);
      f.binary = false;
    }
    if (!f.binary) ConvertToCharset(f.data);

    const std::string& tmpl = HttpTemplateFor(config_, f);
    for (const std::string& name : Gateway().tables.extra_http_args) {
      if (FindTemplateTag(tmpl, "@@" + name + "@@") == npos) continue;
      f.extra_args.emplace_back(
          name, platform::GetProfileString(message.path, "SMS", name, "", kExtraHttpArgSize));
    }
    if (FindTemplateTag(tmpl, "@@SubmitUser@@") != npos ||
        FindTemplateTag(tmpl, "@@SubmitPassword@@") != npos) {
      LookUpAccount(sms.submit_user, f.submit_user_name, f.submit_password);
    }
    const bool id_in_template = FindTemplateTag(tmpl, "@@MessageID@@") != npos;

    SendResult result;
    const uint32_t count = HttpRequestCount(config_, f);
    for (uint32_t i = 0; i < count; ++i) {
      result = Request(host, port, f, i, count, id_in_template, sms.submit_user);
      if (result.outcome != SendOutcome::kSent) return result;
    }
    if (joined) SettleJoinedSegments(*joined, settings_.name, sms, message.sender);
    return result;
  }

  bool TestLink() override { return !link_failure_; }

  bool EndOfPass(bool link_failed) override {
    CloseKept(true);
    if (link_failed || link_failure_) {
      // A connection failure during the pass: wait as after a failed
      // connection test, then test again.
      const int64_t next = GetInitialRetryTime(1);
      while (!Stopping() && platform::UnixSeconds(platform::Now()) < next) {
        platform::SleepFor(std::chrono::seconds(1), &Gateway().stop);
      }
      return false;
    }
    return true;
  }

  QueueWake::Woke WaitForWork(QueueWake& wake, uint64_t seen, int timeout_ms) override {
    return wake.Wait(seen, -1, timeout_ms);
  }

  void Close() override { CloseKept(false); }

  bool GivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts,
               const std::string& path) override {
    (void)path;
    return HttpGivesUp(result, retry_count, retry_max_attempts);
  }

 private:
  void ConvertToCharset(std::string& text) const {
    const std::string charset = GatewayIniString(settings_.name, "Charset", "", kHttpCharsetSize);
    if (charset.empty() || platform::EqualsNoCase(charset, "utf-8")) return;
    const int code_page = CharsetToCodePage(charset);
    if (code_page != 0) UTF8ToLocalString(text, kDataMax + 1, code_page);
  }

  // Ends the kept connection; at_pass_end tells which debug line it gets.
  void CloseKept(bool at_pass_end) {
    if (!kept_) return;
    if (config_.use_keep_alive) {
      WriteDebugLog(settings_.name, at_pass_end ? "Closing HTTP SMSC Keep-Alive socket"
                                                : "Closing HTTP SMSC keep-alive socket");
    }
    CloseChannel(*kept_);
    kept_.reset();
  }

  SendResult LinkFailure(HttpFailureKind kind, std::string text) {
    link_failure_ = true;
    return Failure(kind, std::move(text));
  }

  // A new connection to the server (through the proxy when there is one),
  // with the SSL session when the link uses SSL. nullopt with *failure set.
  std::optional<Channel> Connect(const std::string& host, uint16_t port, SendResult* failure) {
    const bool proxy = !config_.proxy_host.empty();
    const std::string& target = proxy ? config_.proxy_host : host;
    const uint16_t target_port = proxy ? config_.proxy_port : port;
    const unsigned p = port;
    std::optional<platform::Socket> socket;
    if (IsUsableHost(target) && IsUsableHost(host)) {
      socket = platform::ConnectTcp(target, target_port, kHttpConnectTimeoutMs, config_.bind_ip);
      if (!socket && IsSocketCreationError(errno)) {
        *failure = LinkFailure(kHttpSocketFailure, "HTTPSMSC:  General Socket Error");
        return std::nullopt;
      }
    }
    if (!socket) {
      *failure = LinkFailure(
          kHttpConnectionFailure,
          proxy ? StringPrintf("HTTPSMSC:  Unable to connect to proxy server %s:%u",
                               config_.proxy_host.c_str(), static_cast<unsigned>(target_port))
                : StringPrintf("HTTPSMSC:  Unable to connect to server %s:%u", host.c_str(), p));
      return std::nullopt;
    }
    Channel c;
    c.socket = std::move(*socket);
    c.host = host;
    c.port = port;
    const SslLibrary* ssl = config_.use_ssl ? GatewayClientSsl() : nullptr;
    c.conn = Connection::Borrow(c.socket.fd(), nullptr, ssl);
    if (!ssl) return c;

    const std::string& link = settings_.name;
    if (proxy) {
      const std::string line = StringPrintf("CONNECT %s:%u HTTP/1.1\r\n\r\n", host.c_str(), p);
      WriteDebugLog(link, line);
      std::string answer;
      bool ok = false;
      if (c.conn.Send(line)) {
        AnswerDeadline deadline(kHttpAnswerDeadlineMs);
        // A tunnel's answer has no body: it ends with its header block.
        if (HttpResponseWait(c.conn, answer, true, deadline.flag()) != 0) {
          const int status = GetHttpStatusCode(answer);
          ok = status >= 200 && status < 300;
        }
      }
      if (!ok) {
        if (!answer.empty()) WriteDebugLog(link, answer.substr(0, kLoggedAnswerMax));
        CloseChannel(c);
        *failure =
            LinkFailure(kHttpConnectionFailure,
                        StringPrintf("HTTPSMSC:  Proxy server rejected request to connect to %s:%u",
                                     host.c_str(), p));
        return std::nullopt;
      }
    }
    std::string message;
    if (!c.conn.StartClientSsl(message)) {
      CloseChannel(c);
      *failure = LinkFailure(
          kHttpConnectionFailure,
          StringPrintf("HTTPSMSC:  Unable to negotiate SSL/TLS connection to %s:%u -- %s",
                       host.c_str(), p, message.c_str()));
      return std::nullopt;
    }
    if (!message.empty()) WriteDebugLog(link, message);
    return c;
  }

  // Request index of count for the message.
  SendResult Request(const std::string& host, uint16_t port, const HttpMessageFields& f,
                     uint32_t index, uint32_t count, bool id_in_template,
                     const std::string& submit_user) {
    const std::string& link = settings_.name;
    bool reused = false;
    if (kept_ && kept_->host == host && kept_->port == port && IsConnectionAlive(*kept_)) {
      reused = true;
    } else {
      CloseKept(false);
      SendResult failure;
      std::optional<Channel> c = Connect(host, port, &failure);
      if (!c) return failure;
      kept_ = std::move(c);
    }

    const std::string request = BuildHttpRequest(config_, host, port, f, index, count);
    WriteDebugLog(link, MaskCredentials(request, {config_.password, f.submit_password}));
    std::string answer;
    if (SendData(kept_->conn, request)) {
      AnswerDeadline deadline(kHttpAnswerDeadlineMs);
      HttpResponseWait(kept_->conn, answer, false, deadline.flag());
    }
    if (answer.empty()) {
      CloseKept(false);
      const std::string text = StringPrintf(kInvalidResponse, host.c_str(), unsigned{port});
      // A kept connection that the provider closed meanwhile: the message
      // goes again on a new connection, untouched.
      if (reused) {
        WriteDebugLog(link, text);
        return LeaveUntouched();
      }
      return Failure(kHttpMessageFailure, text);
    }

    WriteDebugLog(link, std::string_view(answer).substr(0, kLoggedAnswerMax));
    bool refused = false;
    if (config_.use_keep_alive && RefusesKeepAlive(answer)) {
      refused = true;
      WriteDebugLog(link, "Keep-Alive socket not supported by HTTP SMSC");
    }
    const HttpAnswer evaluated = EvaluateHttpAnswer(answer, config_.message_id_prefix);
    answer.clear();
    if (!evaluated.success || !config_.use_keep_alive || refused || !IsConnectionAlive(*kept_)) {
      CloseKept(false);
    }
    if (!evaluated.success) return Failure(kHttpMessageFailure, evaluated.error_text);

    SendResult sent;
    sent.outcome = SendOutcome::kSent;
    if (id_in_template) {
      if (config_.track_receipts) {
        SMSCMessageIdAdd(kHttpReceiptStore, f.message_id.c_str(), f.message_id.c_str(),
                         submit_user.c_str(), f.sender.c_str(), f.recipient.c_str());
      }
    } else {
      sent.smsc_message_id = evaluated.provider_id;
      if (config_.track_receipts && !sent.smsc_message_id.empty()) {
        SMSCMessageIdAdd(kHttpReceiptStore, sent.smsc_message_id.c_str(), f.message_id.c_str(),
                         submit_user.c_str(), f.sender.c_str(), f.recipient.c_str());
      }
    }
    return sent;
  }

  const LinkSettings settings_;
  const HttpLinkConfig config_;
  std::optional<Channel> kept_;
  // The last send failed at the connection: the pass ends.
  bool link_failure_ = false;
};

}  // namespace

void SplitHttpHostPort(std::string_view text, std::string& host, uint16_t& port,
                       uint16_t default_port) {
  std::string_view t = SkipSpaces(text);
  t = TrimTrailingWhitespace(t);
  int value = -1;
  SplitHostPort(t, host, value);
  if (value == -1 || value == 0) {
    port = default_port;
  } else {
    port = PortOf(value);
  }
}

void SplitHttpLinkHostPort(std::string_view link_name, std::string& host, uint16_t& port) {
  std::string_view rest = link_name;
  if (StartsWithNoCase(rest, "HTTP - ")) rest.remove_prefix(7);
  int value = 0;
  SplitHostPort(rest, host, value);
  port = PortOf(value);
  const size_t hash = host.find('#');
  if (hash != std::string::npos && hash + 1 < host.size() &&
      std::all_of(host.begin() + static_cast<long>(hash) + 1, host.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    host.resize(hash);
  }
}

HttpLinkConfig ReadHttpLinkConfig(std::string_view link_name, bool ssl_available) {
  HttpLinkConfig c;
  const std::string s(link_name);
  c.sdk = LinkKindOf(link_name) == LinkKind::kSdk;
  if (!c.sdk) SplitHttpLinkHostPort(link_name, c.host, c.port);
  auto flag = [&](const char* key) { return IsTrueSetting(GatewayIniString(s, key, "No", 50)); };
  c.user_name = GatewayIniString(s, "UserName", "", kHttpCredentialSize);
  c.password = GatewayIniString(s, "Password", "", kHttpCredentialSize);
  c.template_text = GatewayIniString(s, "TemplateText", "", kHttpTemplateSize);
  c.template_binary = GatewayIniString(s, "TemplateBinary", "", kHttpTemplateSize);
  c.cdma_template_wap = GatewayIniString(s, "CDMATemplateWap", "", kHttpTemplateSize);
  if (c.sdk) {
    if (c.template_text.empty()) c.template_text = kSdkDefaultTemplateText;
    if (c.template_binary.empty()) c.template_binary = kSdkDefaultTemplateBinary;
  }
  const std::string proxy = GatewayIniString(s, "HTTPProxy", "", kHttpProxySize);
  if (!SkipSpaces(proxy).empty()) SplitHttpHostPort(proxy, c.proxy_host, c.proxy_port, 80);
  if (c.proxy_port == 0) c.proxy_port = 80;
  c.bind_ip = GatewayIniString(s, "BindIP", "", kHttpBindIpSize);
  c.use_auth = flag("HTTPUseAuth");
  c.remove_plus = flag("RemovePlus");
  c.send_long_message = flag("SendLongMessage");
  c.use_ssl = ssl_available && flag("UseSSL");
  // 0 stands for the default; no segment is larger than 65535 bytes, which is
  // what a larger limit gives.
  const long limit = GatewayNumberSetting(s, "CDMASizeLimit", NumberReading::Range(0, UINT32_MAX),
                                          kDefaultCdmaSizeLimit);
  if (limit == 0) {
    c.cdma_size_limit = kDefaultCdmaSizeLimit;
  } else {
    c.cdma_size_limit = static_cast<uint32_t>(std::clamp<long>(limit, kMinCdmaSizeLimit, 65535));
  }
  c.track_receipts = flag("TrackHTTPReceipts");
  c.use_keep_alive = flag("UseKeepAlive");
  c.long_text_as_text = flag("LongTextAsText");
  c.message_id_prefix = GatewayIniString(s, "MessageIDResponsePrefix", kDefaultMessageIdPrefix,
                                         kHttpMessageIdPrefixSize);
  return c;
}

UdhPorts ParseUdhPorts(std::string_view udh_hex) {
  UdhPorts ports;
  const std::vector<uint8_t> octets = HexOctets(udh_hex, kUdhPortHeaderMax + 1);
  if (octets.empty()) return ports;
  const size_t end = 1 + std::min<size_t>({octets[0], kUdhPortHeaderMax, octets.size() - 1});
  size_t pos = 1;
  while (pos + 2 <= end) {
    const uint8_t id = octets[pos];
    const size_t len = octets[pos + 1];
    if (pos + 2 + len > end) break;
    if (id == 0x05) {
      const uint8_t* e = octets.data() + pos + 2;
      if (len >= 2) ports.destination = static_cast<uint16_t>(e[0] << 8 | e[1]);
      if (len >= 4) ports.source = static_cast<uint16_t>(e[2] << 8 | e[3]);
      break;
    }
    pos += 2 + len;
  }
  return ports;
}

const std::string& HttpTemplateFor(const HttpLinkConfig& config, const HttpMessageFields& m) {
  if (m.binary && m.wap_push && !config.cdma_template_wap.empty()) return config.cdma_template_wap;
  return m.binary ? config.template_binary : config.template_text;
}

uint32_t HttpRequestCount(const HttpLinkConfig& config, const HttpMessageFields& m) {
  if (!(m.binary && m.wap_push && !config.cdma_template_wap.empty())) return 1;
  const size_t per_request = config.cdma_size_limit - 3;
  const size_t n = (m.data.size() / 2 + 4 + per_request - 1) / per_request;
  return static_cast<uint32_t>(std::max<size_t>(n, 1));
}

std::string BuildHttpRequest(const HttpLinkConfig& config, std::string_view host, uint16_t port,
                             const HttpMessageFields& m, uint32_t index, uint32_t count) {
  const std::string& tmpl = HttpTemplateFor(config, m);
  std::string host_text(host);
  if (!((port == 80 && !config.use_ssl) || (port == 443 && config.use_ssl))) {
    host_text += StringPrintf(":%u", unsigned{port});
  }
  std::string head;
  if (!config.proxy_host.empty() && !config.use_ssl) {
    head = "GET http://" + host_text + tmpl + " HTTP/1.1\r\nUser-Agent: " + kProductTitle + "\r\n";
  } else {
    head = "GET " + tmpl + " HTTP/1.1\r\nUser-Agent: " + kProductTitle + "\r\nHost: " + host_text +
           "\r\n";
  }

  const std::string phone = WithoutLeadingPlus(m.recipient, config.remove_plus);
  const std::string sender = WithoutLeadingPlus(m.sender, config.remove_plus);
  const std::string cdma_pdu = CdmaPdu(m, config.cdma_size_limit, index, count);
  const std::string more = index + 1 < count ? "1" : "0";
  const size_t udh_octets = m.udh.size() / 2;
  const std::string udh_len_decimal = StringPrintf("%zu", udh_octets);
  const std::string udh_len = StringPrintf("%02zX", udh_octets);
  const std::string pid = StringPrintf("%X", unsigned{m.pid});
  const std::string dcs = StringPrintf("%X", unsigned{m.dcs});
  const std::string pid_decimal = StringPrintf("%u", unsigned{m.pid});
  const std::string dcs_decimal = StringPrintf("%u", unsigned{m.dcs});
  const unsigned dest = m.ports.destination;
  const std::string dest_port = dest ? StringPrintf("%04X", dest) : "";
  const std::string dest_port_decimal = dest ? StringPrintf("%u", dest) : "";
  const std::string udh_bin = PercentForm(m.udh);
  const std::string data_bin = PercentForm(m.data);
  std::vector<std::string> extra_placeholders;
  extra_placeholders.reserve(m.extra_args.size());
  for (const auto& [name, value] : m.extra_args) extra_placeholders.push_back("@@" + name + "@@");

  constexpr TagStyle kUrl = TagStyle::kUrlEncoded;
  std::vector<TagValue> tags = {
      {"@@UserName@@", config.user_name, kUrl},
      {"@@Password@@", config.password, kUrl},
      {"@@PhoneNumber@@", phone, kUrl},
      {"@@Sender@@", sender, kUrl},
  };
  for (size_t i = 0; i < m.extra_args.size(); ++i) {
    tags.push_back({extra_placeholders[i], m.extra_args[i].second, kUrl});
  }
  const TagValue rest[] = {
      {"@@CDMAWAPPDU@@", cdma_pdu, kUrl},
      {"@@CDMAWAPMMTS@@", more, kUrl},
      {"@@Text@@", m.data, kUrl},
      {"@@Data@@", m.data, kUrl},
      {"@@UDH@@", m.udh, kUrl},
      {"@@UDHLendecimal@@", udh_len_decimal, kUrl},
      {"@@UDHLen@@", udh_len, kUrl},
      {"@@PID@@", pid, kUrl},
      {"@@DCS@@", dcs, kUrl},
      {"@@PIDdecimal@@", pid_decimal, kUrl},
      {"@@DCSdecimal@@", dcs_decimal, kUrl},
      {"@@UDHDestPort@@", dest_port, kUrl},
      {"@@UDHDestPortDecimal@@", dest_port_decimal, kUrl},
      {"@@UDHBin@@", udh_bin, TagStyle::kPlain},
      {"@@DataBin@@", data_bin, TagStyle::kPlain},
      {"@@ServiceType@@", m.service_type, kUrl},
      {"@@ReceiptRequested@@", m.receipt_requested ? "Yes" : "No", kUrl},
      {"@@SubmitUser@@", m.submit_user_name, kUrl},
      {"@@SubmitPassword@@", m.submit_password, kUrl},
      {"@@MessageID@@", m.message_id, kUrl},
  };
  tags.insert(tags.end(), std::begin(rest), std::end(rest));
  // One pass: a value that holds a placeholder is sent as it stands, never
  // filled in (a text could otherwise fetch the account's password). The
  // head is never cut: a long text, three times as long once encoded, would
  // otherwise take the request's HTTP version and Host header with it. Its
  // size stays bounded by the template and the message's fields.
  ReplaceTags(head, tags, std::numeric_limits<size_t>::max());

  if (config.use_auth) {
    head += "Authorization: Basic " + EncodeBase64String(config.user_name + ":" + config.password) +
            "\r\n";
  }
  head += "Accept: */*\r\n";
  head += config.use_keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
  head += "\r\n";
  return head;
}

HttpAnswer EvaluateHttpAnswer(std::string_view answer, std::string_view message_id_prefix) {
  HttpAnswer a;
  a.status = GetHttpStatusCode(answer);
  if (a.status == 401) {
    a.error_text = "HTTPSMSC:  Invalid user name or password";
    return a;
  }
  if (a.status == 403) {
    a.error_text =
        "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or connection "
        "not allowed from this IP address.";
    return a;
  }
  if (a.status < 200 || a.status > 299) {
    a.error_text = StringPrintf("HTTPSMSC:  Connection failed, HTTP status code = %u.",
                                static_cast<unsigned>(a.status));
    return a;
  }
  a.success = true;
  if (message_id_prefix.empty()) return a;
  const size_t at = FindTemplateTag(answer, message_id_prefix);
  if (at == npos) return a;
  size_t pos = at + message_id_prefix.size();
  while (pos < answer.size() && answer[pos] == ' ') ++pos;
  while (pos < answer.size() && a.provider_id.size() < kProviderMessageIdMax) {
    const auto c = static_cast<unsigned char>(answer[pos]);
    if (c <= 0x20 || c == '<' || c == '>') break;
    a.provider_id.push_back(answer[pos++]);
  }
  while (!a.provider_id.empty() && (a.provider_id.back() == '.' || a.provider_id.back() == ',' ||
                                    a.provider_id.back() == ';')) {
    a.provider_id.pop_back();
  }
  return a;
}

bool RefusesKeepAlive(std::string_view answer) {
  const std::string connection = GetHeaderField(answer, "Connection:", 100);
  if (StartsWithNoCase(answer, "HTTP/1.0"))
    return !platform::EqualsNoCase(connection, "Keep-Alive");
  return platform::EqualsNoCase(connection, "close");
}

bool HttpGivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts) {
  if (result.status == kHttpConnectionFailure && GivesUpByCount(retry_count, retry_max_attempts)) {
    // Connection problems alone never give a message up.
    if (retry_max_attempts == 0) return false;
    retry_count = retry_max_attempts - 1;
  }
  return GivesUpByCount(retry_count, retry_max_attempts);
}

std::unique_ptr<LinkSender> CreateHttpLinkSender(const LinkSettings& settings) {
  return std::make_unique<HttpLinkSender>(settings);
}

void RegisterHttpLinks() {
  RegisterLinkSender(LinkKind::kHttp, CreateHttpLinkSender);
  RegisterLinkSender(LinkKind::kSdk, CreateHttpLinkSender);
}

}  // namespace gw
