#include "wsp/reply_decoding.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"
#include "core/wsp_values.h"
#include "wsp/library.h"
#include "wsp/wsp_tables.h"

namespace varsk {
namespace {

struct StatusText {
  uint8_t code;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {0x10, "100 Continue"},
    {0x11, "101 Switching Protocols"},
    {0x20, "200 Ok"},
    {0x21, "201 Created"},
    {0x22, "202 Accepted"},
    {0x23, "203 Non-Authoritive Information"},
    {0x24, "204 No Content"},
    {0x25, "205 Reset Content"},
    {0x26, "206 Partial Content"},
    {0x30, "300 Multiple Choices"},
    {0x31, "301 Moved Permanently"},
    {0x32, "302 Moved Temporarily"},
    {0x33, "303 See Other"},
    {0x34, "304 Not Modified"},
    {0x35, "305 Use Proxy"},
    {0x37, "307 Temporary Redirect"},
    {0x40, "400 Bad Request"},
    {0x41, "401 Unauthorized"},
    {0x42, "402 Payment required"},
    {0x43, "403 Forbidden"},
    {0x44, "404 Not Found"},
    {0x45, "405 Method Not Allowed"},
    {0x46, "406 Not acceptable"},
    {0x47, "407 Proxy Authentication Required"},
    {0x48, "408 Request timeout"},
    {0x49, "409 Conflict"},
    {0x4A, "410 Gone"},
    {0x4B, "411 Length Required"},
    {0x4C, "412 Precondition Failed"},
    {0x4D, "413 Request entity too large"},
    {0x4E, "414 Request URI too large"},
    {0x4F, "415 Unsupported media type"},
    {0x50, "416 Requested range not satisfiable"},
    {0x51, "417 Expectation failed"},
    {0x60, "500 Internal Server Error"},
    {0x61, "501 Not Implemented"},
    {0x62, "502 Bad Gateway"},
    {0x63, "503 Service Unavailable"},
    {0x64, "504 Gateway timeout"},
    {0x65, "505 HTTP version not supported"},
};

// Reply header codes that are converted.
constexpr uint8_t kDate = 0x92;
constexpr uint8_t kExpires = 0x94;
constexpr uint8_t kLocation = 0x9C;
constexpr uint8_t kLastModified = 0x9D;
constexpr uint8_t kWwwAuthenticate = 0xAD;
constexpr uint8_t kBasic = 0x80;

// The text up to its first control byte: a value from the reply never
// breaks the line it is written into.
std::string_view LineSafe(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && static_cast<unsigned char>(text[n]) >= 0x20) ++n;
  return text.substr(0, n);
}

// Appends text (up to a control byte) without letting out grow beyond limit
// characters.
void AppendBounded(std::string& out, std::string_view text, size_t limit) {
  text = LineSafe(text);
  if (out.size() >= limit) return;
  out.append(text.substr(0, limit - out.size()));
}

// A text value from p up to its zero octet or end; p moves behind the zero.
std::string_view ReadText(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* zero = std::find(p, end, uint8_t{0});
  std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(zero - p));
  p = zero == end ? end : zero + 1;
  return text;
}

// A date value (Long-integer of seconds since 1970); empty when p holds none.
std::string ReadDate(const uint8_t*& p, const uint8_t* end) {
  uint32_t seconds = 0;
  if (!gw::DecodeWspLongInteger(p, end, seconds)) return {};
  return FormatHttpDateSeconds(seconds);
}

// One parameter at p written as "; name=value"; false when the list ends
// (an unknown code or a value that runs past end).
bool DecodeParameter(const uint8_t*& p, const uint8_t* end, std::string& param) {
  const uint8_t code = *p++;
  uint32_t n = 0;
  auto integer = [&](const char* name) {
    if (!gw::DecodeWspIntegerValue(p, end, n)) return false;
    param = gw::StringPrintf("; %s=%u", name, n);
    return true;
  };
  auto text = [&](const char* name) {
    if (p >= end) return false;
    param = std::string("; ") + name + "=";
    param += ReadText(p, end);
    return true;
  };
  auto date = [&](const char* name) {
    std::string d = ReadDate(p, end);
    if (d.empty()) return false;
    param = std::string("; ") + name + "=" + d;
    return true;
  };
  switch (code) {
    case 0x80: {  // Q
      if (!gw::DecodeUintvar(p, end, n)) return false;
      if (n <= 100) {
        param = gw::StringPrintf("; Q=0.%02u", n == 0 ? 0u : n - 1);
      } else {
        param = gw::StringPrintf("; Q=0.%03u", std::min(n - 100, 999u));
      }
      return true;
    }
    case 0x81:
      if (!gw::DecodeWspIntegerValue(p, end, n)) return false;
      param = "; charset=";
      param += WspCodeToCharset(n);
      return true;
    case 0x82:
      if (p >= end) return false;
      if (*p & 0x80) {
        const unsigned v = *p++ & 0x7F;
        param = gw::StringPrintf("; version=%u", (v >> 4) & 7);
        if ((v & 0x0F) != 15) param += gw::StringPrintf(".%u", v & 0x0F);
        return true;
      }
      return text("version");
    case 0x83:
      return integer("type");
    case 0x85:
    case 0x97:
      return text("name");
    case 0x86:
    case 0x98:
      return text("filename");
    case 0x87:  // Differences: skipped
      if (p >= end) return false;
      if (*p & 0x80) {
        ++p;
      } else {
        ReadText(p, end);
      }
      param.clear();
      return true;
    case 0x88:
      return integer("padding");
    case 0x89:
      if (p >= end) return false;
      if (*p & 0x80) {
        param = "; type=";
        param += WspCodeToContentType(*p++);
        return true;
      }
      return text("type");
    case 0x8A:
    case 0x99:
      return text("start");
    case 0x8B:
    case 0x9A:
      return text("start-info");
    case 0x8C:
    case 0x9B:
      return text("comment");
    case 0x8D:
    case 0x9C:
      return text("domain");
    case 0x8E:
      return integer("max-age");
    case 0x8F:
    case 0x9D:
      return text("path");
    case 0x90:
      if (p >= end) return false;
      ++p;
      param = "; secure";
      return true;
    case 0x91:
      return integer("SEC");
    case 0x92:
      return text("MAC");
    case 0x93:
      return date("creation-date");
    case 0x94:
      return date("modification-date");
    case 0x95:
      return date("read-date");
    case 0x96:
      return integer("size");
    default:
      return false;
  }
}

