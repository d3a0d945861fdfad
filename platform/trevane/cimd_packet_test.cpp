#include "platform/trevane/cimd_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace trevane {
namespace {

const std::string kStxS(1, kStx);
const std::string kEtxS(1, kEtx);

std::string Frame(const std::string& inner) {
  return kStxS + inner + kEtxS;
}

TEST(CimdPacketTest, BuildsLoginAndAliveWithByteSumChecksum) {
  // Checksums worked out by hand: the byte sum from STX to the last TAB.
  EXPECT_EQ(BuildPacket(kLogin, 1, {{kUserIdentity, "user"}, {kPassword, "secret"}}),
            Frame("01:001\t010:user\t011:secret\t25"));
  EXPECT_EQ(BuildPacket(kAlive, 3, {}), Frame("40:003\t3C"));
  EXPECT_EQ(BuildPacket(kAlive, 3, {}, false), Frame("40:003\t"));
}

TEST(CimdPacketTest, ParsesWhatItBuildsWithAndWithoutChecksum) {
  const std::vector<Parameter> params = {
      {kDestination, "+358401234"}, {kUserData, ""}, {kErrorText, "a:b c"}};
  for (bool checksum : {true, false}) {
    Packet p;
    ASSERT_EQ(ParsePacket(BuildPacket(kSubmit, 255, params, checksum), p), ParseResult::kOk);
    EXPECT_EQ(p.operation, kSubmit);
    EXPECT_EQ(p.number, 255);
    EXPECT_EQ(p.has_checksum, checksum);
    ASSERT_EQ(p.params.size(), 3u);
    EXPECT_EQ(*p.Find(kDestination), "+358401234");
    EXPECT_EQ(*p.Find(kUserData), "");
    EXPECT_EQ(*p.Find(kErrorText), "a:b c");
    EXPECT_EQ(p.Find(kTimestamp), nullptr);
  }
}

TEST(CimdPacketTest, ChecksumIsCheckedInEitherCase) {
  Packet p;
  EXPECT_EQ(ParsePacket(Frame("40:003\t3c"), p), ParseResult::kOk);
  EXPECT_EQ(ParsePacket(Frame("40:003\t3D"), p), ParseResult::kChecksum);
  // The header survives, so that the refusal can name the packet.
  EXPECT_EQ(p.operation, kAlive);
  EXPECT_EQ(p.number, 3);
}

TEST(CimdPacketTest, RefusesMalformedFrames) {
  const std::string too_many = [] {
    std::string s = "03:001\t";
    for (size_t i = 0; i <= kMaxParameters; ++i) s += "033:x\t";
    return s;
  }();
  for (const std::string& inner : {
           std::string(""),                   // nothing
           std::string("1:001\t"),            // one-digit operation
           std::string("01:01\t"),            // two-digit number
           std::string("01-001\t"),           // no colon
           std::string("01:001"),             // no TAB after the header
           std::string("0a:001\t"),           // not digits
           std::string("01:001\t10:x\t"),     // two-digit parameter code
           std::string("01:001\t010x\t"),     // no colon in the parameter
           std::string("01:001\t\t"),         // empty parameter
           std::string("01:001\t010:a\tZZ"),  // tail that is neither
           too_many,
       }) {
    Packet p;
    EXPECT_EQ(ParsePacket(Frame(inner), p), ParseResult::kFormat) << inner;
  }
  Packet p;
  EXPECT_EQ(ParsePacket("01:001\t", p), ParseResult::kFormat);  // no STX/ETX
}

TEST(CimdPacketTest, NumberReadsOnlyDecimalValues) {
  Packet p;
  ASSERT_EQ(ParsePacket(Frame("23:002\t061:4\t062:x\t063:\t"), p), ParseResult::kOk);
  EXPECT_EQ(p.Number(kStatusCode, -1), 4);
  EXPECT_EQ(p.Number(kStatusErrorCode, -1), -1);
  EXPECT_EQ(p.Number(kDischargeTime, -1), -1);
  EXPECT_EQ(p.Number(kTimestamp, -1), -1);
}

TEST(CimdPacketTest, ReaderCutsFramesOutOfNoiseAndSplitReads) {
  FrameReader r;
  const std::string a = BuildPacket(kAlive, 1, {});
  const std::string b = BuildPacket(kDeliverMessage, 2, {{kUserData, "hi"}});
  const std::string stream = "noise" + a + "\r\n" + b;
  // Fed one byte at a time, the same two frames come out.
  std::vector<std::string> got;
  for (char c : stream) {
    r.Append(std::string_view(&c, 1));
    while (auto f = r.Next()) got.push_back(*f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(CimdPacketTest, ReaderDropsCutShortAndOversizedFrames) {
  FrameReader r;
  const std::string good = BuildPacket(kAlive, 5, {});
  // A frame broken by a new STX, then one that never ends in time.
  r.Append(kStxS + "20:002\t033:abc" + good);
  auto f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, good);
  EXPECT_EQ(r.dropped(), 1u);

  r.Append(kStxS + std::string(kMaxPacketBytes + 10, 'x'));
  EXPECT_FALSE(r.Next());
  EXPECT_LE(r.buffered(), kMaxPacketBytes);
  r.Append(std::string(100, 'y') + kEtxS + good);  // the rest of the long one
  f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, good);
  EXPECT_EQ(r.dropped(), 2u);
}

}  // namespace
}  // namespace trevane
