#include "smpp/smpp_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/gsm7.h"
#include "core/strings.h"
#include "core/text_encoding.h"

namespace oskelt {

std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t alignment) {
  std::string hex = gw::PackSeptetsToHex(septets, alignment);
  const size_t fill = (7 - alignment % 7) % 7;
  const size_t bits = fill + 7 * septets.size();
  if (!septets.empty() && bits % 8 == 1 && hex.size() >= 2) {
    // The last octet carries one data bit; bit 6 turns its seven free bits
    // into a space.
    size_t pos = hex.size() - 2;
    uint8_t last = gw::ParseHexByte(hex, pos);
    last |= 0x40;
    hex[hex.size() - 2] = gw::NibbleToHex(last >> 4);
    hex[hex.size() - 1] = gw::NibbleToHex(last & 0x0F);
  }
  return hex;
}

size_t UnpackHexSeptets(std::string_view hex, std::vector<uint8_t>& out, size_t alignment,
                        size_t max) {
  out.resize(max);
  size_t n = gw::UnpackHexSeptets(hex, out, alignment);
  out.resize(n);
  return n;
}

size_t TrimTrailingNulSeptets(std::span<const uint8_t> septets, size_t count, size_t octets) {
  if (count > septets.size()) count = septets.size();
  // Only a run of octets that is a multiple of seven leaves a whole septet
  // of fill bits at its end; any other 0 septet is an '@' of the text.
  if (octets % 7 == 0 && count == octets / 7 * 8 && count > 0 && septets[count - 1] == 0) --count;
  return count;
}

std::string ParseSmppValidity(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  long n = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (n < 1000000) n = n * 10 + (text[i] - '0');
    ++i;
  }
  if (n == 0 || i >= text.size()) return {};
  long minutes;
  switch (text[i]) {
    case 'd':
    case 'D':
      minutes = n * 1440;
      break;
    case 'h':
    case 'H':
      minutes = n * 60;
      break;
    case 'm':
    case 'M':
      minutes = n;
      break;
    default:
      return {};
  }
  // Each field holds two digits: a number beyond its field carries into the
  // larger ones ("168h" is 7 days, "90m" an hour and a half); the days stop
  // at 99.
  constexpr long kMostMinutes = 99L * 1440 + 23 * 60 + 59;
  minutes = std::min(minutes, kMostMinutes);
  char out[20];
  std::snprintf(out, sizeof out, "0000%02ld%02ld%02ld00000R", minutes / 1440, minutes / 60 % 24,
                minutes % 60);
  return out;
}

std::string FormatSmppValidity(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.size() != 16 || text[15] != 'R') return {};
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // Each field counts only while everything in front of it is digits.
  size_t leading = 0;
  while (leading < text.size() && digit(leading)) ++leading;
  struct Field {
    size_t pos;
    const char* format;
    int minutes;
  };
  int values[3] = {0, 0, 0};
  int first = -1;
  int set = 0;
  const Field fields[3] = {{4, "%dD", 1440}, {6, "%dH", 60}, {8, "%dM", 1}};
  for (int f = 0; f < 3; ++f) {
    if (leading < fields[f].pos + 2) break;
    values[f] = (text[fields[f].pos] - '0') * 10 + (text[fields[f].pos + 1] - '0');
    if (values[f] != 0) {
      if (first < 0) first = f;
      ++set;
    }
  }
  if (first < 0) return {};
  char out[16];
  if (set == 1) {
    std::snprintf(out, sizeof out, fields[first].format, values[first]);
  } else {
    // Days, hours and minutes together: all of it, in minutes.
    int minutes = 0;
    for (int f = 0; f < 3; ++f) minutes += values[f] * fields[f].minutes;
    std::snprintf(out, sizeof out, "%dM", minutes);
  }
  return out;
}

bool IsDecimalText(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Value of a hexadecimal digit; anything else counts 0.
constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}
constexpr std::array<uint8_t, 256> kHexValue = MakeHexTable();

}  // namespace

void AppendHexOctets(std::string_view hex, std::vector<uint8_t>& out) {
  // A NUL ends the text, as it does for the gateway's texts.
  if (size_t nul = hex.find('\0'); nul != std::string_view::npos) hex = hex.substr(0, nul);
  const size_t at = out.size();
  out.resize(at + (hex.size() + 1) / 2);
  uint8_t* o = out.data() + at;
  const auto* h = reinterpret_cast<const unsigned char*>(hex.data());
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2)
    *o++ = static_cast<uint8_t>(kHexValue[h[i]] << 4 | kHexValue[h[i + 1]]);
  if (i < hex.size()) *o = static_cast<uint8_t>(kHexValue[h[i]] << 4);
}

void AppendHex(std::span<const uint8_t> octets, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  size_t at = out.size();
  out.resize(at + octets.size() * 2);
  for (uint8_t o : octets) {
    out[at++] = kDigits[o >> 4];
    out[at++] = kDigits[o & 0x0F];
  }
}

bool HasHighOctet(std::span<const uint8_t> octets) {
  for (uint8_t o : octets) {
    if (o >= 0x80) return true;
  }
  return false;
}

}  // namespace oskelt
