#include "core/connect_to_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "core/strings.h"
#include "core/template.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

// One connect with the socket in non-blocking mode; true when connected.
bool ConnectOnce(int socket, uint32_t address, int port, int timeout_ms) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = address;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return true;
  }
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (platform::WaitWritable(socket, timeout_ms) != platform::WaitResult::kReady) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The address of a text that IsDottedIPv4Address accepted (an empty part
// counts as 0), in network byte order.
uint32_t DottedAddress(std::string_view text) {
  text = SkipSpaces(text);
  uint32_t parts[4] = {0, 0, 0, 0};
  size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      if (++part > 3) break;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}

// Dissolves a failed attempt so that the socket can try the next address.
void ResetConnection(int socket) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(socket, &unspecified, sizeof unspecified);
}

}  // namespace

std::string ConnectHostName(std::string_view host) {
  std::string name(host.substr(0, kConnectHostMax));
  const size_t hash = name.find('#');
  if (hash != std::string::npos) {
    bool digits = true;
    for (size_t i = hash + 1; i < name.size(); ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
    if (digits) name.resize(hash);
  }
  return name;
}

int ConnectToHost(int socket, std::string_view host, int port, int timeout_ms) {
  if (port < 0 || port > 65535) return 1;
  std::string name = ConnectHostName(host);
  std::vector<uint32_t> addresses;
  std::string dotted = name;
  if (IsDottedIPv4Address(dotted)) {
    addresses.push_back(DottedAddress(dotted));
  } else if (!name.empty()) {
    addresses = platform::ResolveIPv4(name);
  }
  if (addresses.empty()) return 1;

  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return 1;
  const size_t n = addresses.size();
  const size_t first = static_cast<size_t>(platform::MonotonicMs()) % n;
  bool connected = false;
  for (size_t i = 0; i < n && !connected; ++i) {
    connected = ConnectOnce(socket, addresses[(first + i) % n], port, timeout_ms);
    if (!connected) ResetConnection(socket);
  }
  ::fcntl(socket, F_SETFL, flags);
  return connected ? 0 : 1;
}

}  // namespace gw
