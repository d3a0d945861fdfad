#include "relay/core/relay_text.h"

#include <algorithm>
#include <cstdio>

#include "core/base64.h"
#include "core/debug_log.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;
// What a character reference to no character stands for.
constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kBeyondUnicode = 0x110000;

// Whether an XML document may hold the character (XML 1.0 production Char).
bool IsXmlCharacter(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c < kBeyondUnicode);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct NamedEntity {
  std::string_view name;  // with its ';'
  uint32_t value;
};
constexpr NamedEntity kEntities[] = {
    {"quot;", 0x22}, {"amp;", 0x26}, {"apos;", 0x27}, {"lt;", 0x3C},
    {"gt;", 0x3E},   {"nbsp;", 0xA0}, {"shy;", 0xAD},
};

// Code page of a charset name for ConvertCharsetToUtf8 (whole names).
int MailCharsetCodePage(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kPages[] = {
      {"us-ascii", 1252},   {"iso-8859-1", 1252}, {"iso-8859-2", 1250}, {"iso-8859-4", 1257},
      {"iso-8859-5", 1251}, {"iso-8859-6", 1256}, {"iso-8859-7", 1253}, {"iso-8859-8", 1255},
      {"iso-8859-9", 1254}, {"big5", 950},        {"big-5", 950},       {"gbk", 936},
      {"gb2312", 936},      {"gb2312-80", 936},   {"shift-jis", 932},   {"shift_jis", 932},
  };
  for (const auto& [n, page] : kPages) {
    if (platform::EqualsNoCase(name, n)) return page;
  }
  return 0;
}

}  // namespace

std::string Ucs2ToUtf8Relay(std::u16string_view units, size_t buffer_size) {
  std::u16string kept;
  kept.reserve(units.size());
  for (char16_t u : units) {
    if (u == 0) break;
    if (u != kByteOrderMark) kept.push_back(u);
  }
  std::string out;
  Ucs2ToUtf8(kept, out, buffer_size);
  return out;
}

void DecodeXmlEntities(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::string_view rest = std::string_view(text).substr(i + 1);
    uint32_t value = 0;
    size_t length = 0;  // of the reference after '&', its ';' included
    // A value past the last code point stays past it however many digits follow.
    auto add_digit = [&value](uint32_t base, int digit) {
      value = std::min(value * base + static_cast<uint32_t>(digit), kBeyondUnicode);
    };
    if (rest.starts_with("#x")) {
      size_t j = 2;
      while (j < rest.size() && IsHex(rest[j])) add_digit(16, HexDigitValue(rest[j++]));
      if (j > 2 && j < rest.size() && rest[j] == ';') length = j + 1;
    } else if (rest.starts_with("#")) {
      size_t j = 1;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') add_digit(10, rest[j++] - '0');
      if (j > 1 && j < rest.size() && rest[j] == ';') length = j + 1;
    } else {
      for (const NamedEntity& e : kEntities) {
        if (rest.size() >= e.name.size() &&
            platform::EqualsNoCase(rest.substr(0, e.name.size()), e.name)) {
          value = e.value;
          length = e.name.size();
          break;
        }
      }
    }
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    AppendUtf8(out, IsXmlCharacter(value) ? value : kReplacementCharacter);
    i += 1 + length;
  }
  text.swap(out);
}

void EscapeXmlText(std::string& text, size_t buffer_size) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string entity;
    if (c == '&') {
      entity = "&amp;";
    } else if (c == '<') {
      entity = "&lt;";
    } else if (c == '>') {
      entity = "&gt;";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      text[i] = ' ';  // no XML document may hold it
      continue;
    } else if (c >= 0x80) {
      // A byte that is no UTF-8 (a subject in Latin-1, or one cut within a
      // character) is read as Latin-1: the document says it is UTF-8.
      const size_t n = AppendXmlCharacter(entity, text, i);
      if (entity.size() == n) {  // the character as it stands, or U+FFFD for it
        text.replace(i, n, entity);
        i += n - 1;
        continue;
      }
    } else {
      continue;
    }
    std::fprintf(stderr, "Before: xmlString=%s\r\n", text.c_str() + i);
    if (text.size() + entity.size() - 1 < buffer_size) {
      text.replace(i, 1, entity);
      std::fprintf(stderr, "After: xmlString=%s\r\n", text.c_str() + i);
      i += entity.size() - 1;
    } else {
      text[i] = '-';
      std::fprintf(stderr, "After: xmlString=%s\r\n", text.c_str() + i);
    }
    std::fprintf(stderr, "Next: xmlString=%s\r\n", text.c_str() + i + 1);
  }
}

void JisToShiftJis(uint8_t j1, uint8_t j2, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
  if (j1 % 2 == 0) {
    out[1] = static_cast<uint8_t>(j2 + 0x7E);
  } else {
    out[1] = static_cast<uint8_t>(j2 + (j2 < 0x60 ? 0x1F : 0x20));
  }
}

