#include "web/connection.h"

#include <chrono>

#include "core/address_lists.h"
#include "core/connection_server.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/socket_close.h"
#include "core/ssl_library.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "web/admin.h"
#include "web/distribution_lists.h"
#include "web/ems.h"
#include "web/mms_submit.h"
#include "web/ota_settings.h"
#include "web/pap.h"
#include "web/pictures.h"
#include "web/provisioning.h"
#include "web/request_params.h"
#include "web/ring_tones.h"
#include "web/sms_submit.h"
#include "web/submission.h"
#include "web/voice_mail.h"
#include "web/wap_push.h"
#include "web/web_auth.h"
#include "web/web_pages.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

const char kSslRequiredPage[] =
    "HTTP/1.0 403 Forbidden\r\n"
    "Content-type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>\r\n"
    "Connection not allowed\r\n"
    "</TITLE></HEAD><BODY>\r\n"
    "SSL must be used to access this server\r\n"
    "</BODY></HTML>\r\n";

std::string PeerRefusedPage(std::string_view peer) {
  return StringPrintf(
      "HTTP/1.0 403 Forbidden\r\n"
      "Content-type: text/html\r\n\r\n"
      "<HTML><HEAD><TITLE>\r\n"
      "Connection not allowed\r\n"
      "</TITLE></HEAD><BODY>\r\n"
      "ERROR:  Connection not allowed from %.*s.\r\n"
      "</BODY></HTML>\r\n",
      static_cast<int>(peer.size()), peer.data());
}

// The state of one request on its way through the handler.
struct RequestState {
  Connection& connection;
  const std::string& peer;
  WebRequest request;
  bool answered = false;
  bool browser = false;
  WebIdentity identity;
  PutOffAnswer put_off;

  void Answer(std::string_view response) {
    SendData(connection, response);
    answered = true;
  }
};

// The redirect to HTTPS, or the SSL-required page; only on the plain port
// while SSL is available.
void RedirectToSsl(RequestState& r) {
  const GatewayState& g = Gateway();
  const std::string_view target = RequestTarget(r.request.text());
  const std::string host = GetHostHeader(r.request.text());
  if (StartsWithNoCase(target, "/ADMIN") && g.web_port_ssl != 0 && !host.empty()) {
    r.Answer(HttpsRedirect(host, g.web_port_ssl, "/ADMIN"));
  } else if (g.web_port_ssl != 0 && g.ssl_redirect) {
    if (host.empty()) {
      r.Answer(kSslRequiredPage);
    } else {
      r.Answer(HttpsRedirect(host, g.web_port_ssl, "/"));
    }
  }
}

WebCredentials RequestCredentials(const WebRequest& request) {
  WebCredentials c;
  GetBasicCredentials(request.text(), c.user, c.password);
  if (c.user.empty() && c.password.empty()) {
    c.user = RequestValue(request, "User", kCredentialMax);
    c.password = RequestValue(request, "Password", kCredentialMax);
  }
  return c;
}

void Authenticate(RequestState& r) {
  const WebCredentials credentials = RequestCredentials(r.request);
  const bool web_auth = IsTrueSetting(GatewayIniString("GORVAN", "WebAuth", "No", 100));
  r.identity = AuthenticateWebUser(credentials, r.peer, web_auth, FindAccountRecord,
                                   [](std::string_view a) { return platform::IsLocalAddress(a); });
  if (web_auth && !credentials.user.empty()) {
    // A log-in: while the delay of its refusals runs it is answered, right
    // or wrong, only once the delay is over; the request is served again
    // then.
    const std::chrono::milliseconds wait =
        WebRefusedLogins().Wait(r.peer, credentials.user, credentials.password);
    if (wait.count() > 0) {
      r.put_off = PutOffAnswer::Again(wait);
      r.answered = true;
      return;
    }
  }
  if (r.identity.accepted) {
    WebRefusedLogins().Accept(r.peer, credentials.user);
    return;
  }
  std::string realm = RelayIniString("PLENKO", "HostName", "", 250);
  if (realm.empty()) realm = kDefaultRealm;
  if (credentials.user.empty()) {
    r.Answer(AuthorizationRequiredPage(realm));
    return;
  }
  // Each refusal in a row of the account from this client (of any account,
  // from a client guessing across them) makes the next guess wait a second
  // longer. The answer is put off; no thread waits for it.
  const RefusedLogins::Refusal refusal =
      WebRefusedLogins().Refuse(r.peer, credentials.user, credentials.password);
  r.put_off.delay = refusal.delay;
  r.put_off.answer = AuthorizationRequiredPage(realm);
  r.answered = true;
  WriteDebugLog(kLogName, RefusedLoginLine(r.peer, refusal));
}

