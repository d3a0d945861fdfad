#include "platform/trevane/cimd_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/trevane/cimd_session.h"

namespace trevane {
namespace {

std::map<int, std::string> Params(const std::vector<Parameter>& v) {
  std::map<int, std::string> m;
  for (const Parameter& p : v) m[p.code] = p.value;
  return m;
}

struct SubmitCase {
  const char* name;
  SubmitRequest in;
  std::map<int, std::string> want;
};

TEST(CimdMessageTest, SubmitParameters) {
  const SubmitCase cases[] = {
      {"plain text, numeric sender",
       {"+4470000", "+4471111", 0, 0, "", "Hi \xE2\x82\xAC", 0, false},
       {{kDestination, "+4471111"}, {kOriginator, "+4470000"}, {kUserData, "Hi _XXe"}}},
      {"alphanumeric sender cut to 11 characters, special characters counted once",
       {"\xC3\x84pfel_Gro\xC3\x9F-Handel", "123", 0, 0, "", "x", 0, false},
       {{kDestination, "123"}, {kAlphaOriginator, "_A\"pfel_--Gro_ss-"}, {kUserData, "x"}}},
      {"binary with UDH, 8-bit, pid and receipt",
       {"1", "2", 0x7F, 0xF5, "0605040B8423F0", "c0ffee", 0x02, true},
       {{kDestination, "2"},
        {kOriginator, "1"},
        {kDataCoding, "245"},
        {kUserDataHeader, "0605040B8423F0"},
        {kUserDataBinary, "C0FFEE"},
        {kProtocolId, "127"},
        {kStatusReportRequest, "14"}}},
      {"packed GSM text goes as text",
       {"", "2", 0, 0, "", "C8329BFD06", 0x40, true},
       {{kDestination, "2"}, {kUserData, "Hello"}, {kStatusReportRequest, "6"}}},
      {"UCS-2 text as hexadecimal octets",
       {"", "2", 0, 8, "", "\xD0\x96!", 0, false},
       {{kDestination, "2"}, {kDataCoding, "8"}, {kUserDataBinary, "04160021"}}},
  };
  for (const SubmitCase& c : cases) {
    std::vector<Parameter> out;
    std::string why;
    ASSERT_TRUE(BuildSubmitParams(c.in, out, why)) << c.name << ": " << why;
    EXPECT_EQ(Params(out), c.want) << c.name;
  }
}

TEST(CimdMessageTest, SubmitRefusesWhatCannotBeCoded) {
  const std::string too_long(2 * kMaxUserDataOctets + 2, 'A');
  const SubmitRequest bad[] = {
      {"1", "", 0, 0, "", "text", 0, false},     // no recipient
      {"1", "2", 0, 4, "", "not hex", 0, true},  // binary not hex
      {"1", "2", 0, 4, "05000", "00", 0, true},  // odd UDH
      {"1", "2", 0, 4, "", too_long, 0, true},
  };
  for (const SubmitRequest& m : bad) {
    std::vector<Parameter> out;
    std::string why;
    EXPECT_FALSE(BuildSubmitParams(m, out, why)) << m.data.substr(0, 10);
    EXPECT_FALSE(why.empty());
  }
  // Control characters never reach the packet.
  std::vector<Parameter> out;
  std::string why;
  ASSERT_TRUE(BuildSubmitParams({"1\t2",
                                 "3\x03"
                                 "4",
                                 0, 0, "", "x", 0, false},
                                out, why));
  EXPECT_EQ(Params(out)[kDestination], "34");
  EXPECT_EQ(Params(out)[kOriginator], "12");
}

TEST(CimdMessageTest, StatusCodesToReceiptFlags) {
  const std::pair<int, int> cases[] = {
      {kDeliverySuccessful, 0x0C},
      {kInProcess, 0x14},
      {kNoResponse, 0x14},
      {kValidityExpired, 0x24},
      {kDeliveryFailed, 0x24},
      {kLastNoResponse, 0x24},
      {kCancelled, 0x24},
      {kDeleted, 0x24},
      {kDeletedByCancel, 0x24},
      {0, 0x14},
      {77, 0x14},
  };
  for (auto [code, flags] : cases) EXPECT_EQ(ReceiptFlags(code), flags) << code;
}

Packet Parse(int op, const std::vector<Parameter>& params) {
  Packet p;
  EXPECT_EQ(ParsePacket(BuildPacket(op, 2, params), p), ParseResult::kOk);
  return p;
}

TEST(CimdMessageTest, StatusReportAndReceiptText) {
  StatusReport r;
  EXPECT_FALSE(DecodeStatusReport(Parse(kDeliverStatusReport, {{kStatusCode, "4"}}), r));
  EXPECT_FALSE(DecodeStatusReport(Parse(kDeliverStatusReport, {{kTimestamp, "240102030405"}}), r));
  ASSERT_TRUE(DecodeStatusReport(Parse(kDeliverStatusReport, {{kDestination, "+4471111"},
                                                              {kTimestamp, "240102030405"},
                                                              {kStatusCode, "3"},
                                                              {kStatusErrorCode, "11"},
                                                              {kDischargeTime, "240102040506"}}),
                                 r));
  EXPECT_EQ(r.flags, 0x24);
  EXPECT_EQ(ReceiptKey(r.timestamp, r.recipient), "240102030405-4471111");
  EXPECT_EQ(FormatReceiptText("0000ABCD", r),
            "id:0000ABCD sub:001 dlvrd:000 submit date:2401020304 done date:2401020405 "
            "stat:UNDELIV err:011 text:");
  r.status_code = kDeliverySuccessful;
  r.flags = ReceiptFlags(r.status_code);
  r.error_code = 0;
  r.discharge.clear();
  EXPECT_EQ(FormatReceiptText("X", r),
            "id:X sub:001 dlvrd:001 submit date:2401020304 done date:2401020304 stat:DELIVRD "
            "err:000 text:");
}

// What the receive callback got.
struct Got {
  int calls = 0;
  std::string link, sender, recipient, udh, message;
  int pid = -1, dcs = -1, binary = -1;
};
Got g_got;
int Record(const char* link, const char* sender, const char* recipient, int pid, int dcs,
           const char* udh, const char* message, int binary) {
  g_got = Got{g_got.calls + 1, link, sender, recipient, udh, message, pid, dcs, binary};
  return 1;
}

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_got = Got{}; }
  std::optional<Packet> Answer(const std::string& frame,
                               CIMDReceiveMessageCallbackFn cb = &Record) {
    Packet p;
    const ParseResult r = ParsePacket(frame, p);
    auto lookup = [](std::string_view key, std::string& id, std::string& sender,
                     std::string& recipient) {
      if (key != "240102030405-4471111") return false;
      id = "0000ABCD";
      sender = "4470000";
      recipient = "4471111";
      return true;
    };
    auto a = AnswerRequest("CIMD - smsc:9971", p, r, lookup, cb);
    if (!a) return std::nullopt;
    Packet out;
    EXPECT_EQ(ParsePacket(*a, out), ParseResult::kOk);
    EXPECT_EQ(out.number, p.number);
    return out;
  }
};

