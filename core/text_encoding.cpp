#include "core/text_encoding.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "core/strings.h"
#include "platform/os/dir_list.h"

namespace gw {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks 16-bit units and hands each character (a pair joined, a lone
// surrogate as '-') to emit, which returns false to stop. A 0 unit ends.
template <typename Emit>
void ForEachCodePoint(std::u16string_view units, Emit emit) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u == 0) return;
    uint32_t cp = u;
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      cp = static_cast<uint8_t>(kNoEquivalent);
    }
    if (!emit(cp)) return;
  }
}

}  // namespace

size_t AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return 1;
  }
  if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
    return 2;
  }
  if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
    return 3;
  }
  char b[4] = {static_cast<char>(0xF0 | ((cp >> 18) & 0x07)),
               static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  out.append(b, 4);
  return 4;
}

size_t WellFormedUtf8Length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

size_t AppendXmlCharacter(std::string& out, std::string_view text, size_t at) {
  const size_t n = WellFormedUtf8Length(text, at);
  if (n == 0) {
    out += "&#" + std::to_string(static_cast<unsigned char>(text[at])) + ";";
    return 1;
  }
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
  if (n == 3 && static_cast<unsigned char>(text[at]) == 0xEF &&
      static_cast<unsigned char>(text[at + 1]) == 0xBF &&
      static_cast<unsigned char>(text[at + 2]) >= 0xBE) {
    out += "\xEF\xBF\xBD";
    return n;
  }
  out.append(text.substr(at, n));
  return n;
}

size_t Utf8CutLength(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t cut = max;
  // At most three continuation bytes stand behind a lead byte.
  for (int back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return max;  // no UTF-8 there
  return cut;
}

char16_t Utf8UnitReader::NextSlow() {
  if (pending_low_ != 0) {
    char16_t low = pending_low_;
    pending_low_ = 0;
    return low;
  }
  if (pos_ >= text_.size() || text_[pos_] == '\0') return 0;
  uint8_t lead = static_cast<uint8_t>(text_[pos_++]);
  size_t follow;
  uint32_t value;
  if (lead >= 0xFC && lead <= 0xFD) {
    follow = 5;
    value = lead & 0x01;
  } else if (lead >= 0xF8 && lead <= 0xFB) {
    follow = 4;
    value = lead & 0x03;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    follow = 3;
    value = lead & 0x07;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    value = lead & 0x0F;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    follow = 1;
    value = lead & 0x1F;
  } else {
    return lead;
  }
  for (size_t i = 0; i < follow; ++i) {
    if (pos_ >= text_.size() || text_[pos_] == '\0') {
      // Cut off by the end of the text.
      pos_ = text_.size();
      return static_cast<char16_t>(kNoEquivalent);
    }
    value = (value << 6) | (static_cast<uint8_t>(text_[pos_++]) & 0x3F);
  }
  if (follow == 3 && value >= 0x10000 && value <= 0x10FFFF) {
    value -= 0x10000;
    pending_low_ = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    return static_cast<char16_t>(0xD800 + (value >> 10));
  }
  value &= 0xFFFF;
  if (value == 0) return static_cast<char16_t>(kNoEquivalent);
  return static_cast<char16_t>(value);
}

size_t Utf8ToUcs2(std::string_view text, std::u16string& out, size_t max_units) {
  out.clear();
  Utf8UnitReader reader(text);
  while (out.size() < max_units) {
    char16_t u = reader.Next();
    if (u == 0) break;
    if (reader.PairPending()) {
      if (out.size() + 2 > max_units) break;
      out.push_back(u);
      out.push_back(reader.Next());
      continue;
    }
    out.push_back(u);
  }
  return out.size();
}

size_t Ucs2ToUtf8(std::u16string_view units, std::string& out, size_t buffer_size) {
  out.clear();
  if (buffer_size <= 7) return 0;
  const size_t stop = buffer_size - 7;
  out.reserve(std::min(stop + 4, units.size() * 3 + 1));
  ForEachCodePoint(units, [&](uint32_t cp) {
    if (out.size() >= stop) return false;
    AppendUtf8(out, cp);
    return true;
  });
  return out.size();
}

size_t AppendUcs2AsUtf8(std::u16string_view units, std::string& out, size_t max_len) {
  out.reserve(std::min(max_len, out.size() + units.size() * 3));
  ForEachCodePoint(units, [&](uint32_t cp) {
    if (out.size() + Utf8Length(cp) > max_len) return false;
    AppendUtf8(out, cp);
    return true;
  });
  return out.size();
}

uint8_t ParseHexByte(std::string_view text, size_t& pos) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    value <<= 4;
    if (pos < text.size() && text[pos] != '\0') value |= HexDigitValue(text[pos++]);
  }
  return static_cast<uint8_t>(value);
}

