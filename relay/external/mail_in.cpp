#include "relay/external/mail_in.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/content_converters.h"
#include "core/group_commit.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/dir_list.h"
#include "platform/os/memory_file.h"
#include "platform/os/profile.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/content_adaptation.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/deliver_message.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_routing.h"
#include "relay/delivery/vasp_handoff.h"
#include "relay/external/mail_parts.h"
#include "relay/external/mail_to_sms.h"
#include "relay/external/smtp_out.h"
#include "relay/external/smtp_server.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadRouteSMTPIn";
constexpr const char* kEmNameIndex = "EMNAME";
constexpr int kIndexSpareWord = 255;
// A mail file is read whole up to this size (the SMTP server keeps less).
constexpr size_t kMailFileMax = 64 * 1024 * 1024;
constexpr size_t kMmsFileMax = 16 * 1024 * 1024;
constexpr uint8_t kRetrieveConfType = 0x84;
// Most of the composer's messages taken into the log.
constexpr size_t kComposerOutputMax = 64 * 1024;
// Longest store path read back from a mail's record.
constexpr size_t kStorePathMax = 63;
// The section of a mail's record that names its kept notifications.
constexpr const char* kNoticesSection = "Notices";

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

std::string HeaderValue(std::string_view line, size_t name_length) {
  return std::string(TrimTrailingWhitespace(SkipSpaces(line.substr(name_length))));
}

std::string Unquoted(std::string text) {
  StripQuotes(text);
  return text;
}

// The header lines of a mail text (up to its first empty line) and the
// offset of the body behind that line.
struct HeaderBlock {
  std::vector<std::string> lines;
  size_t body = 0;
};
HeaderBlock SplitHeader(std::string_view text) {
  HeaderBlock b;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) break;
    b.lines.emplace_back(line);
  }
  b.body = pos;
  return b;
}

std::string AccountIndexBase(std::string_view account, AccountDirCreate create) {
  return AccountDirectory(account, create) + kEmNameIndex;
}

bool IsSystemUser(std::string_view value) {
  if (platform::EqualsNoCase(value, "system-user")) return true;
  for (unsigned i = 1; i <= kSystemUsersMax; ++i) {
    const std::string user = RelayIniString("PLENKO", StringPrintf("SystemUser%u", i), "", 101);
    if (user.empty()) break;
    if (platform::EqualsNoCase(value, user)) return true;
  }
  return false;
}

void SortRecipient(InboundMail& mail, std::string value) {
  auto add = [](std::vector<std::string>& list, std::string entry) {
    if (list.size() < kMailInListMax) list.push_back(std::move(entry));
  };
  if (StartsNoCase(value, "SMS:")) {
    add(mail.sms, value.substr(4));
  } else if (StartsNoCase(value, "LOCALEMAIL:")) {
    add(mail.mailbox, value.substr(11));
  } else if (StartsNoCase(value, "REMOTEEMAIL:")) {
    add(mail.remote, value.substr(12));
  } else if (StartsNoCase(value, "WAPP:")) {
    add(mail.mms, value.substr(5) + "/TYPE=WAPP");
  } else if (IsSystemUser(value)) {
    return;
  } else if (!value.empty()) {
    if (FindTextNoCase(value, "/TYPE=") == std::string::npos) value += "/TYPE=PLMN";
    add(mail.mms, std::move(value));
  }
}

void RemoveDirectoryTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool PathIsThere(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::string VaspIniValue(const std::string& directory, std::string_view name,
                         std::string_view key) {
  const std::string path = ProgramDirectory() + directory + "/" + SafeFileName(name) + "/VASP.INI";
  return platform::GetProfileString(path, "VASP", key, "", 251);
}

}  // namespace

// ---- Display names ----

bool StoreEMailDisplayName(std::string_view account, std::string_view address,
                           std::string_view display_name) {
  if (account.empty() || address.empty()) return false;
  const std::string base = AccountIndexBase(account, AccountDirCreate::kAll);
  IndexFile index{};
  if (!IndexFileOpen(base.c_str(), &index, INDEX_FILE_READ_WRITE) &&
      !IndexFileCreate(base.c_str(), static_cast<int>(kEmNameRecordLength), kIndexSpareWord,
                       &index)) {
    return false;
  }
  std::array<char, kEmNameRecordLength + 64> record{};
  std::memcpy(record.data(), address.data(), std::min(address.size(), kEmNameAddressMax));
  std::memcpy(record.data() + 256, display_name.data(),
              std::min(display_name.size(), kEmNameDisplayMax));
  const bool ok = IndexFileInsertRecord(&index, record.data()) != 0;
  IndexFileClose(&index);
  return ok;
}

bool FindEMailDisplayName(std::string_view account, std::string_view address,
                          std::string& display_name) {
  display_name.clear();
  if (account.empty() || address.empty()) return false;
  const std::string base = AccountIndexBase(account, AccountDirCreate::kNone);
  if (!PathIsThere(base + ".K2I")) return false;
  IndexFile index{};
  if (!IndexFileOpen(base.c_str(), &index, INDEX_FILE_READ)) return false;
  std::array<char, kEmNameRecordLength + 64> record{};
  const std::string key = Cut(address, kEmNameAddressMax);
  const bool found = IndexFileFindRecord(&index, key.c_str(), record.data()) != 0;
  IndexFileClose(&index);
  if (!found) return false;
  display_name.assign(record.data() + 256, strnlen(record.data() + 256, kEmNameDisplayMax));
  return true;
}

bool CopyFileDataRelay(int source_fd, int target_fd) {
  std::vector<char> buffer(32 * 1024);
  for (;;) {
    const ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (::write(target_fd, buffer.data(), static_cast<size_t>(n)) != n) return false;
  }
  const off_t end = ::lseek(target_fd, 0, SEEK_CUR);
  return end >= 0 && ::ftruncate(target_fd, end) == 0;
}

