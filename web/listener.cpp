#include "web/listener.h"

#include "core/connection_server.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "web/connection.h"

namespace gw {
namespace {

std::string GatewaySetting(std::string_view key) {
  return GatewayIniString("GORVAN", key, "", 100);
}

void Listen(platform::TcpListener& listener, bool ssl, const char* routine) {
  ServeConnections(listener, WebServerSettings(routine, GatewaySetting, ssl), GatewayServerHost(),
                   [ssl](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
                     return std::make_unique<WebConnection>(std::move(socket), ssl);
                   });
}

}  // namespace

void ThreadListenForConnections(platform::TcpListener& listener) {
  Listen(listener, false, "ThreadListenForConnections");
}

void ThreadListenForSSLConnections(platform::TcpListener& listener) {
  Listen(listener, true, "ThreadListenForSSLConnections");
}

}  // namespace gw