// Whether a request's credentials stand whole in its head, so that its body
// cannot change them: a Basic Authorization that names a user or a
// password, or User and Password both in the request line (whole_line: the
// request line is whole in head; a parameter is looked for in the body only
// when the request line has none).
bool CredentialsInHead(const WebRequest& head, bool whole_line) {
  std::string user;
  std::string password;
  GetBasicCredentials(head.text(), user, password);
  if (!user.empty() || !password.empty()) return true;
  return whole_line && HasRequestParameter(head, "User") && HasRequestParameter(head, "Password");
}

// The closing page of a submission that wrote queue files: the result page,
// or the page naming the recipients whose files could not be written.
void AnswerQueued(RequestState& r, const Submission& submission,
                  const std::vector<std::string>& answers, const NotQueued& not_queued) {
  r.Answer(not_queued.empty() ? SubmitResultPage(submission.continue_url, answers)
                              : NotQueuedPage(r.browser, not_queued, answers));
}

// An MMS submission or notification request: a page of its own, or the
// result page.
void AnswerMms(RequestState& r, const WebRequest& request, Submission submission,
               bool notification) {
  MmsOutcome outcome;
  if (notification) {
    outcome = SubmitMmsNotification(request, submission, MmsNotifySettings::FromGateway());
  } else {
    const MmsRequestContext context{r.connection.UsesSsl(), Gateway().server_cert_present};
    outcome = SubmitMms(request, submission, MmsSubmitSettings::FromGateway(), context);
  }
  if (!outcome.page.empty()) {
    r.Answer(outcome.page);
  } else {
    AnswerQueued(r, submission, outcome.answers, outcome.not_queued);
  }
}

// Ring tones and pictures answer with a page of their own, hand over an MMS
// or end in the result page.
void SubmitContent(RequestState& r, const Submission& submission, SubmissionType type) {
  const SmsSettings settings = SmsSettings::FromGateway();
  ContentOutcome outcome =
      type == SubmissionType::kRingTone
          ? SubmitRingTone(r.request, submission, settings, RingToneTools::Gateway())
          : SubmitPicture(r.request, submission, settings, PictureTools::Gateway());
  if (!outcome.page.empty()) {
    r.Answer(outcome.page);
  } else if (outcome.mms) {
    // The new request goes on as an MMS submission with the same recipients;
    // files it did not use are removed afterwards.
    AnswerMms(r, WebRequest(outcome.mms->request), submission, false);
    DiscardMmsHandOver(*outcome.mms);
  } else {
    AnswerQueued(r, submission, outcome.answers, outcome.not_queued);
  }
}

void SubmitMessage(RequestState& r) {
  Submitter who;
  who.account = r.identity.account;
  who.forced_sender = r.identity.forced_sender;
  who.peer = r.peer;
  who.browser = r.browser;
  who.connection_fd = r.connection.fd();
  who.fetches_until_ms = platform::MonotonicMs() + int64_t{kRequestFetchSeconds} * 1000;
  Submission submission;
  std::string error = ReadSubmission(r.request, who, submission);
  if (!error.empty()) {
    r.Answer(InvalidParameterPage(r.browser, error));
    return;
  }
  SubmissionType type = ChooseSubmissionType(r.request);
  if (type == SubmissionType::kRingTone || type == SubmissionType::kPicture) {
    SubmitContent(r, submission, type);
    return;
  }
  if (type == SubmissionType::kMms || type == SubmissionType::kMmsNotification) {
    AnswerMms(r, r.request, submission, type == SubmissionType::kMmsNotification);
    return;
  }
  if (IsOtaSubmission(type)) {
    const OtaOutcome ota =
        SubmitOtaRequest(r.request, submission, type, OtaSettings::FromGateway());
    if (ota.page.empty()) {
      AnswerQueued(r, submission, ota.answers, ota.not_queued);
    } else {
      r.Answer(ota.page);
    }
    return;
  }
  SubmitOutcome outcome;
  if (type == SubmissionType::kTextOrBinary) {
    outcome = SubmitSmsMessage(r.request, submission, SmsSettings::FromGateway());
  } else if (type == SubmissionType::kEms) {
    outcome = SubmitEmsMessage(r.request, submission, SmsSettings::FromGateway());
  } else if (type == SubmissionType::kVoiceMail) {
    outcome = SubmitVoiceMail(r.request, submission, SmsSettings::FromGateway());
  } else if (type == SubmissionType::kWapPush) {
    outcome = SubmitWapPush(r.request, submission, WapPushSettings::FromGateway());
  } else if (type == SubmissionType::kWapBookmark) {
    outcome = SubmitWapBookmark(r.request, submission, WapPushSettings::FromGateway());
  } else {
    WriteDebugLog(kLogName, std::string(SubmissionTypeName(type)) + " are not available");
    r.Answer(NotAvailablePage(r.browser, SubmissionTypeName(type)));
    return;
  }
  if (!outcome.invalid.empty()) {
    r.Answer(InvalidParameterPage(r.browser, outcome.invalid));
  } else if (outcome.refused) {
    r.Answer(QuotaExceededPage(r.browser, outcome.reason));
  } else {
    AnswerQueued(r, submission, outcome.answers, outcome.not_queued);
  }
}

