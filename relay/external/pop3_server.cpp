#include "relay/external/pop3_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/address_lists.h"
#include "core/alerts.h"
#include "core/connection_server.h"
#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/md5.h"
#include "core/socket_close.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/external/mail_in.h"
#include "relay/external/sar_recombine.h"
#include "relay/external/smtp_out.h"
#include "relay/external/smtp_server.h"

namespace gw {
namespace {

constexpr const char* kConnectionName = "ThreadProcessConnectionPOP3";
constexpr const char* kListenName = "ThreadListenPOP3In";
constexpr int kListenRetryMs = 5000;
// Longest line of a mail, in octets without its CR LF.
constexpr size_t kMailLineMax = 998;

bool HasLineLongerThan(std::string_view text, size_t max) {
  size_t run = 0;
  for (const char c : text) {
    run = c == '\r' || c == '\n' ? 0 : run + 1;
    if (run > max) return true;
  }
  return false;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

std::string MailDomain() {
  std::string domain = RelayIniString("PLENKO", "DomainName", "", 150);
  if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", "", 150);
  if (domain.empty()) domain = "tirzelsms";
  return domain;
}

// A sub-directory of dir whose name equals name without regard to case
// (name itself when there is none), with a final '/'.
std::string SubDirectory(const std::string& dir, std::string_view name) {
  const std::optional<std::string> found = platform::FindNameNoCase(dir, name);
  return dir + (found ? *found : std::string(name)) + "/";
}

}  // namespace

// ---- Text messages ----

Pop3TextMessage ParsePop3TextMessage(std::string_view file_text) {
  Pop3TextMessage m;
  bool in_section = false;
  size_t pos = 0;
  while (pos < file_text.size()) {
    size_t end = file_text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = file_text.size();
    std::string_view line = file_text.substr(pos, std::min(end - pos, kPop3SmsLineMax));
    pos = end + 1;
    if (!in_section) {
      in_section = FindTextNoCase(line, "[SMS]") != std::string::npos;
      continue;
    }
    if (!SkipSpaces(line).empty() && SkipSpaces(line)[0] == '[') break;
    auto value = [&](size_t n, size_t max) { return Cut(line.substr(n), max); };
    if (StartsNoCase(line, "Sender=")) {
      m.sender = value(7, kPop3SenderMax);
    } else if (StartsNoCase(line, "PhoneNumber=")) {
      m.phone_number = value(12, kPop3SenderMax);
    } else if (StartsNoCase(line, "UDH=")) {
      m.udh = value(4, kPop3UdhMax);
    } else if (StartsNoCase(line, "Data=")) {
      m.data = value(5, kPop3DataMax);
    } else if (StartsNoCase(line, "dcs=")) {
      m.dcs = static_cast<uint8_t>(ParseHexNumber(line.substr(4)));
    } else if (StartsNoCase(line, "binary=")) {
      m.binary = IsTrueSetting(line.substr(7));
    }
  }
  return m;
}

std::string FormatPop3TextMessage(const Pop3TextMessage& message, std::string_view user) {
  // A text is stored with its line breaks written as \r and \n; the mail
  // shows them as lines again.
  std::string data = message.binary ? message.data : UnescapeLineBreaksRelay(message.data);
  bool binary = message.binary;
  if (binary && IsDCSUCS2(message.dcs)) {
    HexUcs2ToUtf8(message.data, data, kPop3DataMax);
    binary = false;
  } else if (binary && IsDCSDefaultAlphabet(message.dcs)) {
    data = UnpackGSM7BitHex(message.data, message.udh.size() / 2);
    binary = false;
  }
  // A longer line than a mail may hold (a long message joined from its
  // segments) goes quoted-printable, in short lines.
  const bool quoted = HasLineLongerThan(data, kMailLineMax);
  const std::string domain = MailDomain();
  std::string from = message.sender + ".sms@" + domain;
  std::string text = "To: " + std::string(user) + "@" + domain + "\r\n";
  text += "From: " + from;
  std::string name;
  if (!Relay().settings.disable_email_full_name_lookup && FindEMailDisplayName(user, from, name) &&
      !name.empty()) {
    text += " (" + name + ")";
  }
  text += "\r\n";
  text += "X-TirzelSMS-Recip: " + message.phone_number + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  if (quoted) text += "Content-Transfer-Encoding: quoted-printable\r\n";
  text += std::string("Subject: SMS ") + (binary ? "binary" : "text") + " message\r\n";
  text += "\r\n";
  // The quoted form writes a dot that begins a line as "=2E".
  text += quoted ? EncodeQuotedPrintable(data, true) : SmtpDataText(data, false);
  if (text.size() > kPop3TextMessageMax) {
    text.resize(kPop3TextMessageMax);
    // An escape cut in two would not decode: it goes whole.
    const size_t escape = text.find('=', text.size() - 2);
    if (quoted && escape != std::string::npos) text.resize(escape);
  }
  return text;
}

// ---- The session ----

Pop3Session::Pop3Session(Connection& connection, std::string peer)
    : connection_(connection), peer_(Cut(peer, 50)) {}

bool Pop3Session::Reply(std::string_view text) {
  return SendCommand(connection_, text);
}

bool Pop3Session::Start() {
  timestamp_ = StringPrintf("<%08X.%08X@%s>", NextMessageIdRelay(),
                            static_cast<unsigned>(platform::UnixSeconds(platform::Now())),
                            GetOwnHostName().c_str());
  return Reply("+OK POP3 Server Ready " + timestamp_);
}

bool Pop3Session::CheckAccount(bool apop, std::string_view secret) {
  if (user_.empty()) return false;
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return false;
  SmsAccountRecord record{};
  const bool found = SMSFindUserRecord(handle, user_.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  if (!found || record.EnableSmtpLogin == 0) return false;
  const std::string password(record.password, strnlen(record.password, sizeof record.password));
  bool ok;
  if (apop) {
    std::string lower = password;
    std::string upper = password;
    for (char& c : lower) c = CharToLower(c);
    for (char& c : upper) c = CharToUpper(c);
    ok = platform::EqualsNoCase(secret, Md5HexString(timestamp_ + password)) ||
         platform::EqualsNoCase(secret, Md5HexString(timestamp_ + lower)) ||
         platform::EqualsNoCase(secret, Md5HexString(timestamp_ + upper));
  } else {
    ok = platform::EqualsNoCase(secret, password);
  }
  if (!ok) return false;
  const std::string restrictions(
      record.RestrictIPAddress, strnlen(record.RestrictIPAddress, sizeof record.RestrictIPAddress));
  if (!restrictions.empty() && !IsAddressInPatternList(peer_, restrictions)) return false;
  user_.assign(record.name, strnlen(record.name, sizeof record.name));
  return true;
}

std::string Pop3Session::EntryPath(const Entry& entry) const {
  return SubDirectory(account_dir_, entry.mail ? "MMSQ" : "Q") + entry.name;
}

namespace {

int64_t ModifiedNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool Pop3Session::IsListedFile(const Entry& entry, int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_ino == entry.inode && ModifiedNs(st) == entry.modified_ns;
}

void Pop3Session::BuildList() {
  entries_.clear();
  total_size_ = 0;
  account_dir_ = AccountDirectory(user_, AccountDirCreate::kNone);
  auto add = [&](const platform::DirEntry& e, bool mail) {
    Entry entry{e.name, mail};
    struct stat st {};
    if (::stat(EntryPath(entry).c_str(), &st) == 0) {
      entry.inode = st.st_ino;
      entry.modified_ns = ModifiedNs(st);
    }
    entries_.push_back(std::move(entry));
    total_size_ += e.size;
  };
  {
    // The list is made from what this log-in's pass left: no pass of the
    // relay's thread renames or joins entries between the two.
    const std::string q = SubDirectory(account_dir_, "Q");
    const auto pass = LockMailboxPasses(q);
    RecombineSARMessages(q, true);
    for (const platform::DirEntry& e : platform::ListDirectory(q, "*.REQ")) {
      if (e.is_directory || StartsNoCase(e.name, "SAR-")) continue;
      add(e, false);
    }
  }
  for (const platform::DirEntry& e :
       platform::ListDirectory(SubDirectory(account_dir_, "MMSQ"), "*.RFC")) {
    if (e.is_directory) continue;
    add(e, true);
  }
}

bool Pop3Session::LogIn(bool apop, std::string secret) {
  // While the delay of the refused log-ins it waits for runs, the log-in is
  // neither checked nor answered.
  login_wait_ = RelayRefusedLogins().Wait(peer_, user_, secret);
  if (login_wait_.count() > 0) {
    pending_apop_ = apop;
    pending_secret_ = std::move(secret);
    return true;
  }
  return Login(CheckAccount(apop, secret), secret);
}

bool Pop3Session::ResumeLogin() {
  login_wait_ = std::chrono::milliseconds(0);
  return LogIn(pending_apop_, std::exchange(pending_secret_, {}));
}

bool Pop3Session::Login(bool ok, std::string_view secret) {
  if (!ok) {
    // The answer goes out after the delay; the connection ends with it.
    refusal_ = RefusedLoginAnswer(kConnectionName, peer_, user_, secret, "-ERR");
    return false;
  }
  RelayRefusedLogins().Accept(peer_, user_);
  logged_in_ = true;
  BuildList();
  return Reply("+OK");
}

size_t Pop3Session::MessageNumber(std::string_view argument) const {
  argument = SkipSpaces(argument);
  if (argument.empty() || argument[0] < '0' || argument[0] > '9') return 0;
  const unsigned long n = std::strtoul(std::string(argument).c_str(), nullptr, 10);
  return n >= 1 && n <= entries_.size() ? n : 0;
}

bool Pop3Session::Retrieve(size_t n) {
  const Entry& entry = entries_[n - 1];
  const std::string path = EntryPath(entry);
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file || !IsListedFile(entry, file->fd())) return Reply("-ERR Unable to locate message file");
  if (entry.mail) {
    const uint64_t size = file->Size().value_or(0);
    if (!Reply(StringPrintf("+OK %llu octets", static_cast<unsigned long long>(size)))) {
      return false;
    }
    // The file is the message itself: a line that begins with "." gets a
    // second one on the wire, so that none can end the answer early.
    if (!SendFileAsMailData(connection_, file->fd(), false)) return false;
    return Reply("\r\n.");
  }
  const std::optional<std::string> text = file->ReadWhole(4 * 1024 * 1024);
  if (!text) return Reply("-ERR Unable to locate message file");
  const std::string mail = FormatPop3TextMessage(ParsePop3TextMessage(*text), user_);
  return Reply(StringPrintf("+OK %zu octets", mail.size())) && Reply(mail) && Reply(".");
}

bool Pop3Session::DeleteMarked() {
  bool all = true;
  for (const std::string& name : deleted_) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.name == name; });
    if (it == entries_.end()) continue;
    if (it->mail ? EndsNoCase(name, ".rfc") : EndsNoCase(name, ".req")) {
      const std::string path = EntryPath(*it);
      std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
      if (!file) {
        if (errno == ENOENT) continue;  // already removed elsewhere
      } else if (!IsListedFile(*it, file->fd())) {
        continue;  // removed elsewhere; a new message has its name
      } else if (file->DeleteAndClose() || errno == ENOENT) {
        continue;
      }
      WriteDebugLogRelay(kConnectionName, "Unable to remove " + path);
      all = false;
    }
  }
  return all;
}