// ---- The header ----

bool InboundMail::FromVasp() const {
  return StartsNoCase(auth_user, "VASP:");
}

bool InboundMail::FromGatewayAccount() const {
  return !auth_user.empty() && !FromVasp();
}

std::optional<std::string> ReceivedLineMailFrom(std::string_view line) {
  if (!StartsNoCase(line, "Received: from ")) return std::nullopt;
  // The HELO name and the MAIL FROM text are the client's: the last ") by "
  // is the server's own, and the MAIL FROM text begins after the "] (" that
  // closes the peer address before it.
  const size_t by = line.rfind(") by ");
  if (by == std::string_view::npos) return std::nullopt;
  const size_t open = line.rfind("] (", by);
  if (open == std::string_view::npos) return std::nullopt;
  return ExtractEMailAddress(line.substr(open + 3, by - open - 3));
}

InboundMail ReadInboundMailHeader(std::string_view text) {
  InboundMail mail;
  const HeaderBlock block = SplitHeader(text);
  if (!block.lines.empty()) {
    if (std::optional<std::string> from = ReceivedLineMailFrom(block.lines[0])) {
      mail.from_smtp = true;
      mail.envelope_sender = std::move(*from);
    }
  }
  // The header whose value ended with a comma, for continuation lines.
  enum class Continues { kNone, kAddress, kRecipient } continues = Continues::kNone;
  bool disposition = false;
  // The Subject with its continuation lines, its encoded words decoded below.
  std::string subject;
  bool in_subject = false;
  for (const std::string& line : block.lines) {
    if (in_subject && (line[0] == ' ' || line[0] == '\t')) {
      if (subject.size() < kEncodedWordTextMax) {
        subject += " " + std::string(TrimTrailingWhitespace(SkipWhitespace(line)));
      }
      continue;
    }
    in_subject = false;
    std::string value;
    Continues kind = Continues::kNone;
    if (continues != Continues::kNone && (line[0] == ' ' || line[0] == '\t')) {
      value = std::string(TrimTrailingWhitespace(SkipWhitespace(line)));
      kind = continues;
    } else if (StartsNoCase(line, "X-PLENKO-RCPT-TO:")) {
      value = HeaderValue(line, 17);
      kind = Continues::kRecipient;
    } else if (StartsNoCase(line, "To:") || StartsNoCase(line, "Cc:") ||
               StartsNoCase(line, "Bcc:")) {
      value = HeaderValue(line, line.find(':') + 1);
      kind = Continues::kAddress;
    }
    if (kind != Continues::kNone) {
      continues = !value.empty() && value.back() == ',' ? kind : Continues::kNone;
      if (!value.empty() && value.back() == ',') value.pop_back();
      if (kind == Continues::kRecipient) {
        SortRecipient(mail, ExtractEMailAddress(value));
      } else {
        const std::string address = ExtractEMailAddress(value);
        const std::string name = ExtractDisplayName(value);
        mail.correspondents.emplace_back(address, name);
      }
      continue;
    }
    continues = Continues::kNone;
    if (StartsNoCase(line, "From:")) {
      mail.sender = ExtractEMailAddress(HeaderValue(line, 5));
      const size_t at = mail.sender.find('@');
      if (at != std::string::npos) {
        const std::string domain = GetDomainName();
        const std::string local = mail.sender.substr(0, at);
        if (!domain.empty() && platform::EqualsNoCase(mail.sender.substr(at + 1), domain) &&
            IsDigitStringRelay(local)) {
          mail.sender = local;
        }
      }
    } else if (StartsNoCase(line, "Sender:")) {
      mail.sender_address = ExtractEMailAddress(HeaderValue(line, 7));
    } else if (StartsNoCase(line, "Subject:")) {
      subject = Cut(HeaderValue(line, 8), kEncodedWordTextMax);
      in_subject = true;
    } else if (StartsNoCase(line, "X-PLENKO-Auth-User:")) {
      mail.auth_user = Cut(HeaderValue(line, 19), 500);
      if (mail.FromVasp()) mail.auth_user = Cut(mail.auth_user, 200);
    } else if (StartsNoCase(line, "X-PLENKO-Received-From:")) {
      mail.source = Cut(HeaderValue(line, 23), 50);
    } else if (StartsNoCase(line, "X-PLENKO-Sender-Override:")) {
      mail.sender_override = Cut(HeaderValue(line, 25), 50);
    } else if (StartsNoCase(line, "X-Mms-Message-ID:")) {
      mail.message_id = Cut(Unquoted(HeaderValue(line, 17)), 250);
    } else if (StartsNoCase(line, "X-Mms-Transaction-ID:")) {
      mail.transaction_id = Cut(Unquoted(HeaderValue(line, 21)), 100);
    } else if (StartsNoCase(line, "References:")) {
      mail.references = Cut(Unquoted(HeaderValue(line, 11)), 250);
    } else if (StartsNoCase(line, "X-Mms-Status:")) {
      mail.status = Cut(HeaderValue(line, 13), 50);
    } else if (StartsNoCase(line, "X-Mms-MM-Status-Code:")) {
      mail.status = Cut(HeaderValue(line, 21), 50);
    } else if (StartsNoCase(line, "X-Mms-Read-Status:")) {
      mail.read_status = Cut(HeaderValue(line, 18), 50);
    } else if (StartsNoCase(line, "X-Mms-Originator-System:")) {
      mail.originator_system = Cut(HeaderValue(line, 24), 250);
    } else if (StartsNoCase(line, "X-Mms-Message-Type:")) {
      mail.message_type = Cut(HeaderValue(line, 19), 150);
      const std::string& t = mail.message_type;
      if (platform::EqualsNoCase(t, "MM4_delivery_report.REQ") ||
          platform::EqualsNoCase(t, "m-delivery-ind")) {
        mail.delivery_report = true;
        WriteDebugLogRelay("ThreadRouteSMTPIN", "X-Mms-Message-Type: m-delivery-ind");
      } else if (platform::EqualsNoCase(t, "MM4_read_reply_report.REQ") ||
                 platform::EqualsNoCase(t, "m-read-orig-ind") ||
                 platform::EqualsNoCase(t, "m-read-rec-ind")) {
        mail.read_report = true;
        WriteDebugLogRelay("ThreadRouteSMTPIN", "X-Mms-Message-Type: m-read-orig-ind");
      }
    } else if (StartsNoCase(line, "X-Mms-Ack-Request:") ||
               StartsNoCase(line, "X-Mms-Acq-Request:")) {
      if (IsTrueSetting(HeaderValue(line, 18))) mail.ack_requested = true;
    } else if (StartsNoCase(line, "Return-Receipt-To:") ||
               StartsNoCase(line, "Disposition-Notification-To:")) {
      mail.delivery_report_requested = true;
    } else if (StartsNoCase(line, "X-Mms-Delivery-Report:")) {
      if (IsTrueSetting(HeaderValue(line, 22))) mail.delivery_report_requested = true;
    } else if (StartsNoCase(line, "Delivery-Report:")) {
      if (IsTrueSetting(HeaderValue(line, 16))) mail.delivery_report_requested = true;
    } else if (StartsNoCase(line, "X-Mms-Read-Reply:")) {
      if (IsTrueSetting(HeaderValue(line, 17))) mail.read_reply_requested = true;
    } else if (StartsNoCase(line, "Content-type:")) {
      const std::string type = HeaderValue(line, 13);
      if (StartsNoCase(type, "multipart/report") ||
          StartsNoCase(type, "message/disposition-notification")) {
        disposition = true;
      }
    }
  }
  DecodeEncodedWords(subject);
  mail.subject = subject.substr(0, Utf8CutLength(subject, kMailSubjectTextMax));
  mail.disposition_notification = disposition;
  if (disposition && mail.message_id.empty() && !mail.references.empty()) {
    mail.read_report = true;
    mail.message_id = mail.references;
  }
  return mail;
}