void ServeWebMenu(RequestState& r, std::string_view target) {
  if (!IsTrueSetting(GatewayIniString("GORVAN", "WebMenu", "Yes", 100))) {
    r.Answer(UnknownRequestPage(r.browser));
    return;
  }
  MenuViewer viewer;
  viewer.account = r.identity.account;
  viewer.web_options = r.identity.web_options;
  if (!viewer.account.empty() && CreditFileExists(viewer.account)) {
    viewer.credit_shown = true;
    viewer.credits = CheckCredit(viewer.account, nullptr, 0, true);
  }
  r.Answer(WebMenuResponse(target, viewer));
}

void Dispatch(RequestState& r) {
  const std::string target(RequestTarget(r.request.text()));
  std::string shown = MaskCredentials(target);
  // A target cut at its longest may end inside a URL's user information.
  if (target.size() >= kRequestTargetMax) MaskCutUserInformation(shown);
  WriteDebugLog(kLogName, "Processing request " + shown);
  if (StartsWithNoCase(target, "/PAP") || StartsWithNoCase(target, "/PPG")) {
    r.Answer(AnswerPapRequest(r.request, r.identity.account, r.peer));
    return;
  }
  if (StartsWithNoCase(target, "/DLists")) {
    r.Answer(DistributionListRequest(r.request, r.identity.account));
    return;
  }
  if (StartsWithNoCase(target, "/AddrBook")) {
    r.Answer(AddressBookRequest(r.request, r.identity.account));
    return;
  }
  // Uploads serve this request alone: they are kept in a folder of its own,
  // so that another request's upload of the same name neither replaces nor
  // removes them, and the file names the request gives reach no other
  // request's files; they go when it is over, whatever it was answered, so
  // that none piles up in the upload directory.
  RequestUploads uploads;
  const std::string folder = NewUploadFolderName();
  const std::string folder_path = UploadDirectory() + folder;
  uploads.RemoveFolderWhenDone(folder_path);
  ParseMultipart(r.request, folder_path, uploads);
  r.request.SetUploadFolder(folder);
  if (HasRequestParameter(r.request, "Phone") || HasRequestParameter(r.request, "PhoneNumber")) {
    SubmitMessage(r);
    return;
  }
  ServeWebMenu(r, target);
}

}  // namespace

std::string HttpsRedirect(std::string_view host, unsigned ssl_port, std::string_view path) {
  host = host.substr(0, host.find(':'));
  std::string r = "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://";
  r.append(host);
  if (ssl_port != 443) r += StringPrintf(":%u", ssl_port);
  r.append(path);
  r += "\r\nConnection: close\r\n\r\n";
  return r;
}

HeadJudgement JudgeWebRequestHead(Connection& connection, std::string head, bool whole_line,
                                  bool body, const std::string& peer, bool plain) {
  const GatewayState& g = Gateway();
  RequestState r{connection, peer, WebRequest(std::move(head)), false, false, WebIdentity{}, {}};
  HeadJudgement j;
  if (g.ssl_available && plain) RedirectToSsl(r);
  if (!r.answered && !IsPeerAllowed(peer, g.tables.ip_allow, g.tables.ip_block)) {
    WriteDebugLog(kLogName, StringPrintf("Connection not allowed from %s...\n", peer.c_str()));
    r.Answer(PeerRefusedPage(peer));
  }
  if (r.answered) {
    j.answered = true;
    return j;
  }
  // The administration and provisioning interfaces refuse by the head what
  // it tells (the client's address, the administrator's log-in where the
  // head shows one is needed: a refused one is answered after its client's
  // delay, as every log-in); the rest they judge with the body.
  const std::string_view target = RequestTarget(r.request.text());
  const bool admin = StartsWithNoCase(target, "/ADMIN");
  if (admin || StartsWithNoCase(target, "/PROVISION")) {
    std::optional<PutOffAnswer> refused =
        admin ? AdminAccessAnswer(r.request, peer, ReadAdminSettings(), true)
              : ProvisionHeadRefusal(r.request, whole_line, body, peer);
    if (refused) {
      AnswerOrPutOff(connection, std::move(*refused), j.put_off);
      j.answered = true;
    }
    return j;
  }
  if (!CredentialsInHead(r.request, whole_line)) return j;
  Authenticate(r);
  if (r.answered) {
    j.answered = true;
    j.put_off = std::move(r.put_off);
    return j;
  }
  j.identity = std::move(r.identity);
  return j;
}

