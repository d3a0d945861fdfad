#include "wsp/wtp_transaction.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/os/clock.h"
#include "wsp/wtp_pdu.h"
#include "wsp/wtp_session.h"

namespace varsk {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kTid = 0x0123;

// A gateway played by a script: every packet sent is recorded and handed to
// the responder, whose datagrams arrive at the next receives. A receive with
// nothing queued lets the fake clock run for its whole time-out.
class ScriptedLink : public WtpLink {
 public:
  explicit ScriptedLink(platform::FakeClock& clock) : clock_(clock) {}
  std::function<std::vector<Bytes>(const Bytes&)> responder;
  std::vector<Bytes> sent;
  std::deque<Bytes> queued;
  uint32_t address = 0;
  uint16_t port = 0;

  void Send(std::span<const uint8_t> packet) override {
    sent.emplace_back(packet.begin(), packet.end());
    if (responder) {
      for (Bytes& d : responder(sent.back())) queued.push_back(std::move(d));
    }
  }
  Wait Receive(std::vector<uint8_t>& datagram, int timeout_ms) override {
    if (queued.empty()) {
      clock_.Advance(platform::Millis(timeout_ms));
      return Wait::kTimeout;
    }
    datagram = std::move(queued.front());
    queued.pop_front();
    return Wait::kDatagram;
  }
  void Retarget(uint32_t a, uint16_t p) override {
    address = a;
    port = p;
  }

