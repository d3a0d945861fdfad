#include "web/listener.h"

#include <memory>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/thread_start.h"
#include "web/connection.h"

namespace gw {
namespace {

void Listen(platform::TcpListener& listener, bool ssl, const char* routine) {
  GatewayState& g = Gateway();
  while (!g.stop.load()) {
    auto result = listener.Accept(30000);
    using S = platform::TcpListener::AcceptStatus;
    if (result.status == S::kClosed) break;
    if (result.status != S::kAccepted) continue;
    // The socket moves into the thread; when the thread cannot start it is
    // closed here.
    auto socket = std::make_shared<platform::Socket>(std::move(result.socket));
    if (!StartGatewayThread([socket, ssl] { ThreadProcessConnection(std::move(*socket), ssl); })) {
      WriteDebugLog(routine, "Error starting thread");
      socket->Close();
    }
  }
}

}  // namespace

void ThreadListenForConnections(platform::TcpListener& listener) {
  Listen(listener, false, "ThreadListenForConnections");
}

void ThreadListenForSSLConnections(platform::TcpListener& listener) {
  Listen(listener, true, "ThreadListenForSSLConnections");
}

}  // namespace gw
