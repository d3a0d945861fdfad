// Settings of SMPP links and the pieces of a submit that need no SMSC; the
// connection itself is tested against a real SMSC in tests/smpp_link.
#include "links/smpp_link.h"

#include <gtest/gtest.h>

#include "links/links_test_support.h"
#include "links/smpp_wdp_join.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

class SmppLinkTest : public testing_support::LinksTest {};

TEST_F(SmppLinkTest, LinkKeysGiveVersionPortsKeepAliveAndBindMode) {
  struct Case {
    const char* keys;
    int version;
    uint16_t local, connect;
    int keep_alive;
    int bind_mode;
    bool receiver_thread;
  };
  const Case cases[] = {
      {"", 0x34, 0, 2775, 58, OSKELT_BIND_TRANSMITTER, false},
      {"SMPPVersion=V3.3\r\nKeepAlive=\r\n", 0x33, 0, 2775, 58, OSKELT_BIND_TRANSMITTER, false},
      {"SMPPVersion=3.4\r\nKeepAlive=0\r\n", 0x34, 0, 2775, 0, OSKELT_BIND_TRANSMITTER, false},
      {"KeepAlive=300\r\nSenderPort=5000:2776\r\n", 0x34, 5000, 2776, 300, OSKELT_BIND_TRANSMITTER,
       false},
      {"SenderPort=5000\r\n", 0x34, 5000, 2775, 58, OSKELT_BIND_TRANSMITTER, false},
      // Local port 0: any; a sign is read as the number's.
      {"SenderPort=0:2776\r\n", 0x34, 0, 2776, 58, OSKELT_BIND_TRANSMITTER, false},
      {"SenderPort=+5000:+2776\r\n", 0x34, 5000, 2776, 58, OSKELT_BIND_TRANSMITTER, false},
      {"Receive=Yes\r\n", 0x34, 0, 2775, 58, OSKELT_BIND_TRANSMITTER, true},
      {"Receive=Yes\r\nReceiveSingleConnection=Yes\r\n", 0x34, 0, 2775, 58,
       OSKELT_BIND_TRANSCEIVER, false},
      {"Receive=Yes\r\nRoutePrefOnly=Yes\r\n", 0x34, 0, 2775, 58, OSKELT_BIND_RECEIVER, false},
      {"RoutePrefOnly=Yes\r\nRoute1=44\r\n", 0x34, 0, 2775, 58, OSKELT_BIND_TRANSMITTER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    WriteIni(std::string("[SMPP - smsc.example:2775]\r\n") + c.keys);
    const SmppLinkConfig cfg = ReadSmppLinkConfig("SMPP - smsc.example:2775");
    EXPECT_EQ(cfg.host, "smsc.example");
    EXPECT_EQ(cfg.interface_version, c.version);
    EXPECT_EQ(cfg.local_port, c.local);
    EXPECT_EQ(cfg.ConnectPort(), c.connect);
    EXPECT_EQ(cfg.keep_alive_seconds, c.keep_alive);
    EXPECT_EQ(cfg.bind_mode, c.bind_mode);
    EXPECT_EQ(cfg.StartsReceiver(), c.receiver_thread);
  }
}

TEST_F(SmppLinkTest, CommandTimeoutAndWindowDefaults) {
  WriteIni("[SMPP - h:1]\r\nCommandTimeout=0\r\nWindowSize=10\r\n");
  SmppLinkConfig cfg = ReadSmppLinkConfig("SMPP - h:1");
  EXPECT_EQ(cfg.command_timeout, 120);
  EXPECT_EQ(cfg.window_size, 10u);
  WriteIni("[SMPP - h]\r\nCommandTimeout=30\r\n");
  cfg = ReadSmppLinkConfig("SMPP - h");
  EXPECT_EQ(cfg.command_timeout, 30);
  EXPECT_EQ(cfg.window_size, 0u);
  EXPECT_EQ(cfg.port, 0);
}

TEST(SmppExtraParameters, ItemsJoinedOnlyWhenPresentAndCut) {
  EXPECT_EQ(SmppExtraParameters("", "", "", ""), "");
  EXPECT_EQ(SmppExtraParameters("", "bob", "", "1d"), "LocalUser=bob; Validity=1d");
  EXPECT_EQ(SmppExtraParameters("a=1", "", "CMT", ""), "a=1; ServiceType=CMT");
  EXPECT_EQ(SmppExtraParameters(std::string(800, 'x'), "bob", "", "").size(),
            kSmppExtraParametersMax);
}

TEST(SarSegmentName, ParsedOnlyForWholeNames) {
  auto n = ParseSarSegmentName("SAR-447700900001-1f-3-2.req");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->prefix, "SAR-447700900001");
  EXPECT_EQ(n->reference, 0x1fu);
  EXPECT_EQ(n->count, 3u);
  EXPECT_EQ(n->number, 2u);
  EXPECT_EQ(SarSiblingName(*n, 3), "SAR-447700900001-1F-3-3.req");
  for (const char* bad : {"00000001.req", "SAR-447700900001-1f-0-1.req",
                          "SAR-447700900001-1f-3-0.req", "SAR-447700900001-1f-3-4.req",
                          "SAR-1f-3.req", "SAR-4477-zz-3-1.req"}) {
    EXPECT_FALSE(ParseSarSegmentName(bad)) << bad;
  }
}

TEST(UdhWithoutConcatenation, RemovesOnlyConcatenationElements) {
  EXPECT_EQ(UdhWithoutConcatenation("050003AB0301"), "");
  EXPECT_EQ(UdhWithoutConcatenation("06080400AB0301"), "");
  // A port element before the concatenation element stays.
  EXPECT_EQ(UdhWithoutConcatenation("0B0504158200000003AB0301"), "06050415820000");
  EXPECT_EQ(UdhWithoutConcatenation(""), "");
  // A length beyond the octets present does not read past them.
  EXPECT_EQ(UdhWithoutConcatenation("FF0003"), "");
}

}  // namespace
}  // namespace gw
