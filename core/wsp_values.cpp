#include "core/wsp_values.h"

#include <algorithm>
#include <cctype>

#include "core/base64.h"
#include "core/codepage.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

// The position after one value, or nullptr when the value runs past end.
const uint8_t* SkipValueWithin(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return nullptr;
  uint8_t first = *p;
  if (first >= 0x80) return p + 1;
  if (first <= 0x1F) {
    const uint8_t* q = p + 1;
    uint32_t length = first;
    if (first == 0x1F && !DecodeUintvar(q, end, length)) return nullptr;
    if (length > static_cast<size_t>(end - q)) return nullptr;
    return q + length;
  }
  const uint8_t* zero = std::find(p, end, uint8_t{0});
  return zero == end ? nullptr : zero + 1;
}

constexpr std::string_view kUnknownCharset = "unknown";
constexpr uint32_t kUtf8MibEnum = 106;

bool IsHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

struct Charset {
  uint32_t mib_enum;
  std::string_view name;
};

constexpr Charset kCharsets[] = {
    {3, "us-ascii"},           {4, "iso-8859-1"},  {5, "iso-8859-2"},  {6, "iso-8859-3"},
    {7, "iso-8859-4"},         {8, "iso-8859-5"},  {9, "iso-8859-6"},  {10, "iso-8859-7"},
    {11, "iso-8859-8"},        {12, "iso-8859-9"}, {17, "shift_JIS"},  {106, "utf-8"},
    {1000, "iso-10646-ucs-2"}, {1013, "utf-16be"}, {1014, "utf-16le"}, {1015, "utf-16"},
    {2025, "gb2312"},          {2026, "big5"},
};

constexpr std::string_view kUnknownContentTypeName = "application/unknown";

// Well-known content types, indexed by code.
constexpr std::string_view kContentTypes[] = {
    "*/*",                                        // 0x00
    "text/*",                                     // 0x01
    "text/html",                                  // 0x02
    "text/plain",                                 // 0x03
    "text/x-hdml",                                // 0x04
    "text/x-ttml",                                // 0x05
    "text/x-vCalendar",                           // 0x06
    "text/x-vCard",                               // 0x07
    "text/vnd.wap.wml",                           // 0x08
    "text/vnd.wap.wmlscript",                     // 0x09
    "text/vnd.wap.wta-event",                     // 0x0A
    "multipart/*",                                // 0x0B
    "multipart/mixed",                            // 0x0C
    "multipart/form-data",                        // 0x0D
    "multipart/byteranges",                       // 0x0E
    "multipart/alternative",                      // 0x0F
    "application/*",                              // 0x10
    "application/java-vm",                        // 0x11
    "application/x-www-form-urlencoded",          // 0x12
    "application/x-hdmlc",                        // 0x13
    "application/vnd.wap.wmlc",                   // 0x14
    "application/vnd.wap.wmlscriptc",             // 0x15
    "application/vnd.wap.wta-eventc",             // 0x16
    "application/vnd.wap.uaprof",                 // 0x17
    "application/vnd.wap.wtls-ca-certificate",    // 0x18
    "application/vnd.wap.wtls-user-certificate",  // 0x19
    "application/x-x509-ca-cert",                 // 0x1A
    "application/x-x509-user-cert",               // 0x1B
    "image/*",                                    // 0x1C
    "image/gif",                                  // 0x1D
    "image/jpeg",                                 // 0x1E
    "image/tiff",                                 // 0x1F
    "image/png",                                  // 0x20
    "image/vnd.wap.wbmp",                         // 0x21
    "application/vnd.wap.multipart.*",            // 0x22
    "application/vnd.wap.multipart.mixed",        // 0x23
    "application/vnd.wap.multipart.form-data",    // 0x24
    "application/vnd.wap.multipart.byteranges",   // 0x25
    "application/vnd.wap.multipart.alternative",  // 0x26
    "application/xml",                            // 0x27
    "text/xml",                                   // 0x28
    "application/vnd.wap.wbxml",                  // 0x29
    "application/x-x968-cross-cert",              // 0x2A
    "application/x-x968-ca-cert",                 // 0x2B
    "application/x-x968-user-cert",               // 0x2C
    "text/vnd.wap.si",                            // 0x2D
    "application/vnd.wap.sic",                    // 0x2E
    "text/vnd.wap.sl",                            // 0x2F
    "application/vnd.wap.slc",                    // 0x30
    "text/vnd.wap.co",                            // 0x31
    "application/vnd.wap.coc",                    // 0x32
    "application/vnd.wap.multipart.related",      // 0x33
    "application/vnd.wap.sia",                    // 0x34
    "text/vnd.wap.connectivity-xml",              // 0x35
    "application/vnd.wap.connectivity-wbxml",     // 0x36
    "application/pkcs7-mime",                     // 0x37
    "application/vnd.wap.hashed-certificate",     // 0x38
    "application/vnd.wap.signed-certificate",     // 0x39
    "application/vnd.wap.cert-response",          // 0x3A
    "application/xhtml+xml",                      // 0x3B
    "application/wml+xml",                        // 0x3C
    "text/css",                                   // 0x3D
    "application/vnd.wap.mms-message",            // 0x3E
    "application/vnd.wap.rollover-certificate",   // 0x3F
    "application/vnd.wap.locc+wbxml",             // 0x40
    "application/vnd.wap.loc+xml",                // 0x41
    "application/vnd.syncml.dm+wbxml",            // 0x42
    "application/vnd.syncml.dm+xml",              // 0x43
    "application/vnd.syncml.notification",        // 0x44
    "application/vnd.wap.xhtml+xml",              // 0x45
    "application/vnd.wv.csp.cir",                 // 0x46
    "application/vnd.oma.dd+xml",                 // 0x47
    "application/vnd.oma.drm.message",            // 0x48
    "application/vnd.oma.drm.content",            // 0x49
    "application/vnd.oma.drm.rights+xml",         // 0x4A
    "application/vnd.oma.drm.rights+wbxml",       // 0x4B
    "application/vnd.wv.csp+xml",                 // 0x4C
    "application/vnd.wv.csp+wbxml",               // 0x4D
    "application/vnd.syncml.ds.notification",     // 0x4E
};
static_assert(std::size(kContentTypes) == 0x4F);

}  // namespace