PutOffAnswer ServeWebRequest(Connection& connection, std::string request, const std::string& peer,
                             bool plain, std::string* again, const WebIdentity* judged) {
  const GatewayState& g = Gateway();
  RequestState r{connection, peer, WebRequest(std::move(request)), false, false, WebIdentity{}, {}};
  r.browser = FindTextNoCase(GetUserAgent(r.request.text()), "Mozilla") != std::string::npos;
  if (judged) {
    // Its head passed the redirect, the IP restriction and its log-in.
    r.identity = *judged;
    Dispatch(r);
    return std::move(r.put_off);
  }
  if (g.ssl_available && plain) RedirectToSsl(r);
  if (!r.answered && !IsPeerAllowed(peer, g.tables.ip_allow, g.tables.ip_block)) {
    WriteDebugLog(kLogName, StringPrintf("Connection not allowed from %s...\n", peer.c_str()));
    r.Answer(PeerRefusedPage(peer));
  }
  if (!r.answered) {
    // The administration and provisioning interfaces do their own
    // authentication; the request counts as answered afterwards.
    const std::string_view target = RequestTarget(r.request.text());
    if (StartsWithNoCase(target, "/ADMIN")) {
      ProcessAdminRequest(r.connection, r.request, r.peer, r.browser, r.put_off);
      r.answered = true;
    } else if (StartsWithNoCase(target, "/PROVISION")) {
      ProcessGatewayProvisionRequest(r.connection, r.request, r.peer, r.put_off);
      r.answered = true;
    }
  }
  if (!r.answered) Authenticate(r);
  if (r.put_off.again) {
    if (again) *again = r.request.text();
    return std::move(r.put_off);
  }
  if (!r.answered) Dispatch(r);
  return std::move(r.put_off);
}

WebConnection::WebConnection(platform::Socket socket, bool ssl)
    : socket_(std::move(socket)),
      ssl_(ssl),
      connection_(Connection::Borrow(socket_.fd(), nullptr, ssl ? Gateway().ssl : nullptr)),
      handshake_done_(!ssl) {}

WebConnection::~WebConnection() = default;

ServeStep WebConnection::Serve() {
  // One look at the settings files for the whole request, not one per key.
  IniReadScope settings_scope;
  // Its turn at the gate for finished bodies has come.
  if (reading_back_) return ReadBack();
  if (answered_) {
    if (put_off_.again && reader_) {
      // The log-in's turn: it is judged anew by the request's head.
      put_off_ = {};
      return Judge();
    }
    if (put_off_.again) {
      // The log-in's turn: the request is served anew once its turn at the
      // gate has come, which it waits for without a worker.
      std::string request;
      bool waits = false;
      if (!waiting_.Take(request, ticket_, CurrentConnectionWake(), &waits)) {
        return waits ? ServeStep::AwaitWake(waiting_.size()) : Busy();
      }
      return Answer(std::move(request));
    }
    // The answer that was put off.
    SendData(connection_, put_off_.answer);
    Finish();
    return ServeStep::Done();
  }
  if (!handshake_done_) {
    std::string message;
    int wait_ms = 0;
    switch (connection_.AcceptSslStep(message, &wait_ms)) {
      case Connection::SslStep::kWait:
        return ServeStep::WaitForRest(platform::MonotonicMs() + wait_ms);
      case Connection::SslStep::kFailed:
        WriteDebugLog("ThreadProcessSSLConnection", message);
        connection_.Close();
        socket_.Close();
        return ServeStep::Done();
      case Connection::SslStep::kDone:
        handshake_done_ = true;
        break;
    }
  }
  if (!reader_) {
    peer_ = platform::GetPeerAddress(socket_.fd());
    WriteDebugLog(kLogName, StringPrintf("Processing connection from %s...\n", peer_.c_str()));
    // A chunked body (a post of unknown length) is read to its last chunk
    // and handed on decoded, as one with a Content-length.
    read_options_ = WebPortReadOptions(WebRequestDeadline(
        [](std::string_view key) { return GatewayIniString("GORVAN", key, "", 100); }));
    // Its log-in is judged by its head before its body is read back.
    read_options_.judge_first = true;
    reader_.emplace(read_options_);
  }
  // The request is answered once it is whole; until then the connection
  // waits for the rest without a worker.
  switch (reader_->Step(connection_)) {
    case RequestReader::State::kMore:
      return WaitForRestOfRequest(*reader_);
    case RequestReader::State::kFailed: {
      // After a refusal the client gets its answer and little time more.
      const bool refused = reader_->refused();
      reader_.reset();
      Finish(refused ? kRefusalCloseSeconds : kGracefulCloseSeconds);
      return ServeStep::Done();
    }
    case RequestReader::State::kWhole:
    case RequestReader::State::kComplete:
    case RequestReader::State::kAtGate:
      break;
  }
  answered_ = true;
  return Judge();
}