std::string MailboxCopyHeader(std::string_view text, std::string_view account) {
  const HeaderBlock block = SplitHeader(text);
  const bool lookup = !Relay().settings.disable_email_full_name_lookup;
  std::string out;
  for (const std::string& line : block.lines) {
    if (lookup && StartsNoCase(line, "From:")) {
      const std::string value = HeaderValue(line, 5);
      const std::string address = ExtractEMailAddress(value);
      const std::string shown = ExtractDisplayName(value);
      const std::string local = address.substr(0, address.find('@'));
      std::string name;
      if ((shown.empty() || platform::EqualsNoCase(shown, address) ||
           platform::EqualsNoCase(shown, local)) &&
          FindEMailDisplayName(account, address, name) && !name.empty()) {
        out += "From: " + address + " (" + name + ")\r\n";
        continue;
      }
    }
    out += line + "\r\n";
  }
  return out + "\r\n";
}

std::string RemoteForwardText(std::string_view text, const std::vector<std::string>& remote) {
  const HeaderBlock block = SplitHeader(text);
  std::string out;
  for (const std::string& address : remote) out += "X-PLENKOSMTP-RCPT-TO: " + address + "\r\n";
  for (const std::string& line : block.lines) {
    if (!StartsNoCase(line, "X-PLENKO")) out += line + "\r\n";
  }
  out += "\r\n";
  out += text.substr(std::min(block.body, text.size()));
  return out;
}

// ---- One mail ----

