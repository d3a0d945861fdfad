// What the gateway program gorvans is made of: its SMSC link kinds and the
// table of threads and jobs that RunGateway starts and runs.
#pragma once

#include "core/gateway_main.h"

namespace gw {

// Registers the SMSC link kinds (SMPP, HTTP, UCP and CIMD2, modem) with the
// outbound queue engine.
void RegisterGatewayLinks();

// The gateway's thread and job table, every entry filled.
GatewayThreadProcs MakeGatewayThreadProcs();

}  // namespace gw
