#include "relay/delivery/ppg_push.h"

#include <cerrno>
#include <optional>

#include "core/file_lines.h"
#include "core/gateway_state.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/socket_close.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"

namespace gw {
namespace {

constexpr const char* kLogName = "DeliverWAPPushViaPAP";
constexpr const char* kThreadName = "ThreadProcessPPGQ";

// The value of a "key=value" line when the line begins with key (any case),
// leading blanks dropped and cut to max characters.
bool KeyValue(std::string_view line, std::string_view key, size_t max, std::string& out) {
  if (line.size() < key.size() || !platform::EqualsNoCase(line.substr(0, key.size()), key)) {
    return false;
  }
  std::string_view value = SkipSpaces(line.substr(key.size()));
  out.assign(value.substr(0, max));
  return true;
}

// A header value that cannot break out of its line.
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

}  // namespace

PpgPushRequest ReadPpgPushRequest(int fd) {
  PpgPushRequest r;
  std::string line;
  // A Data line longer than one read piece would lose its tail and push a
  // cut PDU: lines are read whole, as far as the file reader allows.
  while (ReadFileLine(fd, line, kMaxLineRead + 1) && !line.empty()) {
    KeyValue(line, "PhoneNumber=", kPpgValueMax, r.phone_number) ||
        KeyValue(line, "ContentType=", kPpgValueMax, r.content_type) ||
        KeyValue(line, "XWapApplicationId=", kPpgValueMax, r.application_id) ||
        KeyValue(line, "Data=", kPpgDataMax, r.data);
  }
  return r;
}

std::vector<uint8_t> PpgHexToBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

PpgUrl ParsePpgUrl(std::string_view url) {
  PpgUrl out;
  std::string text(url);
  TrimTrailingWhitespace(text);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() ||
      !platform::EqualsNoCase(std::string_view(text).substr(0, kScheme.size()), kScheme)) {
    return out;
  }
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    out.path.assign(rest.substr(slash + 1));
    rest = rest.substr(0, slash);
  }
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view digits = rest.substr(colon + 1);
    unsigned long port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || port > 65535) return out;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (digits.empty() || port == 0 || port > 65535) return out;
    out.port = static_cast<uint16_t>(port);
    rest = rest.substr(0, colon);
  }
  out.host.assign(rest);
  out.valid = !out.host.empty();
  return out;
}

PpgCredentials ReadPpgCredentials() {
  PpgCredentials c;
  c.push_address_domain = RelayIniString("WAPPPG", "PushAddressDomain", "", kPpgDomainMax + 1);
  c.user = RelayIniString("WAPPPG", "User", "", kPpgCredentialMax + 1);
  c.password = RelayIniString("WAPPPG", "Password", "", kPpgCredentialMax + 1);
  return c;
}

std::string BuildPapControlDocument(uint32_t id, std::string_view host_name,
                                    std::string_view phone_number, std::string_view domain) {
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\"\r\n"
      "          \"http://www.wapforum.org/DTD/pap_2.0.dtd\"\r\n"
      "          [<?wap-pap-ver supported-versions=\"2.0,1.*\"?>]>\r\n"
      "<pap>\r\n"
      "   <push-message push-id=\"";
  AppendXmlEscaped(doc, StringPrintf("%08x@", id));
  AppendXmlEscaped(doc, host_name);
  doc += "\">\r\n      <address address-value=\"";
  std::string address = "WAPPUSH=" + std::string(phone_number) + "/TYPE=PLMN";
  if (!domain.empty()) address += "@" + std::string(domain);
  AppendXmlEscaped(doc, address);
  doc +=
      "\"></address>\r\n"
      "   </push-message>\r\n"
      "</pap>\r\n";
  return doc;
}

std::string BuildPapBody(std::string_view boundary, std::string_view control,
                         std::string_view content_type, std::string_view application_id,
                         const std::vector<uint8_t>& content) {
  std::string body;
  body += "--" + std::string(boundary) + "\r\n";
  body += "Content-Type: application/xml\r\n";
  body += StringPrintf("Content-Length: %zu\r\n\r\n", control.size());
  body += control;
  body += "--" + std::string(boundary) + "\r\n";
  body += "Content-Type: " + HeaderValue(content_type) + "\r\n";
  if (!application_id.empty()) {
    if (platform::EqualsNoCase(application_id, kMmsApplicationId)) {
      body += "X-Wap-Application-id: 4\r\n";
    } else {
      body += "X-Wap-Application-id: " + HeaderValue(application_id) + "\r\n";
    }
  }
  body += StringPrintf("Content-Length: %zu\r\n\r\n", content.size());
  body.append(content.begin(), content.end());
  body += "\r\n--" + std::string(boundary) + "--\r\n";
  return body;
}