namespace {

// Writes the MM4 acknowledgement of a mail into PLENKOOUT.
void WriteMm4Acknowledgement(const InboundMail& mail, bool failed) {
  const std::string originator =
      !mail.originator_system.empty() ? mail.originator_system : mail.sender_address;
  if (originator.empty()) return;
  std::string server;
  std::string version = "5.3.0";
  std::string relay_originator;
  if (mail.FromVasp()) {
    const std::string account = mail.auth_user.substr(5);
    const std::string route = VaspIniValue("VASPIN", account, "MM4AckRoute");
    if (!route.empty()) {
      server = VaspIniValue("VASPOUT", route, "Server");
      const std::string v = VaspIniValue("VASPOUT", route, "MM7Version");
      if (!v.empty()) version = v;
      relay_originator = VaspIniValue("VASPOUT", route, "MMSOriginatorSystem");
    }
  }
  if (server.empty() && Relay().settings.mm4_ack_to_source_ip) server = mail.source;
  if (relay_originator.empty()) {
    std::string user = RelayIniString("PLENKO", "SystemUser1", "", 101);
    if (user.empty()) user = "system-user";
    relay_originator = user + "@" + GetDomainName();
  }
  SpoolText t;
  if (!server.empty()) t.Line("X-PLENKO-MM4-Route-Info: " + GetOwnHostName() + "," + server);
  t.Line("X-Mms-3GPP-MMS-Version: " + version);
  const std::string& type = mail.message_type;
  if (StartsNoCase(type, "MM4_") && type.size() > 8 && type.ends_with(".REQ")) {
    t.Line("X-Mms-Message-Type: " + type.substr(0, type.size() - 1) + "S");
  } else {
    t.Line("X-Mms-Message-Type: MM4_forward.RES");
  }
  t.Line("Date: " + FormatRfc822DateRelay());
  t.Line(originator.find('@') != std::string::npos ? "To: " + originator
                                                   : "To: system-user@" + originator);
  t.Line("Sender: " + relay_originator);
  t.Line("From: " + relay_originator);
  t.Line("X-Mms-Message-ID: \"" + mail.message_id + "\"");
  if (!mail.transaction_id.empty()) t.Line("X-Mms-Transaction-ID: \"" + mail.transaction_id + "\"");
  if (failed) {
    t.Line("X-Mms-Request-Status-Code: error-unspecified");
    t.Line("X-Mms-Status-Text: Unknown error occurred processing message");
  } else {
    t.Line("X-Mms-Request-Status-Code: OK");
  }
  t.Line("Subject: MM4 Acknowledgement");
  t.Line(StringPrintf("Message-ID: %08X@%s", NextMessageIdRelay(), GetOwnHostName().c_str()));
  t.Line("");
  const std::string directory = ProgramDirectory() + kMailOutDirectory + "/";
  platform::EnsureDirectory(directory);
  CreateUniqueFile(directory, "RFC", t.str());
}

// Sender corrections by the submitting account.
void CorrectSender(InboundMail& mail) {
  if (mail.FromVasp()) {
    namespace f = accounts::vasp_account;
    std::vector<unsigned char> record(VASP_ACCOUNT_RECORD_SIZE + 64, 0);
    const std::string name = mail.auth_user.substr(5);
    if (VASPFindUserRecord(name.c_str(), record.data())) {
      const std::string registered = accounts::GetTextField(record.data(), f::kSenderAddress);
      const bool blocked = record[f::kSenderOverrideBlocked.offset] != 0;
      const bool plausible =
          mail.sender.find('@') != std::string::npos || IsDigitStringRelay(mail.sender);
      if (!registered.empty() && (blocked || !plausible)) mail.sender = registered;
    }
  } else if (mail.FromGatewayAccount()) {
    void* handle = nullptr;
    if (SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) {
      SmsAccountRecord record{};
      const bool found = SMSFindUserRecord(handle, mail.auth_user.c_str(), &record) != 0;
      SMSCloseUserFile(handle);
      std::string forced(record.ForcedSenderAddress,
                         strnlen(record.ForcedSenderAddress, sizeof record.ForcedSenderAddress));
      forced = forced.substr(0, forced.find(','));
      if (found && !forced.empty()) {
        mail.sender = forced;
        mail.sender_override = forced;
      }
    }
  }
}

// The steps of a mail done in earlier passes, and the attempts at its MMS.
struct MailProgress {
  bool recorded = false;  // an earlier pass left a record
  bool sms_sent = false;
  bool delivered = false;  // the MMS was handed to delivery
  bool mailbox_copies = false;
  bool forwarded = false;
  uint32_t compose_attempts = 0;
  // The store path of the message a pass began to store and had not
  // recorded as delivered yet; "" when none.
  std::string store_path;
  // The kept names of the notifications of the message recorded as
  // delivered, until they are named ([Notices] Notice1, Notice2...).
  std::vector<std::string> kept;
};

std::string ProgressPath(const std::string& mail_path) {
  return mail_path.substr(0, mail_path.rfind('.')) + kMailProgressExtension;
}

MailProgress ReadMailProgress(const std::string& mail_path) {
  const std::string path = ProgressPath(mail_path);
  MailProgress p;
  if (!PathIsThere(path)) return p;
  p.recorded = true;
  auto flag = [&](std::string_view key) {
    return IsTrueSetting(platform::GetProfileString(path, "Progress", key, "", 10));
  };
  p.sms_sent = flag("SMSSent");
  p.delivered = flag("Delivered");
  p.mailbox_copies = flag("MailboxCopies");
  p.forwarded = flag("Forwarded");
  p.compose_attempts = static_cast<uint32_t>(
      std::strtoul(platform::GetProfileString(path, "Progress", "ComposeAttempts", "0", 12).c_str(),
                   nullptr, 10));
  p.store_path = platform::GetProfileString(path, "Progress", "StorePath", "", kStorePathMax + 1);
  for (const auto& [key, value] : platform::GetProfileSection(path, kNoticesSection)) {
    if (!value.empty()) p.kept.push_back(value);
  }
  return p;
}

// Writes the record whole and makes it durable: false when it may not be.
bool WriteMailProgress(const std::string& mail_path, const MailProgress& p) {
  const std::string path = ProgressPath(mail_path);
  auto yes_no = [](bool b) { return std::string(b ? "Yes" : "No"); };
  std::vector<platform::ProfileEdit> edits = {
      {"Progress", "SMSSent", yes_no(p.sms_sent)},
      {"Progress", "Delivered", yes_no(p.delivered)},
      {"Progress", "MailboxCopies", yes_no(p.mailbox_copies)},
      {"Progress", "Forwarded", yes_no(p.forwarded)},
      {"Progress", "ComposeAttempts", std::to_string(p.compose_attempts)},
      {"Progress", "StorePath",
       p.store_path.empty() ? std::nullopt : std::optional<std::string>(p.store_path)}};
  // The notices in one write with the rest; those of an earlier write that
  // are not there any more go.
  const size_t written = platform::GetProfileKeys(path, kNoticesSection).size();
  for (size_t i = 0; i < std::max(written, p.kept.size()); ++i) {
    edits.push_back({kNoticesSection, StringPrintf("Notice%zu", i + 1),
                     i < p.kept.size() ? std::optional<std::string>(p.kept[i]) : std::nullopt});
  }
  int fd = -1;
  if (!platform::WriteProfileStrings(path, edits, &fd)) return false;
  if (fd < 0) return true;  // nothing changed
  const bool synced = SyncNewFile(fd, path.substr(0, path.rfind('/')), true);
  ::close(fd);
  return synced;
}

// Removes the record, and the lock file its writes left beside it.
void DeleteMailProgress(const std::string& mail_path) {
  const std::string path = ProgressPath(mail_path);
  platform::DeleteFileShared(path);
  ::unlink((path + ".lock").c_str());
}

// Runs the composer on the header file; the path of the message, or empty
// with the reason in failure.
std::string RunComposer(const std::string& header_path, std::string& failure) {
  const std::string program = ConverterProgramCommand("", kRelayComposeProgram, false);
  const std::string line = program + " " + ConverterFileArgument(header_path);
  WriteDebugLogRelay(kLogName, line);
  if (program.empty()) {
    failure = std::string("the compose program ") + kRelayComposeProgram + " is not there";
    return {};
  }
  // What the composer says goes to the log.
  const std::string output = header_path.substr(0, header_path.rfind('.')) + ".OUT";
  const bool ended = RunConverterCommand(line, output);
  std::string said;
  if (std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(output)) {
    said = f->ReadWhole(kComposerOutputMax).value_or("");
  }
  platform::DeleteFileShared(output);
  for (std::string_view rest = said; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view text = TrimTrailingWhitespace(rest.substr(0, nl));
    if (!text.empty()) {
      WriteDebugLogRelay(kLogName, text);
      failure = std::string(text);
    }
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  const std::string message = header_path.substr(0, header_path.rfind('.')) + ".MMS";
  if (PathIsThere(message)) return message;
  if (!ended) {
    failure = "the compose program did not run to its end";
  } else if (failure.empty()) {
    failure = "the compose program wrote no message";
  }
  return {};
}

// What became of a mail's MMS.
enum class MailMms {
  kNone,       // no message could be made, read or stored (failure says why)
  kDelivered,  // stored and its recipients notified
  kRefused,    // DeliverMMSMessage refused it
};

// Composes (or takes the attached MMS) and delivers to the MMS list.
// begin runs right before the message is stored: what it records durably
// (the store path) lets the next start take back a message stored by a
// pass that ended before record (false from it: nothing is stored). record
// runs once the message is stored and durable and its notifications are
// kept (core/spool.h, kept files), before any of them is named: what it
// records keeps a later pass from delivering it again, and the kept names
// it gets let the next start name the notifications a pass that ended after
// it left unnamed (false from it: nobody is notified, and the message
// counts as not stored).
MailMms ComposeAndDeliver(InboundMail& mail, const MailPartsResult& parts, std::string& failure,
                          const std::function<bool()>& begin,
                          const std::function<bool(const std::vector<std::string>&)>& record) {
  std::string message_path;
  if (!parts.attached_mms.empty()) {
    // An attached message is delivered as a retrieved one, with a Date.
    FixMMSHeader(parts.attached_mms, kRetrieveConfType, nullptr, false, "");
    message_path = parts.attached_mms;
  } else {
    message_path = RunComposer(parts.header_path, failure);
    if (message_path.empty()) return MailMms::kNone;
  }
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(message_path);
  if (!file) {
    WriteDebugLogRelay(kLogName, message_path);
    failure = message_path + " cannot be opened";
    return MailMms::kNone;
  }
  const std::optional<std::string> pdu = file->ReadWhole(kMmsFileMax);
  file->Close();
  if (!pdu) {
    WriteDebugLogRelay(kLogName, "GetFileSize error");
    failure = message_path + " cannot be read";
    return MailMms::kNone;
  }
  std::string account;
  if (mail.FromVasp()) {
    account = mail.auth_user;
  } else if (mail.FromGatewayAccount()) {
    account = "SMS:" + mail.auth_user;
  }
  std::vector<std::string> recipients = mail.mms;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pdu->data()), pdu->size());
  MmsDelivery delivery;
  delivery.recipients = &recipients;
  delivery.account = account;
  delivery.sender = mail.sender;
  delivery.source = mail.source;
  delivery.submitted_by = mail.sender;
  delivery.message_number = parts.message_number;
  delivery.store_path = parts.store_path;
  delivery.message_id = mail.message_id;
  delivery.from_email = mail.auth_user.empty();
  delivery.pdu = bytes;
  delivery.sender_override = mail.sender_override;
  if (!begin()) {
    failure = "the mail's record cannot be written";
    return MailMms::kNone;
  }
  int result = 0;
  bool committed = false;
  std::string error;
  {
    // The stored message is durable, and the delivery recorded, before its
    // notifications get their names.
    QueueFileCommitBatch commit;
    result = DeliverMMSMessage(delivery, &error);
    if (result != 0 || !delivery.store_failed) QueueFileCommitBatch::KeepBeforeNaming(record);
    committed = QueueFileCommitBatch::CommitChecked();
  }
  if ((result == 0 && delivery.store_failed) || (result != 0 && !committed)) {
    // Nothing wrong with the message: stored again on a later pass. A store
    // whose names could not be made durable is taken back, so that nothing
    // is left of this pass to be fetched or notified of.
    failure = "the message could not be stored";
    if (result != 0) RemoveStoredMms(parts.store_path);
    platform::DeleteFileShared(message_path);
    return MailMms::kNone;
  }
  const bool failed = result == 0;
  if (failed) {
    WriteDebugLogRelay(kLogName, "DeliverMMSMessage error" + (error.empty() ? "" : ": " + error));
  }
  platform::DeleteFileShared(message_path);
  platform::DeleteFileShared(parts.header_path);
  RemoveDirectoryTree(parts.part_directory);
  if (mail.ack_requested) WriteMm4Acknowledgement(mail, failed);
  return failed ? MailMms::kRefused : MailMms::kDelivered;
}

