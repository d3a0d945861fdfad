#include "relay/delivery/relay_routing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "accounts/plenkodll_api.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_user_lookup.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"

namespace gw {
namespace {

constexpr size_t kRoutingCopyMax = 249;
constexpr size_t kRoutingLineMax = 8191;
constexpr size_t kIpNotifyAddressMax = 249;
constexpr size_t kDefaultRouteMax = 50;
constexpr size_t kVaspProtocolMax = 500;
constexpr size_t kServiceRouteMax = 1023;
constexpr size_t kMmsRoutingUrlMax = 32767;

using platform::StartsWithNoCase;

bool IsBlank(char c) {
  return c == ' ';
}

void TrimBlanks(std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsBlank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

void TrimTrailingBlanks(std::string& s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
}

// Whether the text begins and ends with one of the enclosing pairs.
bool HasEnclosingPair(const std::string& s) {
  if (s.size() < 2) return false;
  static constexpr std::pair<char, char> kPairs[] = {
      {'"', '"'}, {'\'', '\''}, {'<', '>'}, {'(', ')'}, {'[', ']'}};
  for (const auto& [open, close] : kPairs) {
    if (s.front() == open && s.back() == close) return true;
  }
  return false;
}

// Step 1 of both extractors: at most 250 characters, ending at the first
// control byte (13 or below).
std::string CopyAddressText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 13 || out.size() >= kEmailAddressMax) break;
    out.push_back(c);
  }
  return out;
}

bool IsControl(char c) {
  return static_cast<unsigned char>(c) <= 13;
}

// The end (exclusive) of a bracketed run that opens at text[open]: the
// position of the matching close, nested pairs counted; a control byte or the
// end of the text also ends it (then the returned position is where it ended).
size_t MatchingClose(const std::string& text, size_t open, char open_char, char close_char) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (IsControl(text[i])) return i;
    if (text[i] == open_char) {
      ++depth;
    } else if (text[i] == close_char) {
      if (--depth == 0) return i;
    }
  }
  return text.size();
}

// The first '<' outside quotes and comments; npos when none.
size_t FindAngleAddress(const std::string& text) {
  bool quoted = false;
  int comment = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      if (c == '(') {
        ++comment;
      } else if (c == ')') {
        if (comment > 0) --comment;
      } else if (c == '<' && comment == 0) {
        return i;
      }
    }
  }
  return std::string::npos;
}

// The first '(' or '<' at brace depth 0; npos when none.
size_t FindAtBraceDepthZero(const std::string& text, std::string_view chars) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && chars.find(c) != std::string_view::npos) {
      return i;
    }
  }
  return std::string::npos;
}

void EraseFirstAfter(std::string& s, size_t from, std::string_view what) {
  const size_t p = s.find(what, from);
  if (p != std::string::npos) s.erase(p, what.size());
}

bool IsPlainRouteName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The Protocol of an outbound route's VASP.INI; "" when the route names no
// directory of VASPOUT.
std::string RouteProtocol(std::string_view route) {
  if (!IsPlainRouteName(route)) return {};
  const std::string path = ProgramDirectory() + "VASPOUT/" + std::string(route) + "/VASP.INI";
  return platform::GetProfileString(path, "VASP", "Protocol", "", kVaspProtocolMax + 1);
}

void Bound(std::string& s, size_t max) {
  if (s.size() > max) s.resize(max);
}

// ---- The routing-table cache ----

struct RouteLine {
  std::string route;
  std::vector<std::string> patterns;
};
using RoutingTable = std::vector<RouteLine>;

struct RoutingCache {
  std::shared_ptr<const RoutingTable> table;
  bool checked = false;
  int64_t last_check = 0;
  int64_t file_time_ns = 0;
  std::string file_path;
};

RoutingCache& Cache() {
  static RoutingCache cache;
  return cache;
}

