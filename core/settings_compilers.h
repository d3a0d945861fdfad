// Compilers of over-the-air settings documents to WBXML: browser and
// connection settings (CHARACTERISTIC-LIST), data synchronisation settings
// (SyncSettings), instant messaging settings (WVSettings), push-to-talk
// settings written as characteristic and parm elements, and SyncML 1.1
// documents.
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

// CHARACTERISTIC-LIST documents. TYPE, NAME and VALUE attributes get their
// tokens; a VALUE gets a value token only right after a NAME that admits one,
// so the order of the attributes in a tag matters.
size_t OTACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
// SyncSettings and WVSettings documents: element tokens and text only; every
// attribute is dropped.
size_t OTASyncMLCompile(std::string_view document, std::vector<uint8_t>& out,
                        bool document_is_utf8);
size_t OTAWVCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
// characteristic/parm documents from the first characteristic element to the
// end of the text: several top-level elements are all compiled.
size_t NokiaPoCCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
// SyncML 1.1: the public identifier in the string table, SyncML and MetInf
// tag code pages, and text written as opaque octets exactly as it stands (no
// entity, character reference or variable processing; the encoding flag has
// no effect).
size_t SyncMLCompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);

}  // namespace gw
