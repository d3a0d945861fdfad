// The WTP class 2 transaction under a request over a WAP gateway: the request
// PDU goes out as an Invoke (segmented when long) and the gateway's Result
// comes back, reassembled when segmented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varsk {

struct WtpTarget {
  int socket = -1;       // the caller's UDP socket
  uint32_t address = 0;  // gateway, network byte order
  uint16_t port = 0;
  std::string gateway_text;  // for log lines
  std::string connection;    // route hold name, may be empty
};

// The datagram path to the gateway. Waits and elapsed times go through the
// platform clock, so a test can drive a transaction with a fake clock and a
// scripted link.
class WtpLink {
 public:
  virtual ~WtpLink() = default;
  // Sends one packet (under the connection's route hold).
  virtual void Send(std::span<const uint8_t> packet) = 0;
  enum class Wait { kDatagram, kTimeout, kError };
  // Waits up to timeout_ms for one datagram of at most kMaxWtpDatagram
  // octets (longer ones are dropped) and puts it into datagram.
  virtual Wait Receive(std::vector<uint8_t>& datagram, int timeout_ms) = 0;
  // Points later sends at another address (a redirect).
  virtual void Retarget(uint32_t address, uint16_t port) = 0;
};

// The caller's UDP socket toward target.
class UdpWtpLink final : public WtpLink {
 public:
  explicit UdpWtpLink(WtpTarget target) : target_(std::move(target)) {}
  void Send(std::span<const uint8_t> packet) override;
  Wait Receive(std::vector<uint8_t>& datagram, int timeout_ms) override;
  void Retarget(uint32_t address, uint16_t port) override;

 private:
  WtpTarget target_;
};

// Segmentation settings of a request: [VARSK] SarSegmentSize (0: 1400) and
// SarWindowSize (0: 3), bounded to what a packet and a sequence number hold.
struct WtpSarSettings {
  size_t segment_size = 1400;
  unsigned window = 3;
};
WtpSarSettings ReadWtpSarSettings();
WtpSarSettings BoundWtpSarSettings(long segment_size, long window);

// Requests up to this long go as one Invoke.
inline constexpr size_t kSingleInvokeLimit = 1400;

// Runs the transaction for pdu (which begins with its Invoke header). The
// WSP PDU of the Result (behind its WTP header and options), or nullopt when
// the transaction failed.
std::optional<std::vector<uint8_t>> RunWtpTransaction(const WtpTarget& target,
                                                      const std::vector<uint8_t>& pdu);
std::optional<std::vector<uint8_t>> RunWtpTransactionOn(WtpLink& link,
                                                        std::string_view gateway_text,
                                                        std::span<const uint8_t> pdu,
                                                        const WtpSarSettings& settings);

// Waits for datagrams while fewer than `seconds` whole seconds have passed
// since start_ms (platform::MonotonicMs), each wait at most slice_seconds.
// Every datagram is logged under routine as "<received> %u <unit> from
// <gateway>", dumped, and handed to handler, which returns true to end the
// wait. True when the handler ended it; false on time-out or a receive
// error.
struct WaitLog {
  std::string_view routine;
  std::string_view unit;  // "bytes" or "byte response"
  std::string_view gateway_text;
};
bool WaitForDatagrams(WtpLink& link, const WaitLog& log, int64_t start_ms, int64_t seconds,
                      int64_t slice_seconds,
                      const std::function<bool(std::span<const uint8_t>)>& handler);

}  // namespace varsk
