// Operation fields: what a submit becomes, what a delivery gives, answers.
#include "platform/mirrow/ucp_codec.h"

#include <gtest/gtest.h>

namespace mirrow {
namespace {

TEST(UcpCodec, AlphanumericAddressesPackAsSeptets) {
  // The well-known example: "ALPHA@NUM" as 16 semi-octets of packed septets.
  EXPECT_EQ(EncodeAlphanumericAddress("ALPHA@NUM"), "10412614190438AB4D");
  EXPECT_EQ(DecodeAlphanumericAddress("10412614190438AB4D"), "ALPHA@NUM");
  // Cut to 11 characters.
  EXPECT_EQ(DecodeAlphanumericAddress(*EncodeAlphanumericAddress("Tirzel Gateway")), "Tirzel Gate");
  for (const char* bad : {"", "10", "1041", "FF4126", "10412614190438AB4", "zz412614"}) {
    EXPECT_FALSE(DecodeAlphanumericAddress(bad)) << bad;
  }
}

TEST(UcpCodec, NumericAddressesAreDigitsOnly) {
  EXPECT_EQ(NumericAddress("+447700900001"), "447700900001");
  EXPECT_EQ(NumericAddress("0612345678"), "0612345678");
  for (const char* bad : {"", "+", "12/34", "12 34", "1234567890123456789", "44\x03", "++44"}) {
    EXPECT_FALSE(NumericAddress(bad)) << bad;
  }
}

struct SubmitCase {
  const char* name;
  SubmitRequest request;
  const char* mt;
  const char* nb;
  const char* msg;
  const char* xser;
  const char* oadc;
  const char* otoa;
  const char* nrq;
  const char* nt;
  const char* rpid;
};

TEST(UcpCodec, SubmitFieldsFollowTheMessage) {
  const SubmitCase cases[] = {
      // Text: each character's IRA code, Latin-1 above it, 0x80 for the
      // euro; a Greek capital has none.
      {"text", {"4470000", "447700900001", 0, 0, "", "A@{\xC2\xA3\xE2\x82\xAC\xCE\x94", 0,
                false},
       "3", "", "41407BA3802D", "", "4470000", "", "", "", ""},
      {"international sender", {"+4470000", "447700900001", 0, 0, "", "x", 0, false},
       "3", "", "78", "", "4470000", "1139", "", "", ""},
      {"alphanumeric sender", {"ALPHA@NUM", "447700900001", 0, 0, "", "x", 0, false},
       "3", "", "78", "", "10412614190438AB4D", "5039", "", "", ""},
      {"no sender", {"", "447700900001", 0, 0, "", "x", 0, false},
       "3", "", "78", "", "", "", "", "", ""},
      {"receipt", {"", "447700900001", 0x40, 0, "", "x", 0x02, false},
       "3", "", "78", "", "", "", "1", "3", "0064"},
      {"non-delivery receipt", {"", "447700900001", 0, 0, "", "x", 0x40, false},
       "3", "", "78", "", "", "", "1", "2", ""},
      {"flash text keeps its DCS", {"", "447700900001", 0, 0x10, "", "x", 0, false},
       "3", "", "78", "020110", "", "", "", "", ""},
      {"binary with UDH", {"", "447700900001", 0, 0xF5, "0605040B8423F0", "c0ffee", 0, true},
       "4", "24", "C0FFEE", "01070605040B8423F00201F5", "", "", "", "", ""},
      // Packed septets after a 6-octet UDH ("hi" with one fill bit) go out
      // as text with the UDH in XSer.
      {"GSM segment", {"", "447700900001", 0, 0, "050003AB0201", "D069", 0, true},
       "3", "", "6869", "0106050003AB0201", "", "", "", "", ""},
      {"UCS-2 text", {"", "447700900001", 0, 8, "", "\xD0\x96", 0, false},
       "4", "16", "0416", "020108", "", "", "", "", ""},
  };
  for (const SubmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> f;
    std::string why;
    ASSERT_TRUE(BuildSubmitFields(c.request, f, why)) << why;
    ASSERT_EQ(f.size(), size_t{kField50Count});
    EXPECT_EQ(f[kAdC], "447700900001");
    EXPECT_EQ(f[kMT], c.mt);
    EXPECT_EQ(f[kNB], c.nb);
    EXPECT_EQ(f[kMsg], c.msg);
    EXPECT_EQ(f[kXSer], c.xser);
    EXPECT_EQ(f[kOAdC], c.oadc);
    EXPECT_EQ(f[kOTOA], c.otoa);
    EXPECT_EQ(f[kNRq], c.nrq);
    EXPECT_EQ(f[kNT], c.nt);
    EXPECT_EQ(f[kRPID], c.rpid);
    for (const std::string& v : f) EXPECT_TRUE(IsFieldSafe(v)) << v;
  }
}

TEST(UcpCodec, SubmitRefusesWhatCannotBeFramed) {
  const std::string long_text(kMaxTextSeptets + 1, 'a');
  const std::string long_binary(2 * (kMaxUserDataOctets + 1), '0');
  const SubmitRequest bad[] = {
      {"", "44/77", 0, 0, "", "x", 0, false},
      {"", "", 0, 0, "", "x", 0, false},
      {"", "44\x03", 0, 0, "", "x", 0, false},
      {"", "44", 0, 0, "05000", "x", 0, true},     // UDH not whole octets
      {"", "44", 0, 0xF5, "", "C0FG", 0, true},    // data not hexadecimal
      {"", "44", 0, 0, "", long_text, 0, false},
      {"", "44", 0, 0xF5, "", long_binary, 0, true},
      {"", "44", 300, 0, "", "x", 0, false},
  };
  for (const SubmitRequest& r : bad) {
    std::vector<std::string> f;
    std::string why;
    EXPECT_FALSE(BuildSubmitFields(r, f, why)) << r.recipient << " " << r.data.substr(0, 8);
    EXPECT_FALSE(why.empty());
  }
  // A text with separators and control characters travels hex-encoded.
  std::vector<std::string> f;
  std::string why;
  ASSERT_TRUE(BuildSubmitFields({"", "44", 0, 0, "", "a/b\x03", 0, false}, f, why));
  EXPECT_EQ(f[kMsg].substr(0, 6), "612F62");
}

std::vector<std::string> Delivery() {
  std::vector<std::string> f(kField50Count);
  f[kAdC] = "4470000";
  f[kOAdC] = "447700900001";
  f[kMT] = "3";
  f[kMsg] = "48656C6C6F";
  return f;
}

TEST(UcpCodec, DeliveriesGiveTheMessage) {
  Frame frame;
  frame.ot = kOtDeliver;
  frame.fields = Delivery();
  ReceivedMessage m;
  std::string why;
  ASSERT_TRUE(ParseDelivery(frame, m, why)) << why;
  EXPECT_EQ(m.sender, "447700900001");
  EXPECT_EQ(m.recipient, "4470000");
  EXPECT_EQ(m.message, "Hello");
  EXPECT_FALSE(m.binary);
  EXPECT_EQ(m.flags, 0);

  frame.fields[kOAdC] = "10412614190438AB4D";
  frame.fields[kOTOA] = "5039";
  frame.fields[kMT] = "4";
  frame.fields[kNB] = "16";
  frame.fields[kMsg] = "C0FFEE";
  frame.fields[kXSer] = "010706050415820000" "0201F5";
  frame.fields[kRPID] = "0127";
  ASSERT_TRUE(ParseDelivery(frame, m, why)) << why;
  EXPECT_EQ(m.sender, "ALPHA@NUM");
  EXPECT_EQ(m.message, "C0FF");  // NB counts 16 bits
  EXPECT_TRUE(m.binary);
  EXPECT_EQ(m.udh_hex, "06050415820000");  // length octet and element
  EXPECT_EQ(m.dcs, 0xF5);
  EXPECT_EQ(m.pid, 127);
}

TEST(UcpCodec, NotificationsMapTheStatusAndGiveTheStoreKeys) {
  struct Case {
    const char* dst;
    int flags;
  };
  for (const Case c : {Case{"0", 0x0C}, Case{"1", 0x14}, Case{"2", 0x24}}) {
    Frame frame;
    frame.ot = kOtNotification;
    frame.fields = Delivery();
    frame.fields[kSCTS] = "010124120001";
    frame.fields[kDst] = c.dst;
    ReceivedMessage m;
    std::string why;
    ASSERT_TRUE(ParseDelivery(frame, m, why)) << why;
    EXPECT_EQ(m.flags, c.flags);
    EXPECT_EQ(m.receipt_keys,
              (std::vector<std::string>{"447700900001:010124120001", "4470000:010124120001"}));
  }
  // The key of the submit is made from the recipient and the acknowledgement.
  EXPECT_EQ(ReceiptKey("447700900001", "447700900001:010124120001"), "447700900001:010124120001");
  EXPECT_EQ(ReceiptKey("447700900001", "010124120001"), "447700900001:010124120001");
  EXPECT_EQ(ReceiptKey("447700900001", "Message accepted"), "");
}

TEST(UcpCodec, MalformedDeliveriesAreRefused) {
  struct Case {
    const char* what;
    size_t field;
    const char* value;
    int ot;
  };
  const Case cases[] = {
      {"odd hex", kMsg, "486", kOtDeliver},
      {"bad hex", kMsg, "4G", kOtDeliver},
      {"unknown MT", kMT, "9", kOtDeliver},
      {"NB beyond TMsg", kNB, "99", kOtDeliver},
      {"RPID too big", kRPID, "0999", kOtDeliver},
      {"RPID not a number", kRPID, "01x7", kOtDeliver},
      {"XSer cut short", kXSer, "0106050415", kOtDeliver},
      {"XSer length only", kXSer, "01", kOtDeliver},
      {"DCS of two octets", kXSer, "02020000", kOtDeliver},
      {"control character", kAdC, "44\x01", kOtDeliver},
      {"address too long", kOAdC, "123456789012345678901234567890123", kOtDeliver},
      {"bad alphanumeric", kOTOA, "5039", kOtDeliver},
      {"no status", kDst, "", kOtNotification},
      {"unknown status", kDst, "7", kOtNotification},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame frame;
    frame.ot = c.ot;
    frame.fields = Delivery();
    frame.fields[kSCTS] = "010124120001";
    frame.fields[kDst] = "0";
    if (c.field == kMT) frame.fields[kMsg] = "48";
    if (c.field == kNB) {
      frame.fields[kMT] = "4";
      frame.fields[kMsg] = "C0FF";
    }
    frame.fields[c.field] = c.value;
    ReceivedMessage m;
    std::string why;
    EXPECT_FALSE(ParseDelivery(frame, m, why));
  }
  Frame frame;
  frame.ot = kOtDeliver;
  frame.fields.assign(kMinDeliveryFields - 1, "");
  ReceivedMessage m;
  std::string why;
  EXPECT_FALSE(ParseDelivery(frame, m, why));
}

TEST(UcpCodec, AnswersGiveAckOrErrorCode) {
  struct Case {
    int ot;
    std::vector<std::string> fields;
    bool parsed;
    bool ack;
    int ec;
    const char* sm;
  };
  const Case cases[] = {
      {51, {"A", "", "447700900001:010124120001"}, true, true, 0, "447700900001:010124120001"},
      {60, {"A", "ok"}, true, true, 0, "ok"},
      {51, {"N", "24", "too long"}, true, false, 24, "too long"},
      {60, {"N", "07", ""}, true, false, 7, ""},
      {51, {"N", "x", ""}, true, false, -1, ""},
      {51, {"N", "00", ""}, true, false, -1, ""},
      {51, {"N"}, true, false, -1, ""},
      {51, {"Q", "", ""}, false, false, 0, ""},
      {51, {}, false, false, 0, ""},
  };
  for (const Case& c : cases) {
    Frame f;
    f.kind = 'R';
    f.ot = c.ot;
    f.fields = c.fields;
    Answer a;
    ASSERT_EQ(ParseAnswer(f, a), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(a.ack, c.ack);
    EXPECT_EQ(a.ec, c.ec);
    EXPECT_EQ(a.sm, c.sm);
  }
  EXPECT_EQ(NackFields(52, 2), (std::vector<std::string>{"N", "02", ""}));
  EXPECT_EQ(AckFields(52), (std::vector<std::string>{"A", "", ""}));
  EXPECT_EQ(AckFields(31), (std::vector<std::string>{"A", ""}));
}

TEST(UcpCodec, LoginAndAlertFields) {
  std::vector<std::string> f;
  ASSERT_TRUE(BuildLoginFields("4470000", "pw/1", f));
  EXPECT_EQ(f, (std::vector<std::string>{"4470000", "6", "5", "1", "70772F31", "", "0100", "", "",
                                         "", "", ""}));
  EXPECT_FALSE(BuildLoginFields("user/x", "pw", f));
  EXPECT_FALSE(BuildLoginFields("user\r", "pw", f));
  EXPECT_EQ(BuildAlertFields("4470000"), (std::vector<std::string>{"4470000", "0539"}));
  EXPECT_EQ(BuildAlertFields("gw/user"), (std::vector<std::string>{"", "0539"}));
}

}  // namespace
}  // namespace mirrow
