#include "relay/external/mm4_client.h"

#include <cstdio>

#include "core/gateway_settings.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mime_multipart.h"
#include "relay/external/smtp_out.h"

namespace gw {
namespace {

constexpr const char* kLogName = "mm4";

void Log(std::string_view text) {
  WriteDebugLogRelay(kLogName, text);
}

bool HasAt(std::string_view s) {
  return s.find('@') != std::string_view::npos;
}

// A header value never carries a line break of its own: CR and LF become
// blanks, so no value can add header lines.
std::string HeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The value octet of a one-octet field of the PDU; 0 when absent.
uint8_t FieldOctet(std::span<const uint8_t> pdu, uint8_t field) {
  std::vector<uint8_t> out;
  if (!FindMmsHeader(pdu, field, out, 16) || out.size() < 2) return 0;
  return out[1];
}

// A recipient in the form of the mail's headers.
std::string HeaderAddress(std::string_view address, const Mm4Settings& s) {
  if (s.generic && !HasAt(address)) return Mm4MailForm(address, s.peer_domain());
  return Mm4PlmnForm(address);
}

// One address-list header ("To: a,\r\n b\r\n"); empty for no addresses.
std::string AddressHeader(std::string_view name, const std::vector<std::string>& addresses,
                          const Mm4Settings& s) {
  if (addresses.empty()) return "";
  std::string h = std::string(name) + ": ";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) h += ",\r\n ";
    h += HeaderValue(HeaderAddress(addresses[i], s));
  }
  return h + "\r\n";
}

std::string ExtraHeaderLine(const Mm4Settings& s) {
  return s.extra_header.empty() ? "" : s.extra_header + "\r\n";
}

}  // namespace

Mm4Settings ReadMm4Settings(const VaspRouteSettings& route) {
  Mm4Settings s;
  const std::string& ini = route.ini_path;
  s.version =
      platform::GetProfileString(ini, "VASP", "MM7Version", kMm4DefaultVersion, kMm4VersionMax + 1);
  if (s.version.empty()) s.version = kMm4DefaultVersion;
  s.generic = platform::EqualsNoCase(platform::GetProfileString(ini, "VASP", "MessageFormat", ""),
                                     "Generic");
  s.request_ack = IsTrueSetting(platform::GetProfileString(ini, "VASP", "RequestAck", "No"));
  s.local_domain = GetDomainName();
  s.originator_system =
      platform::GetProfileString(ini, "VASP", "MMSOriginatorSystem", "", kMm4OriginatorMax + 1);
  if (s.originator_system.empty()) {
    s.originator_system = RelayIniString("PLENKO", "SystemUser1", kMm4DefaultSystemUser, 250);
  }
  if (s.originator_system.empty()) s.originator_system = kMm4DefaultSystemUser;
  if (!HasAt(s.originator_system)) s.originator_system += "@" + s.local_domain;
  s.domain = route.domain;
  s.extra_header = UnescapeLineBreaks(platform::GetProfileString(ini, "VASP", "ExtraHeader", ""));
  s.support_cc = route.support_cc;
  s.force_bcc = route.force_bcc;
  return s;
}

std::string Mm4MailForm(std::string_view address, std::string_view domain) {
  return std::string(CutAtTypeNoCase(address)) + "@" + std::string(domain);
}

std::string Mm4PlmnForm(std::string_view address) {
  if (HasAt(address) || FindTextNoCase(address, "/TYPE=") != std::string::npos) {
    return std::string(address);
  }
  return std::string(address) + "/TYPE=PLMN";
}

std::string Mm4RcptAddress(std::string_view address, const Mm4Settings& s) {
  if (s.single_mailbox()) return s.domain;
  if (HasAt(address)) return std::string(address);
  const std::string local =
      s.generic ? std::string(CutAtTypeNoCase(address)) : Mm4PlmnForm(address);
  return local + "@" + s.peer_domain();
}

std::optional<std::vector<uint8_t>> WrapMmsContentEntry(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> field;
  if (!FindMmsHeader(pdu, kMmsContentTypeField, field, pdu.size())) return std::nullopt;
  const size_t body = FindMmsBodyOffset(pdu);
  if (body == std::string::npos || body > pdu.size()) return std::nullopt;
  std::vector<uint8_t> entry;
  const size_t type_length = field.size() - 1;
  const size_t data_length = pdu.size() - body;
  EncodeUintvar(static_cast<uint32_t>(type_length), entry);
  EncodeUintvar(static_cast<uint32_t>(data_length), entry);
  entry.insert(entry.end(), field.begin() + 1, field.end());
  entry.insert(entry.end(), pdu.begin() + static_cast<std::ptrdiff_t>(body), pdu.end());
  return entry;
}

