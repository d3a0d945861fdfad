#include "relay/external/smtp_out.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/dotted_address.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/retry.h"
#include "core/socket_close.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/delivery_report_message.h"
#include "relay/external/dns_client.h"

namespace gw {
namespace {

constexpr const char* kName = "ThreadRouteSMTPOut";
constexpr const char* kReplyLogName = "WaitForResponseSMTP";
constexpr size_t kReplyStartCapacity = 4096;
constexpr size_t kSettingShortMax = 100;

const std::atomic<bool>& StopFlag(const std::atomic<bool>* stop) {
  return stop ? *stop : Relay().stop;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The value after a header name: leading blanks dropped, trailing white space
// removed.
std::string HeaderValue(std::string_view line, size_t name_length) {
  return std::string(TrimTrailingWhitespace(SkipSpaces(line.substr(name_length))));
}

// Text safe to place on one line of a mail header: control bytes become blanks.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

std::string Cut(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

bool Rewind(int fd) {
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

std::string QueueDirectory(const SmtpOutOptions& options) {
  if (!options.directory.empty()) return options.directory;
  return ProgramDirectory() + kMailOutDirectory + "/";
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- Replies ----

std::optional<bool> SmtpReplyDecision(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;  // not terminated yet
    std::string_view line = text.substr(pos, lf - pos);
    if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ') {
      return line[0] == '2' || line[0] == '3' || line[0] == '0';
    }
    pos = lf + 1;
  }
  return std::nullopt;
}

bool WaitForResponseSMTP(Connection& connection, std::string& reply, int timeout_seconds,
                         const std::atomic<bool>* stop) {
  reply.clear();
  reply.reserve(kReplyStartCapacity);
  const std::atomic<bool>& stop_flag = StopFlag(stop);
  int64_t last_data = platform::MonotonicMs();
  std::array<char, 4096> chunk{};
  while (!SmtpReplyDecision(reply).has_value() && reply.size() < kSmtpReplyMax) {
    const auto wait =
        WaitReadableUntil(connection, last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (wait != platform::WaitResult::kReady) {
      WriteDebugLogRelay(kReplyLogName,
                         StringPrintf("select failed, WSAGetLastError reports %lu",
                                      static_cast<unsigned long>(
                                          wait == platform::WaitResult::kTimeout ? 10060 : errno)));
      break;
    }
    const size_t room = std::min(chunk.size(), kSmtpReplyMax - reply.size());
    const long n = connection.Receive(chunk.data(), room,
                                      last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (n == 0) {
      WriteDebugLogRelay(kReplyLogName, "breaking ... end of data reported on socket");
      break;
    }
    if (n < 0) {
      WriteDebugLogRelay(kReplyLogName, StringPrintf("recv failed, WSAGetLastError reports %lu",
                                                     static_cast<unsigned long>(errno)));
      break;
    }
    for (long i = 0; i < n; ++i) {
      if (chunk[static_cast<size_t>(i)] == '\0') chunk[static_cast<size_t>(i)] = ' ';
    }
    reply.append(chunk.data(), static_cast<size_t>(n));
    last_data = platform::MonotonicMs();
  }
  const std::optional<bool> decision = SmtpReplyDecision(reply);
  if (!decision.has_value()) {
    WriteDebugLogRelay(
        kReplyLogName,
        StringPrintf("WSAGetLastError reports %lu -- received %lu bytes",
                     static_cast<unsigned long>(errno), static_cast<unsigned long>(reply.size())));
    WriteDebugLogRelay(kReplyLogName, reply);
    return false;
  }
  return *decision;
}

std::optional<platform::Socket> InetServerConnect(std::string_view host, uint16_t port,
                                                  std::string_view local_address, int timeout_ms) {
  std::optional<platform::Socket> socket =
      platform::ConnectTcp(host, port, timeout_ms, local_address);
  if (!socket) return std::nullopt;
  WriteDebugLogRelay(
      "InetServerConnect",
      StringPrintf("Connected to %.*s (%s:%d)", static_cast<int>(host.size()), host.data(),
                   platform::GetPeerAddress(socket->fd()).c_str(), static_cast<int>(port)));
  return socket;
}

// ---- The queue file ----

namespace {

bool IsAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Atoms joined by single dots (no dot first or last).
bool IsDotString(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!IsAtomChar(text[i])) {
      return false;
    }
  }
  return true;
}

// The length of the quoted string that begins text, 0 when it is none.
size_t QuotedStringLength(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i >= text.size()) return 0;
      const unsigned char q = static_cast<unsigned char>(text[i]);
      if (q < 32 || q > 126) return 0;
    } else if (c < 32 || c > 126) {
      return 0;
    }
  }
  return 0;
}

bool IsMailDomain(std::string_view domain) {
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char c : domain.substr(1, domain.size() - 2)) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
    }
    return domain.size() > 2;
  }
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool IsSmtpMailbox(std::string_view address) {
  size_t local_end = QuotedStringLength(address);
  if (local_end == 0) {
    local_end = address.rfind('@');
    if (local_end == std::string_view::npos || !IsDotString(address.substr(0, local_end))) {
      return false;
    }
  }
  if (local_end >= address.size() || address[local_end] != '@') return false;
  return IsMailDomain(address.substr(local_end + 1));
}

