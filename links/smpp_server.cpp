#include "links/smpp_server.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/account_record.h"
#include "core/address_lists.h"
#include "core/connection_server.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/refused_logins.h"
#include "core/retry.h"
#include "core/socket_close.h"
#include "core/spool.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "links/queue_engine.h"
#include "links/smpp_client_submit.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

constexpr const char* kSessionName = "ThreadProcessSMPPConnection";
constexpr const char* kSslSessionName = "ThreadProcessSSLSMPPConnection";
constexpr int kTransmitterYieldSeconds = 5;
// Whether the SMPP library calls QueueFileCommitBatch::CommitForAnswers
// before it answers submissions (it then answers those already waiting
// together).
std::atomic<bool> g_commit_before_answers{false};
constexpr int kReceiverYieldSeconds = 1;

// ---- The library's server operations ----

struct ServerApi {
  SMPPServerWaitForLoginFn wait_for_login = nullptr;
  SMPPServerAcceptLoginFn accept_login = nullptr;
  SMPPServerRejectLoginFn reject_login = nullptr;
  SMPPServerYieldFn yield = nullptr;
  SMPPServerSubmitMessageFn submit = nullptr;

  bool usable() const { return wait_for_login && accept_login && reject_login && yield && submit; }
};

const ServerApi& Api() {
  static const ServerApi api = [] {
    ServerApi a;
    const std::optional<BoundLibrary>& lib = Gateway().smpp_library;
    if (!lib) return a;
    a.wait_for_login = lib->Function<SMPPServerWaitForLoginFn>("SMPPServerWaitForLogin");
    a.accept_login = lib->Function<SMPPServerAcceptLoginFn>("SMPPServerAcceptLogin");
    a.reject_login = lib->Function<SMPPServerRejectLoginFn>("SMPPServerRejectLogin");
    a.yield = lib->Function<SMPPServerYieldFn>("SMPPServerYield");
    a.submit = lib->Function<SMPPServerSubmitMessageFn>("SMPPServerSubmitMessage");
    return a;
  }();
  return api;
}

// ---- Bound connections ----

struct ConnectionEntry {
  int64_t activity_ms = 0;
  bool terminate = false;
};

std::mutex& ConnectionMutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<int, ConnectionEntry>& Connections() {
  static std::unordered_map<int, ConnectionEntry> connections;
  return connections;
}

// ---- Account states ----

std::mutex& AccountMutex() {
  static std::mutex mu;
  return mu;
}
std::list<SmppAccountState>& AccountStates() {
  static std::list<SmppAccountState> states;
  return states;
}

std::string_view AccountKey(std::string_view name) {
  return name.substr(0, std::min(name.size(), kSmppAccountNameMax));
}

// Failed logins in a row, per client address and account.
RefusedLogins& FailedLogins() {
  static RefusedLogins failed;
  return failed;
}

// The session places of one listener: at most SMPPServerMaxSessions bound
// sessions at once.
class SessionPlaces {
 public:
  explicit SessionPlaces(size_t max) : max_(max) {}
  size_t max() const { return max_; }
  bool Take() {
    size_t taken = taken_.load();
    while (taken < max_) {
      if (taken_.compare_exchange_weak(taken, taken + 1)) return true;
    }
    return false;
  }
  void Give() { taken_.fetch_sub(1); }

 private:
  const size_t max_;
  std::atomic<size_t> taken_{0};
};

// Workers beyond the one each bound session holds: they read and check the
// binds of new connections, and answer those that find every session place
// taken.
constexpr size_t kBindWorkers = 8;

// ---- Helpers ----

template <size_t N>
std::string_view RecordText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

enum class AccountLookup { kFound, kMissing, kNoFile };

