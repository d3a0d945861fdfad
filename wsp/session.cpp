#include "wsp/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/socket_close.h"
#include "core/strings.h"
#include "platform/os/socket.h"
#include "wsp/connection_route.h"
#include "wsp/gateway_address.h"
#include "wsp/http_transport.h"
#include "wsp/library.h"
#include "wsp/reply_decoding.h"
#include "wsp/request_encoding.h"
#include "wsp/wsp_tables.h"
#include "wsp/wtp_session.h"
#include "wsp/wtp_transaction.h"

namespace varsk {
namespace {

std::string Text(const char* s) {
  return s ? std::string(s) : std::string();
}

WspAnswer ProxyRequest(int socket, const GatewayAddress& proxy, const std::string& gateway,
                       std::string_view request, const char* connection) {
  constexpr const char* kLog = "WSPRequest";
  WspAnswer answer;
  RouteHold hold(connection);
  platform::Socket fresh;
  if (!IsConnectionAlive(socket)) {
    platform::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.valid() && proxy.valid &&
        ConnectSocket(s.fd(), proxy.address, proxy.port, kProxyConnectSeconds)) {
      WriteWspDebugLog(kLog, "Reconnected to proxy: " + gateway);
      fresh = std::move(s);
    } else {
      WriteWspDebugLog(kLog, "Proxy reconnection failed: " + gateway);
    }
  }
  const int use = fresh.valid() ? fresh.fd() : socket;
  if (SendData(use, request)) {
    answer.ok = HttpResponseWait(use, answer.text) > 0;
  }
  if (fresh.valid()) gw::CloseSocketGracefully(fresh.Release());
  return answer;
}

WspAnswer GatewayRequest(int socket, const GatewayAddress& address, const std::string& gateway,
                         std::string_view request, const char* connection) {
  WspAnswer answer;
  if (!address.valid) {
    WriteWspDebugLog("WSPRequest", "Invalid gateway address: " + gateway);
    return answer;
  }
  const long max_group = ReadWspSettingNumber("SarMaxGroupSize");
  const std::vector<uint8_t> pdu = BuildWspRequestPdu(request, NextTransactionId(), max_group);
  WtpTarget target;
  target.socket = socket;
  target.address = address.address;
  target.port = address.port;
  target.gateway_text = gateway;
  target.connection = Text(connection);
  const std::optional<std::vector<uint8_t>> result = RunWtpTransaction(target, pdu);
  if (!result) return answer;
  std::optional<std::string> text = ConvertWspReply(*result);
  if (!text) return answer;
  answer.text = std::move(*text);
  answer.ok = true;
  return answer;
}

}  // namespace

bool ConnectSocket(int socket, uint32_t address, uint16_t port, int seconds) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  const bool blocking = (flags & O_NONBLOCK) == 0;
  if (blocking) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  bool connected = false;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ||
      errno == EISCONN) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    if (platform::WaitWritable(socket, seconds * 1000) == platform::WaitResult::kReady) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  if (blocking) ::fcntl(socket, F_SETFL, flags);
  return connected;
}

int WspConnect(int socket, char* gateway, const char* headers, unsigned char* session,
               const char* connection) {
  constexpr const char* kLog = "WSPConnect";
  if (session) session[0] = 0;
  const std::string text = Text(gateway);
  const GatewayAddress address = GetProxyAddress(text);
  if (address.proxy) {
    bool connected = false;
    {
      RouteHold hold(connection);
      connected = address.valid &&
                  ConnectSocket(socket, address.address, address.port, kProxyConnectSeconds);
    }
    WriteWspDebugLog(kLog,
                     (connected ? "Connected to proxy: " : "Proxy connection failed: ") + text);
    return connected ? 1 : 0;
  }
  if (!address.valid) {
    WriteWspDebugLog(kLog, "Invalid gateway address: " + text);
    return 0;
  }
  UdpWtpLink link(WtpTarget{socket, address.address, address.port, text, Text(connection)});
  return WtpConnect(link, gateway, headers, session, connection);
}

int WspDisconnect(int socket, const char* gateway, const unsigned char* session,
                  const char* connection) {
  const std::string text = Text(gateway);
  const GatewayAddress address = GetProxyAddress(text);
  if (address.proxy) {
    RouteHold hold(connection);
    gw::CloseSocketGracefully(socket);
    return 1;
  }
  if (!address.valid) return 1;
  const std::vector<uint8_t> pdu = BuildWspDisconnectPdu(NextTransactionId(), session);
  UdpWtpLink link(WtpTarget{socket, address.address, address.port, text, Text(connection)});
  link.Send(pdu);
  DumpWspPacket("WSPDisconnect", pdu);
  return 1;
}

WspAnswer WspRequest(int socket, const char* gateway, std::string_view request,
                     const char* connection) {
  const std::string text = Text(gateway);
  const GatewayAddress address = GetProxyAddress(text);
  if (address.proxy) return ProxyRequest(socket, address, text, request, connection);
  return GatewayRequest(socket, address, text, request, connection);
}

}  // namespace varsk
