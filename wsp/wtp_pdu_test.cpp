#include "wsp/wtp_pdu.h"

#include <gtest/gtest.h>

#include <vector>

namespace varsk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pdu(size_t length, uint16_t tid = 0x1234) {
  Bytes pdu(length, 0x55);
  pdu[0] = 0x0A;
  pdu[1] = static_cast<uint8_t>(tid >> 8);
  pdu[2] = static_cast<uint8_t>(tid);
  pdu[3] = 0x12;
  return pdu;
}

TEST(WtpSegments, HeadersAndGroupBoundaries) {
  // 1401 octets: packet 0 with 1400 octets and neither GTR nor TTR, packet 1
  // with the last octet and TTR.
  const Bytes small = Pdu(1401);
  ASSERT_EQ(SegmentCount(small.size(), 1400), 2u);
  const Bytes p0 = BuildInvokeSegment(small, 0, 1400, 3, false);
  EXPECT_EQ(p0.size(), 1400u);
  EXPECT_EQ(p0[0], 0x08);
  EXPECT_EQ(BuildInvokeSegment(small, 1, 1400, 3, false), (Bytes{0x2A, 0x12, 0x34, 0x01, 0x55}));

  // Six packets, window 3: only packet 2 (GTR) and packet 5 (TTR) ask for
  // an Ack; a re-transmission carries RID; window 1 puts GTR on packet 0.
  const Bytes six = Pdu(6 * 100);
  const struct {
    size_t n;
    unsigned window;
    bool rid;
    uint8_t first;
  } cases[] = {{0, 3, false, 0x08}, {1, 3, false, 0x28}, {2, 3, false, 0x2C}, {3, 3, false, 0x28},
               {5, 3, false, 0x2A}, {2, 3, true, 0x2D},  {0, 1, false, 0x0C}, {4, 1, false, 0x2C}};
  for (const auto& c : cases) {
    EXPECT_EQ(BuildInvokeSegment(six, c.n, 100, c.window, c.rid)[0], c.first) << c.n;
  }
  // A segment size at least the PDU's length makes packet 0 the last.
  EXPECT_EQ(BuildInvokeSegment(six, 0, 2000, 3, false)[0], 0x0A);
  EXPECT_EQ(BuildInvokeSegment(six, 0, 2000, 3, false).size(), six.size());
  EXPECT_TRUE(BuildInvokeSegment(six, 6, 100, 3, false).empty());
}

TEST(WtpPackets, AckNackAndTpis) {
  EXPECT_EQ(BuildWtpAck(0x1234), (Bytes{0x18, 0x12, 0x34}));
  EXPECT_EQ(BuildWtpGroupAck(0x1234, 7), (Bytes{0x98, 0x12, 0x34, 0x19, 0x07}));
  EXPECT_EQ(BuildWtpNack(0x1234, Bytes{1, 2}), (Bytes{0x38, 0x12, 0x34, 0x02, 0x01, 0x02}));

  // A short TPI, then a long PSN TPI.
  const Bytes ack{0x98, 0x92, 0x34, 0x8A, 0x00, 0x00, 0x1C, 0x01, 0x05};
  WtpTpis tpis = ReadWtpTpis(ack, 3);
  ASSERT_TRUE(tpis.ok);
  EXPECT_EQ(tpis.psn, 5);
  EXPECT_EQ(tpis.long_form, (std::vector<bool>{false, true}));
  EXPECT_EQ(tpis.end, ack.size());
  // TPIs that run past the packet, or promise another that is missing.
  for (const Bytes& bad : {Bytes{0x98, 0x92, 0x34, 0x1C, 0x05, 0x01},
                           Bytes{0x98, 0x92, 0x34, 0x99, 0x01}, Bytes{0x98, 0x92, 0x34}}) {
    EXPECT_FALSE(ReadWtpTpis(bad, 3).ok);
  }
  // A Nack's count is bounded by its length.
  EXPECT_EQ(NackedPsns(Bytes{0x38, 0x92, 0x34, 0x05, 0x01, 0x02}), (Bytes{1, 2}));

  EXPECT_TRUE(IsResponderPacketOf(Bytes{0x18, 0x92, 0x34}, 0x1234));
  EXPECT_FALSE(IsResponderPacketOf(Bytes{0x18, 0x12, 0x34}, 0x1234));  // initiator's
  EXPECT_FALSE(IsResponderPacketOf(Bytes{0x18, 0x92, 0x35}, 0x1234));
  EXPECT_FALSE(IsResponderPacketOf(Bytes{0x18, 0x92}, 0x1234));
}

