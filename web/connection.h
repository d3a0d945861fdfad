// One web connection, plain or SSL, from accept to close: the request is
// read, redirected to HTTPS when the gateway wants that, held to the IP
// restrictions, authenticated, and handed to the family that answers it
// (message submission, the web menu, or a "not available" answer for the
// kinds of request this gateway does not serve).
#pragma once

#include <string>
#include <string_view>

#include "core/net_connection.h"
#include "platform/os/socket.h"

namespace gw {

// Serves one accepted connection; ssl runs the server side of the handshake
// first. Closes the socket gracefully at the end.
void ThreadProcessConnection(platform::Socket socket, bool ssl);

// Reads and answers the one request of an established connection. peer is the
// peer's dotted address; plain is true on the plain web port.
void ServeWebRequest(Connection& connection, const std::string& peer, bool plain);

// The redirect to the SSL port for host (a port in it is dropped) and path
// ("/ADMIN" or "/").
std::string HttpsRedirect(std::string_view host, unsigned ssl_port, std::string_view path);

}  // namespace gw
