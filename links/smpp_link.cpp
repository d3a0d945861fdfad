#include "links/smpp_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>

#include "core/address_lists.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/socket_close.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "core/thread_start.h"
#include "core/traffic_log.h"
#include "core/unusable_setting.h"
#include "links/inbound_intake.h"
#include "links/queue_engine.h"
#include "links/smpp_wdp_join.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

constexpr const char* kNoLibrary = "SMPP Failure -- Support DLL OSKELT.DLL did not initialize";
constexpr const char* kSocketError = "SMPP Failure -- General Socket Error";
constexpr const char* kReceiveThreadName = "ThreadProcessSMPPReceive";
constexpr uint32_t kStatusThrottled = 0x58;
constexpr size_t kSmsInTextMax = 8191;

bool Stopping() {
  return Gateway().stop.load();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

uint16_t PortNumber(std::string_view text) {
  uint32_t v = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    if (v > 65535) return 0;
  }
  return static_cast<uint16_t>(v);
}

// Copies text into a fixed field of the record, cut to fit with its NUL.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

SmppDateTime ToSmppDateTime(const platform::LocalTime& t) {
  SmppDateTime d{};
  d.year = static_cast<uint16_t>(t.year);
  d.month = static_cast<uint16_t>(t.month);
  d.day_of_week = static_cast<uint16_t>(t.weekday);
  d.day = static_cast<uint16_t>(t.day);
  d.hour = static_cast<uint16_t>(t.hour);
  d.minute = static_cast<uint16_t>(t.minute);
  d.second = static_cast<uint16_t>(t.second);
  d.milliseconds = static_cast<uint16_t>(t.millisecond);
  return d;
}

bool RecordDone(const SmppAsyncSubmit& r) {
  return __atomic_load_n(&r.done, __ATOMIC_ACQUIRE) != 0;
}

// The SMPP library's entry points, from the binding made at start-up.
struct SmppApi {
  bool loaded = false;
  SMPPSetReceiveMessageCallbackFn set_receive_callback = nullptr;
  SMPPConnectFn connect = nullptr;
  SMPPBindFn bind = nullptr;
  SMPPSubmitMessageFn submit = nullptr;
  SMPPSubmitMessageAsyncFn submit_async = nullptr;
  SMPPYieldFn yield = nullptr;
  SMPPEnquireLinkFn enquire_link = nullptr;
  SMPPCheckLinkStatusFn check_link_status = nullptr;
  SMPPUnbindFn unbind = nullptr;
  SMPPErrorTextFn error_text = nullptr;

  std::string ErrorText(int code) const {
    const char* t = error_text ? error_text(code) : nullptr;
    return t ? std::string(t) : StringPrintf("Error %d", code);
  }
};

SmppApi BindSmppApi() {
  SmppApi api;
  const std::optional<BoundLibrary>& lib = Gateway().smpp_library;
  if (!lib) return api;
  api.set_receive_callback =
      lib->Function<SMPPSetReceiveMessageCallbackFn>("SMPPSetReceiveMessageCallback");
  api.connect = lib->Function<SMPPConnectFn>("SMPPConnect");
  api.bind = lib->Function<SMPPBindFn>("SMPPBind");
  api.submit = lib->Function<SMPPSubmitMessageFn>("SMPPSubmitMessage");
  api.submit_async = lib->Function<SMPPSubmitMessageAsyncFn>("SMPPSubmitMessageAsync");
  api.yield = lib->Function<SMPPYieldFn>("SMPPYield");
  api.enquire_link = lib->Function<SMPPEnquireLinkFn>("SMPPEnquireLink");
  api.check_link_status = lib->Function<SMPPCheckLinkStatusFn>("SMPPCheckLinkStatus");
  api.unbind = lib->Function<SMPPUnbindFn>("SMPPUnbind");
  api.error_text = lib->Function<SMPPErrorTextFn>("SMPPErrorText");
  api.loaded = api.set_receive_callback && api.connect && api.bind && api.submit && api.yield &&
               api.enquire_link && api.check_link_status && api.unbind && api.error_text;
  return api;
}

const SslLibrary* UsableSsl() {
  const GatewayState& g = Gateway();
  return g.ssl_available && g.ssl && g.ssl->sslInitSession && g.ssl->sslFreeSession ? g.ssl
                                                                                    : nullptr;
}

