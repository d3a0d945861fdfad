// The web interface's listener threads: each serves the connections of its
// listening socket with a bounded pool of workers (core/connection_server.h):
// the TLS handshake and the request are read as they come without a
// worker, and a worker answers the whole request. [GORVAN]
// WebMaxConnections, WebMaxConnectionsPerAddress and WebThreadCount bound
// each listener.
#pragma once

#include "platform/os/socket.h"

namespace gw {

// Serves connections until the stop flag is set or the listening socket is
// closed, and returns once the requests in service are done.
void ThreadListenForConnections(platform::TcpListener& listener);
// The same for the SSL web port; ThreadProcessConnection runs the server
// side of the handshake first.
void ThreadListenForSSLConnections(platform::TcpListener& listener);

}  // namespace gw
