#include "web/mms_handover.h"

#include <sys/socket.h>

#include <cctype>
#include <optional>

#include "core/accounting.h"
#include "core/connect_to_host.h"
#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/traffic_log.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "web/sms_submit.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
// The relay's internal account and its password as its web port knows them.
constexpr const char* kRelayAccount = "internalSys";
constexpr const char* kRelayPassword = "zulk";
constexpr uint8_t kFieldMessageId = 0x8B;
constexpr size_t kRelaySettingMax = 249;

void AppendQueryItem(std::string& query, std::string_view item) {
  query += query.empty() ? "?" : "&";
  query.append(item);
}

// A parameter name as it stands where it is safe in a request line; any other
// byte percent-encoded, so a name cannot end the line or start a header.
std::string RequestLineName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == '[' ||
        c == ']') {
      out += c;
    } else {
      out += StringPrintf("%%%02X", u);
    }
  }
  return out;
}

MmsOutcome PostFailed(bool browser) {
  MmsOutcome o;
  o.page = MmsErrorPage(browser, "HTTP/1.0 500 Internal Error",
                        {"<HTML><HEAD><TITLE>", "Internal Error processing request</TITLE></HEAD>",
                         "<BODY><H1>Error:  Internal Error (unable to connect to PLENKO)</H1>"
                         "</BODY></HTML>"});
  return o;
}

// The post: true when the relay took the message; its answer in answer.
bool PostToRelay(const std::string& head, platform::ShareFile& file, std::string& answer) {
  long port = SettingNumber(RelayIniString("PLENKO", "WebPort", "80", 50));
  if (port <= 0 || port > 65535) port = 80;
  const std::string host = RelayIniString("PLENKO", "IPAddress", "127.0.0.1", kRelaySettingMax + 1);
  platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  if (ConnectToHost(socket.fd(), host, static_cast<int>(port)) != 0) {
    WriteDebugLog(kLogName, StringPrintf("Unable to connect to %s:%ld", host.c_str(), port));
    return false;
  }
  Connection connection = Connection::Borrow(socket.fd());
  if (!SendAFile(connection, file.fd(), head)) return false;
  if (!ReadHttpRequest(socket.fd(), answer) || answer.empty()) {
    WriteDebugLog(kLogName, "Invalid response from PLENKO");
    return false;
  }
  const unsigned status = RelayAnswerStatus(answer);
  if (status != 0 && status != 200) {
    WriteDebugLog(kLogName, StringPrintf("Error code %u from PLENKO", status));
    return false;
  }
  return true;
}

}  // namespace

MmsHandOverSettings MmsHandOverSettings::FromGateway() {
  const GatewayState& g = Gateway();
  MmsHandOverSettings s;
  s.binary_dcs = g.settings.binary_dcs;
  s.extra_http_args = g.tables.extra_http_args;
  return s;
}

std::string RelayPostHead(const WebRequest& request, const Submission& s,
                          const std::vector<std::string>& extra_http_args, bool url_only,
                          uint64_t content_length) {
  std::string query;
  if (!s.sender.empty()) AppendQueryItem(query, "SENDER=" + UrlEncodeValue(s.sender));
  for (const std::string& name : extra_http_args) {
    if (name.empty()) continue;
    const std::string value = RequestValue(request, name);
    if (!value.empty()) {
      AppendQueryItem(query, RequestLineName(name) + "=" + UrlEncodeValue(value));
    }
  }
  if (url_only) AppendQueryItem(query, "MMWAPURLOnly=Yes");
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name =
        GetRequestParameterName(request, "MMWAPTemplate-", n, kMmsTemplateNameMax);
    if (!name) break;
    const std::string value = RequestValue(request, *name);
    if (!value.empty()) {
      AppendQueryItem(query, RequestLineName(*name) + "=" + UrlEncodeValue(value));
    }
  }
  std::string head = StringPrintf("POST /%s=%s", kRelayAccount, kRelayPassword);
  head += query;
  head += " HTTP/1.0\r\n";
  head += "Content-type: application/vnd.wap.mms-message\r\n";
  head +=
      StringPrintf("Content-length: %llu\r\n\r\n", static_cast<unsigned long long>(content_length));
  return head;
}

unsigned RelayAnswerStatus(std::string_view answer) {
  const std::string_view line = answer.substr(0, answer.find_first_of("\r\n"));
  size_t pos = line.find(' ');
  if (pos == std::string_view::npos) return 0;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  unsigned status = 0;
  for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && status < 100000; ++pos) {
    status = status * 10 + static_cast<unsigned>(line[pos] - '0');
  }
  return status;
}