// The value of a header starting at p as "WWW-Authenticate: scheme
// Realm="realm"", written only for the Basic scheme or a scheme text.
void AppendWwwAuthenticate(const uint8_t* p, const uint8_t* end, std::string& out) {
  if (p >= end || *p > 0x1F) return;
  uint32_t length = *p++;
  if (length == 0x1F && !gw::DecodeUintvar(p, end, length)) return;
  if (length > static_cast<size_t>(end - p)) return;
  const uint8_t* value_end = p + length;
  if (p >= value_end) return;
  std::string scheme;
  if (*p == kBasic) {
    scheme = "Basic";
    ++p;
  } else if (*p >= 0x21 && *p <= 0x7F) {
    scheme = LineSafe(ReadText(p, value_end));
  } else {
    return;
  }
  const std::string_view realm = LineSafe(ReadText(p, value_end));
  out += "WWW-Authenticate: " + scheme + " Realm=\"";
  out += realm;
  out += "\"\r\n";
}

}  // namespace

std::string WspStatusToHttpLine(uint8_t status) {
  const char* text = "500 Invalid Response";
  for (const StatusText& s : kStatusTexts) {
    if (s.code == status) text = s.text;
  }
  return std::string("HTTP/1.0 ") + text + "\r\n";
}

void DecodeWspContentType(const uint8_t* p, const uint8_t* end, std::string& out, size_t limit) {
  if (p >= end) return;
  const uint8_t first = *p;
  if (first & 0x80) {
    AppendBounded(out, WspCodeToContentType(first), limit);
    return;
  }
  if (first >= 0x20) {
    AppendBounded(out, ReadText(p, end), limit);
    return;
  }
  ++p;
  uint32_t length = first;
  if (first == 0x1F && !gw::DecodeUintvar(p, end, length)) return;
  const uint8_t* value_end = length <= static_cast<size_t>(end - p) ? p + length : end;
  if (p >= value_end) return;
  if (*p & 0x80) {
    AppendBounded(out, WspCodeToContentType(*p++), limit);
  } else if (*p >= 0x20) {
    AppendBounded(out, ReadText(p, value_end), limit);
  } else {
    // A Long-integer media code: skipped without a name.
    const size_t n = *p++;
    if (n > static_cast<size_t>(value_end - p)) return;
    p += n;
  }
  std::string param;
  while (p < value_end && DecodeParameter(p, value_end, param)) {
    AppendBounded(out, std::string_view(param).substr(0, kMaxParameterText - 1), limit);
  }
}

std::optional<std::string> ConvertWspReply(std::span<const uint8_t> pdu) {
  const uint8_t* p = pdu.data();
  const uint8_t* const end = p + pdu.size();
  if (pdu.size() < 2 || p[0] != kWspReply) return std::string(kInvalidResponse);
  std::string text = WspStatusToHttpLine(p[1]);
  p += 2;
  uint32_t headers_length = 0;
  if (!gw::DecodeUintvar(p, end, headers_length) || headers_length > static_cast<size_t>(end - p)) {
    return std::string(kInvalidResponse);
  }
  const uint8_t* const headers_end = p + headers_length;

  text += "Content-type: ";
  std::string type;
  DecodeWspContentType(p, headers_end, type);
  text += type;
  text += "\r\n";
  // Behind the content type: a length octet up to 30 and that many octets,
  // 31 and a uintvar length, one octet with the top bit set, or a text up to
  // its zero octet.
  p = gw::SkipWspValue(p, headers_end);

  while (p < headers_end) {
    const uint8_t code = *p;
    const uint8_t* value = code & 0x80 ? p + 1 : gw::SkipWspValue(p, headers_end);
    const uint8_t* next = gw::SkipWspValue(value, headers_end);
    const uint8_t* v = value;
    switch (code) {
      case kDate:
      case kExpires:
      case kLastModified: {
        const std::string date = ReadDate(v, next);
        if (!date.empty()) {
          text += code == kDate ? "Date: " : code == kExpires ? "Expires: " : "Last-modified: ";
          text += date + "\r\n";
        }
        break;
      }
      case kLocation:
        if (v < next && *v >= 0x20 && *v < 0x80) {
          text += "Location: ";
          text += LineSafe(ReadText(v, next));
          text += "\r\n";
        }
        break;
      case kWwwAuthenticate:
        AppendWwwAuthenticate(v, next, text);
        break;
      default:
        break;
    }
    p = next;
  }

  const size_t data_length = static_cast<size_t>(end - headers_end);
  text += gw::StringPrintf("Content-length: %zu\r\n\r\n", data_length);
  WriteWspDebugLog("WSPRequest", text);
  if (text.size() + data_length > kResponseBufferSize) {
    WriteWspDebugLog("WSPRequest",
                     gw::StringPrintf("Response of %zu bytes does not fit %zu bytes",
                                      text.size() + data_length, kResponseBufferSize));
    return std::nullopt;
  }
  text.append(reinterpret_cast<const char*>(headers_end), data_length);
  return text;
}

}  // namespace varsk