// The relay's mail domain: DomainName, else its own name (HostName or the
// machine's).
std::string NoticeDomain() {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = GetOwnHostName();
  ControlCharsToBlanks(domain);
  return domain;
}

// A recipient of the mail as a mail address: a number at the relay's domain.
std::string NoticeRecipient(std::string_view entry) {
  std::string address(CutAtTypeNoCase(entry));
  ControlCharsToBlanks(address);
  const std::string domain = NoticeDomain();
  if (address.find('@') == std::string::npos && !domain.empty()) address += "@" + domain;
  return address;
}

}  // namespace

std::string TooManyPartsNotice() {
  return StringPrintf("it has more parts than a message for their phones can carry (%zu at most).",
                      kMaxMessageParts);
}

std::string FormatMailFailureNotice(std::string_view text, std::string_view envelope_sender,
                                    const std::vector<std::string>& failed, std::string_view why) {
  const std::string domain = NoticeDomain();
  std::string host = GetHostName().empty() ? domain : GetHostName();
  ControlCharsToBlanks(host);
  std::string sender(envelope_sender);
  ControlCharsToBlanks(sender);

  // The header lines of the mail, for the sender to know it by; the relay's
  // own lines (and the lines they continue into) are not shown.
  std::string headers;
  bool dropping = false;
  for (const std::string& line : SplitHeader(text).lines) {
    if (line[0] != ' ' && line[0] != '\t') dropping = StartsNoCase(line, "X-PLENKO");
    if (!dropping) headers += line + "\r\n";
  }
  std::string boundary;
  do {
    boundary = StringPrintf("=_plenko_%08X%08X", NextMessageIdRelay(), NextMessageIdRelay());
  } while (headers.find(boundary) != std::string::npos);

  std::string readable =
      "This is the MMS relay at " + host +
      ".\r\n\r\nYour message could not be delivered to the recipients below: " +
      std::string(why) + "\r\n\r\n";
  std::string status = "Reporting-MTA: dns; " + host + "\r\n";
  for (const std::string& entry : failed) {
    const std::string address = NoticeRecipient(entry);
    readable += "<" + address + ">\r\n";
    status += "\r\nFinal-Recipient: rfc822; " + address + "\r\nAction: failed\r\nStatus: 5.0.0\r\n";
  }

  SpoolText t;
  t.Line("X-PLENKOSMTP-RCPT-TO: " + sender);
  t.Line(kNullReturnPathLine);
  t.Line("From: Mail Delivery System <MAILER-DAEMON@" + domain + ">");
  t.Line("To: " + sender);
  t.Line("Subject: Undelivered Mail Returned to Sender");
  t.Line("Date: " + FormatRfc822DateRelay());
  t.Line(StringPrintf("Message-ID: <%08X.%08X@%s>", NextMessageIdRelay(), NextMessageIdRelay(),
                      host.c_str()));
  t.Line("Auto-Submitted: auto-replied");
  t.Line("MIME-Version: 1.0");
  t.Line("Content-Type: multipart/report; report-type=delivery-status;");
  t.Line("\tboundary=\"" + boundary + "\"");
  t.Line("");
  t.Line("This is a MIME-encapsulated message.");
  t.Line("");
  t.Line("--" + boundary);
  t.Line("Content-Description: Notification");
  t.Line("Content-Type: text/plain; charset=us-ascii");
  t.Line("");
  std::string out = t.str() + readable + "\r\n";
  out += "--" + boundary + "\r\nContent-Description: Delivery report\r\n" +
         "Content-Type: message/delivery-status\r\n\r\n" + status + "\r\n";
  out += "--" + boundary + "\r\nContent-Description: Undelivered message headers\r\n" +
         "Content-Type: text/rfc822-headers\r\n\r\n" + headers + "\r\n";
  out += "--" + boundary + "--\r\n";
  return out;
}