// One bound SMPP connection: its socket and SSL session.
struct SmppConnection {
  int fd = -1;
  void* ssl = nullptr;
};

// What differs between the sending and the receiving connection.
struct ConnectParams {
  std::string_view link;
  std::string_view debug_name;  // routine name of the debug lines
  std::string_view port_word;   // "sender" or "receiver"
  const SmppLinkConfig* config;
  uint16_t local_port;
  uint16_t remote_port;
  int bind_mode;
};

// Frees the SSL session and closes the socket gracefully.
void CloseConnection(SmppConnection& c) {
  if (c.fd < 0) return;
  if (c.ssl) {
    if (const SslLibrary* ssl = UsableSsl()) ssl->sslFreeSession(c.ssl);
    c.ssl = nullptr;
  }
  CloseSocketGracefully(c.fd, &Gateway().stop);
  c.fd = -1;
}

// Connects and binds; "" on success, else the failure text (the socket is
// closed again).
std::string OpenConnection(const SmppApi& api, const ConnectParams& p, SmppConnection& out) {
  const SmppLinkConfig& cfg = *p.config;
  const std::string link(p.link);
  if (!api.loaded) return kNoLibrary;
  SmppConnection c;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return kSocketError;
  auto fail = [&](std::string text) {
    CloseSocketGracefully(c.fd, &Gateway().stop);
    return text;
  };
  if (!cfg.bind_ip.empty() || p.local_port != 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.local_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const int one = 1;
    ::setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool address_ok =
        cfg.bind_ip.empty() || ::inet_pton(AF_INET, cfg.bind_ip.c_str(), &a.sin_addr) == 1;
    if (!address_ok || ::bind(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return fail(StringPrintf("SMPP Failure -- Unable to bind to SMPP %s port %u",
                               std::string(p.port_word).c_str(),
                               static_cast<unsigned>(p.local_port)));
    }
    if (p.local_port != 0) {
      WriteDebugLog(p.debug_name, StringPrintf("Debug:  SMPP %s port bound to %u",
                                               std::string(p.port_word).c_str(),
                                               static_cast<unsigned>(p.local_port)));
    }
  }
  const uint16_t port = p.remote_port != 0 ? p.remote_port : cfg.port;
  if (api.connect(c.fd, link.c_str(), cfg.host.c_str(), port) != 0) {
    return fail(StringPrintf("SMPP Failure -- Unable to connect to SMPP server at %s:%u",
                             cfg.host.c_str(), static_cast<unsigned>(port)));
  }
  if (cfg.use_ssl) {
    if (const SslLibrary* ssl = UsableSsl()) {
      char message[500] = {};
      c.ssl = ssl->sslInitSession(c.fd, message, sizeof message);
      message[sizeof message - 1] = '\0';
      if (!c.ssl) {
        const std::string text = StringPrintf(
            "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
            cfg.host.c_str(), static_cast<unsigned>(cfg.port));
        WriteDebugLog(p.debug_name, message);
        return fail(text);
      }
      if (message[0] != '\0') WriteDebugLog(p.debug_name, message);
    }
  }
  const int r = api.bind(c.fd, c.ssl, link.c_str(), cfg.interface_version, p.bind_mode,
                         cfg.user_name.c_str(), cfg.password.c_str(), cfg.system_type.c_str());
  if (r != 0) {
    if (c.ssl) {
      if (const SslLibrary* ssl = UsableSsl()) ssl->sslFreeSession(c.ssl);
      c.ssl = nullptr;
    }
    return fail(StringPrintf(
        "SMPP Failure -- Unable to login to SMPP server with specified parameters:  %s",
        api.ErrorText(r).c_str()));
  }
  out = c;
  return "";
}

// Waits up to ms for the connection to have something to read.
void WaitReadable(const SmppConnection& c, int ms) {
  if (c.ssl) {
    const SslLibrary* ssl = UsableSsl();
    if (ssl && ssl->sslDataPending && ssl->sslDataPending(c.ssl) > 0) return;
  }
  pollfd p{c.fd, POLLIN, 0};
  ::poll(&p, 1, ms);
}

class SmppLinkSender : public LinkSender {
 public:
  SmppLinkSender(const LinkSettings& settings, SmppApi api)
      : settings_(settings), config_(ReadSmppLinkConfig(settings.name)), api_(api) {
    use_window_ = config_.window_size > 0 && api_.submit_async &&
                  !(config_.wdp_adaptation && !config_.use_tlv);
  }

  ~SmppLinkSender() override {
    // A record the library still holds must outlive this sender.
    for (auto& [id, record] : records_) {
      if (!RecordDone(*record)) (void)record.release();
    }
  }

  std::string Open() override {
    const ConnectParams p{settings_.name,     settings_.name,      "sender",         &config_,
                          config_.local_port, config_.remote_port, config_.bind_mode};
    const std::string failure = OpenConnection(api_, p, conn_);
    if (!failure.empty()) return failure;
    activity_ms_ = platform::MonotonicMs();
    failed_ = false;
    corked_ = false;
    // What is uncorked, or sent alone, leaves at once rather than after the
    // SMSC's delayed acknowledgement of the previous segment.
    const int one = 1;
    ::setsockopt(conn_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return "";
  }

  SendResult Send(const OutboundMessage& message) override {
    if (use_window_) return SendAsync(message);
    return SendSync(message);
  }

  // Submits of one pass leave in as few segments as the window allows: the
  // connection is corked while they are written and uncorked (which sends
  // them) before anything waits for the SMSC.
  void Cork(bool on) {
    if (on == corked_ || conn_.fd < 0 || conn_.ssl) return;
    const int value = on ? 1 : 0;
    ::setsockopt(conn_.fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    corked_ = on;
  }

  bool SslDataPending() const {
    if (!conn_.ssl) return false;
    const SslLibrary* ssl = UsableSsl();
    return ssl && ssl->sslDataPending && ssl->sslDataPending(conn_.ssl) > 0;
  }

  bool TestLink() override {
    Cork(false);
    return api_.enquire_link(conn_.fd, conn_.ssl, settings_.name.c_str(), 0) == 0;
  }

  bool EndOfPass(bool link_failed) override {
    Cork(false);
    bool failed = link_failed || failed_;
    const int64_t now = platform::MonotonicMs();
    if (config_.keep_alive_seconds != 0 &&
        (failed || now - activity_ms_ > int64_t{config_.keep_alive_seconds} * 1000)) {
      if (api_.enquire_link(conn_.fd, conn_.ssl, settings_.name.c_str(), 0) == 0) {
        failed = false;
        activity_ms_ = platform::MonotonicMs();
      } else {
        failed = true;
      }
    }
    if (api_.check_link_status(conn_.fd, conn_.ssl, settings_.name.c_str()) == 0) failed = true;
    if (!failed) {
      // What the SMSC has sent so far; the wait for more is WaitForWork's.
      int lost = 0;
      api_.yield(conn_.fd, conn_.ssl, settings_.name.c_str(), 0, 0, &lost);
      if (lost) failed = true;
    }
    failed_ = failed;
    return !failed;
  }

  QueueWake::Woke WaitForWork(QueueWake& wake, uint64_t seen, int timeout_ms) override {
    Cork(false);
    if (conn_.fd < 0 || failed_) return wake.Wait(seen, -1, timeout_ms);
    // Responses, receipts and enquire_link are handled as they arrive.
    if (!SslDataPending()) {
      const QueueWake::Woke woke = wake.Wait(seen, conn_.fd, timeout_ms);
      if (woke != QueueWake::Woke::kReady) return woke;
    }
    Pump();
    if (!failed_ && api_.check_link_status(conn_.fd, conn_.ssl, settings_.name.c_str()) == 0) {
      failed_ = true;
    }
    return QueueWake::Woke::kReady;
  }

  bool LinkBroken() const override { return failed_; }

  void Close() override {
    if (conn_.fd < 0) return;
    Cork(false);
    api_.unbind(conn_.fd, conn_.ssl, settings_.name.c_str(), 0);
    CloseConnection(conn_);
  }

  bool GivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts,
               const std::string& path) override {
    return SmppGivesUp(result.status, retry_count, retry_max_attempts, path);
  }

  uint32_t ReceiptStatus(const SendResult& result) override { return result.status; }

  std::vector<CompletedSend> TakeCompleted() override {
    std::vector<CompletedSend> out;
    for (auto it = records_.begin(); it != records_.end();) {
      SmppAsyncSubmit& r = *it->second;
      if (!RecordDone(r)) {
        ++it;
        continue;
      }
      // A submit that could not be written: the connection carries no more.
      if (r.result == OSKELT_SEND_FAILED) failed_ = true;
      CompletedSend done;
      done.pending_id = it->first;
      done.result = ResultOf(r.result, r.message_id_buffer);
      WriteDebugLog("CheckSmppSubmitAsyncQ", r.message_id);
      it = records_.erase(it);
      WriteDebugLog("SMPPSubmitAsyncQ",
                    StringPrintf("Depth %u", static_cast<unsigned>(records_.size())));
      out.push_back(std::move(done));
    }
    return out;
  }

  bool HasOutstanding() const override { return !records_.empty(); }

  void CancelOutstanding() override {
    for (auto& [id, record] : records_) __atomic_store_n(&record->cancel, 1, __ATOMIC_RELEASE);
  }

  void Pump() override {
    if (conn_.fd < 0) return;
    Cork(false);
    int lost = 0;
    api_.yield(conn_.fd, conn_.ssl, settings_.name.c_str(), 0, 0, &lost);
    if (lost) failed_ = true;
  }

  // The window counts every record not yet taken by the engine: a submit
  // whose response came in still has its file until the engine settles it.
  bool HasRoom() const override {
    return !use_window_ || failed_ || records_.size() < config_.window_size;
  }
  size_t WindowSize() const override { return use_window_ ? config_.window_size : 0; }
  size_t Outstanding() const override { return records_.size(); }

  void AwaitResults() override {
    Pump();
    if (failed_ || std::any_of(records_.begin(), records_.end(),
                               [](const auto& r) { return RecordDone(*r.second); })) {
      return;
    }
    WaitReadable(conn_, kSmppWindowWaitMs);
    Pump();
    // An SMSC that closed the connection leaves it readable with nothing to
    // read: the window's answers will not come on it.
    if (!failed_ && api_.check_link_status(conn_.fd, conn_.ssl, settings_.name.c_str()) == 0) {
      failed_ = true;
    }
  }

 private:
  SendResult ResultOf(int code, const char* message_id) const {
    SendResult r;
    if (code == 0) {
      r.outcome = SendOutcome::kSent;
      r.smsc_message_id = std::string(message_id, strnlen(message_id, OSKELT_MESSAGE_ID_SIZE));
    } else {
      r.outcome = SendOutcome::kFailed;
      r.status = static_cast<uint32_t>(code);
      r.error_text = api_.ErrorText(code);
    }
    return r;
  }

  std::string ExtraParameters(const QueuedSms& sms) const {
    return SmppExtraParameters(sms.smpp_options, sms.submit_user, sms.service_type,
                               sms.validity.empty() ? settings_.validity : sms.validity);
  }

  void PauseAfterThrottle(int code) {
    if (static_cast<uint32_t>(code) != kStatusThrottled) return;
    const long delay = SmppThrottleErrorDelaySeconds();
    if (delay > 0) platform::SleepFor(std::chrono::seconds(delay), &Gateway().stop);
  }

  SendResult SendSync(const OutboundMessage& message) {
    Cork(false);
    const QueuedSms& sms = message.sms;
    std::string udh = sms.udh;
    std::string data = sms.data;
    bool binary = message.binary;
    std::optional<JoinedMessage> joined;
    if (config_.wdp_adaptation && !config_.use_tlv) {
      if (std::optional<SarSegmentName> name = ParseSarSegmentName(message.file_name)) {
        const std::string directory =
            message.path.substr(0, message.path.size() - message.file_name.size());
        joined = JoinSarSegments(directory, *name, sms, binary);
        if (!joined) {
          SendResult leave;
          leave.outcome = SendOutcome::kLeave;
          return leave;
        }
        udh = joined->udh;
        data = joined->data;
        binary = joined->binary;
      }
    }
    std::string recipient = sms.recipient;
    CleanPhoneNumber(recipient);
    const std::string extra = ExtraParameters(sms);
    std::vector<char> data_buffer(data.begin(), data.end());
    data_buffer.push_back('\0');
    char message_id[OSKELT_MESSAGE_ID_SIZE] = {};
    CopyField(message_id, sms.receipt_message_id);
    const int r =
        api_.submit(conn_.fd, conn_.ssl, settings_.name.c_str(), config_.interface_version,
                    message.sender.c_str(), recipient.c_str(), sms.pid, sms.dcs, udh.c_str(),
                    data_buffer.data(), static_cast<int>(sms.flags), binary ? 1 : 0, message_id,
                    message.message_id.c_str(), extra.c_str());
    if (r == 0) {
      activity_ms_ = platform::MonotonicMs();
      if (joined) SettleJoinedSegments(*joined, settings_.name, message.sms, message.sender);
    }
    PauseAfterThrottle(r);
    return ResultOf(r, message_id);
  }

  SendResult SendAsync(const OutboundMessage& message) {
    const QueuedSms& sms = message.sms;
    if (failed_) {
      // The connection is gone: the message is not handed over and stays
      // as it is for the next connection; the engine ends the pass.
      SendResult leave;
      leave.outcome = SendOutcome::kLeave;
      return leave;
    }
    auto record = std::make_unique<SmppAsyncSubmit>();  // zero-filled
    record->file_handle = -1;
    record->lock_handle = -1;
    record->socket = conn_.fd;
    CopyField(record->path, message.path);
    CopyField(record->file_name, message.file_name);
    CopyField(record->sub_directory, message.sub_directory);
    CopyField(record->link_name, settings_.name);
    CopyField(record->message_id, message.message_id);
    CopyField(record->SubmittedBy, sms.submitted_by);
    std::string recipient = sms.recipient;
    CleanPhoneNumber(recipient);
    CopyField(record->recipient, recipient);
    CopyField(record->sender, message.sender);
    CopyField(record->data, sms.data);
    CopyField(record->udh, sms.udh);
    CopyField(record->SubmitUser, sms.submit_user);
    CopyField(record->message_id_buffer, sms.receipt_message_id);
    record->binary = message.binary ? 1 : 0;
    record->pid = sms.pid;
    record->dcs = sms.dcs;
    record->message_flags = static_cast<int32_t>(sms.flags);
    record->RetryCount = static_cast<int32_t>(sms.retry_count);
    record->RetryMaxAttempts = static_cast<int32_t>(retry_max_attempts_);
    record->CommandTimeout = config_.command_timeout;
    record->LastRetryTime = ToSmppDateTime(sms.last_retry_time);
    record->FirstAttemptTime = ToSmppDateTime(sms.first_attempt_time);
    const std::string extra = ExtraParameters(sms);

    SmppAsyncSubmit* r = record.get();
    Cork(true);
    api_.submit_async(conn_.fd, conn_.ssl, r->link_name, config_.interface_version, r->sender,
                      r->recipient, r->pid, r->dcs, r->udh, r->data, r->message_flags, r->binary,
                      r->message_id_buffer, r->message_id, extra.c_str(), r);
    const uint64_t id = ++next_id_;
    records_.emplace_back(id, std::move(record));
    WriteDebugLog("SMPPSubmitAsyncQ",
                  StringPrintf("Depth %u", static_cast<unsigned>(records_.size())));
    activity_ms_ = platform::MonotonicMs();
    SendResult result;
    result.outcome = SendOutcome::kPending;
    result.pending_id = id;
    return result;
  }

  const LinkSettings settings_;
  const SmppLinkConfig config_;
  const SmppApi api_;
  const uint32_t retry_max_attempts_ = ReadRetryMaxAttempts();
  bool use_window_ = false;
  bool corked_ = false;
  SmppConnection conn_;
  int64_t activity_ms_ = 0;
  bool failed_ = false;
  uint64_t next_id_ = 0;
  std::list<std::pair<uint64_t, std::unique_ptr<SmppAsyncSubmit>>> records_;
};

// Pause after the n-th receiver connection failure in a row, in seconds.
int64_t ReceiverRetrySeconds(uint32_t failures) {
  if (failures == 0) return 1;
  if (failures == 1) return 20;
  if (failures == 2) return 40;
  const int64_t s = int64_t{60} * failures;
  return s > 600 ? 600 : s;
}

}  // namespace

void SplitSmppHostPort(std::string_view link_name, std::string& host, uint16_t& port) {
  std::string_view rest = link_name;
  if (StartsWithNoCase(rest, "SMPP - ")) rest.remove_prefix(7);
  const size_t colon = rest.find_last_of(':');
  if (colon == std::string_view::npos) {
    host = std::string(rest);
    port = 0;
    return;
  }
  host = std::string(rest.substr(0, colon));
  port = PortNumber(rest.substr(colon + 1));
}

bool ParsePortPair(std::string_view text, uint16_t& local, uint16_t& remote) {
  const size_t colon = text.find(':');
  const std::string_view first = text.substr(0, colon);
  const std::string_view second =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!NumberSettingUsable(first, 0, 65535) || !NumberSettingUsable(second, 0, 65535)) {
    local = remote = 0;
    return false;
  }
  // A usable number may carry a sign ("+5000" is port 5000).
  auto port = [](std::string_view part) {
    const size_t at = part.find_first_not_of(" \t");
    if (at != std::string_view::npos && (part[at] == '+' || part[at] == '-')) {
      part.remove_prefix(at + 1);
    }
    return PortNumber(part);
  };
  local = port(first);
  remote = port(second);
  return true;
}