AccountLookup LookupAccount(const std::string& name, SmsAccountRecord& record) {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return AccountLookup::kNoFile;
  record = SmsAccountRecord{};
  const bool found = SMSFindUserRecord(handle, name.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found ? AccountLookup::kFound : AccountLookup::kMissing;
}

long SessionSeconds(const char* key, long def) {
  return GatewayNumberSetting("GORVAN", key, NumberReading::Range(0, INT32_MAX), def);
}

const char* RecheckFailureText(SmppLoginCheck check) {
  switch (check) {
    case SmppLoginCheck::kNoAccount:
      return "Connection terminated - user account deleted";
    case SmppLoginCheck::kNoSmppLogin:
      return "Connection terminated - SMPP access is not enabled for account";
    case SmppLoginCheck::kWrongPassword:
      return "Connection terminated - account password is no longer valid";
    case SmppLoginCheck::kAddressRefused:
      return "Connection terminated - IP address restrictions have changed";
    case SmppLoginCheck::kOk:
      break;
  }
  return "";
}

// -1, -2, -3 and the other results of the library itself (upper 16 bits all
// ones), and the client's temporary refusals: the entry is tried again later.
bool IsRetryResult(int result) {
  return (static_cast<uint32_t>(result) & 0xFFFF0000u) == 0xFFFF0000u ||
         result == kSmppStatusSystemErrorAnswer || result == kSmppStatusQueueFull ||
         result == kSmppStatusThrottled || result == kSmppStatusTemporaryAppError;
}

void KeepForRetry(platform::ShareFile& file, const std::string& text, const QueuedSms& entry) {
  std::string content = WithoutErrorDetail(text);
  if (!content.empty() && content.back() != '\n' && content.back() != '\r') content += "\r\n";
  content += FormatErrorDetail(NextRetryCount(entry.retry_count), platform::LocalNow());
  RewriteQueueFile(file, text, content);
  file.Close();
}

// ---- The session ----

struct SessionSettings {
  long enquire_link_seconds = kDefaultSmppServerEnquireLink;
  long validate_user_seconds = kDefaultSmppServerValidateUserInterval;
};

class Session;
// The session bound on this thread, while it runs (the library's activity
// callback runs on it).
thread_local Session* t_bound_session = nullptr;

class Session {
 public:
  // places: those of the listener, or nullptr for no bound.
  Session(int socket, void* ssl, std::string peer, std::shared_ptr<SessionPlaces> places)
      : socket_(socket),
        ssl_(ssl),
        peer_(std::move(peer)),
        api_(Api()),
        places_(std::move(places)) {
    settings_.enquire_link_seconds =
        SessionSeconds("SMPPServerEnquireLink", kDefaultSmppServerEnquireLink);
    settings_.validate_user_seconds =
        SessionSeconds("SMPPServerValidateUserInterval", kDefaultSmppServerValidateUserInterval);
  }
  ~Session() { GivePlace(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int socket() const { return socket_; }

  // What came of the wait for the bind.
  enum class Bind { kNone, kAccepted, kRefused, kWait, kBusy };

  // Waits for the bind and checks the login (CheckBind).
  Bind WaitForBind(std::chrono::milliseconds* delay) {
    if (!api_.usable()) return Bind::kNone;
    char system_id[OSKELT_LOGIN_TEXT_SIZE] = {};
    char password[OSKELT_LOGIN_TEXT_SIZE] = {};
    {
      // Room may be made for new connections by ending it while it waits.
      WaitingForRequest waiting(socket_);
      if (!api_.wait_for_login(socket_, ssl_, kSmppLoginWaitSeconds, system_id, password,
                               &sequence_, &command_id_, &version_)) {
        return Bind::kNone;
      }
    }
    system_id[sizeof system_id - 1] = '\0';
    password[sizeof password - 1] = '\0';
    system_id_ = system_id;
    password_ = password;
    return CheckBind(delay);
  }

  // Checks the login of the bind read. kAccepted: RunBound serves the
  // session; kRefused: Reject answers it after *delay; kWait: the delay of
  // the client's refused binds runs, and CheckBind is to be called again
  // after *delay (until then no bind of the client is answered); kBusy:
  // every session place is taken, and RejectAsBusy answers it at once.
  Bind CheckBind(std::chrono::milliseconds* delay) {
    *delay = std::chrono::milliseconds(0);
    // Before the login is looked at, so that the answer tells nothing of the
    // password.
    if (!TakePlace()) {
      WriteDebugLog(kSessionName,
                    StringPrintf("All %zu SMPP sessions taken: bind from %s answered as busy",
                                 places_->max(), peer_.c_str()));
      return Bind::kBusy;
    }
    *delay = FailedLogins().Wait(peer_, system_id_, password_);
    if (delay->count() > 0) {
      GivePlace();
      return Bind::kWait;
    }
    if (!Login(system_id_)) {
      GivePlace();
      *delay = FailedLogins()
                   .Refuse(peer_, system_id_, password_,
                           [](unsigned failures) {
                             return std::chrono::milliseconds(
                                 int64_t{std::min(failures, kFailedLoginCountMax) +
                                         kFailedLoginBaseDelaySeconds} *
                                 1000);
                           })
                   .delay;
      return Bind::kRefused;
    }
    FailedLogins().Accept(peer_, system_id_);
    return Bind::kAccepted;
  }

  void Reject() { api_.reject_login(socket_, ssl_, sequence_, command_id_); }

  // The bind read answered as one the server cannot take now: a bind
  // response of the bind's kind and sequence with the system error status
  // and no body, which clients take as a reason to bind again later.
  void RejectAsBusy(Connection& connection) const {
    uint8_t pdu[16];
    const uint32_t words[] = {sizeof pdu, command_id_ | 0x80000000u,
                              static_cast<uint32_t>(kSmppStatusSystemErrorAnswer), sequence_};
    for (size_t i = 0; i < 4; ++i) {
      for (size_t b = 0; b < 4; ++b) {
        pdu[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
      }
    }
    SendData(connection, std::string_view(reinterpret_cast<const char*>(pdu), sizeof pdu));
  }

  void RunBound() {
    last_check_ms_ = platform::MonotonicMs();
    api_.accept_login(socket_, ssl_, sequence_, command_id_, version_);
    AddSmppConnection(socket_);
    t_bound_session = this;
    {
      // The session's settings are looked at once a second, not per message.
      IniReadScope settings_scope;
      if (command_id_ == OSKELT_BIND_TRANSMITTER) {
        RunTransmitter();
      } else {
        RunReceiver();
      }
    }
    t_bound_session = nullptr;
    RemoveSmppConnection(socket_);
    GivePlace();  // before the socket is closed: the client may bind again then
  }

  // The session's place goes back as soon as it ends: a client that has
  // unbound is answered and its socket shut down before the session's loop
  // sees it, and may bind again at once.
  void GivePlace() {
    if (std::exchange(holds_place_, false)) places_->Give();
  }

 private:
  // The login check; on success the account's name and pacing are set.
  bool Login(const std::string& system_id) {
    SmsAccountRecord record{};
    const AccountLookup lookup = LookupAccount(system_id, record);
    if (lookup == AccountLookup::kNoFile) return false;
    const SmppLoginCheck check =
        CheckSmppLogin(lookup == AccountLookup::kFound ? &record : nullptr, password_, peer_);
    if (check != SmppLoginCheck::kOk) return false;
    account_ = std::string(RecordText(record.name));
    SmppAccountState& state = GetSmppAccountState(account_);
    if (std::optional<int64_t> interval = ThrottleSpeedInterval(RecordText(record.ThrottleSpeed))) {
      state.set_pacing_interval_ms(*interval);
    }
    return true;
  }

  bool Stopping() const { return Gateway().stop.load() || GetSmppConnectionTerminate(socket_); }

  bool TakePlace() {
    if (!places_ || holds_place_) return true;
    holds_place_ = places_->Take();
    return holds_place_;
  }

  void RunTransmitter() {
    int lost = 0;
    while (!Stopping() && lost == 0) {
      Yield(kTransmitterYieldSeconds, &lost);
      if (!CommonChecks()) return;
    }
  }

  // Gives the library time to read and answer the client. The queue files
  // of the submissions it answers together are synced together, just before
  // their answers go out, when the library offers that.
  void Yield(int seconds, int* lost) {
    std::optional<QueueFileCommitBatch> batch;
    if (g_commit_before_answers.load()) batch.emplace();
    api_.yield(socket_, ssl_, seconds, account_.c_str(), lost);
  }

  void RunReceiver() {
    MailboxSession mailbox_session;
    mailbox_session.deliver = [this](const QueuedSms& e, const std::string& extra) {
      return api_.submit(socket_, ssl_, account_.c_str(), e.sender.c_str(), e.recipient.c_str(),
                         e.pid, e.dcs, e.udh.c_str(), e.data.c_str(), static_cast<int>(e.flags),
                         e.binary ? 1 : 0, e.receipt_message_id.c_str(), 0, extra.c_str());
    };
    mailbox_session.delivered = [this] { TouchSmppConnection(socket_); };
    mailbox_session.alive = [this] { return IsConnectionAlive(socket_); };
    mailbox_session.go_on = [this] { return !Stopping(); };
    while (!Stopping()) {
      // Looked up each round: the directory may be made (in any case) later.
      if (!DeliverMailboxEntries(SmppMailboxDirectory(account_), mailbox_session)) return;
      int lost = 0;
      Yield(kReceiverYieldSeconds, &lost);
      if (lost != 0) return;
      if (!CommonChecks()) return;
    }
  }

  // After each yield: false when the session is to end.
  bool CommonChecks() {
    if (!IsConnectionAlive(socket_)) return false;
    const int64_t now = platform::MonotonicMs();
    if (settings_.enquire_link_seconds > 0 &&
        now - GetSmppConnectionActivityTime(socket_) > settings_.enquire_link_seconds * 1000) {
      WriteDebugLog(kSessionName, "Closing inactive connection");
      return false;
    }
    if (now - last_check_ms_ > settings_.validate_user_seconds * 1000) {
      SmsAccountRecord record{};
      const AccountLookup lookup = LookupAccount(account_, record);
      if (lookup == AccountLookup::kNoFile) return true;  // checked next round
      const SmppLoginCheck check =
          CheckSmppLogin(lookup == AccountLookup::kFound ? &record : nullptr, password_, peer_);
      if (check != SmppLoginCheck::kOk) {
        WriteDebugLog(kSessionName, RecheckFailureText(check));
        return false;
      }
      last_check_ms_ = now;
    }
    return true;
  }

  const int socket_;
  void* const ssl_;
  const std::string peer_;
  const ServerApi& api_;
  const std::shared_ptr<SessionPlaces> places_;
  bool holds_place_ = false;
  SessionSettings settings_;
  std::string system_id_;
  std::string password_;
  std::string account_;
  uint32_t sequence_ = 0;
  uint32_t command_id_ = 0;
  uint8_t version_ = 0;
  int64_t last_check_ms_ = 0;
};

// One connection of an SMPP port as the listener's connection server serves
// it: the TLS handshake (ssl) and the client's first PDU are waited for
// without a worker, then a session runs on a worker; a refused bind is
// answered after its delay without holding the worker.
class SmppConnection : public ServedConnection {
 public:
  // places: the listener's session places, or nullptr for no bound.
  SmppConnection(platform::Socket socket, bool ssl, std::shared_ptr<SessionPlaces> places = {})
      : socket_(std::move(socket)),
        ssl_(ssl),
        places_(std::move(places)),
        ssl_library_(ssl ? ServerSslLibrary() : nullptr),
        accepted_ms_(platform::MonotonicMs()),
        handshake_done_(!ssl),
        connection_(Connection::Borrow(socket_.fd(), nullptr, ssl_library_)) {}
  ~SmppConnection() override { End(); }

  int fd() const override { return socket_.fd(); }

  ServeStep Serve() override {
    if (session_) {
      if (refused_) {
        session_->Reject();  // the refused bind's answer, after its delay
        End();
        return ServeStep::Done();
      }
      // The delay of the client's refused binds is over: this bind's turn.
      return Bound(*session_);
    }
    const int64_t login_deadline = accepted_ms_ + int64_t{kSmppLoginWaitSeconds} * 1000;
    if (!handshake_done_) {
      int wait_ms = 0;
      switch (Handshake(&wait_ms)) {
        case Connection::SslStep::kWait:
          return ServeStep::WaitForRest(
              std::min(login_deadline, platform::MonotonicMs() + wait_ms));
        case Connection::SslStep::kFailed:
          return ServeStep::Done();
        case Connection::SslStep::kDone:
          handshake_done_ = true;
          break;
      }
    }
    if (!FirstPduArrived()) {
      if (platform::MonotonicMs() < login_deadline) return ServeStep::WaitForRest(login_deadline);
      End();  // no bind in time: dropped without an answer
      return ServeStep::Done();
    }
    peer_ = platform::GetPeerAddress(socket_.fd());
    WriteDebugLog(kSessionName,
                  StringPrintf("Processing SMPP connection from %s...\n", peer_.c_str()));
    session_.emplace(socket_.fd(), connection_.session(), peer_, places_);
    std::chrono::milliseconds delay{0};
    return Next(session_->WaitForBind(&delay), delay);
  }

  // Given up while a bind waits: no answer goes out.
  void Abandon() override { End(); }

  // No room to wait with a refused bind's answer, or for a bind's turn:
  // answered as a bind to try again later.
  ServeStep Busy() override {
    if (session_ && socket_.valid()) session_->RejectAsBusy(connection_);
    End();
    return ServeStep::Done();
  }

 private:
  // The next step of the server side of the handshake; a failure is logged
  // and closes the socket.
  static const SslLibrary* ServerSslLibrary() {
    const GatewayState& g = Gateway();
    const SslLibrary* library = g.ssl_available ? g.ssl : nullptr;
    return library && library->sslAcceptSession && library->sslFreeSession ? library : nullptr;
  }

  Connection::SslStep Handshake(int* wait_ms) {
    std::string message;
    const Connection::SslStep step =
        ssl_library_ ? connection_.AcceptSslStep(message, wait_ms) : Connection::SslStep::kFailed;
    if (step == Connection::SslStep::kFailed) {
      if (ssl_library_) WriteDebugLog(kSslSessionName, message);
      connection_.Close();
      socket_.Close();  // so a failed handshake leaks no descriptor
    }
    return step;
  }

  // Whether the client's first PDU can be read now, or the connection has
  // ended. Without SSL the whole PDU must be there; over SSL its first bytes
  // (a record holds what the client sent at once, and more cannot be looked
  // at without taking it).
  bool FirstPduArrived() {
    uint8_t head[kFirstPduWindow];
    const long n = connection_.PeekWaiting(head, sizeof head);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // the session finds what ails it
    if (n == 0 || ssl_) return true;
    if (n < 4) return false;
    const uint32_t length =
        (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    // A length beyond the window is no bind: the session answers it.
    return length <= static_cast<size_t>(n) || length > sizeof head;
  }

  void End() {
    if (!socket_.valid()) return;
    if (session_) {
      WriteDebugLog(kSessionName,
                    StringPrintf("Releasing SMPP connection from %s\n", peer_.c_str()));
    }
    connection_.Close();  // frees the SSL session
    CloseSocketGracefully(socket_.Release(), &Gateway().stop);
  }

  // The bind read waits for its turn, or is checked now.
  ServeStep Bound(Session& session) {
    std::chrono::milliseconds delay{0};
    return Next(session.CheckBind(&delay), delay);
  }

  ServeStep Next(Session::Bind bind, std::chrono::milliseconds delay) {
    switch (bind) {
      case Session::Bind::kWait:
        return ServeStep::AwaitTurn(delay);
      case Session::Bind::kRefused:
        refused_ = true;
        return ServeStep::ResumeAfter(delay);
      case Session::Bind::kAccepted:
        session_->RunBound();
        break;
      case Session::Bind::kBusy:
        session_->RejectAsBusy(connection_);
        break;
      case Session::Bind::kNone:
        break;
    }
    End();
    return ServeStep::Done();
  }

  // Bytes of the first PDU looked at before a session starts: a bind is far
  // shorter.
  static constexpr size_t kFirstPduWindow = 1024;

  platform::Socket socket_;
  const bool ssl_;
  const std::shared_ptr<SessionPlaces> places_;
  const SslLibrary* const ssl_library_;
  const int64_t accepted_ms_;
  bool handshake_done_;
  Connection connection_;  // owns the SSL session once the handshake is done
  std::string peer_;
  std::optional<Session> session_;
  bool refused_ = false;  // the bind was refused: its answer is put off
};

void Listen(platform::TcpListener& listener, bool ssl, const char* routine) {
  RegisterSmppServerCallbacks();
  // A client binds first: until it does, its connection costs no thread.
  // Bound sessions hold a worker each; a few more workers answer the binds
  // of new connections, those beyond the sessions' places too.
  const size_t sessions = BoundSetting("SMPPServerMaxSessions",
                                       GatewayIniString("GORVAN", "SMPPServerMaxSessions", "", 100),
                                       kDefaultMaxSessions);
  auto places = std::make_shared<SessionPlaces>(sessions);
  ConnectionServerSettings settings;
  settings.routine = routine;
  settings.max_workers = sessions + kBindWorkers;
  settings.max_connections = 2 * sessions;
  settings.max_per_address =
      BoundSetting("SMPPServerMaxSessionsPerAddress",
                   GatewayIniString("GORVAN", "SMPPServerMaxSessionsPerAddress", "", 100),
                   kDefaultMaxSessionsPerAddress);
  settings.wait_for_data = true;
  settings.idle_seconds = kSmppLoginWaitSeconds;
  ServeConnections(listener, settings, GatewayServerHost(),
                   [ssl, places](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
                     return std::make_unique<SmppConnection>(std::move(socket), ssl, places);
                   });
}

}  // namespace

// ---- Listeners and sessions ----

void ThreadListenForSMPPConnections(platform::TcpListener& listener) {
  Listen(listener, false, "ThreadListenForSMPPConnections");
}

void ThreadListenForSSLSMPPConnections(platform::TcpListener& listener) {
  Listen(listener, true, "ThreadListenForSSLSMPPConnections");
}

void ThreadProcessSMPPConnection(platform::Socket socket, bool ssl) {
  SmppConnection connection(std::move(socket), ssl);
  ServeOnCallingThread(connection, &Gateway().stop);
}

void ThreadProcessPlainSMPPConnection(platform::Socket socket) {
  ThreadProcessSMPPConnection(std::move(socket), false);
}

void ThreadProcessSSLSMPPConnection(platform::Socket socket) {
  ThreadProcessSMPPConnection(std::move(socket), true);
}

void RegisterSmppServerCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::optional<BoundLibrary>& lib = Gateway().smpp_library;
    if (!lib) return;
    if (auto set_receive = lib->Function<SMPPServerSetReceiveMessageCallbackFn>(
            "SMPPServerSetReceiveMessageCallback")) {
      set_receive(SMPPServerReceiveMessageCallback);
    }
    if (auto set_activity =
            lib->Function<SMPPServerSetActivityCallbackFn>("SMPPServerSetActivityCallback")) {
      set_activity(SMPPServerActivityCallback);
    }
    if (auto set_commit =
            lib->Function<SMPPServerSetCommitCallbackFn>("SMPPServerSetCommitCallback")) {
      set_commit(&QueueFileCommitBatch::CommitForAnswers);
      g_commit_before_answers.store(true);
    }
  });
}

void SMPPServerActivityCallback(int socket, int flag) {
  if (flag == OSKELT_ACTIVITY_PDU) {
    TouchSmppConnection(socket);
  } else {
    SetSmppConnectionTerminate(socket);
    if (t_bound_session && t_bound_session->socket() == socket) t_bound_session->GivePlace();
  }
}

bool IsConnectionAlive(int socket) {
  switch (platform::WaitReadable(socket, 0)) {
    case platform::WaitResult::kTimeout:
      return true;
    case platform::WaitResult::kError:
      return false;
    case platform::WaitResult::kReady:
      break;
  }
  const std::optional<size_t> pending = platform::PendingBytes(socket);
  return pending && *pending > 0;
}

// ---- Bound connections ----

bool AddSmppConnection(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  ConnectionEntry& e = Connections()[socket];
  e.activity_ms = platform::MonotonicMs();
  return true;
}

void RemoveSmppConnection(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  Connections().erase(socket);
}

void TouchSmppConnection(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  auto it = Connections().find(socket);
  if (it != Connections().end()) it->second.activity_ms = platform::MonotonicMs();
}

void SetSmppConnectionTerminate(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  auto it = Connections().find(socket);
  if (it != Connections().end()) it->second.terminate = true;
}

int64_t GetSmppConnectionActivityTime(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  auto it = Connections().find(socket);
  return it == Connections().end() ? 0 : it->second.activity_ms;
}

bool GetSmppConnectionTerminate(int socket) {
  std::lock_guard<std::mutex> lock(ConnectionMutex());
  auto it = Connections().find(socket);
  return it != Connections().end() && it->second.terminate;
}

// ---- Accounts ----

int64_t SmppAccountState::pacing_interval_ms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pacing_interval_ms_;
}

