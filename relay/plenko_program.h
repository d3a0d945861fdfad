// What the relay program plenko is made of: the services its subsystems lend
// each other, and the table of threads and housekeeping jobs that RunRelay
// starts and runs.
#pragma once

#include "relay/core/relay_main.h"

namespace gw {

// Installs the delivery engine's services to the relay core, the delivery
// class steps, the pages behind the relay's web port with the MM7 server, and
// the protocol clients of the outbound route queue.
void InstallRelayServices();

// The relay's thread and job table, every entry filled.
RelayThreadProcs MakeRelayThreadProcs();

}  // namespace gw