void ReadPortPair(const std::string& section, std::string_view key, uint16_t& local,
                  uint16_t& remote) {
  const std::string text = GatewayIniString(section, key, "", 50);
  ReportUnusableSettingOnce(GatewaySettingName(section, key), text,
                            ParsePortPair(text, local, remote), "none");
}

int KeepAliveSeconds(std::string_view section) {
  return static_cast<int>(GatewayNumberSetting(
      section, "KeepAlive", NumberReading::Range(0, INT32_MAX), kSmppDefaultKeepAliveSeconds));
}

SmppLinkConfig ReadSmppLinkConfig(std::string_view link_name) {
  SmppLinkConfig c;
  const std::string s(link_name);
  SplitSmppHostPort(link_name, c.host, c.port);
  c.interface_version = platform::EqualsNoCase(GatewayIniString(s, "SMPPVersion", "", 50), "v3.3")
                            ? OSKELT_VERSION_33
                            : OSKELT_VERSION_34;
  c.user_name = GatewayIniString(s, "UserName", "", kSmppBindTextMax + 1);
  c.password = GatewayIniString(s, "Password", "", kSmppBindTextMax + 1);
  c.system_type = GatewayIniString(s, "SystemType", "", kSmppBindTextMax + 1);
  c.bind_ip = GatewayIniString(s, "BindIP", "", kSmppBindIpMax + 1);
  ReadPortPair(s, "SenderPort", c.local_port, c.remote_port);
  c.receive = IsTrueSetting(GatewayIniString(s, "Receive", "No", 50));
  c.receive_single_connection =
      IsTrueSetting(GatewayIniString(s, "ReceiveSingleConnection", "No", 50));
  c.keep_alive_seconds = KeepAliveSeconds(s);
  c.wdp_adaptation = IsTrueSetting(GatewayIniString(s, "WDPAdaptation", "No", 50));
  c.use_tlv = IsTrueSetting(GatewayIniString(s, "UseTLV", "No", 50));
  c.use_ssl = IsTrueSetting(GatewayIniString(s, "UseSSL", "No", 50));
  c.window_size = static_cast<uint32_t>(
      GatewayNumberSetting(s, "WindowSize", NumberReading::Range(0, 100000), 0));
  // 0 stands for the default.
  const long timeout =
      GatewayNumberSetting(s, "CommandTimeout", NumberReading::Range(0, OSKELT_MAX_COMMAND_TIMEOUT),
                           kSmppDefaultCommandTimeout);
  c.command_timeout = timeout > 0 ? static_cast<int>(timeout) : kSmppDefaultCommandTimeout;
  c.receive_only = !c.receive_single_connection &&
                   IsTrueSetting(GatewayIniString(s, "RoutePrefOnly", "No", 50)) &&
                   GatewayIniString(s, "Route1", "", 50).empty();
  c.bind_mode = c.receive_only                ? OSKELT_BIND_RECEIVER
                : c.receive_single_connection ? OSKELT_BIND_TRANSCEIVER
                                              : OSKELT_BIND_TRANSMITTER;
  return c;
}

