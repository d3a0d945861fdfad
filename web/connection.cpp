#include "web/connection.h"

#include <string_view>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/socket_close.h"
#include "core/ssl_library.h"

namespace gw {
namespace {

constexpr std::string_view kUnavailable =
    "HTTP/1.0 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n"
    "\r\n"
    "The web interface is not ready.\n";

}  // namespace

void ThreadProcessConnection(platform::Socket socket, bool ssl) {
  GatewayState& g = Gateway();
  if (ssl) {
    const SslLibrary* lib = g.ssl;
    if (!lib || !lib->available) return;
    char message[2048] = {0};
    void* session = lib->sslAcceptSession(socket.fd(), message, sizeof(message));
    if (!session) {
      WriteDebugLog("ThreadProcessConnection", message);
      return;
    }
    lib->sslSend(session, kUnavailable.data(), static_cast<int>(kUnavailable.size()));
    lib->sslFreeSession(session);
  } else {
    platform::SendAll(socket.fd(), kUnavailable, 30000);
  }
  CloseSocketGracefully(socket.Release(), &g.stop);
}

}  // namespace gw
