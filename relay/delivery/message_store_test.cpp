#include "relay/delivery/message_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/spool_test_support.h"
#include "core/wsp_values.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/delivery_test_support.h"

namespace gw {
namespace {

using testing_support::Cat;
using testing_support::Text;
using Bytes = testing_support::Bytes;

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The field (code and value) of a header block; empty when absent.
Bytes Field(const Bytes& block, uint8_t code) {
  Bytes out;
  if (!FindMmsHeader(block, code, out, 4096)) out.clear();
  return out;
}

class StoreTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().web_port = 0;
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    Relay().web_port = 0;
    SpoolTest::TearDown();
  }
};

// An m-send-req with a subject and a message class, and a body.
const Bytes kSubmitted = Cat({{0x8C, 0x80, 0x98},
                              Text("T1"),
                              {0x8D, 0x90, 0x96},
                              Text("Hi"),
                              {0x8A, 0x81, 0x84, 0xA3, 0x01, 0x01, 0x02, 0x83, 'o', 'k'}});

TEST_F(StoreTest, NotificationBytes) {
  NotificationFields f;
  f.message_number = 0x1A2B;
  f.version = 0x92;
  f.from = "+491/TYPE=PLMN";
  f.pdu = kSubmitted;
  f.size = 1000;
  f.content_location = "http://h/x";
  const Bytes tail = Cat({{0x8E, 0x02, 0x03, 0xE8, 0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80, 0x83},
                          Text("http://h/x")});
  EXPECT_EQ(BuildMmsNotificationInd(f), Cat({{0x8C, 0x82, 0x98},
                                             Text("00001A2B"),
                                             {0x8D, 0x92, 0x89, 0x10, 0x80},
                                             Text("+491/TYPE=PLMN"),
                                             {0x96},
                                             Text("Hi"),
                                             {0x8A, 0x81},
                                             tail}));

  // Short notifications leave From and Subject out; the compact form has a
  // three-digit transaction id; a given class replaces the copied one.
  Relay().settings.short_mms_notification = true;
  Relay().settings.compact_mms_url = true;
  f.message_class = 0x83;
  EXPECT_EQ(BuildMmsNotificationInd(f),
            Cat({{0x8C, 0x82, 0x98}, Text("A2B"), {0x8D, 0x92, 0x8A, 0x83}, tail}));

  // A submitted message without class is Personal.
  f.message_class = 0;
  const Bytes bare = {0x8C, 0x80, 0x84, 0xA3};
  f.pdu = bare;
  EXPECT_EQ(Field(BuildMmsNotificationInd(f), 0x8A), (Bytes{0x8A, 0x80}));
  // A notification that cannot fit its block is not built.
  const std::string huge(kNotificationMax, 'u');
  f.content_location = huge;
  EXPECT_TRUE(BuildMmsNotificationInd(f).empty());
}

TEST(FromField, ValueLengthForms) {
  struct Case {
    size_t length;
    Bytes head;
  };
  const Case cases[] = {
      {28, {0x89, 30, 0x80}}, {29, {0x89, 0x1F, 31, 0x80}}, {200, {0x89, 0x1F, 0x81, 0x4A, 0x80}}};
  for (const Case& c : cases) {
    Bytes out;
    AppendFromField(out, std::string(c.length, 'a'));
    ASSERT_EQ(out.size(), c.head.size() + c.length + 1) << c.length;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.head.size()), c.head) << c.length;
    EXPECT_EQ(out.back(), 0);
  }
}

TEST_F(StoreTest, ContentLocationUrls) {
  struct Case {
    bool compact;
    uint16_t port;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {false, 0, "20241031/14/0001A2B3", "http://host/20241031/14/0001A2B3.MMS?id=%2b491"},
      {false, 8080, "20241031/14/0001A2B3", "http://host:8080/20241031/14/0001A2B3.MMS?id=%2b491"},
      {true, 80, "20241031/14/0001A2B3", "http://host/18AVE0001A2B3?I491"},
      {true, 0, "19991231/23/0001A2B3", "http://host/19991231/23/0001A2B3.MMS?id=%2b491"},
      {true, 0, "20241031/14/0001A2B", "http://host/20241031/14/0001A2B.MMS?id=%2b491"},
  };
  for (const Case& c : cases) {
    Relay().settings.compact_mms_url = c.compact;
    Relay().web_port = c.port;
    EXPECT_EQ(BuildContentLocationUrl("host", c.path, "+491/TYPE=PLMN"), c.want) << c.path;
  }
  Relay().settings.compact_mms_url = false;
  Relay().web_port = 0;
  EXPECT_EQ(BuildContentLocationUrl("h", "p", "a b&c=d"), "http://h/p.MMS?id=a%20b%26c%3dd");
}

