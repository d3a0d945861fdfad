#include "relay/external/mms_sms_link.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/account_directory.h"
#include "core/connection_server.h"
#include "core/file_lines.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/mms_headers.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/content_adaptation.h"
#include "relay/core/handset_profiles.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_housekeeping.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"
#include "relay/external/retrieval_code_guard.h"

namespace gw {
namespace {

constexpr const char* kListenName = "ThreadListenForConnectionsMMSSMS";
constexpr const char* kConnectionName = "ThreadProcessConnectionMMSSMS";
constexpr const char* kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr const char* kInvalidCode = "Invalid Code";
constexpr const char* kTooManyCodes = "Too many wrong codes.  Please try again later";
constexpr const char* kDrmMessageType = "application/vnd.oma.drm.message";
// Most characters of a content type with its DRM boundary.
constexpr size_t kContentTypeMax = 250;
// Largest login page template read.
constexpr size_t kLoginPageMax = 1024 * 1024;

void Log(std::string_view text) {
  WriteDebugLogRelay(kConnectionName, text);
}

// The longest a wrong retrieval code's answer waits.
constexpr std::chrono::seconds kWrongCodeAnswerDelayMax{2};

// The relay's guard of retrieval codes, made anew by the tests.
std::mutex g_guard_lock;
std::shared_ptr<RetrievalCodeGuard> g_guard;

std::shared_ptr<RetrievalCodeGuard> Guard() {
  std::lock_guard<std::mutex> lock(g_guard_lock);
  if (!g_guard) g_guard = std::make_shared<RetrievalCodeGuard>();
  return g_guard;
}

// The request target as a path: behind the method and blanks, an absolute
// "http://host" dropped, leading slashes skipped, up to the first blank or
// control byte.
std::string RequestPath(std::string_view request) {
  size_t p = 0;
  while (p < request.size() && static_cast<unsigned char>(request[p]) > ' ') ++p;
  while (p < request.size() && request[p] == ' ') ++p;
  std::string_view target = request.substr(p);
  if (target.size() >= 7 && platform::EqualsNoCase(target.substr(0, 7), "http://")) {
    const size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  size_t n = 0;
  while (n < target.size() && n<kMmsSmsPathMax&& static_cast<unsigned char>(target[n])> ' ') {
    ++n;
  }
  return std::string(target.substr(0, n));
}

// A name that stays inside its directory.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos) return false;
  return name.find_first_not_of('.') != std::string_view::npos;
}

std::string HeaderLine200(std::string_view content_type, uint64_t length) {
  return StringPrintf("HTTP/1.0 200 OK\r\nContent-Type: %.*s\r\nContent-Length: %llu\r\n\r\n",
                      static_cast<int>(content_type.size()), content_type.data(),
                      static_cast<unsigned long long>(length));
}

// Opens name in dir for reading, matching the name without regard to case;
// only regular files.
std::optional<platform::ShareFile> OpenInDirectory(const std::string& dir, std::string_view name,
                                                   std::string& path) {
  const std::optional<std::string> found = platform::FindNameNoCase(dir, std::string(name));
  path = dir + found.value_or(std::string(name));
  if (!RegularFileExists(path)) return std::nullopt;
  return platform::ShareFile::OpenRead(path);
}

std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

// The content type of a served file by its extension.
std::string FileContentType(std::string_view path) {
  const std::string ext = Extension(path);
  if (ext.empty()) return "application/unknown";
  return ContentTypeFromFileNameRelay(ext);
}

// Whether the browser prefers WML: its Accept header names text/vnd.wap.wml
// and names text/html not at all or only after it.
bool PrefersWml(std::string_view request) {
  const std::string accept = GetHeaderField(request, "Accept:", kMmsSmsPathMax);
  const size_t wml = FindTextNoCase(accept, "text/vnd.wap.wml");
  if (wml == std::string::npos) return false;
  const size_t html = FindTextNoCase(accept, "text/html");
  return html == std::string::npos || html > wml;
}

// Removes the error block markers (keeping the block) or the whole block.
void ApplyErrorBlock(std::string& page, bool has_error) {
  static constexpr std::string_view kBegin = "<!@@BeginIfError@@>";
  static constexpr std::string_view kEnd = "<!@@EndIfError@@>";
  auto skip_space = [&](size_t p) {
    while (p < page.size() && std::isspace(static_cast<unsigned char>(page[p]))) ++p;
    return p;
  };
  for (;;) {
    const size_t begin = FindTextNoCase(page, kBegin);
    if (begin == std::string::npos) break;
    const size_t end = FindTextNoCase(std::string_view(page).substr(begin), kEnd);
    if (end == std::string::npos) {
      page.erase(begin, skip_space(begin + kBegin.size()) - begin);
      break;
    }
    const size_t end_at = begin + end;
    const size_t after_end = skip_space(end_at + kEnd.size());
    if (has_error) {
      page.erase(end_at, after_end - end_at);
      page.erase(begin, skip_space(begin + kBegin.size()) - begin);
    } else {
      page.erase(begin, after_end - begin);
    }
  }
}

// The whole answer with the login page; "" when it cannot be read (no
// answer then).
std::string LoginPage(bool wml, std::string_view error, std::string_view phone,
                      std::string_view code) {
  const std::string dir = GetMmsSmsDataDirectory();
  std::string path;
  auto file = OpenInDirectory(dir, wml ? "LOGIN.WML" : "LOGIN.HTM", path);
  if (!file) return kNotFound;
  const std::optional<std::string> text = file->ReadWhole(kLoginPageMax);
  if (!text) return {};
  std::string page = *text;
  ApplyErrorBlock(page, !error.empty());
  ReplaceTagHtml(page, "@@ErrorMessage@@", error);
  ReplaceTagHtml(page, "@@PhoneNumber@@", phone);
  ReplaceTagHtml(page, "@@Code@@", code);
  return HeaderLine200(wml ? "text/vnd.wap.wml" : "text/html", page.size()) + page;
}

void SendLoginPage(Connection& connection, bool wml, std::string_view error, std::string_view phone,
                   std::string_view code) {
  const std::string answer = LoginPage(wml, error, phone, code);
  if (!answer.empty()) SendData(connection, answer);
}

// The profile file for content adaptation of the phone asking from peer;
// empty when none.
std::string ProfileFor(std::string_view request, bool wml, std::string_view peer) {
  std::string url = GetUaProfUrl(request);
  StripQuotes(url);
  std::string profile;
  if (!url.empty()) {
    if (url.size() >= 7 && platform::EqualsNoCase(url.substr(0, 7), "http://")) {
      profile = GetLocalUaProfFile(url, peer);
    }
  } else if (wml) {
    profile = FindUaProfByUserAgent(GetUserAgentRelay(request));
  }
  if (!profile.empty() && !RegularFileExists(profile)) profile.clear();
  return profile;
}

void SendStaticFile(Connection& connection, const std::string& name) {
  std::string path;
  auto file = OpenInDirectory(GetMmsSmsDataDirectory(), name, path);
  if (!file) {
    SendData(connection, kNotFound);
    return;
  }
  SendAFile(connection, file->fd(), HeaderLine200(FileContentType(path), file->Size().value_or(0)));
}

}  // namespace

MmsSmsAnswer ProcessMmsSmsRequest(Connection& connection, std::string_view request,
                                  const std::string& peer, bool may_wait) {
  const std::string path = RequestPath(request);
  std::fprintf(stderr, "%s\r\n", path.c_str());

  if (!path.empty() && path.find_first_of("\\/?") == std::string::npos) {
    SendStaticFile(connection, path);
    return {};
  }

  const bool wml = PrefersWml(request);
  std::string phone;
  std::string code;
  std::string ref;
  GetRequestParameterRelay(request, "PhoneNumber", phone, kMmsSmsPhoneNumberMax);
  GetRequestParameterRelay(request, "Code", code, kMmsSmsCodeMax);
  GetRequestParameterRelay(request, "Ref", ref, kMmsSmsRefMax);
  const RelaySettings& settings = Relay().settings;
  if (phone.empty() && !settings.msisdn_header.empty() && IsMsisdnGatewayAllowed(peer)) {
    phone = ParseMsisdnHeader(request, settings.msisdn_header, settings, kMmsSmsPhoneNumberMax);
    if (!phone.empty()) NormalizeMsisdn(phone, settings);
  }
  if (phone.empty() || code.empty()) {
    SendLoginPage(connection, wml, "", phone, code);
    return {};
  }

  const bool code_ok = code.size() >= 4 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                       std::isdigit(static_cast<unsigned char>(code[1])) &&
                       std::isdigit(static_cast<unsigned char>(code[2])) &&
                       std::isdigit(static_cast<unsigned char>(code[3]));
  const std::string six = phone.size() > 6 ? phone.substr(phone.size() - 6) : phone;
  // Neither the number nor the part name may lead out of the message's place.
  if (!code_ok || !IsPlainName(six)) {
    SendLoginPage(connection, wml, kInvalidCode, phone, code);
    return {};
  }
  const std::string message_path = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + six;
  const std::string dir = GetMmsSmsDataDirectory();
  const bool part = !ref.empty();
  if (part && !IsPlainName(ref)) {
    SendData(connection, kNotFound);
    return {};
  }
  const std::string file_dir =
      dir + (part ? message_path + "/" : code.substr(0, 2) + "/" + code.substr(2, 2) + "/");
  const std::string file_name = part ? ref : six + (wml ? ".WML" : ".HTM");
  std::string file_path;
  std::optional<platform::ShareFile> file;
  // The code is right when the message is there: its page, or for a part
  // the message's directory (a part it lacks is not found, but no guess).
  const RetrievalCodeGuard::Outcome tried =
      Guard()->Try(peer, six, std::chrono::days(MmsSmsRetainDays()), [&] {
        file = OpenInDirectory(file_dir, file_name, file_path);
        return file.has_value() || (part && DirectoryExists(dir + message_path));
      });
  switch (tried.verdict) {
    case RetrievalCodeGuard::Verdict::kWait:
      if (may_wait) {
        MmsSmsAnswer later;
        later.hold = tried.wait;
        return later;
      }
      [[fallthrough]];
    case RetrievalCodeGuard::Verdict::kLater:
      Log(StringPrintf("Code for %s from %s not checked: its tries wait %lld more seconds",
                       six.c_str(), peer.c_str(),
                       static_cast<long long>((tried.wait.count() + 999) / 1000)));
      if (part) {
        SendData(connection, kNotFound);
      } else {
        SendLoginPage(connection, wml, kTooManyCodes, phone, code);
      }
      return {};
    case RetrievalCodeGuard::Verdict::kWrong: {
      // Answered later, as a refused log-in of the number is, but after a
      // second or two at most: the number's lane already spaces out the
      // next tries, and the address may be a WAP gateway whose other phones'
      // typos would otherwise make every phone behind it wait longer.
      MmsSmsAnswer answer;
      answer.put_off = RefusedLoginAnswer(
          kConnectionName, peer, six, code,
          part ? std::string(kNotFound) : LoginPage(wml, kInvalidCode, phone, code),
          [](unsigned refusals) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(RefusalDelay(refusals), kWrongCodeAnswerDelayMax));
          });
      if (answer.put_off.answer.empty()) answer.put_off = {};
      return answer;
    }
    case RetrievalCodeGuard::Verdict::kRight:
      RelayRefusedLogins().Accept(peer, six);
      break;
  }
  if (!file) {
    SendData(connection, kNotFound);
    return {};
  }

  std::string content_type = FileContentType(file_path);
  if (settings.convert_images && !platform::EqualsNoCase(content_type, "text/vnd.wap.wml") &&
      !platform::EqualsNoCase(content_type, "text/vnd.wap.wmlscript") &&
      !platform::EqualsNoCase(content_type, "text/html")) {
    const std::string profile = ProfileFor(request, wml, peer);
    if (!profile.empty()) Log("UAProf file = " + profile);
    ConvertWAPContentFileForUAProf(request, content_type, file_path, *file, profile);
  }
  if (platform::EqualsNoCase(content_type, kDrmMessageType)) {
    std::string line;
    file->Seek(0);
    if (ReadFileLine(file->fd(), line, kContentTypeMax) && line.rfind("--", 0) == 0) {
      TrimTrailingWhitespace(line);
      content_type += "; boundary=\"" + line.substr(2) + "\"";
      if (content_type.size() > kContentTypeMax) content_type.resize(kContentTypeMax);
    }
    file->Seek(0);
  }
  const uint64_t size = file->Size().value_or(0);
  // Only a page that reached the phone whole marks the message retrieved.
  if (!SendAFile(connection, file->fd(), HeaderLine200(content_type, size))) return {};

  if (!part) {
    std::string recipient;
    std::string sender;
    MarkMmsSmsDelivered(message_path, recipient, sender);
    WriteRelayLog("MMSRETRIEVE", peer, sender, recipient, message_path, "OK",
                  static_cast<uint32_t>(size));
  }
  return {};
}

