// The relay's message store and the notification of phones.
//
// StoredMms: <data dir><store path>.MMS, an m-retrieve-conf header block
// followed by the body of the submitted PDU, with its status file
// (relay/core/message_status.h) beside it. Each phone recipient is told by an
// m-notification-ind inside a connectionless WSP push, handed on as push text
// (upper-case hexadecimal) by the first channel that applies:
//   OUTPPGQ/XXXXXXXX.req    the push proxy gateway queue ([WAPPPG] URL set)
//   IPNOTIFY/XXXXXXXX.ipn   the IP notification queue ([IPNotify] <number>)
//   the gateway's queue     binary SMS (relay form of the SMS queue file), one
//                           file, or one "SAR-" file per segment
//
// The store's crash rules (the spool's own, core/spool.h, hold for the
// queue files among these):
//  1. Every new file of the store (the stored message, its status file, a
//     mail file of PLENKOIN or PLENKOOUT) is written whole without a name,
//     its data synced, and only then named; so is the status file that a
//     delivery rewrites (under a hidden name, then renamed over the old
//     one). A name that a crash or a power loss leaves leads to the whole
//     file, never to an empty one. Later changes of a status file (a
//     recipient marked Delivered, a read report, the [SMSConversion]
//     section...) are written the same way, the new file's data synced
//     before it is renamed over the old one; the directory is not synced
//     for them, the name being there already: a power loss may take back
//     the change, never the file (WriteMessageStatusValues).
//  2. A delivery makes the stored message and its status file durable,
//     names included, before the submitter is answered: at the commit of
//     the thread's QueueFileCommitBatch (one for each MM1 submission, one
//     for each mail of the inbound mail worker), or at once without a
//     batch. When they cannot be synced the submission is refused for
//     later ("Message could not be stored"), no notification of it
//     exists, and the stored message and its status file are removed
//     (RemoveStoredMms) as the spool takes back queue files it could not
//     make durable.
//  3. A notification (the gateway's queue, OUTPPGQ, IPNOTIFY) is written
//     during the delivery without a name and named at that commit, after
//     the message it tells of is durable (CreateQueueFileNamedAtCommit,
//     CreateSegmentQueueFiles): no phone is told of a message that a power
//     loss could take away, and no link is woken before. A notification of
//     several SMS reaches the gateway's links whole or not at all: its last
//     segment waits under a naming name until the others are named, and
//     a crash in between leaves segments that the first link to claim one,
//     or the relay's next start, takes back unsent (core/spool.h, segmented
//     messages).
//  4. Between the two, a writer records that the message is kept
//     (QueueFileCommitBatch::KeepBeforeNaming): the inbound mail worker
//     writes the mail's record (PLENKOIN/<name>.STA, synced) there, so that
//     a pass after a crash neither stores the mail's message again nor
//     notifies again. Its notifications are kept files (core/spool.h): each
//     is durable under its kept name before the record, which names them
//     ([Notices]), and is renamed to its own name after it. Before the
//     store it records (synced) the store path the message goes to: a crash
//     after the store and before the kept record leaves a message nobody was
//     told of, which the relay's next start removes with its status file
//     before any worker or retry runs (RecoverMailInQueue), so that the
//     mail's next pass stores it once; the kept files of that pass are
//     taken back unsent. A crash after the kept record leaves notifications
//     kept or named in part: that start names what is still kept
//     (FinishKeptQueueFiles), so the phone is told once, by the whole
//     notification; meanwhile no link sends a segment of it. The temporary
//     files of a record's rewrite, and the working files of the passes
//     (PLENKOIN/DECODE), that a crash left are removed at that start too.
//  5. The mail worker removes a mail only once its steps are recorded, and
//     its record only once the mail's removal is synced: a mail that comes
//     back after a power loss finds its steps done.
// A process that dies leaves named files whole and the files not yet named
// nowhere; a power loss keeps what was synced, and every message answered
// for is there with its status file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms_headers.h"
#include "relay/delivery/deliver_message.h"

