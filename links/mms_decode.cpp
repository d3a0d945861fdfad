#include "links/mms_decode.h"

#include <array>
#include <chrono>

#include "core/debug_log.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/file_lines.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/mime_types.h"
#include "platform/os/process.h"
#include "platform/os/share_file.h"

namespace gw {
namespace {

constexpr const char* kParseLog = "ParseInboundMMS";
constexpr const char* kCallbackLog = "ExecReceiveMMSCallback";
constexpr uint32_t kUtf8Charset = 106;

using Bytes = std::span<const uint8_t>;

bool IsTextStart(uint8_t b) {
  return b >= 0x20 && b < 0x80;
}

// A text value up to its zero octet (or the end), control bytes as blanks.
std::string TextAt(const uint8_t* p, const uint8_t* end, size_t max = SIZE_MAX) {
  std::string s;
  for (; p < end && *p != 0 && s.size() < max; ++p) s += static_cast<char>(*p < 0x20 ? ' ' : *p);
  return s;
}

// A Value-length at p: p moves behind it, value_end to the end of the value.
bool ReadValueLength(const uint8_t*& p, const uint8_t* end, const uint8_t*& value_end) {
  if (p >= end || *p > 0x1F) return false;
  const uint8_t* q = p;
  uint32_t length = *q++;
  if (length == 0x1F && !DecodeUintvar(q, end, length)) return false;
  if (length > static_cast<size_t>(end - q)) return false;
  p = q;
  value_end = q + length;
  return true;
}

// Encoded-string-value: a text, or Value-length, charset and text.
bool ReadEncodedString(const uint8_t* p, const uint8_t* end, std::string& text, uint32_t& charset,
                       bool& has_charset) {
  has_charset = false;
  if (p < end && IsTextStart(*p)) {
    text = TextAt(p, end);
    return true;
  }
  const uint8_t* value_end = nullptr;
  if (!ReadValueLength(p, end, value_end)) return false;
  if (!DecodeWspIntegerValue(p, value_end, charset)) return false;
  has_charset = true;
  text = TextAt(p, value_end);
  return true;
}

std::string EncodedWord(uint32_t charset, std::string text) {
  if (text.size() > kEncodedTextMax) text.resize(kEncodedTextMax);
  EscapeQuotedPrintable(text);
  return "=?" + std::string(CharsetCodeToName(charset)) + "?Q?" + text + "?=";
}

// The text of an Encoded-string-value, or its encoded word: with utf8_plain a
// utf-8 text stands as it is.
bool EncodedText(const uint8_t* p, const uint8_t* end, bool utf8_plain, std::string& out) {
  std::string text;
  uint32_t charset = 0;
  bool has_charset = false;
  if (!ReadEncodedString(p, end, text, charset, has_charset)) return false;
  if (has_charset && !(utf8_plain && charset == kUtf8Charset)) {
    out = EncodedWord(charset, std::move(text));
  } else {
    out = std::move(text);
  }
  return true;
}

bool DateText(const uint8_t* p, const uint8_t* end, std::string& out) {
  uint32_t seconds = 0;
  if (!DecodeWspLongInteger(p, end, seconds)) return false;
  out = FormatHttpDate(platform::ToUtcTime(std::chrono::system_clock::time_point{} +
                                           std::chrono::seconds(seconds)));
  return true;
}

std::string VersionText(uint8_t value) {
  const unsigned v = value & 0x7F;
  std::string s = std::to_string((v >> 4) & 7);
  if ((v & 0x0F) != 0x0F) s += "." + std::to_string(v & 0x0F);
  return s;
}

// Value-length, 0x80 and a Long-integer date, or 0x81 and an Integer-value.
bool DateOrSeconds(const uint8_t* p, const uint8_t* end, std::string& out) {
  const uint8_t* value_end = nullptr;
  if (!ReadValueLength(p, end, value_end) || p >= value_end) return false;
  const uint8_t token = *p++;
  if (token == 0x80) return DateText(p, value_end, out);
  uint32_t seconds = 0;
  if (token != 0x81 || !DecodeWspIntegerValue(p, value_end, seconds)) return false;
  out = std::to_string(seconds);
  return true;
}

struct NamedOctets {
  uint8_t code;
  const char* prefix;
  uint8_t first;
  std::vector<const char*> names;
};

const std::vector<NamedOctets>& OctetRows() {
  static const std::vector<NamedOctets> rows = {
      {0x86, "Delivery-report: ", 0x80, {"Yes", "No"}},
      {0x8A, "Message-class: ", 0x80, {"Personal", "Advertisement", "Informational", "Auto"}},
      {0x8C,
       "Message-type: ",
       0x80,
       {"m-send-req", "m-send-conf", "m-notification-ind", "m-notifyresp-ind", "m-retrieve-conf",
        "m-acknowledge-ind", "m-delivery-ind", "m-read-rec-ind", "m-read-orig-ind",
        "m-forward-req", "m-forward-conf", "m-mbox-store-req", "m-mbox-store-conf",
        "m-mbox-view-req", "m-mbox-view-conf", "m-mbox-upload-req", "m-mbox-upload-conf",
        "m-mbox-delete-req", "m-mbox-delete-conf", "m-mbox-descr"}},
      {0x8F, "Priority: ", 0x80, {"low", "normal", "high"}},
      {0x90, "Read-reply: ", 0x80, {"Yes", "No"}},
      {0x91, "Report-allowed: ", 0x80, {"Yes", "No"}},
      {0x94, "Sender-visibility: ", 0x80, {"Hide", "Show"}},
      {0x9B, "X-Mms-Read-Status: ", 0x80, {"Read", "Deleted"}},
      {0x9C,
       "X-Mms-Reply-Charging: ",
       0x80,
       {"Requested", "Requested-text", "Accepted", "Accepted-text"}},
      {0xA2, "X-Mms-Store: ", 0x80, {"Yes", "No"}},
      {0xA3, "X-Mms-MM-State: ", 0x80, {"Draft", "Sent", "New", "Retrieved", "Forwarded"}},
      {0xA7, "X-Mms-Stored: ", 0x80, {"Yes", "No"}},
      {0xA9, "X-Mms-Totals: ", 0x80, {"Yes", "No"}},
      {0xAB, "X-Mms-Quotas: ", 0x80, {"Yes", "No"}},
      {0xB1, "X-Mms-Distribution-Indicator: ", 0x80, {"Yes", "No"}},
  };
  return rows;
}

// Status octets named in runs: (first octet, names...).
struct StatusRun {
  uint8_t first;
  std::vector<const char*> names;
};

std::string StatusName(uint8_t octet, const std::vector<StatusRun>& runs) {
  for (const StatusRun& run : runs) {
    if (octet >= run.first && octet - run.first < static_cast<int>(run.names.size())) {
      return run.names[octet - run.first];
    }
  }
  return std::to_string(octet);
}

const std::vector<StatusRun>& ResponseStatusRuns() {
  static const std::vector<StatusRun> runs = {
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
  return runs;
}

// "; name=value" parameters of a general content type; the first unknown
// code ends them.
void AppendContentTypeParameters(const uint8_t* p, const uint8_t* end, std::string& line) {
  while (p < end) {
    const uint8_t code = *p++;
    const uint8_t* value_end = SkipWspValue(p, end);
    std::string text = (p < end && IsTextStart(*p)) ? TextAt(p, value_end) : std::string();
    uint32_t number = 0;
    auto integer = [&] {
      const uint8_t* q = p;
      return DecodeWspIntegerValue(q, value_end, number);
    };
    switch (code) {
      case 0x80: {  // Q: a uintvar, so walked by itself
        const uint8_t* q = p;
        if (!DecodeUintvar(q, end, number)) return;
        value_end = q;
        const uint32_t q_value = number <= 100 ? (number == 0 ? 0 : number - 1) : number - 100;
        line += StringPrintf("; Q=0.%u", q_value);
        break;
      }
      case 0x81:
        if (integer()) line += "; charset=" + std::string(CharsetCodeToName(number));
        break;
      case 0x82:
        if (p < end && *p >= 0x80) {
          line += "; version=" + VersionText(*p);
        } else {
          line += "; version=" + text;
        }
        break;
      case 0x83:
        if (integer()) line += StringPrintf("; type=%u", number);
        break;
      case 0x85:
      case 0x97:
        line += "; name=" + text;
        break;
      case 0x86:
      case 0x98:
        line += "; filename=" + text;
        break;
      case 0x87:
        break;
      case 0x88:
        if (integer()) line += StringPrintf("; padding=%u", number);
        break;
      case 0x89:
        if (p < end && *p >= 0x80) {
          line += "; type=" + std::string(ContentTypeCodeToName(*p));
        } else {
          line += "; type=" + text;
        }
        break;
      case 0x8A:
      case 0x99:
        line += "; start=" + text;
        break;
      case 0x8B:
      case 0x9A:
        line += "; start-info=" + text;
        break;
      case 0x8C:
      case 0x9B:
        line += "; comment=" + text;
        break;
      case 0x8D:
      case 0x9C:
        line += "; domain=" + text;
        break;
      case 0x8E:
        if (integer()) line += StringPrintf("; max-age=%u", number);
        break;
      case 0x8F:
      case 0x9D:
        line += "; path=" + text;
        break;
      case 0x90:
        line += "; secure";
        break;
      case 0x91:
        if (integer()) line += StringPrintf("; SEC=%u", number);
        break;
      case 0x92:
        line += "; MAC=" + text;
        break;
      case 0x93:
      case 0x94:
      case 0x95: {
        static constexpr std::array<const char*, 3> kNames = {
            "; creation-date=", "; modification-date=", "; read-date="};
        std::string date;
        if (DateText(p, value_end, date)) line += kNames[code - 0x93] + date;
        break;
      }
      case 0x96:
        if (integer()) line += StringPrintf("; size=%u", number);
        break;
      default:
        return;
    }
    p = value_end;
  }
}

std::string ContentTypeLine(const uint8_t* p, const uint8_t* end) {
  std::string line = "Content-type: ";
  if (p >= end) return line + "\r\n";
  if (*p >= 0x80) return line + std::string(ContentTypeCodeToName(*p)) + "\r\n";
  if (IsTextStart(*p)) return line + TextAt(p, end) + "\r\n";
  const uint8_t* value_end = nullptr;
  if (!ReadValueLength(p, end, value_end)) return line + "\r\n";
  if (p < value_end && *p >= 0x80) {
    line += ContentTypeCodeToName(*p);
  } else if (p < value_end && IsTextStart(*p)) {
    line += TextAt(p, value_end);
  }
  p = SkipWspValue(p, value_end);
  AppendContentTypeParameters(p, value_end, line);
  return line + "\r\n";
}

// The line of one well-known field whose value lies in [p, end); empty when
// the row does not decode that form.
std::string FieldLine(uint8_t code, const uint8_t* p, const uint8_t* end) {
  for (const NamedOctets& row : OctetRows()) {
    if (row.code != code) continue;
    if (p < end && *p >= row.first && *p - row.first < static_cast<int>(row.names.size())) {
      return std::string(row.prefix) + row.names[*p - row.first];
    }
    return {};
  }
  std::string text;
  const bool is_text = p < end && IsTextStart(*p);
  if (is_text) text = TextAt(p, end);
  uint32_t number = 0;
  auto integer = [&] {
    const uint8_t* q = p;
    return DecodeWspIntegerValue(q, end, number);
  };
  auto long_integer = [&] {
    const uint8_t* q = p;
    return DecodeWspLongInteger(q, end, number);
  };
  auto text_row = [&](const char* prefix) { return is_text ? prefix + text : std::string(); };
  auto encoded_row = [&](const char* prefix, bool utf8_plain) {
    std::string value;
    return EncodedText(p, end, utf8_plain, value) ? prefix + value : std::string();
  };
  std::string value;
  switch (code) {
    case 0x81:
      return text_row("Bcc: ");
    case 0x82:
      return text_row("Cc: ");
    case 0x83:
      return text_row("Content-location: ");
    case 0x85:
      return DateText(p, end, value) ? "Date: " + value : std::string();
    case 0x87:
      return DateOrSeconds(p, end, value) ? "Delivery-time: " + value : std::string();
    case 0x88:
      return DateOrSeconds(p, end, value) ? "Expiry: " + value : std::string();
    case 0x89: {
      const uint8_t* value_end = nullptr;
      if (!ReadValueLength(p, end, value_end) || p >= value_end) return {};
      if (*p == 0x81) return "From: Insert-address-token";
      if (*p != 0x80) return {};
      std::string address;
      uint32_t charset = 0;
      bool has_charset = false;
      if (!ReadEncodedString(p + 1, value_end, address, charset, has_charset)) return {};
      if (has_charset) return "From: ?" + std::string(CharsetCodeToName(charset)) + "?" + address;
      return "From: " + address;
    }
    case 0x8B:
      return text_row("Message-id: ");
    case 0x8D:
      return p < end && *p >= 0x80 ? "MMS-version: " + VersionText(*p) : std::string();
    case 0x8E:
      return long_integer() ? StringPrintf("Message-size: %u", number) : std::string();
    case 0x92:
      return p < end ? "Response-status: " + StatusName(*p, ResponseStatusRuns()) : std::string();
    case 0x93:
      return text_row("Response-text: ");
    case 0x95: {
      static const std::vector<StatusRun> runs = {
          {0x80,
           {"Expired", "Retrieved", "Rejected", "Deferred", "Unrecognised", "Indeterminate",
            "Forwarded", "Unreachable"}}};
      return p < end ? "Status: " + StatusName(*p, runs) : std::string();
    }
    case 0x96:
      if (is_text) {
        if (text.size() > kEncodedTextMax) text.resize(kEncodedTextMax);
        return "Subject: " + text;
      }
      if (!EncodedText(p, end, true, value)) return {};
      if (value.size() > kEncodedTextMax && value.rfind("=?", 0) != 0) value.resize(kEncodedTextMax);
      return "Subject: " + value;
    case 0x97:
      return text_row("To: ");
    case 0x98:
      return text_row("Transaction-id: ");
    case 0x99: {
      static const std::vector<StatusRun> runs = {
          {0x80, {"Ok"}},
          {0xC0,
           {"Error-transient-failure", "Error-transient-message-not-found",
            "Error-transient-network-problem"}},
          {0xE0,
           {"Error-permanent-failure", "Error-permanent-service-denied",
            "Error-permanent-message-not-found", "Error-permanent-content-unsupported"}}};
      return p < end ? "X-Mms-Retrieve-Status: " + StatusName(*p, runs) : std::string();
    }
    case 0x9A:
      return encoded_row("X-Mms-Retrieve-Text: ", false);
    case 0x9D:
      return DateOrSeconds(p, end, value) ? "X-Mms-Reply-Charging-Deadline: " + value
                                          : std::string();
    case 0x9E:
      return text_row("X-Mms-Reply-Charging-ID: ");
    case 0x9F:
      return long_integer() ? StringPrintf("X-Mms-Reply-Charging-Size: %u", number)
                            : std::string();
    case 0xA0:
    case 0xA1: {
      const uint8_t* value_end = nullptr;
      uint32_t count = 0;
      if (!ReadValueLength(p, end, value_end) || !DecodeWspIntegerValue(p, value_end, count)) {
        return {};
      }
      if (code == 0xA0) {
        if (!EncodedText(p, value_end, false, value)) return {};
        return StringPrintf("X-Mms-Previously-Sent-By: %u,", count) + value;
      }
      if (!DateText(p, value_end, value)) return {};
      return StringPrintf("X-Mms-Previously-Sent-Date: %u,", count) + value;
    }
    case 0xA4: {
      const uint8_t* value_end = nullptr;
      if (!ReadValueLength(p, end, value_end) || p >= value_end) return {};
      static constexpr std::array<const char*, 3> kTokens = {"Add-token", "Remove-token",
                                                             "Filter-token"};
      const uint8_t token = *p++;
      if (token < 0x80 || token > 0x82) return {};
      if (!EncodedText(p, value_end, false, value)) return {};
      return std::string("X-Mms-MM-Flags: ") + kTokens[token - 0x80] + "," + value;
    }
    case 0xA5: {
      static const std::vector<StatusRun> runs = {
          {0x80, {"Success"}},
          {0xC0, {"Error-transient-failure", "Error-transient-network-problem"}},
          {0xE0,
           {"Error-permanent-failure", "Error-permanent-service-denied",
            "Error-permanent-message-format-corrupt", "Error-permanent-message-not-found",
            "Error-permanent-mmbox-full"}}};
      return p < end ? "X-Mms-Store-Status: " + StatusName(*p, runs) : std::string();
    }
    case 0xA6:
      return encoded_row("X-Mms-Store-Status-Text: ", false);
    case 0xAA:
    case 0xAC: {
      const uint8_t* value_end = nullptr;
      if (!ReadValueLength(p, end, value_end) || p >= value_end) return {};
      const uint8_t token = *p++;
      if ((token != 0x80 && token != 0x81) || !DecodeWspIntegerValue(p, value_end, number)) {
        return {};
      }
      if (code == 0xAA) {
        return StringPrintf("X-Mms-Mbox-Totals: %s,%u",
                            token == 0x80 ? "Message-total-token" : "Size-total-token", number);
      }
      return StringPrintf("X-Mms-Mbox-Quotas: %s,%u",
                          token == 0x80 ? "Message-quota-token" : "Size-quota-token", number);
    }
    case 0xAD:
      return integer() ? StringPrintf("X-Mms-Message-Count: %u", number) : std::string();
    case 0xAF:
      return integer() ? StringPrintf("X-Mms-Start: %u", number) : std::string();
    case 0xB3:
      return integer() ? StringPrintf("X-Mms-Limit: %u", number) : std::string();
    default:
      return {};
  }
}

// The part's name for the file system: also no control bytes, no name made of
// dots only, and no longer than a file name can be.
bool IsSafePartName(std::string_view name) {
  if (name.empty() || name.size() > kPartNameMax || !IsValidFileName(name)) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

struct PartInfo {
  std::string content_type;
  std::string name;
  std::string content_id;
  std::string headers;  // application headers, each ended by LF
};

// Reads the content type and headers of one part from [p, end).
PartInfo ReadPartHeaders(const uint8_t* p, const uint8_t* end, unsigned part) {
  PartInfo info;
  if (p < end && *p >= 0x80) {
    info.content_type = ContentTypeCodeToName(*p++);
  } else if (p < end && IsTextStart(*p)) {
    info.content_type = TextAt(p, end, kPartContentTypeMax);
    p = SkipWspValue(p, end);
  } else {
    const uint8_t* value_end = nullptr;
    if (ReadValueLength(p, end, value_end)) {
      const uint8_t* q = p;
      if (q < value_end && *q >= 0x80) {
        info.content_type = ContentTypeCodeToName(*q);
      } else if (q < value_end && IsTextStart(*q)) {
        info.content_type = TextAt(q, value_end, kPartContentTypeMax);
      }
      q = SkipWspValue(q, value_end);
      while (q < value_end) {
        if (*q == 0x85 && q + 1 < value_end && q[1] >= 32 && q[1] <= 127) {
          std::string name = TextAt(q + 1, value_end);
          if (IsSafePartName(name)) {
            info.name = name;
            WriteDebugLog(kParseLog, StringPrintf("body part #%u name = %s", part, name.c_str()));
          }
        }
        q = SkipWspValue(q, value_end);
      }
      p = value_end;
    } else {
      p = SkipWspValue(p, end);
    }
  }
  WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-type = %s", part,
                                        info.content_type.c_str()));
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      ++p;
      const uint8_t* value_end = SkipWspValue(p, end);
      const bool text = p < end && IsTextStart(*p);
      if (code == 0x8E && text) {
        std::string location = TextAt(p, value_end);
        if (IsSafePartName(location)) {
          info.name = location;
          WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-location = %s", part,
                                                location.c_str()));
        }
      } else if (code == 0xC0 && text) {
        const uint8_t* q = p;
        if (*q == '"') ++q;
        std::string id = TextAt(q, value_end, kContentIdMax);
        StripQuotes(id);
        info.content_id = id;
        if (info.name.empty() && IsSafePartName(id)) info.name = id;
        WriteDebugLog(kParseLog, StringPrintf("body part #%u Content-id = %s", part, id.c_str()));
      }
      p = value_end;
      continue;
    }
    // An application header: a text name, then its value.
    const uint8_t* name_end = SkipWspValue(p, end);
    const std::string name = TextAt(p, name_end);
    p = name_end;
    const uint8_t* value_end = SkipWspValue(p, end);
    if (name.size() >= 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') {
      std::string line = name + ": " + TextAt(p, end);
      if (line.size() > kPartHeaderLineMax) line.resize(kPartHeaderLineMax);
      if (info.headers.size() + line.size() + 1 < kPartHeadersMax) info.headers += line + "\n";
    }
    p = value_end;
  }
  return info;
}

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NamePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the parts of the multipart body [p, end) into part_dir; the header
// file lines of each stored part.
std::string StoreParts(const uint8_t* p, const uint8_t* end, const std::string& part_dir) {
  std::string lines;
  uint32_t count = 0;
  if (!DecodeUintvar(p, end, count)) return lines;
  const std::string dir_name = NamePart(part_dir.substr(0, part_dir.size() - 1));
  for (unsigned part = 1; p < end; ++part) {
    uint32_t headers_length = 0;
    uint32_t data_length = 0;
    if (!DecodeUintvar(p, end, headers_length) || !DecodeUintvar(p, end, data_length)) break;
    const size_t left = static_cast<size_t>(end - p);
    if (headers_length > left || data_length > left - headers_length) break;
    PartInfo info = ReadPartHeaders(p, p + headers_length, part);
    p += headers_length;
    const Bytes data(p, data_length);
    p += data_length;

    std::string file_name = info.name;
    if (file_name.empty()) {
      file_name = StringPrintf("unk%u", part) + ContentTypeToExtension(info.content_type);
    }
    std::string path = part_dir + file_name;
    if (FileExists(path)) {
      MakeUniqueFileName(path);
      file_name = NamePart(path);
    }
    std::optional<platform::ShareFile> file =
        platform::ShareFile::Open(path, platform::FileAccess::kReadWrite,
                                  platform::kShareReadWrite, platform::FileDisposition::kCreateAlways);
    if (!file) continue;
    const bool written = file->Write(data.data(), data.size());
    file->Close();
    if (!written) continue;
    lines += "X-TirzelMMS-Content-Location: " + dir_name + "/" + file_name + "\r\n";
    if (!info.content_id.empty() && !platform::EqualsNoCase(info.content_id, file_name)) {
      lines += "X-TirzelMMS-Content-ID: " + info.content_id + "\r\n";
    }
    size_t start = 0;
    for (size_t lf = info.headers.find('\n'); lf != std::string::npos;
         start = lf + 1, lf = info.headers.find('\n', start)) {
      lines += "X-TirzelMMS-Content-Header: " + info.headers.substr(start, lf - start) + "\r\n";
    }
  }
  return lines;
}

}  // namespace