std::vector<std::string> ReadMailHeaderLines(int fd) {
  std::vector<std::string> lines;
  if (!Rewind(fd)) return lines;
  std::string text;
  std::array<char, 16384> chunk{};
  // Enough to hold the whole header block and the line end after it.
  while (text.size() < kMailHeaderBlockMax) {
    const ssize_t n =
        ::read(fd, chunk.data(), std::min(chunk.size(), kMailHeaderBlockMax - text.size()));
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<size_t>(n));
    if (text.find("\n\n") != std::string::npos || text.find("\r\r") != std::string::npos ||
        text.find("\n\r\n") != std::string::npos) {
      break;
    }
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));  // the last line of a file without a body
      break;
    }
    if (end == pos) break;  // the empty line
    lines.push_back(text.substr(pos, end - pos));
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

MailQueueHeader ReadMailQueueHeader(int fd) {
  MailQueueHeader header;
  for (const std::string& line : ReadMailHeaderLines(fd)) {
    if (StartsNoCase(line, "Sender:")) {
      header.sender = ExtractEMailAddress(HeaderValue(line, 7));
    } else if (StartsNoCase(line, "From:")) {
      header.from = ExtractEMailAddress(HeaderValue(line, 5));
    } else if (StartsNoCase(line, "Subject:")) {
      header.subject = Cut(HeaderValue(line, 8), kMailSubjectMax);
    } else if (StartsNoCase(line, "X-PLENKOSMTP-MAIL-FROM:")) {
      header.envelope_sender = ExtractEMailAddress(HeaderValue(line, 23));
    } else if (StartsNoCase(line, "X-PLENKO-Report-To:")) {
      header.report_to = HeaderValue(line, 19);
    } else if (StartsNoCase(line, "X-PLENKO-Report-Submitter:")) {
      header.report_submitter = HeaderValue(line, 26);
    } else if (StartsNoCase(line, "Message-ID:")) {
      header.message_id = ExtractEMailAddress(HeaderValue(line, 11));
    } else if (StartsNoCase(line, "X-Mms-Delivery-Report:")) {
      header.delivery_report = IsTrueSetting(HeaderValue(line, 22));
    } else if (StartsNoCase(line, "X-PLENKO-MM4-Route-Info:")) {
      const std::string value = HeaderValue(line, 24);
      const size_t comma = value.find(',');
      if (comma != std::string::npos) {
        header.route_host = Cut(std::string(SkipSpaces(std::string_view(value).substr(comma + 1))),
                                kMailRouteHostMax);
      }
    }
  }
  return header;
}

