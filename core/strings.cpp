#include "core/strings.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/text_encoding.h"

namespace gw {
namespace {

unsigned char AsciiUpper(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

bool MatchesNoCaseAt(std::string_view text, size_t pos, std::string_view needle) {
  if (pos > text.size() || text.size() - pos < needle.size()) return false;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (AsciiUpper(text[pos + i]) != AsciiUpper(needle[i])) return false;
  }
  return true;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && MatchesNoCaseAt(a, 0, b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return MatchesNoCaseAt(text, 0, prefix);
}

}  // namespace

bool IsTrueSetting(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return true;
  return EqualsNoCaseAscii(text, "TRUE") || EqualsNoCaseAscii(text, "On");
}

void SplitHostPort(std::string_view text, std::string& host, int& port) {
  size_t colon = text.find(':');
  host.assign(text.substr(0, colon));
  if (colon == std::string_view::npos) return;
  // A decimal number as atoi reads it: leading whitespace and a sign allowed,
  // anything that is not a number reads as 0.
  std::string_view rest = text.substr(colon + 1);
  size_t i = 0;
  while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  long long value = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (value < INT_MAX) value = value * 10 + (rest[i] - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  port = static_cast<int>(negative ? -value : value);
}

std::string GetUrlHost(std::string_view url) {
  if (StartsWithNoCase(url, "http://")) url.remove_prefix(7);
  if (StartsWithNoCase(url, "https://")) url.remove_prefix(8);
  url = url.substr(0, url.find('\\'));
  url = url.substr(0, url.find('/'));
  return std::string(url);
}

char CharToUpper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

char CharToLower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view SkipSpaces(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::string_view SkipWhitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  return text.substr(i);
}

void TrimTrailingWhitespace(std::string& text) {
  text.resize(TrimTrailingWhitespace(std::string_view(text)).size());
}

std::string_view TrimTrailingWhitespace(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= 0x20) --n;
  return text.substr(0, n);
}

size_t CutAtSpace(std::string& text) {
  size_t pos = text.find(' ');
  if (pos != std::string::npos) text.resize(pos);
  return pos;
}

size_t FindTextNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  if (needle.empty()) return 0;
  // Only positions that start with the needle's first letter, in either case,
  // are compared in full; they are found with memchr, the nearer of the two
  // cases first (request parameters are looked for this way many times a
  // request).
  const char up = static_cast<char>(AsciiUpper(needle[0]));
  const char low = static_cast<char>(up >= 'A' && up <= 'Z' ? up + ('a' - 'A') : up);
  const char* const base = text.data();
  const size_t starts = text.size() - needle.size() + 1;  // positions a match can start at
  auto next = [&](char c, size_t from) -> size_t {
    if (from >= starts) return starts;
    const void* hit = std::memchr(base + from, c, starts - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : starts;
  };
  size_t at_up = next(up, 0);
  size_t at_low = low == up ? starts : next(low, 0);
  while (at_up < starts || at_low < starts) {
    const bool upper = at_up < at_low;
    const size_t i = upper ? at_up : at_low;
    if (MatchesNoCaseAt(text, i, needle)) return i;
    if (upper) {
      at_up = next(up, i + 1);
    } else {
      at_low = next(low, i + 1);
    }
  }
  return std::string_view::npos;
}

size_t FindTextEndNoCase(std::string_view text, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && CharToUpper(text[i + k]) == CharToUpper(needle[k])) ++k;
    if (k == needle.size()) return i + k;
  }
  return std::string_view::npos;
}

size_t FindTemplateTag(std::string_view text, std::string_view needle) {
  constexpr auto npos = std::string_view::npos;
  if (needle.empty()) return npos;
  if (needle.substr(0, 2) == "@@") {
    size_t p = 0;
    for (;;) {
      p = text.find("@@", p);
      if (p == npos) return npos;
      // Of a run of at-signs the last pair opens the tag.
      while (p + 2 < text.size() && text[p + 2] == '@') ++p;
      if (MatchesNoCaseAt(text, p, needle)) return p;
      size_t close = text.find("@@", p + 2);
      if (close == npos) return npos;
      p = close + 2;
    }
  }
  const char upper = CharToUpper(needle[0]);
  const char lower = CharToLower(needle[0]);
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == upper || text[i] == lower) && MatchesNoCaseAt(text, i, needle)) return i;
  }
  return npos;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char NibbleToHex(unsigned value) {
  value &= 0xFF;
  if (value < 10) return static_cast<char>('0' + value);
  if (value < 16) return static_cast<char>('A' + value - 10);
  return '0';
}

std::string OctetsHex(std::span<const uint8_t> octets) {
  std::string out;
  out.reserve(octets.size() * 2);
  for (uint8_t b : octets) {
    out += NibbleToHex(b >> 4);
    out += NibbleToHex(b & 0x0F);
  }
  return out;
}

bool ParseDuration(std::string_view text, int& days, int& hours, int& minutes) {
  days = hours = minutes = 0;
  text = SkipSpaces(text);
  size_t i = 0;
  int number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    number = number > (INT_MAX - digit) / 10 ? INT_MAX : number * 10 + digit;
  }
  if (number == 0 || i >= text.size()) return false;
  switch (text[i]) {
    case 'd':
    case 'D':
      days = number;
      return true;
    case 'h':
    case 'H':
      hours = number;
      return true;
    case 'm':
    case 'M':
      minutes = number;
      return true;
    default:
      return false;
  }
}

std::string StringPrintf(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, copy);
  }
  va_end(copy);
  return out;
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          // The documents are UTF-8: what is no UTF-8 is read as Latin-1.
          i += AppendXmlCharacter(out, text, i) - 1;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
          out += c;  // control characters have no place in the document
        }
    }
  }
}

bool IsHttpTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

}  // namespace gw
