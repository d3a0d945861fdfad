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

// What a retrieval asks for: the number and code it logs in with, and the
// part it fetches (none: the message's page).
struct Retrieval {
  bool wml = false;
  std::string phone;
  std::string code;
  std::string ref;
};

// The request's retrieval parameters, read from text: the request line, or
// else the body (GetRequestParameterRelay); the number from the MSISDN
// header of a trusted gateway when it names none.
Retrieval ReadRetrieval(std::string_view text, const std::string& peer) {
  Retrieval r;
  r.wml = PrefersWml(text);
  GetRequestParameterRelay(text, "PhoneNumber", r.phone, kMmsSmsPhoneNumberMax);
  GetRequestParameterRelay(text, "Code", r.code, kMmsSmsCodeMax);
  GetRequestParameterRelay(text, "Ref", r.ref, kMmsSmsRefMax);
  const RelaySettings& settings = Relay().settings;
  if (r.phone.empty() && !settings.msisdn_header.empty() && IsMsisdnGatewayAllowed(peer)) {
    r.phone = ParseMsisdnHeader(text, settings.msisdn_header, settings, kMmsSmsPhoneNumberMax);
    if (!r.phone.empty()) NormalizeMsisdn(r.phone, settings);
  }
  return r;
}

// Where a retrieval's files are, once its code is right.
struct CheckedCode {
  std::string message_path;  // <c1c2>/<c3c4>/<last six digits>
  std::string file_path;
  std::optional<platform::ShareFile> file;  // the page or part; none when not found
};

// Checks the code of a retrieval with a number and a code, in its turn
// (RetrievalCodeGuard): true when it is right, with checked filled in;
// false when it was answered (on the connection, or in answer: held, or a
// wrong code's answer put off).
bool CheckCode(Connection& connection, const Retrieval& r, const std::string& peer, bool may_wait,
               MmsSmsAnswer& answer, CheckedCode& checked) {
  const std::string& code = r.code;
  const bool code_ok = code.size() >= 4 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                       std::isdigit(static_cast<unsigned char>(code[1])) &&
                       std::isdigit(static_cast<unsigned char>(code[2])) &&
                       std::isdigit(static_cast<unsigned char>(code[3]));
  const std::string six = r.phone.size() > 6 ? r.phone.substr(r.phone.size() - 6) : r.phone;
  // Neither the number nor the part name may lead out of the message's place.
  if (!code_ok || !IsPlainName(six)) {
    SendLoginPage(connection, r.wml, kInvalidCode, r.phone, code);
    return false;
  }
  checked.message_path = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + six;
  const std::string dir = GetMmsSmsDataDirectory();
  const bool part = !r.ref.empty();
  if (part && !IsPlainName(r.ref)) {
    SendData(connection, kNotFound);
    return false;
  }
  const std::string file_dir =
      dir + (part ? checked.message_path + "/" : code.substr(0, 2) + "/" + code.substr(2, 2) + "/");
  const std::string file_name = part ? r.ref : six + (r.wml ? ".WML" : ".HTM");
  // The code is right when the message is there: its page, or for a part
  // the message's directory (a part it lacks is not found, but no guess).
  const RetrievalCodeGuard::Outcome tried =
      Guard()->Try(peer, six, std::chrono::days(MmsSmsRetainDays()), [&] {
        checked.file = OpenInDirectory(file_dir, file_name, checked.file_path);
        return checked.file.has_value() || (part && DirectoryExists(dir + checked.message_path));
      });
  switch (tried.verdict) {
    case RetrievalCodeGuard::Verdict::kWait:
      if (may_wait) {
        answer.hold = tried.wait;
        return false;
      }
      [[fallthrough]];
    case RetrievalCodeGuard::Verdict::kLater:
      Log(StringPrintf("Code for %s from %s not checked: its tries wait %lld more seconds",
                       six.c_str(), peer.c_str(),
                       static_cast<long long>((tried.wait.count() + 999) / 1000)));
      if (part) {
        SendData(connection, kNotFound);
      } else {
        SendLoginPage(connection, r.wml, kTooManyCodes, r.phone, code);
      }
      return false;
    case RetrievalCodeGuard::Verdict::kWrong:
      // Answered later, as a refused log-in of the number is, but after a
      // second or two at most: the number's lane already spaces out the
      // next tries, and the address may be a WAP gateway whose other phones'
      // typos would otherwise make every phone behind it wait longer.
      answer.put_off = RefusedLoginAnswer(
          kConnectionName, peer, six, code,
          part ? std::string(kNotFound) : LoginPage(r.wml, kInvalidCode, r.phone, code),
          [](unsigned refusals) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min(RefusalDelay(refusals), kWrongCodeAnswerDelayMax));
          });
      if (answer.put_off.answer.empty()) answer.put_off = {};
      return false;
    case RetrievalCodeGuard::Verdict::kRight:
      RelayRefusedLogins().Accept(peer, six);
      break;
  }
  return true;
}