 private:
  platform::FakeClock& clock_;
};

class WtpTransactionTest : public testing::Test {
 protected:
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  ScriptedLink link_{clock_};
};

Bytes RequestPdu(size_t length) {
  Bytes pdu(length, 0x41);
  pdu[0] = 0x0A;
  pdu[1] = kTid >> 8;
  pdu[2] = kTid & 0xFF;
  pdu[3] = 0x12;
  pdu[4] = 0x40;
  return pdu;
}

Bytes WholeResult(const Bytes& wsp) {
  Bytes r{0x12, 0x80 | (kTid >> 8), kTid & 0xFF};
  for (uint8_t b : wsp) r.push_back(b);
  return r;
}

TEST_F(WtpTransactionTest, SingleInvokeIsRetransmittedUntilAnswered) {
  link_.responder = [&](const Bytes&) -> std::vector<Bytes> {
    if (link_.sent.size() == 4) return {WholeResult({0x04, 0x20, 0x83})};
    return {};
  };
  const auto result = RunWtpTransactionOn(link_, "gw", RequestPdu(1400), {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Bytes{0x04, 0x20, 0x83}));
  // Four sends (the first without RID, the rest with it) and the Ack.
  ASSERT_EQ(link_.sent.size(), 5u);
  EXPECT_EQ(link_.sent[0][0], 0x0A);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(link_.sent[i][0], 0x0B);
  EXPECT_EQ(link_.sent[4], (Bytes{0x18, kTid >> 8, kTid & 0xFF}));
}

TEST_F(WtpTransactionTest, SilentGatewayAndForeignPacketsFailAfterTwelveSends) {
  // Answers that are not ours: another transaction, and our TID sent in
  // the initiator's direction.
  link_.responder = [&](const Bytes&) -> std::vector<Bytes> {
    return {Bytes{0x12, 0x81, 0x24, 0x04, 0x20}, Bytes{0x12, 0x01, 0x23, 0x04, 0x20}};
  };
  const int64_t start = clock_.MonotonicMs();
  EXPECT_FALSE(RunWtpTransactionOn(link_, "gw", RequestPdu(100), {}).has_value());
  EXPECT_EQ(link_.sent.size(), 12u);  // nothing was acknowledged
  EXPECT_GE(clock_.MonotonicMs() - start, 12 * 8000);
}

TEST_F(WtpTransactionTest, UnansweredResendsShrinkTheWindowAndTheSendEnds) {
  // 10 packets of 200 octets, window 3, a gateway that never answers.
  const Bytes pdu = RequestPdu(2000);
  const int64_t start = clock_.MonotonicMs();
  EXPECT_FALSE(RunWtpTransactionOn(link_, "gw", pdu, {200, 3}).has_value());
  EXPECT_GE(clock_.MonotonicMs() - start, 180000);
  // The first group: packets 0 and 1 without GTR, packet 2 with it.
  ASSERT_GE(link_.sent.size(), 14u);
  EXPECT_EQ(link_.sent[0][0], 0x08);
  EXPECT_EQ(link_.sent[1][0], 0x28);
  EXPECT_EQ(link_.sent[2][0], 0x2C);
  // Once ten re-sends have gone, the window is 1: every packet asks for an
  // Ack from then on.
  size_t resends = 0;
  for (size_t i = 3; i < link_.sent.size(); ++i) {
    const Bytes& p = link_.sent[i];
    if (resends >= 10) {
      EXPECT_NE(p[0] & (kWtpGtr | kWtpTtr), 0) << i;
    }
    if (p[0] & kWtpRid) ++resends;
  }
  EXPECT_GE(resends, 10u);
}

TEST_F(WtpTransactionTest, SegmentedInvokeWaitsForTheRightAckAndResendsNacked) {
  // 6 packets of 250 octets, window 3.
  const Bytes pdu = RequestPdu(1500);
  link_.responder = [&](const Bytes& p) -> std::vector<Bytes> {
    const uint8_t psn = WtpKind(p[0]) == kWtpSegmentedInvoke ? p[3] : 0;
    if (psn == 2 && !(p[0] & kWtpRid)) {
      // An old group's Ack first (kept waiting), then a Nack for packet 1,
      // then the right Ack.
      return {Bytes{0x98, 0x81, 0x23, 0x19, 0x00}, Bytes{0x38, 0x81, 0x23, 0x01, 0x01},
              Bytes{0x98, 0x81, 0x23, 0x19, 0x02}};
    }
    if (psn == 5) return {Bytes{0x98, 0x81, 0x23, 0x19, 0x05}, WholeResult({0x04, 0x20})};
    return {};
  };
  const auto result = RunWtpTransactionOn(link_, "gw", pdu, {250, 3});
  ASSERT_TRUE(result.has_value());
  std::vector<int> order;
  for (const Bytes& p : link_.sent) {
    if (WtpKind(p[0]) == kWtpSegmentedInvoke) order.push_back(p[3] + ((p[0] & kWtpRid) ? 100 : 0));
    if (WtpKind(p[0]) == kWtpInvoke) order.push_back(0);
  }
  // Packet 2 went once; the Nacked packet 1 went again with RID.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 101, 3, 4, 5}));
}

TEST_F(WtpTransactionTest, StalledResultIsNackedThenGivenUp) {
  link_.responder = [&](const Bytes& p) -> std::vector<Bytes> {
    if (WtpKind(p[0]) == kWtpInvoke) {
      // Ack, then packet 0 of a segmented Result and nothing more.
      return {Bytes{0x18, 0x81, 0x23}, Bytes{0x10, 0x81, 0x23, 0x04, 0x20}};
    }
    return {};
  };
  EXPECT_FALSE(RunWtpTransactionOn(link_, "gw", RequestPdu(50), {}).has_value());
  size_t nacks = 0;
  for (const Bytes& p : link_.sent) {
    if (WtpKind(p[0]) == kWtpNack) {
      EXPECT_EQ(p, (Bytes{0x38, 0x01, 0x23, 0x01, 0x01}));
      ++nacks;
    }
  }
  // Polls of 10 s: Nacks from the 20th second to the 120th.
  EXPECT_GE(nacks, 9u);
  EXPECT_LE(nacks, 11u);
}

TEST(WtpSarSettingsTest, Bounds) {
  const struct {
    long segment, window;
    size_t want_segment;
    unsigned want_window;
  } cases[] = {{0, 0, 1400, 3},
               {-5, -1, 1400, 3},
               {5000, 1000, kMaxSegmentSize, 255},
               {1, 1, kMinSegmentSize, 1},
               {600, 7, 600, 7}};
  for (const auto& c : cases) {
    const WtpSarSettings s = BoundWtpSarSettings(c.segment, c.window);
    EXPECT_EQ(s.segment_size, c.want_segment) << c.segment;
    EXPECT_EQ(s.window, c.want_window) << c.window;
  }
}

TEST(WspConnectPdu, HeadersAndLimits) {
  // No header text: the default User-Agent and Encoding-Version, 50 octets
  // of headers in a PDU of 68.
  const Bytes plain = BuildWspConnectPdu(kTid, nullptr, false);
  ASSERT_EQ(plain.size(), 68u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8),
            (Bytes{0x0A, 0x01, 0x23, 0x12, 0x01, 0x10, 0x0A, 50}));
  EXPECT_EQ(plain[18], 0xA9);
  EXPECT_EQ(BuildWspConnectPdu(kTid, nullptr, true)[0], 0x0B);

  // Header lines: Encoding-Version, then Accept, User-Agent, no default.
  const Bytes lines = BuildWspConnectPdu(
      kTid, "Accept: text/plain, application/vnd.wap.mms-message\r\nUser-Agent: UA\r\nHost: x\r\n",
      false);
  Bytes want{'E', 'n', 'c', 'o', 'd', 'i', 'n', 'g', '-', 'V',  'e',  'r',
             's', 'i', 'o', 'n', 0,   '1', '.', '3', 0,   0x80, 0x83, 0x80};
  const std::string mms = "application/vnd.wap.mms-message";
  want.insert(want.end(), mms.begin(), mms.end());
  want.insert(want.end(), {0, 0xA9, 'U', 'A', 0});
  EXPECT_EQ(Bytes(lines.begin() + 18, lines.end()), want);
  EXPECT_EQ(lines[7], want.size());

