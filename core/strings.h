// String and settings helpers shared by the gateway's threads. Every function
// works on explicit lengths (std::string_view) and never reads past its input.
// Positions are offsets into the text given; std::string::npos means "absent".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// Boolean settings: true when the text begins with 'Y', 'y' or '1', or equals
// "TRUE" or "On" without regard to case.
bool IsTrueSetting(std::string_view text);

// True when the text holds only blanks, tabs, CR and LF (or nothing): what
// stands between the encoded words of a folded mail header.
inline bool IsLinearWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// host is the text up to its first ':'; when there is one, port becomes the
// decimal number behind it, otherwise port is left as it was.
void SplitHostPort(std::string_view text, std::string& host, int& port);

// The host part of a URL: a leading "http://", then a leading "https://" is
// dropped (without regard to case), the rest is cut at the first '\' and the
// first '/'. A port after a colon stays.
std::string GetUrlHost(std::string_view url);

// The character converted by the C locale.
char CharToUpper(char c);
char CharToLower(char c);

// The text behind its leading blanks (0x20 only).
std::string_view SkipSpaces(std::string_view text);
// The text behind its leading bytes at or below 0x20.
std::string_view SkipWhitespace(std::string_view text);
// Removes trailing bytes at or below 0x20 in place.
void TrimTrailingWhitespace(std::string& text);
// The text without its trailing bytes at or below 0x20.
std::string_view TrimTrailingWhitespace(std::string_view text);
// Ends the text at its first blank; the position of that blank, or npos.
size_t CutAtSpace(std::string& text);

// Offset of the first match of needle, letters compared without regard to
// case (ASCII); npos when absent. An empty needle matches at 0.
size_t FindTextNoCase(std::string_view text, std::string_view needle);
// Offset just behind the first match of needle (compared after CharToUpper);
// npos when absent.
size_t FindTextEndNoCase(std::string_view text, std::string_view needle);
// Offset of needle as a template tag. A needle beginning with "@@" is matched
// only at tags (names between two pairs of at-signs, taken in pairs), without
// regard to case; any other needle is searched without regard to case. npos
// when absent or when the needle is empty.
size_t FindTemplateTag(std::string_view text, std::string_view needle);

// 0 to 15 for a hexadecimal digit of either case, 0 for anything else.
int HexDigitValue(char c);
// '0'-'9' and 'A'-'F' for 0 to 15; '0' for any other value of the low byte.
char NibbleToHex(unsigned value);
// Two upper-case hexadecimal digits per octet.
std::string OctetsHex(std::span<const uint8_t> octets);

// Validity periods such as "2h", "30m" or "7d": only the first number and its
// unit are read. True with the number in days, hours or minutes; false (all
// three 0) for a zero number, no digits or another unit.
bool ParseDuration(std::string_view text, int& days, int& hours, int& minutes);

// Appends text with '<', '>', '&', '"' and '\'' written as XML references,
// control characters left out, and bytes above 0x7F as AppendXmlCharacter
// (core/text_encoding.h) writes them.
void AppendXmlEscaped(std::string& out, std::string_view text);

// Whether c may stand in an HTTP token (a field name): a visible ASCII
// character other than the separators ()<>@,;:\"/[]?={}.
bool IsHttpTokenChar(char c);

// printf-style formatting into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gw