std::vector<std::string> ReadEnvelopeRecipients(int fd) {
  std::vector<std::string> recipients;
  const std::vector<std::string> lines = ReadMailHeaderLines(fd);
  for (const std::string& line : lines) {
    if (StartsNoCase(line, "X-PLENKOSMTP-RCPT-TO:")) {
      std::string value = HeaderValue(line, 21);
      if (!value.empty()) recipients.push_back(std::move(value));
    }
  }
  if (!recipients.empty()) return recipients;

  bool continues = false;
  for (const std::string& line : lines) {
    std::string value;
    if (continues && (line[0] == ' ' || line[0] == '\t')) {
      value = line;
    } else if (StartsNoCase(line, "To:")) {
      value = std::string(SkipSpaces(std::string_view(line).substr(3)));
    } else if (StartsNoCase(line, "Cc:")) {
      value = std::string(SkipSpaces(std::string_view(line).substr(3)));
    } else if (StartsNoCase(line, "Bcc:")) {
      value = std::string(SkipSpaces(std::string_view(line).substr(4)));
    } else {
      continues = false;
      continue;
    }
    TrimTrailingWhitespace(value);
    continues = !value.empty() && value.back() == ',';
    if (continues) value.pop_back();
    std::string address = ExtractEMailAddress(SkipWhitespace(value));
    if (!address.empty()) recipients.push_back(std::move(address));
  }
  return recipients;
}

// ---- The DATA of a transaction ----

void SmtpDataEncoder::Feed(std::string_view chunk, std::string& out) {
  for (char c : chunk) {
    if (pending_cr_) {
      pending_cr_ = false;
      EndLine(out);
      if (c == '\n') continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      EndLine(out);
    } else {
      AddChar(c, out);
    }
  }
}

void SmtpDataEncoder::Finish(std::string& out) {
  if (pending_cr_) {
    pending_cr_ = false;
    EndLine(out);
  }
  if (header_ && line_length_ > 0 && !decided_) Decide(out);
}

void SmtpDataEncoder::Decide(std::string& out) {
  decided_ = true;
  dropping_ = drop_ && (StartsNoCase(prefix_, "Bcc:") || StartsNoCase(prefix_, "X-PLENKO"));
  if (!dropping_) {
    if (!prefix_.empty() && prefix_[0] == '.') out.push_back('.');
    out.append(prefix_);
  }
  prefix_.clear();
}

void SmtpDataEncoder::AddChar(char c, std::string& out) {
  const bool line_start = line_length_ == 0;
  ++line_length_;
  if (!header_) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    return;
  }
  if (line_start) {
    // A folded line shares the fate of the line it continues.
    decided_ = c == ' ' || c == '\t';
  }
  if (!decided_) {
    prefix_.push_back(c);
    // "X-PLENKOSMTP-RCPT-TO:" is the longest name that decides.
    if (prefix_.size() >= 32) Decide(out);
    return;
  }
  if (dropping_) return;
  if (line_start && c == '.') out.push_back('.');
  out.push_back(c);
}

void SmtpDataEncoder::EndLine(std::string& out) {
  if (header_) {
    if (line_length_ == 0) {
      header_ = false;  // the empty line ends the header block
      out.append("\r\n");
    } else {
      if (!decided_) Decide(out);
      if (!dropping_) out.append("\r\n");
    }
  } else {
    out.append("\r\n");
  }
  line_length_ = 0;
}

std::string SmtpDataText(std::string_view text, bool drop_envelope_lines) {
  SmtpDataEncoder encoder(drop_envelope_lines);
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 16);
  encoder.Feed(text, out);
  encoder.Finish(out);
  return out;
}

std::string CompanionIniPath(const std::string& rfc_path) {
  const size_t slash = rfc_path.rfind('/');
  const size_t dot = rfc_path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return rfc_path + ".INI";
  return rfc_path.substr(0, dot) + ".INI";
}

RetryDecision CheckRetryGate(long retry_count, std::string_view last_retry_time,
                             std::string_view first_attempt_time, platform::SystemTime now) {
  RetryDecision decision;
  if (retry_count == 0) return decision;
  using std::chrono::minutes;
  const platform::LocalTime first = ParseTimestamp(first_attempt_time);
  if (!first_attempt_time.empty() && first.year > 2000 &&
      now > platform::FromLocalTime(first) + minutes(kExpiryMinutes) &&
      retry_count > kExpiryRetryCount) {
    decision.expired = true;
  }
  const long pause = std::clamp<long>(retry_count, 0, kRetryPauseMaxMinutes);
  if (now < platform::FromLocalTime(ParseTimestamp(last_retry_time)) + minutes(pause)) {
    decision.try_now = false;
  }
  return decision;
}

// ---- Delivery ----