std::shared_ptr<const RoutingTable> LoadRoutingTable(const std::string& path) {
  auto table = std::make_shared<RoutingTable>();
  for (auto& [key, value] : platform::GetProfileSection(path, kOutboundRoutingSection)) {
    std::string line = key + "=" + value;
    Bound(line, kRoutingLineMax);
    const size_t eq = line.find('=');
    RouteLine r;
    r.route = line.substr(0, eq);
    const std::string patterns = line.substr(eq + 1);
    size_t start = 0;
    while (true) {
      const size_t comma = patterns.find(',', start);
      r.patterns.push_back(patterns.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    table->push_back(std::move(r));
  }
  return table;
}

// The current table: reloaded when the settings file changed, looked at no
// more than every 15 seconds. Walks keep their own reference, so a reload
// never pulls a table from under a walk.
std::shared_ptr<const RoutingTable> CurrentRoutingTable() {
  RelayState& relay = Relay();
  std::lock_guard<std::recursive_mutex> lock(relay.routing_lock);
  RoutingCache& c = Cache();
  const int64_t now = platform::UnixSeconds(platform::Now());
  const bool empty = !c.table || c.table->empty();
  if (empty || !c.checked || now - c.last_check > kRoutingTableCheckSeconds ||
      c.file_path != relay.ini_path) {
    c.checked = true;
    c.last_check = now;
    struct stat st {};
    if (!relay.ini_path.empty() && ::stat(relay.ini_path.c_str(), &st) == 0) {
      const int64_t t = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      if (!c.table || t != c.file_time_ns || c.file_path != relay.ini_path) {
        c.table = LoadRoutingTable(relay.ini_path);
        c.file_time_ns = t;
        c.file_path = relay.ini_path;
        std::fprintf(stderr, "Reloading Outbound MMS Routing Table\r\n");
      }
    }
  }
  return c.table ? c.table : std::make_shared<const RoutingTable>();
}

}  // namespace

// ---- The routed form ----

size_t FindTypeSuffix(std::string_view text) {
  return text.find(kTypeSuffix);
}

size_t FindTypeSuffixNoCase(std::string_view text) {
  return FindTextNoCase(text, kTypeSuffix);
}

std::string_view CutAtType(std::string_view text) {
  return text.substr(0, FindTypeSuffix(text));
}

std::string_view CutAtTypeNoCase(std::string_view text) {
  return text.substr(0, FindTypeSuffixNoCase(text));
}

std::string_view RoutedType(std::string_view text) {
  const size_t p = FindTypeSuffixNoCase(text);
  return p == std::string_view::npos ? std::string_view() : text.substr(p + kTypeSuffix.size());
}

// ---- Address forms ----

std::string ExtractEMailAddress(std::string_view text) {
  std::string s = CopyAddressText(text);
  const size_t angle = FindAngleAddress(s);
  if (angle != std::string::npos) {
    const size_t close = MatchingClose(s, angle, '<', '>');
    s = s.substr(angle + 1, close - angle - 1);
  } else {
    const size_t p = FindAtBraceDepthZero(s, "(<");
    if (p != std::string::npos) {
      if (s[p] == '(') {
        const size_t close = MatchingClose(s, p, '(', ')');
        s.erase(p, std::min(close + 1, s.size()) - p);
      } else {
        const size_t close = MatchingClose(s, p, '<', '>');
        s = s.substr(p + 1, close - p - 1);
      }
    }
    TrimBlanks(s);
  }
  TrimTrailingBlanks(s);
  while (HasEnclosingPair(s)) {
    s = s.substr(1, s.size() - 2);
    TrimTrailingBlanks(s);
  }
  if (s.rfind("\"\\\"", 0) == 0) {
    s.erase(0, 3);
    EraseFirstAfter(s, 0, "\\\"\"");
  }
  if (s.rfind("\\\"", 0) == 0) {
    s.erase(0, 2);
    EraseFirstAfter(s, 0, "\\\"");
  }
  return s;
}

std::string ExtractDisplayName(std::string_view text) {
  std::string s = CopyAddressText(text);
  const size_t angle = FindAngleAddress(s);
  if (angle != std::string::npos) {
    const size_t close = MatchingClose(s, angle, '<', '>');
    s.erase(angle, std::min(close + 1, s.size()) - angle);
  } else {
    const size_t p = FindAtBraceDepthZero(s, "(");
    if (p != std::string::npos) {
      const size_t close = MatchingClose(s, p, '(', ')');
      s = s.substr(p + 1, close - p - 1);
    }
  }
  TrimBlanks(s);
  while (HasEnclosingPair(s)) s = s.substr(1, s.size() - 2);
  return s;
}

// ---- Phone numbers ----

std::string_view FindCountryCodePrefix(std::string_view number) {
  if (number.size() < 2 || number[0] != '+') return {};
  auto digit = [&](size_t i) { return i < number.size() && number[i] >= '0' && number[i] <= '9'; };
  if (!digit(1)) return {};
  const int d1 = number[1] - '0';
  if (d1 == 1 || d1 == 7) return number.substr(0, 2);
  if (!digit(2)) return {};
  const int two = d1 * 10 + (number[2] - '0');
  static constexpr int kTwoDigit[] = {20, 27, 28, 30, 31, 32, 33, 34, 36, 39, 40, 41,
                                      42, 43, 44, 45, 46, 47, 48, 49, 51, 52, 53, 54,
                                      55, 56, 57, 58, 60, 61, 62, 63, 64, 65, 66, 81,
                                      82, 83, 84, 86, 89, 90, 91, 92, 93, 94, 95, 98};
  static constexpr int kThreeDigitHeads[] = {21, 22, 23, 24, 25, 26, 29, 35, 37, 38, 50,
                                             59, 67, 68, 69, 80, 85, 87, 88, 96, 97, 99};
  if (std::find(std::begin(kTwoDigit), std::end(kTwoDigit), two) != std::end(kTwoDigit)) {
    return number.substr(0, 3);
  }
  if (std::find(std::begin(kThreeDigitHeads), std::end(kThreeDigitHeads), two) !=
          std::end(kThreeDigitHeads) &&
      digit(3)) {
    return number.substr(0, 4);
  }
  return {};
}

int CountPhoneDigits(std::string_view text) {
  int n = 0;
  size_t i = 0;
  if (!text.empty() && text[0] == '+') {
    n = 1;
    i = 1;
  }
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++n;
    ++i;
  }
  return n;
}