  // Header text that would overflow the 1024-octet buffer is cut whole.
  std::string huge;
  for (int i = 0; i < 40; ++i) huge += "User-Agent: " + std::string(60, 'a') + "\r\n";
  EXPECT_LE(BuildWspConnectPdu(kTid, huge.c_str(), false).size(), kConnectPduLimit);
}

TEST(WspConnectAnswerTest, SessionIdsAndRedirects) {
  auto read = [](Bytes r) { return ReadWspConnectAnswer(r); };
  WspConnectAnswer a = read({0x12, 0x81, 0x23, 0x02, 0x81, 0x00, 0x00, 0x00});
  EXPECT_EQ(a.kind, WspConnectAnswer::Kind::kConnectReply);
  EXPECT_EQ(a.session_id, (Bytes{0x81, 0x00}));
  // A session id that runs off the end is not taken.
  EXPECT_EQ(read({0x12, 0x81, 0x23, 0x02, 0x81, 0x82}).kind, WspConnectAnswer::Kind::kOther);
  // A session id of 60 continuation octets is cut to 51 octets.
  Bytes longer{0x12, 0x81, 0x23, 0x02};
  longer.insert(longer.end(), 60, 0x81);
  longer.push_back(0x01);
  a = read(longer);
  EXPECT_EQ(a.session_id.size(), kMaxSessionIdLength);

  // Redirect to 10.1.2.3 with port 9202 (bearer type present too), and
  // without a port; another address length is not a redirect.
  a = read({0x12, 0x81, 0x23, 0x03, 0x00, 0xC4, 0x00, 0x23, 0xF2, 10, 1, 2, 3});
  EXPECT_EQ(a.kind, WspConnectAnswer::Kind::kRedirect);
  EXPECT_EQ(a.port, 9202);
  EXPECT_EQ(a.address, htonl(0x0A010203));
  a = read({0x12, 0x81, 0x23, 0x03, 0x00, 0x04, 10, 1, 2, 3});
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(read({0x12, 0x81, 0x23, 0x03, 0x00, 0x10, 1, 2, 3, 4}).kind,
            WspConnectAnswer::Kind::kOther);
  EXPECT_EQ(read({0x12, 0x81, 0x23, 0x03, 0x00, 0x44, 0x23}).kind, WspConnectAnswer::Kind::kOther);

  // The Disconnect carries the session id through its final octet.
  const unsigned char session[] = {0x81, 0x00, 0x00};
  EXPECT_EQ(BuildWspDisconnectPdu(kTid, session),
            (Bytes{0x0A, 0x01, 0x23, 0x12, 0x05, 0x81, 0x00}));
}

TEST_F(WtpTransactionTest, ConnectFollowsRedirectsAndGivesUpAfterFive) {
  char gateway[22] = "10.0.0.1";
  unsigned char session[52] = {0xEE};
  link_.responder = [&](const Bytes& p) -> std::vector<Bytes> {
    if (WtpKind(p[0]) != kWtpInvoke) return {};
    const uint16_t tid = WtpTid(p);
    const uint8_t hi = static_cast<uint8_t>(0x80 | (tid >> 8)), lo = static_cast<uint8_t>(tid);
    return {Bytes{0x12, hi, lo, 0x03, 0x00, 0x44, 0x23, 0xF2, 10, 1, 2, 3}};
  };
  EXPECT_EQ(WtpConnect(link_, gateway, nullptr, session, nullptr), 0);
  EXPECT_EQ(session[0], 0);
  EXPECT_STREQ(gateway, "10.0.0.1");
  EXPECT_EQ(link_.port, 9202);

  // One redirect, then the answer on the new address's third try.
  link_.sent.clear();
  int invokes = 0;
  link_.responder = [&](const Bytes& p) -> std::vector<Bytes> {
    if (WtpKind(p[0]) != kWtpInvoke) return {};
    ++invokes;
    const uint16_t tid = WtpTid(p);
    const uint8_t hi = static_cast<uint8_t>(0x80 | (tid >> 8)), lo = static_cast<uint8_t>(tid);
    if (invokes == 1) return {Bytes{0x12, hi, lo, 0x03, 0x00, 0x04, 10, 1, 2, 3}};
    if (invokes == 4) return {Bytes{0x12, hi, lo, 0x02, 0x81, 0x00, 0x00, 0x00}};
    return {};
  };
  EXPECT_EQ(WtpConnect(link_, gateway, nullptr, session, nullptr), 1);
  EXPECT_STREQ(gateway, "10.1.2.3");
  EXPECT_EQ(link_.port, 9201);
  EXPECT_EQ(session[0], 0x81);
  EXPECT_EQ(session[1], 0x00);
  EXPECT_EQ(session[2], 0x00);
  std::vector<uint8_t> firsts;
  for (const Bytes& p : link_.sent) {
    if (WtpKind(p[0]) == kWtpInvoke) firsts.push_back(p[0]);
  }
  // The try counter starts again at the new address.
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0x0A, 0x0A, 0x0B, 0x0B}));
}

}  // namespace
}  // namespace varsk