// ---- Header blocks ----

std::optional<size_t> MmsBodyOffset(Bytes pdu) {
  const uint8_t* const begin = pdu.data();
  const uint8_t* const end = begin + pdu.size();
  const uint8_t* p = begin;
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      p = SkipWspValue(p + 1, end);
      if (code == kMmsContentTypeField) return static_cast<size_t>(p - begin);
    } else {
      p = SkipWspValue(SkipWspValue(p, end), end);
    }
  }
  return std::nullopt;
}

bool AppendMmsHeader(std::vector<uint8_t>& block, uint8_t code, Bytes first, Bytes second) {
  if (block.size() >= kMmsHeaderBlockMax) return false;
  const size_t room = kMmsHeaderBlockMax - block.size();
  std::vector<uint8_t> field;
  if (!FindMmsHeader(first, code, field, room) && !FindMmsHeader(second, code, field, room)) {
    return false;
  }
  block.insert(block.end(), field.begin(), field.end());
  return true;
}

std::string DecodeMMSHeaders(Bytes block) {
  std::string out;
  const uint8_t* p = block.data();
  const uint8_t* const end = p + block.size();
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      ++p;
      const uint8_t* value_end = SkipWspValue(p, end);
      if (code == kMmsContentTypeField) {
        out += ContentTypeLine(p, value_end);
        break;
      }
      if (code <= 0xB3) {
        const std::string line = FieldLine(code, p, value_end);
        if (!line.empty()) out += line + "\r\n";
      }
      p = value_end;
    } else if (code < 0x20) {
      // Neither a field code nor a header name: skipped with its value.
      p = SkipWspValue(SkipWspValue(p + 1, end), end);
    } else {
      const uint8_t* name_end = SkipWspValue(p, end);
      out += TextAt(p, name_end) + ": ";
      p = name_end;
      const uint8_t* value_end = SkipWspValue(p, end);
      if (p < end && IsTextStart(*p)) out += TextAt(p, value_end);
      out += "\r\n";
      p = value_end;
    }
  }
  return out;
}