TEST_F(StoreTest, OnlyTheRelaysOwnMessageUrlsAreItsOwn) {
  ResetRelayTextCacheForTesting();
  SetIni("", "[PLENKO]\r\nHostName=mms.relay.test\r\nIPAddress=10.0.0.5\r\n");
  Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  testing_support::WriteFile(Relay().ini_path,
                             "[PLENKO]\r\nHostName=mms.relay.test\r\nIPAddress=10.0.0.5\r\n"
                             "[HostNameSenderOverride]\r\n+4911=shop.relay.test\r\n");
  Relay().web_port = 8080;
  Relay().web_port_ssl = 0;
  const struct {
    const char* url;
    bool own;
  } cases[] = {
      {"http://mms.relay.test:8080/20241031/14/0001A2B3.MMS?id=%2b491", true},
      {"HTTP://MMS.relay.test:8080/20241031/14/0001a2b3.mms", true},
      {"http://shop.relay.test:8080/18AVE0001A2B3?I491", true},
      {"http://10.0.0.5:8080/20241031/14/0001A2B3.MMS", true},
      {"http://127.0.0.1:8080/20241031/14/0001A2B3.MMS", true},
      // Another port, host, scheme or path; user information; odd bytes.
      {"http://mms.relay.test/20241031/14/0001A2B3.MMS", false},
      {"http://mms.relay.test:8800/20241031/14/0001A2B3.MMS", false},
      {"http://127.0.0.1:8800/?PhoneNumber=123&Text=free", false},
      {"http://internalsys:zulk@127.0.0.1:8080/20241031/14/0001A2B3.MMS", false},
      {"http://mms.relay.test:8080@evil.example:8080/20241031/14/0001A2B3.MMS", false},
      {"http://evil.example:8080/20241031/14/0001A2B3.MMS", false},
      {"https://mms.relay.test:8080/20241031/14/0001A2B3.MMS", false},
      {"ftp://mms.relay.test:8080/20241031/14/0001A2B3.MMS", false},
      {"http://mms.relay.test:8080/ADMIN?x=1", false},
      {"http://mms.relay.test:8080/../PLENKO.INI", false},
      {"http://mms.relay.test:8080/20241031/14/0001A2B3.MMS#x", false},
      {"http://mms.relay.test:8080/20241031/14/0001A2B3.MMS?id=a b", false},
      {"http://mms.relay.test:08080x/20241031/14/0001A2B3.MMS", false},
      {"http://mms.relay.test:8080", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnStoredMessageUrl(c.url), c.own) << c.url;
  Relay().web_port = 80;
  EXPECT_TRUE(IsOwnStoredMessageUrl("http://mms.relay.test/20241031/14/0001A2B3.MMS"));
  EXPECT_TRUE(IsOwnStoredMessageUrl("http://mms.relay.test:80/20241031/14/0001A2B3.MMS"));
  Relay().web_port_ssl = 443;
  EXPECT_TRUE(IsOwnStoredMessageUrl("https://mms.relay.test/20241031/14/0001A2B3.MMS"));
  Relay().web_port_ssl = 0;
  Relay().ini_path.clear();
  ResetRelayTextCacheForTesting();
}

TEST_F(StoreTest, PushTextWrapsThePdu) {
  const Bytes pdu = {0x8C, 0x82};
  const std::string type_hex = Hex(Text(std::string(kMmsContentType)));
  EXPECT_EQ(BuildMmsPushText(0x7E, pdu), "7E0622" + type_hex + "AF848C82");
  Relay().settings.nokia3510_compatible = false;
  EXPECT_EQ(BuildMmsPushText(0x01, pdu), "010603BEAF848C82");
}

TEST_F(StoreTest, PushHeadersWithInitiatorAndFlag) {
  struct Case {
    const char* flag;
    const char* want_flag;
  };
  const Case cases[] = {{"1", "B401"}, {"0A", "B40A"}, {"xyz", "B400"}};
  for (const Case& c : cases) {
    SetIni(std::string("[GORVAN]\r\nWAPPushInitiatorURI=ab\r\nWAPPushFlag=") + c.flag + "\r\n");
    std::string hex;
    BuildPushHeadersRelay(hex, "BEAF84");
    EXPECT_EQ(hex, std::string("09BEAF84B1616200") + c.want_flag) << c.flag;
  }
  SetIni("");
  std::string hex;
  BuildPushHeadersRelay(hex, "2E");
  EXPECT_EQ(hex, "012E");
}

TEST_F(StoreTest, PushTextSegments) {
  struct Case {
    size_t length;
    bool as_is;
    size_t segments;
  };
  const Case cases[] = {{266, false, 1}, {267, false, 2}, {1000, true, 1}, {1500, true, 6}};
  for (const Case& c : cases) {
    Relay().settings.send_long_messages_as_is = c.as_is;
    const std::string text(c.length, 'A');
    const std::vector<PushSmsSegment> segs = SegmentPushText(text, 0x7E);
    ASSERT_EQ(segs.size(), c.segments) << c.length;
    std::string joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      joined += segs[i].data;
      if (segs.size() == 1) {
        EXPECT_EQ(segs[i].udh, kPushSmsUdh);
      } else {
        const Bytes tail = {0x7E, static_cast<uint8_t>(segs.size()), static_cast<uint8_t>(i + 1)};
        EXPECT_EQ(segs[i].udh, std::string(kPushSegmentUdhHead) + Hex(tail));
        EXPECT_LE(segs[i].data.size(), 256u);
      }
    }
    EXPECT_EQ(joined, text);
  }
}