bool IsLocalMailAccount(std::string_view recipient) {
  const size_t at = recipient.find('@');
  if (at == std::string_view::npos) return false;
  const std::string domain = GetDomainName();
  if (domain.empty() || !platform::EqualsNoCase(recipient.substr(at + 1), domain)) return false;
  const std::string account(recipient.substr(0, at));
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return false;
  SmsAccountRecord record{};
  const bool found = SMSFindUserRecord(handle, account.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found && record.EnableSmtpLogin != 0;
}

namespace {

// One SMTP conversation; every command and reply is logged.
class SmtpDialogue {
 public:
  SmtpDialogue(Connection& connection, const std::atomic<bool>* stop)
      : connection_(connection), stop_(stop) {}

  // Reads a reply; true when it is positive. last_reply_ keeps it.
  bool Reply(int timeout_seconds = kSmtpReplySeconds) {
    const bool ok = WaitForResponseSMTP(connection_, last_reply_, timeout_seconds, stop_);
    WriteDebugLogRelay(kName, last_reply_);
    last_first_ = last_reply_.empty() ? '\0' : last_reply_[0];
    return ok;
  }
  bool Command(std::string_view text, int timeout_seconds = kSmtpReplySeconds) {
    last_first_ = '\0';
    return SendCommand(connection_, text) && Reply(timeout_seconds);
  }
  // A command that carries a password, which the log does not show.
  bool SecretCommand(std::string_view text) {
    last_first_ = '\0';
    return SendSecretCommand(connection_, text) && Reply();
  }
  bool LastWasPermanent() const { return last_first_ == '5'; }
  // The last reply as one line: its lines joined by blanks, without the
  // line ends.
  std::string LastReplyLine() const {
    std::string line;
    for (char c : last_reply_) {
      if (c == '\r') continue;
      line.push_back(c == '\n' ? ' ' : c);
    }
    TrimTrailingWhitespace(line);
    return line;
  }

 private:
  Connection& connection_;
  const std::atomic<bool>* stop_;
  std::string last_reply_;
  char last_first_ = '\0';
};

}  // namespace

bool SendFileAsMailData(Connection& connection, int fd, bool drop_envelope_lines) {
  if (!Rewind(fd)) return false;
  SmtpDataEncoder encoder(drop_envelope_lines);
  std::vector<char> buffer(kSendFileBlockSize);
  std::string out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return false;
    out.clear();
    if (n == 0) {
      encoder.Finish(out);
      return out.empty() || connection.Send(out);
    }
    encoder.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), out);
    if (!out.empty() && !connection.Send(out)) return false;
  }
}

namespace {

// Connects and waits for a greeting: the socket (closed by the caller with
// CloseSocketGracefully) when the greeting is positive, else -1.
int ConnectGreeted(std::string_view host, uint16_t port, int greeting_seconds,
                   const std::atomic<bool>* stop) {
  std::optional<platform::Socket> socket = InetServerConnect(host, port, GetBindAddressTextRelay());
  if (!socket) {
    WriteDebugLogRelay(kName,
                       StringPrintf("Unable to connect to %.*s:%u", static_cast<int>(host.size()),
                                    host.data(), static_cast<unsigned>(port)));
    return -1;
  }
  const int fd = socket->Release();
  Connection connection = Connection::Borrow(fd);
  SmtpDialogue greeting(connection, stop);
  if (!greeting.Reply(greeting_seconds)) {
    CloseSocketGracefully(fd, stop);
    return -1;
  }
  return fd;
}

}  // namespace

