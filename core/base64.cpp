#include "core/base64.h"

#include <array>

namespace gw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> kReverse = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNotBase64;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

}  // namespace

char Base64DigitChar(unsigned value) {
  return kAlphabet[value & 0x3F];
}

uint8_t Base64DigitValue(char c) {
  return kReverse[static_cast<uint8_t>(c)];
}

std::string EncodeBase64Buffer(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  char* p = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = kAlphabet[(v >> 6) & 0x3F];
    *p++ = kAlphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *p++ = '=';
  }
  return out;
}

std::string EncodeBase64Buffer(std::string_view bytes) {
  return EncodeBase64Buffer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> DecodeBase64Buffer(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  const size_t n = text.size();
  auto skip_blanks = [&](size_t& pos) {
    while (pos < n && static_cast<uint8_t>(text[pos]) <= 0x20) ++pos;
  };
  size_t pos = 0;
  while (pos < n) {
    uint8_t v[4];
    v[0] = Base64DigitValue(text[pos++]);
    for (int k = 1; k < 4; ++k) {
      skip_blanks(pos);
      v[k] = pos < n ? Base64DigitValue(text[pos++]) : kNotBase64;
    }
    skip_blanks(pos);
    if (v[1] == kNotBase64) continue;
    out.push_back(static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)));
    if (v[2] == kNotBase64) continue;
    out.push_back(static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)));
    if (v[3] == kNotBase64) continue;
    out.push_back(static_cast<uint8_t>((v[2] << 6) | v[3]));
  }
  return out;
}

}  // namespace gw