std::string RelayAnswerMessageId(std::string answer) {
  const size_t head = GetHeaderBlockLength(answer);
  if (head >= answer.size()) return {};
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(answer.data()) + head,
                                      answer.size() - head);
  WriteDebugLog(kLogName, "Checking Message-ID MMS header");
  std::vector<uint8_t> field;
  if (!FindMmsHeader(body, kFieldMessageId, field, kMmsMessageIdHeaderMax) || field.size() < 2) {
    return {};
  }
  std::string_view text(reinterpret_cast<const char*>(field.data()) + 1, field.size() - 1);
  if (!text.empty() && static_cast<uint8_t>(text[0]) == 0x7F) text.remove_prefix(1);  // quote
  text = text.substr(0, text.find('\0'));
  WriteDebugLog(kLogName, "Message-ID: " + std::string(text));
  // The id goes into answers and a file name: no control bytes.
  std::string id;
  for (char c : text.substr(0, text.find('@'))) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) id += c;
  }
  return id;
}

bool IsRelayStorePathId(std::string_view id) {
  if (id.empty() || id.size() > kMmsMessageIdHeaderMax) return false;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view name = id.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    }
    start = end + 1;
  }
  return true;
}

MmsOutcome HandOverMmsToRelay(const WebRequest& request, const Submission& s,
                              const MmsHandOverInput& input, const MmsHandOverSettings& settings) {
  const bool browser = s.who.browser;
  const std::string& account = s.who.account;
  const uint32_t count = static_cast<uint32_t>(s.recipients.size());
  MmsOutcome outcome;

  // 1. Admission of an account's submission; the stored MMS stays on refusal.
  if (!account.empty()) {
    std::string reason;
    AccountingMessage m;
    m.account = account;
    m.submit_ip = s.who.peer;
    m.sender = s.sender;
    m.binary = true;
    m.dcs = settings.binary_dcs;
    if (!AdmitAccountMessages(account, m, s.recipients, count, reason)) {
      outcome.page = QuotaExceededPage(browser, reason);
      return outcome;
    }
  }

  // 2 to 7. The post; the stored MMS goes whatever came of it.
  bool posted = false;
  std::string answer;
  {
    std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(input.stored_path);
    if (!file) {
      WriteDebugLog(kLogName, "Unable to open file " + input.stored_path);
    } else {
      const uint64_t size = file->Size().value_or(0);
      const std::string head =
          RelayPostHead(request, s, settings.extra_http_args, input.url_only, size);
      posted = PostToRelay(head, *file, answer);
    }
  }
  platform::DeleteFileShared(input.stored_path);
  if (!posted) return PostFailed(browser);

  // 6. The relay's message id and, for URL-only requests, its WAP page.
  const std::string message_id = RelayAnswerMessageId(answer);
  if (!message_id.empty()) {
    std::string line = "MMSMessageID=" + message_id + ", Recipient=";
    for (size_t i = 0; i < s.recipients.size(); ++i) {
      if (i > 0) line += ",";
      line += s.recipients[i];
    }
    if (line.size() > kMmsAnswerLineMax - 1) line.resize(kMmsAnswerLineMax - 1);
    outcome.answers.push_back(line);
    if (input.url_only && !IsRelayStorePathId(message_id)) {
      WriteDebugLog(kLogName, "Message-ID names no page of the relay: " + message_id);
    } else if (input.url_only) {
      // The relay names its page ".WML": file names compare without regard
      // to case, as in the relay's own file serving.
      const std::string wml = GetRelayDataDirectory() + message_id + ".wml";
      if (RegularFileExists(wml)) {
        WriteDebugLog(kLogName, "Found " + wml);
        const std::string port = RelayIniString("PLENKO", "WebPort", "80", 50);
        std::string url = "http://" + RelayUrlHostName();
        if (port != "80") url += ":" + port;
        url += "/" + message_id + ".wml?id=" +
               UrlEncodeValue(s.recipients.empty() ? std::string() : s.recipients.front());
        // The link answer carries no line break of the settings or the id.
        std::string link;
        for (char c : url) {
          if (static_cast<unsigned char>(c) >= 0x20) link += c;
        }
        outcome.page =
            "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-type: text/plain\r\n\r\nURL=" + link +
            "\r\n";
        WriteDebugLog(kLogName, "URL=" + link);
      }
    }
  }

  // 9. Logs, accounting and the charge, one message per recipient.
  if (!account.empty()) {
    const char* action = input.mm_over_wap ? "MMSWAPPush" : "SendMMS";
    for (const std::string& recipient : s.recipients) {
      MessageDetails details;
      details.binary = true;
      details.dcs = settings.binary_dcs;
      details.sender = s.sender;
      WriteUserSmsLog(account, action, recipient, s.who.peer, "", action, details);
      AccountingMessage m;
      m.account = account;
      m.submit_ip = s.who.peer;
      m.sender = s.sender;
      m.binary = true;
      m.dcs = settings.binary_dcs;
      AccountingNotify(m, recipient, "unknown");
      ChargeAccountMessages(account, 1);
    }
  }
  return outcome;
}

}  // namespace gw
