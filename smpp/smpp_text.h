// Conversions the SMPP coding needs beyond the gateway's text encodings:
// septet packing with an unambiguous last octet, hexadecimal octets,
// relative validity texts and the data coding tests of received messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskelt {

// Septets unpacked from or converted for one message at most.
inline constexpr size_t kMaxMessageSeptets = 4095;

// Packs septets as the gateway does (fill bits for a UDH of `alignment`
// octets in front), except that a last octet holding only one bit of septet
// data gets bit 6 set as well, so that its free bits read as a space rather
// than as an extra '@'.
std::string PackSeptetsToHex(std::span<const uint8_t> septets, size_t alignment);

// Unpacks hexadecimal packed septets (at most max, kMaxMessageSeptets unless
// given) into out; returns the count.
size_t UnpackHexSeptets(std::string_view hex, std::vector<uint8_t>& out, size_t alignment,
                        size_t max = kMaxMessageSeptets);

// The count of septets unpacked from octets packed octets, without the
// fill: the last septet is dropped when it is 0 and the octets hold a whole
// septet of fill bits at their end (their number a multiple of 7). A 0 septet
// anywhere else is the text's '@'.
size_t TrimTrailingNulSeptets(std::span<const uint8_t> septets, size_t count, size_t octets);

// Relative validity: "7d", "12h" or "30m" (leading blanks allowed) as the
// 16-character SMPP form "0000DDhhmm00000R": a number beyond its two-digit
// field carries into the larger fields ("168h" is 7 days), up to 99 days
// 23:59. Empty for 0, no number or another unit.
std::string ParseSmppValidity(std::string_view text);
// The reverse for a 16-character relative time ending in 'R': the one
// non-zero field of days, hours and minutes as "%dD", "%dH" or "%dM", or
// when several are set the whole time as "%dM"; empty when none is.
std::string FormatSmppValidity(std::string_view text);

// data_coding with bit 2 or bit 3 set.
inline bool IsEightBitOrUcs2Dcs(uint8_t dcs) {
  return (dcs & 0x0C) != 0;
}
// Only decimal digits (an empty text passes).
bool IsDecimalText(std::string_view text);

// Octets of hexadecimal text (pairs of digits; a digit that is not one counts
// 0, an odd last digit is the high half of an octet), appended to out.
void AppendHexOctets(std::string_view hex, std::vector<uint8_t>& out);
// Upper-case hexadecimal text of the octets, appended to out.
void AppendHex(std::span<const uint8_t> octets, std::string& out);
inline void AppendHex(std::string_view octets, std::string& out) {
  AppendHex({reinterpret_cast<const uint8_t*>(octets.data()), octets.size()}, out);
}

// Whether any octet is 0x80 or above.
bool HasHighOctet(std::span<const uint8_t> octets);

}  // namespace oskelt