void NormalizePhoneNumber(std::string_view sender, std::string& recipient) {
  NormalizePhoneNumber(sender, recipient, Relay().settings);
}

void NormalizePhoneNumber(std::string_view sender, std::string& recipient, const RelaySettings& s) {
  if (!recipient.empty() && recipient[0] == '+') return;
  const int digits = CountPhoneDigits(recipient);
  if (s.short_code_max_length != 0 && digits <= s.short_code_max_length) return;
  const std::string before = recipient;
  if (s.local_number_max_length != 0 && !s.local_number_prefix.empty() &&
      digits <= s.local_number_max_length) {
    recipient = s.local_number_prefix + recipient;
  } else if (s.local_number_max_length != 0 && s.city_code_length != 0 &&
             digits == s.local_number_max_length) {
    std::string_view national = sender.substr(FindCountryCodePrefix(sender).size());
    if (CountPhoneDigits(national) == s.local_number_max_length + s.city_code_length) {
      const size_t n = std::min<size_t>(static_cast<size_t>(s.city_code_length), national.size());
      recipient = std::string(national.substr(0, n)) + recipient;
    }
  }
  const std::string_view cc = FindCountryCodePrefix(sender);
  if (sender.empty() || sender[0] != '+' || cc.empty()) {
    Bound(recipient, kRoutedRecipientMax);
    return;
  }
  const std::string_view cc_digits = cc.substr(1);
  const std::string& local_prefix = s.msisdn_header_local_prefix;
  if (recipient.rfind(cc_digits, 0) == 0) {
    recipient = "+" + recipient;
  } else if (recipient.rfind("00", 0) == 0) {
    recipient = "+" + recipient.substr(2);
  } else if (cc == "+1" && recipient.rfind("011", 0) == 0) {
    recipient = "+" + recipient.substr(3);
  } else if (!local_prefix.empty() && StartsWithNoCase(recipient, local_prefix)) {
    const std::string& dn = s.msisdn_header_dn_code;
    if (!dn.empty()) {
      const size_t at = recipient.find(dn);
      if (at != std::string::npos && static_cast<long>(at) >= s.msisdn_header_dn_offset_min &&
          static_cast<long>(at) <= s.msisdn_header_dn_offset_max) {
        recipient.erase(at, dn.size());
      }
    }
    if (StartsWithNoCase(recipient, local_prefix)) {
      recipient = std::string(cc) + recipient.substr(local_prefix.size());
    } else {
      recipient = std::string(cc) + recipient;
    }
  } else {
    recipient = std::string(cc) + recipient;
  }
  Bound(recipient, kRoutedRecipientMax);
  WriteDebugLogRelay("NormalizePhoneNumber", "Normalized " + before + " to " + recipient);
}

// ---- Patterns and routes ----

