#include "links/link_kinds.h"

#include <gtest/gtest.h>

#include "core/gateway_settings.h"
#include "links/links_test_support.h"

namespace gw {
namespace {

TEST(LinkKinds, KindAndSectionFollowTheNamePrefix) {
  struct Case {
    const char* name;
    LinkKind kind;
    const char* section;
    const char* own_section;
  };
  const Case cases[] = {
      {"SMPP - smsc.example:2775", LinkKind::kSmpp, "SMPP - smsc.example:2775",
       "SMPP - smsc.example:2775"},
      {"smpp - [::1]:2775", LinkKind::kSmpp, "smpp - \\x5B::1\\x5D:2775", "smpp - [::1]:2775"},
      {"UCP - host:1", LinkKind::kUcp, "UCP - host:1", "UCP - host:1"},
      {"CIMD - host:1", LinkKind::kCimd, "CIMD - host:1", "CIMD - host:1"},
      {"Http - provider", LinkKind::kHttp, "Http - provider", "Http - provider"},
      {"SDKLINK - VirtualSMSC", LinkKind::kSdk, "Modem - SDKLINK - VirtualSMSC",
       "SDKLINK - VirtualSMSC"},
      {"COM3:", LinkKind::kModem, "Modem - COM3:", "Modem - COM3:"},
      {"SMPP-host", LinkKind::kModem, "Modem - SMPP-host", "Modem - SMPP-host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinkKindOf(c.name), c.kind);
    EXPECT_EQ(LinkNameToSectionName(c.name), c.section);
    EXPECT_EQ(LinkOwnSectionName(c.name), c.own_section);
    // The section name turns back into the link name (with its prefix).
    const std::string back = SectionNameToLinkName(LinkNameToSectionName(c.name));
    EXPECT_EQ(back.substr(back.size() - std::string(c.name).size()), c.name);
  }
}

TEST(LinkKinds, SendLimitGivesTheSpacing) {
  struct Case {
    const char* limit;
    int64_t ms;
    bool usable;  // read as meant, else reported
  };
  const Case cases[] = {
      {"5", 200, true},
      {"10", 100, true},
      {"1/5", 5000, true},
      {"3/2", 666, true},
      {"5 /10", 2000, true},
      {"5/ 10", 200, false},
      {"x5", 0, false},
      {"0/3", 0, true},
      {"", 0, true},
      {"5/0", 200, true},
      {"5/s", 200, false},
      {"5 per second", 200, false},
      {"99999999999999999999/1", 0, false},
      // As far as 32 bits go: all bits set is a number like any other.
      {"4294967295", 0, true},
      {"1/4294967295", 4294967295000, true},
      {"4294967296", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendSpacingMs(c.limit), c.ms) << c.limit;
    EXPECT_EQ(SendLimitUsable(c.limit), c.usable) << c.limit;
  }
}

class LinkRulesTest : public testing_support::LinksTest {};

TEST_F(LinkRulesTest, SmppGiveUpRule) {
  WriteIni("[GORVAN]\r\nSMPPRejectErrorCodes=45; 58\r\n");
  const std::string path = QueueDir() + "00000001.req";
  testing_support::WriteFile(path, "[SMS]\r\n");
  struct Case {
    uint32_t status;
    uint32_t retry_count;
    uint32_t max;
    bool gives_up;
  };
  const Case cases[] = {
      {0x08, 0, 20, false}, {0x08, 19, 20, false}, {0x08, 20, 20, true},
      {0x08, 0, 0, true},   {0x14, 99, 20, false}, {0x45, 0, 20, true},  // listed
      {0x58, 0, 20, true},  // listed, so even throttling gives up
      {0x0B, 0, 20, true},  {0x0A, 0, 20, true},   {0x66, 0, 20, true},
      {0x08, 4294967295u, 20, true},  // the largest count has no attempt left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SmppGivesUp(c.status, c.retry_count, c.max, path), c.gives_up)
        << std::hex << c.status << std::dec << " " << c.retry_count << "/" << c.max;
  }
  // Past RetryMaxAge everything gives up.
  WriteIni("[GORVAN]\r\nRetryMaxAge=0\r\n");
  EXPECT_TRUE(SmppGivesUp(0x14, 0, 20, path));
  EXPECT_FALSE(GivesUpByCount(19, 20));
  EXPECT_TRUE(GivesUpByCount(20, 20));
}

TEST_F(LinkRulesTest, LinkSettingsAndNames) {
  WriteIni(
      "[GORVAN]\r\nModem1=UCP - A\r\nModem3=COM3:\r\n"
      "[UCP - A]\r\nRouteName=Alpha\r\nSenderAddressOverride=No\r\nSenderAddress=Shop\r\n"
      "SMSCSendLimit=5\r\n"
      "[Modem - COM3:]\r\nDisableDeliveryReceipt=Yes\r\nValidity=1D\r\nSMSCSendLimit=1/5\r\n");
  EXPECT_EQ(LinkNameFromIndex(0), kVirtualSdkLinkName);
  EXPECT_EQ(LinkNameFromIndex(1), "UCP - A");
  EXPECT_EQ(LinkNameFromIndex(2), "");
  const LinkSettings a = ReadLinkSettings(1, "UCP - A");
  EXPECT_EQ(a.kind, LinkKind::kUcp);
  EXPECT_EQ(a.route_name, "Alpha");
  EXPECT_FALSE(a.sender_address_override);
  EXPECT_EQ(a.sender_address, "Shop");
  EXPECT_EQ(a.send_spacing_ms, 200);
  EXPECT_FALSE(a.disable_delivery_receipt);
  const LinkSettings modem = ReadLinkSettings(3, "COM3:");
  EXPECT_EQ(modem.kind, LinkKind::kModem);
  EXPECT_TRUE(modem.disable_delivery_receipt);
  EXPECT_TRUE(modem.sender_address_override);
  EXPECT_EQ(modem.validity, "1D");
  EXPECT_EQ(modem.send_spacing_ms, 5000);
}

}  // namespace
}  // namespace gw