// ---- File names ----

std::string ContentTypeToExtension(std::string_view content_type) {
  static constexpr std::array<std::pair<const char*, const char*>, 5> kBuiltIn = {{
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/vnd.wap.wbmp", ".wbmp"},
      {"text/plain", ".txt"},
      {"application/smil", ".smil"},
  }};
  for (const auto& [type, extension] : kBuiltIn) {
    if (platform::EqualsNoCase(content_type, type)) return extension;
  }
  if (content_type.empty()) return {};
  std::optional<std::string> extension = platform::ExtensionForContentType(content_type);
  if (!extension || extension->empty() || extension->size() + 1 > kExtensionMax ||
      !IsSafePartName(*extension)) {
    return {};
  }
  return "." + *extension;
}

bool IsValidFileName(std::string_view name) {
  return name.find_first_of("?*:/\\|") == std::string_view::npos;
}

void StripQuotes(std::string& text) {
  while (!text.empty()) {
    const char first = text.front();
    const char last = text.back();
    const bool enclosed = (first == '"' && last == '"') || (first == '\'' && last == '\'') ||
                          (first == '<' && last == '>');
    if (!enclosed) return;
    if (text.size() == 1) {
      text.clear();
      return;
    }
    text = text.substr(1, text.size() - 2);
  }
}