namespace {

// Whether the sender of a mail that failed is told by a delivery status
// notification: a mail address, not the null sender, never in answer to a
// report (nor to a notification of this kind), and not when an MM4
// acknowledgement tells it.
bool SenderGetsFailureNotice(const InboundMail& mail, bool acknowledged) {
  return mail.from_smtp && mail.envelope_sender.find('@') != std::string::npos && !acknowledged &&
         !mail.delivery_report && !mail.read_report && !mail.disposition_notification;
}

// Tells the envelope sender of the mail by a delivery status notification
// that the failed recipients get nothing of it, why; nothing when the
// sender is not to be told so.
void QueueFailureNotice(const std::string& text, const std::string& name, const InboundMail& mail,
                        const std::vector<std::string>& failed, bool acknowledged,
                        std::string_view why) {
  if (failed.empty() || !SenderGetsFailureNotice(mail, acknowledged)) return;
  const std::string out = ProgramDirectory() + kMailOutDirectory + "/";
  platform::EnsureDirectory(out);
  const std::optional<std::string> notice =
      CreateUniqueFile(out, "RFC", FormatMailFailureNotice(text, mail.envelope_sender, failed, why));
  WriteDebugLogRelay(kLogName, notice ? "Mail " + name + ": delivery status notification to " +
                                            mail.envelope_sender + " queued as " + *notice
                                      : "Mail " + name + ": delivery status notification to " +
                                            mail.envelope_sender + " cannot be queued");
}

// Gives up on a mail whose MMS could not be made: the mail goes whole into
// PLENKOIN/ERROR (under its own name when that is free), the failure is
// logged, and the sender is told: an MM4 acknowledgement asked for reports
// the error, otherwise the envelope sender gets a delivery status
// notification that says why.
void MoveMailToError(platform::ShareFile& file, const std::string& text, const std::string& name,
                     const InboundMail& mail, const MailProgress& progress,
                     const std::string& failure, std::string_view why) {
  const std::string directory =
      ProgramDirectory() + kMailInDirectory + "/" + kMailErrorDirectory + "/";
  platform::EnsureDirectory(directory);
  std::string stored;
  if (std::optional<platform::NewFile> copy = platform::NewFile::Create(directory)) {
    if (copy->file().Write(text) && copy->Publish(directory + name)) {
      stored = directory + name;
      copy->file().Close();
    }
  }
  if (stored.empty()) stored = CreateUniqueFile(directory, "RFC", text).value_or("");
  if (stored.empty()) {
    WriteDebugLogRelay(kLogName, "Mail " + name + " cannot be moved to " + directory);
    return;  // kept, and tried again
  }
  WriteDebugLogRelay(
      kLogName, StringPrintf("Mail %s: no MMS after %u attempts (%s); moved to %s", name.c_str(),
                             progress.compose_attempts, failure.c_str(), stored.c_str()));
  const bool acknowledged = !mail.mms.empty() && mail.ack_requested;
  if (acknowledged) WriteMm4Acknowledgement(mail, true);
  std::vector<std::string> failed;
  if (!progress.delivered) failed = mail.mms;
  if (!progress.sms_sent) failed.insert(failed.end(), mail.sms.begin(), mail.sms.end());
  QueueFailureNotice(text, name, mail, failed, acknowledged, why);
  file.DeleteAndClose();
}

// A copy of a mail to be stored: its directory (with a final '/') and text.
struct MailCopy {
  std::string directory;
  std::string text;
};

// Stores every copy as a new file of its directory and makes them all
// durable; when one cannot be, none is left and the mail keeps them for its
// next pass.
bool StoreMailCopies(const std::string& name, const std::vector<MailCopy>& copies) {
  std::vector<platform::ShareFile> made;
  std::vector<NewFileToSync> syncs;
  bool stored = true;
  for (const MailCopy& copy : copies) {
    platform::EnsureDirectory(copy.directory);
    std::optional<platform::ShareFile> file =
        CreateUniqueFileClaimed(copy.directory, "RFC", copy.text);
    if (!file) {
      WriteDebugLogRelay(kLogName, "Mail " + name + ": no copy can be made in " + copy.directory);
      stored = false;
      break;
    }
    made.push_back(std::move(*file));
    syncs.push_back({made.back().fd(), copy.directory, true});  // data synced when named
  }
  if (stored && !SyncNewFiles(syncs)) {
    WriteDebugLogRelay(kLogName, "Mail " + name + ": its copies cannot be synced");
    stored = false;
  }
  for (platform::ShareFile& file : made) {
    if (stored) {
      file.Close();
    } else {
      file.DeleteAndClose();
    }
  }
  return stored;
}

}  // namespace

