#include "smpp/pdu.h"

#include <algorithm>
#include <cstring>

namespace oskelt {

PduHeader ReadHeader(std::span<const uint8_t> pdu) {
  PduHeader h;
  if (pdu.size() < kHeaderSize) return h;
  h.command_length = ReadBe32(pdu.data());
  h.command_id = ReadBe32(pdu.data() + 4);
  h.command_status = ReadBe32(pdu.data() + 8);
  h.sequence_number = ReadBe32(pdu.data() + 12);
  return h;
}

void PduWriter::Header(uint32_t command_id, uint32_t command_status, uint32_t sequence_number) {
  buf_.clear();
  U32(0);
  U32(command_id);
  U32(command_status);
  U32(sequence_number);
}

void PduWriter::U16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void PduWriter::U32(uint32_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 24));
  buf_.push_back(static_cast<uint8_t>(v >> 16));
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void PduWriter::CString(std::string_view text, size_t max_chars) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.size() > max_chars) text = text.substr(0, max_chars);
  buf_.insert(buf_.end(), text.begin(), text.end());
  buf_.push_back(0);
}

void PduWriter::Tlv(uint16_t tag, std::span<const uint8_t> value) {
  if (value.size() > 0xFFFF) value = value.first(0xFFFF);
  U16(tag);
  U16(static_cast<uint16_t>(value.size()));
  Bytes(value);
}

void PduWriter::Tlv(uint16_t tag, std::string_view value) {
  Tlv(tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

void PduWriter::TlvU8(uint16_t tag, uint8_t v) {
  U16(tag);
  U16(1);
  U8(v);
}

void PduWriter::TlvU16(uint16_t tag, uint16_t v) {
  U16(tag);
  U16(2);
  U16(v);
}

std::span<const uint8_t> PduWriter::Finish() {
  uint32_t len = static_cast<uint32_t>(buf_.size());
  buf_[0] = static_cast<uint8_t>(len >> 24);
  buf_[1] = static_cast<uint8_t>(len >> 16);
  buf_[2] = static_cast<uint8_t>(len >> 8);
  buf_[3] = static_cast<uint8_t>(len);
  return {buf_.data(), buf_.size()};
}

PduReader::PduReader(std::span<const uint8_t> pdu) : data_(pdu.data()), pos_(kHeaderSize) {
  end_ = pdu.size();
  if (pdu.size() >= kHeaderSize) {
    uint32_t declared = ReadBe32(pdu.data());
    if (declared < end_) end_ = declared;
  }
  if (pos_ > end_) pos_ = end_;
}

uint8_t PduReader::U8() {
  if (pos_ >= end_) return 0;
  return data_[pos_++];
}

std::string_view PduReader::CString(size_t max_chars) {
  const uint8_t* start = data_ + pos_;
  size_t avail = end_ - pos_;
  const void* zero = avail ? std::memchr(start, 0, avail) : nullptr;
  size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - start) : avail;
  pos_ += zero ? len + 1 : len;
  if (len > max_chars) len = max_chars;
  return {reinterpret_cast<const char*>(start), len};
}

bool PduReader::BoundedCString(size_t max_size, std::string_view& out) {
  const uint8_t* start = data_ + pos_;
  const size_t avail = std::min(end_ - pos_, max_size);
  const void* zero = avail ? std::memchr(start, 0, avail) : nullptr;
  if (!zero) return false;
  const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(zero) - start);
  pos_ += len + 1;
  out = {reinterpret_cast<const char*>(start), len};
  return true;
}

std::span<const uint8_t> PduReader::Bytes(size_t n) {
  if (n > end_ - pos_) n = end_ - pos_;
  std::span<const uint8_t> out(data_ + pos_, n);
  pos_ += n;
  return out;
}

bool ParseMessagePdu(std::span<const uint8_t> pdu, MessagePdu& out) {
  if (pdu.size() < kHeaderSize) return false;
  out = MessagePdu{};
  out.header = ReadHeader(pdu);
  const uint32_t id = out.header.command_id;
  if (id != kSubmitSm && id != kDeliverSm && id != kDataSm) return false;
  PduReader r(pdu);
  out.service_type = r.CString(kMaxFieldChars);
  out.source_ton = r.U8();
  out.source_npi = r.U8();
  out.source_addr = r.CString(kMaxFieldChars);
  out.dest_ton = r.U8();
  out.dest_npi = r.U8();
  out.destination_addr = r.CString(kMaxFieldChars);
  out.esm_class = r.U8();
  if (id == kDataSm) {
    out.registered_delivery = r.U8();
    out.data_coding = r.U8();
    out.tlvs = r.Rest();
    return true;
  }
  out.protocol_id = r.U8();
  out.priority_flag = r.U8();
  out.schedule_delivery_time = r.CString(kMaxFieldChars);
  out.validity_period = r.CString(kMaxFieldChars);
  out.registered_delivery = r.U8();
  out.replace_if_present = r.U8();
  out.data_coding = r.U8();
  out.sm_default_msg_id = r.U8();
  out.sm_length = r.U8();
  out.short_message = r.Bytes(out.sm_length);
  // Some centres count a terminating zero after short_message outside
  // sm_length: a tag below 5 cannot start the TLV area, so one octet is
  // skipped.
  if (r.remaining() >= 2) {
    std::span<const uint8_t> rest = r.Rest();
    if (ReadBe16(rest.data()) < 5) rest = rest.subspan(1);
    out.tlvs = rest;
  } else {
    out.tlvs = r.Rest();
  }
  return true;
}

