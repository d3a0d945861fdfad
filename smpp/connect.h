// Connecting the caller's socket to an SMSC.
#pragma once

#include <string_view>

namespace oskelt {

// Connects socket to host:port: a dotted address directly, a name through
// its addresses, tried once each starting at one chosen by the tick count.
// A host ending in '#' and digits is taken without them. True when
// connected.
bool ConnectToServer(int socket, std::string_view host, int port);

}  // namespace oskelt