void MakeUniqueFileName(std::string& path) {
  const std::string dir = DirectoryPart(path);
  const std::string name = NamePart(path);
  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1; n <= kUniqueNameTries; ++n) {
    std::string candidate = dir + base + std::to_string(n) + extension;
    if (!FileExists(candidate)) {
      path = std::move(candidate);
      return;
    }
  }
}

// ---- Storing ----

void ExecReceiveMMSCallback(const std::string& header_path) {
  std::string command =
      GatewayIniString("GORVAN", "ReceiveMMSCallback", "", kReceiveMmsCallbackMax + 1);
  if (command.empty()) return;
  const std::string file_name = NamePart(header_path);
  if (FindTextNoCase(command, "http://") == 0 || FindTextNoCase(command, "https://") == 0) {
    ReplaceTagUrlEncoded(command, "@@Filename@@", file_name);
    WriteDebugLog(kCallbackLog, command);
    UrlResponse response;
    RetrieveURL(command, "", response);
    return;
  }
  ReplaceTag(command, "@@Filename@@", file_name);
  WriteDebugLog(kCallbackLog, command);
  std::optional<platform::ChildProcess> child = platform::ChildProcess::Start(command);
  if (!child) {
    WriteDebugLog(kCallbackLog, StringPrintf("Error %d starting the command", errno));
    return;
  }
  // A program still running after the wait runs on by itself.
  child->Wait(kReceiveMmsCallbackWaitMs);
}