namespace {

bool ValidTon(uint8_t ton) {
  return ton <= 6;
}

bool ValidNpi(uint8_t npi) {
  switch (npi) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 6:
    case 8:
    case 9:
    case 10:
    case 14:
    case 18:
      return true;
    default:
      return false;
  }
}

bool AllDigits(std::string_view t) {
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number of two digits at pos of a text of digits.
int TwoDigits(std::string_view t, size_t pos) {
  return (t[pos] - '0') * 10 + (t[pos + 1] - '0');
}

// An SMPP time: empty, or "YYMMDDhhmmsstnnp". Absolute (p '+' or '-', the
// offset nn from UTC in quarter hours): a date and time of day that can be,
// t the tenths of a second. Relative (p 'R'): a span in years, months, days,
// hours, minutes and seconds, each field a number of two digits however
// large (a client may write 48 hours as hours).
bool ValidTimeField(std::string_view t) {
  if (t.empty()) return true;
  if (t.size() != 16 || !AllDigits(t.substr(0, 15))) return false;
  if (t[15] == 'R') return true;
  if (t[15] != '+' && t[15] != '-') return false;
  const int month = TwoDigits(t, 2), day = TwoDigits(t, 4);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && TwoDigits(t, 6) <= 23 &&
         TwoDigits(t, 8) <= 59 && TwoDigits(t, 10) <= 59 && TwoDigits(t, 13) <= 48;
}

// The length SMPP 3.4 gives an optional parameter that a submission may
// carry, when it gives one length only; 0 when it gives none (a text, a
// payload, a range of lengths) or does not know the tag. Values as they
// come are the client's, and only their size is checked here.
size_t FixedTlvLength(uint16_t tag) {
  switch (tag) {
    case 0x0005:  // dest_addr_subunit
    case 0x0006:  // dest_network_type
    case 0x0007:  // dest_bearer_type
    case 0x000D:  // source_addr_subunit
    case 0x000E:  // source_network_type
    case 0x000F:  // source_bearer_type
    case 0x0019:  // payload_type
    case 0x0030:  // ms_msg_wait_facilities
    case 0x0201:  // privacy_indicator
    case 0x0205:  // user_response_code
    case 0x020D:  // language_indicator
    case 0x020E:  // sar_total_segments
    case 0x020F:  // sar_segment_seqnum
    case 0x0302:  // callback_num_pres_ind
    case 0x0304:  // number_of_messages
    case 0x0421:  // set_dpf
    case 0x0426:  // more_messages_to_send
    case 0x0427:  // message_state
    case 0x0501:  // ussd_service_op
    case 0x1201:  // display_time
    case 0x1380:  // its_reply_type
      return 1;
    case 0x0008:  // dest_telematics_id
    case 0x0204:  // user_message_reference
    case 0x020A:  // source_port
    case 0x020B:  // destination_port
    case 0x020C:  // sar_msg_ref_num
    case 0x1203:  // sms_signal
    case 0x1383:  // its_session_info
      return 2;
    case 0x0423:  // network_error_code
      return 3;
    case 0x0017:  // qos_time_to_live
      return 4;
    default:
      return 0;
  }
}

// What the optional parameters of a submission hold of its message.
struct SubmitPayload {
  bool found = false;
  std::span<const uint8_t> first;  // the first message_payload, which the decoder takes
  bool data = false;               // a message_payload holds octets
};

// The optional parameters of a submission: 0 or the status that refuses them.
uint32_t CheckSubmitTlvs(std::span<const uint8_t> area, SubmitPayload& payload) {
  bool have_total = false, have_seq = false, have_ref = false;
  uint8_t total = 0, seq = 0;
  size_t pos = 0;
  while (pos < area.size()) {
    if (area.size() - pos < 4) return kStatusInvalidOptionStream;
    const uint16_t tag = ReadBe16(area.data() + pos);
    const size_t len = ReadBe16(area.data() + pos + 2);
    pos += 4;
    if (len > area.size() - pos) return kStatusInvalidOptionStream;
    const std::span<const uint8_t> value = area.subspan(pos, len);
    pos += len;
    if (const size_t fixed = FixedTlvLength(tag); fixed != 0 && len != fixed) {
      return kStatusInvalidOptionLength;
    }
    // ms_validity: one octet, or four where a client of the later version
    // adds its time unit and count.
    if (tag == kTagMsValidity && len != 1 && len != 4) return kStatusInvalidOptionLength;
    switch (tag) {
      case kTagSarMsgRefNum:
        have_ref = true;
        break;
      case kTagSarTotalSegments:
        if (value[0] == 0) return kStatusInvalidOptionValue;
        have_total = true;
        total = value[0];
        break;
      case kTagSarSegmentSeqnum:
        if (value[0] == 0) return kStatusInvalidOptionValue;
        have_seq = true;
        seq = value[0];
        break;
      case kTagMessagePayload:
        if (!payload.found) payload.first = value;
        payload.found = true;
        if (!value.empty()) payload.data = true;
        break;
      default:
        break;
    }
  }
  if (have_total || have_seq || have_ref) {
    if (!(have_total && have_seq && have_ref)) return kStatusMissingOption;
    if (seq > total) return kStatusInvalidOptionValue;
  }
  return 0;
}

}  // namespace