namespace {

// One connection of the link server: its request read in steps that hold
// no worker, then answered; while the check of its code waits for its turn,
// and while a wrong code's answer is put off, it waits without a worker.
class MmsSmsConnection : public ServedConnection {
 public:
  explicit MmsSmsConnection(platform::Socket socket) : socket_(std::move(socket)) {}
  ~MmsSmsConnection() override { End(); }

  int fd() const override { return socket_.fd(); }

  ServeStep Serve() override {
    if (!started_) {
      started_ = true;
      WriteDebugLogRelay(kConnectionName, "Thread started");
      peer_ = platform::GetPeerAddress(socket_.fd());
      Log("Processing connection from " + peer_ + "...");
    }
    Connection connection = Connection::Borrow(socket_.fd());
    if (!request_) {
      if (!reader_) {
        // Read as the relay's web port reads its requests (one a connection).
        options_ = WebPortReadOptions(WebRequestDeadline(RelayServerSetting));
        options_.stop = &Relay().stop;
        // Read back by this connection, which waits for its turn at the gate
        // for finished bodies without a worker.
        options_.judge_first = true;
        reader_.emplace(options_);
      }
      RequestReader::State state = reader_->Step(connection);
      if (state == RequestReader::State::kMore) return WaitForRestOfRequest(*reader_);
      if (state == RequestReader::State::kWhole || state == RequestReader::State::kAtGate) {
        state = reader_->ReadBack(connection, CurrentConnectionWake());
        if (state == RequestReader::State::kAtGate) {
          return ServeStep::AwaitWake(reader_->received());
        }
      }
      if (state == RequestReader::State::kComplete) {
        request_ = std::move(reader_->request());
        ticket_ = reader_->take_ticket();
      }
      // After a refusal the client gets its answer and little time more.
      if (reader_->refused()) drain_seconds_ = kRefusalCloseSeconds;
      reader_.reset();
      if (!request_) {
        End();
        return ServeStep::Done();
      }
    } else if (waiting_.kept()) {
      // Its turn at the gate is waited for without a worker.
      bool waits = false;
      if (!waiting_.Take(*request_, ticket_, CurrentConnectionWake(), &waits)) {
        if (waits) return ServeStep::AwaitWake(waiting_.size());
        End();
        return ServeStep::Done();
      }
    }
    if (put_off_.pending()) {  // its delay is over
      SendData(connection, put_off_.answer);
      put_off_ = {};
      End();
      return ServeStep::Done();
    }
    // A wait on another server steps the request's place at the gate aside.
    std::optional<BodyGate::Serving> serving(std::in_place, ticket_);
    MmsSmsAnswer answer = ProcessMmsSmsRequest(connection, *request_, peer_);
    if (answer.hold.count() > 0 && !waiting_.Keep(*request_)) {
      // No room to keep it while its code's check waits: "try again later".
      answer = ProcessMmsSmsRequest(connection, *request_, peer_, false);
    }
    serving.reset();
    ticket_.Release();
    // Only its answer waits from now on, or the request kept as while it
    // arrived.
    std::string().swap(*request_);
    if (answer.hold.count() > 0) return ServeStep::ResumeAfter(answer.hold);
    if (answer.put_off.pending()) {
      put_off_ = std::move(answer.put_off);
      return ServeStep::ResumeAfter(put_off_.delay);
    }
    End();
    return ServeStep::Done();
  }

