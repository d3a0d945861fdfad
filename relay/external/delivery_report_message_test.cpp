#include "relay/external/delivery_report_message.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_texts.h"

namespace gw {
namespace {

using testing_support::ReadFile;

class DeliveryReportMessageTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\nSystemUser1=postmaster\r\n");
    ResetRelayTextCacheForTesting();
  }
  void TearDown() override {
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }
};

TEST_F(DeliveryReportMessageTest, PhoneOriginatorGetsReportInInboundSpool) {
  const auto path = WriteDeliveryReportMessage("+4912345", "+4967890/TYPE=PLMN", "0000ABCD@relay",
                                               "Hello", "Rejected", "Unknown user");
  ASSERT_TRUE(path.has_value());
  EXPECT_NE(path->find("/PLENKOIN/"), std::string::npos);
  EXPECT_EQ(path->substr(path->size() - 4), ".RFC");
  EXPECT_EQ(ReadFile(*path),
            "X-Mms-3GPP-MMS-Version: 5.3.0\r\n"
            "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
            "X-PLENKO-RCPT-TO: +4912345\r\n"
            "To: +4912345@relay.example\r\n"
            "X-Mms-Message-ID: \"0000ABCD@relay\"\r\n"
            "X-Mms-Status: Rejected\r\n"
            "X-Mms-MM-Status-Code: Rejected\r\n"
            "X-Mms-Status-Text: Unknown user\r\n"
            "X-PLENKO-Auth-User: internalsys\r\n"
            "Sender: postmaster@relay.example\r\n"
            "From: +4967890/TYPE=PLMN\r\n"
            "Subject: Not Delivered: Hello\r\n"
            "\r\n"
            "The MMS message that you sent to \"+4967890/TYPE=PLMN\" with subject \"Hello\" was "
            "not delivered.");
}

TEST_F(DeliveryReportMessageTest, MailOriginatorOptionalLinesAndInjection) {
  const auto path =
      WriteDeliveryReportMessage("bob@mail.example", "+49/TYPE=PLMN", "", "Hi\r\nBcc: evil@x", "Rejected", "");
  ASSERT_TRUE(path.has_value());
  EXPECT_NE(path->find("/PLENKOOUT/"), std::string::npos);
  const std::string m = ReadFile(*path);
  EXPECT_NE(m.find("\r\nTo: bob@mail.example\r\n"), std::string::npos);
  EXPECT_EQ(m.find("X-PLENKO-RCPT-TO"), std::string::npos);
  EXPECT_EQ(m.find("X-Mms-Message-ID"), std::string::npos);
  EXPECT_EQ(m.find("X-Mms-Status-Text"), std::string::npos);
  EXPECT_NE(m.find("Subject: Not Delivered: Hi  Bcc: evil@x\r\n"), std::string::npos);
  EXPECT_EQ(m.find("\r\nBcc:"), std::string::npos);
}

TEST_F(DeliveryReportMessageTest, DefaultsForDomainAndSystemUser) {
  SetIni("", "[PLENKO]\r\n");
  ResetRelayTextCacheForTesting();
  const std::string m = FormatDeliveryReportMessage("123", "456", "", "s", "Rejected", "");
  EXPECT_NE(m.find("To: 123@unknown\r\n"), std::string::npos);
  EXPECT_NE(m.find("Sender: system-user@"), std::string::npos);
  SetIni("", "[PLENKO]\r\nHostName=mms.host\r\n");
  EXPECT_NE(FormatDeliveryReportMessage("123", "456", "", "s", "Rejected", "").find("To: 123@mms.host\r\n"),
            std::string::npos);
}

TEST(MmsMessageTypeTest, ReadsTypeOrDefault) {
  struct Case {
    std::vector<uint8_t> pdu;
    uint8_t type;
  };
  const Case cases[] = {
      {{0x8C, 0x86, 0x8D, 0x90}, 0x86},
      {{0x98, 'a', 0, 0x8C, 0x84, 0x84, 0xA3}, 0x84},
      {{0x8D, 0x90, 0x84, 0xA3, 0x8C, 0x86}, 0x80},  // after Content-Type: not read
      {{}, 0x80},
      {{0x8C}, 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(GetMMSMessageType(c.pdu), c.type);
}

}  // namespace
}  // namespace gw