TEST(WtpReassemblyTest, GapIsNackedThenFilledInOrder) {
  WtpReassembly r(0x1234);
  // Packet 0 (a Result without TTR), then PSN 2: Nack for 1 and 2, 2 not kept.
  auto s = r.Take(Bytes{0x10, 0x92, 0x34, 0x04, 0x20});
  EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kKept);
  EXPECT_TRUE(s.reply.empty());
  s = r.Take(Bytes{0x32, 0x92, 0x34, 0x02, 0xCC});
  EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kIgnored);
  EXPECT_EQ(s.reply, (Bytes{0x38, 0x12, 0x34, 0x02, 0x01, 0x02}));
  EXPECT_EQ(s.note, "missing packet, lastPacket = 0, currPacket = 2");
  // Packet 1 with GTR is kept and acknowledged; its duplicate is acknowledged
  // again but not kept.
  s = r.Take(Bytes{0x34, 0x92, 0x34, 0x01, 0xBB});
  EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kKept);
  EXPECT_EQ(s.reply, (Bytes{0x98, 0x12, 0x34, 0x19, 0x01}));
  s = r.Take(Bytes{0x35, 0x92, 0x34, 0x01, 0xBB});
  EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kIgnored);
  EXPECT_EQ(s.reply, (Bytes{0x98, 0x12, 0x34, 0x19, 0x01}));
  EXPECT_EQ(r.NackNextExpected(), (Bytes{0x38, 0x12, 0x34, 0x01, 0x02}));
  s = r.Take(Bytes{0x33, 0x92, 0x34, 0x02, 0xCC});
  EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kWhole);
  EXPECT_EQ(WspPduOfResult(r.result()), (Bytes{0x04, 0x20, 0xBB, 0xCC}));
}

TEST(WtpReassemblyTest, FirstPacketsAbortAndBounds) {
  {
    // A first packet with GTR is acknowledged with PSN 0.
    WtpReassembly r(0x1234);
    EXPECT_EQ(r.Take(Bytes{0x14, 0x92, 0x34, 0x04}).reply, (Bytes{0x98, 0x12, 0x34, 0x19, 0x00}));
  }
  {
    // A whole Result with a TPI: the Ack of 3 octets; the WSP PDU after it.
    WtpReassembly r(0x1234);
    auto s = r.Take(Bytes{0x92, 0x92, 0x34, 0x19, 0x00, 0x04, 0x20});
    EXPECT_EQ(s.outcome, WtpReassembly::Outcome::kWhole);
    EXPECT_EQ(s.reply, (Bytes{0x18, 0x12, 0x34}));
    EXPECT_EQ(WspPduOfResult(r.result()), (Bytes{0x04, 0x20}));
  }
  {
    WtpReassembly r(0x1234);
    EXPECT_EQ(r.Take(Bytes{0x20, 0x92, 0x34, 0x01}).outcome, WtpReassembly::Outcome::kAbort);
  }
  {
    // A Result that outgrows the buffer fails instead of growing without end.
    WtpReassembly r(0x1234);
    Bytes packet(kMaxWtpDatagram, 0);
    packet[0] = 0x10;
    packet[1] = 0x92;
    packet[2] = 0x34;
    ASSERT_EQ(r.Take(packet).outcome, WtpReassembly::Outcome::kKept);
    packet[0] = 0x30;
    WtpReassembly::Outcome last = WtpReassembly::Outcome::kKept;
    for (unsigned psn = 1; psn < 255 && last == WtpReassembly::Outcome::kKept; ++psn) {
      packet[3] = static_cast<uint8_t>(psn);
      last = r.Take(packet).outcome;
    }
    EXPECT_EQ(last, WtpReassembly::Outcome::kFailed);
    EXPECT_LE(r.result().size(), kReassemblyBufferSize);
  }
  {
    // More packets than sequence numbers: the 257th is refused.
    WtpReassembly r(0x1234);
    r.Take(Bytes{0x10, 0x92, 0x34, 0x04});
    for (unsigned psn = 1; psn < 256; ++psn) {
      ASSERT_EQ(r.Take(Bytes{0x30, 0x92, 0x34, static_cast<uint8_t>(psn), 1}).outcome,
                WtpReassembly::Outcome::kKept);
    }
    EXPECT_EQ(r.Take(Bytes{0x32, 0x92, 0x34, 0x00, 1}).outcome, WtpReassembly::Outcome::kFailed);
  }
}

}  // namespace
}  // namespace varsk
