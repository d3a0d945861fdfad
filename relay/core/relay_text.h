// The relay's text converters and template helpers. The relay keeps text as
// UTF-8; these turn mail charsets, ISO-2022-JP, RFC 2047 encoded words, XML
// entities and UCS-2 into UTF-8, and UTF-8 into escaped XML.
//
// Shared with the gateway and used as they stand: Utf8ToGsm and GsmToUtf8
// (core/gsm7.h), HexDigitValue (core/strings.h), CodePageToUtf8
// (core/codepage.h), ReplaceTagXml and ReplaceTagUrlEncoded (core/template.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/codepage.h"
#include "core/gsm7.h"
#include "core/template.h"

namespace gw {

// Longest text of one decoded encoded word.
inline constexpr size_t kEncodedWordTextMax = 4095;

// Septets packed as hexadecimal text, bit_offset being the number of bits
// (a user data header) in front of them: only its remainder modulo 7 counts.
inline std::string PackSeptetsToHexRelay(std::span<const uint8_t> septets, size_t bit_offset) {
  // 8 bits an octet: the octet count and the bit count agree modulo 7.
  return PackSeptetsToHex(septets, bit_offset % 7);
}

// UCS-2 units (ended by 0 or the span's end) as UTF-8, byte-order marks
// skipped, as Ucs2ToUtf8 writes into a buffer of buffer_size bytes.
std::string Ucs2ToUtf8Relay(std::u16string_view units, size_t buffer_size = kNoSizeLimit);

// Decodes "&#n;", "&#xh;" and the names quot, amp, apos, lt, gt, nbsp, shy
// (case ignored) in place to UTF-8, characters beyond U+FFFF included; a
// reference to what no XML document may hold (0 and the other control
// characters but tab, line feed and carriage return, a surrogate, U+FFFE,
// U+FFFF, a value beyond U+10FFFF) becomes U+FFFD. An unknown name or a
// reference without ';' stays.
void DecodeXmlEntities(std::string& text);

// Escapes '&', '<' and '>' in place while the text stays below buffer_size
// bytes; a character whose entity does not fit becomes '-'. Each replacement
// is echoed to the error stream. So that the text stays well-formed XML, a
// control byte no XML document may hold becomes a blank, U+FFFE and U+FFFF
// become U+FFFD, and a byte that is no part of well-formed UTF-8 becomes
// "&#n;" (read as Latin-1).
void EscapeXmlText(std::string& text, size_t buffer_size);

// The Windows code page of a charset name from the built-in table only (the
// name searched anywhere in it, case ignored); 0 when absent.
inline int CharsetToCodePageRelay(std::string_view name) {
  return CharsetToCodePage(name, true);
}

// The Shift-JIS pair of a JIS X 0208 pair.
void JisToShiftJis(uint8_t j1, uint8_t j2, uint8_t out[2]);
// ISO-2022-JP to Shift-JIS in place: escape sequences set the mode (ESC ( B
// and ESC ( J single-byte, ESC $ @ and ESC $ B two-byte) and are dropped.
// two_byte is the mode at the start; returns the mode at the end.
bool Iso2022JpToShiftJis(std::string& text, bool two_byte = false);

// Converts the text in place to UTF-8 from the named charset: "ISO-2022-JP"
// (the name becomes "shift-jis"), us-ascii, iso-8859-1/2/4/5/6/7/8/9, big5,
// big-5, gbk, gb2312, gb2312-80, shift-jis, shift_jis, iso-10646-ucs-2 and
// utf-16be (16-bit units, high octet first), utf-16le (low octet first) and
// utf-16 (high octet first unless a byte-order mark says otherwise). Any
// other name, and an empty text, leave the text as it was.
void ConvertCharsetToUtf8(std::string& charset, std::string& text);

// Decodes RFC 2047 encoded words in place to UTF-8; text between them stays.
void DecodeEncodedWords(std::string& value);

// Replaces every occurrence of the placeholder (as given, in lower case or in
// upper case) by the value as it stands, the result cut to max_size - 1.
inline void ReplaceTagRelay(std::string& text, std::string_view placeholder,
                            std::string_view value, size_t max_size = kNoSizeLimit) {
  const TagValue tag{placeholder, value, TagStyle::kPlainCaseForms};
  ReplaceTags(text, {&tag, 1}, max_size);
}

// The text as WriteXmlEscaped writes it: '&', '"', '<', '>', '\'' as
// entities, '$' doubled, TAB as a blank, characters of 128 and above as
// "&#n;" (n the UTF-16 unit); "[[[" and "]]]" write '<' and '>' and between
// them units are written as their low byte, unescaped.
std::string XmlEscapeForFile(std::string_view utf8);
// Writes XmlEscapeForFile(text) to the file; the bytes written, 0 on failure.
size_t WriteXmlEscaped(int fd, std::string_view utf8);

}  // namespace gw