std::string SmppExtraParameters(std::string_view smpp_options, std::string_view submit_user,
                                std::string_view service_type, std::string_view validity) {
  std::string text(smpp_options);
  auto add = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!text.empty()) text += "; ";
    text += key;
    text += value;
  };
  add("LocalUser=", submit_user);
  add("ServiceType=", service_type);
  add("Validity=", validity);
  if (text.size() > kSmppExtraParametersMax) text.resize(kSmppExtraParametersMax);
  return text;
}

long SmppThrottleErrorDelaySeconds() {
  return GatewayNumberSetting("GORVAN", "SMPPThrottleErrorDelay", NumberReading::Range(0, 86400),
                              kSmppDefaultThrottleDelay);
}

std::unique_ptr<LinkSender> CreateSmppLinkSender(const LinkSettings& settings) {
  SmppApi api = BindSmppApi();
  auto sender = std::make_unique<SmppLinkSender>(settings, api);
  const SmppLinkConfig config = ReadSmppLinkConfig(settings.name);
  if (config.receive_only) {
    WriteDebugLog(settings.name,
                  StringPrintf("Receive only connection for %s", settings.name.c_str()));
  }
  if (api.loaded) api.set_receive_callback(SMPPReceiveMessageCallback);
  if (config.StartsReceiver()) {
    const std::string name = settings.name;
    if (!StartGatewayThread([name] { ThreadProcessSMPPReceive(name); })) {
      WriteDebugLog(settings.name, "Error starting thread");
    }
  }
  return sender;
}