SmtpOutcome DeliverMailToRecipient(int fd, const MailQueueHeader& header,
                                   std::string_view recipient, const SmtpOutOptions& options,
                                   std::string* refusal) {
  const std::atomic<bool>* stop = options.stop ? options.stop : &Relay().stop;
  const bool local = IsLocalMailAccount(recipient);
  if (!Rewind(fd)) return SmtpOutcome::kTemporary;

  std::string relay_host = RelayIniString("PLENKO", "RelayHost", "", 2048);
  std::string user = RelayIniString("PLENKO", "RelayHostUsername", "", kSettingShortMax + 1);
  std::string password = RelayIniString("PLENKO", "RelayHostPassword", "", kSettingShortMax + 1);
  if (!header.route_host.empty()) relay_host = header.route_host;
  if (local) {
    std::string address = RelayIniString("PLENKO", "IPAddress", "", 2048);
    if (address.empty() || !IsDottedAddress(address)) address = "127.0.0.1";
    relay_host = address + ":" + RelayIniString("PLENKO", "SMTPPort", "25", 2048);
    user.clear();
    password.clear();
  }
  const std::string host_name = RelayIniString("PLENKO", "HostName", "unknown", 2048);

  int socket_fd = -1;
  bool authenticate = false;
  if (!relay_host.empty()) {
    std::string host;
    int port = 0;
    SplitHostPort(relay_host, host, port);
    if (port <= 0 || port > 65535) port = 25;
    socket_fd = ConnectGreeted(host, static_cast<uint16_t>(port), kSmtpRelayGreetingSeconds, stop);
    authenticate = !user.empty();
  } else {
    // Delivery to the domain's mail exchangers.
    std::string_view domain;
    const size_t at = recipient.rfind('@');
    std::string own_domain;
    if (at != std::string_view::npos) {
      domain = recipient.substr(at + 1);
    } else {
      own_domain = GetDomainName();
      domain = own_domain;
    }
    if (domain.size() > kMailDomainMax) domain = domain.substr(0, kMailDomainMax);
    std::vector<std::string> servers = options.dns_servers;
    if (servers.empty()) GetDNSServerList(servers);
    if (servers.empty()) return SmtpOutcome::kTemporary;
    for (const std::string& server : servers) {
      if (stop->load() || socket_fd >= 0) break;
      std::vector<MxHost> hosts;
      const int result = FreeMXResult(domain, server, hosts, 20, 120, options.dns_port);
      if (result == -1 || (result == 0 && hosts.empty())) {
        socket_fd = ConnectGreeted(domain, options.mx_port, kSmtpReplySeconds, stop);
      } else if (result == 0) {
        for (const MxHost& mx : hosts) {
          if (stop->load()) break;
          socket_fd = ConnectGreeted(mx.host, options.mx_port, kSmtpReplySeconds, stop);
          if (socket_fd >= 0) break;
        }
      }
    }
  }
  if (socket_fd < 0) return SmtpOutcome::kTemporary;

  Connection connection = Connection::Borrow(socket_fd);
  SmtpDialogue dialogue(connection, stop);
  SmtpOutcome outcome = SmtpOutcome::kTemporary;
  auto failed = [&]() {
    if (!dialogue.LastWasPermanent()) return SmtpOutcome::kTemporary;
    if (refusal) *refusal = dialogue.LastReplyLine();
    return SmtpOutcome::kPermanent;
  };
  const std::string return_path = header.return_path();
  if (return_path.empty() && !header.failure_address().empty()) {
    WriteDebugLogRelay(kName, "The sender " + OneLine(header.failure_address()) +
                                  " names no mailbox: the mail goes out with the null return path");
  }
  do {
    if (!dialogue.Command((authenticate ? "EHLO " : "HELO ") + host_name)) break;
    if (authenticate) {
      if (!dialogue.Command("AUTH LOGIN")) break;
      if (!dialogue.Command(EncodeBase64String(user))) break;
      if (!dialogue.SecretCommand(EncodeBase64String(password))) break;
    }
    if (!dialogue.Command("MAIL FROM:<" + OneLine(return_path) + ">")) {
      outcome = failed();
      break;
    }
    if (!dialogue.Command("RCPT TO:<" + OneLine(recipient) + ">")) {
      outcome = failed();
      if (outcome == SmtpOutcome::kPermanent) WriteDebugLogRelay(kName, "Recipient rejected");
      break;
    }
    if (!dialogue.Command("DATA")) {
      outcome = failed();
      break;
    }
    if (!SendFileAsMailData(connection, fd, true)) {
      WriteDebugLogRelay(kName, StringPrintf("Error %d sending message data", errno));
      break;
    }
    WriteDebugLogRelay("SendCommand", ".");
    if (!connection.Send("\r\n.\r\n") || !dialogue.Reply()) {
      outcome = failed();
      break;
    }
    outcome = SmtpOutcome::kDelivered;
    dialogue.Command("QUIT", kSmtpQuitSeconds);
  } while (false);
  CloseSocketGracefully(socket_fd, stop);
  return outcome;
}