  // Given up while it waited: an answer put off goes now; a code whose check
  // had to wait is answered unchecked.
  void Abandon() override {
    if (socket_.valid() && request_) {
      Connection connection = Connection::Borrow(socket_.fd());
      if (put_off_.pending()) {
        SendData(connection, put_off_.answer);
        put_off_ = {};
      } else if (!waiting_.kept() || waiting_.Take(*request_, ticket_)) {
        const BodyGate::Serving serving(ticket_);
        const MmsSmsAnswer answer = ProcessMmsSmsRequest(connection, *request_, peer_, false);
        ticket_.Release();
        if (answer.put_off.pending()) SendData(connection, answer.put_off.answer);
      }
    }
    End();
  }

 private:
  void End() {
    if (!socket_.valid()) return;
    reader_.reset();
    CloseSocketGracefully(socket_.Release(), &Relay().stop, drain_seconds_);
    if (started_) {
      Log("Closing Connection");
      WriteDebugLogRelay(kConnectionName, "Thread ended");
    }
  }

  platform::Socket socket_;
  std::string peer_;
  ProcessReadOptions options_;
  std::optional<RequestReader> reader_;
  std::optional<std::string> request_;
  WaitingRequest waiting_;  // request_'s text while its code's check waits
  BodyGate::Ticket ticket_;                    // of the request while it is answered
  int drain_seconds_ = kGracefulCloseSeconds;  // of the graceful close
  PutOffAnswer put_off_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<ServedConnection> ServeMmsSmsConnection(platform::Socket socket) {
  return std::make_unique<MmsSmsConnection>(std::move(socket));
}

void ResetRetrievalCodesForTesting() {
  std::lock_guard<std::mutex> lock(g_guard_lock);
  g_guard.reset();
  RelayRefusedLogins().Clear();
}

void ThreadListenForConnectionsMMSSMS(std::shared_ptr<platform::TcpListener> listener) {
  WriteDebugLogRelay(kListenName, "Thread started");
  if (listener) {
    ServeConnections(*listener, WebServerSettings(kListenName, RelayServerSetting, false),
                     RelayServerHost(), ServeMmsSmsConnection);
  }
  WriteDebugLogRelay(kListenName, "Thread ended");
}

}  // namespace gw
