#include "relay/delivery/relay_connection.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/connection_server.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/mm1_auth.h"
#include "relay/delivery/mms_retrieve.h"
#include "relay/delivery/mms_submit.h"
#include "relay/delivery/relay_pages.h"

namespace gw {
namespace {

constexpr const char* kLog = "ThreadProcessConnection";
constexpr const char* kFrameLog = "InternalProcessConnection";

using platform::StartsWithNoCase;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct PageRoute {
  const char* prefix;
  RelayPageHandler RelayPageHandlers::*handler;
  const char* name;  // what a missing handler's page names
  bool fallback;     // also for requests that no road took
  // What judges its log-in by the request's head, where one does.
  RelayLogInJudge RelayPageHandlers::*log_in;
};
const PageRoute kPageRoutes[] = {
    {"/ADMIN", &RelayPageHandlers::admin, "Administration", true, &RelayPageHandlers::admin_log_in},
    {"/PASSWORD", &RelayPageHandlers::recover_password, "Password recovery", true, nullptr},
    {"/SIGNUP", &RelayPageHandlers::signup, "Sign-up", true, nullptr},
    {"/USER", &RelayPageHandlers::user, "User self-service", true, &RelayPageHandlers::user_log_in},
    {"/PROVISION?", &RelayPageHandlers::provision, "Provisioning", false,
     &RelayPageHandlers::admin_log_in},
    {"/mm7", &RelayPageHandlers::mm7, "MM7", true, &RelayPageHandlers::mm7_log_in},
};

// The page a path beginning with its prefix goes to (fallback: on the road
// of requests that no other road took); nullptr when none.
const PageRoute* FindPageRoute(std::string_view path, bool fallback) {
  for (const PageRoute& route : kPageRoutes) {
    if ((!fallback || route.fallback) && StartsWithNoCase(path, route.prefix)) return &route;
  }
  return nullptr;
}

// Serves the request when its path begins with a page's prefix; true then.
bool ServePage(RelayRequest& r, std::string_view path, bool fallback) {
  const PageRoute* route = FindPageRoute(path, fallback);
  if (route == nullptr) return false;
  const RelayPageHandlers handlers = GetRelayPageHandlers();
  const RelayPageHandler& handler = handlers.*route->handler;
  if (handler) {
    handler(RelayPageRequest{*r.connection, r.text, r.header_length, r.peer, r.put_off});
  } else {
    SendPageNotAvailable(*r.connection, route->name);
  }
  r.keep_alive = false;
  return true;
}

std::string PeerRefusedPage(const std::string& peer) {
  return "HTTP/1.0 403 Forbidden\r\n"
         "Content-Type: text/html\r\n"
         "\r\n"
         "<HTML><HEAD><TITLE>\r\n"
         "Connection not allowed\r\n"
         "</TITLE></HEAD><BODY>\r\n"
         "ERROR:  Connection not allowed from " +
         peer +
         ".\r\n"
         "</BODY></HTML>\r\n";
}

void AnswerUnknownRequest(RelayRequest& r) {
  const std::string date = FormatHttpDateFromLocal(platform::LocalNow());
  SendData(*r.connection, "HTTP/1.0 500 Internal Error\r\n"
                          "Content-Type: text/html\r\n"
                          "Connection: close\r\n"
                          "Date: " + date + "\r\n"
                          "Expires: " + date + "\r\n"
                          "\r\n"
                          "<HTML><HEAD><TITLE>\r\n"
                          "Unknown Request\r\n"
                          "</TITLE></HEAD><BODY><H1>\r\n"
                          "Unknown request:  content type is unknown\r\n"
                          "</H1></BODY></HTML>\r\n");
  r.keep_alive = false;
}

void AnswerConf(RelayRequest& r, std::span<const uint8_t> pdu, uint8_t type, uint8_t version,
                uint8_t status, uint8_t tail_field = 0, std::string tail = {}) {
  ConfPdu conf;
  conf.type = type;
  conf.transaction_id = TransactionIdField(pdu);
  conf.version = version;
  conf.status = status;
  conf.tail_field = tail_field;
  conf.tail = std::move(tail);
  SendMmsAnswer(r, EncodeConfPdu(conf));
}

const char* IllegalPduLogLine(uint8_t type) {
  switch (type) {
    case kMSendConf: return "Got m-send-conf (illegal PDU)";
    case kMNotificationInd: return "Got m-notification-ind (illegal PDU)";
    case kMRetrieveConf: return "Got m-retrieve-conf (illegal PDU)";
    case kMDeliveryInd: return "Got m-delivery-ind (illegal PDU)";
    case kMReadOrigInd: return "Got m-read-orig-ind (illegal PDU)";
    case kMForwardConf: return "Got m-forward-conf (illegal PDU)";
    case kMMboxStoreConf: return "Got m-mbox-store-conf (illegal PDU)";
    case kMMboxViewConf: return "Got m-mbox-view-conf (illegal PDU)";
    case kMMboxUploadConf: return "Got m-mbox-upload-conf (illegal PDU)";
    case kMMboxDeleteConf: return "Got m-mbox-delete-conf (illegal PDU)";
    case kMMboxDescr: return "Got m-mbox-descr (illegal PDU)";
    default: return nullptr;
  }
}

void ServeMmsPost(RelayRequest& r) {
  // A sender judged by the request's head was logged as such then.
  if (!r.judged_sender) WriteDebugLogRelay(kLog, "Got application/vnd.wap.mms-message");
  const std::span<const uint8_t> pdu = Bytes(r.Body());
  const uint8_t version = NormalizedMmsVersion(pdu, Relay().settings.default_mms_version);
  std::vector<uint8_t> field;
  if (!FindMmsHeader(pdu, kFieldMessageType, field, 16) || field.size() != 2) return;
  r.handled = true;
  const uint8_t type = field[1];

  struct Mbox {
    uint8_t request;
    uint8_t answer;
    const char* log;
  };
  static constexpr Mbox kMbox[] = {
      {kMMboxStoreReq, kMMboxStoreConf, "Got m_mbox_store_req"},
      {kMMboxViewReq, kMMboxViewConf, "Got m_mbox_view_req"},
      {kMMboxUploadReq, kMMboxUploadConf, "Got m_mbox_upload_req"},
      {kMMboxDeleteReq, kMMboxDeleteConf, "Got m_mbox_delete_req"},
  };
  switch (type) {
    case kMSendReq: ProcessMmsSubmission(r, version, false); return;
    case kMForwardReq: ProcessMmsSubmission(r, version, true); return;
    case kMReadRecInd: ProcessMmsReadReport(r, version); return;
    case kMNotifyRespInd:
      WriteDebugLogRelay(kLog, "Got m-notifyresp-ind");
      SendEmptyMMSResponse(*r.connection, r.http11, r.keep_alive);
      return;
    case kMAcknowledgeInd:
      WriteDebugLogRelay(kLog, "Got m-acknowledge-ind");
      SendEmptyMMSResponse(*r.connection, r.http11, r.keep_alive);
      return;
    default: break;
  }
  for (const Mbox& m : kMbox) {
    if (m.request != type) continue;
    WriteDebugLogRelay(kLog, m.log);
    AnswerConf(r, pdu, m.answer, version,
               StatusForVersion(version, kStatusUnspecified, kStatusPermanentFailure),
               kFieldResponseText, "Mbox transactions not supported");
    return;
  }
  if (const char* line = IllegalPduLogLine(type)) WriteDebugLogRelay(kLog, line);
  AnswerConf(r, pdu, kMSendConf, version, kStatusUnsupportedMessage);
}

void ServeGet(RelayRequest& r) {
  r.handled = true;
  r.head = StartsWithNoCase(r.text, "HEAD");
  const std::string_view path = RelayRequestPath(r.text, true);
  if (ServePage(r, path, false)) return;
  ServeRelayFile(r, path);
}

void ServeUnhandled(RelayRequest& r) {
  if (!ServePage(r, RelayRequestPath(r.text, false), true)) AnswerUnknownRequest(r);
  r.keep_alive = false;
}

// One connection of the web ports, from accept to close. The TLS handshake
// and each request are read as they come, in steps that never wait for the
// client; a request is served once it is whole. Between the requests of a
// kept-alive connection, while a request or the handshake is under way, and
// while an answer put off is due, it is given back to the connection
// server, which waits without a thread.
class RelayWebConnection : public ServedConnection {
 public:
  RelayWebConnection(platform::Socket socket, bool ssl)
      : socket_(std::move(socket)),
        connection_(Connection::Borrow(socket_.fd(), nullptr, Relay().ssl)),
        handshake_done_(!ssl) {}
  ~RelayWebConnection() override { End(); }

