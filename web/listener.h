// The web interface's listener threads: each accepts connections on its
// listening socket and gives every connection a thread of its own.
#pragma once

#include "platform/os/socket.h"

namespace gw {

// Waits for connections in 30-second rounds until the stop flag is set or the
// listening socket is closed, and starts a connection thread for each.
void ThreadListenForConnections(platform::TcpListener& listener);
// The same for the SSL web port; the connection thread runs the server side
// of the handshake first.
void ThreadListenForSSLConnections(platform::TcpListener& listener);

}  // namespace gw
