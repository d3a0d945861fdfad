#include "wsp/wtp_pdu.h"

#include <algorithm>

#include "core/strings.h"

namespace varsk {
namespace {

void PutTid(std::vector<uint8_t>& out, uint16_t tid) {
  out.push_back(static_cast<uint8_t>((tid >> 8) & 0x7F));
  out.push_back(static_cast<uint8_t>(tid & 0xFF));
}

}  // namespace

bool IsResponderPacketOf(std::span<const uint8_t> packet, uint16_t tid) {
  return packet.size() >= 3 && (packet[1] & 0x80) != 0 && WtpTid(packet) == (tid & 0x7FFF);
}

WtpTpis ReadWtpTpis(std::span<const uint8_t> packet, size_t at) {
  WtpTpis tpis;
  bool more = true;
  while (more) {
    if (at >= packet.size()) return tpis;
    const uint8_t t = packet[at];
    more = (t & 0x80) != 0;
    const uint8_t identity = (t >> 3) & 0x0F;
    size_t length = 0;
    size_t data = 0;
    if (t & 0x04) {
      if (at + 1 >= packet.size()) return tpis;
      length = packet[at + 1];
      data = at + 2;
      tpis.long_form.push_back(true);
    } else {
      length = t & 0x03;
      data = at + 1;
      tpis.long_form.push_back(false);
    }
    if (length > packet.size() - data) return tpis;
    if (identity == kTpiPacketSequenceNumber && length >= 1) tpis.psn = packet[data];
    at = data + length;
  }
  tpis.ok = true;
  tpis.end = at;
  return tpis;
}

std::vector<uint8_t> NackedPsns(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return {};
  const size_t count = std::min<size_t>(packet[3], packet.size() - 4);
  return std::vector<uint8_t>(packet.begin() + 4, packet.begin() + 4 + static_cast<long>(count));
}

std::vector<uint8_t> BuildWtpAck(uint16_t tid) {
  std::vector<uint8_t> out{kWtpAck};
  PutTid(out, tid);
  return out;
}

std::vector<uint8_t> BuildWtpGroupAck(uint16_t tid, uint8_t psn) {
  std::vector<uint8_t> out{static_cast<uint8_t>(kWtpCon | kWtpAck)};
  PutTid(out, tid);
  out.push_back(static_cast<uint8_t>(kTpiPacketSequenceNumber << 3 | 1));
  out.push_back(psn);
  return out;
}

std::vector<uint8_t> BuildWtpNack(uint16_t tid, std::span<const uint8_t> psns) {
  const size_t count = std::min<size_t>(psns.size(), 255);
  std::vector<uint8_t> out{kWtpNack};
  PutTid(out, tid);
  out.push_back(static_cast<uint8_t>(count));
  out.insert(out.end(), psns.begin(), psns.begin() + static_cast<long>(count));
  return out;
}

std::vector<uint8_t> BuildInvokeSegment(std::span<const uint8_t> pdu, size_t n, size_t segment_size,
                                        unsigned window, bool retransmission) {
  const size_t offset = n * segment_size;
  if (segment_size == 0 || offset >= pdu.size() || pdu.size() < 3) return {};
  const size_t length = std::min(segment_size, pdu.size() - offset);
  const bool last = offset + length >= pdu.size();
  uint8_t flags = 0;
  if (last) {
    flags = kWtpTtr;
  } else if (window != 0 && (n + 1) % window == 0) {
    flags = kWtpGtr;
  }
  if (retransmission) flags |= kWtpRid;
  std::vector<uint8_t> out;
  out.reserve(length + 4);
  if (n == 0) {
    out.assign(pdu.begin(), pdu.begin() + static_cast<long>(length));
    out[0] = static_cast<uint8_t>((out[0] & ~(kWtpGtr | kWtpTtr | kWtpRid)) | flags);
  } else {
    out.push_back(static_cast<uint8_t>(kWtpSegmentedInvoke | flags));
    out.push_back(pdu[1] & 0x7F);
    out.push_back(pdu[2]);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), pdu.begin() + static_cast<long>(offset),
               pdu.begin() + static_cast<long>(offset + length));
  }
  return out;
}