  int fd() const override { return socket_.fd(); }

  ServeStep Serve() override {
    if (!started_) {
      started_ = true;
      WriteDebugLogRelay(kFrameLog, "Thread started");
    }
    if (!handshake_done_) {
      std::string message;
      int wait_ms = 0;
      switch (Handshake(message, &wait_ms)) {
        case Connection::SslStep::kWait:
          return ServeStep::WaitForRest(platform::MonotonicMs() + wait_ms);
        case Connection::SslStep::kFailed:
          WriteDebugLogRelay("ThreadProcessSSLConnection", message);
          End();
          return ServeStep::Done();
        case Connection::SslStep::kDone:
          handshake_done_ = true;
          break;
      }
    }
    if (!processing_ && !Start()) {
      End();
      return ServeStep::Done();
    }
    bool served = false;
    if (reading_back_) {
      // Its turn at the gate for finished bodies has come.
      if (std::optional<ServeStep> step = ReadBackAndServe()) return *step;
      served = true;
    } else if (request_.put_off.again && reader_) {
      // The log-in's turn: judged anew by the request's head.
      if (std::optional<ServeStep> step = Judge(std::exchange(request_.put_off, {}))) return *step;
      served = true;
    } else if (request_.put_off.again) {
      // The log-in's turn: the request is served anew, counted at the gate,
      // once the log-in it waits for has its turn.
      if (!taking_) {
        if (std::optional<ServeStep> step = WaitsForItsTurn(waiting_.size())) return *step;
      }
      // Its turn at the gate is waited for without a worker.
      BodyGate::Ticket ticket;
      bool waits = false;
      taking_ = false;
      if (!waiting_.Take(request_.text, ticket, CurrentConnectionWake(), &waits)) {
        if (!waits) return Busy();
        taking_ = true;
        return ServeStep::AwaitWake(waiting_.size() + pipeline_.size());
      }
      request_.put_off = {};
      std::optional<ServeStep> step = ServeRequest(ticket);
      ticket.Release();
      if (step) return *step;
      served = true;
    } else if (request_.put_off.pending()) {
      // Its delay is over.
      if (!SendPutOff()) {
        End();
        return ServeStep::Done();
      }
      served = true;
    }
    RelayState& relay = Relay();
    for (;;) {
      if (!reader_) {
        read_options_ = RelayReadOptions(pipeline_, relay.stop);
        read_options_.no_room_answer = RelayNoRoomAnswer;
        // A log-in its head tells is judged before its body is read back.
        read_options_.judge_first = true;
        reader_.emplace(read_options_);
      }
      const RequestReader::State state = reader_->Step(connection_);
      if (state == RequestReader::State::kMore) {
        if (served_any_ && !reader_->begun()) {
          // Nothing of the next request yet: it is waited for as a new one.
          reader_.reset();
          return ServeStep::WaitForData();
        }
        ServeStep step = WaitForRestOfRequest(*reader_, pipeline_.size());
        step.served = served;
        return step;
      }
      if (state == RequestReader::State::kFailed) {
        // After a refusal the client gets its answer and little time more.
        if (reader_->refused()) drain_seconds_ = kRefusalCloseSeconds;
        break;
      }
      if (std::optional<ServeStep> step = Judge({})) return *step;
      served = true;
    }
    End();
    return ServeStep::Done();
  }

