// Integer and text encodings of WAP binary data (WSP), the well-known
// charset and content-type tables, and the walk over an MMS header block.
//
// Writers append to a byte vector. Readers take a read pointer by reference
// and the end of the data; they never read at or past the end, and on failure
// they return false and leave the pointer where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The longest uintvar: five octets carry 32 bits.
inline constexpr size_t kMaxUintvarOctets = 5;
// A Long-integer has 1 to 30 value octets.
inline constexpr size_t kMaxLongIntegerOctets = 30;
// The field code of Content-Type in an MMS header block; the block ends with it.
inline constexpr uint8_t kMmsContentTypeField = 0x84;
// ContentTypeNameToCode of a name outside the table.
inline constexpr uint8_t kUnknownContentType = 255;

// Long-integer with the fewest octets (0 is the one octet 00).
void EncodeWspLongInteger(uint32_t value, std::vector<uint8_t>& out);
// Values up to 126 as a Short-integer (value | 0x80), larger ones as a
// Long-integer.
void EncodeWspIntegerValue(uint32_t value, std::vector<uint8_t>& out);
// Uintvar with the fewest octets, most significant group first.
void EncodeUintvar(uint32_t value, std::vector<uint8_t>& out);

// Reads a length octet (at most 30) and that many octets, most significant
// first; the low 32 bits are kept.
bool DecodeWspLongInteger(const uint8_t*& p, const uint8_t* end, uint32_t& value);
// An octet with the top bit set gives value & 0x7F; anything else is read as
// a Long-integer.
bool DecodeWspIntegerValue(const uint8_t*& p, const uint8_t* end, uint32_t& value);
// 7-bit groups while the top bit is set, then the last group; more than five
// octets, or data that ends inside, is an error. The low 32 bits are kept.
bool DecodeUintvar(const uint8_t*& p, const uint8_t* end, uint32_t& value);

// The position after one encoded value, never beyond end (end when the value
// runs past it): a Short-integer (0x80-0xFF) is one octet; 0x00-0x1E is a
// length and 0x1F a uintvar length, followed by that many octets; anything
// else is a text up to and including its zero octet.
const uint8_t* SkipWspValue(const uint8_t* p, const uint8_t* end);

// Finds the field whose first octet is field in an MMS header block and copies
// the whole field (code and value) into out when it is at most room octets.
// The search ends at that field, after the Content-Type field and at the end
// of the block; a field that runs past the end of the block is not found.
bool FindMmsHeader(std::span<const uint8_t> block, uint8_t field, std::vector<uint8_t>& out,
                   size_t room);
// The field FindMmsHeader finds (code and value); empty when it finds none.
std::vector<uint8_t> MmsHeaderField(std::span<const uint8_t> block, uint8_t field, size_t room);
// Appends a text value: the text without its zero octets, then one zero
// octet (an embedded zero would end the value early).
void AppendWspText(std::vector<uint8_t>& out, std::string_view text);
// Appends a Date field (0x85) carrying the current time as a Long-integer;
// nothing when the time does not fit in 32 bits.
void AppendMmsDateNow(std::vector<uint8_t>& out);

// A text with any octet of 0x80 or above is written as a utf-8 encoded
// string (Value-length, 0xEA, the text, 0); any other text as the text and 0.
// The text ends at its first zero octet; control octets become blanks.
void WriteWspTextValue(std::vector<uint8_t>& out, std::string_view text);

// Appends a Value-length: one octet up to 30, else 0x1F and a uintvar.
void AppendWspValueLength(std::vector<uint8_t>& out, size_t length);

// Longest charset name taken from an encoded word.
inline constexpr size_t kEncodedWordCharsetMax = 100;

// The WSP Encoded-string-value of a mail header value: RFC 2047 encoded words
// decoded in place, each turned from its charset into UTF-8 (text between
// them kept; a Q word runs to its "?=", a B word to its '?'), then, with
// encoded words or a text with control or 8-bit bytes, value length, utf-8
// (106) as an Integer-value, text and NUL; otherwise the text and NUL. The
// text ends at a decoded NUL.
std::vector<uint8_t> EncodedWordsToWspString(std::string_view value);

// The value of the parameter name= in a header value ("type; a=1; b=\"x\""):
// quoted in double or single quotes, or up to a blank, a control byte or ';';
// at most max characters. nullopt when the value has no such parameter.
std::optional<std::string> HeaderValueParameter(std::string_view value, std::string_view name,
                                                size_t max);

// The Content-type value of a media type with the charset, type, name,
// filename and start parameters found in value (HeaderValueParameter, each
// cut to parameter_max): the well-known code of the media type (codes up to
// kLastNamedContentType) or its text; with parameters, the whole prefixed by
// its Value-length. An unknown charset is left out.
std::vector<uint8_t> EncodeWspContentType(std::string_view media, std::string_view value,
                                          size_t parameter_max);

// IANA MIBenum numbers and charset names; "unknown" for a number outside the
// table, 0 for a name outside it (names compared without regard to case).
std::string_view CharsetCodeToName(uint32_t mib_enum);
uint32_t CharsetNameToCode(std::string_view name);

// The highest well-known content-type code each direction covers by default;
// the relay names codes up to kRelayLastNamedContentType and codes names only
// up to kLastNamedContentType.
inline constexpr uint8_t kLastNamedContentType = 0x46;
inline constexpr uint8_t kLastCodedContentType = 0x4E;
inline constexpr uint8_t kRelayLastNamedContentType = 0x4B;

// Well-known WSP content types. The code's top bit is ignored; codes above
// last give "application/unknown". Names (codes 0x00 to last) are compared
// whole, without regard to case; others give kUnknownContentType.
std::string_view ContentTypeCodeToName(uint32_t code, uint8_t last = kLastNamedContentType);
uint8_t ContentTypeNameToCode(std::string_view name, uint8_t last = kLastCodedContentType);

}  // namespace gw
