#include "relay/delivery/relay_pages.h"

#include <mutex>
#include <string>
#include <utility>

#include "core/http_server.h"
#include "core/strings.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"

namespace gw {
namespace {

std::mutex g_lock;
RelayPageHandlers g_handlers;

}  // namespace

void SetRelayPageHandlers(RelayPageHandlers handlers) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_handlers = std::move(handlers);
}

RelayPageHandlers GetRelayPageHandlers() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_handlers;
}

void SendPageNotAvailable(Connection& connection, std::string_view what) {
  std::string name;
  AppendXmlEscaped(name, what);
  WriteDebugLogRelay("ThreadProcessConnection", "Page not available: " + std::string(what));
  SendData(connection,
           "HTTP/1.0 501 Not Implemented\r\n"
           "Content-Type: text/html\r\n"
           "Connection: close\r\n"
           "\r\n"
           "<HTML><HEAD><TITLE>Not Available</TITLE></HEAD><BODY>" +
               name + " is not available on this server.</BODY></HTML>\r\n");
}

}  // namespace gw
