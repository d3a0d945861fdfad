// Compilers of WAP push content: Service Indication (si), Service Loading
// (sl) and Cache Operation (co) documents to WBXML.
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

size_t PushSICompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
size_t PushSLCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
size_t PushCOCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);

}  // namespace gw