  // An answer put off is not sent: the client went.
  void Abandon() override { End(); }

  // No room to wait with its answer, or for its log-in's turn: 503, and the
  // requests it still had are not read.
  ServeStep Busy() override {
    if (socket_.valid()) SendData(connection_, BusyHttpAnswer(request_.put_off.delay));
    request_.put_off = {};
    reading_back_ = false;
    End();
    return ServeStep::Done();
  }

 private:
  // The next step of the SSL handshake.
  Connection::SslStep Handshake(std::string& message, int* wait_ms) {
    if (Relay().ssl == nullptr) {
      message = "SSL is not available";
      return Connection::SslStep::kFailed;
    }
    return connection_.AcceptSslStep(message, wait_ms);
  }

  // The IP restriction; false when the connection ends there.
  bool Start() {
    request_.connection = &connection_;
    request_.peer = platform::GetPeerAddress(socket_.fd());
    WriteDebugLogRelay(kLog,
                       StringPrintf("Processing connection from %s...", request_.peer.c_str()));
    processing_ = true;
    if (!IsWebAddressAllowed(request_.peer)) {
      WriteDebugLogRelay("ProcessAdminRequest", StringPrintf("Connection not allowed from %s...\n",
                                                             request_.peer.c_str()));
      SendData(connection_, PeerRefusedPage(request_.peer));
      return false;
    }
    return true;
  }