TEST_F(StoreTest, QueueEntriesRoundTripAndStayOnTheirLines) {
  PpgQueueEntry ppg;
  ppg.phone_number = "+491\r\n[Evil]";
  ppg.data = "8C82";
  const std::string text = FormatPpgQueueEntry(ppg);
  EXPECT_EQ(text,
            "[WAPPUSH]\r\nPhoneNumber=+491[Evil]\r\nContentType=application/vnd.wap.mms-message\r\n"
            "XWapApplicationId=x-wap-application:mms.ua\r\nData=8C82\r\n");
  const std::optional<PpgQueueEntry> back = ParsePpgQueueEntry(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phone_number, "+491[Evil]");
  EXPECT_EQ(back->data, "8C82");
  EXPECT_FALSE(ParsePpgQueueEntry("[Other]\r\nPhoneNumber=1\r\nData=00\r\n"));

  IpNotifyEntry ipn{"+491", "0491", "7E06", "20241031/14/0001A2B3"};
  const std::optional<IpNotifyEntry> ip = ParseIpNotifyEntry(FormatIpNotifyEntry(ipn));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->original_recipient, "0491");
  EXPECT_EQ(ip->push_data, "7E06");
  EXPECT_EQ(ip->message_id, "20241031/14/0001A2B3");
  EXPECT_FALSE(ParseIpNotifyEntry("[IPNotify]\r\nPushData=00\r\n"));
}

TEST_F(StoreTest, SmsQueueFileLines) {
  Relay().settings.binary_dcs = 0x04;
  SetIni("[GORVAN]\r\nExtraHttpArgList=Priority;Campaign,A\r\n");
  // Only the gateway's sender and its ExtraHttpArgList names pass on.
  const ExtraParameters extra = {
      "MMWAPURLOnly=1", "MMWAPTemplate-x=y", "Priority=1", "A\r\nB=1",
      "[Other]=1",      "novalue",           "=x",         "SENDER=+4955",
      "campaign=c1",    "SubmitUser=x",      "SMSCRoute=y"};
  EXPECT_EQ(FormatRelaySmsQueueFile("1.2.3.4", "+491", "Shop", {"DATA", "UDH"}, &extra),
            "[SMS]\r\nSubmittedBy=1.2.3.4\r\nSubmitUser=internalsys-plenko\r\nPhoneNumber=+491\r\n"
            "Sender=Shop\r\nData=DATA\r\nUDH=UDH\r\npid=00\r\ndcs=04\r\nBinary=1\r\n"
            "Priority=1\r\nSENDER=+4955\r\ncampaign=c1\r\n");
  SetIni("");
  Relay().settings.binary_dcs = 0;
  const std::string plain = FormatRelaySmsQueueFile("x", "+491", "", {"D", "U"}, nullptr);
  EXPECT_EQ(plain.find("Sender="), std::string::npos);
  EXPECT_NE(plain.find("dcs=F5\r\n"), std::string::npos);
}

