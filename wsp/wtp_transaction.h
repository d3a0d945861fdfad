// The WTP class 2 transaction under a request over a WAP gateway: the request
// PDU goes out as an Invoke (segmented when long) and the gateway's Result
// comes back, reassembled when segmented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varsk {

struct WtpTarget {
  int socket = -1;       // the caller's UDP socket
  uint32_t address = 0;  // gateway, network byte order
  uint16_t port = 0;
  std::string gateway_text;  // for log lines
  std::string connection;    // route hold name, may be empty
};

// Runs the transaction for pdu (which begins with its Invoke header). The
// WSP PDU of the Result (behind its WTP header and options), or nullopt when
// the transaction failed.
std::optional<std::vector<uint8_t>> RunWtpTransaction(const WtpTarget& target,
                                                      const std::vector<uint8_t>& pdu);

}  // namespace varsk
