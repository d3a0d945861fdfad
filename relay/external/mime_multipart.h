// Conversions between MIME entities and the WSP multipart form in which the
// relay keeps messages: MIME to binary content type, part headers and WSP
// multipart body; a WSP multipart entry back to MIME text or to an HTTP form
// post; the text form of a binary Content-Type value; quoted-printable
// decoding. Nesting and part counts are bounded; every length read from a
// WSP entry is checked against its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Parts converted at each level of a multipart; further parts are ignored.
inline constexpr size_t kMaxMultipartParts = 1001;
// Multiparts nested deeper than this are not converted.
inline constexpr int kMaxMultipartNesting = 8;
// Characters kept of a parameter value and of a boundary.
inline constexpr size_t kMimeParameterValueMax = 250;
inline constexpr size_t kMimeBoundaryMax = 150;
// Characters read of a Content-Transfer-Encoding value.
inline constexpr size_t kTransferEncodingMax = 149;
// Characters kept of a parameter text decoded from WSP, of a media type text
// and of an application header value.
inline constexpr size_t kWspParameterTextMax = 500;
inline constexpr size_t kWspMediaTextMax = 199;
inline constexpr size_t kWspHeaderValueMax = 4095;

// "=XX" (either case) decoded, soft line breaks ('=' and every CR and LF
// after it) removed, any other '=' dropped; ends at a NUL.
std::string DecodeQuotedPrintable(std::string_view text);

struct WspMultipart {
  std::vector<uint8_t> headers;       // binary part headers of the entity
  std::vector<uint8_t> body;          // the data, or the WSP multipart body
  std::vector<uint8_t> content_type;  // empty when the entity has none
  size_t part_count = 0;              // 0 unless the entity is a multipart
};

// One MIME entity (headers first) in WSP binary form.
WspMultipart ConvertMimeToWSPMultipart(std::string_view entity);

// The text form of a Content-Type field (field points at its code) in a
// header area ending at end: media type, then "; name=value" per parameter,
// at most out_size - 1 characters.
std::string DecodeWSPParameters(const uint8_t* field, const uint8_t* end, size_t out_size);

struct MimeEntity {
  std::string headers;       // header lines, each ending in CR LF
  std::string body;
  std::string content_type;  // with its parameters
};

// A WSP multipart entry (uintvar header length, uintvar data length, content
// type and headers, data) as MIME. Single part: with a boundary the body is
// one body part between boundary lines, without one the encoded data alone.
// Multipart: the boundary of the MIME multipart (generated when empty).
// nullopt when the entry's lengths run past its end.
std::optional<MimeEntity> ConvertMMSToMIME(std::span<const uint8_t> entry,
                                           std::string_view boundary);
// The same for an HTTP form post: raw data, bare media types, and a
// form-data disposition with the file name and length on every part.
std::optional<MimeEntity> ConvertMMSToFormData(std::span<const uint8_t> entry,
                                               std::string_view boundary);

}  // namespace gw