bool Pop3Session::HandleLine(std::string line) {
  login_wait_ = std::chrono::milliseconds(0);
  CutAtControlChar(line);
  const std::string_view command = SkipSpaces(line);
  const std::string_view argument =
      command.size() > 4 ? SkipSpaces(command.substr(4)) : std::string_view();
  auto is = [&](std::string_view name) { return StartsNoCase(command, name); };

  if (is("NOOP")) return Reply("+OK");
  if (!logged_in_) {
    if (is("USER")) {
      user_ = Cut(argument, kPop3UserMax);
      return Reply("+OK Password Required");
    }
    if (is("PASS")) return LogIn(false, std::string(argument));
    if (is("APOP")) {
      const size_t blank = argument.find(' ');
      user_ = Cut(argument.substr(0, blank), kPop3UserMax);
      const std::string_view digest =
          blank == std::string_view::npos ? std::string_view() : SkipSpaces(argument.substr(blank));
      return LogIn(true, std::string(digest));
    }
    return Reply("-ERR Invalid Command");
  }
  if (is("STAT")) {
    return Reply(StringPrintf("+OK %zu %llu", entries_.size(),
                              static_cast<unsigned long long>(total_size_)));
  }
  if (is("LIST") || is("UIDL")) {
    const bool list = is("LIST");
    auto line_of = [&](size_t n) {
      const Entry& e = entries_[n - 1];
      if (!list) return StringPrintf("%zu %s", n, e.name.c_str());
      struct stat st {};
      const bool there = ::stat(EntryPath(e).c_str(), &st) == 0;
      return StringPrintf("%zu %llu", n, static_cast<unsigned long long>(there ? st.st_size : 0));
    };
    if (!argument.empty()) {
      const size_t n = MessageNumber(argument);
      if (n == 0) return Reply("-ERR Invalid Message Number");
      return Reply("+OK " + line_of(n));
    }
    if (!Reply("+OK")) return false;
    for (size_t n = 1; n <= entries_.size(); ++n) {
      if (!Reply(line_of(n))) return false;
    }
    return Reply(".");
  }
  if (is("DELE")) {
    const size_t n = MessageNumber(argument);
    if (n == 0) return Reply("-ERR Invalid Message Number");
    const std::string& name = entries_[n - 1].name;
    if (std::find(deleted_.begin(), deleted_.end(), name) == deleted_.end()) {
      deleted_.push_back(name);
    }
    return Reply("+OK");
  }
  if (is("RETR")) {
    const size_t n = MessageNumber(argument);
    if (n == 0) return Reply("-ERR Invalid Message Number");
    return Retrieve(n);
  }
  if (is("RSET")) {
    deleted_.clear();
    return Reply("+OK");
  }
  if (is("QUIT")) {
    // The answer tells the client whether what it deleted is gone.
    Reply(DeleteMarked() ? "+OK" : "-ERR Some deleted messages not removed");
    return false;
  }
  return Reply("-ERR Invalid Command");
}