std::vector<uint8_t> WspPduOfResult(std::span<const uint8_t> result) {
  if (result.size() < 3) return {};
  size_t at = 3;
  if (result[0] & kWtpCon) {
    const WtpTpis tpis = ReadWtpTpis(result, at);
    if (!tpis.ok) return {};
    at = tpis.end;
  }
  return std::vector<uint8_t>(result.begin() + static_cast<long>(at), result.end());
}

WtpReassembly::Step WtpReassembly::Take(std::span<const uint8_t> packet) {
  Step step;
  if (packet.size() < 3 || whole_) return step;
  const uint8_t first = packet[0];
  const uint8_t kind = WtpKind(first);
  if (kind == kWtpAbort) {
    step.outcome = Outcome::kAbort;
    return step;
  }
  if (kind == kWtpResult && (first & kWtpTtr)) {
    if (packet.size() > kReassemblyBufferSize) {
      step.outcome = Outcome::kFailed;
      return step;
    }
    buffer_.assign(packet.begin(), packet.end());
    whole_ = true;
    step.outcome = Outcome::kWhole;
    step.reply = BuildWtpAck(tid_);
    return step;
  }
  if (kind != kWtpSegmentedResult && kind != kWtpResult) return step;

  uint8_t psn = 0;
  size_t data = 3;
  if (kind == kWtpSegmentedResult) {
    if (packet.size() < 4) return step;
    psn = packet[3];
    data = 4;
    if (first & kWtpCon) {
      const WtpTpis tpis = ReadWtpTpis(packet, data);
      if (!tpis.ok) return step;
      data = tpis.end;
    }
  }
  if (taken_ >= kMaxWtpPackets) {
    step.outcome = Outcome::kFailed;
    step.note = "Result has more packets than sequence numbers";
    return step;
  }
  const uint8_t next = NextExpected();
  if (psn > next) {
    step.note = gw::StringPrintf("missing packet, lastPacket = %X, currPacket = %X", last_, psn);
    std::vector<uint8_t> missing;
    for (unsigned p = next; p <= psn; ++p) missing.push_back(static_cast<uint8_t>(p));
    step.reply = BuildWtpNack(tid_, missing);
    return step;
  }
  if (psn == next) {
    const size_t added = psn == 0 && kind == kWtpResult ? packet.size() : packet.size() - data;
    const size_t header = psn == 0 && kind == kWtpSegmentedResult ? 3 : 0;
    if (buffer_.size() + header + added > kReassemblyBufferSize) {
      step.outcome = Outcome::kFailed;
      step.note = "Result is larger than the reassembly buffer";
      return step;
    }
    if (psn == 0) {
      buffer_.clear();
      if (kind == kWtpResult) {
        buffer_.assign(packet.begin(), packet.end());
        buffer_[0] = static_cast<uint8_t>((first & 0x87) | kWtpResult);
      } else {
        // A first packet sent as a Segmented Result: its data behind a
        // plain Result header.
        buffer_ = {static_cast<uint8_t>((first & 0x07) | kWtpResult), packet[1], packet[2]};
        buffer_.insert(buffer_.end(), packet.begin() + static_cast<long>(data), packet.end());
      }
    } else {
      buffer_.insert(buffer_.end(), packet.begin() + static_cast<long>(data), packet.end());
    }
    last_ = psn;
    ++taken_;
    if (first & kWtpTtr) {
      whole_ = true;
      step.outcome = Outcome::kWhole;
    } else {
      step.outcome = Outcome::kKept;
    }
  }
  if (first & (kWtpGtr | kWtpTtr)) step.reply = BuildWtpGroupAck(tid_, psn);
  return step;
}

std::vector<uint8_t> WtpReassembly::NackNextExpected() const {
  const uint8_t next = NextExpected();
  return BuildWtpNack(tid_, std::span<const uint8_t>(&next, 1));
}

}  // namespace varsk