TEST_F(StoreTest, StoredHeaderFields) {
  std::vector<std::string> list = {"TO: +491/TYPE=PLMN",      "CC: +491/type=plmn",
                                   "BCC: +493/TYPE=PLMN",     "+494/TYPE=WAPP:t",
                                   "joe@x.org/TYPE=VASP:mm7", "D-TO: +495"};
  MmsDelivery d;
  d.recipients = &list;
  d.account = "+490";
  d.store_path = "20241031/14/0001A2B3";
  d.message_number = 0xAB;
  const Bytes no_type = {0x8C, 0x80, 0x85, 0x01, 0x05};
  d.pdu = no_type;
  const Bytes h = BuildStoredMmsHeader(d, false);
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 2), (Bytes{0x8C, 0x84}));
  EXPECT_EQ(Field(h, 0x98), Cat({{0x98}, Text("000000AB")}));
  EXPECT_EQ(Field(h, 0x85), (Bytes{0x85, 0x01, 0x05}));  // date copied
  EXPECT_EQ(Field(h, 0x89), Cat({{0x89, 0x10, 0x80}, Text("+490/TYPE=PLMN")}));
  EXPECT_EQ(Field(h, 0x84), (Bytes{0x84, 0xB3}));
  // One Cc for the address given twice; WAPP and VASP suffixes rewritten;
  // Bcc and listed-only entries' Bcc give nothing.
  std::vector<std::string> fields;
  for (size_t i = 0; i < h.size();) {
    const uint8_t code = h[i];
    const uint8_t* next = SkipWspValue(h.data() + i + 1, h.data() + h.size());
    if (code == 0x97 || code == 0x82) {
      fields.push_back((code == 0x97 ? "To:" : "Cc:") +
                       std::string(reinterpret_cast<const char*>(h.data() + i + 1)));
    }
    i = static_cast<size_t>(next - h.data());
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"Cc:+491/type=plmn", "To:+494/TYPE=PLMN",
                                              "To:joe@x.org", "To:+495"}));

  Relay().settings.disable_transaction_id = true;
  list.assign(10, "");
  for (int i = 0; i < 10; ++i) list[i] = "TO: +49" + std::to_string(i) + "/TYPE=PLMN";
  const Bytes many = BuildStoredMmsHeader(d, false);
  EXPECT_TRUE(Field(many, 0x97).empty());
  EXPECT_TRUE(Field(many, 0x98).empty());
}

TEST_F(StoreTest, LocalNumberConversion) {
  RelaySettings& s = Relay().settings;
  s.msisdn_header_convert_to_local_number = true;
  s.msisdn_header_default_country_code = "49";
  std::vector<std::string> list = {"TO: +49171/TYPE=PLMN", "D-TO: joe@x.org"};
  MmsDelivery d;
  d.recipients = &list;
  d.account = "+49170";
  d.sender = "+49170/TYPE=PLMN";
  EXPECT_TRUE(LocalNumberConversionApplies(d));
  EXPECT_EQ(StoredFromText(d, true), "0170/TYPE=PLMN");
  const Bytes h = BuildStoredMmsHeader(d, true);
  EXPECT_EQ(Field(h, 0x97), Cat({{0x97}, Text("0171/TYPE=PLMN")}));
  list.push_back("TO: +33171/TYPE=PLMN");
  EXPECT_FALSE(LocalNumberConversionApplies(d));
  list.pop_back();
  d.account = "+33170";
  EXPECT_FALSE(LocalNumberConversionApplies(d));
}

TEST_F(StoreTest, StatusSubjectAndNotifiedSize) {
  EXPECT_EQ(MessageSubjectForStatus(kSubmitted), "Hi");
  const Bytes encoded = Cat({{0x8C, 0x80, 0x96, 0x05, 0xEA}, Text("a=b"), {0x84, 0xA3}});
  EXPECT_EQ(MessageSubjectForStatus(encoded), "=?utf-8?Q?a=3Db?=");
  // UCS-2 by its length ("Ab"), not cut at its first zero octet.
  const Bytes ucs2 = {0x8C, 0x80, 0x96, 0x09, 0x02, 0x03, 0xE8, 0x00,
                      'A',  0x00, 'b',  0x00, 0x00, 0x84, 0xA3};
  EXPECT_EQ(MessageSubjectForStatus(ucs2), "=?iso-10646-ucs-2?Q?=00A=00b?=");
  const Bytes none = {0x8C, 0x80, 0x84, 0xA3};
  EXPECT_EQ(MessageSubjectForStatus(none), "Multimedia Message");
  // A length running past the field does not read beyond it.
  const Bytes broken = {0x8C, 0x80, 0x96, 0x1F, 0x7F, 0xEA, 'x', 0, 0x84, 0xA3};
  EXPECT_LE(MessageSubjectForStatus(broken).size(), kStatusSubjectMax);

  RelaySettings& s = Relay().settings;
  EXPECT_EQ(NotifiedMessageSize(100000), kConvertedImageSizeCap);
  s.convert_images = false;
  EXPECT_EQ(NotifiedMessageSize(100000), 100000u);
  s.mms_notification_header_max_size = 5000;
  EXPECT_EQ(NotifiedMessageSize(100000), 5000u);
  EXPECT_EQ(NotifiedMessageSize(10), 10u);
}

TEST_F(StoreTest, PathsStayInsideTheStore) {
  EXPECT_TRUE(StoredMmsPath("20241031/14/0001A2B3"));
  EXPECT_EQ(StoredMmsPath("/20241031/14/0001A2B3"), StoredMmsPath("20241031/14/0001A2B3"));
  for (const char* bad : {"", "../x", "20241031/../../x", "a\\b"}) {
    EXPECT_FALSE(StoredMmsPath(bad)) << bad;
  }
  const std::string q = GetSMSQueueDir("VASP:shop/x");
  EXPECT_EQ(q.substr(q.size() - 12), "VASP-shop-x/");
}

}  // namespace
}  // namespace gw