bool CheckPatternMatch(std::string_view pattern, std::string_view text) {
  const std::string p(pattern);
  const std::string t(text);
  size_t i = 0;
  size_t j = 0;
  while (i < pattern.size() && j < text.size()) {
    const char c = pattern[i];
    if (c == '?') {
      ++i;
      ++j;
    } else if (c == '*') {
      ++i;
      size_t end = i;
      while (end < pattern.size() && pattern[end] != '*' && pattern[end] != '?') ++end;
      const std::string_view run = pattern.substr(i, end - i);
      if (run.empty()) {
        std::fprintf(stderr,
                     "CheckPatternMatch:  Found Match1 - patternString=%s - inString=%s\r\n",
                     p.c_str(), t.c_str());
        return true;
      }
      const size_t at = text.find(run, j);
      if (at == std::string_view::npos) {
        j = text.size() + 1;  // no match
        break;
      }
      j = at + run.size();
      i = end;
    } else {
      if (c != text[j]) {
        j = text.size() + 1;
        break;
      }
      ++i;
      ++j;
    }
  }
  if (i == pattern.size() && j == text.size()) {
    std::fprintf(stderr, "CheckPatternMatch:  Found Match2 - patternString=%s - inString=%s\r\n",
                 p.c_str(), t.c_str());
    return true;
  }
  std::fprintf(stderr, "CheckPatternMatch:  No Match - patternString=%s - inString=%s\r\n",
               p.c_str(), t.c_str());
  return false;
}

bool FindSenderRoute(std::string_view sender, std::string_view route, std::string* out) {
  return FindSenderRoute(Relay().preferred_senders, sender, route, out);
}