// ---- Connections and the listener ----

namespace {

// One POP3 connection: the session's commands read as they come, in steps
// that never wait for the client (NewPop3Connection).
class Pop3Connection : public ServedConnection {
 public:
  // Serves the borrowed connection; with socket, owns it and closes it at
  // the end.
  Pop3Connection(Connection connection, std::string peer, platform::Socket socket = {})
      : socket_(std::move(socket)),
        connection_(std::move(connection)),
        peer_(std::move(peer)),
        session_(connection_, peer_) {}
  ~Pop3Connection() override { Close(); }

  int fd() const override { return connection_.fd(); }

  ServeStep Serve() override {
    if (!started_) {
      started_ = true;
      WriteDebugLogRelay(kConnectionName, "Processing POP3 connection from " + peer_ + "...");
      last_data_ms_ = platform::MonotonicMs();
      if (!session_.Start()) return End();
      return Wait();
    }
    if (login_waits_) {
      // The delay of the client's refused log-ins is over: the log-in's turn.
      login_waits_ = false;
      std::optional<ServeStep> step = After(session_.ResumeLogin());
      if (step) return *step;
    } else if (session_.refusal().pending()) {
      // The refusal, after its delay, ends the connection.
      SendCommand(connection_, session_.refusal().answer);
      return End();
    }
    return Read();
  }