void RegisterSmppLinks() {
  RegisterLinkSender(LinkKind::kSmpp, CreateSmppLinkSender);
}

int SMPPReceiveMessageCallback(const char* link, const char* source, const char* destination,
                               int protocol_id, int data_coding, const char* udh,
                               const char* message, int flags, int binary, const char* message_id,
                               const char* extra) {
  auto text = [](const char* p) { return p ? std::string(p) : std::string(); };
  const std::string extra_text = text(extra);
  std::string line = StringPrintf(
      "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, msg=%s",
      text(source).c_str(), text(destination).c_str(), static_cast<unsigned>(protocol_id),
      static_cast<unsigned>(data_coding), static_cast<unsigned>(flags), text(udh).c_str(),
      text(message).c_str());
  if (!extra_text.empty()) line += ", extraParms=" + extra_text;
  WriteDebugLog("SMPPReceiveMessageCallback", line);
  std::string content = text(udh) + text(message);
  if (content.size() > kSmsInTextMax) content.resize(kSmsInTextMax);
  WriteSmsInLog(text(source), binary ? "Binary" : "Text", content, text(destination),
                text(message_id));
  // 0 when the message could not be stored: the SMSC is answered with an
  // error and sends it again.
  return WriteInboundMessage(text(link), text(source), text(destination), text(udh),
                             text(message), protocol_id, data_coding,
                             static_cast<uint32_t>(flags), binary != 0, text(message_id),
                             extra_text)
             ? 1
             : 0;
}