SmtpOutcome SendMailFileNow(const std::string& path, std::string_view recipient) {
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file) return SmtpOutcome::kTemporary;
  const MailQueueHeader header = ReadMailQueueHeader(file->fd());
  return DeliverMailToRecipient(file->fd(), header, recipient, SmtpOutOptions{});
}

bool WriteMailErrorNotice(const MailQueueHeader& header, std::string_view recipient) {
  std::string domain = RelayIniString("PLENKO", "DomainName", "", kSettingShortMax + 1);
  if (domain.empty())
    domain = RelayIniString("PLENKO", "HostName", "unknown", kSettingShortMax + 1);
  // A notification sent with the null sender is answered by nobody.
  const std::string originator = Cut(header.failure_address(), kMailOriginatorMax);
  const size_t at = originator.find('@');
  if (at == std::string::npos) return false;
  const std::string name = originator.substr(0, at);

  std::array<char, 64> phone{};
  std::vector<unsigned char> record(RELAY_USER_RECORD_SIZE + 64, 0);
  std::string user_phone;
  if (PlenkoFindAlias(name.c_str(), phone.data()) && phone[0] != '\0' &&
      PlenkoFindUserRecord(phone.data(), record.data())) {
    user_phone = accounts::GetTextField(record.data(), accounts::relay_user::kPhoneNumber);
  } else if (!name.empty() && PlenkoFindUserRecord(name.c_str(), record.data())) {
    user_phone = accounts::GetTextField(record.data(), accounts::relay_user::kPhoneNumber);
  }
  if (user_phone.empty()) return false;

  const std::string directory = ProgramDirectory() + kMailInDirectory + "/";
  platform::EnsureDirectory(directory);
  const std::string subject = OneLine(header.subject);
  std::string text;
  text += "X-PLENKO-RCPT-TO: " + OneLine(user_phone) + "\r\n";
  text += "To: " + OneLine(originator) + "\r\n";
  text += "From: MMS Delivery Notification <MMS.Delivery@" + OneLine(domain) + ">\r\n";
  text += "Subject: ERROR: " + subject + "\r\n";
  text += "\r\n";
  text +=
      "An ERROR occurred routing your message to an e-mail recipient.  The MMS message that "
      "you sent to \"" +
      OneLine(recipient) + "\" with subject \"" + subject + "\" was NOT delivered.\r\n";
  return CreateUniqueFile(directory, "RFC", text).has_value();
}