std::optional<std::string> BuildMM4ForwardMail(const Mm4ForwardInput& in, const Mm4Settings& s) {
  const bool mm4 = !s.generic;
  std::string h;
  if (mm4) {
    h += "X-Mms-3GPP-MMS-Version: " + HeaderValue(s.version) + "\r\n";
    h += "X-Mms-Message-Type: MM4_forward.REQ\r\n";
    if (in.batch_start != 0) {
      h += StringPrintf("X-Mms-Transaction-ID: \"%s-%zu\"\r\n", HeaderValue(in.message_id).c_str(),
                        in.batch_start);
    } else {
      h += "X-Mms-Transaction-ID: \"" + HeaderValue(in.message_id) + "\"\r\n";
    }
    h += "X-Mms-Message-ID: \"" + HeaderValue(in.message_id) + "\"\r\n";
    h += std::string("X-Mms-Ack-Request: ") + (s.request_ack ? "Yes" : "No") + "\r\n";
    h += "X-Mms-Originator-System: " + HeaderValue(s.originator_system) + "\r\n";
  }
  h += "Message-ID: <" + HeaderValue(in.message_id) + ">\r\n";
  h += "Date: " + FormatRfc822DateRelay() + "\r\n";

  std::string sender = HeaderValue(in.sender);
  if (s.generic && !HasAt(sender) && !sender.empty()) sender = Mm4MailForm(sender, s.local_domain);
  if (!sender.empty()) {
    if (mm4) {
      h += HasAt(sender) ? "Sender: " + sender + "\r\n"
                         : "Sender: " + sender + "@" + s.local_domain + "\r\n";
    }
    h += "From: " + sender + "\r\n";
  }

  std::vector<std::string> to;
  std::vector<std::string> cc;
  for (const std::string& r : in.mm1_recips) {
    if (r.rfind("TO:", 0) == 0) to.push_back(r.substr(3));
    if (r.rfind("CC:", 0) == 0) cc.push_back(r.substr(3));
  }
  for (auto* list : {&to, &cc}) {
    for (std::string& a : *list) {
      const size_t p = a.find_first_not_of(' ');
      a = p == std::string::npos ? "" : a.substr(p);
    }
  }
  if (s.single_mailbox()) {
    h += "To: " + HeaderValue(s.domain) + "\r\n";
  } else if (s.support_cc && !s.force_bcc && !in.mm1_recips.empty()) {
    h += AddressHeader("To", to, s);
    h += AddressHeader("Cc", cc, s);
  } else if (in.route_recipient_count <= kMm4ToListMax && !in.recipients.empty()) {
    h += AddressHeader("To", in.recipients, s);
  } else {
    h += "To: " + sender + "\r\n";
  }

  if (mm4) {
    switch (FieldOctet(in.pdu, 0x8A)) {
      case 0x81:
        h += "X-Mms-Message-Class: Advertisement\r\n";
        break;
      case 0x82:
        h += "X-Mms-Message-Class: Informational\r\n";
        break;
      case 0x83:
        h += "X-Mms-Message-Class: Auto\r\n";
        break;
      default:
        break;
    }
    switch (FieldOctet(in.pdu, 0x8F)) {
      case 0x80:
        h += "X-Mms-Priority: Low\r\n";
        break;
      case 0x81:
        h += "X-Mms-Priority: Normal\r\n";
        break;
      case 0x82:
        h += "X-Mms-Priority: High\r\n";
        break;
      default:
        break;
    }
    switch (FieldOctet(in.pdu, 0x86)) {
      case 0x80:
        h += "X-Mms-Delivery-Report: Yes\r\n";
        break;
      case 0x81:
        h += "X-Mms-Delivery-Report: No\r\n";
        break;
      default:
        break;
    }
    switch (FieldOctet(in.pdu, 0x90)) {
      case 0x80:
        h += "X-Mms-Read-Reply: Yes\r\n";
        break;
      case 0x81:
        h += "X-Mms-Read-Reply: No\r\n";
        break;
      default:
        break;
    }
  }
  h += EncodedMailHeader("Subject", in.subject);
  h += ExtraHeaderLine(s);
  std::fwrite(h.data(), 1, h.size(), stdout);

  const std::optional<std::vector<uint8_t>> entry = WrapMmsContentEntry(in.pdu);
  if (!entry) return std::nullopt;
  const std::optional<MimeEntity> mime = ConvertMMSToMIME(*entry, "");
  if (!mime || mime->content_type.empty()) return std::nullopt;
  return h + "Content-Type: " + mime->content_type + "\r\n" + mime->headers + "\r\n" + mime->body +
         "\r\n";
}

