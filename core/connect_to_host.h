// Connecting a socket that the caller created (and maybe bound) to a host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

// Longest host text taken; the rest is cut off.
inline constexpr size_t kConnectHostMax = 249;
// How long one address may take to answer.
inline constexpr int kConnectToHostTimeoutMs = 30000;

// The host text as it is looked up: cut to 249 characters, and cut at a '#'
// that only decimal digits (or nothing) follow up to the end
// ("10.0.0.5#12" -> "10.0.0.5"); the first '#' decides.
std::string ConnectHostName(std::string_view host);

// Connects socket to host:port. A dotted IPv4 address is connected directly;
// a name is resolved and, with n addresses, tried in turn starting at the one
// whose index is the tick count modulo n, until one answers. Each try waits
// at most timeout_ms. 0 when connected, 1 otherwise (also when the name does
// not resolve). The socket keeps its blocking mode.
int ConnectToHost(int socket, std::string_view host, int port,
                  int timeout_ms = kConnectToHostTimeoutMs);

}  // namespace gw