ServeStep WebConnection::Judge() {
  HeadJudgement j =
      JudgeWebRequestHead(connection_, reader_->header_block(), reader_->whole_request_line(),
                          reader_->body_announced(), peer_, !ssl_);
  if (j.answered) {
    put_off_ = std::move(j.put_off);
    // It waits for its log-in's turn as it came, its body on disk.
    if (put_off_.again) return ServeStep::AwaitTurn(put_off_.delay, reader_->received());
    // Answered without its body, which is never read back.
    reader_.reset();
    if (put_off_.pending()) return ServeStep::ResumeAfter(put_off_.delay);
    Finish();
    return ServeStep::Done();
  }
  judged_ = std::move(j.identity);
  return ReadBack();
}

ServeStep WebConnection::ReadBack() {
  switch (reader_->ReadBack(connection_, CurrentConnectionWake())) {
    case RequestReader::State::kAtGate:
      // Its turn at the gate is waited for without a worker.
      reading_back_ = true;
      return ServeStep::AwaitWake(reader_->received());
    case RequestReader::State::kComplete:
      break;
    default:
      // Not read back: the no-room answer was sent.
      reading_back_ = false;
      reader_.reset();
      Finish(kRefusalCloseSeconds);
      return ServeStep::Done();
  }
  reading_back_ = false;
  std::string request = std::move(reader_->request());
  ticket_ = reader_->take_ticket();
  reader_.reset();
  return Answer(std::move(request));
}

ServeStep WebConnection::Answer(std::string request) {
  // The request is kept while its log-in waits for its turn.
  std::string again;
  {
    // A wait on another server steps the request's place at the gate aside.
    const BodyGate::Serving serving(ticket_);
    put_off_ = ServeWebRequest(connection_, std::move(request), peer_, !ssl_, &again,
                               judged_ ? &*judged_ : nullptr);
  }
  judged_.reset();
  // The request is done with (one kept for its log-in's turn holds no
  // place at the gate, nor more memory than one arriving: it must not hold
  // up others while it waits).
  ticket_.Release();
  if (put_off_.again) {
    if (!waiting_.Keep(again)) return Busy();
    return ServeStep::AwaitTurn(put_off_.delay, waiting_.size());
  }
  if (put_off_.pending()) return ServeStep::ResumeAfter(put_off_.delay);
  Finish();
  return ServeStep::Done();
}

void WebConnection::Abandon() {
  if (!socket_.valid()) return;
  // An answer put off is not sent: the client went, or there was no room to
  // wait with it.
  if (answered_) {
    Finish();
    return;
  }
  connection_.Close();  // frees a handshake under way
  CloseSocketGracefully(socket_.Release(), &Gateway().stop);
}

ServeStep WebConnection::Busy() {
  if (socket_.valid()) {
    SendData(connection_, BusyHttpAnswer(put_off_.delay));
    Finish();
  }
  put_off_ = {};
  waiting_.Drop();
  reader_.reset();
  return ServeStep::Done();
}

void WebConnection::Finish(int drain_seconds) {
  connection_.Close();  // frees the SSL session
  CloseSocketGracefully(socket_.Release(), &Gateway().stop, drain_seconds);
  WriteDebugLog(kLogName, "Request processing complete");
}

void ThreadProcessConnection(platform::Socket socket, bool ssl) {
  WebConnection connection(std::move(socket), ssl);
  ServeOnCallingThread(connection, &Gateway().stop);
}

}  // namespace gw