std::string BuildMM4ReportMail(const Mm4ReportInput& in, const Mm4Settings& s) {
  const bool mm4 = !s.generic;
  std::string h;
  if (mm4) {
    h += "X-Mms-3GPP-MMS-Version: " + HeaderValue(s.version) + "\r\n";
    h += in.read_report ? "X-Mms-Message-Type: MM4_read_reply_report.REQ\r\n"
                        : "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
    h += "X-Mms-Transaction-ID: \"" + in.fresh_id + "\"\r\n";
    h += "X-Mms-Message-ID: \"" + HeaderValue(in.message_id) + "\"\r\n";
    h += std::string("X-Mms-Ack-Request: ") + (s.request_ack ? "Yes" : "No") + "\r\n";
    h += "X-Mms-Originator-System: " + HeaderValue(s.originator_system) + "\r\n";
  }
  h += "Message-ID: <" + in.fresh_id + ">\r\n";
  h += "Date: " + FormatRfc822DateRelay() + "\r\n";
  const std::string from = HeaderValue(in.sender_address);
  if (mm4) {
    h += "Sender: " + HeaderValue(s.originator_system) + "\r\n";
    h += "From: " + from + "\r\n";
  } else {
    h += "From: " + (HasAt(from) ? from : Mm4MailForm(from, s.local_domain)) + "\r\n";
  }
  const std::string recipient = HeaderValue(in.recipient);
  h += "To: " + (s.single_mailbox() ? HeaderValue(s.domain) : HeaderAddress(recipient, s)) + "\r\n";

  std::string word;
  if (in.read_report) {
    word = FieldOctet(in.pdu, 0x9B) == 0x81 ? "Deleted without being read" : "Read";
    if (mm4) h += "X-Mms-Read-Status: " + word + "\r\n";
  } else {
    switch (FieldOctet(in.pdu, 0x95)) {
      case 0x80:
        word = "Expired";
        break;
      case 0x81:
        word = "Retrieved";
        break;
      case 0x82:
        word = "Rejected";
        break;
      default:
        word = "Indeterminate";
        break;
    }
    if (mm4) {
      h += "X-Mms-MM-Status-Code: " + word + "\r\n";
      h += "X-Mms-Status-text: " + word + "\r\n";
    }
  }
  std::vector<uint8_t> subject;
  if (FindMmsHeader(in.pdu, 0x96, subject, 4096) && subject.size() > 2) {
    h += EncodedMailHeader("Subject", GetVaspSubject(in.pdu));
  }
  h += "\r\n";
  h += ExtraHeaderLine(s);
  if (in.read_report) {
    h += "MMS message was " + word + " by recipient\r\n";
  } else if (word == "Retrieved") {
    h += "MMS message delivery to " + recipient + " was successful\r\n";
  } else {
    h += "MMS message delivery to " + recipient + " FAILED\r\n";
  }
  return h;
}

Mm4Outcome RunMm4Transaction(const Mm4Transaction& t) {
  Mm4Outcome outcome;
  std::string host = t.server;
  const size_t cut = host.find_first_of("/\\");
  if (cut != std::string::npos) host.resize(cut);
  uint16_t port = 0;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = static_cast<uint16_t>(std::strtoul(host.c_str() + colon + 1, nullptr, 10));
    host.resize(colon);
  }
  if (port == 0) port = kMm4DefaultPort;

  std::optional<platform::Socket> socket = InetServerConnect(host, port, GetBindAddressTextRelay());
  if (!socket) {
    outcome.reply = StringPrintf("mm4 - unable to connect to server %s", t.server.c_str());
    Log(outcome.reply);
    return outcome;
  }
  Connection connection = Connection::Borrow(socket->fd());
  std::string reply;
  // One step: the command (none for the greeting) and its reply. A refusal
  // of a refusable step ends the transaction as refused.
  auto step = [&](const std::string* command, int seconds, bool refusable, bool secret = false) {
    if (command &&
        !(secret ? SendSecretCommand(connection, *command) : SendCommand(connection, *command))) {
      outcome.reply = "mm4 - error sending command";
      return false;
    }
    reply.clear();
    const bool ok = WaitForResponseSMTP(connection, reply, seconds);
    Log(reply);
    if (ok) return true;
    outcome.reply = reply;
    if (refusable && !reply.empty() && reply[0] == '5') outcome.result = Mm4Result::kRefused;
    return false;
  };
  auto command = [&](const std::string& text, bool refusable = false) {
    return step(&text, kMm4ReplySeconds, refusable);
  };

  if (!step(nullptr, kMm4GreetingSeconds, false)) return outcome;
  if (!command("HELO " + GetOwnHostName())) return outcome;
  if (!t.user_name.empty()) {
    const std::string password = EncodeBase64String(t.password);
    if (!command("AUTH LOGIN") || !command(EncodeBase64String(t.user_name)) ||
        !step(&password, kMm4ReplySeconds, false, true)) {
      return outcome;
    }
  }
  if (!command("MAIL FROM:<" + t.mail_from + ">", true)) return outcome;
  for (const std::string& r : t.rcpt_to) {
    if (!command("RCPT TO:<" + r + ">", true)) {
      if (outcome.result == Mm4Result::kRefused) Log("Recipient rejected");
      return outcome;
    }
  }
  if (!command("DATA", true)) return outcome;
  if (!SendData(connection, SmtpDataText(t.mail, false))) {
    outcome.reply = "mm4 - error sending mail";
    return outcome;
  }
  if (!command("\r\n.", true)) return outcome;
  outcome.result = Mm4Result::kAccepted;
  outcome.reply = reply;
  if (SendCommand(connection, "QUIT") && t.report) {
    std::string bye;
    WaitForResponseSMTP(connection, bye, kMm4QuitSeconds);
  }
  connection.Close();
  CloseSocketGracefully(socket->Release(), &Relay().stop);
  return outcome;
}

