// The WSP tables and small pieces shared by the session, the request encoder
// and the reply decoder: content types and charsets by name and code, the
// WTP transaction-id counter, and HTTP dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace varsk {

// The content types this library knows run from code 0x00 to this one.
inline constexpr uint8_t kLastContentTypeCode = 0x46;
// WspContentTypeToCode of a name outside the table.
inline constexpr uint8_t kNoContentTypeCode = 0xFF;
// Longest date text that ParseHttpDate looks at.
inline constexpr size_t kMaxDateText = 499;

// Code of the content type name (compared without regard to case; parameters
// must have been cut off); kNoContentTypeCode when unknown.
uint8_t WspContentTypeToCode(std::string_view name);
// Name of code & 0x7F; "application/unknown" above kLastContentTypeCode.
std::string_view WspCodeToContentType(uint32_t code);
// MIBenum of a charset name ("shift-JIS" is taken for "shift_JIS"); 0 when
// unknown.
uint32_t WspCharsetToCode(std::string_view name);
// Charset name of a MIBenum; "unknown" for any number outside the table.
std::string_view WspCodeToCharset(uint32_t mib_enum);

// The next WTP transaction id of the process: 1, 2, ... 32767, 0, 1, ...
// (15 bits, so the direction bit of the two TID octets stays 0). Safe to
// call from several threads; no two calls in a row of 32768 get the same id.
uint16_t NextTransactionId();

// The instant an HTTP date text names ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", a numeric zone such as "+0130" and the
// like). A text without a zone is taken as local time. Fields that do not
// form a valid date give the current time. Only the first kMaxDateText
// characters are looked at.
platform::SystemTime ParseHttpDateInstant(std::string_view text);
// The same as local calendar time.
platform::LocalTime ParseHttpDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string FormatHttpDateSeconds(uint32_t seconds);

}  // namespace varsk
