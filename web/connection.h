// One web connection, plain or SSL, from accept to close.
#pragma once

#include "platform/os/socket.h"

namespace gw {

// Serves one accepted connection; ssl selects the server side of the handshake.
void ThreadProcessConnection(platform::Socket socket, bool ssl);

}  // namespace gw
