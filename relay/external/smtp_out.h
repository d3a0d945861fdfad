// Outgoing mail: every mail the relay sends waits as a .RFC file in
// PLENKOOUT (a header block, an empty line and the body). ThreadRouteSMTPOut
// works out each file's envelope recipients, keeps them in a companion .INI
// file beside it ([Recipients] RecipN, [Routing] retry state), and delivers
// the file to each recipient over its own SMTP connection: through the
// configured relay host (optionally with AUTH LOGIN), through the relay's own
// SMTP server for a gateway account at the relay's domain, or straight to the
// mail exchangers of the recipient's domain. Temporary failures are retried
// after RetryCount minutes (at most 15); a permanent refusal, or any failure
// after a day and more than ten passes, drops the recipient and tells a
// relay-user originator through an error mail in PLENKOIN.
//
// Envelope lines of a queue file, never sent on: "X-PLENKOSMTP-RCPT-TO:" (a
// recipient each) and "X-PLENKOSMTP-MAIL-FROM:" (the MAIL FROM address in
// place of Sender/From; "<>" for the null sender of a delivery status
// notification).
//
// WaitForResponseSMTP and InetServerConnect are shared with the relay's other
// protocol clients.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net_connection.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "relay/delivery/email_handoff.h"

namespace gw {

// Spool directories in the program directory: outgoing mail waits in
// kMailOutDirectory (PLENKOOUT), received mail in kMailInDirectory.
inline constexpr const char* kMailInDirectory = "PLENKOIN";

// A reply is read up to this many bytes.
inline constexpr size_t kSmtpReplyMax = 1048576;
// The header block of a queued mail is read up to this many bytes.
inline constexpr size_t kMailHeaderBlockMax = 1048576;
inline constexpr size_t kMailSubjectMax = 250;
inline constexpr size_t kMailRouteHostMax = 100;
inline constexpr size_t kMailDomainMax = 500;
inline constexpr size_t kMailOriginatorMax = 500;
// The [Recipients] section is read up to this size.
inline constexpr size_t kRecipientSectionMax = 256 * 1024;
// Waits of the dialogue, in seconds.
inline constexpr int kSmtpReplySeconds = 120;
inline constexpr int kSmtpRelayGreetingSeconds = 300;
inline constexpr int kSmtpQuitSeconds = 10;
// Connects give up after this long.
inline constexpr int kSmtpConnectTimeoutMs = 30000;
// The pause between passes over the queue.
inline constexpr int kMailQueuePassMs = 5000;
// Retry rules: the pause is RetryCount minutes up to this many...
inline constexpr int kRetryPauseMaxMinutes = 15;
// ...and a file whose first failed pass is this old, after more than
// kExpiryRetryCount passes, drops every recipient that fails again.
inline constexpr int kExpiryMinutes = 1440;
inline constexpr int kExpiryRetryCount = 10;

// Reads one SMTP reply (every line of a multi-line reply) into reply: true
// when a complete reply arrived whose code begins with '2', '3' or '0'. The
// reply is complete at the first line ending in a line feed that begins with
// three digits and a blank, and that line decides. Gives up after
// timeout_seconds without data, when the peer closes, at kSmtpReplyMax bytes
// or when stop (default: the relay's stop flag) is set. NUL bytes are turned
// into blanks.
bool WaitForResponseSMTP(Connection& connection, std::string& reply, int timeout_seconds,
                         const std::atomic<bool>* stop = nullptr);
// The decision of a reply text as WaitForResponseSMTP makes it; nullopt while
// the text holds no complete reply.
std::optional<bool> SmtpReplyDecision(std::string_view text);

// Connects to host:port (a dotted address as it stands, a name through its
// addresses, starting at a rotating one), bound to local_address when it is
// not empty; logs "Connected to %s (%s:%d)". nullopt on failure.
std::optional<platform::Socket> InetServerConnect(std::string_view host, uint16_t port,
                                                  std::string_view local_address = {},
                                                  int timeout_ms = kSmtpConnectTimeoutMs);

// ---- The queue file and its companion ----

// The header lines of a queued mail, from its start up to the first empty
// line (at most kMailHeaderBlockMax bytes). CR LF, a lone LF and a lone CR
// each end a line, as they do in the DATA that SmtpDataEncoder makes of the
// file, and a line is never cut: what is one line here is one line on the
// wire.
std::vector<std::string> ReadMailHeaderLines(int fd);

// Whether the address is a mailbox a mail host takes as the path of MAIL
// FROM: a local part (atoms of the characters an address may hold, joined by
// single dots, or a quoted string of printable characters), '@' and a domain
// (labels of letters, digits and inner hyphens, joined by dots, or an
// address literal in brackets). "VASP:acme@relay.test" (an unquoted ':'),
// "@relay.test" (no local part) and an address with bytes beyond ASCII are
// not.
bool IsSmtpMailbox(std::string_view address);

// The header fields a delivery needs, read up to the first empty line.
struct MailQueueHeader {
  std::string sender;      // bare address of "Sender:"
  std::string from;        // bare address of "From:"
  std::string subject;     // up to 250 characters
  std::string route_host;  // the relay host of "X-PLENKO-MM4-Route-Info:"
  // The bare address of "X-PLENKOSMTP-MAIL-FROM:" when the file names its
  // envelope sender (empty for the null sender "<>" of a delivery status
  // notification).
  std::optional<std::string> envelope_sender;
  // "X-PLENKO-Report-To:": the sender of the MMS the mail carries, as the
  // relay knows it (a phone number, "VASP:" and an account...), who is told
  // by a delivery report when the mail is refused for good; empty when the
  // file names none.
  std::string report_to;
  // "X-PLENKO-Report-Submitter:": the VASP account whose message it is, to
  // whom that report goes whatever report_to says; empty for others.
  std::string report_submitter;
  std::string message_id;        // bare address of "Message-ID:"
  bool delivery_report = false;  // "X-Mms-Delivery-Report:" holds a true value
  // The originator: Sender, else From.
  const std::string& originator() const { return sender.empty() ? from : sender; }
  // Whom a failure of the mail is told to: the envelope sender when named
  // (nobody for the null sender), else the originator.
  const std::string& failure_address() const {
    return envelope_sender ? *envelope_sender : originator();
  }
  // The MAIL FROM address: the envelope sender when named, else the
  // originator. An address that names no mailbox (a message without a
  // sender has "@domain", a VASP's message without one its account
  // "VASP:name@domain"), which mail hosts refuse, goes out as the null path
  // "<>": its failures are told by the relay itself (WriteMailErrorNotice,
  // the delivery report), never by a bounce.
  std::string return_path() const {
    const std::string& path = failure_address();
    return IsSmtpMailbox(path) ? path : std::string();
  }
};
// Reads the header block (ReadMailHeaderLines).
MailQueueHeader ReadMailQueueHeader(int fd);
// The envelope recipients of a queued mail (ReadMailHeaderLines): the
// "X-PLENKOSMTP-RCPT-TO:" lines, or when there are none the bare addresses of
// the To:, Cc: and Bcc: lines (continuation lines after a trailing comma
// included).
std::vector<std::string> ReadEnvelopeRecipients(int fd);

// The companion state file of a queue file (same base name, ".INI").
std::string CompanionIniPath(const std::string& rfc_path);

// The retry gate of one file: whether it is tried in this pass, and whether
// it has expired (every failure drops its recipient).
struct RetryDecision {
  bool try_now = true;
  bool expired = false;
};
RetryDecision CheckRetryGate(long retry_count, std::string_view last_retry_time,
                             std::string_view first_attempt_time, platform::SystemTime now);

// ---- The DATA of a transaction ----

// Turns a mail text into the DATA of an SMTP transaction, chunk by chunk:
// every line end becomes CR LF (a lone LF or CR too, so no server can find
// an end of data the relay did not mean), and a line that begins with "."
// gets a second one. With drop_envelope_lines, the header block loses its
// "Bcc:" lines and the relay's own "X-PLENKO" lines (envelope recipients,
// routing) together with their continuation lines: they are not for the
// recipients' eyes.
class SmtpDataEncoder {
 public:
  explicit SmtpDataEncoder(bool drop_envelope_lines) : drop_(drop_envelope_lines) {}
  // Appends the DATA form of the next bytes of the text to out.
  void Feed(std::string_view chunk, std::string& out);
  // Appends what is still held back at the end of the text (no line end is
  // added: the end-of-data sequence supplies it).
  void Finish(std::string& out);

