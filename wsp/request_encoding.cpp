#include "wsp/request_encoding.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/base64.h"
#include "core/http_message.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "wsp/library.h"
#include "wsp/wsp_tables.h"

namespace varsk {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr const char* kLog = "WSPRequest";

// Well-known header codes of requests.
constexpr uint8_t kAccept = 0x80;
constexpr uint8_t kAcceptCharset = 0x81;
constexpr uint8_t kAuthorization = 0x87;
constexpr uint8_t kCacheControl = 0x88;
constexpr uint8_t kContentBase = 0x8A;
constexpr uint8_t kDate = 0x92;
constexpr uint8_t kExpires = 0x94;
constexpr uint8_t kIfModifiedSince = 0x97;
constexpr uint8_t kLastModified = 0x9D;
constexpr uint8_t kReferer = 0xA4;
constexpr uint8_t kUserAgent = 0xA9;
constexpr uint8_t kWwwAuthenticate = 0xAD;
constexpr uint8_t kProfile = 0xB5;
// Basic authentication scheme.
constexpr uint8_t kBasic = 0x80;
// Content-type parameters written by the encoder.
constexpr uint8_t kParamCharset = 0x81;
constexpr uint8_t kParamName = 0x85;
constexpr uint8_t kParamFilename = 0x86;
constexpr uint8_t kParamType = 0x89;
constexpr uint8_t kParamStart = 0x8A;
// Cache-Control values.
constexpr uint8_t kNoCache = 0x80;
constexpr uint8_t kPrivate = 0x87;
constexpr uint8_t kMaxAge = 0x82;
constexpr uint8_t kMustRevalidate = 0x89;
// Content types up to this code go as one octet in an Accept header; the
// content type of a Post only below it.
constexpr uint8_t kLastShortAcceptCode = 0x34;
// Most characters of a WWW-Authenticate value and of an Accept value looked at.
constexpr size_t kMaxAuthenticateValue = 249;
constexpr size_t kMaxAcceptValue = 499;
// Option TPI: identity 2 (option), short form, 3 octets; option Maximum Group.
constexpr uint8_t kOptionTpi = 0x13;
constexpr uint8_t kOptionMaxGroup = 0x04;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         gw::FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

// A WSP Value-length: one octet up to 30, else 0x1F and a uintvar.
void AppendValueLength(std::vector<uint8_t>& out, size_t length) {
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    gw::EncodeUintvar(static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)), out);
  }
}

// A text ended by a zero octet (the text itself stops at a NUL).
void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

void AppendTextHeader(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  out.push_back(code);
  AppendText(out, text);
}

// Date header: the seconds since 1970 as a Long-integer; a date that cannot
// be written that way (before 1970, beyond 32 bits) leaves the header out.
void AppendDateHeader(std::vector<uint8_t>& out, uint8_t code, std::string_view text) {
  const int64_t seconds = platform::UnixSeconds(ParseHttpDateInstant(text));
  if (seconds < 0 || seconds > std::numeric_limits<uint32_t>::max()) return;
  out.push_back(code);
  gw::EncodeWspLongInteger(static_cast<uint32_t>(seconds), out);
}

// Calls f with every non-empty item of a comma-separated list, leading blanks
// skipped and trailing bytes up to 0x20 removed.
template <typename F>
void ForEachItem(std::string_view list, F&& f) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = gw::TrimTrailingWhitespace(gw::SkipSpaces(list.substr(0, comma)));
    if (!item.empty()) f(item);
    if (comma == npos) break;
    list.remove_prefix(comma + 1);
  }
}

void AppendAccept(std::vector<uint8_t>& out, std::string_view value) {
  ForEachItem(value.substr(0, kMaxAcceptValue), [&](std::string_view item) {
    out.push_back(kAccept);
    uint8_t code = WspContentTypeToCode(item);
    if (code <= kLastShortAcceptCode) {
      out.push_back(code | 0x80);
    } else {
      AppendText(out, item);
    }
  });
}