uint32_t CheckServerSubmit(std::span<const uint8_t> pdu) {
  if (pdu.size() < kHeaderSize) return kStatusInvalidCommandId;
  const uint32_t id = ReadHeader(pdu).command_id;
  if (id != kSubmitSm && id != kDataSm) return kStatusInvalidCommandId;
  // Sizes with the terminating zero; data_sm carries longer addresses.
  const size_t address_size = id == kDataSm ? 65 : 21;
  PduReader r(pdu);
  std::string_view text;
  if (!r.BoundedCString(6, text)) return kStatusInvalidServiceType;
  if (!ValidTon(r.U8())) return kStatusInvalidSourceTon;
  if (!ValidNpi(r.U8())) return kStatusInvalidSourceNpi;
  if (!r.BoundedCString(address_size, text)) return kStatusInvalidSourceAddress;
  if (r.AtEnd()) return kStatusInvalidDestAddress;
  if (!ValidTon(r.U8())) return kStatusInvalidDestTon;
  if (!ValidNpi(r.U8())) return kStatusInvalidDestNpi;
  if (!r.BoundedCString(address_size, text)) return kStatusInvalidDestAddress;
  // esm_class and what follows it must be there.
  if (r.AtEnd()) return kStatusInvalidMessageLength;
  const uint8_t esm_class = r.U8();
  std::span<const uint8_t> message;
  SubmitPayload payload;
  if (id == kDataSm) {
    if (r.remaining() < 2) return kStatusInvalidMessageLength;
    r.Skip(2);  // registered_delivery, data_coding
    if (uint32_t status = CheckSubmitTlvs(r.Rest(), payload)) return status;
    message = payload.first;
  } else {
    if (r.remaining() < 2) return kStatusInvalidMessageLength;
    r.U8();  // protocol_id
    if (r.U8() > 3) return kStatusInvalidPriorityFlag;
    if (!r.BoundedCString(17, text) || !ValidTimeField(text)) return kStatusInvalidScheduleTime;
    if (!r.BoundedCString(17, text) || !ValidTimeField(text)) return kStatusInvalidValidityPeriod;
    if (r.remaining() < 5) return kStatusInvalidMessageLength;
    r.U8();  // registered_delivery
    if (r.U8() > 1) return kStatusInvalidReplaceFlag;
    r.Skip(2);  // data_coding, sm_default_msg_id
    const size_t sm_length = r.U8();
    if (sm_length > 254 || sm_length > r.remaining()) return kStatusInvalidMessageLength;
    message = r.Bytes(sm_length);
    std::span<const uint8_t> rest = r.Rest();
    // A zero after short_message that some clients count outside sm_length.
    if (!rest.empty() && rest[0] == 0 && (rest.size() == 1 || rest[1] < 5)) rest = rest.subspan(1);
    if (uint32_t status = CheckSubmitTlvs(rest, payload)) return status;
    // The message goes in short_message or in message_payload, never in
    // both: the one would be lost.
    if (sm_length != 0 && payload.data) return kStatusOptionNotAllowed;
    if (sm_length == 0) message = payload.first;
  }
  // A user data header must fit in the message.
  if ((esm_class & 0x40) != 0 && (message.empty() || size_t{message[0]} + 1 > message.size())) {
    return kStatusInvalidMessageLength;
  }
  return 0;
}

std::string_view ResponseMessageId(std::span<const uint8_t> pdu) {
  if (pdu.size() <= kHeaderSize) return {};
  PduReader r(pdu);
  return r.CString(kMaxMessageIdChars);
}

bool IsBindCommand(uint32_t command_id) {
  return command_id == kBindReceiver || command_id == kBindTransmitter ||
         command_id == kBindTransceiver;
}

}  // namespace oskelt