  // While the log-in the request waited for (waited) has no turn yet: the
  // step of its further wait, without its request read back.
  std::optional<ServeStep> WaitsForItsTurn(size_t held) {
    const PutOffAnswer& waited = request_.put_off;
    if (waited.login_user.empty() && waited.login_password.empty()) return std::nullopt;
    const std::chrono::milliseconds wait =
        RelayRefusedLogins().Wait(request_.peer, waited.login_user, waited.login_password);
    if (wait.count() == 0) return std::nullopt;
    request_.put_off.delay = wait;
    return ServeStep::AwaitTurn(wait, held + pipeline_.size());
  }

  // The whole request in reader_, judged by its head before its body is
  // read back (waited: the put-off it waited out for its log-in's turn):
  // the step to return, nullopt when it was served and the next request is
  // read.
  std::optional<ServeStep> Judge(PutOffAnswer waited) {
    request_.judged_sender.reset();
    if (waited.again) {
      request_.put_off = std::move(waited);
      if (std::optional<ServeStep> step = WaitsForItsTurn(reader_->received())) return step;
      request_.put_off = {};
    }
    PutOffAnswer put_off;
    if (JudgedByHead(reader_->header_block(), put_off)) {
      served_any_ = true;
      request_.put_off = std::move(put_off);
      // It waits for its log-in's turn as it came, its body on disk.
      if (request_.put_off.again) {
        return ServeStep::AwaitTurn(request_.put_off.delay, reader_->received() + pipeline_.size());
      }
      // Refused without its body, which is never read back.
      reader_.reset();
      if (request_.put_off.pending()) return ServeStep::ResumeAfter(request_.put_off.delay);
      if (request_.keep_alive) return std::nullopt;
      End();
      return ServeStep::Done();
    }
    return ReadBackAndServe();
  }

  // Whether the request's head answers it (on the connection, or in
  // put_off; request_.keep_alive says whether the connection goes on after
  // it): the sender of an MM1 submission or forward (request_.judged_sender
  // when it is read back and served), the address and the administrator's
  // log-in of the administration pages and the provisioning interface, and
  // a log-in for the user pages or the MM7 server, with its credentials in
  // the header block (Authorization) or the path.
  bool JudgedByHead(std::string_view head, PutOffAnswer& put_off) {
    if (!reader_->whole_request_line()) return false;
    // The road ServeRelayRequest takes, and the path it goes by: a typed
    // post that is no MMS goes by the road of requests no other took.
    const bool typed_post = StartsWithNoCase(head, "POST ") &&
                            FindHeaderAtLineStart(head, "Content-Type:") != std::string_view::npos;
    if (typed_post && StartsWithNoCase(GetHeaderField(head, "Content-Type:", 64), kMmsMimeType)) {
      RelayRequest first;
      first.connection = &connection_;
      first.peer = request_.peer;
      first.text = reader_->kept_head();
      const bool answered = JudgeMmsSubmissionByHead(first);
      request_.judged_sender = std::move(first.judged_sender);
      request_.keep_alive = first.keep_alive;
      put_off = std::move(first.put_off);
      return answered;
    }
    request_.keep_alive = false;
    const PageRoute* route = FindPageRoute(RelayRequestPath(head, !typed_post), typed_post);
    if (route == nullptr || route->log_in == nullptr) return false;
    const RelayPageHandlers handlers = GetRelayPageHandlers();
    const RelayLogInJudge& judge = handlers.*route->log_in;
    if (!(handlers.*route->handler) || !judge) return false;
    return judge(connection_, head, request_.peer, put_off);
  }