void AppendAcceptCharset(std::vector<uint8_t>& out, std::string_view value) {
  ForEachItem(value, [&](std::string_view item) {
    uint32_t code = WspCharsetToCode(item);
    if (code == 0) return;
    out.push_back(kAcceptCharset);
    gw::EncodeWspIntegerValue(code, out);
  });
}

void AppendCacheControl(std::vector<uint8_t>& out, std::string_view value) {
  if (StartsNoCase(value, "Max-Age=")) {
    size_t pos = 8;
    uint64_t n = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
      n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(value[pos] - '0'), UINT32_MAX);
      ++pos;
    }
    std::vector<uint8_t> v{kMaxAge};
    if (n < 128) {
      v.push_back(static_cast<uint8_t>(n | 0x80));
    } else {
      gw::EncodeWspLongInteger(static_cast<uint32_t>(n), v);
    }
    out.push_back(kCacheControl);
    AppendValueLength(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
  } else if (StartsNoCase(value, "No-Cache")) {
    out.insert(out.end(), {kCacheControl, kNoCache});
  } else if (StartsNoCase(value, "Private")) {
    out.insert(out.end(), {kCacheControl, kPrivate});
  } else if (StartsNoCase(value, "Must-revalidate")) {
    out.insert(out.end(), {kCacheControl, kMustRevalidate});
  }
}

void AppendWwwAuthenticate(std::vector<uint8_t>& out, std::string_view value) {
  value = value.substr(0, kMaxAuthenticateValue);
  if (!StartsNoCase(value, "Basic")) return;
  std::string_view realm = value;
  std::string_view rest = gw::SkipSpaces(value.substr(5));
  if (StartsNoCase(rest, "Realm=")) {
    realm = rest.substr(6);
    if (!realm.empty() && (realm[0] == '"' || realm[0] == '\'')) realm.remove_prefix(1);
    realm = realm.substr(0, std::min(realm.find('"'), realm.find('\'')));
  }
  realm = realm.substr(0, realm.find('\0'));
  out.push_back(kWwwAuthenticate);
  AppendValueLength(out, realm.size() + 2);
  out.push_back(kBasic);
  AppendText(out, realm);
}

void AppendAuthorization(std::vector<uint8_t>& out, std::string_view value) {
  if (!StartsNoCase(value, "Basic")) return;
  const std::vector<uint8_t> decoded = gw::DecodeBase64Buffer(gw::SkipSpaces(value.substr(5)));
  std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  size_t colon = text.find(':');
  std::string_view user = text.substr(0, colon);
  std::string_view password = colon == npos ? std::string_view() : text.substr(colon + 1);
  user = user.substr(0, user.find('\0'));
  password = password.substr(0, password.find('\0'));
  SetThreadDumpSecret(password);  // the dumps of the request never show it
  out.push_back(kAuthorization);
  AppendValueLength(out, 1 + user.size() + 1 + password.size() + 1);
  out.push_back(kBasic);
  AppendText(out, user);
  AppendText(out, password);
}

// Reads one content-type parameter value from pos: an opening quote or
// apostrophe is dropped; the value ends at the end, at a quote (unless it
// opened with an apostrophe), at an apostrophe (unless it opened with a
// quote) and, unquoted, at a byte up to 0x20 or a ';'. A closing quote that
// matches the opening one is stepped over, so that parameters behind it are
// still read.
std::string_view ReadParameterValue(std::string_view s, size_t& pos) {
  char quote = 0;
  if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) quote = s[pos++];
  const size_t start = pos;
  while (pos < s.size()) {
    const char c = s[pos];
    if (c == '"' && quote != '\'') break;
    if (c == '\'' && quote != '"') break;
    if (quote == 0 && (static_cast<unsigned char>(c) <= 0x20 || c == ';')) break;
    ++pos;
  }
  std::string_view value = s.substr(start, std::min(pos - start, kMaxParameterValue));
  if (quote != 0 && pos < s.size() && s[pos] == quote) ++pos;
  return value;
}

void PrintParameter(const char* name, std::string_view value) {
  std::printf("%s=%.*s\r\n", name, static_cast<int>(value.size()), value.data());
}

size_t SkipControl(std::string_view s, size_t pos) {
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) <= 0x20) ++pos;
  return pos;
}

}  // namespace

