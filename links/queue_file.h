// Outbound queue files: the parsed form of one queued message (QueuedSms) and
// the reading and rewriting of the file's text.
//
// A queue file is INI-like text with CR LF line ends: a section [SMS] with the
// message's keys, and, after failed attempts, a section [ErrorDetail] with
// RetryCount and LastRetryTime. Keys are recognised at the start of a line,
// without regard to case; values run to the end of the line and are cut to the
// capacity of their field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/spool.h"
#include "platform/os/clock.h"
#include "platform/os/share_file.h"
#include "smpp/oskelt_api.h"

namespace gw {

// Message flags, one word shared with the SMPP library and the inbound side;
// the library's interface defines the bits.
enum MessageFlag : uint32_t {
  kFlagReplyPath = OSKELT_FLAG_REPLY_PATH,
  kFlagReceiptRequested = OSKELT_FLAG_RECEIPT_REQUESTED,
  kFlagIsReceipt = OSKELT_FLAG_IS_RECEIPT,
  kFlagReceiptDelivered = OSKELT_FLAG_DELIVERED,
  kFlagReceiptEnRoute = OSKELT_FLAG_EN_ROUTE,
  kFlagReceiptFailed = OSKELT_FLAG_FAILED,
  kFlagNonDeliveryReceipt = OSKELT_FLAG_NON_DELIVERY_RECEIPT,
};

// Longest values kept from a queue file (characters). Data is the exception:
// it is read whole (within kMaxQueueLineBytes), so that a message is never
// sent cut as if it were whole; kDataMax is the longest text the writers
// that take messages from clients accept.
inline constexpr size_t kRecipientMax = 149;
inline constexpr size_t kSenderMax = 149;
inline constexpr size_t kDataMax = 8191;
inline constexpr size_t kUdhMax = 499;
inline constexpr size_t kSubmittedByMax = 499;
inline constexpr size_t kSubmitUserMax = 249;
inline constexpr size_t kServiceTypeMax = 99;
inline constexpr size_t kRouteToLocalUserMax = 99;
inline constexpr size_t kSmppOptionsMax = 499;
inline constexpr size_t kSmscRouteMax = 99;
inline constexpr size_t kValidityMax = 49;
inline constexpr size_t kBillingInfoMax = 49;
inline constexpr size_t kReceiptMessageIdMax = 149;
inline constexpr size_t kModemNameMax = 249;

// Files beyond these limits are not queue files a writer of this system makes;
// they are moved aside unread.
inline constexpr size_t kMaxQueueFileBytes = 1024 * 1024;
inline constexpr size_t kMaxQueueLineBytes = 64 * 1024;

inline constexpr std::string_view kErrorDetailHeader = "[ErrorDetail]";

// One queued message as read from its file. Absent keys leave empty texts,
// zero numbers and a zero date (year 0).
struct QueuedSms {
  std::string recipient;  // PhoneNumber
  std::string sender;
  std::string data;  // CR and LF restored from \r and \n
  std::string udh;   // hexadecimal
  std::string submitted_by;
  std::string submit_user;
  std::string service_type;
  std::string route_to_local_user;
  std::string smpp_options;
  std::string smsc_route;
  std::string validity;
  std::string billing_info;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  uint32_t retry_count = 0;
  uint32_t flags = 0;  // MessageFlag bits
  platform::LocalTime last_retry_time{};
  platform::LocalTime first_attempt_time{};
  std::string receipt_message_id;
  std::string link_name;  // ModemName: the link a received message came in on
};

// What reading a queue file found.
enum class QueueFileStatus {
  kOk,            // read (it may still lack a recipient)
  kNoSmsSection,  // no [SMS] line
  kBinary,        // holds NUL bytes: not a text file
  kLineTooLong,   // a line beyond kMaxQueueLineBytes
  kTooLarge,      // more than kMaxQueueFileBytes
  kReadError,
};

// A short English description of a status, for log lines.
const char* QueueFileStatusText(QueueFileStatus status);

// Parses the text of a queue file into sms (cleared first). Lines before
// [SMS] are ignored; the [SMS] keys are read up to the next line that starts
// with '['; the [ErrorDetail] section is looked for anywhere and read the same
// way.
QueueFileStatus ParseQueueFile(std::string_view text, QueuedSms& sms);

// Parses a received message's SMS-IN file the same way: its keys follow the
// first line that contains "[SMS-IN]" (without regard to case).
QueueFileStatus ParseSmsInFile(std::string_view text, QueuedSms& sms);

// Reads the whole claimed file and parses it; text receives the file's bytes
// (for a later rewrite) when given.
QueueFileStatus ReadQueueFile(const platform::ShareFile& file, QueuedSms& sms,
                              std::string* text = nullptr);

// True for a line (without its line end) that is the [ErrorDetail] section
// header: the header alone, in any case, blanks around it ignored.
bool IsErrorDetailHeader(std::string_view line);

// The text without its [ErrorDetail] section(s): from each header line up to
// the next line that starts with '[' (or the end). Every other byte stays,
// including a text that merely contains "[ErrorDetail]" inside a value.
std::string WithoutErrorDetail(std::string_view text);

// The request and receipt keys of a message file, in their order:
// ReceiptRequested=Yes (0x02), NonDelReceiptRequested=Yes (0x40), and for a
// receipt (0x04) ReceiptIntransit, else ReceiptFailed, else ReceiptDelivered,
// then ReceiptMessageId when there is one.
void WriteReceiptKeys(SpoolText& text, uint32_t flags, std::string_view receipt_message_id);

// Writes content over the claimed file's old text, touching only what
// changed, and ends the file there.
bool RewriteQueueFile(platform::ShareFile& file, std::string_view old_text,
                      std::string_view content);
// The section that records a failed attempt:
// "[ErrorDetail]\r\nRetryCount=<n>\r\nLastRetryTime=YYYYMMDDhhmmss\r\n".
std::string FormatErrorDetail(uint32_t retry_count, const platform::LocalTime& last_retry);

}  // namespace gw
