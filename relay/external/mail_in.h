// The inbound mail worker. Every mail the SMTP server accepted, and every
// notice other parts of the relay drop beside them, waits as a .RFC file in
// PLENKOIN (relay lines such as "X-PLENKO-RCPT-TO:", then the RFC 822 mail).
// ThreadRouteSMTPIn takes the files one by one and serves the recipient
// classes: MMS recipients get an MMS composed from the mail (or the MMS file
// attached to it) through DeliverMMSMessage, SMS recipients the mail's text
// as SMS, gateway accounts a copy in USERS/<account>/MMSQ/ for the POP3
// server, remote addresses a forwarded copy in PLENKOOUT. MM4 messages may
// ask for an acknowledgement, which goes back through PLENKOOUT.
//
// A mail file is read as it stands: the SMTP server stored the message
// without its client's transparency dots, and the other writers never had
// any.
//
// A mail whose MMS cannot be made goes, after its last attempt, to
// PLENKOIN/ERROR, and its envelope sender (the MAIL FROM of the SMTP server's
// Received line) is sent a delivery status notification through PLENKOOUT,
// unless that sender is no mail address (the null sender "<>"), the mail is
// itself a report, or an MM4 acknowledgement already tells of the failure.
//
// The worker also learns the display names of the people gateway accounts
// write to, in the account's EMNAME index (USERS/<account>/EMNAME.K2I/.K2A),
// so that mail and text messages from them can be shown with a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

inline constexpr size_t kEmNameRecordLength = 512;
inline constexpr size_t kEmNameAddressMax = 255;
inline constexpr size_t kEmNameDisplayMax = 254;
inline constexpr int kComposerWaitMs = 300000;
inline constexpr int kMailInPassMs = 5000;
// The subject kept of an inbound mail (the text of a mail without a part an
// MMS can carry), in bytes of UTF-8.
inline constexpr size_t kMailSubjectTextMax = 49;
// Passes a mail is tried in while its MMS cannot be made (its header file
// not created, the composer not started or leaving no message, the message
// not readable); then the mail goes to PLENKOIN/ERROR with the failure
// logged. Its other steps (SMS, mailbox copies, forwards) run once.
inline constexpr uint32_t kMailComposeAttempts = 3;
inline constexpr const char* kMailErrorDirectory = "ERROR";
// Beside a mail that stays for a later pass, PLENKOIN/<name>.STA records the
// steps done and the attempts made, the store path of a message stored
// whose delivery is not recorded yet, and the kept names of the
// notifications of a delivery recorded and not yet named ([Notices]).
inline constexpr const char* kMailProgressExtension = ".STA";
inline constexpr size_t kMailInListMax = 200101;

// Stores the display name for the correspondent's address in the account's
// index (created on first use); true when the record was stored.
bool StoreEMailDisplayName(std::string_view account, std::string_view address,
                           std::string_view display_name);
// The display name known for the address; false when none is (also when the
// account has no index).
bool FindEMailDisplayName(std::string_view account, std::string_view address,
                          std::string& display_name);

// Copies from the source's current position to its end into the target at
// its current position, then cuts the target there; false on a failed read
// or write.
bool CopyFileDataRelay(int source_fd, int target_fd);