bool ParseInboundMMS(std::string_view to, Bytes notification, Bytes message) {
  std::vector<uint8_t> block;
  if (!AppendMmsHeader(block, 0x8C, message, notification)) {
    block.push_back(0x8C);
    block.push_back(0x84);
  }
  AppendMmsHeader(block, 0x98, notification, message);
  AppendMmsHeader(block, 0x8D, notification, message);
  if (!to.empty() && block.size() + to.size() + 2 <= kMmsHeaderBlockMax) {
    block.push_back(0x97);
    block.insert(block.end(), to.begin(), to.end());
    block.push_back(0);
  }
  AppendMmsHeader(block, 0x89, notification, message);
  for (unsigned code = 0x81; code <= 0x98; ++code) {
    if (code == 0x83 || code == 0x84 || code == 0x89 || code == 0x8C || code == 0x8D ||
        code == 0x98 || (code == 0x97 && !to.empty())) {
      continue;
    }
    AppendMmsHeader(block, static_cast<uint8_t>(code), notification, message);
  }
  AppendMmsHeader(block, kMmsContentTypeField, notification, message);

  std::optional<platform::ShareFile> header =
      CreateUniqueFileClaimed(GetMmsInDirectory(), "hdr", "");
  if (!header) return false;
  const std::string header_path = header->path();
  std::string text = DecodeMMSHeaders(block);

  const std::string part_dir = header_path.substr(0, header_path.size() - 4) + "/";
  platform::EnsureDirectory(part_dir);
  if (std::optional<size_t> body = MmsBodyOffset(message); body && *body < message.size()) {
    text += StoreParts(message.data() + *body, message.data() + message.size(), part_dir);
  }
  header->Write(text);
  header->Close();
  ExecReceiveMMSCallback(header_path);
  return true;
}

}  // namespace gw