bool Iso2022JpToShiftJis(std::string& text, bool two_byte) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = std::string_view(text).substr(i);
    if (rest.starts_with("\x1B(B") || rest.starts_with("\x1B(J")) {
      two_byte = false;
      i += 3;
    } else if (rest.starts_with("\x1B$@") || rest.starts_with("\x1B$B")) {
      two_byte = true;
      i += 3;
    } else if (two_byte && rest.size() >= 2) {
      uint8_t pair[2];
      JisToShiftJis(static_cast<uint8_t>(rest[0]), static_cast<uint8_t>(rest[1]), pair);
      out.push_back(static_cast<char>(pair[0]));
      out.push_back(static_cast<char>(pair[1]));
      i += 2;
    } else {
      out.push_back(text[i++]);
    }
  }
  text.swap(out);
  return two_byte;
}

void ConvertCharsetToUtf8(std::string& charset, std::string& text) {
  if (text.empty()) return;
  if (IsSixteenBitCharsetName(charset)) {
    text = SixteenBitTextToUtf8(charset, text);
    return;
  }
  if (platform::EqualsNoCase(charset, "ISO-2022-JP")) {
    Iso2022JpToShiftJis(text, false);
    charset = "shift-jis";
  }
  const int code_page = MailCharsetCodePage(charset);
  if (code_page == 0) return;
  CodePageToUtf8(text, kNoSizeLimit, code_page);
}

void DecodeEncodedWords(std::string& value) {
  size_t from = 0;
  bool after_word = false;
  for (size_t at; (at = value.find("=?", from)) != std::string::npos;) {
    // Blanks and folds between two encoded words are no part of the text.
    if (after_word && IsLinearWhiteSpace(std::string_view(value).substr(from, at - from))) {
      value.erase(from, at - from);
      at = from;
    }
    after_word = true;
    size_t pos = at + 2;
    const size_t q1 = value.find('?', pos);
    const size_t name_end = q1 == std::string::npos ? value.size() : q1;
    std::string charset = value.substr(pos, std::min<size_t>(name_end - pos, 100));
    pos = name_end;
    bool base64 = false;
    if (pos < value.size()) {
      ++pos;
      if (pos < value.size()) base64 = value[pos] == 'B' || value[pos] == 'b';
      if (pos < value.size() && value[pos] != '?') ++pos;
      if (pos < value.size() && value[pos] == '?') ++pos;
    }
    const size_t close = value.find('?', pos);
    const size_t stop = close == std::string::npos ? value.size() : close;
    const std::string_view encoded = std::string_view(value).substr(pos, stop - pos);
    std::string decoded;
    if (base64) {
      for (size_t g = 0; g + 4 <= encoded.size(); g += 4) {
        std::vector<uint8_t> bytes = DecodeBase64Buffer(encoded.substr(g, 4));
        decoded.append(bytes.begin(), bytes.end());
      }
    } else {
      for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '_') {
          decoded.push_back(' ');
        } else if (encoded[i] == '=' && i + 2 < encoded.size() && IsHex(encoded[i + 1]) &&
                   IsHex(encoded[i + 2])) {
          decoded.push_back(
              static_cast<char>(HexDigitValue(encoded[i + 1]) * 16 + HexDigitValue(encoded[i + 2])));
          i += 2;
        } else {
          decoded.push_back(encoded[i]);
        }
      }
    }
    size_t end = stop;
    if (end < value.size()) {
      ++end;
      if (end < value.size() && value[end] == '=') ++end;
    }
    if (decoded.size() > kEncodedWordTextMax) decoded.resize(kEncodedWordTextMax);
    ConvertCharsetToUtf8(charset, decoded);
    value.replace(at, end - at, decoded);
    from = at + decoded.size();
  }
}

std::string XmlEscapeForFile(std::string_view utf8) {
  std::u16string units;
  Utf8ToUcs2(utf8, units, SIZE_MAX);
  std::string out;
  out.reserve(units.size() + 16);
  size_t depth = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const auto triple = [&](char16_t c) {
      return i + 2 < units.size() && units[i] == c && units[i + 1] == c && units[i + 2] == c;
    };
    if (triple(u'[')) {
      out.push_back('<');
      ++depth;
      i += 2;
      continue;
    }
    if (triple(u']')) {
      out.push_back('>');
      if (depth > 0) --depth;
      i += 2;
      continue;
    }
    if (depth > 0) {
      out.push_back(static_cast<char>(u & 0xFF));
      continue;
    }
    switch (u) {
      case u'&': out += "&amp;"; break;
      case u'"': out += "&quot;"; break;
      case u'<': out += "&lt;"; break;
      case u'>': out += "&gt;"; break;
      case u'$': out += "$$"; break;
      case u'\'': out += "&apos;"; break;
      case u'\t': out += ' '; break;
      default:
        if (u < 128) {
          out.push_back(static_cast<char>(u));
        } else if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] < 0xE000) {
          // A character beyond U+FFFF is one reference, not two halves.
          const uint32_t cp = 0x10000 + ((u - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
          out += "&#" + std::to_string(cp) + ";";
          ++i;
        } else {
          out += "&#" + std::to_string(static_cast<unsigned>(u)) + ";";
        }
    }
  }
  return out;
}

size_t WriteXmlEscaped(int fd, std::string_view utf8) {
  return WriteFileString(fd, XmlEscapeForFile(utf8));
}

}  // namespace gw