void EncodeWspContentType(std::string_view content_type, std::vector<uint8_t>& out) {
  content_type = content_type.substr(0, content_type.find('\0'));
  if (content_type.empty()) content_type = "*/*";
  const size_t semi = content_type.find(';');
  const std::string_view media = gw::TrimTrailingWhitespace(content_type.substr(0, semi));
  std::vector<uint8_t> value;
  const uint8_t code = WspContentTypeToCode(media);
  if (code < kLastShortAcceptCode) {
    value.push_back(code | 0x80);
  } else {
    AppendText(value, media);
  }

  bool parameters = false;
  const std::string_view s = content_type;
  size_t pos = semi == npos ? s.size() : semi;
  while (true) {
    pos = SkipControl(s, pos);
    if (pos >= s.size() || s[pos] != ';') break;
    pos = SkipControl(s, pos + 1);
    struct Known {
      std::string_view name;
      uint8_t code;
    };
    static constexpr Known kKnown[] = {{"charset=", kParamCharset},
                                       {"type=", kParamType},
                                       {"name=", kParamName},
                                       {"filename=", kParamFilename},
                                       {"start=", kParamStart}};
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
      if (StartsNoCase(s.substr(pos), k.name)) {
        known = &k;
        break;
      }
    }
    if (!known) {
      pos = s.find(';', pos);
      if (pos == npos) break;
      continue;
    }
    pos += known->name.size();
    const std::string_view v = ReadParameterValue(s, pos);
    const std::string name(known->name.substr(0, known->name.size() - 1));
    if (known->code == kParamCharset) {
      const uint32_t mib = WspCharsetToCode(v);
      if (mib == 0) continue;
      value.push_back(kParamCharset);
      gw::EncodeWspIntegerValue(mib, value);
    } else if (known->code == kParamType) {
      value.push_back(kParamType);
      const uint8_t type = WspContentTypeToCode(v);
      if (type != kNoContentTypeCode) {
        value.push_back(type | 0x80);
      } else {
        AppendText(value, v);
      }
    } else {
      value.push_back(known->code);
      AppendText(value, v);
    }
    PrintParameter(name.c_str(), v);
    parameters = true;
  }
  if (parameters) AppendValueLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void EncodeWspAccept(std::string_view list, std::vector<uint8_t>& out) {
  AppendAccept(out, list);
}

void EncodeWspRequestHeaders(std::string_view header_block, std::vector<uint8_t>& out,
                             std::string& content_type) {
  SetThreadDumpSecret({});
  while (!header_block.empty()) {
    const size_t lf = header_block.find('\n');
    std::string_view line = header_block.substr(0, lf);
    header_block.remove_prefix(lf == npos ? header_block.size() : lf + 1);
    line = line.substr(0, std::min({line.find('\r'), line.find('\0')}));
    if (line.empty()) continue;
    WriteWspDebugLog(kLog, gw::MaskCredentials(line));
    auto value_after = [&](std::string_view name) {
      return gw::SkipSpaces(line.substr(name.size()));
    };
    auto is = [&](std::string_view name) { return StartsNoCase(line, name); };

    if (is("WWW-Authenticate:")) {
      AppendWwwAuthenticate(out, value_after("WWW-Authenticate:"));
    } else if (is("Date:")) {
      AppendDateHeader(out, kDate, value_after("Date:"));
    } else if (is("Expires:")) {
      AppendDateHeader(out, kExpires, value_after("Expires:"));
    } else if (is("Accept:")) {
      AppendAccept(out, value_after("Accept:"));
    } else if (is("Accept-charset:")) {
      AppendAcceptCharset(out, value_after("Accept-charset:"));
    } else if (is("If-Modified-Since:")) {
      AppendDateHeader(out, kIfModifiedSince, value_after("If-Modified-Since:"));
    } else if (is("Cache-Control:")) {
      AppendCacheControl(out, value_after("Cache-Control:"));
    } else if (is("Content-base:")) {
      AppendTextHeader(out, kContentBase, value_after("Content-base:"));
    } else if (is("User-Agent:")) {
      AppendTextHeader(out, kUserAgent, value_after("User-Agent:"));
    } else if (is("Profile:")) {
      AppendTextHeader(out, kProfile, value_after("Profile:"));
    } else if (is("X-WAP-Profile:")) {
      AppendTextHeader(out, kProfile, value_after("X-WAP-Profile:"));
    } else if (is("Authorization:")) {
      AppendAuthorization(out, value_after("Authorization:"));
    } else if (is("Last-modified:")) {
      AppendDateHeader(out, kLastModified, value_after("Last-modified:"));
    } else if (is("Referer:")) {
      AppendTextHeader(out, kReferer, value_after("Referer:"));
    } else if (is("Content-type:")) {
      content_type.assign(value_after("Content-type:").substr(0, kMaxPostContentType));
    }
  }
}