void SmppAccountState::set_pacing_interval_ms(int64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  pacing_interval_ms_ = std::max<int64_t>(ms, 0);
}

int64_t SmppAccountState::ClaimSubmitSlot(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t slot = now_ms;
  if (last_slot_ms_ && pacing_interval_ms_ > 0) {
    slot = std::max(now_ms, *last_slot_ms_ + pacing_interval_ms_);
  }
  last_slot_ms_ = slot;
  return slot;
}

SmppAccountState* FindSmppAccountState(std::string_view name) {
  const std::string_view key = AccountKey(name);
  std::lock_guard<std::mutex> lock(AccountMutex());
  for (SmppAccountState& s : AccountStates()) {
    if (platform::EqualsNoCase(s.name(), key)) return &s;
  }
  return nullptr;
}

SmppAccountState& GetSmppAccountState(std::string_view name) {
  const std::string_view key = AccountKey(name);
  std::lock_guard<std::mutex> lock(AccountMutex());
  for (SmppAccountState& s : AccountStates()) {
    if (platform::EqualsNoCase(s.name(), key)) return s;
  }
  return AccountStates().emplace_front(std::string(key));
}

SmppLoginCheck CheckSmppLogin(const SmsAccountRecord* record, std::string_view password,
                              std::string_view peer) {
  if (!record) return SmppLoginCheck::kNoAccount;
  if (record->EnableSmppLogin == 0) return SmppLoginCheck::kNoSmppLogin;
  if (!platform::EqualsNoCase(RecordText(record->password), password)) {
    return SmppLoginCheck::kWrongPassword;
  }
  const std::string_view restrict = RecordText(record->RestrictIPAddress);
  if (!restrict.empty() && !IsAddressInPatternList(peer, restrict)) {
    return SmppLoginCheck::kAddressRefused;
  }
  return SmppLoginCheck::kOk;
}

