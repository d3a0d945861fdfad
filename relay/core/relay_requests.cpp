#include "relay/core/relay_requests.h"

#include <algorithm>

#include "core/address_lists.h"
#include "core/dotted_address.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"

namespace gw {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr uint8_t kMmsVersionField = 0x8D;

unsigned char Byte(char c) {
  return static_cast<unsigned char>(c);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t BodyStart(std::string_view request) {
  return FindBodyStart(request);
}

// Copies a form value from pos: "%XX" decoded; plus_is_blank turns '+' into
// a blank; stops at a byte that ends() accepts or after size bytes.
template <typename End>
std::string CopyValue(std::string_view text, size_t pos, size_t size, bool plus_is_blank,
                      End ends) {
  std::string out;
  size = std::min(size, kRelayValueMax);
  while (pos < text.size() && out.size() < size && !ends(text[pos])) {
    char c = text[pos];
    if (c == '%' && pos + 2 < text.size() && IsHex(text[pos + 1]) && IsHex(text[pos + 2])) {
      out.push_back(
          static_cast<char>(HexDigitValue(text[pos + 1]) * 16 + HexDigitValue(text[pos + 2])));
      pos += 3;
      continue;
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
    ++pos;
  }
  TrimTrailingWhitespace(out);
  return out;
}

bool EndsFormValue(char c) {
  return c == '\0' || c == ' ' || c == '?' || c == '&';
}

// Offset behind the n-th "name=" (without regard to case) of text from
// start; npos when there are fewer.
size_t FindNth(std::string_view text, size_t start, std::string_view name, int n) {
  const std::string needle = std::string(name) + "=";
  size_t from = start;
  for (int i = 0; i < std::max(n, 1); ++i) {
    if (from > text.size()) return npos;
    size_t at = FindTextNoCase(text.substr(from), needle);
    if (at == npos) return npos;
    from += at + needle.size();
  }
  return from;
}

bool PostValue(const char* log_name, std::string_view request, std::string_view name, int n,
               std::string& value, size_t size) {
  value.clear();
  if (name.empty()) return false;
  size_t at = FindNth(request, BodyStart(request), name, n);
  if (at == npos) return false;
  value = CopyValue(request, at, size, true, EndsFormValue);
  WriteDebugLogRelay(log_name, std::string(name) + "=" + value);
  return !value.empty();
}

// A header value of the header block at a line start: blanks skipped, bytes
// while keep() accepts them, at most max.
template <typename Keep>
std::string HeaderValue(std::string_view request, std::string_view name, size_t max, Keep keep) {
  size_t pos = FindHeaderAtLineStart(request, name);
  if (pos == npos) return {};
  const size_t block = FindBodyStart(request);
  const size_t end = block == 0 ? request.size() : block;
  while (pos < end && request[pos] == ' ') ++pos;
  std::string out;
  while (pos < end && out.size() < max && keep(Byte(request[pos]))) out.push_back(request[pos++]);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

bool ParsePostValue(std::string_view request, std::string_view name, std::string& value,
                    size_t size) {
  return PostValue("ParsePostValue", request, name, 1, value, size);
}

bool ParsePostValueMulti(std::string_view request, std::string_view name, int n, std::string& value,
                         size_t size) {
  return PostValue("ParsePostValueMulti", request, name, n, value, size);
}

bool GetRequestParameterRelay(std::string_view request, std::string_view name, std::string& value,
                              size_t size) {
  value.clear();
  if (name.empty()) return false;
  size_t line_end = 0;
  while (line_end < request.size() && Byte(request[line_end]) >= 0x20) ++line_end;
  const std::string_view line = request.substr(0, line_end);
  const std::string needle = std::string(name) + "=";
  for (size_t from = 0; from <= line.size();) {
    size_t at = FindTextNoCase(line.substr(from), needle);
    if (at == npos) break;
    at += from;
    const char before = at == 0 ? '/' : line[at - 1];
    if (before == '/' || before == '\\' || before == '?' || before == '&') {
      value = CopyValue(line, at + needle.size(), size, true, EndsFormValue);
      return true;
    }
    from = at + 1;
  }
  const size_t body = BodyStart(request);
  if (body == 0) return false;
  size_t at = FindNth(request, body, name, 1);
  if (at == npos) return false;
  value =
      CopyValue(request, at, size, false, [](char c) { return c == '\0' || c == '?' || c == '&'; });
  return true;
}

std::string GetUaProfUrl(std::string_view request) {
  auto above_blank = [](unsigned char c) { return c > 0x20; };
  std::string url = HeaderValue(request, "Profile:", kRelayHeaderTextMax, above_blank);
  if (url.empty()) url = HeaderValue(request, "x-wap-profile:", kRelayHeaderTextMax, above_blank);
  if (!url.empty() && url.front() == '"') {
    url.erase(0, 1);
    url.resize(std::min(url.find('"'), url.size()));
  }
  return url;
}

std::string GetUserAgentRelay(std::string_view request) {
  return HeaderValue(request, "User-Agent:", kRelayHeaderTextMax,
                     [](unsigned char c) { return c >= 0x20; });
}

std::string ParseMsisdnHeader(std::string_view request, std::string_view names,
                              const RelaySettings& settings, size_t size) {
  constexpr const char* kLog = "ParseMsisdnHeader";
  const bool nokia = settings.msisdn_header_nokia_format;
  const bool ericsson = settings.msisdn_header_ericsson_format;
  std::string number;
  size_t pos = 0;
  while (number.empty() && pos < names.size()) {
    size_t comma = names.find(',', pos);
    std::string name(names.substr(pos, std::min(comma, names.size()) - pos));
    pos = comma == npos ? names.size() : comma + 1;
    while (pos < names.size() && names[pos] == ' ') ++pos;
    name.resize(std::min(name.size(), kMsisdnHeaderNameMax));
    TrimTrailingWhitespace(name);
    if (name.empty()) break;
    if (name.back() != ':') name.push_back(':');
    const bool blanks = nokia || ericsson;
    std::string value = HeaderValue(request, name, size, [blanks](unsigned char c) {
      return c > 0x20 || (blanks && c == 0x20);
    });
    if (FindHeaderAtLineStart(request, name) == npos) continue;
    if (nokia) {
      WriteDebugLogRelay(kLog, "Parsing Nokia MSISDN Format");
      WriteDebugLogRelay(kLog, value);
      size_t c = value.find(',');
      std::string part;
      if (c != npos) {
        size_t b = c + 1;
        while (b < value.size() && value[b] == ' ') ++b;
        part = value.substr(b);
        part.resize(std::min(part.find(','), part.size()));
        TrimTrailingWhitespace(part);
      }
      std::string dotted = part;
      if (part.empty() || !IsDigit(part[0])) {
        WriteDebugLogRelay(kLog, "Phone number not present in header (2)");
      } else if (IsDottedAddress(dotted)) {
        WriteDebugLogRelay(kLog, "No MSISDN is present, header contains IP address");
      } else if (std::all_of(part.begin(), part.end(), IsDigit)) {
        number = part;
        WriteDebugLogRelay(kLog, number);
      } else {
        WriteDebugLogRelay(kLog, "Phone number not present in header");
      }
    } else if (ericsson) {
      WriteDebugLogRelay(kLog, "Parsing Ericsson MSISDN Format");
      WriteDebugLogRelay(kLog, value);
      if (size_t blank = value.find(' '); blank != npos) {
        std::string first = value.substr(0, blank);
        if (IsDottedAddress(first)) {
          WriteDebugLogRelay(kLog, "Valid IP Address at start of MSISDN");
          while (blank < value.size() && value[blank] == ' ') ++blank;
          value.erase(0, blank);
        }
      }
      value.resize(std::min(value.find(' '), value.size()));
      if (!value.empty()) {
        std::string decoded;
        for (size_t i = 0; i + 1 < value.size(); i += 2) {
          if (IsHex(value[i]) && IsHex(value[i + 1])) {
            decoded.push_back(
                static_cast<char>(HexDigitValue(value[i]) * 16 + HexDigitValue(value[i + 1])));
          }
        }
        if (!decoded.empty() && std::all_of(decoded.begin(), decoded.end(),
                                            [](char c) { return IsDigit(c) || c == '+'; })) {
          value = decoded;
          WriteDebugLogRelay(kLog, value);
        }
      }
      number = value;
    } else {
      number = value;
    }
  }
  if (!number.empty() && !settings.msisdn_header_prefix_convert.empty()) {
    std::string_view rules = settings.msisdn_header_prefix_convert;
    size_t p = 0;
    while (p < rules.size()) {
      size_t comma = rules.find(',', p);
      std::string_view rule = rules.substr(p, comma == npos ? npos : comma - p);
      p = comma == npos ? rules.size() : comma + 1;
      while (!rule.empty() && rule.front() == ' ') rule.remove_prefix(1);
      size_t colon = rule.find(':');
      if (colon == npos || colon == 0) continue;
      std::string_view prefix = rule.substr(0, colon);
      if (StartsWithNoCase(number, prefix)) {
        number.replace(0, prefix.size(), rule.substr(colon + 1));
        break;
      }
    }
  }
  return number;
}

void NormalizeMsisdn(std::string& number, const RelaySettings& settings) {
  const std::string& country = settings.msisdn_header_default_country_code;
  if (country.empty() || (!number.empty() && number[0] == '+')) return;
  const std::string& local = settings.msisdn_header_local_prefix;
  if (!local.empty()) {
    while (StartsWithNoCase(number, local)) number.erase(0, 1);
  }
  if (number.compare(0, country.size(), country) == 0) {
    number.insert(0, "+");
  } else {
    number.insert(0, "+" + country);
  }
}

bool IsAddressAllowedRelay(std::string_view address, const std::vector<std::string>& list) {
  bool any = false;
  for (const std::string& item : list) {
    if (item.find_first_not_of(' ') == std::string::npos) continue;
    any = true;
    if (IsAddressInPatternList(address, item)) return true;
  }
  return !any;
}

bool IsAdminAddressAllowedRelay(std::string_view address) {
  return IsAddressAllowedRelay(address, Relay().settings.admin_ip_address_list);
}
bool IsSmtpAddressAllowed(std::string_view address) {
  return IsAddressAllowedRelay(address, Relay().settings.smtp_ip_address_list);
}
bool IsWebAddressAllowed(std::string_view address) {
  return IsAddressAllowedRelay(address, Relay().settings.plenko_ip_restrict);
}
bool IsMsisdnGatewayAllowed(std::string_view address) {
  // An MSISDN header names whom to trust; only a listed gateway may say it.
  const std::vector<std::string>& gateways = Relay().settings.msisdn_header_gateways;
  if (gateways.empty()) {
    WriteDebugLogRelay("IsMsisdnGatewayAllowed",
                       "MSISDNHeaderGateways is empty: no peer's MSISDN header is trusted (" +
                           std::string(address) + ")");
    return false;
  }
  return IsAddressAllowedRelay(address, gateways);
}

bool SetMmsVersionField(char* pdu, size_t size, uint8_t version) {
  if ((version & 0x80) == 0) return false;
  auto* p = reinterpret_cast<uint8_t*>(pdu);
  const uint8_t* end = p + size;
  while (p < end) {
    const uint8_t field = *p++;
    if (p >= end) break;
    if (field == kMmsVersionField) {
      if ((*p & 0x80) == 0) return false;
      static constexpr const char* kNames[] = {"1.0", "1.1", "1.2", "1.3"};
      const unsigned index = version >= 0x90 && version <= 0x93 ? version - 0x90u : 0u;
      WriteDebugLogRelay("SendMMSFileSetVersion", kNames[index]);
      *p = version;
      return true;
    }
    // The body starts behind the content type; nothing there is a header.
    if (field == kMmsContentTypeField || (field & 0x80) == 0) break;
    p = const_cast<uint8_t*>(SkipWspValue(p, end));
  }
  return false;
}

bool SendMMSFileSetVersion(Connection& connection, int fd, const std::string* header,
                           uint8_t version) {
  std::function<void(std::span<char>)> edit;
  if (header && version != 0) {
    edit = [version](std::span<char> data) {
      SetMmsVersionField(data.data(), data.size(), version);
    };
  }
  return SendAFile(connection, fd, header ? std::string_view(*header) : std::string_view(), edit);
}

}  // namespace gw