void EncodeWspLongInteger(uint32_t value, std::vector<uint8_t>& out) {
  uint8_t octets[4];
  size_t n = 0;
  do {
    octets[n++] = static_cast<uint8_t>(value);
    value >>= 8;
  } while (value != 0);
  out.push_back(static_cast<uint8_t>(n));
  while (n > 0) out.push_back(octets[--n]);
}

void EncodeWspIntegerValue(uint32_t value, std::vector<uint8_t>& out) {
  if (value <= 126) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
  } else {
    EncodeWspLongInteger(value, out);
  }
}

void EncodeUintvar(uint32_t value, std::vector<uint8_t>& out) {
  uint8_t groups[kMaxUintvarOctets];
  size_t n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

bool DecodeWspLongInteger(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  value = 0;
  if (p >= end) return false;
  size_t length = *p;
  if (length > kMaxLongIntegerOctets || length > static_cast<size_t>(end - p - 1)) return false;
  const uint8_t* q = p + 1;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) v = (v << 8) | *q++;
  value = v;
  p = q;
  return true;
}

bool DecodeWspIntegerValue(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  value = 0;
  if (p >= end) return false;
  if (*p & 0x80) {
    value = *p++ & 0x7F;
    return true;
  }
  return DecodeWspLongInteger(p, end, value);
}

bool DecodeUintvar(const uint8_t*& p, const uint8_t* end, uint32_t& value) {
  value = 0;
  const uint8_t* q = p;
  uint32_t v = 0;
  for (size_t i = 0; i < kMaxUintvarOctets; ++i) {
    if (q >= end) return false;
    uint8_t octet = *q++;
    v = (v << 7) | (octet & 0x7F);
    if (!(octet & 0x80)) {
      value = v;
      p = q;
      return true;
    }
  }
  return false;
}

const uint8_t* SkipWspValue(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return end;
  const uint8_t* next = SkipValueWithin(p, end);
  return next ? next : end;
}

bool FindMmsHeader(std::span<const uint8_t> block, uint8_t field, std::vector<uint8_t>& out,
                   size_t room) {
  out.clear();
  if (block.empty()) return false;
  const uint8_t* p = block.data();
  const uint8_t* end = p + block.size();
  while (p < end) {
    const uint8_t* start = p;
    const uint8_t* value = SkipValueWithin(start, end);
    const uint8_t* next = value ? SkipValueWithin(value, end) : nullptr;
    if (!next) return false;
    if (*start == field) {
      if (static_cast<size_t>(next - start) > room) return false;
      out.assign(start, next);
      return true;
    }
    if (*start == kMmsContentTypeField) return false;
    p = next;
  }
  return false;
}

