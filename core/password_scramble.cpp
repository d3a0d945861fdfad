#include "core/password_scramble.h"

#include <cstdint>

namespace gw {
namespace {

uint8_t KeyByte(std::string_view key, size_t i) {
  return static_cast<uint8_t>(key[i % key.size()]);
}

uint8_t SwapNibbles(uint8_t b) {
  return static_cast<uint8_t>(((b << 4) & 0xF0) | ((b >> 4) & 0x0F));
}

}  // namespace

std::string ScramblePassword(std::string_view key, std::string_view password) {
  password = password.substr(0, password.find('\0'));
  if (key.empty() || password.empty()) return {};
  if (password.size() > kScrambledPasswordMax) password = password.substr(0, kScrambledPasswordMax);
  std::string out;
  out.reserve(2 * password.size());
  for (size_t i = 0; i < password.size(); ++i) {
    uint8_t s = static_cast<uint8_t>(password[i]) ^ KeyByte(key, i);
    s = static_cast<uint8_t>(s - SwapNibbles(KeyByte(key, i + 2)));
    out.push_back(static_cast<char>('A' + (s >> 4)));
    out.push_back(static_cast<char>('K' + (s & 0x0F)));
  }
  return out;
}

std::string UnscramblePassword(std::string_view key, std::string_view scrambled) {
  if (key.empty() || scrambled.empty()) return {};
  std::string out;
  for (size_t at = 0; at < scrambled.size() && out.size() < kScrambledPasswordMax; at += 2) {
    uint8_t s = 0;
    const char high = scrambled[at];
    if (high >= 'A' && high <= 'P') s = static_cast<uint8_t>((high - 'A') << 4);
    if (at + 1 < scrambled.size()) {
      const char low = scrambled[at + 1];
      if (low >= 'K' && low <= 'Z') s = static_cast<uint8_t>(s + (low - 'K'));
    }
    const size_t i = out.size();
    s = static_cast<uint8_t>(s + SwapNibbles(KeyByte(key, i + 2)));
    s ^= KeyByte(key, i);
    if (s == 0) break;  // the password ends at its first zero byte
    out.push_back(static_cast<char>(s));
  }
  return out;
}

}  // namespace gw
