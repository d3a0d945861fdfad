// Compilers of OMA DRM 1.0 rights objects (o-ex:rights) and OMA e-mail
// notifications (emn) to WBXML.
//
// Each takes the XML text of one document (a NUL byte ends it) and replaces
// out with the compiled octets. The result is the output length, 0 when the
// document lacks the root element (searched in exact case). document_is_utf8
// makes the text be read as UTF-8 whatever its declaration says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace gw {

// The text of a ds:KeyValue element is Base64 and is written as its decoded
// octets (OPAQUE).
size_t OMADRMCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
size_t OMAEMNCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);

}  // namespace gw
