#include "core/gsm7.h"

#include <algorithm>
#include <array>

#include "core/strings.h"
#include "core/text_encoding.h"

namespace gw {

namespace {

constexpr uint8_t kDash = static_cast<uint8_t>(kNoEquivalent);

// The default alphabet as Latin-1 bytes. The Greek capitals (0x10, 0x12-0x1A)
// have no Latin-1 byte and the escape stands for nothing on its own: '-'.
constexpr std::array<uint8_t, 128> kGsmToLatin1 = [] {
  std::array<uint8_t, 128> t{};
  for (int s = 0x20; s < 0x80; ++s) t[s] = static_cast<uint8_t>(s);
  const uint8_t low[32] = {0x40,  0xA3,  0x24,  0xA5,  0xE8,  0xE9,  0xF9,  0xEC,
                           0xF2,  0xC7,  0x0A,  0xD8,  0xF8,  0x0D,  0xC5,  0xE5,
                           kDash, 0x5F,  kDash, kDash, kDash, kDash, kDash, kDash,
                           kDash, kDash, kDash, kDash, 0xC6,  0xE6,  0xDF,  0xC9};
  for (int s = 0; s < 32; ++s) t[s] = low[s];
  t[0x24] = 0xA4;  // currency sign
  t[0x40] = 0xA1;  // inverted exclamation mark
  t[0x5B] = 0xC4;
  t[0x5C] = 0xD6;
  t[0x5D] = 0xD1;
  t[0x5E] = 0xDC;
  t[0x5F] = 0xA7;  // section sign
  t[0x60] = 0xBF;  // inverted question mark
  t[0x7B] = 0xE4;
  t[0x7C] = 0xF6;
  t[0x7D] = 0xF1;
  t[0x7E] = 0xFC;
  t[0x7F] = 0xE0;
  return t;
}();

// The extension table (septet after the escape); the euro sign as its
// Windows-1252 byte 0x80, every undefined entry (the page break too) '-'.
constexpr std::array<uint8_t, 128> kGsmEscapeToLatin1 = [] {
  std::array<uint8_t, 128> t{};
  for (auto& b : t) b = kDash;
  t[0x14] = '^';
  t[0x28] = '{';
  t[0x29] = '}';
  t[0x2F] = '\\';
  t[0x3C] = '[';
  t[0x3D] = '~';
  t[0x3E] = ']';
  t[0x40] = '|';
  t[0x65] = 0x80;
  return t;
}();

struct ByteTables {
  std::array<uint8_t, 256> septet{};   // septet, or the escape for an extension character
  std::array<uint8_t, 256> escaped{};  // the septet after the escape
};

struct Transliteration {
  uint8_t septet;
  uint8_t escaped;  // 0 unless septet is the escape
  const char* bytes;
};

// Characters the alphabet lacks, read as Windows-1252 bytes, and what they
// become. Every byte that is neither here nor in the two tables above is '-'.
constexpr Transliteration kTransliterations[] = {
    {0x09, 0, "\xE7"},
    {0x1B, 0x3D, "\x98"},
    {0x1B, 0x40, "\xA6"},
    {0x20, 0, "\xA0"},
    {0x22, 0, "\x84\x93\x94\xAB\xBB"},
    {0x27, 0, "\x60\x82\x91\x92\x8B\x9B\xB4"},
    {0x2E, 0, "\x85\x95\xB7"},
    {0x30, 0, "\xBA"},
    {0x31, 0, "\xB9"},
    {0x32, 0, "\xB2"},
    {0x33, 0, "\xB3"},
    {'A', 0, "\xC0\xC1\xC2\xC3"},
    {'D', 0, "\xD0"},
    {'E', 0, "\xC8\xCA\xCB"},
    {'I', 0, "\xCC\xCD\xCE\xCF"},
    {'O', 0, "\x8C\xD2\xD3\xD4\xD5"},
    {'R', 0, "\xAE"},
    {'S', 0, "\x8A"},
    {'U', 0, "\xD9\xDA\xDB"},
    {'Y', 0, "\x9F\xDD"},
    {'Z', 0, "\x8E"},
    {'a', 0, "\xAA\xE1\xE2\xE3"},
    {'c', 0, "\xA2\xA9"},
    {'d', 0, "\xF0"},
    {'e', 0, "\xEA\xEB"},
    {'f', 0, "\x83"},
    {'i', 0, "\xED\xEE\xEF"},
    {'o', 0, "\x9C\xB0\xF3\xF4\xF5"},
    {'s', 0, "\x9A"},
    {'t', 0, "\x86"},
    {'u', 0, "\xB5\xFA\xFB"},
    {'x', 0, "\xD7"},
    {'y', 0, "\xFD\xFF"},
    {'z', 0, "\x9E"},
};

constexpr ByteTables kByteToGsm = [] {
  ByteTables t{};
  for (auto& s : t.septet) s = kDash;
  for (int s = 0; s < 128; ++s) {
    uint8_t b = kGsmToLatin1[s];
    if (b != kDash || s == kDash) t.septet[b] = static_cast<uint8_t>(s);
  }
  for (int s = 0; s < 128; ++s) {
    uint8_t b = kGsmEscapeToLatin1[s];
    if (b == kDash) continue;
    t.septet[b] = kGsmEscape;
    t.escaped[b] = static_cast<uint8_t>(s);
  }
  for (const auto& tr : kTransliterations) {
    for (const char* p = tr.bytes; *p; ++p) {
      uint8_t b = static_cast<uint8_t>(*p);
      t.septet[b] = tr.septet;
      t.escaped[b] = tr.escaped;
    }
  }
  return t;
}();

// Septet to code point: Latin-1, with the Greek capitals as themselves.
constexpr std::array<char16_t, 128> kGsmToUnicode = [] {
  std::array<char16_t, 128> t{};
  for (int s = 0; s < 128; ++s) t[s] = kGsmToLatin1[s];
  t[0x10] = 0x0394;  // Delta
  t[0x12] = 0x03A6;  // Phi
  t[0x13] = 0x0393;  // Gamma
  t[0x14] = 0x039B;  // Lambda
  t[0x15] = 0x03A9;  // Omega
  t[0x16] = 0x03A0;  // Pi
  t[0x17] = 0x03A8;  // Psi
  t[0x18] = 0x03A3;  // Sigma
  t[0x19] = 0x0398;  // Theta
  t[0x1A] = 0x039E;  // Xi
  return t;
}();

constexpr char16_t kEuroSign = 0x20AC;
constexpr char16_t kGreekFirst = 0x0391;  // Alpha
constexpr char16_t kGreekLast = 0x03A9;   // Omega
constexpr uint8_t kNone = 0xFF;

// Greek capital (U+0391-U+03A9) to its septet, kNone when the alphabet lacks it.
constexpr std::array<uint8_t, kGreekLast - kGreekFirst + 1> kGreekToGsm = [] {
  std::array<uint8_t, kGreekLast - kGreekFirst + 1> t{};
  for (auto& s : t) s = kNone;
  for (int s = 0; s < 128; ++s) {
    char16_t u = kGsmToUnicode[s];
    if (u >= kGreekFirst && u <= kGreekLast) t[u - kGreekFirst] = static_cast<uint8_t>(s);
  }
  return t;
}();

char16_t EscapedToUnicode(uint8_t s) {
  if (s >= 0x80) return kNoEquivalent;
  uint8_t b = kGsmEscapeToLatin1[s];
  return b == 0x80 ? kEuroSign : b;
}

// Septets for one code point into s[0..1]; returns their number.
inline size_t CodePointToGsm(uint32_t cp, uint8_t* s) {
  if (cp <= 0xFF) {
    s[0] = kByteToGsm.septet[cp];
    if (s[0] != kGsmEscape) return 1;
    s[1] = kByteToGsm.escaped[cp];
    return 2;
  }
  if (cp >= kGreekFirst && cp <= kGreekLast && kGreekToGsm[cp - kGreekFirst] != kNone) {
    s[0] = kGreekToGsm[cp - kGreekFirst];
    return 1;
  }
  if (cp == kEuroSign) {
    s[0] = kGsmEscape;
    s[1] = 0x65;
    return 2;
  }
  s[0] = kDash;
  return 1;
}

// Converts UTF-8 text character by character, handing the septets of each to
// put, up to cap septets in all. Returns the number of septets.
template <typename Put>
size_t ConvertUtf8(std::string_view text, size_t cap, Put put) {
  Utf8UnitReader reader(text);
  size_t units = 0;
  size_t count = 0;
  uint8_t s[2];
  while (units < kMaxTextUnits) {
    uint32_t u = reader.Next();
    if (u == 0) break;
    ++units;
    if (IsHighSurrogate(u) && reader.PairPending()) {
      // A character beyond U+FFFF: one placeholder for the pair.
      if (units >= kMaxTextUnits) break;
      reader.Next();
      ++units;
    }
    size_t n = CodePointToGsm(u, s);
    if (count + n > cap) break;
    put(s, n, count);
    count += n;
  }
  return count;
}

size_t OutputCap(std::span<uint8_t> out, size_t limit) {
  return limit == 0 ? out.size() : std::min(limit, out.size());
}

template <typename Emit>
void WalkSeptets(std::span<const uint8_t> septets, Emit emit) {
  const size_t n = septets.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t s = septets[i];
    if (s >= 0x80) continue;
    bool ok;
    if (s == kGsmEscape) {
      if (i + 1 >= n) {
        ok = emit(kGsmEscape, kNone);
      } else {
        ok = emit(kGsmEscape, septets[++i]);
      }
    } else {
      ok = emit(s, 0);
    }
    if (!ok) return;
  }
}

}  // namespace

