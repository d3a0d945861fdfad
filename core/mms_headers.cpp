#include "core/mms_headers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "core/file_lines.h"
#include "core/http_server.h"
#include "core/mms_content.h"
#include "core/mms_fields.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/mime_types.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"

namespace gw {
namespace {

constexpr uint32_t kUtf8Charset = 106;
constexpr const char* kExtensionsIni = "RERAZADARU.INI";

using Bytes = std::span<const uint8_t>;

bool IsTextStart(uint8_t b) {
  return b >= 0x20 && b < 0x80;
}

// The Quote octet that stands before a text beginning with an octet above
// 0x7F; it is not part of the text.
constexpr uint8_t kTextQuote = 0x7F;

// A text value up to its zero octet (or the end), control bytes as blanks.
std::string TextAt(const uint8_t* p, const uint8_t* end, size_t max = SIZE_MAX) {
  std::string s;
  if (p < end && *p == kTextQuote) ++p;
  for (; p < end && *p != 0 && s.size() < max; ++p) s += static_cast<char>(*p < 0x20 ? ' ' : *p);
  return s;
}

// A media type's text: the blanks before it skipped first, so that a type
// they push past max is still read (and judged multipart or not) whole.
std::string MediaTypeTextAt(const uint8_t* p, const uint8_t* end) {
  if (p < end && *p == kTextQuote) ++p;
  while (p < end && *p != 0 && *p <= 0x20) ++p;
  return TextAt(p, end, kPartContentTypeMax);
}

// The name of a well-known media code written as a Long-integer at p (the
// general form of a Content-Type value allows one where a Short-integer would
// not do): "application/unknown" for a code the table does not name; empty
// when no Long-integer can be read there.
std::string LongIntegerMediaName(const uint8_t* p, const uint8_t* end, uint8_t last) {
  // A zero octet there is an empty text, which names nothing.
  if (p >= end || *p == 0 || *p > 0x1E) return {};
  const uint8_t* q = p;
  uint32_t code = 0;
  if (!DecodeWspLongInteger(q, end, code)) return {};
  // The low 32 bits are all a Long-integer reader keeps: a code above them
  // is no code of the table.
  for (const uint8_t* high = p + 1; high + 4 < q; ++high) {
    if (*high != 0) code = UINT32_MAX;
  }
  return std::string(ContentTypeCodeToName(code <= 0x7F ? code : UINT32_MAX, last));
}

// The octets of a text value up to its zero octet (or the end) as they are.
std::string RawTextAt(const uint8_t* p, const uint8_t* end) {
  if (p < end && *p == kTextQuote) ++p;
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(std::find(p, end, uint8_t{0}) - p));
}

// A text for a line of its own: control bytes as blanks.
std::string Blanked(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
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

// Encoded-string-value: see ReadMmsEncodedString.
bool ReadEncodedString(const uint8_t* p, const uint8_t* end, std::string& text, uint32_t& charset,
                       bool& has_charset) {
  const std::optional<MmsEncodedString> value =
      ReadMmsEncodedString(Bytes(p, static_cast<size_t>(end - p)));
  if (!value) return false;
  text = value->text;
  charset = value->charset;
  has_charset = value->has_charset;
  return true;
}

std::string EncodedWord(uint32_t charset, std::string text) {
  // 16-bit text is cut between units.
  const size_t max = IsSixteenBitCharset(charset) ? kEncodedTextMax & ~size_t{1} : kEncodedTextMax;
  if (text.size() > max) text.resize(max);
  return QEncodedWord(CharsetCodeToName(charset), std::move(text));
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
    out = Blanked(std::move(text));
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

std::string StatusName(uint8_t code, uint8_t octet) {
  for (const MmsStatusRun& run : MmsStatusNames(code)) {
    if (octet >= run.first && octet - run.first < static_cast<int>(run.names.size())) {
      return std::string(run.names[octet - run.first]);
    }
  }
  return std::to_string(octet);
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

// The relay's content type parameters: Q ("; Q=0." and two or three digits)
// and charset are written; the other well-known parameters are passed over;
// anything else (0x84, a text name, a code above 0x9D) ends the walk.
void AppendQAndCharset(const uint8_t* p, const uint8_t* end, std::string& line) {
  while (p < end) {
    const uint8_t code = *p++;
    if (code == 0x80) {
      uint32_t v = 0;
      if (!DecodeUintvar(p, end, v)) return;
      line += v <= 100 ? StringPrintf("; Q=0.%02u", v == 0 ? 0 : v - 1)
                       : StringPrintf("; Q=0.%03u", v - 100);
      continue;
    }
    if (code == 0x81) {
      const uint8_t* q = p;
      uint32_t charset = 0;
      if (DecodeWspIntegerValue(q, end, charset)) {
        line += "; charset=" + std::string(CharsetCodeToName(charset));
      }
    } else if (code != 0x82 && code != 0x83 && (code < 0x85 || code > 0x9D)) {
      return;
    }
    p = SkipWspValue(p, end);
  }
}


std::string ContentTypeLine(const uint8_t* p, const uint8_t* end, bool relay) {
  std::string line = relay ? "Content-Type: " : "Content-type: ";
  if (p >= end) return line + "\r\n";
  const uint8_t last = relay ? kRelayLastNamedContentType : kLastNamedContentType;
  if (*p >= 0x80) return line + std::string(ContentTypeCodeToName(*p, last)) + "\r\n";
  if (IsTextStart(*p)) return line + TextAt(p, end) + "\r\n";
  const uint8_t* value_end = nullptr;
  if (!ReadValueLength(p, end, value_end)) return line + "\r\n";
  if (p < value_end && *p >= 0x80) {
    line += ContentTypeCodeToName(*p, last);
  } else if (p < value_end && IsTextStart(*p)) {
    line += TextAt(p, value_end);
  } else {
    line += LongIntegerMediaName(p, value_end, last);
  }
  p = SkipWspValue(p, value_end);
  if (relay) {
    AppendQAndCharset(p, value_end, line);
  } else {
    AppendContentTypeParameters(p, value_end, line);
  }
  return line + "\r\n";
}

// The line of one well-known field whose value lies in [p, end); empty when
// the row does not decode that form.
std::string FieldLine(uint8_t code, const uint8_t* p, const uint8_t* end, bool relay) {
  for (const MmsEnumeratedField& row : MmsEnumeratedFields()) {
    if (row.code != code) continue;
    if (p < end && *p >= row.first && *p - row.first < static_cast<int>(row.values.size())) {
      return std::string(row.name) + ": " + std::string(row.values[*p - row.first]);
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
      return text_row(relay ? "Content-Location: " : "Content-location: ");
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
      if (!has_charset) return "From: " + address;
      if (relay) return EncodedText(p + 1, value_end, true, value) ? "From: " + value : std::string();
      return "From: ?" + std::string(CharsetCodeToName(charset)) + "?" + Blanked(address);
    }
    case 0x8B:
      return text_row("Message-id: ");
    case 0x8D:
      return p < end && *p >= 0x80 ? "MMS-version: " + VersionText(*p) : std::string();
    case 0x8E:
      return long_integer() ? StringPrintf("Message-size: %u", number) : std::string();
    case 0x92:
      return p < end ? "Response-status: " + StatusName(code, *p) : std::string();
    case 0x93:
      return text_row("Response-text: ");
    case 0x95:
      return p < end ? "Status: " + StatusName(code, *p) : std::string();
    case 0x96:
      if (is_text) {
        if (!relay && text.size() > kEncodedTextMax) text.resize(kEncodedTextMax);
        return "Subject: " + text;
      }
      if (!EncodedText(p, end, true, value)) return {};
      if (!relay && value.size() > kEncodedTextMax && value.rfind("=?", 0) != 0) {
        value.resize(kEncodedTextMax);
      }
      return "Subject: " + value;
    case 0x97:
      return text_row("To: ");
    case 0x98:
      return text_row("Transaction-id: ");
    case 0x99:
      return p < end ? "X-Mms-Retrieve-Status: " + StatusName(code, *p) : std::string();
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
    case 0xA5:
      return p < end ? "X-Mms-Store-Status: " + StatusName(code, *p) : std::string();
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

std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string NamePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A field that is no field code (0x80 and above): a name and a value, each
// read as a value (a byte below 0x20 as a length), as FindMmsHeader walks
// them.
const uint8_t* SkipUnknownMmsField(const uint8_t* p, const uint8_t* end) {
  return SkipWspValue(SkipWspValue(p, end), end);
}

}  // namespace

std::string DecodeMmsHeaderLines(Bytes block, const MmsHeaderLineOptions& options,
                                 size_t* consumed) {
  const bool relay = options.dialect == MmsTextDialect::kRelay;
  std::string out;
  const uint8_t* const begin = block.data();
  const uint8_t* p = begin;
  const uint8_t* const end = p + block.size();
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      ++p;
      const uint8_t* value_end = SkipWspValue(p, end);
      if (code == kMmsContentTypeField) {
        out += ContentTypeLine(p, value_end, relay);
        p = value_end;
        break;
      }
      const bool skipped = (options.skip_from && code == 0x89) ||
                           (options.skip_recipients && (code == 0x81 || code == 0x82 || code == 0x97));
      if (code <= 0xB3 && !skipped) {
        const std::string line = FieldLine(code, p, value_end, relay);
        if (!line.empty()) out += line + "\r\n";
      }
      p = value_end;
    } else if (code < 0x20) {
      // Neither a field code nor a header name: skipped as every walk of
      // the fields skips it, so that all find the same body.
      p = SkipUnknownMmsField(p, end);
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
  if (consumed != nullptr) *consumed = static_cast<size_t>(p - begin);
  return out;
}

bool IsSixteenBitCharset(uint32_t charset) {
  return charset == kMibUcs2 || charset == kMibUtf16Be || charset == kMibUtf16Le ||
         charset == kMibUtf16;
}

std::optional<MmsEncodedString> ReadMmsEncodedString(Bytes value) {
  const uint8_t* p = value.data();
  const uint8_t* const end = p + value.size();
  MmsEncodedString out;
  if (p < end && IsTextStart(*p)) {
    out.text = TextAt(p, end);
    return out;
  }
  const uint8_t* value_end = nullptr;
  if (!ReadValueLength(p, end, value_end)) return std::nullopt;
  if (!DecodeWspIntegerValue(p, value_end, out.charset)) return std::nullopt;
  out.has_charset = true;
  if (!IsSixteenBitCharset(out.charset)) {
    out.text = RawTextAt(p, value_end);
    return out;
  }
  // Two octets a unit: a zero octet is the high or low half of many a
  // letter, and only a zero unit ends the text.
  if (value_end - p >= 2 && *p == kTextQuote && p[1] >= 0x80) ++p;
  for (; value_end - p >= 2 && (p[0] != 0 || p[1] != 0); p += 2) {
    out.text.push_back(static_cast<char>(p[0]));
    out.text.push_back(static_cast<char>(p[1]));
  }
  return out;
}

namespace {

// The value of the PDU's first Content-Type field: [value, value_end), the
// body behind it; value is nullptr when the PDU has no such field.
struct ContentTypeField {
  const uint8_t* value = nullptr;
  const uint8_t* value_end = nullptr;
};
ContentTypeField FindContentTypeField(Bytes pdu) {
  const uint8_t* const end = pdu.data() + pdu.size();
  const uint8_t* p = pdu.data();
  while (p < end) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      const uint8_t* const value = p + 1;
      p = SkipWspValue(value, end);
      if (code == kMmsContentTypeField) return {value, p};
    } else {
      p = SkipUnknownMmsField(p, end);
    }
  }
  return {};
}

}  // namespace

size_t FindMmsBodyOffset(Bytes pdu) {
  const ContentTypeField field = FindContentTypeField(pdu);
  if (field.value == nullptr) return std::string::npos;
  return static_cast<size_t>(field.value_end - pdu.data());
}

std::string BareMediaType(std::string_view type) {
  std::string bare;
  for (char c : type.substr(0, type.find(';'))) {
    if (static_cast<unsigned char>(c) > 0x20 && c != '"' && c != '\'') {
      bare.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return bare;
}

std::string WrittenMediaType(std::string_view type) {
  std::string text(type);
  const size_t first = text.find_first_not_of(" \t");
  text.erase(0, std::min(first, text.size()));
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  std::string written = BareMediaType(text);
  const size_t semicolon = text.find(';');
  if (written.empty() || semicolon == std::string::npos) return written;
  std::string_view parameters = std::string_view(text).substr(semicolon + 1);
  while (!parameters.empty() && static_cast<unsigned char>(parameters.front()) <= 0x20) {
    parameters.remove_prefix(1);
  }
  while (!parameters.empty() && static_cast<unsigned char>(parameters.back()) <= 0x20) {
    parameters.remove_suffix(1);
  }
  if (!parameters.empty()) written += "; " + Blanked(std::string(parameters));
  return written;
}

bool IsMultipartMediaType(std::string_view type) {
  const std::string bare = BareMediaType(type);
  return bare.starts_with("application/vnd.wap.multipart.") || bare.starts_with("multipart/");
}

std::optional<MmsMessageBody> FindMmsMessageBody(Bytes pdu, MmsTextDialect dialect) {
  const ContentTypeField field = FindContentTypeField(pdu);
  const uint8_t* const end = pdu.data() + pdu.size();
  if (field.value == nullptr || field.value >= field.value_end || field.value_end >= end) {
    return std::nullopt;
  }
  MmsMessageBody body;
  body.offset = static_cast<size_t>(field.value_end - pdu.data());
  body.bytes = pdu.subspan(body.offset);
  body.content_type = Bytes(field.value, field.value_end);
  body.type = ReadMmsPartHeaders(body.content_type, dialect);
  body.multipart = IsMultipartMediaType(body.type.content_type);
  return body;
}

bool NextMmsBodyEntry(const uint8_t*& p, const uint8_t* end, MmsBodyEntry& entry) {
  const uint8_t* q = p;
  uint32_t headers_length = 0;
  uint32_t data_length = 0;
  if (!DecodeUintvar(q, end, headers_length) || !DecodeUintvar(q, end, data_length)) return false;
  const size_t left = static_cast<size_t>(end - q);
  if (headers_length > left || data_length > left - headers_length) return false;
  entry.headers = Bytes(q, headers_length);
  entry.data = Bytes(q + headers_length, data_length);
  p = q + headers_length + data_length;
  return true;
}

namespace {

// Whether a Content-Type value is one of the WSP multipart types
// (application/vnd.wap.multipart.*), by its code or its name.
bool IsWspMultipartType(const uint8_t* p, const uint8_t* end) {
  const uint8_t* value_end = end;
  if (p < end && *p <= 0x1F && !ReadValueLength(p, end, value_end)) return false;
  if (p >= value_end) return false;
  if (*p >= 0x80) {
    const uint8_t code = *p & 0x7F;
    return (code >= 0x22 && code <= 0x26) || code == 0x33;
  }
  return IsTextStart(*p) &&
         platform::StartsWithNoCase(TextAt(p, value_end), "application/vnd.wap.multipart.");
}

// Whether the part's content type (its first item) lies inside its headers.
bool HasPartContentType(Bytes headers) {
  const uint8_t* p = headers.data();
  const uint8_t* const end = p + headers.size();
  if (p >= end) return false;
  if (*p >= 0x80) return true;
  if (IsTextStart(*p)) return std::find(p, end, uint8_t{0}) != end;
  const uint8_t* value_end = nullptr;
  return ReadValueLength(p, end, value_end) && p < value_end;
}

// Where the multipart body of a PDU whose Content-Type is a WSP multipart
// one begins (its entry count); nullptr for a PDU of another content type
// or none.
const uint8_t* WspMultipartBody(Bytes pdu) {
  const uint8_t* const end = pdu.data() + pdu.size();
  const uint8_t* p = pdu.data();
  while (p < end && *p != kMmsContentTypeField) {
    p = *p >= 0x80 ? SkipWspValue(p + 1, end) : SkipWspValue(SkipWspValue(p, end), end);
  }
  if (p >= end) return nullptr;
  const uint8_t* const type = p + 1;
  p = SkipWspValue(type, end);
  return IsWspMultipartType(type, p) ? p : nullptr;
}

}  // namespace

bool IsWholeMmsMultipartBody(Bytes pdu) {
  const uint8_t* const end = pdu.data() + pdu.size();
  const uint8_t* p = WspMultipartBody(pdu);
  if (!p) return true;
  uint32_t count = 0;
  if (!DecodeUintvar(p, end, count)) return false;
  // Each entry takes at least three octets: a hostile count ends at the end.
  MmsBodyEntry entry;
  for (uint32_t n = 0; n < count; ++n) {
    if (!NextMmsBodyEntry(p, end, entry) || !HasPartContentType(entry.headers)) return false;
  }
  return true;
}

bool HasTooManyMmsParts(Bytes pdu) {
  const uint8_t* const end = pdu.data() + pdu.size();
  const uint8_t* p = WspMultipartBody(pdu);
  uint32_t count = 0;
  if (!p || !DecodeUintvar(p, end, count)) return false;
  if (count > kMaxMessageParts) return true;
  MmsBodyEntry entry;
  size_t entries = 0;
  while (p < end && NextMmsBodyEntry(p, end, entry)) {
    if (++entries > kMaxMessageParts) return true;
  }
  return false;
}

void AppendMmsBodyEntry(std::vector<uint8_t>& out, Bytes content_type, Bytes headers, Bytes data) {
  EncodeUintvar(static_cast<uint32_t>(content_type.size() + headers.size()), out);
  EncodeUintvar(static_cast<uint32_t>(data.size()), out);
  out.insert(out.end(), content_type.begin(), content_type.end());
  out.insert(out.end(), headers.begin(), headers.end());
  out.insert(out.end(), data.begin(), data.end());
}

MmsPartHeaders ReadMmsPartHeaders(Bytes headers, MmsTextDialect dialect) {
  const uint8_t last =
      dialect == MmsTextDialect::kRelay ? kRelayLastNamedContentType : kLastNamedContentType;
  MmsPartHeaders info;
  const uint8_t* p = headers.data();
  const uint8_t* const end = p + headers.size();
  if (p < end && *p >= 0x80) {
    info.content_type = ContentTypeCodeToName(*p++, last);
  } else if (p < end && IsTextStart(*p)) {
    info.content_type = MediaTypeTextAt(p, end);
    p = SkipWspValue(p, end);
  } else {
    const uint8_t* value_end = nullptr;
    if (ReadValueLength(p, end, value_end)) {
      const uint8_t* q = p;
      if (q < value_end && *q >= 0x80) {
        info.content_type = ContentTypeCodeToName(*q, last);
      } else if (q < value_end && IsTextStart(*q)) {
        info.content_type = MediaTypeTextAt(q, value_end);
      } else {
        info.content_type = LongIntegerMediaName(q, value_end, last);
      }
      q = SkipWspValue(q, value_end);
      // Parameters, one item at a time.
      while (q < value_end) {
        const uint8_t item = *q;
        q = SkipWspValue(q, value_end);
        if (item == 0x85 && q < value_end && IsTextStart(*q)) {
          info.name = TextAt(q, value_end, kPartLocationMax);
        } else if (item == 0x81 && q < value_end) {
          const uint8_t* r = q;
          uint32_t charset = 0;
          if (DecodeWspIntegerValue(r, value_end, charset)) info.charset = charset;
        }
      }
      p = value_end;
    } else {
      p = SkipWspValue(p, end);
    }
  }
  // The part headers, a name and a value at a time.
  while (p < end) {
    const uint8_t code = *p;
    const uint8_t* name_end = SkipWspValue(p, end);
    const uint8_t* value = name_end;
    const uint8_t* value_end = SkipWspValue(value, end);
    const bool text = value < end && IsTextStart(*value);
    if (code == 0x8E && text) {
      info.content_location = TextAt(value, value_end, kPartLocationMax);
    } else if (code == 0xC0 && text) {
      const uint8_t* q = value;
      if (*q == '"') ++q;
      info.content_id = TextAt(q, value_end, kContentIdMax);
    } else if (IsTextStart(code)) {
      const std::string name = TextAt(p, name_end);
      if (name.size() >= 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') {
        std::string line = name + ": ";
        if (text) line += TextAt(value, value_end);
        if (line.size() > kPartHeaderLineMax) line.resize(kPartHeaderLineMax);
        info.x_headers.push_back(std::move(line));
      }
    }
    p = value_end;
  }
  return info;
}

// ---- File names ----

std::string ContentTypeToExtension(std::string_view content_type, bool configured) {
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
  if (configured && content_type.find_first_of("=[]\r\n") == std::string_view::npos) {
    std::string value = platform::GetProfileString(platform::ProgramPath(kExtensionsIni),
                                                   "MMS Content Types", content_type, "",
                                                   kExtensionMax + 1);
    if (!value.empty()) return IsSafePartName(value) ? value : std::string();
  }
  std::optional<std::string> extension = platform::ExtensionForContentType(content_type);
  if (!extension || extension->empty() || extension->size() + 1 > kExtensionMax ||
      !IsSafePartName(*extension)) {
    return {};
  }
  return "." + *extension;
}

std::string ContentTypeFromFileNameRelay(std::string_view extension_or_type) {
  if (extension_or_type.find('/') != std::string_view::npos) return std::string(extension_or_type);
  const std::string extension = extension_or_type.starts_with('.')
                                    ? std::string(extension_or_type)
                                    : "." + std::string(extension_or_type);
  if (platform::EqualsNoCase(extension, ".dm")) return "application/vnd.oma.drm.message";
  // Only the extension is looked at, whatever path characters it holds.
  if (extension.find('\\') != std::string::npos) return "application/";
  return ContentTypeFromFileName(extension);
}

bool IsValidFileName(std::string_view name) {
  return name.find_first_of("?*:/\\|") == std::string_view::npos;
}

bool IsSafePartName(std::string_view name) {
  if (name.empty() || name.size() > kPartNameMax || !IsValidFileName(name)) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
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

bool MakeUniqueFileName(std::string& path) {
  const std::string dir = DirectoryPart(path);
  const std::string name = NamePart(path);
  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1; n <= kUniqueNameTries; ++n) {
    std::string candidate = dir + base + std::to_string(n) + extension;
    if (!FileExists(candidate)) {
      path = std::move(candidate);
      return true;
    }
  }
  return false;
}

}  // namespace gw