namespace gw {

inline constexpr const char* kPpgQueueDirectory = "OUTPPGQ";
inline constexpr const char* kIpNotifyDirectory = "IPNOTIFY";
// Bounds of the built blocks.
inline constexpr size_t kStoredHeaderMax = 2048;
inline constexpr size_t kNotificationMax = 2048;
inline constexpr size_t kPushTextMax = 4096;
inline constexpr size_t kSinglePushSmsMax = 1023;
// The notified size is capped at this while images are converted.
inline constexpr uint32_t kConvertedImageSizeCap = 30704;
// Recipients from this many on leave To and Cc out of the stored message.
inline constexpr int kStoredRecipientFieldLimit = 10;
inline constexpr size_t kStatusSubjectMax = 499;
// UDH of a single push SMS (ports 2948 and 9200) and the head of a
// segment's UDH (ports plus an 8-bit concatenation element).
inline constexpr std::string_view kPushSmsUdh = "0605040B8423F0";
inline constexpr std::string_view kPushSegmentUdhHead = "0B05040B8423F00003";

// ---- Paths and directories ----

// <data dir><store path>.MMS; nullopt for a path that would leave the store.
std::optional<std::string> StoredMmsPath(std::string_view store_path);
// The gateway's queue directory ([GORVAN] QDir, else Q in the program
// directory), with the account as a sub-directory (':', '/', '\' as '-')
// when given; created when missing. Ends in '/'.
std::string GetSMSQueueDir(std::string_view account = {});

// ---- The stored message ----

// Whether the message goes out with local numbers: MSISDNHeaderConvertToLocalNumber
// on, a home country code, the account a home-country number, and every
// entry that is not listed only a "/TYPE=PLMN" home-country number.
bool LocalNumberConversionApplies(const MmsDelivery& delivery);
// The From text of the stored message and of the notifications.
std::string StoredFromText(const MmsDelivery& delivery, bool local_numbers);
// Appends a From field: 0x89, the Value-length (text length + 2: one byte up
// to 30, else 0x1F and a uintvar), 0x80, the text and NUL.
void AppendFromField(std::vector<uint8_t>& out, std::string_view from_text);
// The m-retrieve-conf header block (without the body), at most
// kStoredHeaderMax bytes: the To and Cc fields are left out when the block
// would not fit with them; empty when it does not fit without them either.
std::vector<uint8_t> BuildStoredMmsHeader(const MmsDelivery& delivery, bool local_numbers);
// The body: every byte of the PDU after the value of its Content-Type.
std::span<const uint8_t> MmsBody(std::span<const uint8_t> pdu);
// Writes a stored message's file (header then body) at path, its directory
// made when missing: named only once whole, and with its directory entry on
// stable storage before this returns (synced with the thread's commit batch,
// if it has one). A file of that name (a message number used before) is
// written anew.
bool WriteStoredMms(const std::string& path, std::span<const uint8_t> header,
                    std::span<const uint8_t> body);
// Takes back a stored message that its commit could not make durable (the
// submitter is refused): its file and its status file are removed, so that
// nothing is left to be fetched or notified of later.
void RemoveStoredMms(std::string_view store_path);
// The [Message] Subject: the PDU's subject (an encoded word with a charset),
// or the "Multimedia Message" text.
std::string MessageSubjectForStatus(std::span<const uint8_t> pdu);
// The stored file's size with the ConvertImages and
// MMSNotificationHeaderMaxSize caps.
uint32_t NotifiedMessageSize(uint64_t stored_size);

// ---- The notification ----

// The recipient's MMS version: its relay user record's, else DefaultMMSVersion.
// users: the request's look-up of relay users, when it has one.
uint8_t RecipientMmsVersion(std::string_view normalised_number, RelayUserLookup* users = nullptr);
// "http://host[:WebPort]/" and the store path with ".MMS?id=" and the
// escaped recipient, or the compact form with CompactMMSURL.
std::string BuildContentLocationUrl(std::string_view host_name, std::string_view store_path,
                                    std::string_view recipient);

// Whether the URL is one this relay hands out for its stored messages, so that
// fetching it reaches nothing but the relay's own message store: "http://"
// with the web port, or "https://" with the SSL web port (a port given only
// when it differs from the scheme's own); no user information; the host one
// of the relay's names (HostName, a [HostNameSenderOverride] value,
// IPAddress, 127.0.0.1 or localhost); the path a store path with ".MMS" or a
// compact message name, optionally followed by a query. Bytes at or below
// 0x20 and above 0x7E make any URL foreign.
bool IsOwnStoredMessageUrl(std::string_view url);

struct NotificationFields {
  uint32_t message_number = 0;
  uint8_t version = 0x90;
  std::string_view from;         // From text; "" leaves the field out
  std::span<const uint8_t> pdu;  // Subject (and Message-Class) are copied from it
  // X-Mms-Message-Class value: 0 copies the PDU's field (else Personal 0x80).
  uint8_t message_class = 0;
  uint32_t size = 0;  // notified size
  std::string_view content_location;
};
// The m-notification-ind; empty when it would exceed kNotificationMax bytes.
std::vector<uint8_t> BuildMmsNotificationInd(const NotificationFields& fields);
// The push text of any MMS PDU (notification or report): transaction byte,
// "06", the push headers (Nokia3510Compatible picks the textual content type,
// then "AF84"), the PDU; upper-case hex. Empty for an empty PDU or a text
// longer than kPushTextMax.
std::string BuildMmsPushText(uint8_t transaction_byte, std::span<const uint8_t> pdu);
// Appends the WSP push headers: their length, the content type (hex), then
// [GORVAN] WAPPushInitiatorURI and WAPPushFlag when set.
void BuildPushHeadersRelay(std::string& hex, std::string_view content_type_hex);

// ---- Queue files ----

// Sections and keys of the OUTPPGQ and IPNOTIFY entries.
inline constexpr const char* kPpgSection = "WAPPUSH";
inline constexpr const char* kPpgPhoneNumberKey = "PhoneNumber";
inline constexpr const char* kPpgContentTypeKey = "ContentType";
inline constexpr const char* kPpgApplicationIdKey = "XWapApplicationId";
inline constexpr const char* kPpgDataKey = "Data";
inline constexpr const char* kIpNotifySection = "IPNotify";
inline constexpr const char* kIpNotifyPhoneNumberKey = "PhoneNumber";
inline constexpr const char* kIpNotifyOriginalRecipientKey = "OriginalRecipient";
inline constexpr const char* kIpNotifyPushDataKey = "PushData";
inline constexpr const char* kIpNotifyMessageIdKey = "MessageID";
// The directories, created when missing; end in '/'.
std::string PpgQueueDirectory();
std::string IpNotifyDirectory();

// OUTPPGQ entry ("[WAPPUSH]").
struct PpgQueueEntry {
  std::string phone_number;
  std::string content_type = std::string(kMmsContentType);
  std::string x_wap_application_id = std::string(kMmsApplicationId);  // "" leaves the line out
  std::string data;  // hexadecimal PDU alone (no push wrapping)
};
std::string FormatPpgQueueEntry(const PpgQueueEntry& entry);
std::optional<PpgQueueEntry> ParsePpgQueueEntry(std::string_view text);
// Publishes the entry in OUTPPGQ (created when missing); its path.
std::optional<std::string> WritePpgQueueEntry(const PpgQueueEntry& entry);

// IPNOTIFY entry ("[IPNotify]").
struct IpNotifyEntry {
  std::string phone_number;
  std::string original_recipient;  // the address as given, without suffix
  std::string push_data;           // the whole push text
  std::string message_id;          // the store path
};
std::string FormatIpNotifyEntry(const IpNotifyEntry& entry);
std::optional<IpNotifyEntry> ParseIpNotifyEntry(std::string_view text);
std::optional<std::string> WriteIpNotifyEntry(const IpNotifyEntry& entry);

// One SMS of a push: data and UDH as hexadecimal text.
struct PushSmsSegment {
  std::string data;
  std::string udh;
};
// One SMS (SendLongMessagesAsIs, or at most 266 characters) or segments of
// 256 characters with a concatenation element referenced by the byte. A text
// longer than one SMS carries (kSinglePushSmsMax) is segmented whatever
// SendLongMessagesAsIs says.
std::vector<PushSmsSegment> SegmentPushText(std::string_view push_text, uint8_t transaction_byte);
// The relay form of the gateway's SMS queue file ("[SMS]" ...), the extra
// parameters as lines (except MMWAPURLOnly= and MMWAPTemplate-..., and any
// that is not "key=value" or would open a section).
std::string FormatRelaySmsQueueFile(std::string_view submitted_by, std::string_view phone_number,
                                    std::string_view sender_override, const PushSmsSegment& sms,
                                    const ExtraParameters* extra);

// ---- The channel ----

struct PushChannelOptions {
  // OUTPPGQ entry: content type, application id ("" leaves it out) and the
  // hexadecimal PDU alone.
  std::string ppg_content_type = std::string(kMmsContentType);
  std::string ppg_application_id = std::string(kMmsApplicationId);
  std::string ppg_data;
  // SMS channel: record [NotifyPDU], [NotifyID] (and [NotifySubmitUser] for a
  // VASP account) in the status file of delivery.store_path.
  bool write_notify_entries = false;
  // IPNOTIFY entry: the push announces delivery.store_path, whose fetch by
  // the recipient ends the repeats. A push that announces no stored message
  // of the recipient (a report) names none and is sent once.
  bool announces_stored_message = true;
  // Bookkeeping of every file written: the traffic-log type and the accounting
  // type in place of "MMSSend" ("" keeps it).
  std::string log_type = "MMSIN";
  std::string accounting_type;
};
// Hands the push text for one phone to the first channel that applies
// (OUTPPGQ when a push proxy URL is set, IPNOTIFY when the number has an
// [IPNotify] address, else the gateway's SMS queue, segmented as needed) and
// books every file written: the normalised number as recipient, the store
// path as path field, the file's name as file field ("" for OUTPPGQ); for an
// "SMS:" account every SMS segment is charged, else only the first file. The
// number of files written (0: the recipient got nothing).
int SendPushThroughChannel(const MmsDelivery& delivery, std::string_view normalised_number,
                           std::string_view recipient_address, uint8_t transaction_byte,
                           std::string_view push_text, const PushChannelOptions& options);

// ---- The step of DeliverMMSMessage ----

// Stores the message and notifies every phone recipient; sets
// delivery.store_failed when the message file cannot be made.
void StoreAndNotifyMms(MmsDelivery& delivery);
// Notifies the phone recipients of a message already stored under
// delivery.store_path whose stored file has stored_size bytes (also used by
// the read-report road).
void NotifyPhoneRecipients(MmsDelivery& delivery, uint64_t stored_size);

}  // namespace gw
