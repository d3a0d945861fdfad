// An HTTP request as a WSP Get or Post PDU behind a WTP Invoke header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varsk {

// WTP Invoke header: class 2, user acknowledgement, no re-transmission.
inline constexpr uint8_t kInvokeFirstOctet = 0x0A;
inline constexpr uint8_t kInvokeLastOctet = 0x12;
// CON bit of a WTP header's first octet.
inline constexpr uint8_t kWtpContinue = 0x80;
// WSP PDU types of requests.
inline constexpr uint8_t kWspGet = 0x40;
inline constexpr uint8_t kWspPost = 0x60;
// Largest Maximum Group option sent.
inline constexpr long kMaxSarGroupSize = 32768;
// Most characters taken of the URI and of a Post's content type.
inline constexpr size_t kMaxUriLength = 4095;
inline constexpr size_t kMaxPostContentType = 1023;
// Most characters kept of a content-type parameter value.
inline constexpr size_t kMaxParameterValue = 250;

// Appends the WSP Content-type value of an HTTP content type ("*/*" when
// empty): the media type, and the charset, type, name, filename and start
// parameters behind a value length. Each parameter written is also printed on
// standard output as "name=value\r\n".
void EncodeWspContentType(std::string_view content_type, std::vector<uint8_t>& out);

// Appends one Accept header per item of a comma-separated list of content
// types (empty items left out; at most 499 characters of the list read).
void EncodeWspAccept(std::string_view list, std::vector<uint8_t>& out);

// Appends the WSP headers of the HTTP header block (lines after the request
// line): the lines the encoding knows, each also logged under "WSPRequest";
// others are left out. content_type receives the value of a Content-type
// line.
void EncodeWspRequestHeaders(std::string_view header_block, std::vector<uint8_t>& out,
                             std::string& content_type);

struct WspRequestParts {
  bool post = false;
  std::string uri;
  std::string_view header_block;  // lines after the request line
  std::string_view body;          // after the blank line; empty for a Get
};
// Splits the request text: the method (a text beginning "POST " in any case
// is a Post, anything else a Get), the URI (a "/" appended to a bare
// "scheme://host"), the header block and the body.
WspRequestParts SplitHttpRequest(std::string_view request);

// The whole request PDU: the Invoke header with transaction id tid (and, for
// a max_group of 1 or more, the CON bit and a Maximum Group option of at most
// kMaxSarGroupSize), then the WSP Get or Post.
std::vector<uint8_t> BuildWspRequestPdu(std::string_view request, uint16_t tid, long max_group);

}  // namespace varsk