bool ProcessInboundMailFile(const std::string& path) {
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenClaim(path);
  if (!file) return false;
  const std::string name = path.substr(path.rfind('/') + 1);
  WriteDebugLogRelay(kLogName, name);
  const std::optional<std::string> text = file->ReadWhole(kMailFileMax);
  if (!text) return false;
  // Read as it stands: the SMTP server stored the message without its
  // client's transparency dots. A mail stored by an older server, which kept
  // them, shows one dot more on lines that began with one; reading such
  // files the old way would let a line that its client sent as ".X-PLENKO-..."
  // steer the relay, so no file is read that way.
  InboundMail mail = ReadInboundMailHeader(*text);
  MailProgress progress = ReadMailProgress(path);
  const bool mms_due = !mail.mms.empty() && !progress.delivered;

  // Display names of the people a gateway account writes to.
  if (!progress.recorded && mail.FromGatewayAccount() &&
      !Relay().settings.disable_email_full_name_lookup) {
    for (const auto& [address, display] : mail.correspondents) {
      const size_t at = address.find('@');
      if (display.empty() || at == std::string::npos || platform::EqualsNoCase(display, address) ||
          platform::EqualsNoCase(display, address.substr(0, at))) {
        continue;
      }
      StoreEMailDisplayName(mail.auth_user, address, display);
    }
  }
  CorrectSender(mail);

  // The SMS and the MMS, from the header file and the decoded parts.
  std::string failure;
  // What the sender is told when no MMS is made; whether trying again would
  // change nothing.
  std::string why(kNoticeNoMms);
  bool final_failure = false;
  if (mms_due || (!mail.sms.empty() && !progress.sms_sent)) {
    const std::string decode_dir =
        ProgramDirectory() + kMailInDirectory + "/" + kMailDecodeDirectory + "/";
    const std::optional<platform::MemoryFile> copy = platform::MemoryFile::Holding(*text);
    const MailPartsResult parts =
        copy ? WriteMailParts(copy->fd(), name, decode_dir, mail) : MailPartsResult{};
    if (!copy) {
      failure = "no copy of the mail can be made to read";
    } else if (!parts.created) {
      failure = "the header file " + parts.header_path + " cannot be created";
    } else {
      if (!progress.sms_sent) {
        std::vector<std::string> refused;
        SendMailAsSms(mail, parts.header_text, parts.parts, &refused);
        QueueFailureNotice(*text, name, mail, refused, false, kNoticeSmsNotPaid);
        progress.sms_sent = true;
        WriteMailProgress(path, progress);
      }
      // Where the message goes is recorded before it is stored, and the
      // delivery once it is stored, before anyone is told of it: the next
      // start takes back a message stored by a pass that ended in between
      // (RecoverMailInQueue), and a pass after a crash that followed the
      // record neither stores it again nor notifies again.
      const auto begin = [&] {
        progress.store_path = parts.store_path;
        return WriteMailProgress(path, progress);
      };
      const auto record = [&](const std::vector<std::string>& kept) {
        progress.delivered = true;
        progress.kept = kept;
        return WriteMailProgress(path, progress);
      };
      // No message holds more parts, however often it is tried.
      const bool too_many =
          mms_due && parts.attached_mms.empty() && parts.parts.size() > kMaxMessageParts;
      if (too_many) {
        failure = StringPrintf("the mail has more than %zu parts", kMaxMessageParts);
        why = TooManyPartsNotice();
        final_failure = true;
      }
      const MailMms mms = mms_due && !too_many
                              ? ComposeAndDeliver(mail, parts, failure, begin, record)
                              : MailMms::kNone;
      // Named by now, or taken back.
      progress.kept.clear();
      if (mms == MailMms::kNone) {
        // Nothing of this pass is stored (what it stored is taken back).
        progress.store_path.clear();
        if (mms_due) progress.delivered = false;
        platform::DeleteFileShared(parts.header_path);
        RemoveDirectoryTree(parts.part_directory);
      } else if (mms == MailMms::kRefused) {
        progress.delivered = true;
        QueueFailureNotice(*text, name, mail, mail.mms, mail.ack_requested, kNoticeMmsRefused);
      }
    }
  }

  // The mailbox copies and the forward, once each, and only when all of
  // them are on stable storage; otherwise the mail stays for the next pass.
  const HeaderBlock block = SplitHeader(*text);
  const std::string_view body = std::string_view(*text).substr(std::min(block.body, text->size()));
  if (!progress.mailbox_copies) {
    std::vector<MailCopy> copies;
    for (const std::string& account : mail.mailbox) {
      copies.push_back({AccountDirectory(account, AccountDirCreate::kAll) + "MMSQ/",
                        MailboxCopyHeader(*text, account) + std::string(body)});
    }
    progress.mailbox_copies = StoreMailCopies(name, copies);
  }
  if (!progress.forwarded) {
    std::vector<MailCopy> copies;
    if (!mail.remote.empty()) {
      copies.push_back(
          {ProgramDirectory() + kMailOutDirectory + "/", RemoteForwardText(*text, mail.remote)});
    }
    progress.forwarded = StoreMailCopies(name, copies);
  }
  const bool copies_kept = !progress.mailbox_copies || !progress.forwarded;

  if (!failure.empty()) {
    ++progress.compose_attempts;
    if (progress.compose_attempts < kMailComposeAttempts && !final_failure) {
      WriteMailProgress(path, progress);
      WriteDebugLogRelay(
          kLogName, StringPrintf("Mail %s: no MMS (%s); attempt %u of %u", name.c_str(),
                                 failure.c_str(), progress.compose_attempts, kMailComposeAttempts));
      return false;
    }
    WriteMailProgress(path, progress);
    MoveMailToError(*file, *text, name, mail, progress, failure, why);
    if (file->is_open()) return false;
    DeleteMailProgress(path);
    return true;
  }
  if (copies_kept || !file->DeleteAndClose()) {
    WriteMailProgress(path, progress);  // so that no step runs twice
    return false;
  }
  // The record goes only once the mail's removal is durable: a mail that
  // comes back after a power loss finds its steps done.
  SyncNewFile(-1, path.substr(0, path.rfind('/')), true);
  DeleteMailProgress(path);
  return true;
}