WspRequestParts SplitHttpRequest(std::string_view request) {
  WspRequestParts parts;
  parts.post = StartsNoCase(request, "POST ");
  size_t pos = 0;
  while (pos < request.size() && static_cast<unsigned char>(request[pos]) > 0x20) ++pos;
  if (pos < request.size()) ++pos;  // the blank behind the method
  size_t end = pos;
  while (end < request.size() &&
         end - pos<kMaxUriLength&& static_cast<unsigned char>(request[end])> 0x20) {
    ++end;
  }
  parts.uri.assign(request.substr(pos, end - pos));
  const size_t scheme = parts.uri.find("://");
  if (scheme != npos && parts.uri.find_first_of("/\\", scheme + 3) == npos) parts.uri += '/';

  const size_t first_lf = request.find('\n');
  if (first_lf == npos) return parts;
  std::string_view rest = request.substr(first_lf + 1);
  // The block runs up to and including the first line that holds nothing but
  // bytes up to 0x20.
  size_t line = 0;
  while (line < rest.size()) {
    const size_t lf = rest.find('\n', line);
    if (lf == npos) break;
    bool blank = true;
    for (size_t i = line; i < lf; ++i) {
      if (static_cast<unsigned char>(rest[i]) > 0x20) {
        blank = false;
        break;
      }
    }
    if (blank) {
      parts.header_block = rest.substr(0, lf + 1);
      if (parts.post) parts.body = rest.substr(lf + 1);
      return parts;
    }
    line = lf + 1;
  }
  parts.header_block = rest;
  return parts;
}

std::vector<uint8_t> BuildWspRequestPdu(std::string_view request, uint16_t tid, long max_group) {
  const WspRequestParts parts = SplitHttpRequest(request);
  std::vector<uint8_t> pdu;
  pdu.reserve(request.size() + 64);
  pdu.push_back(kInvokeFirstOctet);
  pdu.push_back(static_cast<uint8_t>(tid >> 8));
  pdu.push_back(static_cast<uint8_t>(tid));
  pdu.push_back(kInvokeLastOctet);
  if (max_group > 0) {
    pdu[0] |= kWtpContinue;
    const long group = std::min(max_group, kMaxSarGroupSize);
    pdu.insert(pdu.end(), {kOptionTpi, kOptionMaxGroup, static_cast<uint8_t>(group >> 8),
                           static_cast<uint8_t>(group)});
  }

  std::vector<uint8_t> headers;
  std::string content_type;
  EncodeWspRequestHeaders(parts.header_block, headers, content_type);

  pdu.push_back(parts.post ? kWspPost : kWspGet);
  gw::EncodeUintvar(static_cast<uint32_t>(parts.uri.size()), pdu);
  std::vector<uint8_t> type;
  if (parts.post) {
    EncodeWspContentType(content_type, type);
    gw::EncodeUintvar(static_cast<uint32_t>(type.size() + headers.size()), pdu);
  }
  pdu.insert(pdu.end(), parts.uri.begin(), parts.uri.end());
  pdu.insert(pdu.end(), type.begin(), type.end());
  pdu.insert(pdu.end(), headers.begin(), headers.end());
  pdu.insert(pdu.end(), parts.body.begin(), parts.body.end());
  return pdu;
}

}  // namespace varsk
