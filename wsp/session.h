// Opening and ending a session with a WAP gateway, or the TCP connection to
// an HTTP proxy that stands for one, and carrying requests through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varsk {

// Size of the caller's session buffer: the session id (up to 51 octets) and
// a zero octet.
inline constexpr size_t kWspSessionSize = 52;
// How long a connect to a proxy may take.
inline constexpr int kProxyConnectSeconds = 30;
// Largest request text taken.
inline constexpr size_t kMaxRequestLength = 16u * 1024 * 1024;

// WSPConnect: 1 when the session (or the proxy connection) is up, else 0.
// session (kWspSessionSize octets) is cleared first. gateway may be
// rewritten by a redirect.
int WspConnect(int socket, char* gateway, const char* headers, unsigned char* session,
               const char* connection);
// WSPDisconnect: always 1. A proxy connection is closed gracefully.
int WspDisconnect(int socket, const char* gateway, const unsigned char* session,
                  const char* connection);

struct WspAnswer {
  bool ok = false;
  std::string text;  // the HTTP response
};
// One request, through the proxy or the WAP gateway that gateway names.
WspAnswer WspRequest(int socket, const char* gateway, std::string_view request,
                     const char* connection);

// Connects the socket to address:port (network byte order) within the
// seconds; true when connected.
bool ConnectSocket(int socket, uint32_t address, uint16_t port, int seconds);

}  // namespace varsk
