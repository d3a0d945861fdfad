#include "links/queue_file.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/gateway_settings.h"
#include "core/retry.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Walks the lines of a text as the queue-file reader sees them: bytes up to
// 0x20 before a line (blank lines, leading blanks) are skipped, and a line
// runs to the next CR or LF.
class LineWalker {
 public:
  explicit LineWalker(std::string_view text) : text_(text) {}

  bool Next(std::string_view& line) {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= 0x20) ++pos_;
    if (pos_ >= text_.size()) return false;
    size_t end = pos_;
    while (end < text_.size() && !IsLineEnd(text_[end])) ++end;
    line = text_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The value behind prefix when the line starts with it (without regard to
// case), cut to max characters.
bool TakeValue(std::string_view line, std::string_view prefix, size_t max, std::string& out) {
  if (!StartsWithNoCase(line, prefix)) return false;
  std::string_view value = line.substr(prefix.size());
  out.assign(value.substr(0, max));
  return true;
}

uint32_t LeadingDecimal(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

bool HasLineLongerThan(std::string_view text, size_t max) {
  size_t run = 0;
  for (char c : text) {
    if (IsLineEnd(c)) {
      run = 0;
    } else if (++run > max) {
      return true;
    }
  }
  return false;
}

struct FlagKey {
  std::string_view prefix;
  uint32_t bits;
};
constexpr FlagKey kFlagKeys[] = {
    {"ReplyRequested=", kFlagReplyPath},
    {"ReceiptRequested=", kFlagReceiptRequested},
    {"ReceiptFailed=", kFlagIsReceipt | kFlagReceiptFailed},
    {"ReceiptDelivered=", kFlagIsReceipt | kFlagReceiptDelivered},
    {"ReceiptIntransit=", kFlagIsReceipt | kFlagReceiptEnRoute},
    {"NonDelReceiptRequested=", kFlagNonDeliveryReceipt},
};

void ReadSmsKey(std::string_view line, QueuedSms& sms) {
  std::string value;
  if (TakeValue(line, "ModemName=", kModemNameMax, sms.link_name)) return;
  if (TakeValue(line, "PhoneNumber=", kRecipientMax, sms.recipient)) return;
  if (TakeValue(line, "Sender=", kSenderMax, sms.sender)) return;
  if (TakeValue(line, "Data=", std::string::npos, value)) {
    sms.data = UnescapeLineBreaks(value);
    return;
  }
  if (TakeValue(line, "udh=", kUdhMax, sms.udh)) return;
  if (TakeValue(line, "SubmittedBy=", kSubmittedByMax, sms.submitted_by)) return;
  if (TakeValue(line, "SubmitUser=", kSubmitUserMax, sms.submit_user)) return;
  if (TakeValue(line, "ServiceType=", kServiceTypeMax, sms.service_type)) return;
  if (TakeValue(line, "BillingInfo=", kBillingInfoMax, sms.billing_info)) return;
  if (TakeValue(line, "Validity=", kValidityMax, sms.validity)) return;
  if (TakeValue(line, "SMSCRoute=", kSmscRouteMax, sms.smsc_route)) return;
  if (TakeValue(line, "SMPPOptions=", kSmppOptionsMax, sms.smpp_options)) return;
  if (TakeValue(line, "RouteToLocalUser=", kRouteToLocalUserMax, sms.route_to_local_user)) return;
  if (TakeValue(line, "pid=", std::string::npos, value)) {
    sms.pid = static_cast<uint8_t>(ParseHexNumber(value));
    return;
  }
  if (TakeValue(line, "dcs=", std::string::npos, value)) {
    sms.dcs = static_cast<uint8_t>(ParseHexNumber(value));
    return;
  }
  if (TakeValue(line, "binary=", std::string::npos, value)) {
    sms.binary = IsTrueSetting(value);
    return;
  }
  for (const FlagKey& key : kFlagKeys) {
    if (TakeValue(line, key.prefix, std::string::npos, value)) {
      if (IsTrueSetting(value)) sms.flags |= key.bits;
      return;
    }
  }
  TakeValue(line, "ReceiptMessageId=", kReceiptMessageIdMax, sms.receipt_message_id);
}

void ReadErrorDetailKey(std::string_view line, QueuedSms& sms) {
  std::string value;
  if (TakeValue(line, "RetryCount=", std::string::npos, value)) {
    sms.retry_count = LeadingDecimal(value);
  } else if (TakeValue(line, "LastRetryTime=", std::string::npos, value)) {
    sms.last_retry_time = ParseTimestamp(value);
  } else if (TakeValue(line, "FirstAttemptTime=", std::string::npos, value)) {
    sms.first_attempt_time = ParseTimestamp(value);
  }
}

}  // namespace

const char* QueueFileStatusText(QueueFileStatus status) {
  switch (status) {
    case QueueFileStatus::kOk:
      return "ok";
    case QueueFileStatus::kNoSmsSection:
      return "no [SMS] section";
    case QueueFileStatus::kBinary:
      return "binary content";
    case QueueFileStatus::kLineTooLong:
      return "line too long";
    case QueueFileStatus::kTooLarge:
      return "file too large";
    case QueueFileStatus::kReadError:
      return "read error";
  }
  return "unknown";
}

bool IsErrorDetailHeader(std::string_view line) {
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
  return platform::EqualsNoCase(line, kErrorDetailHeader);
}

namespace {

// Checks the text's shape, then reads the keys that follow the first line
// for which is_header holds, up to the next line that starts with '['.
template <typename IsHeader>
QueueFileStatus ParseSection(std::string_view text, QueuedSms& sms, IsHeader&& is_header) {
  sms = QueuedSms{};
  if (text.size() > kMaxQueueFileBytes) return QueueFileStatus::kTooLarge;
  if (text.find('\0') != std::string_view::npos) return QueueFileStatus::kBinary;
  if (HasLineLongerThan(text, kMaxQueueLineBytes)) return QueueFileStatus::kLineTooLong;

  std::string_view line;
  bool found = false;
  LineWalker walker(text);
  while (walker.Next(line)) {
    if (is_header(line)) {
      found = true;
      break;
    }
  }
  if (!found) return QueueFileStatus::kNoSmsSection;
  while (walker.Next(line) && line.front() != '[') ReadSmsKey(line, sms);
  return QueueFileStatus::kOk;
}

}  // namespace

QueueFileStatus ParseSmsInFile(std::string_view text, QueuedSms& sms) {
  return ParseSection(text, sms, [](std::string_view line) {
    return FindTextNoCase(line, "[SMS-IN]") != std::string_view::npos;
  });
}

QueueFileStatus ParseQueueFile(std::string_view text, QueuedSms& sms) {
  QueueFileStatus status = ParseSection(
      text, sms, [](std::string_view line) { return StartsWithNoCase(line, "[SMS]"); });
  if (status != QueueFileStatus::kOk) return status;
  std::string_view line;

  LineWalker details(text);
  while (details.Next(line)) {
    if (!IsErrorDetailHeader(line)) continue;
    while (details.Next(line) && line.front() != '[') ReadErrorDetailKey(line, sms);
    break;
  }
  return QueueFileStatus::kOk;
}

QueueFileStatus ReadQueueFile(const platform::ShareFile& file, QueuedSms& sms, std::string* text) {
  sms = QueuedSms{};
  std::optional<std::string> bytes = file.ReadWhole(kMaxQueueFileBytes);
  if (!bytes) return errno == EFBIG ? QueueFileStatus::kTooLarge : QueueFileStatus::kReadError;
  QueueFileStatus status = ParseQueueFile(*bytes, sms);
  if (text) *text = std::move(*bytes);
  return status;
}

std::string WithoutErrorDetail(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool removing = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    // The line end: CR LF, LF or a lone CR.
    size_t next = end;
    if (next < text.size() && text[next] == '\r') ++next;
    if (next < text.size() && text[next] == '\n') ++next;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view content = line;
    while (!content.empty() && static_cast<unsigned char>(content.front()) <= 0x20) {
      content.remove_prefix(1);
    }
    if (IsErrorDetailHeader(content)) {
      removing = true;
    } else if (removing && !content.empty() && content.front() == '[') {
      removing = false;
    }
    if (!removing) out.append(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

std::string FormatErrorDetail(uint32_t retry_count, const platform::LocalTime& last_retry) {
  return std::string(kErrorDetailHeader) + "\r\nRetryCount=" + std::to_string(retry_count) +
         "\r\nLastRetryTime=" + FormatLocalTimestamp(last_retry) + "\r\n";
}

void WriteReceiptKeys(SpoolText& t, uint32_t flags, std::string_view receipt_message_id) {
  if (flags & kFlagReceiptRequested) t.Key("ReceiptRequested", "Yes");
  if (flags & kFlagNonDeliveryReceipt) t.Key("NonDelReceiptRequested", "Yes");
  if (flags & kFlagIsReceipt) {
    if (flags & kFlagReceiptEnRoute) {
      t.Key("ReceiptIntransit", "Yes");
    } else if (flags & kFlagReceiptFailed) {
      t.Key("ReceiptFailed", "Yes");
    } else {
      t.Key("ReceiptDelivered", "Yes");
    }
    if (!receipt_message_id.empty()) t.Key("ReceiptMessageId", receipt_message_id);
  }
}

bool RewriteQueueFile(platform::ShareFile& file, std::string_view old_text,
                      std::string_view content) {
  size_t same = 0;
  while (same < old_text.size() && same < content.size() && old_text[same] == content[same]) ++same;
  if (!file.Seek(static_cast<int64_t>(same))) return false;
  if (!file.Write(content.substr(same))) return false;
  return file.Truncate(content.size());
}

}  // namespace gw