  // Reads the whole request back after its turn at the gate, which it waits
  // for without a worker, and serves it.
  std::optional<ServeStep> ReadBackAndServe() {
    switch (reader_->ReadBack(connection_, CurrentConnectionWake())) {
      case RequestReader::State::kAtGate:
        reading_back_ = true;
        return ServeStep::AwaitWake(reader_->received() + pipeline_.size());
      case RequestReader::State::kComplete:
        break;
      default:
        // Not read back: the no-room answer was sent.
        reading_back_ = false;
        drain_seconds_ = kRefusalCloseSeconds;
        End();
        return ServeStep::Done();
    }
    reading_back_ = false;
    request_.text = std::move(reader_->request());
    // The request counts at the gate for finished bodies while served.
    BodyGate::Ticket ticket = reader_->take_ticket();
    reader_.reset();
    std::optional<ServeStep> step = ServeRequest(ticket);
    ticket.Release();
    return step;
  }

  // Serves the request in request_.text, counted at the gate for finished
  // bodies by ticket (stepped aside while its handler waits on another
  // server): the step to return when the connection waits or ends now,
  // nullopt when its next request is read.
  std::optional<ServeStep> ServeRequest(BodyGate::Ticket& ticket) {
    {
      const BodyGate::Serving serving(ticket);
      ServeRelayRequest(request_);
    }
    served_any_ = true;
    if (request_.put_off.again) {
      // Kept while its log-in waits for its turn, as while it arrived.
      if (!waiting_.Keep(request_.text)) return Busy();
      std::string().swap(request_.text);
      return ServeStep::AwaitTurn(request_.put_off.delay, waiting_.size() + pipeline_.size());
    }
    request_.text.clear();
    request_.text.shrink_to_fit();
    if (request_.put_off.pending()) return ServeStep::ResumeAfter(request_.put_off.delay);
    if (!request_.keep_alive) {
      End();
      return ServeStep::Done();
    }
    return std::nullopt;
  }

  // Sends the answer that was put off; whether another request may follow.
  bool SendPutOff() {
    const std::string answer = std::move(request_.put_off.answer);
    request_.put_off = {};
    return SendData(connection_, answer) && request_.keep_alive;
  }

  void End() {
    if (!socket_.valid()) return;
    reader_.reset();
    if (processing_) WriteDebugLogRelay(kLog, "Processing Complete");
    connection_.Close();  // frees the SSL session
    CloseSocketGracefully(socket_.Release(), &Relay().stop, drain_seconds_);
    if (started_) WriteDebugLogRelay(kFrameLog, "Thread ended");
  }