// The header block of an inbound mail as the worker reads it.
struct InboundMail {
  std::vector<std::string> mms;      // "number/TYPE=PLMN", "number/TYPE=WAPP", routed forms
  std::vector<std::string> sms;      // numbers
  std::vector<std::string> mailbox;  // gateway accounts
  std::vector<std::string> remote;   // addresses
  std::string sender;                // bare From address (or the number at the own domain)
  std::string sender_address;        // bare Sender address
  std::string subject;               // decoded to UTF-8, up to kMailSubjectTextMax bytes
  std::string auth_user;             // gateway account, or "VASP:" and the account
  std::string source;                // X-PLENKO-Received-From
  std::string sender_override;
  std::string message_id;
  std::string transaction_id;
  std::string references;
  std::string status;
  std::string read_status;
  std::string originator_system;
  std::string message_type;
  bool delivery_report = false;  // the mail is a delivery report
  bool read_report = false;      // the mail is a read report
  bool ack_requested = false;
  bool delivery_report_requested = false;
  bool read_reply_requested = false;
  bool disposition_notification = false;
  // The mail came by SMTP (its first line is the SMTP server's Received
  // line), and the bare address of that line's MAIL FROM text (empty for the
  // null sender "<>").
  bool from_smtp = false;
  std::string envelope_sender;
  // Display names learnt from To:, Cc: and Bcc: (address, name).
  std::vector<std::pair<std::string, std::string>> correspondents;

  bool FromVasp() const;
  bool FromGatewayAccount() const;
};

// Reads the header block of an inbound mail file (its whole text).
InboundMail ReadInboundMailHeader(std::string_view text);
// The bare address of the MAIL FROM text in the SMTP server's Received line
// ("Received: from <helo> [<peer>] (<mail from>) by <host>; <date>"); nullopt
// for any other line.
std::optional<std::string> ReceivedLineMailFrom(std::string_view line);

// The header lines of the mail for a gateway account's mailbox copy (the
// relay's own lines kept; a From: line given the name known for its address
// when it has none), each ended by CR LF, up to and including the empty line.
std::string MailboxCopyHeader(std::string_view text, std::string_view account);
// The file forwarded to remote addresses: one "X-PLENKOSMTP-RCPT-TO:" line
// per address, then the mail without its "X-PLENKO" lines.
std::string RemoteForwardText(std::string_view text, const std::vector<std::string>& remote);

// The delivery status notification (RFC 3464) that tells envelope_sender
// that the mail text could not reach the failed recipients (class entries of
// its "X-PLENKO-RCPT-TO:" lines), as a PLENKOOUT file: a multipart/report
// with a readable part, the message/delivery-status part and the mail's
// header lines, sent with the null envelope sender so that nobody answers it.
// why: what kept the mail from them, after "Your message could not be
// delivered to the recipients below: ".
inline constexpr std::string_view kNoticeNoMms =
    "the relay could not turn it into a message for their phones.";
inline constexpr std::string_view kNoticeSmsNotPaid =
    "the relay could not send it to their phones as SMS (no credit or quota left to pay for "
    "it, or it could not be queued).";
inline constexpr std::string_view kNoticeMmsRefused =
    "the relay did not accept the message made of it for their phones.";
// Why for a mail of more parts than one message holds (kMaxMessageParts).
std::string TooManyPartsNotice();
std::string FormatMailFailureNotice(std::string_view text, std::string_view envelope_sender,
                                    const std::vector<std::string>& failed,
                                    std::string_view why = kNoticeNoMms);

// Processes one inbound mail file; false when it must stay for a later pass
// (it is then tried again, up to kMailComposeAttempts passes in all).
bool ProcessInboundMailFile(const std::string& path);
// At the relay's start, before the worker and the housekeeping run: takes
// back what a run that ended (a kill) left half done in PLENKOIN. The
// temporary files of writers that ended are removed; a mail whose record
// names a message it began to store (StorePath) without recording the
// delivery has that message and its status file removed (nobody was told
// of it; the next pass stores and notifies once); a record of a delivery
// whose notifications are still kept has them named (FinishKeptQueueFiles:
// the phone is told once, whole); a record whose mail is gone is removed;
// the working files in PLENKOIN/DECODE are removed. Runs before the kept
// files no record claims are taken back (TakeBackUnfinishedSegmentFiles).
void RecoverMailInQueue();
// One pass over PLENKOIN.
void ProcessMailInQueue();
// Thread procedure: a pass every 5 seconds until the relay stops.
void ThreadRouteSMTPIn();

}  // namespace gw
