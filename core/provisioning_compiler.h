// Compiler of OMA client provisioning documents (wap-provisioningdoc with
// characteristic and parm elements) to WBXML.
//
// Beyond the shared WBXML frame it writes attributes in two attribute code
// pages, knows a second set of tokens for version 1.2 documents, and puts
// attribute values that occur more than once into the string table. Three
// [GORVAN] settings of GORVAN.INI change its output; they are read at every
// call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/gateway_settings.h"

namespace gw {

struct OmaProvisioningOptions {
  // UseOMAProvCont12: version 1.2 tokens from the start of the document (a
  // version attribute of 1.2 or above turns them on from there).
  bool version_1_2 = false;
  // DisableOMACodePageSwitch: attributes with a page-1 token are written in
  // their page-0 string forms, so no page switch is ever written.
  bool disable_code_page_switch = false;
  // OTAUseWBXMLStringTable: double-quoted type, name and value values that
  // occur more than once go into the string table.
  bool use_string_table = true;
};

// The three settings from the [GORVAN] section (boolean settings; a missing
// key gives its default).
OmaProvisioningOptions ReadOmaProvisioningOptions(const IniReader& gateway_ini);

// Compiles one document (a NUL byte ends it) into out (replaced). The result
// is the output length, 0 when neither "<wap-provisioningdoc" nor
// "<wap-provisioning" is in the text (exact case). document_is_utf8 makes the
// text be read as UTF-8 whatever its declaration says. This form reads the
// options from GORVAN.INI.
size_t OTAOMACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8);
size_t OTAOMACompile(std::string_view document, std::vector<uint8_t>& out, bool document_is_utf8,
                     const OmaProvisioningOptions& options);

}  // namespace gw