  platform::Socket socket_;
  Connection connection_;
  bool handshake_done_;
  RelayRequest request_;
  WaitingRequest waiting_;  // request_'s text, while its log-in waits for its turn
  std::string pipeline_;
  ProcessReadOptions read_options_;
  std::optional<RequestReader> reader_;
  bool started_ = false;
  bool processing_ = false;
  int drain_seconds_ = kGracefulCloseSeconds;  // of the graceful close
  bool served_any_ = false;  // a request was served on the connection
  bool reading_back_ = false;  // the request waits for its turn at the gate
  bool taking_ = false;        // the request kept waits for its turn at the gate
};

void Listen(platform::TcpListener& listener, bool ssl, const char* routine) {
  WriteDebugLogRelay(routine, "Thread started");
  ServeConnections(listener, WebServerSettings(routine, RelayServerSetting, ssl), RelayServerHost(),
                   [ssl](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
                     return std::make_unique<RelayWebConnection>(std::move(socket), ssl);
                   });
  WriteDebugLogRelay(routine, "Thread ended");
}

}  // namespace

const char* RelayRequest::ConnectionLine() const {
  return keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
}

void ThreadListenForConnections(platform::TcpListener& listener) {
  Listen(listener, false, "ThreadListenForConnections");
}

void ThreadListenForSSLConnections(platform::TcpListener& listener) {
  Listen(listener, true, "ThreadListenForSSLConnections");
}

void ThreadProcessConnection(platform::Socket socket, bool ssl) {
  RelayWebConnection connection(std::move(socket), ssl);
  // Each further round waits for the next request itself.
  ServeOnCallingThread(connection, &Relay().stop);
}

void ServeRelayRequest(RelayRequest& r) {
  // The settings are read once for the request (once a second at most),
  // not at every look-up; status files are read afresh.
  IniReadScope settings(1000, IniScopeFiles::kSettingsOnly);
  r.handled = false;
  r.head = false;
  r.put_off = {};
  if (Relay().settings.debug) {
    // Credentials of the request (also a user name and password in an MM1
    // path) stay out of the log. Only the head of a long request is copied
    // and shown.
    DumpPacketRelay(kLog,
                    Bytes(MaskedPacketDumpHead(r.text, {ParseMmsRequestPath(r.text).password})),
                    r.text.size());
  }
  ReadRequestFlags(r, Relay().settings.enable_keep_alive);
  const bool post = StartsWithNoCase(r.text, "POST ");
  const std::string_view block = r.HeaderBlock();
  const bool has_type = FindHeaderAtLineStart(block, "Content-Type:") != std::string_view::npos;
  if (post && has_type) {
    const std::string type = GetHeaderField(block, "Content-Type:", 64);
    if (StartsWithNoCase(type, kMmsMimeType)) ServeMmsPost(r);
  } else {
    ServeGet(r);
  }
  if (!r.handled) ServeUnhandled(r);
  r.judged_sender.reset();
}

size_t RelayHeaderLength(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') return j + 1;
  }
  return text.size();
}

std::string RelayNoRoomAnswer(std::string_view head) {
  RelayRequest r;
  r.text = std::string(head);
  ReadRequestFlags(r, false);
  const std::string_view block = r.HeaderBlock();
  if (StartsWithNoCase(r.text, "POST ") &&
      StartsWithNoCase(GetHeaderField(block, "Content-Type:", 64), kMmsMimeType)) {
    const std::span<const uint8_t> pdu = Bytes(r.Body());
    std::vector<uint8_t> field;
    if (FindMmsHeader(pdu, kFieldMessageType, field, 16) && field.size() == 2 &&
        (field[1] == kMSendReq || field[1] == kMForwardReq)) {
      WriteDebugLogRelay(kLog, "Message could not be stored");
      ConfPdu conf;
      conf.type = field[1] == kMSendReq ? kMSendConf : kMForwardConf;
      conf.transaction_id = TransactionIdField(pdu);
      conf.version = NormalizedMmsVersion(pdu, Relay().settings.default_mms_version);
      conf.status = StatusForVersion(conf.version, kStatusUnspecified, kStatusTransientFailure);
      conf.tail_field = kFieldResponseText;
      conf.tail = "Message could not be stored";
      return MmsAnswer(r, EncodeConfPdu(conf));
    }
  }
  return NoRoomHttpAnswer(head);
}

void ReadRequestFlags(RelayRequest& r, bool enable_keep_alive) {
  r.keep_alive = enable_keep_alive;
  r.http11 = false;
  r.header_length = RelayHeaderLength(r.text);
  const std::string_view text = r.text;
  auto word = [&text](size_t i) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
    return i;
  };
  auto blanks = [&text](size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    return i;
  };
  const size_t i = blanks(word(blanks(word(0))));  // method, blanks, URI, blanks
  if (StartsWithNoCase(text.substr(i), "HTTP/1.1")) {
    r.http11 = true;
  } else {
    r.keep_alive = false;
  }
  const std::string connection = GetHeaderField(r.HeaderBlock(), "Connection:", 64);
  if (StartsWithNoCase(connection, "Close")) r.keep_alive = false;
  if (!r.keep_alive) r.http11 = false;
}

