#include "wsp/wtp_transaction.h"

#include "wsp/library.h"

namespace varsk {

// This build of the library carries requests through HTTP proxies only.
std::optional<std::vector<uint8_t>> RunWtpTransaction(const WtpTarget& target,
                                                      const std::vector<uint8_t>&) {
  WriteWspDebugLog("WSPRequest", "WTP transactions are not available: " + target.gateway_text);
  return std::nullopt;
}

}  // namespace varsk
