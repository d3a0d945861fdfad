// A WSP Reply PDU as the HTTP text that the library's callers read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varsk {

// Room for the HTTP text handed to the caller.
inline constexpr size_t kResponseBufferSize = 524304;
// Most characters of a decoded content type with its parameters, and of one
// parameter.
inline constexpr size_t kMaxContentTypeText = 1000;
inline constexpr size_t kMaxParameterText = 500;
// WSP PDU type of a Reply.
inline constexpr uint8_t kWspReply = 0x04;
// The text of a PDU that is no readable Reply.
inline constexpr std::string_view kInvalidResponse = "HTTP/1.0 500 Invalid Response\r\n\r\n";

// "HTTP/1.0 200 Ok\r\n" and the like; "HTTP/1.0 500 Invalid Response\r\n" for
// a status the table lacks.
std::string WspStatusToHttpLine(uint8_t status);

// Appends the content type at p (and its parameters) to out, never reading
// at or past end and never letting out grow beyond limit characters.
void DecodeWspContentType(const uint8_t* p, const uint8_t* end, std::string& out,
                          size_t limit = kMaxContentTypeText);

// The HTTP text of a WSP PDU: status line, Content-type, the converted
// headers, Content-length, a blank line and the data. A PDU that is not a
// Reply, or whose lengths run past its end, gives kInvalidResponse. nullopt
// when the text would not fit kResponseBufferSize.
std::optional<std::string> ConvertWspReply(std::span<const uint8_t> pdu);

}  // namespace varsk