void RecoverMailInQueue() {
  const std::string directory = ProgramDirectory() + kMailInDirectory + "/";
  platform::RemoveTempFilesOfEndedWriters(directory);
  // What passes of an earlier run were working on: each mail's next pass
  // makes its own again.
  const std::string decode = directory + kMailDecodeDirectory;
  for (const platform::DirEntry& e : platform::ListDirectory(decode, "*")) {
    const std::string path = decode + "/" + e.name;
    if (e.is_directory) {
      RemoveDirectoryTree(path);
    } else {
      platform::DeleteFileShared(path);
    }
    WriteDebugLogRelay(kLogName, "Working file " + path + " of an earlier run removed");
  }
  const std::string pattern = std::string("*") + kMailProgressExtension;
  for (const platform::DirEntry& e : platform::ListDirectory(directory, pattern)) {
    if (e.is_directory) continue;
    const std::string stem = e.name.substr(0, e.name.rfind('.'));
    const std::string mail_path = directory + stem + ".RFC";
    if (!platform::FindNameNoCase(directory, stem + ".RFC")) {
      // The mail is gone: a run that ended before it removed the record
      // left it alone. It goes once the mail's removal is durable.
      if (SyncNewFile(-1, directory.substr(0, directory.size() - 1), true)) {
        platform::DeleteFileShared(directory + e.name);
      }
      continue;
    }
    MailProgress progress = ReadMailProgress(mail_path);
    if (progress.delivered && !progress.kept.empty()) {
      // A pass recorded the delivery and ended before it named the
      // notifications: named now, each once.
      WriteDebugLogRelay(kLogName, "Mail " + stem +
                                       ": the notifications of its message kept by a run that "
                                       "ended before it named them are named now");
      FinishKeptQueueFiles(progress.kept);
      progress.kept.clear();
      WriteMailProgress(mail_path, progress);
      continue;
    }
    if (progress.delivered || progress.store_path.empty()) continue;
    // A pass stored the message and ended before it recorded the delivery:
    // nobody was told of it. Taken back, so that the next pass stores it
    // once.
    WriteDebugLogRelay(kLogName, "Mail " + stem + ": the message stored as " + progress.store_path +
                                     " by a run that ended before it recorded the delivery is "
                                     "taken back; the mail is delivered again");
    RemoveStoredMms(progress.store_path);
    progress.store_path.clear();
    WriteMailProgress(mail_path, progress);
  }
}

void ProcessMailInQueue() {
  const std::string directory = ProgramDirectory() + kMailInDirectory + "/";
  for (const platform::DirEntry& e : platform::ListDirectory(directory, "*.RFC")) {
    if (RelayStopping()) return;
    if (e.is_directory) continue;
    ProcessInboundMailFile(directory + e.name);
  }
}

void ThreadRouteSMTPIn() {
  WriteDebugLogRelay(kLogName, "Thread started");
  while (!RelayStopping()) {
    ProcessMailInQueue();
    platform::SleepFor(std::chrono::milliseconds(kMailInPassMs), &Relay().stop);
  }
  WriteDebugLogRelay(kLogName, "Thread ended");
}

}  // namespace gw