 private:
  void AddChar(char c, std::string& out);
  void EndLine(std::string& out);
  void Decide(std::string& out);

  const bool drop_;
  bool header_ = true;
  bool pending_cr_ = false;
  bool decided_ = false;
  bool dropping_ = false;
  size_t line_length_ = 0;
  std::string prefix_;  // the start of a header line not yet decided
};
// The whole text through one encoder.
std::string SmtpDataText(std::string_view text, bool drop_envelope_lines);
// Sends the file from its start through one encoder (DATA of SMTP, or the
// lines of a POP3 answer, which are stuffed alike), without the end
// sequence; false after a failed read or send.
bool SendFileAsMailData(Connection& connection, int fd, bool drop_envelope_lines);

// ---- Delivery ----

enum class SmtpOutcome { kDelivered, kTemporary, kPermanent };

// How the queue reaches its peers; the defaults are the relay's own.
struct SmtpOutOptions {
  std::string directory;  // with a final '/'; empty: PLENKOOUT in the program directory
  const std::atomic<bool>* stop = nullptr;  // null: the relay's stop flag
  std::vector<std::string> dns_servers;     // empty: GetDNSServerList
  uint16_t dns_port = 53;
  uint16_t mx_port = 25;  // port of mail exchangers and of direct connections
};

// Whether the recipient is a gateway account with the SMTP right at the
// relay's own mail domain (its mail then goes to the relay's SMTP server).
bool IsLocalMailAccount(std::string_view recipient);

// One delivery of the open queue file (read from its start) to one recipient.
// refusal, when given, gets the reply that refused the mail (kPermanent).
SmtpOutcome DeliverMailToRecipient(int fd, const MailQueueHeader& header,
                                   std::string_view recipient, const SmtpOutOptions& options,
                                   std::string* refusal = nullptr);

// Sends the mail file at path to one recipient now, the way a queue pass
// does (relay host, the relay's own server for a local gateway account, or
// the recipient domain's mail exchangers). For outbound routes that deliver
// by SMTP; the file is read, never changed or removed.
SmtpOutcome SendMailFileNow(const std::string& path, std::string_view recipient);

// Writes the error mail for a dropped recipient into PLENKOIN when the
// originator is a relay user (by alias, or by phone number). True when one
// was written.
bool WriteMailErrorNotice(const MailQueueHeader& header, std::string_view recipient);

// A recipient dropped from the queue file file_name (size bytes): refused
// for good (reason: the refusing reply), or failing still once the file
// expired. Written to the traffic log ("MMSOUT", "SMTP", the originator,
// the recipient, "FAILED", the file, the size) and the debug log; the
// sender is told: a relay user by the error mail, else the file's
// report-to sender by a delivery report ("Rejected", the reason) when the
// mail was refused, or expired with a delivery report asked for (a VASP
// account only when it asked for one, WriteDeliveryReportMessage).
void ReportDroppedMailRecipient(const MailQueueHeader& header, std::string_view recipient,
                                std::string_view file_name, uint64_t size, bool refused,
                                std::string_view reason);

// One pass over the queue directory (steps of ThreadRouteSMTPOut).
void ProcessMailOutQueue(const SmtpOutOptions& options);

// Thread procedure: a pass every 5 seconds until the relay stops.
void ThreadRouteSMTPOut();

}  // namespace gw