void ReportDroppedMailRecipient(const MailQueueHeader& header, std::string_view recipient,
                                std::string_view file_name, uint64_t size, bool refused,
                                std::string_view reason) {
  const std::string why =
      OneLine(reason.empty() ? "not delivered before the mail expired" : reason);
  WriteDebugLogRelay(kName, "Outbound route SMTP:  " + OneLine(recipient) + " dropped from " +
                                std::string(file_name) + ": " + why);
  WriteRelayLog("MMSOUT", "SMTP", OneLine(header.originator()), OneLine(recipient), "FAILED",
                file_name, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
  // A VASP's message is the VASP's to be told of, not of a relay user whose
  // number it named as its sender.
  if (header.report_submitter.empty() && WriteMailErrorNotice(header, recipient)) return;
  if (header.report_to.empty() || (!refused && !header.delivery_report)) return;
  WriteDeliveryReportMessage(header.report_to, recipient, header.message_id, header.subject,
                             "Rejected", why, header.delivery_report, header.report_submitter);
}

void ProcessMailOutQueue(const SmtpOutOptions& options) {
  const std::atomic<bool>& stop = StopFlag(options.stop);
  const std::string directory = QueueDirectory(options);
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "*.RFC")) {
    if (stop.load()) return;
    if (entry.is_directory) continue;
    const std::string path = directory + entry.name;
    const std::string ini = CompanionIniPath(path);

    if (!PathExists(ini)) {
      std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
      if (!file) continue;
      const std::vector<std::string> recipients = ReadEnvelopeRecipients(file->fd());
      if (recipients.empty()) {
        file->DeleteAndClose();
        ::unlink(ini.c_str());
        continue;
      }
      // Every recipient in one write: a companion that cannot be written
      // (a full disk) leaves the mail for a later pass, and no companion
      // ever lists only some of them.
      std::vector<platform::ProfileEdit> edits;
      unsigned n = 0;
      for (const std::string& r : recipients) {
        edits.push_back({"Recipients", StringPrintf("Recip%u", ++n), OneLine(r)});
      }
      if (!platform::WriteProfileStrings(ini, edits)) {
        WriteDebugLogRelay(
            kName, StringPrintf("Cannot write %s (error %d), left for later", ini.c_str(), errno));
        continue;
      }
    }

    const long retry_count = platform::GetProfileInt(ini, "Routing", "RetryCount", 0);
    const RetryDecision gate = CheckRetryGate(
        retry_count, platform::GetProfileString(ini, "Routing", "LastRetryTime", ""),
        platform::GetProfileString(ini, "Routing", "FirstAttemptTime", ""), platform::Now());
    if (!gate.try_now) continue;

    std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
    if (!file) continue;
    const MailQueueHeader header = ReadMailQueueHeader(file->fd());

    std::vector<std::pair<std::string, std::string>> entries =
        platform::GetProfileSection(ini, "Recipients");
    if (entries.empty()) {
      file->DeleteAndClose();
      if (!PathExists(path)) ::unlink(ini.c_str());
      continue;
    }
    // Recipients finished in this pass (delivered or dropped).
    size_t finished = 0;
    for (const auto& [key, recipient] : entries) {
      if (stop.load()) break;
      if (recipient.empty()) continue;
      std::string refusal;
      const SmtpOutcome outcome =
          DeliverMailToRecipient(file->fd(), header, recipient, options, &refusal);
      if (outcome == SmtpOutcome::kDelivered) {
        ++finished;
        platform::WriteProfileString(ini, "Recipients", key, std::nullopt);
      } else if (outcome == SmtpOutcome::kPermanent || (gate.expired && !stop.load())) {
        // An attempt cut short by the relay's stop is no failure of the
        // recipient: even an expired mail waits for the next start.
        ++finished;
        platform::WriteProfileString(ini, "Recipients", key, std::nullopt);
        ReportDroppedMailRecipient(header, recipient, entry.name, file->Size().value_or(0),
                                   outcome == SmtpOutcome::kPermanent, refusal);
      }
    }
    file->Close();

    // A mail finished for every recipient is removed even when the companion
    // could not record it (a full disk): it must not go out again.
    if (finished < entries.size() && !platform::GetProfileSection(ini, "Recipients").empty()) {
      WriteDebugLogRelay(kName, "Outbound route SMTP:  setting retry for " + entry.name);
      const std::string now = FormatLocalTimestamp(platform::LocalNow());
      platform::WriteProfileString(ini, "Routing", "RetryCount",
                                   StringPrintf("%ld", retry_count + 1));
      platform::WriteProfileString(ini, "Routing", "LastRetryTime", now);
      if (platform::GetProfileString(ini, "Routing", "FirstAttemptTime", "").empty()) {
        platform::WriteProfileString(ini, "Routing", "FirstAttemptTime", now);
      }
    } else {
      platform::DeleteFileShared(path);
      if (!PathExists(path)) ::unlink(ini.c_str());
    }
  }

  // Companions left without their mail.
  for (const platform::DirEntry& entry : platform::ListDirectory(directory, "*.INI")) {
    if (entry.is_directory) continue;
    const std::string ini = directory + entry.name;
    const std::string base = ini.substr(0, ini.size() - 4);
    if (platform::ListDirectory(directory, entry.name.substr(0, entry.name.size() - 4) + ".RFC")
            .empty() &&
        !PathExists(base + ".RFC")) {
      ::unlink(ini.c_str());
    }
  }
}

void ThreadRouteSMTPOut() {
  WriteDebugLogRelay(kName, "Thread started");
  SmtpOutOptions options;
  while (!RelayStopping()) {
    ProcessMailOutQueue(options);
    platform::SleepFor(std::chrono::milliseconds(kMailQueuePassMs), &Relay().stop);
  }
  WriteDebugLogRelay(kName, "Thread ended");
}

}  // namespace gw