std::string_view RelayRequestPath(std::string_view request, bool skip_absolute) {
  size_t i = 0;
  while (i < request.size() && static_cast<unsigned char>(request[i]) > 0x20) ++i;
  while (i < request.size() && request[i] == ' ') ++i;
  size_t end = i;
  while (end < request.size() && static_cast<unsigned char>(request[end]) > 0x20) ++end;
  std::string_view uri = request.substr(i, end - i);
  if (skip_absolute && StartsWithNoCase(uri, "http://")) {
    const size_t slash = uri.find('/', 7);
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  return uri;
}

void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& list,
                             size_t max) {
  const std::string_view block = request.substr(0, RelayHeaderLength(request));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t pos = 0;
  while (pos < block.size()) {
    const size_t found = FindHeaderAtLineStart(block.substr(pos), name);
    if (found == std::string_view::npos) break;
    size_t i = pos + found;
    pos = i;
    while (i < block.size()) {
      while (i < block.size() && blank(block[i])) ++i;
      if (i >= block.size()) break;
      const char c = block[i];
      if (c == '\r' || c == '\n') {
        // A line that begins with a blank continues the header.
        size_t next = i;
        if (block[next] == '\r') ++next;
        if (next < block.size() && block[next] == '\n') ++next;
        if (next < block.size() && blank(block[next])) {
          i = next;
          continue;
        }
        break;
      }
      if (c == ',') {
        ++i;
        continue;
      }
      if (c == ';') {
        while (i < block.size() && block[i] != ',' && block[i] != '\r' && block[i] != '\n') ++i;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < block.size() && static_cast<unsigned char>(block[i]) > 0x20 && block[i] != ',' &&
             block[i] != ';') {
        ++i;
      }
      const std::string_view value = block.substr(start, std::min(i - start, kMaxHeaderListValue));
      if (list.size() < max) {
        WriteDebugLogRelay("ParseHeaderValueToArray", value);
        list.push_back(std::string(prefix) + std::string(value));
      }
    }
  }
}

bool IsAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

uint8_t NormalizedMmsVersion(std::span<const uint8_t> pdu, uint8_t default_version) {
  std::vector<uint8_t> field;
  if (!FindMmsHeader(pdu, kFieldVersion, field, 16) || field.size() < 2) return default_version;
  const uint8_t v = field[1];
  if (v < 0x90) return 0x90;
  if (v > 0x93) return 0x93;
  return v;
}

std::vector<uint8_t> TransactionIdField(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> field;
  if (FindMmsHeader(pdu, kFieldTransactionId, field, kMaxTransactionIdField)) return field;
  return {kFieldTransactionId, 'n', 'i', 'l', 0};
}

std::vector<uint8_t> EncodeConfPdu(const ConfPdu& pdu) {
  const std::string_view tail = std::string_view(pdu.tail).substr(0, pdu.tail.find('\0'));
  std::vector<uint8_t> out;
  out.reserve(8 + pdu.transaction_id.size() + tail.size());
  out.push_back(kFieldMessageType);
  out.push_back(pdu.type);
  out.insert(out.end(), pdu.transaction_id.begin(), pdu.transaction_id.end());
  for (uint8_t b : {uint8_t{kFieldVersion}, pdu.version, uint8_t{kFieldResponseStatus}, pdu.status}) {
    out.push_back(b);
  }
  if (pdu.tail_field != 0) {
    out.push_back(pdu.tail_field);
    out.insert(out.end(), tail.begin(), tail.end());
    out.push_back(0);
  }
  return out;
}

bool SendMmsAnswer(RelayRequest& r, std::span<const uint8_t> pdu, bool dump) {
  return SendData(*r.connection, MmsAnswer(r, pdu, dump));
}

std::string MmsAnswer(const RelayRequest& r, std::span<const uint8_t> pdu, bool dump) {
  std::string answer = StringPrintf(
      "%s 200 OK\r\n%sContent-Type: application/vnd.wap.mms-message\r\nContent-Length: %zu\r\n\r\n",
      r.VersionWord(), r.ConnectionLine(), pdu.size());
  WriteDebugLogRelay(kLog, answer);
  answer.append(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  if (dump) DumpPacketRelay(kLog, pdu);
  return answer;
}

bool SendEmptyMMSResponse(Connection& connection, bool http11, bool keep_alive) {
  const std::string answer = StringPrintf(
      "%s 200 OK\r\n%sContent-Type: application/vnd.wap.mms-message\r\nContent-Length: 0\r\n\r\n",
      http11 ? "HTTP/1.1" : "HTTP/1.0",
      keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n");
  WriteDebugLogRelay("SendEmptyMMSResponse", answer);
  return SendData(connection, answer);
}

}  // namespace gw
