#include "core/mms_fields.h"

#include <cctype>

#include "core/http_server.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using platform::EqualsNoCase;

constexpr std::string_view kXMmsPrefix = "X-Mms-";
constexpr uint8_t kFromAddressToken = 0x80;
constexpr uint8_t kFromInsertToken = 0x81;
constexpr uint8_t kAbsoluteToken = 0x80;
constexpr uint8_t kRelativeToken = 0x81;
constexpr std::string_view kInsertAddressToken = "Insert-address-token";

enum class ValueKind { kText, kEncodedString, kFrom, kDate, kDateOrSeconds, kOctet, kVersion };

struct WritableField {
  uint8_t code;
  ValueKind kind;
  std::vector<std::string_view> names;  // without "X-Mms-"
};

const std::vector<WritableField>& WritableFields() {
  namespace f = mms_field;
  static const std::vector<WritableField> fields = {
      {f::kBcc, ValueKind::kEncodedString, {"Bcc"}},
      {f::kCc, ValueKind::kEncodedString, {"Cc"}},
      {f::kDate, ValueKind::kDate, {"Date"}},
      {f::kDeliveryReport, ValueKind::kOctet, {"Delivery-Report"}},
      {f::kDeliveryTime, ValueKind::kDateOrSeconds, {"Delivery-Time"}},
      {f::kExpiry, ValueKind::kDateOrSeconds, {"Expiry"}},
      {f::kFrom, ValueKind::kFrom, {"From"}},
      {f::kMessageClass, ValueKind::kOctet, {"Message-Class"}},
      {f::kMessageId, ValueKind::kText, {"Message-ID"}},
      {f::kMessageType, ValueKind::kOctet, {"Message-Type"}},
      {f::kVersion, ValueKind::kVersion, {"MMS-Version"}},
      {f::kPriority, ValueKind::kOctet, {"Priority"}},
      {f::kReadReport, ValueKind::kOctet, {"Read-Report", "Read-Reply"}},
      {f::kSenderVisibility, ValueKind::kOctet, {"Sender-Visibility"}},
      {f::kStatus, ValueKind::kOctet, {"Status"}},
      {f::kSubject, ValueKind::kEncodedString, {"Subject"}},
      {f::kTo, ValueKind::kEncodedString, {"To"}},
      {f::kTransactionId, ValueKind::kText, {"Transaction-ID"}},
      {f::kRetrieveStatus, ValueKind::kOctet, {"Retrieve-Status"}},
      {f::kRetrieveText, ValueKind::kEncodedString, {"Retrieve-Text"}},
      {f::kReadStatus, ValueKind::kOctet, {"Read-Status"}},
      {f::kDistributionIndicator, ValueKind::kOctet, {"Distribution-Indicator"}},
  };
  return fields;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

std::string_view WithoutXMms(std::string_view name) {
  if (name.size() > kXMmsPrefix.size() &&
      EqualsNoCase(name.substr(0, kXMmsPrefix.size()), kXMmsPrefix)) {
    name.remove_prefix(kXMmsPrefix.size());
  }
  return name;
}

// The octet of an enumerated or status value by its name.
std::optional<uint8_t> OctetOfValue(uint8_t code, std::string_view value) {
  for (const MmsEnumeratedField& row : MmsEnumeratedFields()) {
    if (row.code != code) continue;
    for (size_t i = 0; i < row.values.size(); ++i) {
      if (EqualsNoCase(row.values[i], value)) return static_cast<uint8_t>(row.first + i);
    }
  }
  for (const MmsStatusRun& run : MmsStatusNames(code)) {
    for (size_t i = 0; i < run.names.size(); ++i) {
      if (EqualsNoCase(run.names[i], value)) return static_cast<uint8_t>(run.first + i);
    }
  }
  return std::nullopt;
}

// A Text-string: control bytes left out; a text that begins with an octet
// of 0x80 or above is quoted (0x7F) so that it cannot read as a number.
void AppendTextString(std::vector<uint8_t>& out, std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  }
  if (!clean.empty() && static_cast<unsigned char>(clean[0]) >= 0x80) out.push_back(0x7F);
  AppendWspText(out, clean);
}

// The Encoded-string-value of a header value, without control bytes: those
// of the line are left out, those its encoded words decode to become blanks.
std::vector<uint8_t> EncodedString(std::string_view value) {
  std::string clean;
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean.push_back(c);
  }
  std::vector<uint8_t> out = EncodedWordsToWspString(clean);
  const uint8_t* p = out.data();
  const uint8_t* const end = p + out.size();
  uint32_t charset = 0;
  if (p < end && *p < 0x20) {  // Value-length and charset before the text
    uint32_t length = *p++;
    if (length == 0x1F && !DecodeUintvar(p, end, length)) return out;
    if (!DecodeWspIntegerValue(p, end, charset)) return out;
  }
  constexpr uint32_t kUcs2 = 1000;  // its text is 16-bit units, not bytes
  if (charset == kUcs2) return out;
  for (uint8_t* q = out.data() + (p - out.data()); q + 1 < out.data() + out.size(); ++q) {
    if (*q < 0x20 || *q == 0x7F) *q = ' ';
  }
  return out;
}

