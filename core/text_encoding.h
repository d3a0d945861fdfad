// UTF-8 and UCS-2 conversions, hexadecimal helpers and the file-copy helper.
//
// Text travels through the gateway as UTF-8; SMSC links and phones want
// 16-bit code units. Every routine writes into an output whose size is given
// by the caller and never reads past the end of its input; a NUL byte ends a
// text as it does in the queue files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// Placeholder for a character that the target alphabet lacks.
inline constexpr char kNoEquivalent = '-';
// Most conversions decode at most this many 16-bit units of a text.
inline constexpr size_t kMaxTextUnits = 8192;

// The two halves of a UTF-16 surrogate pair (a character above U+FFFF).
inline bool IsHighSurrogate(uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Receives a routine name and a line of text for the debug log; the encoding
// routines themselves never write logs.
using EncodingLog = std::function<void(std::string_view routine, std::string_view text)>;

// The length of the well-formed multi-byte UTF-8 sequence that starts at
// text[at]: 2 to 4 bytes, no overlong form, no surrogate, nothing above
// U+10FFFF; 0 when there is none there (also for a single-byte character).
size_t WellFormedUtf8Length(std::string_view text, size_t at);

// Appends the character at text[at], a byte of 0x80 or above, as an XML 1.0
// document (declared UTF-8) may hold it, and returns the bytes of text it
// took: well-formed UTF-8 stays as it is, except U+FFFE and U+FFFF, which no
// XML document may hold and which become U+FFFD; a byte that is no part of
// well-formed UTF-8 (Latin-1 text, a character cut short, a surrogate
// written as UTF-8) is read as Latin-1 and written as "&#n;".
size_t AppendXmlCharacter(std::string& out, std::string_view text, size_t at);

// The longest length of at most max bytes at which the UTF-8 text can be cut
// without cutting a character: a cut that would fall behind the lead byte of
// a character moves before it.
size_t Utf8CutLength(std::string_view text, size_t max);

// Reads UTF-8 text as 16-bit units. Lead bytes F0-F7 (four-byte forms) give a
// surrogate pair, so characters beyond U+FFFF survive; FC-FD and F8-FB start
// six- and five-byte forms whose value is cut to 16 bits; C0-DF two bytes,
// E0-EF three; any other byte is one unit of its own value. Following bytes
// give their low six bits. A form cut off by the end of the text, or one whose
// value comes out 0, gives '-'. A NUL byte ends the text.
class Utf8UnitReader {
 public:
  explicit Utf8UnitReader(std::string_view text) : text_(text) {}
  // The next unit, or 0 at the end of the text.
  char16_t Next() {
    if (pending_low_ == 0 && pos_ < text_.size()) {
      uint8_t c = static_cast<uint8_t>(text_[pos_]);
      if (c != 0 && c < 0x80) {
        ++pos_;
        return c;
      }
    }
    return NextSlow();
  }
  // True when the next call to Next() gives the low half of a pair.
  bool PairPending() const { return pending_low_ != 0; }

 private:
  char16_t NextSlow();
  std::string_view text_;
  size_t pos_ = 0;
  char16_t pending_low_ = 0;
};

// Decodes UTF-8 into out (replaced), at most max_units units; a surrogate pair
// is never split at the limit. Returns the number of units.
size_t Utf8ToUcs2(std::string_view text, std::u16string& out, size_t max_units);

// Encodes units as UTF-8 into out (replaced): one byte below 0x80, two below
// 0x800, three otherwise, four for a surrogate pair; a lone surrogate gives
// '-'. A 0 unit ends the input. buffer_size is the size of the caller's
// buffer, terminator included: writing stops once the output has reached
// buffer_size - 7 bytes. A byte-order mark is not skipped. Returns the length.
size_t Ucs2ToUtf8(std::u16string_view units, std::string& out, size_t buffer_size);

// Whether the named charset is one of 16-bit units: iso-10646-ucs-2 and
// utf-16be (high octet first), utf-16le (low octet first) and utf-16 (high
// octet first unless a byte-order mark says otherwise); case is ignored.
bool IsSixteenBitCharsetName(std::string_view charset);
// The octets of such a charset as UTF-8: surrogate pairs joined, byte-order
// marks dropped, a zero unit or an odd last octet ending the text. Octets of
// any other charset are returned as they are.
std::string SixteenBitTextToUtf8(std::string_view charset, std::string_view octets);

// Appends units to out as UTF-8 (a pair joined into one character, a lone
// surrogate as '-'; a 0 unit ends) while out stays within max_len bytes;
// never a part of a character. Returns the length of out.
size_t AppendUcs2AsUtf8(std::u16string_view units, std::string& out, size_t max_len);

// Value of the two hexadecimal digits at pos (either case; any other character
// counts 0). pos moves past each character read; it stops at the end of the
// text or at a NUL.
uint8_t ParseHexByte(std::string_view text, size_t& pos);

// Value of the leading run of hexadecimal digits (low 32 bits).
uint32_t ParseHexNumber(std::string_view text);

// The leading run of hexadecimal digits taken four digits (or a final shorter
// group) to one 16-bit unit, at most 8191 units, written as UTF-8 into out
// (replaced). A 0 unit ends the text. The result holds at most max_len bytes
// and never ends in part of a character. Returns its length.
size_t HexUcs2ToUtf8(std::string_view hex, std::string& out, size_t max_len);

// True when any byte of the text is 0x80 or above.
bool HasEightBitChars(std::string_view text);

// Copies from the source's current position to its end into the target at the
// target's current position, then ends the target file there. False when a
// read or a write fails (the target is then left as it is).
bool CopyFileData(int source_fd, int target_fd);

// Appends one code point (up to U+10FFFF) as UTF-8; returns the bytes written.
size_t AppendUtf8(std::string& out, uint32_t code_point);
// Bytes that AppendUtf8 writes for the code point.
constexpr size_t Utf8Length(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

}  // namespace gw