std::string BuildPapRequestHead(const PpgUrl& url, const PpgCredentials& credentials,
                                std::string_view boundary, size_t body_length) {
  std::string head = "POST /" + HeaderValue(url.path) + " HTTP/1.0\r\n";
  head += "User-Agent: " + std::string(kProductTitle) + "\r\n";
  head += "Accept: */*\r\nConnection: Close\r\n";
  if (!credentials.user.empty()) {
    head += "Authorization: Basic " +
            EncodeBase64String(credentials.user + ":" + credentials.password) + "\r\n";
  }
  head += "Host: " + HeaderValue(url.host);
  if (url.port != 80) head += StringPrintf(":%u", url.port);
  head += "\r\n";
  head += "Content-Type: multipart/related; boundary=\"" + std::string(boundary) +
          "\"; type=\"application/xml\"\r\n";
  head += StringPrintf("Content-Length: %zu\r\n\r\n", body_length);
  return head;
}

bool DeliverWAPPushViaPAPTo(std::string_view url_text, std::string_view phone_number,
                            std::string_view content_type, std::string_view application_id,
                            std::string_view hex_data) {
  const uint32_t id = NextMessageIdRelay();
  if (url_text.empty()) return false;
  const PpgCredentials credentials = ReadPpgCredentials();
  const std::string boundary = StringPrintf("--mime-boundary-wap-push-%08X", id);
  WriteDebugLogRelay(kLogName, "URL: " + std::string(url_text));
  const PpgUrl url = ParsePpgUrl(url_text);
  if (!url.valid) {
    WriteDebugLogRelay(kLogName, "Unsupported push proxy gateway URL");
    return false;
  }
  if (!platform::ParseIPv4(url.host)) WriteDebugLogRelay(kLogName, "Looking up " + url.host);
  std::optional<platform::Socket> socket =
      platform::ConnectTcp(url.host, url.port, kPpgConnectTimeoutMs, GetBindAddressTextRelay());
  if (!socket) {
    WriteDebugLogRelay(kLogName,
                       StringPrintf("Connect failed for %s (%d)", url.host.c_str(), errno));
    return false;
  }
  const std::string control =
      BuildPapControlDocument(id, GetOwnHostName(), phone_number, credentials.push_address_domain);
  const std::string body =
      BuildPapBody(boundary, control, content_type, application_id, PpgHexToBytes(hex_data));
  const std::string head = BuildPapRequestHead(url, credentials, boundary, body.size());
  WriteDebugLogRelay(kLogName, MaskCredentials(head));

  bool accepted = false;
  if (!platform::SendAll(socket->fd(), head + body, kConnectionSendTimeoutMs)) {
    WriteDebugLogRelay(kLogName, StringPrintf("Error on send data %d", errno));
  } else {
    std::string answer;
    ReadHttpRequest(socket->fd(), answer, Relay().stop);
    std::string_view status = SkipSpaces(answer);
    const size_t blank = status.find(' ');
    status =
        blank == std::string_view::npos ? std::string_view() : SkipSpaces(status.substr(blank));
    accepted = !status.empty() && status.front() == '2';
    if (!accepted) WriteDebugLogRelay(kLogName, "got unknown response " + answer);
  }
  CloseSocketGracefully(socket->Release(), &Relay().stop);
  return accepted;
}

bool DeliverWAPPushViaPAP(std::string_view phone_number, std::string_view content_type,
                          std::string_view application_id, std::string_view hex_data) {
  return DeliverWAPPushViaPAPTo(GetPushProxyGatewayURL(), phone_number, content_type,
                                application_id, hex_data);
}

size_t ProcessPpgQueue(const std::string& directory, std::string_view url,
                       const std::atomic<bool>& stop) {
  size_t deleted = 0;
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "*.REQ")) {
    if (stop.load()) break;
    if (entry.is_directory) continue;
    std::optional<platform::ShareFile> file =
        platform::ShareFile::OpenClaim(directory + entry.name);
    if (!file) continue;  // another thread holds it
    const PpgPushRequest request = ReadPpgPushRequest(file->fd());
    bool keep = false;
    if (!request.phone_number.empty()) {
      keep = !DeliverWAPPushViaPAPTo(url, request.phone_number, request.content_type,
                                     request.application_id, request.data);
    }
    if (keep) {
      // A notification nobody could take for a day has lost its use.
      const std::optional<platform::SystemTime> created =
          platform::GetFileCreationTime(directory + entry.name);
      if (created && platform::Now() - *created > std::chrono::minutes(kPpgGiveUpMinutes)) {
        WriteDebugLogRelay(kThreadName,
                           "Giving up push to " + request.phone_number + " (" + entry.name + ")");
        keep = false;
      }
    }
    if (!keep && file->DeleteAndClose()) ++deleted;
  }
  return deleted;
}

void ThreadProcessPPGQ() {
  WriteDebugLogRelay(kThreadName, "Thread started");
  const std::string directory = ProgramDirectory() + kPpgQueueDirectory + "/";
  while (!RelayStopping()) {
    ProcessPpgQueue(directory, GetPushProxyGatewayURL(), Relay().stop);
    platform::SleepFor(platform::Millis(kPpgQueuePollMs), &Relay().stop);
  }
  WriteDebugLogRelay(kThreadName, "Thread ended");
}

}  // namespace gw