bool FindSenderRoute(const std::vector<std::string>& preferred_senders, std::string_view sender,
                     std::string_view route, std::string* out) {
  if (sender.empty() || preferred_senders.empty()) return false;
  for (const std::string& full : preferred_senders) {
    const std::string_view entry = std::string_view(full).substr(0, kRoutedRecipientMax);
    const size_t comma = entry.find(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view s = entry.substr(0, comma);
    const std::string_view r = entry.substr(comma + 1);
    if (!platform::EqualsNoCase(s, sender)) continue;
    if (!route.empty() && !platform::EqualsNoCase(r, route)) continue;
    if (out) *out = std::string(r);
    return true;
  }
  return false;
}

bool CheckOutboundRouting(std::string_view sender, std::string_view recipient,
                          std::string_view wanted_route, bool join_ties, bool use_default,
                          std::string& out_route) {
  const std::shared_ptr<const RoutingTable> table = CurrentRoutingTable();
  std::string to(CutAtType(recipient.substr(0, kRoutingCopyMax)));
  const std::string from(CutAtType(sender.substr(0, kRoutingCopyMax)));
  const bool email = to.find('@') != std::string::npos;
  if (email) to = ExtractEMailAddress(to);

  out_route.clear();
  bool pinned = false;
  if (!email && FindSenderRoute(from, {}, &out_route)) pinned = true;

  size_t best = 0;
  for (const RouteLine& line : *table) {
    for (const std::string& pattern : line.patterns) {
      if (email) {
        if (pattern.find('@') == std::string::npos) continue;
        WriteDebugLogRelay("CheckOutboundRouting", "Comparing " + to + " with pattern " + pattern);
      }
      if (pattern.empty() || !CheckPatternMatch(pattern, to)) continue;
      if (pinned && !FindSenderRoute(from, line.route, nullptr)) continue;
      const bool wanted_here =
          !wanted_route.empty() && platform::EqualsNoCase(line.route, wanted_route);
      if (pattern.size() > best || (wanted_here && pattern.size() == best)) {
        out_route = line.route;
        best = pattern.size();
      } else if (join_ties && pattern.size() == best) {
        std::string joined = out_route;
        if (!joined.empty()) joined += ':';
        joined += line.route;
        if (joined.size() <= kRouteNameListMax) out_route = std::move(joined);
      }
    }
  }
  if (out_route.empty() && !email && use_default) {
    out_route = RelayIniString("PLENKO", "DefaultOutboundRoute", "", kDefaultRouteMax + 1);
    if (out_route.empty() && IsTrueSetting(RelayIniString("PLENKO", "WAPPushToExternalUsers", "No",
                                                          kDefaultRouteMax + 1))) {
      out_route = "WAPPush";
    }
  }
  if (!wanted_route.empty() && !platform::EqualsNoCase(out_route, wanted_route)) {
    out_route.clear();
    return false;
  }
  return !out_route.empty();
}

std::string OutboundRouteProtocol(std::string_view route) {
  return RouteProtocol(route);
}

void ResetRoutingTableCache() {
  std::lock_guard<std::recursive_mutex> lock(Relay().routing_lock);
  Cache() = RoutingCache{};
}

void MMSRoutingCallback(std::string_view sender, std::string& recipient,
                        std::string_view message_sender, std::string_view routing_sender,
                        uint32_t size, RelayUserLookup* users) {
  constexpr const char* kLog = "MMSRoutingCallback";
  WriteDebugLogRelay(kLog, recipient);
  if (recipient.find('@') != std::string::npos) {
    WriteDebugLogRelay(kLog, "E-mail address " + recipient);
    return;
  }
  const size_t type = FindTypeSuffixNoCase(recipient);
  if (type != std::string::npos &&
      !platform::EqualsNoCase(std::string_view(recipient).substr(type), "/TYPE=PLMN")) {
    WriteDebugLogRelay(kLog, "recipient includes explicit routing");
    return;
  }
  std::string address(CutAtTypeNoCase(recipient));
  Bound(address, kRoutedRecipientMax);
  if (IsLocalRelayUser(address, users) || FindIPNotifyAddress(address)) {
    recipient = address + "/TYPE=PLMN";
    WriteDebugLogRelay(kLog, recipient);
    return;
  }

  std::string route;
  const std::string_view message_from = CutAtTypeNoCase(message_sender);
  const std::string& service = Relay().settings.mms_routing_url;
  if (!service.empty()) {
    std::string url = service;
    url += service.find('?') != std::string::npos ? '&' : '?';
    url += "Type=MMSRouteCheck";
    if (!sender.empty() && IsVASPAccount(sender)) {
      if (!message_from.empty()) url += "&From=" + UrlEncodeValue(message_from);
      url += "&VASPIN=" + UrlEncodeValue(sender.substr(5));
      url += "&To=" + UrlEncodeValue(address);
    } else {
      if (!sender.empty()) url += "&From=" + UrlEncodeValue(sender);
      url += "&To=" + UrlEncodeValue(address);
      if (!message_from.empty()) url += "&VaspSender=" + UrlEncodeValue(message_from);
    }
    if (size != 0) url += StringPrintf("&Size=%u", size);
    Bound(url, kMmsRoutingUrlMax);
    UrlResponse response;
    if (RetrieveURL(url, "", response, RelayUrlClient())) {
      const size_t at = FindTextEndNoCase(response.data, "Route=");
      if (at != std::string::npos) {
        size_t i = at;
        while (i < response.data.size() && response.data[i] == ' ') ++i;
        size_t e = i;
        while (e < response.data.size() && static_cast<unsigned char>(response.data[e]) > 32 &&
               e - i < kServiceRouteMax) {
          ++e;
        }
        route = response.data.substr(i, e - i);
      }
    }
  }
  if (route.empty()) {
    const std::string_view by = !routing_sender.empty()   ? routing_sender
                                : !message_sender.empty() ? message_sender
                                                          : sender;
    // The default route and WAP push are for phone numbers: a VASP
    // account's address (the sender of its message, to whom a report goes)
    // takes only a route that the table names for it.
    CheckOutboundRouting(by, address, {}, true, !IsVASPAccount(address), route);
  }
  if (!route.empty() && !platform::EqualsNoCase(route, "Direct") &&
      !platform::EqualsNoCase(route, "WAPPush")) {
    const std::string first = route.substr(0, route.find(':'));
    const std::string protocol = RouteProtocol(first);
    if (platform::EqualsNoCase(protocol, "Direct") || platform::EqualsNoCase(protocol, "WAPPush") ||
        platform::EqualsNoCase(protocol, "BlockMessage")) {
      route = protocol;
    } else if (platform::EqualsNoCase(protocol, "SMS")) {
      route = "SMS::" + first;
    }
  }
  if (route.empty()) return;
  if (platform::EqualsNoCase(route, "BlockMessage")) {
    recipient = address + "/TYPE=DENY";
  } else if (platform::EqualsNoCase(route, "Direct")) {
    recipient = address + "/TYPE=PLMN";
  } else if (platform::EqualsNoCase(route, "WAPPush")) {
    recipient = address + "/TYPE=WAPP";
  } else if (StartsWithNoCase(route, "SMS::")) {
    recipient = address + "/TYPE=" + route;
  } else {
    recipient = address + "/TYPE=VASP:" + route;
  }
  WriteDebugLogRelay(kLog, recipient);
}

namespace {

// The route that takes a VASP account's reports: "/TYPE=VASP:" and the
// route, as routing gives it for the account's own address; nullopt
// (logged) when there is none.
std::optional<std::string> VaspReportRoute(std::string_view account) {
  std::string routed(CutAtTypeNoCase(account));
  MMSRoutingCallback({}, routed, {}, {}, 0);
  const size_t type = FindTypeSuffixNoCase(routed);
  if (type == std::string::npos || !StartsWithNoCase(routed.substr(type), "/TYPE=VASP:")) {
    WriteDebugLogRelay("RouteReportRecipient", "No outbound route takes the reports of " +
                                                   std::string(CutAtTypeNoCase(account)) +
                                                   ": the report goes nowhere");
    return std::nullopt;
  }
  return routed.substr(type);
}

}  // namespace

bool RouteReportRecipient(std::string& address, std::string_view submitter) {
  if (IsVASPAccount(submitter)) {
    // The reported message was the VASP's, whatever sender address it
    // named: the report goes by the VASP's report route, and names that
    // sender as the message did. The account's own sender address, and no
    // sender at all, name the account (the report then names the VASP as
    // its account says).
    const std::string sender(CutAtTypeNoCase(address));
    const std::optional<std::string> route = VaspReportRoute(submitter);
    if (!route) {
      // Without that route a mail address still has its report by mail;
      // no number or code that the VASP wrote is sent one.
      return IsPlainMailAddress(address);
    }
    std::string own;
    bool forced = false;
    const bool account_sender =
        sender.empty() || IsVASPAccount(sender) ||
        (GetVASPAccountSender(submitter, own, forced) && platform::EqualsNoCase(own, sender));
    address = (account_sender ? std::string(submitter) : sender) + *route;
    return true;
  }
  if (address.find('@') != std::string::npos) return true;
  if (!IsVASPAccount(CutAtTypeNoCase(address))) {
    MMSRoutingCallback({}, address, {}, {}, 0);
    if (FindTypeSuffixNoCase(address) == std::string::npos) address += "/TYPE=PLMN";
    return true;
  }
  const std::optional<std::string> route = VaspReportRoute(address);
  if (!route) return false;
  address = std::string(CutAtTypeNoCase(address)) + *route;
  return true;
}

void RouteRecipientList(std::string_view sender, std::vector<std::string>& list,
                        std::string_view message_sender, std::string_view routing_sender,
                        uint32_t size, RelayUserLookup* users) {
  for (std::string& entry : list) {
    size_t pos = 0;
    while (pos < entry.size() && entry[pos] == ' ') ++pos;
    const std::string_view rest = std::string_view(entry).substr(pos);
    if (StartsWithNoCase(rest, "D-TO:") || StartsWithNoCase(rest, "D-CC:")) continue;
    if (StartsWithNoCase(rest, "TO:") || StartsWithNoCase(rest, "CC:")) {
      pos += 3;
    } else if (StartsWithNoCase(rest, "BCC:")) {
      pos += 4;
    }
    while (pos < entry.size() && entry[pos] == ' ') ++pos;
    const std::string held = entry.substr(pos);
    // E-mail addresses are left as they are: no normalisation, no route.
    if (held.find('@') != std::string::npos) continue;
    std::string address = held.substr(0, kRoutedRecipientMax);
    NormalizePhoneNumber(sender, address);
    MMSRoutingCallback(sender, address, message_sender, routing_sender, size, users);
    if (FindTypeSuffixNoCase(address) == std::string::npos) address += "/TYPE=PLMN";
    if (platform::EqualsNoCase(address, held)) continue;
    entry = entry.substr(0, pos) + address;
  }
}

bool FindIPNotifyAddress(std::string_view phone, std::string* out) {
  const std::string key(CutAtTypeNoCase(phone));
  if (key.empty()) return false;
  const std::string value = RelayIniString("IPNotify", key, "", kIpNotifyAddressMax + 1);
  if (value.empty()) return false;
  if (out) *out = value;
  return true;
}

bool IsLocalRelayUser(std::string_view address, RelayUserLookup* users) {
  if (Relay().settings.disable_mms_direct_delivery) return false;
  RelayUserLookup::Record record;
  return FindRelayUserRecord(users, CutAtTypeNoCase(address), record);
}

}  // namespace gw