std::string SmppMailboxDirectory(std::string_view account) {
  return AccountDirectory(account, AccountDirCreate::kNone) + "Q/";
}

// ---- Mailbox delivery ----

std::string MailboxExtraParameters(const QueuedSms& entry) {
  std::string extra = entry.smpp_options.substr(0, kMailboxExtraMax);
  if (!entry.service_type.empty()) {
    if (!extra.empty()) extra += "; ";
    extra += "ServiceType=" + entry.service_type;
  }
  if (extra.size() > kMailboxExtraMax) extra.resize(kMailboxExtraMax);
  return extra;
}

bool DeliverMailboxEntries(const std::string& mailbox_dir, const MailboxSession& session) {
  for (const platform::DirEntry& e : platform::ListDirectory(mailbox_dir, "*.REQ")) {
    if (e.is_directory) continue;
    if (session.go_on && !session.go_on()) break;
    const std::string path = mailbox_dir + e.name;
    std::optional<platform::ShareFile> file = ClaimQueueFile(path);
    if (!file) continue;  // another session holds it
    QueuedSms entry;
    std::string text;
    const QueueFileStatus status = ReadQueueFile(*file, entry, &text);
    if (status == QueueFileStatus::kReadError) continue;
    if (status == QueueFileStatus::kBinary || status == QueueFileStatus::kLineTooLong ||
        status == QueueFileStatus::kTooLarge) {
      // Not a message any writer of this system makes: kept aside, unread.
      file->Close();
      const std::string aside = BadQueueFilePath(path);
      if (platform::RenameFileShared(path, aside, true)) {
        WriteDebugLog(kSessionName,
                      StringPrintf("Invalid mailbox entry %s (%s), moved to %s", path.c_str(),
                                   QueueFileStatusText(status), aside.c_str()));
      }
      continue;
    }
    if (entry.retry_count != 0 && !IsSendRetryDue(entry.retry_count, entry.last_retry_time)) {
      continue;
    }
    if (entry.recipient.empty()) {
      RemoveSettledQueueFile(*file);
      continue;
    }
    const int result = session.deliver(entry, MailboxExtraParameters(entry));
    if (result == 0) {
      RemoveSettledQueueFile(*file);
      if (session.delivered) session.delivered();
    } else if (IsRetryResult(result)) {
      KeepForRetry(*file, text, entry);
      if (session.alive && !session.alive()) return false;
    } else {
      RemoveSettledQueueFile(*file);  // the client refused it for good
    }
  }
  return true;
}

}  // namespace gw