// Judges a retrieval by the request's head, before its body is read back:
// block is its header block, head what of the request memory keeps. Only a
// request that names its number and its code in the request line is judged
// so (the part it fetches is read from the line, else from the body's first
// bytes); false for any other, and for a right code: the whole request is
// read back and served. True when answered as CheckCode answers.
bool JudgeCodeByHead(Connection& connection, const std::string& block, const std::string& head,
                     const std::string& peer, bool may_wait, MmsSmsAnswer& answer) {
  const std::string path = RequestPath(block);
  if (!path.empty() && path.find_first_of("\\/?") == std::string::npos) return false;
  // The header block has no body to look in.
  std::string value;
  if (!GetRequestParameterRelay(block, "PhoneNumber", value, kMmsSmsPhoneNumberMax) ||
      !GetRequestParameterRelay(block, "Code", value, kMmsSmsCodeMax)) {
    return false;
  }
  const Retrieval r = ReadRetrieval(head, peer);
  if (r.phone.empty() || r.code.empty()) return false;
  CheckedCode checked;
  return !CheckCode(connection, r, peer, may_wait, answer, checked);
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

  const Retrieval r = ReadRetrieval(request, peer);
  if (r.phone.empty() || r.code.empty()) {
    SendLoginPage(connection, r.wml, "", r.phone, r.code);
    return {};
  }
  MmsSmsAnswer answer;
  CheckedCode checked;
  if (!CheckCode(connection, r, peer, may_wait, answer, checked)) return answer;
  std::optional<platform::ShareFile>& file = checked.file;
  const std::string& file_path = checked.file_path;
  if (!file) {
    SendData(connection, kNotFound);
    return {};
  }

  std::string content_type = FileContentType(file_path);
  if (Relay().settings.convert_images &&
      !platform::EqualsNoCase(content_type, "text/vnd.wap.wml") &&
      !platform::EqualsNoCase(content_type, "text/vnd.wap.wmlscript") &&
      !platform::EqualsNoCase(content_type, "text/html")) {
    const std::string profile = ProfileFor(request, r.wml, peer);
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

  if (r.ref.empty()) {
    std::string recipient;
    std::string sender;
    MarkMmsSmsDelivered(checked.message_path, recipient, sender);
    WriteRelayLog("MMSRETRIEVE", peer, sender, recipient, checked.message_path, "OK",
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
    if (put_off_.pending()) {  // its delay is over
      SendData(connection, put_off_.answer);
      put_off_ = {};
      End();
      return ServeStep::Done();
    }
    if (!request_) {
      if (!reader_) {
        // Read as the relay's web port reads its requests (one a connection).
        options_ = WebPortReadOptions(WebRequestDeadline(RelayServerSetting));
        options_.stop = &Relay().stop;
        // Judged by its head first, and read back by this connection, which
        // waits for its turn at the gate for finished bodies without a
        // worker.
        options_.judge_first = true;
        reader_.emplace(options_);
      }
      RequestReader::State state = reader_->Step(connection);
      if (state == RequestReader::State::kMore) return WaitForRestOfRequest(*reader_);
      if (state == RequestReader::State::kWhole) {
        // A code in the request line is checked before the body comes back:
        // while its check waits, and when it is wrong, the body stays on
        // disk and is never read back.
        MmsSmsAnswer judged;
        if (JudgedByHead(connection, true, judged)) {
          if (judged.hold.count() > 0) {
            return ServeStep::ResumeAfter(judged.hold, reader_->received());
          }
          reader_.reset();
          if (!judged.put_off.pending()) {
            End();
            return ServeStep::Done();
          }
          put_off_ = std::move(judged.put_off);
          return ServeStep::ResumeAfter(put_off_.delay);
        }
      }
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
    if (socket_.valid()) {
      Connection connection = Connection::Borrow(socket_.fd());
      if (put_off_.pending()) {
        SendData(connection, put_off_.answer);
        put_off_ = {};
      } else if (request_) {
        if (!waiting_.kept() || waiting_.Take(*request_, ticket_)) Answer(connection);
      } else if (reader_ && reader_->state() == RequestReader::State::kWhole) {
        MmsSmsAnswer judged;
        if (JudgedByHead(connection, false, judged)) {
          if (judged.put_off.pending()) SendData(connection, judged.put_off.answer);
        } else if (reader_->ReadBack(connection) == RequestReader::State::kComplete) {
          request_ = std::move(reader_->request());
          ticket_ = reader_->take_ticket();
          Answer(connection);
        }
      }
    }
    End();
  }

 private:
  // Whether the request in reader_ is answered by its head (JudgeCodeByHead).
  bool JudgedByHead(Connection& connection, bool may_wait, MmsSmsAnswer& answer) {
    return reader_->whole_request_line() &&
           JudgeCodeByHead(connection, reader_->header_block(), reader_->kept_head(), peer_,
                           may_wait, answer);
  }

  // Answers request_ unchecked where its check would wait (given up).
  void Answer(Connection& connection) {
    const BodyGate::Serving serving(ticket_);
    const MmsSmsAnswer answer = ProcessMmsSmsRequest(connection, *request_, peer_, false);
    ticket_.Release();
    if (answer.put_off.pending()) SendData(connection, answer.put_off.answer);
  }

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
