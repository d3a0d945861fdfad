// SMPP PDUs on the wire: command ids, TLV tags, a writer that builds a PDU
// into a reusable buffer and a bounded reader for received PDUs.
//
// All integers are big-endian; C-octet strings end with one zero octet. Every
// PDU starts with the 16-octet header command_length, command_id,
// command_status, sequence_number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace oskelt {

inline constexpr size_t kHeaderSize = 16;
// Received PDUs are read whole into a buffer of this size; a longer one is
// refused.
inline constexpr size_t kReceiveBufferSize = 4096;
// Octets of a message that still go into short_message.
inline constexpr size_t kMaxShortMessageOctets = 140;
// Septets or characters of a text that still go into short_message.
inline constexpr size_t kMaxShortMessageChars = 160;
// Longest message id kept from a response or a receipt.
inline constexpr size_t kMaxMessageIdChars = 149;

inline constexpr uint32_t kResponseBit = 0x80000000u;

enum CommandId : uint32_t {
  kGenericNack = 0x80000000u,
  kBindReceiver = 0x00000001u,
  kBindTransmitter = 0x00000002u,
  kSubmitSm = 0x00000004u,
  kSubmitSmResp = 0x80000004u,
  kDeliverSm = 0x00000005u,
  kDeliverSmResp = 0x80000005u,
  kUnbind = 0x00000006u,
  kUnbindResp = 0x80000006u,
  kBindTransceiver = 0x00000009u,
  kOutbind = 0x0000000Bu,
  kEnquireLink = 0x00000015u,
  kEnquireLinkResp = 0x80000015u,
  kDataSm = 0x00000103u,
  kDataSmResp = 0x80000103u,
};

enum TlvTag : uint16_t {
  kTagReceiptedMessageId = 0x001E,
  kTagSourcePort = 0x020A,
  kTagDestinationPort = 0x020B,
  kTagSarMsgRefNum = 0x020C,
  kTagSarTotalSegments = 0x020E,
  kTagSarSegmentSeqnum = 0x020F,
  kTagScInterfaceVersion = 0x0210,
  kTagCallbackNum = 0x0381,
  kTagMessagePayload = 0x0424,
  kTagMessageState = 0x0427,
  kTagMsValidity = 0x1204,
};

// command_status values the library itself sends.
inline constexpr uint32_t kStatusInvalidCommandId = 0x03;
inline constexpr uint32_t kStatusIncorrectBindStatus = 0x04;
inline constexpr uint32_t kStatusSystemError = 0x08;
inline constexpr uint32_t kStatusBindFailed = 0x0D;
inline constexpr uint32_t kStatusThrottled = 0x58;
// The refusals of a malformed submission at the server.
inline constexpr uint32_t kStatusInvalidMessageLength = 0x01;
inline constexpr uint32_t kStatusInvalidPriorityFlag = 0x06;
inline constexpr uint32_t kStatusInvalidSourceAddress = 0x0A;
inline constexpr uint32_t kStatusInvalidDestAddress = 0x0B;
inline constexpr uint32_t kStatusInvalidReplaceFlag = 0x13;
inline constexpr uint32_t kStatusInvalidServiceType = 0x15;
inline constexpr uint32_t kStatusInvalidSourceTon = 0x48;
inline constexpr uint32_t kStatusInvalidSourceNpi = 0x49;
inline constexpr uint32_t kStatusInvalidDestTon = 0x50;
inline constexpr uint32_t kStatusInvalidDestNpi = 0x51;
inline constexpr uint32_t kStatusInvalidScheduleTime = 0x61;
inline constexpr uint32_t kStatusInvalidValidityPeriod = 0x62;
inline constexpr uint32_t kStatusInvalidOptionStream = 0xC0;
inline constexpr uint32_t kStatusOptionNotAllowed = 0xC1;
inline constexpr uint32_t kStatusInvalidOptionLength = 0xC2;
inline constexpr uint32_t kStatusMissingOption = 0xC3;
inline constexpr uint32_t kStatusInvalidOptionValue = 0xC4;

struct PduHeader {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
};

inline uint32_t ReadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint16_t ReadBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The header of a PDU of at least kHeaderSize octets.
PduHeader ReadHeader(std::span<const uint8_t> pdu);

// Builds one PDU. The buffer is the caller's and keeps its capacity between
// PDUs, so a thread that reuses it builds without allocating.
class PduWriter {
 public:
  explicit PduWriter(std::vector<uint8_t>& buffer) : buf_(buffer) { buf_.clear(); }

