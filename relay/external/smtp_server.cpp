#include "relay/external/smtp_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/address_lists.h"
#include "core/alerts.h"
#include "core/base64.h"
#include "core/connection_server.h"
#include "core/file_lines.h"
#include "core/gateway_state.h"
#include "core/group_commit.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/socket_close.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/smtp_out.h"

namespace gw {
namespace {

constexpr const char* kConnectionName = "ThreadProcessConnectionSMTP";
constexpr const char* kListenName = "ThreadListenSMTPIn";
constexpr const char* kReaderName = "WaitForResponsePOP3";
constexpr const char* kMultiReaderName = "WaitForResponseMultiLinePOP3";
constexpr size_t kSettingMax = 2048;
constexpr size_t kSystemUserMax = 100;
constexpr uint8_t kTextOnlyWebOption = 0xB1;

const std::atomic<bool>& StopFlag(const std::atomic<bool>* stop) {
  return stop ? *stop : Relay().stop;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

std::string Setting(std::string_view key, std::string_view def = "", size_t size = kSettingMax) {
  return RelayIniString("PLENKO", key, def, size);
}

void LogConnection(std::string_view text) {
  WriteDebugLogRelay(kConnectionName, text);
}

// Whether the domain is one of the relay's own mail domains: DomainName,
// DomainNameAlias1..10 (up to the first empty one) or HostName.
bool IsOwnMailDomain(std::string_view domain) {
  auto same = [&](const std::string& name) {
    return !name.empty() && platform::EqualsNoCase(domain, name);
  };
  if (same(Setting("DomainName"))) return true;
  for (unsigned i = 1; i <= kDomainAliasesMax; ++i) {
    const std::string alias = Setting(StringPrintf("DomainNameAlias%u", i));
    if (alias.empty()) break;
    if (same(alias)) return true;
  }
  return same(Setting("HostName"));
}

// Whether the domain is an SMS domain: SMSDomainName while SMSEMail is on,
// or one of SMSDomainNameAlias1..10.
bool IsSmsMailDomain(std::string_view domain) {
  auto same = [&](const std::string& name) {
    return !name.empty() && platform::EqualsNoCase(domain, name);
  };
  if (IsTrueSetting(Setting("SMSEMail")) && same(Setting("SMSDomainName"))) return true;
  for (unsigned i = 1; i <= kDomainAliasesMax; ++i) {
    const std::string alias = Setting(StringPrintf("SMSDomainNameAlias%u", i));
    if (alias.empty()) break;
    if (same(alias)) return true;
  }
  return false;
}

bool IsSystemUserName(std::string_view name) {
  if (platform::EqualsNoCase(name, "system-user")) return true;
  for (unsigned i = 1; i <= kSystemUsersMax; ++i) {
    const std::string user = Setting(StringPrintf("SystemUser%u", i), "", kSystemUserMax + 1);
    if (user.empty()) break;
    if (platform::EqualsNoCase(name, user)) return true;
  }
  return false;
}

// The gateway account of that name; false when there is none.
bool FindGatewayAccount(std::string_view name, SmsAccountRecord& record) {
  record = SmsAccountRecord{};
  if (name.empty()) return false;
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return false;
  const std::string key(name);
  const bool found = SMSFindUserRecord(handle, key.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found;
}

bool IsRelayUser(const std::string& phone) {
  std::vector<unsigned char> record(RELAY_USER_RECORD_SIZE + 64, 0);
  return !phone.empty() && PlenkoFindUserRecord(phone.c_str(), record.data()) != 0;
}

// An optional '+' followed by decimal digits only.
bool IsPlainNumber(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the first occurrence of marker (without regard to case) and
// everything after it; true when it was there.
bool CutAtMarker(std::string& name, std::string_view marker) {
  const size_t pos = FindTextNoCase(name, marker);
  if (pos == std::string::npos) return false;
  name.resize(pos);
  return true;
}

bool FindAuthEntry(std::string_view section, std::string_view sender, std::string* value) {
  for (unsigned i = 1; i <= kAuthEMailEntriesMax; ++i) {
    const std::string entry =
        RelayIniString(section, StringPrintf("User%u", i), "", kAuthEMailValueMax + 1);
    if (entry.empty()) break;
    const size_t comma = entry.find(',');
    const std::string pattern = entry.substr(0, comma);
    if (!CheckPatternMatch(pattern, sender)) continue;
    if (value) {
      *value = comma == std::string::npos
                   ? std::string()
                   : std::string(SkipSpaces(std::string_view(entry).substr(comma + 1)));
    }
    return true;
  }
  return false;
}

std::string DecodeBase64String(std::string_view text) {
  const std::vector<uint8_t> bytes = DecodeBase64Buffer(text);
  return std::string(bytes.begin(), bytes.end());
}

bool PasswordsMatch(std::string_view given, std::string_view stored) {
  return platform::EqualsNoCase(given, stored);
}

}  // namespace

// ---- Readers ----

bool CommandLineReader::Take(std::string_view data) {
  const size_t start = text_.size();
  text_.append(data);
  std::replace(text_.begin() + static_cast<std::ptrdiff_t>(start), text_.end(), '\0', ' ');
  return text_.find('\n', start) != std::string::npos;
}

std::string CommandLineReader::Line() const {
  return text_.substr(0, text_.find('\n'));
}

void MessageReader::Drop() {
  if (!full_) {
    full_ = true;
    kept_ = text_.size();
    tail_ = text_.substr(text_.size() >= 4 ? text_.size() - 4 : 0);
  }
  dropped_ = true;
  std::string().swap(text_);
}

bool MessageReader::Take(std::string_view data) {
  received_ += data.size();
  std::string chunk(data);
  std::replace(chunk.begin(), chunk.end(), '\0', ' ');
  if (!full_ && text_.size() + chunk.size() <= kMessageKeptMax) {
    const size_t from = text_.size() >= 4 ? text_.size() - 4 : 0;
    text_.append(chunk);
    const size_t marker = FindMessageEndMarker(text_, from);
    if (marker != std::string::npos) {
      text_.resize(marker);
      return true;
    }
  } else {
    if (!full_) {
      full_ = true;
      kept_ = text_.size();
      tail_ = text_.substr(text_.size() >= 4 ? text_.size() - 4 : 0);
    }
    tail_.append(chunk);
    const size_t marker = FindMessageEndMarker(tail_, 0);
    if (marker != std::string::npos && !(marker == 0 && tail_[0] == '.')) return true;
    if (tail_.size() > kMessageMarkerWindow) tail_.erase(0, tail_.size() - kMessageMarkerWindow);
  }
  if (!full_ && negative_reply_ends_ && !text_.empty() && text_[0] == '-') {
    const size_t eol = text_.find('\n');
    if (eol != std::string::npos) {
      text_.resize(eol > 0 && text_[eol - 1] == '\r' ? eol - 1 : eol);
      return true;
    }
  }
  return false;
}

void MailDataReader::Keep(std::string_view bytes) {
  if (dropped()) return;
  if (message_.size() + bytes.size() > kMessageKeptMax) {
    // Too large: nothing more is kept, only its end looked for.
    overflow_ = true;
    kept_ = message_.size();
    message_.Clear();
    return;
  }
  message_.Append(bytes);
}

bool MailDataReader::Take(std::string_view data) {
  received_ += data.size();
  const size_t old = pending_.size();
  pending_.append(data);
  std::replace(pending_.begin() + static_cast<std::ptrdiff_t>(old), pending_.end(), '\0', ' ');
  if (pending_.empty()) return false;
  if (!started_) {
    // A message that is only "." and a line end is empty; known once its
    // first bytes differ from that.
    if (pending_.substr(0, 3) == ".\r\n" || pending_.substr(0, 2) == ".\n") return true;
    const bool may_still = pending_ == "." || pending_ == ".\r";
    if (may_still) return false;
    started_ = true;
  }
  // pending_ begins at most four bytes before this read: a marker that ends
  // in it begins within it.
  const size_t marker = std::min(pending_.find("\r\n.\r\n"), pending_.find("\n.\n"));
  if (marker != std::string::npos) {
    Keep(std::string_view(pending_).substr(0, marker));
    std::string().swap(pending_);
    return true;
  }
  // The last four bytes may begin the marker; the rest is the message's.
  if (pending_.size() > 4) {
    Keep(std::string_view(pending_).substr(0, pending_.size() - 4));
    pending_.erase(0, pending_.size() - 4);
  }
  return false;
}

bool WaitForResponsePOP3(Connection& connection, std::string& text, int timeout_seconds,
                         const std::atomic<bool>* stop) {
  text.clear();
  const std::atomic<bool>& stop_flag = StopFlag(stop);
  int64_t last_data = platform::MonotonicMs();
  CommandLineReader reader;
  std::array<char, 4096> chunk{};
  bool line = false;
  while (!line && !reader.full()) {
    const platform::WaitResult wait =
        WaitReadableUntil(connection, last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (wait == platform::WaitResult::kError) {
      WriteDebugLogRelay(kReaderName, StringPrintf("select failed, WSAGetLastError reports %lu",
                                                   static_cast<unsigned long>(errno)));
      break;
    }
    if (wait != platform::WaitResult::kReady) break;
    const long n = connection.Receive(chunk.data(), std::min(chunk.size(), reader.room()),
                                      last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (n == 0) {
      WriteDebugLogRelay(kReaderName, "ioctlsocket reports no more data");
      break;
    }
    if (n < 0) {
      WriteDebugLogRelay(kReaderName, StringPrintf("recv failed, WSAGetLastError reports %lu",
                                                   static_cast<unsigned long>(errno)));
      break;
    }
    line = reader.Take(std::string_view(chunk.data(), static_cast<size_t>(n)));
    last_data = platform::MonotonicMs();
  }
  text = reader.text();
  return line;
}

size_t FindMessageEndMarker(std::string_view text, size_t from) {
  if (from == 0 && (text.substr(0, 3) == ".\r\n" || text.substr(0, 2) == ".\n")) return 0;
  const size_t crlf = text.find("\r\n.\r\n", from);
  const size_t lf = text.find("\n.\n", from);
  return std::min(crlf, lf);
}

bool WaitForResponseMultiLinePOP3(Connection& connection, std::string& text, int timeout_seconds,
                                  bool negative_reply_ends, const std::atomic<bool>* stop,
                                  bool* overflow) {
  text.clear();
  if (overflow) *overflow = false;
  const std::atomic<bool>& stop_flag = StopFlag(stop);
  int64_t last_data = platform::MonotonicMs();
  std::vector<char> chunk(16384);
  MessageReader reader(negative_reply_ends);
  bool timed_out = false;
  for (;;) {
    const platform::WaitResult wait =
        WaitReadableUntil(connection, last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (wait == platform::WaitResult::kError) {
      WriteDebugLogRelay(kMultiReaderName,
                         StringPrintf("select failed, WSAGetLastError reports %lu",
                                      static_cast<unsigned long>(errno)));
      break;
    }
    if (wait != platform::WaitResult::kReady) {
      timed_out = platform::MonotonicMs() >= last_data + int64_t{timeout_seconds} * 1000;
      break;
    }
    const long n = connection.Receive(chunk.data(), chunk.size(),
                                      last_data + int64_t{timeout_seconds} * 1000, &stop_flag);
    if (n == 0) {
      WriteDebugLogRelay(kMultiReaderName, "ioctlsocket reports no more data");
      break;
    }
    if (n < 0) {
      WriteDebugLogRelay(kMultiReaderName, StringPrintf("recv failed, WSAGetLastError reports %lu",
                                                        static_cast<unsigned long>(errno)));
      break;
    }
    last_data = platform::MonotonicMs();
    if (reader.Take(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
      if (overflow) *overflow = reader.overflow();
      text = std::move(reader.text());
      return true;
    }
  }
  if (overflow) *overflow = reader.overflow();
  text = std::move(reader.text());
  if (timed_out) WriteDebugLogRelay(kMultiReaderName, "WSAGetLastError reports timeout error");
  WriteDebugLogRelay(kMultiReaderName, StringPrintf("WSAGetLastError reports %lu",
                                                    static_cast<unsigned long>(errno)));
  return false;
}

void CutAtControlChar(std::string& text) {
  const auto it = std::find_if(text.begin(), text.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  text.erase(it, text.end());
}

std::string StripRelayControlHeaders(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool dropping = true;  // continuation lines before the first header line
  size_t pos = 0;
  while (pos < message.size()) {
    const size_t lf = message.find('\n', pos);
    const size_t next = lf == std::string_view::npos ? message.size() : lf + 1;
    std::string_view line = message.substr(pos, next - pos);
    std::string_view ending;
    if (!line.empty() && line.back() == '\n') {
      const size_t cut = line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
      ending = line.substr(line.size() - cut);
      line.remove_suffix(cut);
    }
    if (line.empty()) {
      out.append(message.substr(pos));  // the empty line and the body
      return out;
    }
    if (line[0] != ' ' && line[0] != '\t') dropping = StartsNoCase(line, "X-PLENKO");
    if (!dropping) {
      const size_t start = out.size();
      out.append(line);
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\r', ' ');
      out.append(ending);
    }
    pos = next;
  }
  return out;
}

std::string WithoutTransparencyDots(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool line_start = true;
  for (char c : data) {
    if (!(line_start && c == '.')) out.push_back(c);
    line_start = c == '\n';
  }
  return out;
}

bool FindAuthEMailSender(std::string_view sender, std::string* value) {
  return FindAuthEntry("AuthEMail", sender, value);
}

bool FindAuthEMailSMSSender(std::string_view sender, std::string* value) {
  return FindAuthEntry("AuthEMailSMS", sender, value);
}

// ---- The session ----

SmtpSession::SmtpSession(std::string peer, std::string mail_in_dir)
    : peer_(Cut(peer, kSmtpPeerMax)), mail_in_dir_(std::move(mail_in_dir)) {}

std::string SmtpSession::Start() {
  if (!Relay().settings.smtp_ip_address_list.empty() && IsSmtpAddressAllowed(peer_)) {
    authenticated_ = true;
  } else {
    std::vector<unsigned char> record(VASP_ACCOUNT_RECORD_SIZE + 64, 0);
    namespace f = accounts::vasp_account;
    if (!peer_.empty() && VASPFindUserRecord(peer_.c_str(), record.data()) &&
        accounts::GetTextField(record.data(), f::kPassword).empty() &&
        record[f::kAllowMm4.offset] != 0) {
      authenticated_ = true;
      vasp_ = true;
      user_ = "VASP:" + peer_;
      submitter_ = accounts::GetTextField(record.data(), f::kSenderAddress);
      override_forbidden_ = record[f::kSenderOverrideBlocked.offset] != 0;
    }
  }
  return "220 SMTP Ready";
}

void SmtpSession::Reset() {
  transaction_ = false;
  submitter_.clear();
  recipients_.clear();
  sender_override_.clear();
  text_only_ = false;
  if (auth_by_sender_) {
    auth_by_sender_ = false;
    authenticated_ = false;
    vasp_ = false;
  }
}

std::string SmtpSession::HandleLine(std::string line) {
  CutAtControlChar(line);
  login_delay_ = std::chrono::milliseconds(0);
  login_wait_ = std::chrono::milliseconds(0);
  if (expect_ == Expect::kAuthUser) {
    user_ = Cut(DecodeBase64String(line), kSmtpUserMax);
    CutAtControlChar(user_);  // it may become a line of the stored file
    expect_ = Expect::kAuthPassword;
    return "334 " + EncodeBase64String("Password:");
  }
  if (expect_ == Expect::kAuthPassword) {
    password_ = Cut(DecodeBase64String(line), kSmtpUserMax);
    expect_ = Expect::kCommand;
    return FinishAuth();
  }
  const std::string_view command = SkipSpaces(line);
  auto rest = [&](size_t n) { return SkipSpaces(command.substr(std::min(n, command.size()))); };
  if (StartsNoCase(command, "HELO")) {
    helo_ = Cut(rest(4), kSmtpHeloMax);
    return "250 Ok";
  }
  if (StartsNoCase(command, "EHLO")) {
    helo_ = Cut(rest(4), kSmtpHeloMax);
    return "250-Ok\r\n250-AUTH LOGIN\r\n250 HELP";
  }
  if (StartsNoCase(command, "AUTH")) return Auth(rest(4));
  if (StartsNoCase(command, "MAIL FROM:")) return MailFrom(rest(10));
  if (StartsNoCase(command, "RCPT TO:")) return RcptTo(rest(8));
  if (StartsNoCase(command, "DATA")) {
    if (recipients_.empty()) return "503 Invalid sequence, no recipients (RCPT TO) specified";
    expect_ = Expect::kData;
    return "354 Ok, end with \".\" on a new line...";
  }
  if (StartsNoCase(command, "VRFY")) return "252 Argument not checked";
  if (StartsNoCase(command, "HELP")) return "250 Help?!?! You're asking the wrong guy.";
  if (StartsNoCase(command, "NOOP")) return "250 Ok, thanks for wasting my time.";
  if (StartsNoCase(command, "RSET")) {
    Reset();
    return "250 Ok";
  }
  if (StartsNoCase(command, "QUIT")) {
    expect_ = Expect::kClosed;
    return "221 Goodbye";
  }
  return "500 Unknown command";
}

std::string SmtpSession::Auth(std::string_view argument) {
  if (!StartsNoCase(argument, "LOGIN")) return "504 Unrecognised authentication type";
  user_.clear();
  password_.clear();
  auth_by_sender_ = false;
  text_only_ = false;
  override_forbidden_ = false;
  vasp_ = false;
  authenticated_ = false;
  const std::string_view initial = SkipSpaces(argument.substr(5));
  if (initial.empty()) {
    expect_ = Expect::kAuthUser;
    return "334 " + EncodeBase64String("Username:");
  }
  user_ = Cut(DecodeBase64String(initial), kSmtpUserMax);
  CutAtControlChar(user_);
  expect_ = Expect::kAuthPassword;
  return "334 " + EncodeBase64String("Password:");
}

std::string SmtpSession::ResumeLogin() {
  login_delay_ = std::chrono::milliseconds(0);
  login_wait_ = std::chrono::milliseconds(0);
  return FinishAuth();
}

std::string SmtpSession::FinishAuth() {
  // While the delay of the refused log-ins it waits for runs, the log-in is
  // neither checked nor answered.
  login_wait_ = RelayRefusedLogins().Wait(peer_, user_, password_);
  if (login_wait_.count() > 0) return {};
  namespace f = accounts::vasp_account;
  std::vector<unsigned char> vasp(VASP_ACCOUNT_RECORD_SIZE + 64, 0);
  const std::string tried = user_;  // the name as the client gave it
  const bool is_vasp = !user_.empty() && VASPFindUserRecord(user_.c_str(), vasp.data()) != 0;
  bool vasp_login = false;
  if (is_vasp) {
    const std::string restrictions = accounts::GetTextField(vasp.data(), f::kIpRestrictions);
    vasp_login = PasswordsMatch(password_, accounts::GetTextField(vasp.data(), f::kPassword)) &&
                 vasp[f::kAllowMm4.offset] != 0 &&
                 (restrictions.empty() || IsAddressInPatternList(peer_, restrictions));
  } else if (!peer_.empty() && VASPFindUserRecord(peer_.c_str(), vasp.data()) != 0) {
    vasp_login =
        accounts::GetTextField(vasp.data(), f::kPassword).empty() && vasp[f::kAllowMm4.offset] != 0;
  }
  bool ok = false;
  if (vasp_login) {
    ok = true;
    vasp_ = true;
    submitter_ = accounts::GetTextField(vasp.data(), f::kSenderAddress);
    override_forbidden_ = vasp[f::kSenderOverrideBlocked.offset] != 0;
    user_ = Cut("VASP:" + user_, kSmtpUserMax);
  } else {
    SmsAccountRecord record{};
    if (FindGatewayAccount(user_, record) && record.EnableSmtpLogin != 0 &&
        PasswordsMatch(password_, record.password)) {
      const std::string restrictions(
          record.RestrictIPAddress,
          strnlen(record.RestrictIPAddress, sizeof record.RestrictIPAddress));
      if (restrictions.empty() || IsAddressInPatternList(peer_, restrictions)) {
        ok = true;
        user_ =
            Cut(std::string(record.name, strnlen(record.name, sizeof record.name)), kSmtpUserMax);
        text_only_ = record.web_menu_option == kTextOnlyWebOption;
      }
    }
  }
  if (ok) {
    authenticated_ = true;
    failed_logins_ = 0;
    RelayRefusedLogins().Accept(peer_, tried);
    return "235 Ok";
  }
  user_.clear();
  if (failed_logins_ < kMaxSessionLoginFailures) ++failed_logins_;
  // The session's own steps, or the run of refusals of the account from this
  // address (of the address, when it guesses across accounts; also those of
  // its other sessions and of the relay's other log-ins) when that is longer.
  const std::chrono::milliseconds session_delay(int64_t{failed_logins_} * kLoginDelayStepMs);
  PutOffAnswer refusal = RefusedLoginAnswer(
      kConnectionName, peer_, tried, password_, "535 Authentication Failed",
      [session_delay](unsigned n) {
        return std::max(session_delay,
                        std::chrono::duration_cast<std::chrono::milliseconds>(RefusalDelay(n)));
      });
  login_delay_ = refusal.delay;
  return std::move(refusal.answer);
}

std::string SmtpSession::MailFrom(std::string_view argument) {
  transaction_ = true;
  mail_from_ = Cut(argument, kSmtpMailFromMax);
  const std::string bare = ExtractEMailAddress(mail_from_);
  if (!override_forbidden_) submitter_ = Cut(bare, kSmtpSubmitterMax);
  if (!authenticated_) {
    std::string value;
    if (FindAuthEMailSMSSender(bare, &value)) {
      authenticated_ = true;
      auth_by_sender_ = true;
      sender_override_ = value;
      std::string plain;
      if (FindAuthEMailSender(bare, &plain)) {
        if (sender_override_.empty()) sender_override_ = plain;
      } else {
        text_only_ = true;
      }
    } else if (FindAuthEMailSender(bare, &value)) {
      authenticated_ = true;
      auth_by_sender_ = true;
      sender_override_ = value;
    }
  }
  return "250 Ok";
}

std::string SmtpSession::Reject(std::string_view reply, std::string_view recipient) {
  WriteRelayLog("SMTPIN", peer_, submitter_, recipient, "REJECTED", "REJECTED");
  return std::string(reply);
}

bool SmtpSession::FindRelayRecipient(std::string& name) const {
  std::array<char, 64> phone{};
  if (!name.empty() && PlenkoFindAlias(name.c_str(), phone.data()) && phone[0] != '\0' &&
      IsRelayUser(phone.data())) {
    name = phone.data();
    return true;
  }
  if (IsRelayUser(name)) return true;
  if (!name.empty() && name[0] != '+') {
    if (IsRelayUser("+" + name)) {
      name = "+" + name;
      return true;
    }
    const std::string& cc = Relay().settings.msisdn_header_default_country_code;
    if (!cc.empty()) {
      std::string number = name;
      NormalizePhoneNumber("+" + cc, number);
      if (IsRelayUser(number)) {
        name = number;
        return true;
      }
    }
  }
  return false;
}

std::string SmtpSession::ExpandDistributionList(const std::string& list_name, bool sms, bool wapp,
                                                bool& found) {
  found = false;
  const std::string account = user_;
  const std::string path = ProgramDirectory() + "DLists/" + SafeFileName(account) + "/" +
                           SafeFileName(list_name) + ".TXT";
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
  if (!file) return {};
  const size_t before = recipients_.size();
  std::string line;
  while (recipients_.size() < kSmtpRecipientsMax &&
         ReadFileLine(file->fd(), line, kDistributionLineMax)) {
    CutAtSpace(line);
    CleanPhoneNumber(line);
    if (line.empty()) continue;
    recipients_.push_back((sms ? "SMS:" : wapp ? "WAPP:" : "") + line);
  }
  const size_t added = recipients_.size() - before;
  if (added == 0) return {};
  found = true;
  const uint32_t count = static_cast<uint32_t>(recipients_.size() + 1);
  std::string message;
  bool allowed = CheckSMSAccountQuota(account, count, true, message);
  if (allowed) allowed = SMSPreAuthorize("SMSSend", account, list_name, count, message);
  if (allowed)
    allowed = CheckAccountCredit(account, &message, static_cast<int32_t>(count), true) >= 0;
  if (!allowed) {
    recipients_.resize(before);
    return "551 " + message;
  }
  return StringPrintf("250 Ok.  Distribution list %s expanded to %u entries", list_name.c_str(),
                      static_cast<unsigned>(added));
}

std::string SmtpSession::CheckAccepted(std::string& entry, bool mms_class, std::string_view bare) {
  const uint32_t count = static_cast<uint32_t>(recipients_.size() + 1);
  const std::string routing_account = vasp_ ? user_ : std::string();
  if (mms_class) {
    MMSRoutingCallback(routing_account.empty() ? submitter_ : routing_account, entry, submitter_,
                       sender_override_, 0);
  }
  const std::string plain(bare);
  std::string message;
  bool allowed = true;
  if (vasp_) {
    allowed = CheckMMSQuota(user_, count, true, message) &&
              MMSPreAuthorize("MMSSend", user_, &plain, count, 0, submitter_, message);
  } else if (authenticated_ && !user_.empty()) {
    allowed = CheckSMSAccountQuota(user_, count, true, message) &&
              SMSPreAuthorize("SMSSend", user_, plain, count, message) &&
              CheckAccountCredit(user_, &message, static_cast<int32_t>(count), true) >= 0;
  } else if (!authenticated_) {
    allowed = CheckMMSQuota(plain, 1, true, message) &&
              MMSPreAuthorize("MMSEMail", submitter_, &plain, 1, 0, submitter_, message);
  }
  if (!allowed) return "551 " + message;
  return {};
}

std::string SmtpSession::RcptTo(std::string_view argument) {
  const std::string recipient = ExtractEMailAddress(argument);
  bool sms = text_only_;
  bool wapp = false;
  bool local_email = false;
  bool remote_email = false;
  const size_t at = recipient.find('@');
  const std::string local_part = recipient.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : recipient.substr(at + 1);

  // Mail for a gateway account's mailbox.
  if (domain.empty() || IsOwnMailDomain(domain)) {
    SmsAccountRecord record{};
    if (FindGatewayAccount(local_part, record) && record.EnableSmtpLogin != 0) local_email = true;
  }
  if (Relay().settings.smtp_require_auth && !authenticated_ && !local_email) {
    return Reject("550 Sender not authorised, authentication required", recipient);
  }

  bool accepted = local_email;
  std::string name = local_part;
  bool local = false;
  if (!local_email) {
    if (domain.empty()) {
      local = true;
    } else if (IsOwnMailDomain(domain)) {
      local = true;
    } else if (IsSmsMailDomain(domain)) {
      local = true;
      sms = true;
    }
    if (local) {
      if (CutAtMarker(name, ".sms")) sms = true;
      const bool wappush = CutAtMarker(name, ".wappush");
      const bool wapp_type = CutAtMarker(name, "/TYPE=WAPP");
      if ((wappush || wapp_type) && !text_only_) wapp = true;
      CutAtMarker(name, "/TYPE=PLMN");
      if (FindRelayRecipient(name) || IsSystemUserName(name) ||
          (authenticated_ && IsPlainNumber(name))) {
        accepted = true;
      }
    }
  }
  if (!accepted && authenticated_ && !user_.empty() && !vasp_ && at != std::string::npos) {
    remote_email = true;
    accepted = true;
  }
  if (!accepted && authenticated_ && !user_.empty()) {
    bool found = false;
    const std::string reply = ExpandDistributionList(local ? name : recipient, sms, wapp, found);
    if (found) return reply;
  }
  if (!accepted) return Reject("550 Recipient unknown or not local", recipient);

  // The SMS and WAP-push classes name numbers, so they apply to local
  // recipients only; mailboxes and remote addresses keep their own class.
  std::string entry;
  bool mms_class = false;
  if (local_email) {
    entry = "LOCALEMAIL:" + local_part;
  } else if (remote_email) {
    entry = "REMOTEEMAIL:" + recipient;
  } else if (sms) {
    entry = "SMS:" + name;
  } else if (wapp) {
    entry = "WAPP:" + name;
  } else {
    entry = name;
    mms_class = true;
  }
  if (!local_email && !remote_email) {
    const std::string bare = mms_class ? name : entry.substr(entry.find(':') + 1);
    const std::string refusal = CheckAccepted(entry, mms_class, bare);
    if (!refusal.empty()) return refusal;
  }
  if (recipients_.size() >= kSmtpRecipientsMax) return "451 Insufficient Memory";
  recipients_.push_back(entry);
  return "250 Ok";
}

std::string SmtpSession::DropMessage(size_t bytes, bool too_large) {
  expect_ = Expect::kCommand;
  LogConnection(StringPrintf("Message received %lu bytes ... processing ...",
                             static_cast<unsigned long>(bytes)));
  transaction_ = false;
  submitter_.clear();
  recipients_.clear();
  return too_large ? "552 Message size exceeds fixed maximum message size" : kSmtpNoRoomAnswer;
}

std::string SmtpSession::HandleMessage(std::string_view message) {
  expect_ = Expect::kCommand;
  LogConnection(StringPrintf("Message received %lu bytes ... processing ...",
                             static_cast<unsigned long>(message.size())));
  std::string reply;
  std::string text = "Received: from " + helo_ + " [" + peer_ + "] (" + mail_from_ + ") by " +
                     GetOwnHostName() + "; " + FormatRfc822DateRelay() + "\r\n";
  for (const std::string& r : recipients_) text += "X-PLENKO-RCPT-TO: " + r + "\r\n";
  if (authenticated_ && !user_.empty()) text += "X-PLENKO-Auth-User: " + user_ + "\r\n";
  if (!sender_override_.empty()) {
    text += "X-PLENKO-Sender-Override: " + sender_override_ + "\r\n";
  }
  text += "X-PLENKO-Received-From: " + peer_ + "\r\n";
  // The message itself: the client's transparency dots go first, so that a
  // line is judged as what it is (".X-PLENKO-..." on the wire is a header
  // line "X-PLENKO-..." of the message, and is dropped like one).
  text.append(StripRelayControlHeaders(WithoutTransparencyDots(message)));
  const std::string directory =
      mail_in_dir_.empty() ? ProgramDirectory() + kMailInDirectory + "/" : mail_in_dir_;
  platform::EnsureDirectory(directory);
  // The client forgets the message once it is accepted, so it is accepted
  // only once it is on stable storage; until then the file stays claimed,
  // out of the inbound mail worker's reach.
  std::optional<platform::ShareFile> file = CreateUniqueFileClaimed(directory, "RFC", text);
  // Its data was synced before it had its name.
  if (file && SyncNewFile(file->fd(), directory, true)) {
    stored_path_ = file->path();
    file->Close();
    reply = "250 Message Accepted";
  } else {
    if (file) {
      LogConnection("Unable to sync " + file->path());
      file->DeleteAndClose();
    }
    reply = kSmtpNoRoomAnswer;
  }
  transaction_ = false;
  submitter_.clear();
  recipients_.clear();
  return reply;
}

// ---- Connections and the listener ----

namespace {

// One SMTP connection: the session's dialogue read as it comes, in steps
// that never wait for the client (NewSmtpConnection).
class SmtpConnection : public ServedConnection {
 public:
  SmtpConnection(platform::Socket socket, int login_delay_step_ms)
      : socket_(std::move(socket)),
        connection_(Connection::Borrow(socket_.fd())),
        peer_(platform::GetPeerAddress(socket_.fd())),
        session_(peer_),
        login_delay_step_ms_(login_delay_step_ms) {}
  ~SmtpConnection() override { Close(); }

  int fd() const override { return socket_.fd(); }

  ServeStep Serve() override {
    if (!started_) {
      started_ = true;
      WriteDebugLogRelay("ThreadProcessConnection", "Thread started");
      LogConnection("Processing SMTP connection from " + peer_ + "...");
      last_data_ms_ = platform::MonotonicMs();
      if (!SendCommand(connection_, session_.Start())) return End();
      return Wait();
    }
    if (at_gate_) {
      // The message's turn at the gate for finished bodies has come.
      std::optional<ServeStep> step = StoreAndReply();
      if (step) return *step;
    } else if (login_waits_) {
      // The delay of the client's refused log-ins is over: the log-in's turn.
      login_waits_ = false;
      std::optional<ServeStep> step = Reply(session_.ResumeLogin());
      if (step) return *step;
    } else if (!reply_.empty()) {
      // A refused log-in's reply, after its delay.
      std::optional<ServeStep> step = Send(std::exchange(reply_, {}));
      if (step) return *step;
    }
    return Read();
  }

  // A message waiting for its turn gives its place in line up.
  void Abandon() override {
    gate_place_.Leave();
    Close();
  }

  // No room to wait with a log-in's answer, or for its turn: the session
  // ends as one of a server that cannot serve it now.
  ServeStep Busy() override {
    if (socket_.valid()) SendCommand(connection_, kSmtpBusyAnswer);
    return End();
  }

 private:
  // Reads what has come and answers what is whole.
  ServeStep Read() {
    thread_local std::vector<char> chunk(kDataChunk);
    // A turn reads a step at most, so that one client cannot keep its
    // worker from the others.
    for (size_t turn = 0;;) {
      if (turn >= RequestReader::kReadStepBytes) return Wait();
      const int64_t now = platform::MonotonicMs();
      const size_t want = data_ ? chunk.size() : std::min(chunk.size(), line_.room());
      const long n = connection_.ReceiveWaiting(chunk.data(), want);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (now >= last_data_ms_ + int64_t{WaitSeconds()} * 1000) return TimedOut();
        return Wait();
      }
      if (n <= 0) {
        const char* reader = data_ ? kMultiReaderName : kReaderName;
        if (n == 0) {
          WriteDebugLogRelay(reader, "ioctlsocket reports no more data");
        } else {
          WriteDebugLogRelay(reader, StringPrintf("recv failed, WSAGetLastError reports %lu",
                                                  static_cast<unsigned long>(errno)));
        }
        if (data_) {
          WriteDebugLogRelay(kMultiReaderName, StringPrintf("WSAGetLastError reports %lu",
                                                            static_cast<unsigned long>(errno)));
        } else if (AwaitsAuth()) {
          LogConnection("Authentication read failed");
        }
        return End();
      }
      last_data_ms_ = now;
      turn += static_cast<size_t>(n);
      const std::string_view got(chunk.data(), static_cast<size_t>(n));
      if (data_) {
        const bool no_room_before = message_->no_room();
        const bool ended = message_->Take(got);
        if (message_->no_room() && !no_room_before) {
          LogConnection(StringPrintf("No room for the message after %lu bytes: the rest is dropped",
                                     static_cast<unsigned long>(message_->received())));
        }
        if (!ended) continue;
        data_ = false;
        if (message_->dropped()) {
          // A message too large is told by what was kept of it; one without
          // room, by all that came.
          std::string reply = message_->overflow()
                                  ? session_.DropMessage(message_->kept(), true)
                                  : session_.DropMessage(message_->received(), false);
          message_.reset();
          std::optional<ServeStep> step = Send(std::move(reply));
          if (step) return *step;
          continue;
        }
        std::optional<ServeStep> step = StoreAndReply();
        if (step) return *step;
        continue;
      }
      if (!line_.Take(got)) {
        if (line_.full()) return End();
        continue;
      }
      std::string line = line_.Line();
      line_.Clear();  // what came behind the line is not read
      CutAtControlChar(line);
      const bool secret = AwaitsAuth();
      if (!secret) LogConnection(line);
      std::optional<ServeStep> step = Reply(session_.HandleLine(line));
      if (step) return *step;
    }
  }

  // The reply to a command: sent now, after the delay of a refused log-in,
  // or (a log-in while the client's delay runs) not yet.
  std::optional<ServeStep> Reply(std::string reply) {
    if (session_.login_wait().count() > 0) {
      login_waits_ = true;
      return ServeStep::AwaitTurn(session_.login_wait());
    }
    if (session_.login_delay().count() > 0) {
      reply_ = std::move(reply);
      return ServeStep::ResumeAfter(session_.login_delay() * login_delay_step_ms_ /
                                    kLoginDelayStepMs);
    }
    return Send(std::move(reply));
  }

  // Stores the whole message once its turn at the gate for finished bodies
  // has come (a message held in memory needs none), and sends the reply: a
  // step when the connection ends, nullopt to read on. Until the turn comes
  // the session waits for it without a worker, its message on disk and
  // nothing more read from its client: AwaitWake.
  std::optional<ServeStep> StoreAndReply() {
    BodyGate::Ticket ticket;
    if (message_->on_disk()) {
      const ConnectionWake wake = CurrentConnectionWake();
      if (!wake) {
        ticket = ProcessBodyGate().Enter(message_->kept());
      } else if (!ProcessBodyGate().TryEnter(message_->kept(), gate_place_, wake, ticket)) {
        at_gate_ = true;
        return ServeStep::AwaitWake(message_->received());
      }
    }
    at_gate_ = false;
    std::string message;
    std::string reply = message_->ReadAll(message)
                            ? session_.HandleMessage(message)
                            : session_.DropMessage(message_->received(), false);
    std::string().swap(message);
    ticket.Release();
    message_.reset();
    return Send(std::move(reply));
  }

  // Sends a reply; a step when the connection ends, nullopt to read on.
  std::optional<ServeStep> Send(std::string reply) {
    if (!SendCommand(connection_, reply)) return End();
    if (session_.expect() == SmtpSession::Expect::kClosed) return End();
    last_data_ms_ = platform::MonotonicMs();
    if (session_.expect() == SmtpSession::Expect::kData) {
      data_ = true;
      message_.emplace();
    }
    return std::nullopt;
  }

  bool AwaitsAuth() const {
    return session_.expect() == SmtpSession::Expect::kAuthUser ||
           session_.expect() == SmtpSession::Expect::kAuthPassword;
  }

  // How long the session waits for data now.
  int WaitSeconds() const {
    if (!data_) return kSmtpCommandSeconds;
    return message_->no_room() ? kSmtpDroppedDataSeconds : kSmtpDataSeconds;
  }

  // What the session waits for now, and until when.
  ServeStep Wait() const {
    if (data_) {
      const int64_t deadline = last_data_ms_ + int64_t{WaitSeconds()} * 1000 + 1;
      if (message_->dropped()) {
        // Refused already (no room for it, or too large): nothing of it is
        // kept, and the session may go to make room.
        return ServeStep::WaitWhileDropping(deadline, message_->received());
      }
      return ServeStep::WaitForRest(deadline, message_->received());
    }
    const int64_t deadline = last_data_ms_ + int64_t{kSmtpCommandSeconds} * 1000 + 1;
    if (!line_.text().empty()) return ServeStep::WaitForRest(deadline, line_.text().size());
    if (session_.in_transaction()) return ServeStep::WaitInTransaction(deadline);
    ServeStep step = ServeStep::WaitForData();
    step.deadline_ms = deadline;
    return step;
  }

  ServeStep TimedOut() {
    if (data_) {
      WriteDebugLogRelay(kMultiReaderName, "WSAGetLastError reports timeout error");
      WriteDebugLogRelay(kMultiReaderName, "WSAGetLastError reports 0");
    } else if (AwaitsAuth()) {
      LogConnection("Authentication read failed");
    }
    return End();
  }

  ServeStep End() {
    Close();
    return ServeStep::Done();
  }

  void Close() {
    if (!socket_.valid()) return;
    CloseSocketGracefully(socket_.Release(), &Relay().stop);
    if (started_) {
      LogConnection("Closing SMTP Connection");
      WriteDebugLogRelay("ThreadProcessConnection", "Thread ended");
    }
  }

  static constexpr size_t kDataChunk = 16384;

  platform::Socket socket_;
  Connection connection_;
  const std::string peer_;
  SmtpSession session_;
  const int login_delay_step_ms_;
  bool started_ = false;
  bool data_ = false;         // the message after DATA is arriving
  bool login_waits_ = false;  // a log-in waits for the client's turn
  bool at_gate_ = false;      // the whole message waits for its turn at the gate
  BodyGate::Place gate_place_;
  std::string reply_;         // a reply put off
  int64_t last_data_ms_ = 0;
  CommandLineReader line_;
  std::optional<MailDataReader> message_;  // while data_
};

}  // namespace

std::unique_ptr<ServedConnection> NewSmtpConnection(platform::Socket socket) {
  return std::make_unique<SmtpConnection>(std::move(socket), kLoginDelayStepMs);
}

void ThreadProcessConnectionSMTP(platform::Socket socket, int login_delay_step_ms) {
  SmtpConnection connection(std::move(socket), login_delay_step_ms);
  ServeOnCallingThread(connection, &Relay().stop, kSmtpCommandSeconds);
}

void ServeSmtpConnections(platform::TcpListener& listener) {
  const size_t sessions =
      BoundSetting("SMTPMaxSessions", RelayServerSetting("SMTPMaxSessions"), kDefaultMaxSessions);
  const size_t per_address =
      BoundSetting("SMTPMaxSessionsPerAddress", RelayServerSetting("SMTPMaxSessionsPerAddress"),
                   kDefaultMaxSessionsPerAddress);
  ConnectionServerSettings settings =
      SessionServerSettings(kListenName, sessions, per_address, kSmtpCommandSeconds);
  // Sessions hold no worker while they wait: a few do the work.
  settings.max_workers = std::min(sessions, kDefaultWebThreadCount);
  settings.turned_away_answer = std::string(kSmtpBusyAnswer) + "\r\n";
  ServeConnections(listener, settings, RelayServerHost(), NewSmtpConnection);
}

void ThreadListenSMTPIn() {
  WriteDebugLogRelay(kListenName, "Thread started");
  RelayState& r = Relay();
  bool reported = false;
  while (!RelayStopping()) {
    long port = std::atol(Setting("SMTPPort", "25", 1024).c_str());
    if (port <= 0 || port > 65535) port = 25;
    std::optional<platform::TcpListener> listener =
        platform::TcpListener::Listen(GetBindAddressTextRelay(), static_cast<uint16_t>(port));
    if (!listener) {
      if (!reported) {
        reported = true;
        ReportServiceEvent(kAlertError,
                           StringPrintf("%s service unable to allocate port %u for SMTP server.",
                                        kProductTitle, static_cast<unsigned>(port)));
      }
      r.SetStatus(kRelaySmtpPortBusy, 1);
      platform::SleepFor(std::chrono::milliseconds(kListenerRetryMs), &r.stop);
      continue;
    }
    r.smtp_listener.Set(*listener);
    r.SetStatus(kRelaySmtpPortBusy, 0);
    r.SetStatus(kRelaySmtpStarted, 1);
    WriteDebugLogRelay(kListenName,
                       StringPrintf("Tirzel PLENKO SMTP server started on port number %u",
                                    static_cast<unsigned>(port)));
    ReportServiceEvent(kAlertInformation, StringPrintf("%s using SMTP port %u.", kProductTitle,
                                                       static_cast<unsigned>(port)));
    ServeSmtpConnections(*listener);
    // Out of the stop's reach before it is closed.
    r.smtp_listener.Clear();
    break;
  }
  WriteDebugLogRelay(kListenName, "Thread ended");
}

}  // namespace gw
