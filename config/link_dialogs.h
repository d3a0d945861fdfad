// The dialogs of the SMSC links, as the SMSC page calls them.
#pragma once

#include "config/config_shared.h"
#include "config/smpp_dialog.h"
#include "config/smsc_page.h"

namespace gw {
class BoundLibrary;
}

namespace gorvan {

// The connection test through the bound SMPP library.
SmppTestOps SmppOpsFrom(const gw::BoundLibrary& library);

// The link dialogs of the running program with the bound SMPP, UCP and
// CIMD libraries (nullptr: not there).
LinkDialogs DefaultLinkDialogs(ConfigProgram& program, const gw::BoundLibrary* smpp,
                               const gw::BoundLibrary* ucp, const gw::BoundLibrary* cimd);

}  // namespace gorvan
