// Feeds DNS replies to the MX reply parser and the name decoder: no read
// outside the datagram, no endless pointer chain, bounded results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "relay/external/dns_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> reply(data, size);
  gw::MxReply parsed;
  gw::ParseMxReply(reply, parsed);
  if (parsed.hosts.size() > gw::kMaxMxHosts) abort();
  for (const auto& h : parsed.hosts)
    if (h.host.size() > gw::kDnsNameMax) abort();
  std::string name;
  size_t next = 0;
  if (size > 0 && gw::DecodeDnsName(reply, data[0] % size, name, next)) {
    if (name.size() > gw::kDnsNameMax || next > size) abort();
  }
  return 0;
}
