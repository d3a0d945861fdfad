#include "wsp/gateway_address.h"

#include "core/strings.h"
#include "platform/os/socket.h"

namespace varsk {
namespace {

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         gw::FindTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

bool IsProxyAddress(std::string_view text) {
  return StartsNoCase(text, "http:");
}

GatewayAddress GetProxyAddress(std::string_view text) {
  GatewayAddress a;
  text = text.substr(0, text.find('\0'));
  if (StartsNoCase(text, "http://")) {
    a.proxy = true;
    text.remove_prefix(7);
  } else if (StartsNoCase(text, "http:")) {
    a.proxy = true;
    text.remove_prefix(5);
  }
  bool port_ok = true;
  unsigned long port = 0;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    for (size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      port = port * 10 + static_cast<unsigned long>(text[i] - '0');
      if (port > 65535) {
        port_ok = false;
        break;
      }
    }
    text = text.substr(0, colon);
  }
  a.host.assign(text);
  a.port = port != 0 && port_ok ? static_cast<uint16_t>(port)
                                : (a.proxy ? kDefaultProxyPort : kDefaultWapPort);
  const std::optional<uint32_t> address = platform::ParseIPv4(a.host);
  a.valid = port_ok && address.has_value();
  if (address) a.address = *address;
  return a;
}

}  // namespace varsk