size_t Utf8ToGsm(std::string_view text, std::span<uint8_t> out, size_t limit) {
  uint8_t* dst = out.data();
  return ConvertUtf8(text, OutputCap(out, limit), [dst](const uint8_t* s, size_t n, size_t at) {
    dst[at] = s[0];
    if (n == 2) dst[at + 1] = s[1];
  });
}

size_t Latin1ToGsm(std::string_view text, std::span<uint8_t> out, size_t limit) {
  const size_t cap = OutputCap(out, limit);
  size_t count = 0;
  uint8_t s[2];
  for (char c : text) {
    if (c == '\0') break;
    size_t n = CodePointToGsm(static_cast<uint8_t>(c), s);
    if (count + n > cap) break;
    out[count] = s[0];
    if (n == 2) out[count + 1] = s[1];
    count += n;
  }
  return count;
}

size_t CountGsmSeptets(std::string_view text) {
  return ConvertUtf8(text, kMaxCountedSeptets, [](const uint8_t*, size_t, size_t) {});
}

size_t GsmToUtf8(std::span<const uint8_t> septets, std::string& out, size_t max_len) {
  out.clear();
  out.reserve(std::min(max_len, septets.size() * 2));
  WalkSeptets(septets, [&](uint8_t s, uint8_t escaped) {
    uint32_t cp = s == kGsmEscape ? EscapedToUnicode(escaped) : kGsmToUnicode[s];
    if (out.size() + Utf8Length(cp) > max_len) return false;
    AppendUtf8(out, cp);
    return true;
  });
  return out.size();
}

