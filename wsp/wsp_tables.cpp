#include "wsp/wsp_tables.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "core/http_server.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"

namespace varsk {
namespace {

// The charsets this library names; the shared table knows a few more.
constexpr uint32_t kCharsetCodes[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 106, 1000, 2026};
constexpr uint32_t kShiftJis = 17;

bool KnownCharset(uint32_t mib_enum) {
  return std::find(std::begin(kCharsetCodes), std::end(kCharsetCodes), mib_enum) !=
         std::end(kCharsetCodes);
}

std::atomic<uint16_t> g_transaction{0};

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Month number (1-12) of the abbreviation starting at pos, 0 when none.
int MonthAt(std::string_view s, size_t pos) {
  for (size_t m = 0; m < std::size(kMonths); ++m) {
    if (pos + 3 <= s.size() && platform::EqualsNoCase(s.substr(pos, 3), kMonths[m])) {
      return static_cast<int>(m) + 1;
    }
  }
  return 0;
}

bool AtNoCase(std::string_view s, size_t pos, std::string_view word) {
  return pos + word.size() <= s.size() && platform::EqualsNoCase(s.substr(pos, word.size()), word);
}

// Decimal digits from pos (pos moves behind them); saturates far beyond any
// field value.
long ReadNumber(std::string_view s, size_t& pos) {
  long value = 0;
  for (; pos < s.size() && IsDigit(s[pos]); ++pos) {
    if (value < 100000000) value = value * 10 + (s[pos] - '0');
  }
  return value;
}

void SkipToDigit(std::string_view s, size_t& pos) {
  while (pos < s.size() && !IsDigit(s[pos])) ++pos;
}

}  // namespace

uint8_t WspContentTypeToCode(std::string_view name) {
  uint8_t code = gw::ContentTypeNameToCode(name);
  return code <= kLastContentTypeCode ? code : kNoContentTypeCode;
}

std::string_view WspCodeToContentType(uint32_t code) {
  return gw::ContentTypeCodeToName(code & 0x7F);
}

uint32_t WspCharsetToCode(std::string_view name) {
  if (platform::EqualsNoCase(name, "shift-JIS")) return kShiftJis;
  uint32_t code = gw::CharsetNameToCode(name);
  return KnownCharset(code) ? code : 0;
}

std::string_view WspCodeToCharset(uint32_t mib_enum) {
  return KnownCharset(mib_enum) ? gw::CharsetCodeToName(mib_enum) : std::string_view("unknown");
}

uint16_t NextTransactionId() {
  uint16_t next = static_cast<uint16_t>(g_transaction.fetch_add(1, std::memory_order_relaxed) + 1);
  return next & 0x7FFF;
}

platform::SystemTime ParseHttpDateInstant(std::string_view text) {
  std::string_view s = text.substr(0, std::min(text.size(), kMaxDateText));
  s = s.substr(0, s.find('\0'));
  size_t pos = 0;
  while (pos < s.size() && !IsDigit(s[pos]) && !IsLetter(s[pos])) ++pos;

  int month = 0;
  long day = 0;
  while (pos < s.size() && !IsDigit(s[pos])) {
    month = MonthAt(s, pos);
    if (month != 0) break;
    ++pos;
  }
  if (month != 0) {
    SkipToDigit(s, pos);
    day = ReadNumber(s, pos);
  } else {
    day = ReadNumber(s, pos);
    while (pos < s.size() && !IsLetter(s[pos])) ++pos;
    month = MonthAt(s, pos);
    if (month == 0) month = 1;
  }
  SkipToDigit(s, pos);
  long year = ReadNumber(s, pos);
  if (year < 100) year += year > 79 ? 1900 : 2000;
  SkipToDigit(s, pos);
  long hour = ReadNumber(s, pos);
  SkipToDigit(s, pos);
  long minute = ReadNumber(s, pos);
  while (pos < s.size() && !IsDigit(s[pos]) && s[pos] != '+' && s[pos] != '-' &&
         !AtNoCase(s, pos, "GMT") && !AtNoCase(s, pos, "UT")) {
    ++pos;
  }
  long second = pos < s.size() && IsDigit(s[pos]) ? ReadNumber(s, pos) : 0;
  if (hour > 23) hour = 0;
  if (minute > 59) minute = 0;
  if (second > 59) second = 0;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{static_cast<int>(std::min(year, 99999L))},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(std::min(day, 99L))}};
  // The years a system time (a 64-bit count of nanoseconds around 1970) can hold.
  if (!date.ok() || year < 1678 || year > 2261) return platform::Now();

  while (pos < s.size() && s[pos] == ' ') ++pos;
  std::optional<long> offset_minutes;  // zone: minutes ahead of UTC
  if (AtNoCase(s, pos, "GMT") || AtNoCase(s, pos, "UT")) {
    offset_minutes = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool ahead = s[pos] == '+';
    ++pos;
    long n = ReadNumber(s, pos);
    long minutes = n % 100 + (n / 100) * 60;
    offset_minutes = ahead ? minutes : -minutes;
  }
  if (!offset_minutes) {
    platform::LocalTime local;
    local.year = static_cast<int>(year);
    local.month = month;
    local.day = static_cast<int>(day);
    local.hour = static_cast<int>(hour);
    local.minute = static_cast<int>(minute);
    local.second = static_cast<int>(second);
    return platform::FromLocalTime(local);
  }
  const sys_seconds written =
      sys_days(date) + hours(hour) + std::chrono::minutes(minute) + seconds(second);
  const sys_seconds utc = written - std::chrono::minutes(*offset_minutes);
  constexpr int64_t kLimit = 9'000'000'000;  // seconds either side of 1970 that fit
  const int64_t since_1970 = utc.time_since_epoch().count();
  if (since_1970 < -kLimit || since_1970 > kLimit) return platform::Now();
  return time_point_cast<platform::SystemTime::duration>(utc);
}

platform::LocalTime ParseHttpDate(std::string_view text) {
  return platform::ToLocalTime(ParseHttpDateInstant(text));
}

std::string FormatHttpDateSeconds(uint32_t seconds) {
  const platform::SystemTime t = platform::SystemTime{} + std::chrono::seconds(seconds);
  return gw::FormatHttpDate(platform::ToUtcTime(t));
}

}  // namespace varsk
