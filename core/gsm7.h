// The GSM 7-bit default alphabet: conversion to and from UTF-8 and Latin-1,
// the gateway's transliteration of characters the alphabet lacks, septet
// packing into hexadecimal text with fill bits and the reverse, and the data
// coding scheme tests.
//
// Septets are held one a byte (0x00-0x7F) with an explicit count; 0x1B is the
// escape that makes the next septet an extension character. Outputs are
// bounded by the caller: a span's size or an explicit maximum length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/text_encoding.h"

namespace gw {

// The escape septet.
inline constexpr uint8_t kGsmEscape = 0x1B;
// Unpacking yields at most this many septets.
inline constexpr size_t kMaxUnpackedSeptets = 8192;
// CountGsmSeptets counts up to this many septets.
inline constexpr size_t kMaxCountedSeptets = 16383;

// UTF-8 text to septets. Code points up to U+00FF go through the byte table
// (so U+0080-U+009F stand for the Windows-1252 bytes 80-9F), the ten Greek
// capitals of the alphabet and the euro sign map to their septets, anything
// else (a surrogate pair counts as one character) becomes '-'. At most
// kMaxTextUnits units are decoded. Writing stops before a character whose
// septets would pass limit (0: no limit) or the span's size, so an escape pair
// is never split. Returns the number of septets written.
size_t Utf8ToGsm(std::string_view text, std::span<uint8_t> out, size_t limit = 0);

// The same for a Latin-1 / Windows-1252 byte text, one byte at a time.
size_t Latin1ToGsm(std::string_view text, std::span<uint8_t> out, size_t limit = 0);

// Septets that Utf8ToGsm writes for the text (escapes count two), counted up
// to kMaxCountedSeptets.
size_t CountGsmSeptets(std::string_view text);

// Septets to UTF-8 into out (replaced): the Greek capitals as themselves, an
// escape pair as its character ('-' when undefined, U+20AC for the euro), an
// escape as the last septet as '-', septets of 0x80 and above skipped. The
// result holds at most max_len bytes and never ends in part of a character.
// Returns its length.
size_t GsmToUtf8(std::span<const uint8_t> septets, std::string& out, size_t max_len);

// The same walk writing Latin-1 bytes (the Greek capitals as '-', the euro as
// its Windows-1252 byte 0x80), at most max_len bytes. Returns the length.
size_t GsmToLatin1(std::span<const uint8_t> septets, std::string& out, size_t max_len);

// Packs septets into octets written as upper-case hexadecimal text. start is
// the number of octets that precede the septets in the user data (the UDH and
// its length octet); the first octet begins with (7 - start % 7) % 7 fill bits
// of 0. A final, partly filled octet is written too.
std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t start);

// Unpacks hexadecimal text of packed septets into out, at most out.size()
// septets. The first octet's (7 - start % 7) % 7 low fill bits are dropped.
// When the octets end exactly on a septet boundary and the last septet is 0,
// that septet is dropped as filler. Returns the number of septets.
size_t UnpackHexSeptets(std::string_view hex, std::span<uint8_t> out, size_t start);

// UnpackHexSeptets (at most kMaxUnpackedSeptets) followed by GsmToUtf8 or
// GsmToLatin1 with max_len. Returns the length of the text.
size_t UnpackHexSeptetsToUtf8(std::string_view hex, std::string& out, size_t start, size_t max_len);
size_t UnpackHexSeptetsToLatin1(std::string_view hex, std::string& out, size_t start,
                                size_t max_len);

// Replaces the Greek capitals that look like Latin letters (Alpha, Beta,
// Epsilon, Zeta, Eta, Iota, Kappa, Mu, Nu, Omicron, Rho, Tau, Upsilon, Chi)
// by those letters. Only when one was replaced is the text rewritten, from
// at most kMaxTextUnits decoded units and within buffer_size - 1 bytes.
void ReplaceGreekLookalikes(std::string& text, size_t buffer_size);

// True when the text does not survive a round trip through the GSM alphabet
// (converted with a limit of 16384 septets and back, compared byte for byte);
// the loss is then reported through log when one is given.
bool UTF8StringRequiresUnicodeEncoding(std::string_view text, const EncodingLog& log = {});

// Data coding scheme classes.
// GSM default alphabet: 0x00-0x3F with bits 0x0C clear, 0xC0-0xDF, 0xF0-0xFF
// with bit 0x04 clear.
bool IsGsmAlphabetDcs(uint8_t dcs);
// UCS-2: 0x00-0x3F with bit 0x08 set, 0xE0-0xEF.
bool IsUcs2Dcs(uint8_t dcs);
// The dcs of a text sent in UCS-2 instead: bit 0x08 set in the general and
// the 0xC0-0xFF groups, plain 0x08 otherwise.
uint8_t Ucs2Dcs(uint8_t dcs);

}  // namespace gw