size_t GsmToLatin1(std::span<const uint8_t> septets, std::string& out, size_t max_len) {
  out.clear();
  out.reserve(std::min(max_len, septets.size()));
  WalkSeptets(septets, [&](uint8_t s, uint8_t escaped) {
    if (out.size() >= max_len) return false;
    uint8_t b = s != kGsmEscape  ? kGsmToLatin1[s]
                : escaped < 0x80 ? kGsmEscapeToLatin1[escaped]
                                 : kDash;
    out.push_back(static_cast<char>(b));
    return true;
  });
  return out.size();
}

std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t start) {
  const unsigned fill = static_cast<unsigned>((7 - start % 7) % 7);
  std::string out;
  if (septets.empty()) return out;
  out.resize(((fill + 7 * septets.size() + 7) / 8) * 2);
  char* p = out.data();
  uint32_t acc = 0;
  unsigned bits = fill;
  for (uint8_t s : septets) {
    acc |= static_cast<uint32_t>(s & 0x7F) << bits;
    bits += 7;
    if (bits >= 8) {
      *p++ = NibbleToHex((acc >> 4) & 0x0F);
      *p++ = NibbleToHex(acc & 0x0F);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) {
    *p++ = NibbleToHex((acc >> 4) & 0x0F);
    *p++ = NibbleToHex(acc & 0x0F);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

size_t UnpackHexSeptets(std::string_view hex, std::span<uint8_t> out, size_t start) {
  const unsigned fill = static_cast<unsigned>((7 - start % 7) % 7);
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t n = 0;
  size_t pos = 0;
  bool first = true;
  while (n < out.size() && pos < hex.size() && hex[pos] != '\0') {
    acc |= static_cast<uint32_t>(ParseHexByte(hex, pos)) << bits;
    bits += 8;
    if (first) {
      acc >>= fill;
      bits -= fill;
      first = false;
    }
    while (bits >= 7 && n < out.size()) {
      out[n++] = static_cast<uint8_t>(acc & 0x7F);
      acc >>= 7;
      bits -= 7;
    }
  }
  // Seven spare bits at the end of the last octet read as a 0 septet.
  if (bits == 0 && n > 0 && out[n - 1] == 0) --n;
  return n;
}

size_t UnpackHexSeptetsToUtf8(std::string_view hex, std::string& out, size_t start,
                              size_t max_len) {
  std::array<uint8_t, kMaxUnpackedSeptets> septets;
  size_t n = UnpackHexSeptets(hex, septets, start);
  return GsmToUtf8({septets.data(), n}, out, max_len);
}

size_t UnpackHexSeptetsToLatin1(std::string_view hex, std::string& out, size_t start,
                                size_t max_len) {
  std::array<uint8_t, kMaxUnpackedSeptets> septets;
  size_t n = UnpackHexSeptets(hex, septets, start);
  return GsmToLatin1({septets.data(), n}, out, max_len);
}

void ReplaceGreekLookalikes(std::string& text, size_t buffer_size) {
  struct Lookalike {
    char16_t greek;
    char latin;
  };
  static constexpr Lookalike kLookalikes[] = {
      {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'},
      {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'},
      {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
  };
  std::u16string units;
  Utf8ToUcs2(text, units, kMaxTextUnits);
  bool replaced = false;
  for (auto& u : units) {
    if (u < 0x0391 || u > 0x03A7) continue;
    for (const auto& l : kLookalikes) {
      if (u == l.greek) {
        u = static_cast<char16_t>(l.latin);
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) return;
  text.clear();
  AppendUcs2AsUtf8(units, text, buffer_size > 0 ? buffer_size - 1 : 0);
}

bool UTF8StringRequiresUnicodeEncoding(std::string_view text, const EncodingLog& log) {
  constexpr size_t kRoundTripSeptets = 16384;
  text = text.substr(0, text.find('\0'));
  std::array<uint8_t, kRoundTripSeptets> septets;
  size_t n = Utf8ToGsm(text, septets, kRoundTripSeptets);
  std::string back;
  GsmToUtf8({septets.data(), n}, back, std::string::npos);
  if (back == text) return false;
  if (log) {
    std::string line = "Translate to/from GSM string results in loss of data: ";
    line.append(text).append(" -> ").append(back);
    log("UTF8StringRequiresUnicodeEncoding", line);
  }
  return true;
}

bool IsGsmAlphabetDcs(uint8_t dcs) {
  return (dcs <= 0x3F && (dcs & 0x0C) == 0) || (dcs >= 0xC0 && dcs <= 0xDF) ||
         (dcs >= 0xF0 && (dcs & 0x04) == 0);
}

bool IsUcs2Dcs(uint8_t dcs) {
  return (dcs <= 0x3F && (dcs & 0x08) != 0) || (dcs >= 0xE0 && dcs <= 0xEF);
}

uint8_t Ucs2Dcs(uint8_t dcs) {
  const uint8_t group = dcs & 0xC0;
  return (group == 0x00 || group == 0xC0) ? static_cast<uint8_t>(dcs | 0x08) : 0x08;
}

}  // namespace gw
