// The MM4 client: an outbound route with Protocol "MM4" hands its queued
// messages to another MMS relay as Internet mail, one SMTP transaction per
// batch. A message goes out as MM4_forward.REQ, a delivery report as
// MM4_delivery_report.REQ and a read report as MM4_read_reply_report.REQ;
// with MessageFormat "Generic" the same mails go as plain Internet mail
// without the X-Mms headers and with phone numbers turned into mail
// addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/external/vasp_queue.h"

namespace gw {

// Default X-Mms-3GPP-MMS-Version and originator system.
inline constexpr const char* kMm4DefaultVersion = "5.3.0";
inline constexpr const char* kMm4DefaultSystemUser = "system-user";
inline constexpr uint16_t kMm4DefaultPort = 25;
// Waits of the SMTP dialogue, in seconds.
inline constexpr int kMm4GreetingSeconds = 300;
inline constexpr int kMm4ReplySeconds = 120;
inline constexpr int kMm4QuitSeconds = 10;
// Longest MM7Version and MMSOriginatorSystem values kept.
inline constexpr size_t kMm4VersionMax = 249;
inline constexpr size_t kMm4OriginatorMax = 249;
// With more route recipients than this the To header shows the sender.
inline constexpr size_t kMm4ToListMax = 10;

// The MM4 settings of a route ([VASP] of its VASP.INI) with the relay's
// domain.
struct Mm4Settings {
  std::string version = kMm4DefaultVersion;  // MM7Version
  bool generic = false;                      // MessageFormat "Generic"
  bool request_ack = false;                  // RequestAck
  std::string originator_system;             // MMSOriginatorSystem, with "@domain"
  std::string domain;                        // Domain
  std::string extra_header;                  // ExtraHeader, line breaks restored
  std::string local_domain;                  // [PLENKO] DomainName
  bool support_cc = true;                    // SupportCC
  bool force_bcc = false;                    // ForceBCC
  // The peer's domain: Domain, else the local domain.
  const std::string& peer_domain() const { return domain.empty() ? local_domain : domain; }
  // Domain names one mailbox that receives everything.
  bool single_mailbox() const { return domain.find('@') != std::string::npos; }
};
Mm4Settings ReadMm4Settings(const VaspRouteSettings& route);

// A phone address as a mail address: cut at "/TYPE=", "@" and the domain.
std::string Mm4MailForm(std::string_view address, std::string_view domain);
// A phone address in MM4 form: "/TYPE=PLMN" appended when it holds neither
// an at sign nor "/TYPE=".
std::string Mm4PlmnForm(std::string_view address);
// The RCPT TO address of a recipient.
std::string Mm4RcptAddress(std::string_view address, const Mm4Settings& s);

// What a forward mail needs of the queued message and the batch.
struct Mm4ForwardInput {
  std::span<const uint8_t> pdu;
  std::string message_id;               // the entry's MessageID
  size_t batch_start = 0;               // index of the batch's first recipient
  std::string sender;                   // toward the route
  std::vector<std::string> recipients;  // the batch's
  size_t route_recipient_count = 0;     // the entry's recipients for this route
  std::vector<std::string> mm1_recips;  // "TO:a", "CC:a", "BCC:a" of the PDU
  std::string subject;                  // as the rule gives it (UTF-8)
};
// The whole MM4_forward.REQ mail (header block and content); nullopt when
// the content cannot be converted.
std::optional<std::string> BuildMM4ForwardMail(const Mm4ForwardInput& in, const Mm4Settings& s);

// What a report mail needs.
struct Mm4ReportInput {
  std::span<const uint8_t> pdu;
  std::string message_id;      // the entry's MessageID
  std::string sender_address;  // the entry's SenderAddress
  std::string recipient;       // the batch's first recipient
  bool read_report = false;
  std::string fresh_id;  // "%08X.%08X@host"
};
std::string BuildMM4ReportMail(const Mm4ReportInput& in, const Mm4Settings& s);

// The WSP multipart entry of a PDU's content: uintvar length of the
// Content-Type value, uintvar length of the body, the value and the body.
// nullopt when the PDU has no Content-Type field.
std::optional<std::vector<uint8_t>> WrapMmsContentEntry(std::span<const uint8_t> pdu);

// One SMTP transaction.
struct Mm4Transaction {
  std::string server;  // host[:port], a path after '/' or '\' ignored
  std::string user_name;
  std::string password;
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string mail;
  bool report = false;  // the QUIT reply is read
};
enum class Mm4Result {
  kAccepted,  // every step accepted
  kRefused,   // a 5xx reply to MAIL FROM, RCPT TO, DATA or the end of data
  kRetry,     // anything else that failed
};
struct Mm4Outcome {
  Mm4Result result = Mm4Result::kRetry;
  std::string reply;  // the reply (or log text) that decided
};
Mm4Outcome RunMm4Transaction(const Mm4Transaction& t);

// The client entry of the VASP queue worker for one batch.
void SendMM4Batch(VaspBatch& batch);

}  // namespace gw