std::optional<uint32_t> DateSeconds(std::string_view value) {
  const std::optional<int64_t> seconds = ParseInternetDate(value);
  if (!seconds || *seconds < 0 || *seconds > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*seconds);
}

std::optional<uint32_t> DecimalNumber(std::string_view value) {
  if (value.empty() || value.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// "major.minor" or "major": 0x80 | major << 4 | minor (15 without one).
std::optional<uint8_t> VersionOctet(std::string_view value) {
  const size_t dot = value.find('.');
  const std::optional<uint32_t> major = DecimalNumber(value.substr(0, dot));
  std::optional<uint32_t> minor = 15;
  if (dot != std::string_view::npos) minor = DecimalNumber(value.substr(dot + 1));
  if (!major || !minor || *major > 7 || *minor > 15 ||
      (dot != std::string_view::npos && *minor > 14)) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(0x80 | *major << 4 | *minor);
}

}  // namespace

const std::vector<MmsEnumeratedField>& MmsEnumeratedFields() {
  static const std::vector<MmsEnumeratedField> rows = {
      {0x86, "Delivery-report", 0x80, {"Yes", "No"}},
      {0x8A, "Message-class", 0x80, {"Personal", "Advertisement", "Informational", "Auto"}},
      {0x8C,
       "Message-type",
       0x80,
       {"m-send-req",         "m-send-conf",       "m-notification-ind", "m-notifyresp-ind",
        "m-retrieve-conf",    "m-acknowledge-ind", "m-delivery-ind",     "m-read-rec-ind",
        "m-read-orig-ind",    "m-forward-req",     "m-forward-conf",     "m-mbox-store-req",
        "m-mbox-store-conf",  "m-mbox-view-req",   "m-mbox-view-conf",   "m-mbox-upload-req",
        "m-mbox-upload-conf", "m-mbox-delete-req", "m-mbox-delete-conf", "m-mbox-descr"}},
      {0x8F, "Priority", 0x80, {"low", "normal", "high"}},
      {0x90, "Read-reply", 0x80, {"Yes", "No"}},
      {0x91, "Report-allowed", 0x80, {"Yes", "No"}},
      {0x94, "Sender-visibility", 0x80, {"Hide", "Show"}},
      {0x9B, "X-Mms-Read-Status", 0x80, {"Read", "Deleted"}},
      {0x9C,
       "X-Mms-Reply-Charging",
       0x80,
       {"Requested", "Requested-text", "Accepted", "Accepted-text"}},
      {0xA2, "X-Mms-Store", 0x80, {"Yes", "No"}},
      {0xA3, "X-Mms-MM-State", 0x80, {"Draft", "Sent", "New", "Retrieved", "Forwarded"}},
      {0xA7, "X-Mms-Stored", 0x80, {"Yes", "No"}},
      {0xA9, "X-Mms-Totals", 0x80, {"Yes", "No"}},
      {0xAB, "X-Mms-Quotas", 0x80, {"Yes", "No"}},
      {0xB1, "X-Mms-Distribution-Indicator", 0x80, {"Yes", "No"}},
  };
  return rows;
}

const std::vector<MmsStatusRun>& MmsStatusNames(uint8_t code) {
  static const std::vector<MmsStatusRun> response = {
      {0x80,
       {"Ok", "Error-unspecified", "Error-service-denied", "Error-message-format-corrupt",
        "Error-sending-address-unresolved", "Error-message-not-found", "Error-network-problem",
        "Error-content-not-accepted", "Error-unsupported-message"}},
      {0xC0,
       {"Error-transient-failure", "Error-transient-sending-address-unresolved",
        "Error-transient-message-not-found", "Error-transient-network-problem",
        "Error-transient-partial-success"}},
      {0xE0,
       {"Error-permanent-failure", "Error-permanent-service-denied",
        "Error-permanent-message-format-corrupt", "Error-permanent-sending-address-unresolved",
        "Error-permanent-message-not-found", "Error-permanent-content-not-accepted",
        "Error-permanent-reply-charging-limitations-not-met",
        "Error-permanent-reply-charging-request-not-accepted",
        "Error-permanent-reply-charging-forwarding-denied",
        "Error-permanent-reply-charging-not-supported",
        "Error-permanent-address-hiding-not-supported"}},
  };
  static const std::vector<MmsStatusRun> status = {
      {0x80,
       {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognised", "Indeterminate",
        "Forwarded", "Unreachable"}}};
  static const std::vector<MmsStatusRun> retrieve = {
      {0x80, {"Ok"}},
      {0xC0,
       {"Error-transient-failure", "Error-transient-message-not-found",
        "Error-transient-network-problem"}},
      {0xE0,
       {"Error-permanent-failure", "Error-permanent-service-denied",
        "Error-permanent-message-not-found", "Error-permanent-content-unsupported"}}};
  static const std::vector<MmsStatusRun> store = {
      {0x80, {"Success"}},
      {0xC0, {"Error-transient-failure", "Error-transient-network-problem"}},
      {0xE0,
       {"Error-permanent-failure", "Error-permanent-service-denied",
        "Error-permanent-message-format-corrupt", "Error-permanent-message-not-found",
        "Error-permanent-mmbox-full"}}};
  static const std::vector<MmsStatusRun> none;
  switch (code) {
    case 0x92:
      return response;
    case 0x95:
      return status;
    case 0x99:
      return retrieve;
    case 0xA5:
      return store;
    default:
      return none;
  }
}

uint8_t MmsFieldCodeOfName(std::string_view name) {
  name = WithoutXMms(Trimmed(name));
  for (const WritableField& field : WritableFields()) {
    for (std::string_view known : field.names) {
      if (EqualsNoCase(known, name)) return field.code;
    }
  }
  return 0;
}

namespace {

MmsFieldWrite WriteField(uint8_t code, std::string_view value, std::vector<uint8_t>& out) {
  value = Trimmed(value);
  if (value.empty()) return MmsFieldWrite::kEmpty;
  const WritableField* field = nullptr;
  for (const WritableField& f : WritableFields()) {
    if (f.code == code) field = &f;
  }
  if (!field) return MmsFieldWrite::kBadValue;
  out.push_back(code);
  switch (field->kind) {
    case ValueKind::kText:
      AppendTextString(out, value);
      if (out.size() <= 2) return MmsFieldWrite::kEmpty;  // nothing but control bytes
      break;
    case ValueKind::kEncodedString: {
      const std::vector<uint8_t> v = EncodedString(value);
      out.insert(out.end(), v.begin(), v.end());
      break;
    }
    case ValueKind::kFrom: {
      if (EqualsNoCase(value, kInsertAddressToken)) {
        out.push_back(1);
        out.push_back(kFromInsertToken);
        break;
      }
      const std::vector<uint8_t> v = EncodedString(value);
      AppendWspValueLength(out, v.size() + 1);
      out.push_back(kFromAddressToken);
      out.insert(out.end(), v.begin(), v.end());
      break;
    }
    case ValueKind::kDate: {
      const std::optional<uint32_t> seconds = DateSeconds(value);
      if (!seconds) return MmsFieldWrite::kBadValue;
      EncodeWspLongInteger(*seconds, out);
      break;
    }
    case ValueKind::kDateOrSeconds: {
      std::vector<uint8_t> v;
      if (const std::optional<uint32_t> relative = DecimalNumber(value)) {
        v.push_back(kRelativeToken);
        EncodeWspIntegerValue(*relative, v);
      } else if (const std::optional<uint32_t> absolute = DateSeconds(value)) {
        v.push_back(kAbsoluteToken);
        EncodeWspLongInteger(*absolute, v);
      } else {
        return MmsFieldWrite::kBadValue;
      }
      AppendWspValueLength(out, v.size());
      out.insert(out.end(), v.begin(), v.end());
      break;
    }
    case ValueKind::kOctet: {
      const std::optional<uint8_t> octet = OctetOfValue(code, value);
      if (!octet) return MmsFieldWrite::kBadValue;
      out.push_back(*octet);
      break;
    }
    case ValueKind::kVersion: {
      const std::optional<uint8_t> octet = VersionOctet(value);
      if (!octet) return MmsFieldWrite::kBadValue;
      out.push_back(*octet);
      break;
    }
  }
  return MmsFieldWrite::kWritten;
}

}  // namespace

MmsFieldWrite WriteMmsField(uint8_t code, std::string_view value, std::vector<uint8_t>& field) {
  field.clear();
  const MmsFieldWrite result = WriteField(code, value, field);
  if (result != MmsFieldWrite::kWritten) field.clear();
  return result;
}

std::optional<uint8_t> MmsMessageTypeOctet(std::string_view name) {
  return OctetOfValue(mms_field::kMessageType, Trimmed(name));
}

}  // namespace gw
