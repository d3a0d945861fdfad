// The relay's small codecs between binary MMS (WSP) and MIME mail: the choice
// of a transfer encoding, quoted-printable and Base64 writers and readers (the
// readers work line by line on a MIME part of an open file and stop at a
// boundary line), content-type and charset names, file extensions, the WSP
// form of a mail header value, and the phone-number test for addresses.
//
// The relay shares these with the gateway where they are the same:
// FindMmsHeader, CharsetCodeToName and CharsetNameToCode (core/wsp_values.h),
// StripQuotes and ContentTypeToExtension(type, true) (core/mms_headers.h),
// DecodeBase64Buffer (core/base64.h), EncodedWordsToWspString
// (core/wsp_values.h), ContentTypeFromFileNameRelay (core/mms_headers.h). None of the routines
// keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wsp_values.h"

namespace gw {

enum class TransferEncoding { k7Bit = 0, kQuotedPrintable = 1, kBase64 = 2 };

// Longest lines the part readers take in one read (a longer line comes in
// pieces, each treated as a line).
inline constexpr size_t kBase64PartLineMax = 249;
inline constexpr size_t kQuotedPrintablePartLineMax = 549;
inline constexpr size_t kCopyPartLineMax = 2099;
// Base64 lines hold this many groups of four characters.
inline constexpr size_t kBase64GroupsPerLine = 20;
// A quoted-printable line is broken softly after this many input bytes.
inline constexpr size_t kQuotedPrintableLineBytes = 79;

// How a text should travel in a mail: 7bit when it is plain ASCII in lines of
// at most 80 characters, quoted-printable for a few problems, Base64 for 20
// or more or for a line that begins with '.'.
TransferEncoding ChooseTransferEncoding(std::string_view text);

// The quoted-printable form: '=', control bytes other than CR, LF and ESC, and
// bytes above 0x7F as "=XX"; CR LF kept, a lone CR or LF as CR LF; a soft
// break "=" CR LF after the 79th input byte of a line when more follows on it.
// With escape_leading_dot a '.' that begins a line is written "=2E".
std::string EncodeQuotedPrintable(std::string_view data, bool escape_leading_dot = false);
// Writes EncodeQuotedPrintable(data, true) to the file. False on a write error.
bool WriteQuotedPrintable(int fd, std::string_view data);

// Base64 with '=' padding and CR LF after every 20 groups (also after the last
// group when the count is a multiple of 20). Empty for empty data.
std::string EncodeBase64Lines(std::span<const uint8_t> data);
// Writes EncodeBase64Lines(data) to the file. False on a write error.
bool WriteBase64(int fd, std::span<const uint8_t> data);

// A boundary line: the boundary is not empty, the line begins with it (case
// ignored), then optionally "--", then only blanks.
bool IsBoundaryLine(std::string_view line, std::string_view boundary);
// A closing one: the boundary followed by "--" (case ignored).
bool IsClosingBoundaryLine(std::string_view line, std::string_view boundary);

// Part readers: read lines from the input's current position until the end of
// the file or, with a non-empty boundary, a boundary line, at which the input
// is left positioned (so the caller reads the boundary line next).
// Base64 lines decoded into the output (groups split across lines are joined;
// empty lines skipped). 1 at the end of the file, 0 at a boundary line.
int DecodeBase64PartToFile(int in_fd, int out_fd, std::string_view boundary);
// Quoted-printable lines decoded, each followed by CR LF unless it ended in a
// soft break '='; the input holds no transparency dots (a line that begins
// with dots keeps them all). Returns 0.
int DecodeQuotedPrintablePartToFile(int in_fd, int out_fd, std::string_view boundary);
// Lines copied unchanged, each followed by CR LF. Returns 0.
int CopyPartToFile(int in_fd, int out_fd, std::string_view boundary);

// Decodes "=XX" (either case) and removes soft line breaks ('=' then CR LF, CR
// or LF) in place; any other '=' stays. Returns the new length.
size_t DecodeQuotedPrintableInPlace(std::string& text);

// The relay names well-known content types up to 0x4B and codes names only
// up to 0x46 (0xFF otherwise).
inline std::string_view ContentTypeCodeToNameRelay(uint32_t code) {
  return ContentTypeCodeToName(code, kRelayLastNamedContentType);
}
inline uint8_t ContentTypeNameToCodeRelay(std::string_view name) {
  return ContentTypeNameToCode(name, kLastNamedContentType);
}

// A phone number: one optional '+', then at least one character, all digits
// up to the end or up to "/TYPE=" (case ignored); "/TYPE=..." alone counts.
bool IsDigitStringRelay(std::string_view address);

}  // namespace gw