TEST_F(AnswerTest, DeliverMessageReachesTheCallback) {
  auto a = Answer(BuildPacket(kDeliverMessage, 4,
                              {{kDestination, "12345"},
                               {kAlphaOriginator, "Shop_--1"},
                               {kDataCoding, "4"},
                               {kProtocolId, "65"},
                               {kUserDataHeader, "050003a10201"},
                               {kUserDataBinary, "0102ff"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->operation, kDeliverMessage + kResponseOffset);
  EXPECT_EQ(a->Find(kErrorCode), nullptr);
  EXPECT_EQ(g_got.calls, 1);
  EXPECT_EQ(g_got.link, "CIMD - smsc:9971");
  EXPECT_EQ(g_got.sender, "Shop_1");
  EXPECT_EQ(g_got.recipient, "12345");
  EXPECT_EQ(g_got.pid, 65);
  EXPECT_EQ(g_got.dcs, 4);
  EXPECT_EQ(g_got.udh, "050003A10201");
  EXPECT_EQ(g_got.message, "0102FF");
  EXPECT_EQ(g_got.binary, 1);

  a = Answer(BuildPacket(kDeliverMessage, 6,
                         {{kOriginator, "+4470000"}, {kUserData, "_a\"bc _XXe"}}, false));
  ASSERT_TRUE(a);
  EXPECT_EQ(g_got.sender, "+4470000");
  EXPECT_EQ(g_got.message,
            "\xC3\xA4"
            "bc \xE2\x82\xAC");
  EXPECT_EQ(g_got.binary, 0);
}

TEST_F(AnswerTest, StatusReportBecomesReceiptForOurMessage) {
  auto a = Answer(
      BuildPacket(kDeliverStatusReport, 8,
                  {{kDestination, "+4471111"}, {kTimestamp, "240102030405"}, {kStatusCode, "4"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->operation, kDeliverStatusReport + kResponseOffset);
  EXPECT_EQ(g_got.calls, 1);
  // From the handset back to the message's sender, under our id.
  EXPECT_EQ(g_got.sender, "4471111");
  EXPECT_EQ(g_got.recipient, "4470000");
  EXPECT_EQ(g_got.message.rfind("id:0000ABCD sub:001 dlvrd:001 ", 0), 0u) << g_got.message;
  EXPECT_NE(g_got.message.find(" stat:DELIVRD "), std::string::npos);

  // Unknown to the store: the SMSC's reference stands as the id.
  a = Answer(
      BuildPacket(kDeliverStatusReport, 10,
                  {{kDestination, "999"}, {kTimestamp, "240102030406"}, {kStatusCode, "2"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(g_got.sender, "999");
  EXPECT_EQ(g_got.message.rfind("id:240102030406-999 ", 0), 0u) << g_got.message;
  EXPECT_NE(g_got.message.find(" stat:EXPIRED "), std::string::npos);
}

TEST_F(AnswerTest, RefusalsAndOtherRequests) {
  const std::string bad_checksum = BuildPacket(kAlive, 12, {}, false);
  struct Case {
    std::string frame;
    int operation;
    long error;  // -1: none
    CIMDReceiveMessageCallbackFn cb;
  } cases[] = {
      {BuildPacket(kAlive, 12, {}), kAlive + kResponseOffset, -1, &Record},
      {bad_checksum.substr(0, bad_checksum.size() - 1) + "00\x03", kNack, -1, &Record},
      {BuildPacket(kLogout, 14, {}), kGeneralError, kErrorUnexpectedOperation, &Record},
      {std::string("\x02"
                   "20:016\t033\t\x03"),
       kGeneralError, kErrorSyntax, &Record},
      {BuildPacket(kDeliverMessage, 18, {{kUserDataBinary, "xyz"}}), 70, kErrorSyntax, &Record},
      {BuildPacket(kDeliverStatusReport, 20, {{kStatusCode, "4"}}), 73, kErrorSyntax, &Record},
      {BuildPacket(kDeliverMessage, 22, {{kUserData, "a"}}), 70, kErrorOperationFailed, nullptr},
  };
  for (const Case& c : cases) {
    auto a = Answer(c.frame, c.cb);
    ASSERT_TRUE(a) << c.frame;
    EXPECT_EQ(a->operation, c.operation) << c.frame;
    EXPECT_EQ(a->Number(kErrorCode, -1), c.error) << c.frame;
  }
  EXPECT_EQ(g_got.calls, 0);
  EXPECT_FALSE(Answer("\x02garbage\x03"));
}

}  // namespace
}  // namespace trevane
