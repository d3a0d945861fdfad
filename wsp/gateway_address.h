// The gateway address text of every operation: a dotted IPv4 address with an
// optional ":port", alone or behind "http://" or "http:" (any case), which
// names an HTTP proxy instead of a WAP gateway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varsk {

inline constexpr uint16_t kDefaultWapPort = 9201;
inline constexpr uint16_t kDefaultProxyPort = 80;

struct GatewayAddress {
  bool proxy = false;
  std::string host;      // the text before the port
  uint16_t port = 0;     // the default when missing or 0
  uint32_t address = 0;  // network byte order; valid only with valid set
  bool valid = false;    // host is a dotted IPv4 address and the port fits
};

// True when the text names a proxy ("http:" at its start, any case).
bool IsProxyAddress(std::string_view text);

// Splits the text. A host that is not a dotted IPv4 address is not looked up:
// the result is then not valid.
GatewayAddress GetProxyAddress(std::string_view text);

}  // namespace varsk