std::vector<uint8_t> MmsHeaderField(std::span<const uint8_t> block, uint8_t field, size_t room) {
  std::vector<uint8_t> out;
  if (!FindMmsHeader(block, field, out, room)) out.clear();
  return out;
}

void AppendWspText(std::vector<uint8_t>& out, std::string_view text) {
  for (char c : text) {
    if (c != '\0') out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back(0);
}

void AppendMmsDateNow(std::vector<uint8_t>& out) {
  constexpr uint8_t kMmsDateField = 0x85;
  const int64_t now = platform::UnixSeconds(platform::Now());
  if (now < 0 || now > UINT32_MAX) return;
  out.push_back(kMmsDateField);
  EncodeWspLongInteger(static_cast<uint32_t>(now), out);
}

void WriteWspTextValue(std::vector<uint8_t>& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (HasEightBitChars(text)) {
    AppendWspValueLength(out, text.size() + 2);
    out.push_back(0x80 | kUtf8MibEnum);
  }
  // A control octet is no text: first in the value it would read as a
  // length (or a quote), and the fields behind it would be lost.
  for (char c : text) {
    const auto u = static_cast<uint8_t>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : u);
  }
  out.push_back(0);
}

void AppendWspValueLength(std::vector<uint8_t>& out, size_t length) {
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

std::vector<uint8_t> EncodedWordsToWspString(std::string_view value) {
  std::string text(value);
  std::string charset;
  bool found = false;
  size_t from = 0;
  for (size_t at; (at = text.find("=?", from)) != std::string::npos;) {
    // Blanks and folds between two encoded words are no part of the text.
    if (found && IsLinearWhiteSpace(std::string_view(text).substr(from, at - from))) {
      text.erase(from, at - from);
      at = from;
    }
    found = true;
    size_t pos = at + 2;
    const size_t q1 = text.find('?', pos);
    const size_t name_end = q1 == std::string::npos ? text.size() : q1;
    charset = text.substr(pos, std::min(name_end - pos, kEncodedWordCharsetMax));
    pos = name_end;
    bool base64 = false;
    if (pos < text.size()) {  // the '?' behind the name, the letter, its '?'
      ++pos;
      if (pos < text.size()) base64 = text[pos] == 'B' || text[pos] == 'b';
      if (pos < text.size() && text[pos] != '?') ++pos;
      if (pos < text.size() && text[pos] == '?') ++pos;
    }
    text.erase(at, pos - at);
    // The encoded text runs from `at` to the closing "?=" (a Q word may hold
    // a '?' of its own), else to the next '?'.
    size_t close = base64 ? std::string::npos : text.find("?=", at);
    if (close == std::string::npos) close = text.find('?', at);
    const size_t stop = close == std::string::npos ? text.size() : close;
    std::string decoded;
    if (base64) {
      size_t g = at;
      for (; g + 4 <= stop; g += 4) {
        std::vector<uint8_t> bytes = DecodeBase64Buffer(std::string_view(text).substr(g, 4));
        decoded.append(bytes.begin(), bytes.end());
      }
    } else {
      for (size_t i = at; i < stop; ++i) {
        if (text[i] == '_') {
          decoded.push_back(' ');
        } else if (text[i] == '=' && i + 2 < stop && IsHexDigit(text[i + 1]) &&
                   IsHexDigit(text[i + 2])) {
          decoded.push_back(
              static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
          i += 2;
        } else {
          decoded.push_back(text[i]);
        }
      }
    }
    // Each word is turned into UTF-8 from its own charset (words of 16-bit
    // units, a zero octet in most letters, whole), so that words of
    // different charsets make one text; a charset that is not known leaves
    // its word's octets as they are.
    if (IsSixteenBitCharsetName(charset)) {
      decoded = SixteenBitTextToUtf8(charset, decoded);
    } else if (const int code_page = CharsetToCodePage(charset);
               code_page != 0 && code_page != kCodePageUtf8) {
      CodePageToUtf8(decoded, decoded.size() * 4 + 8, code_page);
    }
    charset = "utf-8";
    size_t end = stop;
    if (end < text.size()) {  // the closing '?' and a following '='
      ++end;
      if (end < text.size() && text[end] == '=') ++end;
    }
    text.replace(at, end - at, decoded);
    from = at + decoded.size();
  }
  text = text.substr(0, text.find('\0'));
  if (!found) {
    for (unsigned char c : text) {
      if (c < 0x20 || c > 0x7F) {
        charset = "utf-8";
        found = true;
        break;
      }
    }
  }
  std::vector<uint8_t> out;
  if (!found) {
    out.assign(text.begin(), text.end());
    out.push_back(0);
    return out;
  }
  uint32_t mib = CharsetNameToCode(charset);
  if (mib == 0) mib = kUtf8MibEnum;
  std::vector<uint8_t> coded_charset;
  EncodeWspIntegerValue(mib, coded_charset);
  AppendWspValueLength(out, text.size() + coded_charset.size() + 1);
  out.insert(out.end(), coded_charset.begin(), coded_charset.end());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::optional<std::string> HeaderValueParameter(std::string_view value, std::string_view name,
                                                size_t max) {
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    size_t p = at + 1;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
    if (platform::StartsWithNoCase(value.substr(p), name) && p + name.size() < value.size() &&
        value[p + name.size()] == '=') {
      p += name.size() + 1;
      std::string out;
      if (p < value.size() && (value[p] == '"' || value[p] == '\'')) {
        const char quote = value[p++];
        while (p < value.size() && value[p] != quote) out.push_back(value[p++]);
      } else {
        while (p < value.size() && static_cast<unsigned char>(value[p]) > ' ' && value[p] != ';')
          out.push_back(value[p++]);
      }
      if (out.size() > max) out.resize(max);
      return out;
    }
    at = value.find(';', at + 1);
  }
  return std::nullopt;
}

std::vector<uint8_t> EncodeWspContentType(std::string_view media, std::string_view value,
                                          size_t parameter_max) {
  auto append_media = [](std::vector<uint8_t>& out, std::string_view name) {
    if (const uint8_t code = ContentTypeNameToCode(name, kLastNamedContentType);
        code != kUnknownContentType) {
      out.push_back(code | 0x80);
    } else {
      AppendWspText(out, name);
    }
  };
  std::vector<uint8_t> params;
  if (auto charset = HeaderValueParameter(value, "charset", parameter_max)) {
    if (const uint32_t mib = CharsetNameToCode(*charset); mib != 0) {
      params.push_back(0x81);
      EncodeWspIntegerValue(mib, params);
    }
  }
  if (auto type = HeaderValueParameter(value, "type", parameter_max)) {
    params.push_back(0x89);
    append_media(params, *type);
  }
  static constexpr std::pair<std::string_view, uint8_t> kTextParameters[] = {
      {"name", 0x85}, {"filename", 0x86}, {"start", 0x8A}};
  for (const auto& [name, code] : kTextParameters) {
    if (auto text = HeaderValueParameter(value, name, parameter_max)) {
      params.push_back(code);
      AppendWspText(params, *text);
    }
  }
  std::vector<uint8_t> out;
  std::vector<uint8_t> type_value;
  append_media(type_value, media);
  if (!params.empty()) AppendWspValueLength(out, type_value.size() + params.size());
  out.insert(out.end(), type_value.begin(), type_value.end());
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

std::string_view CharsetCodeToName(uint32_t mib_enum) {
  for (const auto& c : kCharsets) {
    if (c.mib_enum == mib_enum) return c.name;
  }
  return kUnknownCharset;
}

uint32_t CharsetNameToCode(std::string_view name) {
  for (const auto& c : kCharsets) {
    if (platform::EqualsNoCase(c.name, name)) return c.mib_enum;
  }
  return 0;
}

std::string_view ContentTypeCodeToName(uint32_t code, uint8_t last) {
  if (code > 0xFF) return kUnknownContentTypeName;
  code &= 0x7F;
  if (code > last || code >= std::size(kContentTypes)) return kUnknownContentTypeName;
  return kContentTypes[code];
}

uint8_t ContentTypeNameToCode(std::string_view name, uint8_t last) {
  for (size_t code = 0; code < std::size(kContentTypes) && code <= last; ++code) {
    if (platform::EqualsNoCase(kContentTypes[code], name)) return static_cast<uint8_t>(code);
  }
  return kUnknownContentType;
}

}  // namespace gw
