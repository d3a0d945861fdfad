#include "relay/external/mms_sms_link.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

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
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_utils.h"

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

// A retrieval code has four digits: anyone who knows a recipient's number
// would find its message within 10,000 tries. So wrong codes are counted per
// client address, for each whole number it tries (kWrongCodesMax) and for
// all numbers together (kWrongCodesPerAddressMax), in windows of
// kWrongCodeWindow from their first wrong code; an address that has used up
// either is refused every try of it, right or wrong, until its window has
// passed. The counts are the guessing address's own: whatever others guess,
// the owner of a number who has its code gets the message.
constexpr int kWrongCodesMax = 10;
constexpr int kWrongCodesPerAddressMax = 20;
constexpr std::chrono::minutes kWrongCodeWindow{60};
// Windows followed at once; beyond that the oldest ones are given up.
constexpr size_t kWrongCodeWindowsMax = 65536;

// Wrong codes per key in windows of kWrongCodeWindow.
class WrongCodeCounts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WrongCodeCounts(int max) : max_(max) {}

  // True while the key has used up its wrong codes.
  bool Refused(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = counts_.find(key);
    if (it == counts_.end()) return false;
    if (Clock::now() - it->second.first >= kWrongCodeWindow) {
      counts_.erase(it);
      return false;
    }
    return it->second.count >= max_;
  }

  // Counts a wrong code; true when it used up the key's last one.
  bool NoteWrong(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    const Clock::time_point now = Clock::now();
    if (counts_.size() >= kWrongCodeWindowsMax && !counts_.contains(key)) MakeRoom(now);
    Window& w = counts_[key];
    if (w.count == 0 || now - w.first >= kWrongCodeWindow) w = Window{now, 0};
    ++w.count;
    return w.count == max_;
  }

 private:
  struct Window {
    Clock::time_point first;
    int count = 0;
  };

  // Windows that have passed go; when none has, the oldest one.
  void MakeRoom(Clock::time_point now) {
    auto oldest = counts_.end();
    for (auto it = counts_.begin(); it != counts_.end();) {
      if (now - it->second.first >= kWrongCodeWindow) {
        it = counts_.erase(it);
        continue;
      }
      if (oldest == counts_.end() || it->second.first < oldest->second.first) oldest = it;
      ++it;
    }
    if (counts_.size() >= kWrongCodeWindowsMax && oldest != counts_.end()) counts_.erase(oldest);
  }

  const int max_;
  std::mutex lock_;
  std::unordered_map<std::string, Window> counts_;
};

class WrongCodeGuard {
 public:
  // True while the client may not try the number.
  bool Refused(const std::string& number, const std::string& peer) {
    return per_address_.Refused(peer) || per_number_.Refused(NumberKey(number, peer));
  }

  void NoteWrong(const std::string& number, const std::string& peer) {
    if (per_number_.NoteWrong(NumberKey(number, peer))) {
      Log("Too many wrong codes for " + number + " from " + peer +
          "; its tries of the number are refused for an hour");
    }
    if (per_address_.NoteWrong(peer)) {
      Log("Too many wrong codes from " + peer + "; its tries are refused for an hour");
    }
  }

 private:
  // The number's digits: "+44..." and "44..." are one number.
  static std::string NumberKey(const std::string& number, const std::string& peer) {
    std::string key = peer + " ";
    for (const char c : number) {
      if (c >= '0' && c <= '9') key += c;
    }
    return key.size() > peer.size() + 1 ? key : peer + " " + number;
  }

  WrongCodeCounts per_number_{kWrongCodesMax};
  WrongCodeCounts per_address_{kWrongCodesPerAddressMax};
};

