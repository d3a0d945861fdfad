// Base64 (RFC 2045 alphabet): encoding without line breaks and the gateway's
// tolerant decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Marks a byte outside the alphabet ('=' included).
inline constexpr uint8_t kNotBase64 = 0xFF;

// Alphabet character of a 6-bit value (the low six bits count).
char Base64DigitChar(unsigned value);
// 6-bit value of a character, kNotBase64 when it is not in the alphabet.
uint8_t Base64DigitValue(char c);

// Groups of three bytes become four characters; a last group of one or two
// bytes is padded with "=". No line breaks.
std::string EncodeBase64Buffer(std::span<const uint8_t> bytes);
std::string EncodeBase64Buffer(std::string_view bytes);

// Decodes groups of four characters up to the end of the text or a NUL. The
// three characters after the first of a group are taken with bytes at or
// below 0x20 skipped (a missing one counts as outside the alphabet), and such
// bytes after a group are skipped too. A group whose second character is
// outside the alphabet gives nothing; otherwise it gives one byte, a second
// when the third is in the alphabet, a third when the fourth is.
std::vector<uint8_t> DecodeBase64Buffer(std::string_view text);

}  // namespace gw