  void Abandon() override { Close(); }

  // No room to wait with a log-in's answer, or for its turn: the log-in is
  // answered as one to try again later.
  ServeStep Busy() override {
    if (!closed_) SendCommand(connection_, kPop3BusyAnswer);
    return End();
  }

 private:
  ServeStep Read() {
    std::array<char, 4096> chunk{};
    for (size_t turn = 0;;) {
      if (turn >= RequestReader::kReadStepBytes) return Wait();
      const int64_t now = platform::MonotonicMs();
      const long n = connection_.ReceiveWaiting(chunk.data(), std::min(chunk.size(), line_.room()));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (now >= last_data_ms_ + int64_t{kPop3CommandSeconds} * 1000) return End();
        return Wait();
      }
      if (n == 0) {
        WriteDebugLogRelay("WaitForResponsePOP3", "ioctlsocket reports no more data");
        return End();
      }
      if (n < 0) {
        WriteDebugLogRelay("WaitForResponsePOP3",
                           StringPrintf("recv failed, WSAGetLastError reports %lu",
                                        static_cast<unsigned long>(errno)));
        return End();
      }
      last_data_ms_ = now;
      turn += static_cast<size_t>(n);
      if (!line_.Take(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
        if (line_.full()) return End();
        continue;
      }
      std::string line = line_.Line();
      line_.Clear();  // what came behind the line is not read
      CutAtControlChar(line);
      const std::string_view shown = SkipSpaces(line);
      WriteDebugLogRelay(kConnectionName, StartsNoCase(shown, "PASS") ? "PASS ****" : shown);
      std::optional<ServeStep> step = After(session_.HandleLine(line));
      if (step) return *step;
    }
  }

  // After a command: a step when the connection waits or ends, nullopt to
  // read on.
  std::optional<ServeStep> After(bool alive) {
    if (session_.login_wait().count() > 0) {
      login_waits_ = true;
      return ServeStep::AwaitTurn(session_.login_wait());
    }
    if (session_.refusal().pending()) return ServeStep::ResumeAfter(session_.refusal().delay);
    if (!alive) return End();
    last_data_ms_ = platform::MonotonicMs();
    return std::nullopt;
  }

