#include "web/listener.h"

#include "core/connection_server.h"
#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "web/connection.h"

namespace gw {
namespace {

std::string GatewaySetting(std::string_view key) {
  return GatewayIniString("GORVAN", key, "", 100);
}

void Listen(platform::TcpListener& listener, bool ssl, const char* routine) {
  ConnectionServerSettings settings = WebServerSettings(routine, GatewaySetting);
  if (!ssl) settings.turned_away_answer = BusyHttpAnswer(std::chrono::seconds(kNoRoomRetrySeconds));
  ServeConnections(listener, settings, GatewayServerHost(),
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
