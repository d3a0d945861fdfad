// WTP packets as the library sends and reads them: the class 2 Invoke and
// its segments, Acks and Nacks, the transport information items (TPIs) of a
// packet, and the reassembly of a gateway's segmented Result. Pure code on
// octets: every reader takes the datagram's end and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varsk {

// Bits of a WTP header's first octet.
inline constexpr uint8_t kWtpCon = 0x80;
inline constexpr uint8_t kWtpGtr = 0x04;
inline constexpr uint8_t kWtpTtr = 0x02;
inline constexpr uint8_t kWtpRid = 0x01;
// PDU types as (first octet & kWtpKindMask).
inline constexpr uint8_t kWtpKindMask = 0x38;
inline constexpr uint8_t kWtpInvoke = 0x08;
inline constexpr uint8_t kWtpResult = 0x10;
inline constexpr uint8_t kWtpAck = 0x18;
inline constexpr uint8_t kWtpAbort = 0x20;
inline constexpr uint8_t kWtpSegmentedInvoke = 0x28;
inline constexpr uint8_t kWtpSegmentedResult = 0x30;
inline constexpr uint8_t kWtpNack = 0x38;
// TPI identity of the Packet Sequence Number.
inline constexpr uint8_t kTpiPacketSequenceNumber = 3;

// Packet sequence numbers are one octet: a segmented message has at most
// this many packets.
inline constexpr size_t kMaxWtpPackets = 256;
// Room for the reassembled Result.
inline constexpr size_t kReassemblyBufferSize = 524304;
// Largest datagram read; a longer one is dropped as unreadable.
inline constexpr size_t kMaxWtpDatagram = 16384;
// Bounds of a segment of a segmented Invoke: the packet buffer holds 2048
// octets with the 4-octet segment header, and packet 0 must hold the whole
// Invoke header with its option.
inline constexpr size_t kMaxSegmentSize = 2044;
inline constexpr size_t kMinSegmentSize = 8;
inline constexpr size_t kDefaultSegmentSize = 1400;
inline constexpr unsigned kDefaultSarWindow = 3;
inline constexpr unsigned kMaxSarWindow = 255;

inline uint8_t WtpKind(uint8_t first_octet) {
  return first_octet & kWtpKindMask;
}

// The 15-bit transaction id carried in octets 1 and 2.
inline uint16_t WtpTid(std::span<const uint8_t> packet) {
  return packet.size() < 3 ? 0 : static_cast<uint16_t>(((packet[1] & 0x7F) << 8) | packet[2]);
}

// A responder's packet of transaction tid: at least 3 octets, the direction
// bit of octet 1 set and the 15 bits equal to tid.
bool IsResponderPacketOf(std::span<const uint8_t> packet, uint16_t tid);

// The TPIs of a packet from offset at on (one at least; each says whether
// another follows).
struct WtpTpis {
  bool ok = false;              // well formed within the packet
  size_t end = 0;               // offset after the last TPI
  std::optional<uint8_t> psn;   // value of a Packet Sequence Number TPI
  std::vector<bool> long_form;  // per TPI read, for the log
};
WtpTpis ReadWtpTpis(std::span<const uint8_t> packet, size_t at);

// The missing PSNs a Nack lists (as many as both its count and its length
// allow).
std::vector<uint8_t> NackedPsns(std::span<const uint8_t> packet);

// Packets the library sends.
std::vector<uint8_t> BuildWtpAck(uint16_t tid);                    // 0x18 TID
std::vector<uint8_t> BuildWtpGroupAck(uint16_t tid, uint8_t psn);  // 0x98 TID 0x19 PSN
std::vector<uint8_t> BuildWtpNack(uint16_t tid, std::span<const uint8_t> psns);

// Number of packets a segmented Invoke of pdu_length octets takes.
inline size_t SegmentCount(size_t pdu_length, size_t segment_size) {
  return (pdu_length + segment_size - 1) / segment_size;
}
// Packet n of the segmented Invoke of pdu (which begins with its Invoke
// header): packet 0 is the first segment with GTR and TTR cleared, later
// ones carry a Segmented Invoke header and their PSN. The last packet has
// TTR; any other packet whose number plus one is a multiple of window has
// GTR. A re-transmission has RID. n must be below SegmentCount.
std::vector<uint8_t> BuildInvokeSegment(std::span<const uint8_t> pdu, size_t n, size_t segment_size,
                                        unsigned window, bool retransmission);

// The WSP PDU of a whole Result: from octet 3 on, after the TPIs when the
// first octet has CON. Empty when the TPIs are broken.
std::vector<uint8_t> WspPduOfResult(std::span<const uint8_t> result);

// Reassembly of a gateway's Result, one packet of our transaction at a
// time (the caller checks the TID).
class WtpReassembly {
 public:
  enum class Outcome {
    kIgnored,  // a duplicate, or a packet not kept
    kKept,     // an in-order packet; the Result is not yet whole
    kWhole,    // the Result is complete
    kAbort,    // the gateway aborted the transaction
    kFailed,   // the Result outgrows the buffer or the sequence numbers
  };
  struct Step {
    Outcome outcome = Outcome::kIgnored;
    std::vector<uint8_t> reply;  // Ack or Nack to send now, may be empty
    std::string note;            // a line for the log, may be empty
  };

  explicit WtpReassembly(uint16_t tid) : tid_(tid) {}

  Step Take(std::span<const uint8_t> packet);

  // A Nack for the next expected packet (after a silence).
  std::vector<uint8_t> NackNextExpected() const;

  bool whole() const { return whole_; }
  bool started() const { return taken_ > 0; }
  // The reassembled Result (valid once whole).
  const std::vector<uint8_t>& result() const { return buffer_; }

 private:
  uint8_t NextExpected() const { return static_cast<uint8_t>(last_ + 1); }

  uint16_t tid_;
  uint8_t last_ = 0xFF;  // last PSN taken, 0xFF before the first
  size_t taken_ = 0;     // in-order packets taken
  bool whole_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace varsk