void ThreadProcessSMPPReceive(std::string link_name) {
  const SmppApi api = BindSmppApi();
  const SmppLinkConfig config = ReadSmppLinkConfig(link_name);
  uint16_t local_port = 0, remote_port = 0;
  ReadPortPair(std::string(link_name), "ReceiverPort", local_port, remote_port);
  const ConnectParams p{link_name,  kReceiveThreadName, "receiver",          &config,
                        local_port, remote_port,        OSKELT_BIND_RECEIVER};
  uint32_t failures = 0;
  while (!Stopping()) {
    SmppConnection c;
    const std::string failure = OpenConnection(api, p, c);
    if (!failure.empty()) {
      ++failures;
      WriteSmsOutLog("System", "", link_name, failure);
      WriteDebugLog(kReceiveThreadName, failure);
    } else {
      failures = 0;
      int64_t activity = platform::MonotonicMs();
      bool failed = false;
      while (!failed && !Stopping() && api.check_link_status(c.fd, c.ssl, link_name.c_str())) {
        if (config.keep_alive_seconds != 0 &&
            platform::MonotonicMs() - activity > int64_t{config.keep_alive_seconds} * 1000) {
          if (api.enquire_link(c.fd, c.ssl, link_name.c_str(), 0) == 0) {
            activity = platform::MonotonicMs();
          } else {
            failed = true;
          }
        }
        if (!failed) {
          int lost = 0;
          api.yield(c.fd, c.ssl, link_name.c_str(), 0, 1, &lost);
          if (lost) failed = true;
        }
      }
      api.unbind(c.fd, c.ssl, link_name.c_str(), 0);
      CloseConnection(c);
    }
    const int64_t until = platform::MonotonicMs() + ReceiverRetrySeconds(failures) * 1000;
    while (!Stopping() && platform::MonotonicMs() < until) {
      platform::SleepFor(std::chrono::seconds(1), &Gateway().stop);
    }
  }
}

}  // namespace gw
