// Cutting a message that does not fit one SMS into concatenated parts: the
// part sizes, the data of each part (7-bit text packed behind the
// concatenation header, UCS-2 units, binary octets) and the header of each
// part. The web submission, the SMPP server's submissions and the 2-way
// replies all cut messages this one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Limits of one message.
inline constexpr size_t kSingleSeptetsMax = 160;
inline constexpr size_t kSingleBinaryHexMax = 280;
inline constexpr size_t kSingleUcs2UnitsMax = 70;
inline constexpr size_t kUcs2PartUnits = 63;
inline constexpr size_t kSeptetPartSize = 153;
inline constexpr size_t kAltSeptetPartSize = 152;
inline constexpr size_t kConcatUdhOctets = 6;
// Hexadecimal characters of data and header in one binary part after the 5
// octets of the concatenation element and the header length octet.
inline constexpr size_t kBinaryPartHex = 268;
// Longest user header (octets) read from a binary message to be split.
inline constexpr size_t kUserUdhOctetsMax = 149;
// Parts one message may be cut into: the concatenation element numbers them
// in one octet.
inline constexpr size_t kMaxConcatParts = 255;

// UTF-16 units as "%04X" each.
std::string UnitsToHex(std::u16string_view units);

// UCS-2 parts of kUcs2PartUnits units, as hexadecimal; a part ends one unit
// early rather than between the two units of a surrogate pair.
std::vector<std::string> SplitUcs2Parts(std::u16string_view units);

// Septets cut into parts of 153 (152 with alt_long_text) and each packed as
// hexadecimal behind the six-octet concatenation header; with alt_long_text
// each part starts with a carriage-return septet. An escape septet is never
// parted from the character it introduces.
std::vector<std::string> SplitSeptetParts(std::span<const uint8_t> septets, bool alt_long_text);

// Septets cut into parts that fit one message behind the concatenation
// element and the kept header elements (hexadecimal size kept_hex_size), each
// packed behind that header; an escape septet stays with its character. Empty
// when the header leaves no room.
std::vector<std::string> SplitSeptetPartsBehindHeader(std::span<const uint8_t> septets,
                                                      size_t kept_hex_size);

// A user header (hexadecimal, length octet first) without its concatenation
// elements, as the element octets in hexadecimal (no length octet). An
// element that reaches the end of the header cuts the header there. False
// when what is left leaves no room for data in a part.
bool KeptHeaderElements(std::string_view udh_hex, std::string& kept);

// Binary data (hexadecimal) cut into parts that fit beside the kept header
// elements (hexadecimal); empty data gives one empty part. UCS-2 data (ucs2)
// is cut between characters only: whole two-octet units, never between the
// units of a surrogate pair.
std::vector<std::string> SplitBinaryParts(std::string_view data_hex, size_t kept_hex_size,
                                          bool ucs2 = false);

// The header of part number (from 1) of count under the 8-bit reference:
// length octet, "0003", reference, count, number, then the kept elements.
std::string ConcatPartUdh(uint8_t reference, size_t count, size_t number,
                          std::string_view kept_hex = {});

// What a user data header (hexadecimal, length octet first) says about
// concatenation (its first concatenation element) and application ports.
struct UdhInfo {
  bool concatenated = false;  // an 8-bit or 16-bit concatenation element
  bool wide_reference = false;  // the 16-bit one
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t part = 0;
  bool has_ports = false;  // an application-port element with 16-bit ports
  uint16_t destination_port = 0;
  uint16_t source_port = 0;
  size_t octets = 0;  // the header's length octet
};
UdhInfo ParseUdh(std::string_view udh_hex);

// Naming a received segment while it waits for the rest of its message. Its
// key, as the fields stand in the name: the sender, the receiver (the
// recipient, or "@" and the receiving link's name for a message received
// without one), the size of the concatenation element's reference and the
// reference, and the count. Two messages with one sender and reference sent
// to two numbers or links, or under references of both sizes, are kept
// apart; a part sent again under the same key has the same name.
struct SegmentPartKey {
  std::string sender;
  std::string receiver;
  bool wide_reference = false;
  uint32_t reference = 0;
  uint32_t count = 0;
};

// A text as a field of such a name: each '-' (it parts the fields) turned
// into '_' and made safe as a file name.
std::string SegmentNameFieldText(std::string_view text);
// The same, at most 64 characters: a longer one keeps its first 47, "~" and
// 16 digits of the MD5 of the text, so the name stays short whatever a link
// received.
std::string SegmentNameField(std::string_view text);
// The receiver field: the recipient, else "@" and the link's name, else "".
std::string SegmentReceiverField(std::string_view recipient, std::string_view link_name);
// The key of a received segment.
SegmentPartKey MakeSegmentPartKey(std::string_view sender, std::string_view recipient,
                                  std::string_view link_name, const UdhInfo& udh);
// "<sender>-<receiver>-<8|16>-<reference %X>-<count>-<part>".
std::string SegmentPartStem(const SegmentPartKey& key, uint32_t part);
// Reads such a stem: six fields, the third 8 or 16; false otherwise. A
// stem that SegmentPartStem would not give back as it stands is not one of
// this form (the caller compares).
bool ParseSegmentPartStem(std::string_view stem, SegmentPartKey& key, uint32_t& part);

}  // namespace gw