uint32_t ParseHexNumber(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (!IsHexDigit(c)) break;
    value = value * 16 + static_cast<uint32_t>(HexDigitValue(c));
  }
  return value;
}

size_t HexUcs2ToUtf8(std::string_view hex, std::string& out, size_t max_len) {
  constexpr size_t kMaxUnits = 8191;
  size_t digits = 0;
  while (digits < hex.size() && IsHexDigit(hex[digits])) ++digits;
  std::u16string units;
  units.reserve(std::min(kMaxUnits, (digits + 3) / 4));
  for (size_t i = 0; i < digits && units.size() < kMaxUnits; i += 4) {
    uint32_t unit = 0;
    for (size_t j = i; j < i + 4 && j < digits; ++j) unit = unit * 16 + HexDigitValue(hex[j]);
    units.push_back(static_cast<char16_t>(unit));
  }
  out.clear();
  return AppendUcs2AsUtf8(units, out, max_len);
}

bool HasEightBitChars(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return true;
  }
  return false;
}

bool CopyFileData(int source_fd, int target_fd) {
  // A large buffer when one can be had, smaller ones when memory is short.
  size_t size = 32768;
  std::unique_ptr<char[]> buffer;
  while (size >= 16 && !(buffer.reset(new (std::nothrow) char[size]), buffer)) size /= 2;
  if (!buffer) return false;
  for (;;) {
    ssize_t got = read(source_fd, buffer.get(), size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    const char* p = buffer.get();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      ssize_t put = write(target_fd, p, left);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      p += put;
      left -= static_cast<size_t>(put);
    }
  }
  off_t end = lseek(target_fd, 0, SEEK_CUR);
  if (end < 0) return false;
  return ftruncate(target_fd, end) == 0;
}

bool IsSixteenBitCharsetName(std::string_view charset) {
  return platform::EqualsNoCase(charset, "iso-10646-ucs-2") ||
         platform::EqualsNoCase(charset, "utf-16") || platform::EqualsNoCase(charset, "utf-16be") ||
         platform::EqualsNoCase(charset, "utf-16le");
}

std::string SixteenBitTextToUtf8(std::string_view charset, std::string_view octets) {
  if (!IsSixteenBitCharsetName(charset)) return std::string(octets);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(octets[i]); };
  const bool low_first = platform::EqualsNoCase(charset, "utf-16le") ||
                         (platform::EqualsNoCase(charset, "utf-16") && octets.size() >= 2 &&
                          byte(0) == 0xFF && byte(1) == 0xFE);
  constexpr char16_t kByteOrderMark = 0xFEFF;
  std::u16string units;
  units.reserve(octets.size() / 2);
  for (size_t i = 0; i + 1 < octets.size(); i += 2) {
    const unsigned hi = low_first ? byte(i + 1) : byte(i);
    const unsigned lo = low_first ? byte(i) : byte(i + 1);
    const auto unit = static_cast<char16_t>((hi << 8) | lo);
    if (unit == 0) break;
    if (unit != kByteOrderMark) units.push_back(unit);
  }
  std::string out;
  Ucs2ToUtf8(units, out, SIZE_MAX);
  return out;
}

}  // namespace gw
