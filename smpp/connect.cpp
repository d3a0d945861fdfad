#include "smpp/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/dotted_address.h"
#include "platform/os/clock.h"
#include "smpp/library.h"

namespace oskelt {
namespace {

constexpr size_t kMaxHostChars = 249;
constexpr const char* kConnectName = "ConnectToServer";

bool TryConnect(int socket, uint32_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = address;
  int r;
  do {
    r = ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

std::string Dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void LogLine(const char* format, const std::string& host, const std::string& address, int port) {
  char line[400];
  std::snprintf(line, sizeof line, format, host.c_str(), address.c_str(), port);
  WriteSmppDebugLog(kConnectName, line);
}

}  // namespace

bool ConnectToServer(int socket, std::string_view host_text, int port) {
  std::string host(host_text.substr(0, kMaxHostChars));
  if (size_t hash = host.find('#'); hash != std::string::npos) {
    bool digits = true;
    for (size_t i = hash + 1; i < host.size(); ++i) {
      if (host[i] < '0' || host[i] > '9') digits = false;
    }
    if (digits) host.resize(hash);
  }

  std::vector<uint32_t> addresses;
  std::string dotted = host;
  if (gw::IsDottedAddress(dotted)) {
    dotted = dotted.substr(0, dotted.find(':'));
    in_addr a{};
    if (::inet_pton(AF_INET, dotted.c_str(), &a) == 1) {
      addresses.push_back(a.s_addr);
    } else {
      LogLine("Connection to server %s (%s:%d) failed", host, dotted, port);
      return false;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
      addresses.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    }
  }
  if (addresses.empty()) return false;

  const size_t n = addresses.size();
  const size_t first = static_cast<size_t>(platform::MonotonicMs()) % n;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t address = addresses[(first + i) % n];
    if (TryConnect(socket, address, port)) {
      LogLine("Connected to %s (%s:%d)", host, Dotted(address), port);
      return true;
    }
    LogLine("Connection to server %s (%s:%d) failed", host, Dotted(address), port);
  }
  return false;
}

}  // namespace oskelt