void SendMM4Batch(VaspBatch& batch) {
  ClaimedVaspEntry& entry = batch.entry;
  const Mm4Settings s = ReadMm4Settings(batch.settings);
  const bool report = IsMmsReportType(entry.message_type);
  if (batch.first >= entry.recipients.size()) return;
  const size_t last = std::min(batch.last, entry.recipients.size() - 1);

  Mm4Transaction t;
  t.server = batch.settings.server;
  t.user_name = batch.settings.user_name;
  t.password = batch.settings.password;
  t.report = report;
  std::string subject;
  if (report) {
    if (batch.settings.disable_delivery_report) {
      VaspReportDropped(batch, batch.first);
      return;
    }
    Mm4ReportInput in;
    in.pdu = entry.message;
    in.message_id = entry.message_id;
    in.sender_address = entry.sender_address;
    in.recipient = entry.recipients[batch.first];
    in.read_report = entry.message_type != kMmsTypeDeliveryInd;
    const uint32_t a = NextMessageIdRelay();
    const uint32_t b = NextMessageIdRelay();
    in.fresh_id = StringPrintf("%08X.%08X@%s", a, b, GetOwnHostName().c_str());
    t.mail = BuildMM4ReportMail(in, s);
    t.mail_from = s.originator_system;
    t.rcpt_to.push_back(Mm4RcptAddress(in.recipient, s));
  } else {
    Mm4ForwardInput in;
    in.pdu = entry.message;
    in.message_id = entry.message_id;
    in.batch_start = batch.first;
    in.sender = batch.sender;
    in.recipients.assign(entry.recipients.begin() + static_cast<std::ptrdiff_t>(batch.first),
                         entry.recipients.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    in.route_recipient_count = entry.recipients.size();
    in.mm1_recips = entry.mm1_recips;
    subject = GetVaspSubject(entry.message);
    if (batch.settings.force_sender_address && batch.settings.embed_sender_address) {
      EmbedSenderAddress(batch.sender, subject);
    }
    in.subject = subject;
    std::optional<std::string> mail = BuildMM4ForwardMail(in, s);
    if (!mail) {
      VaspContentUnreadable(batch, "mm4 - error decoding message");
      return;
    }
    t.mail = std::move(*mail);
    std::string from = batch.sender;
    if (s.generic) from = std::string(CutAtTypeNoCase(from));
    t.mail_from = from.empty() ? "" : HasAt(from) ? from : from + "@" + s.local_domain;
    for (const std::string& r : in.recipients) t.rcpt_to.push_back(Mm4RcptAddress(r, s));
  }

  const Mm4Outcome outcome = RunMm4Transaction(t);
  const uint32_t size = static_cast<uint32_t>(t.mail.size());
  switch (outcome.result) {
    case Mm4Result::kAccepted:
      if (report) {
        VaspReportSent(batch, batch.first, size);
      } else {
        for (size_t i = batch.first; i <= last; ++i) VaspRecipientSent(batch, i, size);
      }
      break;
    case Mm4Result::kRefused:
      if (report) {
        VaspReportDropped(batch, batch.first);
      } else {
        for (size_t i = batch.first; i <= last; ++i) {
          VaspRecipientRejected(batch, i, size, subject, outcome.reply);
        }
      }
      break;
    case Mm4Result::kRetry:
      VaspMarkRetry(batch, outcome.reply);
      break;
  }
}

}  // namespace gw