WrongCodeGuard& WrongCodes() {
  static WrongCodeGuard guard;
  return guard;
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

void SendLoginPage(Connection& connection, bool wml, std::string_view error, std::string_view phone,
                   std::string_view code) {
  const std::string dir = GetMmsSmsDataDirectory();
  std::string path;
  auto file = OpenInDirectory(dir, wml ? "LOGIN.WML" : "LOGIN.HTM", path);
  if (!file) {
    SendData(connection, kNotFound);
    return;
  }
  const std::optional<std::string> text = file->ReadWhole(kLoginPageMax);
  if (!text) return;
  std::string page = *text;
  ApplyErrorBlock(page, !error.empty());
  ReplaceTagHtml(page, "@@ErrorMessage@@", error);
  ReplaceTagHtml(page, "@@PhoneNumber@@", phone);
  ReplaceTagHtml(page, "@@Code@@", code);
  SendData(connection, HeaderLine200(wml ? "text/vnd.wap.wml" : "text/html", page.size()) + page);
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

void ProcessMmsSmsRequest(Connection& connection, std::string_view request,
                          const std::string& peer) {
  const std::string path = RequestPath(request);
  std::fprintf(stderr, "%s\r\n", path.c_str());

  if (!path.empty() && path.find_first_of("\\/?") == std::string::npos) {
    SendStaticFile(connection, path);
    return;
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
    return;
  }

  const bool code_ok = code.size() >= 4 && std::isdigit(static_cast<unsigned char>(code[0])) &&
                       std::isdigit(static_cast<unsigned char>(code[1])) &&
                       std::isdigit(static_cast<unsigned char>(code[2])) &&
                       std::isdigit(static_cast<unsigned char>(code[3]));
  const std::string six = phone.size() > 6 ? phone.substr(phone.size() - 6) : phone;
  // Neither the number nor the part name may lead out of the message's place.
  if (!code_ok || !IsPlainName(six)) {
    SendLoginPage(connection, wml, kInvalidCode, phone, code);
    return;
  }
  const std::string message_path = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + six;
  const std::string dir = GetMmsSmsDataDirectory();
  const bool part = !ref.empty();
  if (part && !IsPlainName(ref)) {
    SendData(connection, kNotFound);
    return;
  }
  if (WrongCodes().Refused(phone, peer)) {
    if (part) {
      SendData(connection, kNotFound);
    } else {
      SendLoginPage(connection, wml, kTooManyCodes, phone, code);
    }
    return;
  }
  const std::string file_dir =
      dir + (part ? message_path + "/" : code.substr(0, 2) + "/" + code.substr(2, 2) + "/");
  const std::string file_name = part ? ref : six + (wml ? ".WML" : ".HTM");
  std::string file_path;
  auto file = OpenInDirectory(file_dir, file_name, file_path);
  if (!file) {
    if (part) {
      // A part asked for beside no message is a guess at a code too.
      if (!DirectoryExists(dir + message_path)) WrongCodes().NoteWrong(phone, peer);
      SendData(connection, kNotFound);
    } else {
      WrongCodes().NoteWrong(phone, peer);
      SendLoginPage(connection, wml, kInvalidCode, phone, code);
    }
    return;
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
  if (!SendAFile(connection, file->fd(), HeaderLine200(content_type, size))) return;

  if (!part) {
    std::string recipient;
    std::string sender;
    MarkMmsSmsDelivered(message_path, recipient, sender);
    WriteRelayLog("MMSRETRIEVE", peer, sender, recipient, message_path, "OK",
                  static_cast<uint32_t>(size));
  }
}

void ThreadProcessConnectionMMSSMS(platform::Socket socket, const std::string* request) {
  WriteDebugLogRelay(kConnectionName, "Thread started");
  const std::string peer = platform::GetPeerAddress(socket.fd());
  Log("Processing connection from " + peer + "...");
  if (request) {
    Connection connection = Connection::Borrow(socket.fd());
    ProcessMmsSmsRequest(connection, *request, peer);
  }
  CloseSocketGracefully(socket.Release(), &Relay().stop);
  Log("Closing Connection");
  WriteDebugLogRelay(kConnectionName, "Thread ended");
}

void ThreadListenForConnectionsMMSSMS(std::shared_ptr<platform::TcpListener> listener) {
  WriteDebugLogRelay(kListenName, "Thread started");
  if (listener) {
    ServeConnections(*listener, WebServerSettings(kListenName, RelayServerSetting),
                     RelayServerHost(),
                     ServeHttpRequest(
                         [] {
                           ProcessReadOptions options;
                           options.stop = &Relay().stop;
                           options.deadline_seconds = WebRequestDeadline(RelayServerSetting);
                           return options;
                         },
                         ThreadProcessConnectionMMSSMS, &Relay().stop));
  }
  WriteDebugLogRelay(kListenName, "Thread ended");
}

}  // namespace gw