  // Starts the PDU (command_length is filled in by Finish).
  void Header(uint32_t command_id, uint32_t command_status, uint32_t sequence_number);
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  // The text up to its first NUL, at most max_chars characters, and a zero.
  void CString(std::string_view text, size_t max_chars = 255);
  void Bytes(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  void Bytes(std::string_view bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // A TLV; the value is cut to 65535 octets.
  void Tlv(uint16_t tag, std::span<const uint8_t> value);
  void Tlv(uint16_t tag, std::string_view value);
  void TlvU8(uint16_t tag, uint8_t v);
  void TlvU16(uint16_t tag, uint16_t v);
  // Position of the next octet, and a patch of one octet written earlier.
  size_t size() const { return buf_.size(); }
  uint8_t& at(size_t pos) { return buf_[pos]; }

  // Fills in command_length and returns the PDU.
  std::span<const uint8_t> Finish();

 private:
  std::vector<uint8_t>& buf_;
};

// Reads the body of a received PDU without ever passing its end (the smaller
// of the octets given and command_length).
class PduReader {
 public:
  explicit PduReader(std::span<const uint8_t> pdu);

  bool AtEnd() const { return pos_ >= end_; }
  size_t remaining() const { return end_ - pos_; }
  size_t position() const { return pos_; }
  // 0 past the end.
  uint8_t U8();
  // A C-octet string: the octets up to the zero (or the end), the zero
  // consumed; at most max_chars of them are returned.
  std::string_view CString(size_t max_chars);
  // A C-octet string of at most max_size octets with its zero: false, and
  // nothing consumed, when no zero ends it within them.
  bool BoundedCString(size_t max_size, std::string_view& out);
  // n octets, cut to what remains.
  std::span<const uint8_t> Bytes(size_t n);
  std::span<const uint8_t> Rest() { return Bytes(remaining()); }
  void Skip(size_t n) { pos_ += n < remaining() ? n : remaining(); }

 private:
  const uint8_t* data_;
  size_t pos_;
  size_t end_;
};

// One TLV of a received PDU.
struct Tlv {
  uint16_t tag = 0;
  std::span<const uint8_t> value;  // cut to the octets the PDU holds
};

// Walks a TLV area: calls f(const Tlv&) for each TLV while four octets
// remain. A length beyond the end is cut to what is there.
template <typename F>
void ForEachTlv(std::span<const uint8_t> area, F&& f) {
  size_t pos = 0;
  while (area.size() - pos >= 4) {
    Tlv t;
    t.tag = ReadBe16(area.data() + pos);
    size_t len = ReadBe16(area.data() + pos + 2);
    pos += 4;
    if (len > area.size() - pos) len = area.size() - pos;
    t.value = area.subspan(pos, len);
    pos += len;
    f(t);
  }
}

// The fields of a submit_sm, deliver_sm or data_sm as received. Texts point
// into the PDU.
struct MessagePdu {
  PduHeader header;
  std::string_view service_type;
  uint8_t source_ton = 0;
  uint8_t source_npi = 0;
  std::string_view source_addr;
  uint8_t dest_ton = 0;
  uint8_t dest_npi = 0;
  std::string_view destination_addr;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string_view schedule_delivery_time;
  std::string_view validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  uint8_t sm_length = 0;
  std::span<const uint8_t> short_message;  // cut to what the PDU holds
  std::span<const uint8_t> tlvs;           // the TLV area after the body
};

// Most characters kept of the texts of a message PDU.
inline constexpr size_t kMaxFieldChars = 99;

// Splits a received submit_sm, deliver_sm (the same layout) or data_sm into
// its fields. False for any other command_id or a PDU shorter than its
// header.
bool ParseMessagePdu(std::span<const uint8_t> pdu, MessagePdu& out);

// Whether a submit_sm or data_sm received by the server is sound: 0, or the
// SMPP status that refuses it. Each text field must end with its zero within
// its SMPP size, each number must be within its range, a time (schedule,
// validity) must be of the absolute or relative form, short_message must be
// whole and hold the user data header its esm_class announces, the message
// must not come in both short_message and message_payload (0xC1), and the
// optional parameters must be whole, each that SMPP 3.4 gives one length of
// that length (0xC2), the segment ones in range.
uint32_t CheckServerSubmit(std::span<const uint8_t> pdu);

// The message_id of a submit_sm_resp or data_sm_resp (at most
// kMaxMessageIdChars characters), empty when the body has none.
std::string_view ResponseMessageId(std::span<const uint8_t> pdu);

// Whether the command_id names a request that this library knows.
bool IsBindCommand(uint32_t command_id);

}  // namespace oskelt