  ServeStep Wait() const {
    const int64_t deadline = last_data_ms_ + int64_t{kPop3CommandSeconds} * 1000 + 1;
    if (!line_.text().empty()) return ServeStep::WaitForRest(deadline, line_.text().size());
    // A logged-in session has a mailbox open and marks to keep.
    if (session_.logged_in()) return ServeStep::WaitInTransaction(deadline);
    ServeStep step = ServeStep::WaitForData();
    step.deadline_ms = deadline;
    return step;
  }

  ServeStep End() {
    Close();
    return ServeStep::Done();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (started_) WriteDebugLogRelay(kConnectionName, "Closing POP3 Connection");
    if (socket_.valid()) {
      CloseSocketGracefully(socket_.Release(), &Relay().stop);
      WriteDebugLogRelay(kConnectionName, "Thread ended");
    }
  }

  platform::Socket socket_;
  Connection connection_;
  const std::string peer_;
  Pop3Session session_;
  bool started_ = false;
  bool closed_ = false;
  bool login_waits_ = false;  // a log-in waits for the client's turn
  int64_t last_data_ms_ = 0;
  CommandLineReader line_;
};

}  // namespace

std::unique_ptr<ServedConnection> NewPop3Connection(platform::Socket socket) {
  WriteDebugLogRelay(kConnectionName, "Thread started");
  const std::string peer = platform::GetPeerAddress(socket.fd());
  Connection connection = Connection::Borrow(socket.fd());
  return std::make_unique<Pop3Connection>(std::move(connection), peer, std::move(socket));
}

void RunPop3Connection(Connection& connection, const std::string& peer, Pop3RefusalPause pause) {
  Pop3Connection served(Connection::Borrow(connection.fd()), peer);
  ServeOnCallingThread(served, &Relay().stop, kPop3CommandSeconds, pause);
}

void ThreadProcessConnectionPOP3(platform::Socket socket) {
  std::unique_ptr<ServedConnection> connection = NewPop3Connection(std::move(socket));
  ServeOnCallingThread(*connection, &Relay().stop, kPop3CommandSeconds);
}

void ServePop3Connections(platform::TcpListener& listener) {
  const size_t sessions =
      BoundSetting("POP3MaxSessions", RelayServerSetting("POP3MaxSessions"), kDefaultMaxSessions);
  const size_t per_address =
      BoundSetting("POP3MaxSessionsPerAddress", RelayServerSetting("POP3MaxSessionsPerAddress"),
                   kDefaultMaxSessionsPerAddress);
  ConnectionServerSettings settings =
      SessionServerSettings(kListenName, sessions, per_address, kPop3CommandSeconds);
  // Sessions hold no worker while they wait: a few do the work.
  settings.max_workers = std::min(sessions, kDefaultWebThreadCount);
  settings.turned_away_answer = std::string(kPop3BusyAnswer) + "\r\n";
  ServeConnections(listener, settings, RelayServerHost(), NewPop3Connection);
}

void ThreadListenPOP3In() {
  WriteDebugLogRelay(kListenName, "Thread started");
  RelayState& r = Relay();
  bool reported = false;
  while (!RelayStopping()) {
    const long port = std::atol(RelayIniString("PLENKO", "POP3Port", "", 1024).c_str());
    if (port <= 0 || port > 65535) {
      platform::SleepFor(std::chrono::milliseconds(kListenRetryMs), &r.stop);
      continue;
    }
    std::optional<platform::TcpListener> listener =
        platform::TcpListener::Listen(GetBindAddressTextRelay(), static_cast<uint16_t>(port));
    if (!listener) {
      if (!reported) {
        reported = true;
        ReportServiceEvent(kAlertError,
                           StringPrintf("%s service unable to allocate port %u for POP3 server.",
                                        kProductTitle, static_cast<unsigned>(port)));
      }
      platform::SleepFor(std::chrono::milliseconds(kListenRetryMs), &r.stop);
      continue;
    }
    r.pop3_listener.Set(*listener);
    WriteDebugLogRelay(kListenName,
                       StringPrintf("Tirzel PLENKO POP3 server started on port number %u",
                                    static_cast<unsigned>(port)));
    ReportServiceEvent(kAlertInformation, StringPrintf("%s using POP3 port %u.", kProductTitle,
                                                       static_cast<unsigned>(port)));
    ServePop3Connections(*listener);
    // Out of the stop's reach before it is closed.
    r.pop3_listener.Clear();
    break;
  }
  WriteDebugLogRelay(kListenName, "Thread ended");
}

}  // namespace gw
