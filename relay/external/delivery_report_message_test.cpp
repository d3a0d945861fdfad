#include "relay/external/delivery_report_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class DeliveryReportMessageTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\nSystemUser1=postmaster\r\n");
    ResetRelayTextCacheForTesting();
  }
  void TearDown() override {
    ResetRelayTextCacheForTesting();
    Relay().ini_path.clear();
    ResetRoutingTableCache();
    SpoolTest::TearDown();
  }
};

TEST_F(DeliveryReportMessageTest, PhoneOriginatorGetsReportInInboundSpool) {
  const auto path = WriteDeliveryReportMessage("+4912345", "+4967890/TYPE=PLMN", "0000ABCD@relay",
                                               "Hello", "Rejected", "Unknown user", false);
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
  const auto path = WriteDeliveryReportMessage("bob@mail.example", "+49/TYPE=PLMN", "",
                                               "Hi\r\nBcc: evil@x", "Rejected", "", false);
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

// A report by mail goes out with the null return path: the envelope line
// comes first, the report's own lines follow.
TEST_F(DeliveryReportMessageTest, MailReportCarriesTheNullReturnPath) {
  const auto path = WriteDeliveryReportMessage("bob@mail.example", "+49/TYPE=PLMN", "id-1", "Hi",
                                               "Rejected", "", false);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(ReadFile(*path).starts_with(
      "X-PLENKOSMTP-MAIL-FROM: <>\r\nX-Mms-3GPP-MMS-Version: 5.3.0\r\n"))
      << ReadFile(*path);
}

// A VASP's message without a sender address has its account as sender
// ("VASP:acme"; from the outbound queue with "/TYPE=PLMN"). The account is
// told only what it asked for, through the route that the routing table
// gives its address, never as a phone: without a wish or without such a
// route (the default route is for phone numbers) nothing is written.
TEST_F(DeliveryReportMessageTest, VaspAccountIsToldOnlyThroughItsRouteWhenItAsked) {
  SetIni("",
         "[PLENKO]\r\nDomainName=relay.example\r\nSystemUser1=postmaster\r\n"
         "DefaultOutboundRoute=operator\r\n[Outbound MMS Routing]\r\nacmereports=VASP:acme\r\n");
  for (const char* route : {"acmereports", "operator"}) {
    ASSERT_TRUE(platform::EnsureDirectory(Path(std::string("VASPOUT/") + route)));
    WriteFile(Path(std::string("VASPOUT/") + route + "/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
  }
  Relay().ini_path = Path("PLENKO" + std::to_string(ini_generation_) + ".INI");
  ResetRelayTextCacheForTesting();
  ResetRoutingTableCache();
  struct Case {
    const char* sender;
    bool asked;
    const char* rcpt_to;  // the X-PLENKO-RCPT-TO line, or nullptr: no report
    const char* submitter = "";  // the VASP account the queue file names
    const char* to = "To: VASP:acme@relay.example\r\n";
  } cases[] = {
      {"VASP:acme", true, "X-PLENKO-RCPT-TO: VASP:acme/TYPE=VASP:acmereports\r\n"},
      {"VASP:acme/TYPE=PLMN", true, "X-PLENKO-RCPT-TO: VASP:acme/TYPE=VASP:acmereports\r\n"},
      {"VASP:acme", false, nullptr},
      {"VASP:other", true, nullptr},
      {"VASP:other/TYPE=PLMN", true, nullptr},
      // The queue file names the VASP whose message it was: its report
      // route, whatever sender address the message named.
      {"+447700966666/TYPE=PLMN", true, "X-PLENKO-RCPT-TO: +447700966666/TYPE=VASP:acmereports\r\n",
       "VASP:acme", "To: +447700966666@relay.example\r\n"},
      {"joe@x.org", true, "X-PLENKO-RCPT-TO: joe@x.org/TYPE=VASP:acmereports\r\n", "VASP:acme",
       "To: joe@x.org\r\n"},
      {"VASP:acme", true, "X-PLENKO-RCPT-TO: VASP:acme/TYPE=VASP:acmereports\r\n", "VASP:acme"},
      {"5566/TYPE=PLMN", false, nullptr, "VASP:acme"},
      {"+447700966666/TYPE=PLMN", true, nullptr, "VASP:other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + (c.asked ? " asked " : " ") + c.submitter);
    std::filesystem::remove_all(Path("PLENKOIN"));
    std::filesystem::remove_all(Path("PLENKOOUT"));
    const auto path =
        WriteDeliveryReportMessage(c.sender, "refused@x.example", "id-1", "Hi", "Rejected",
                                   "550 no such user", c.asked, c.submitter);
    EXPECT_TRUE(platform::ListDirectory(Path("PLENKOOUT"), "*").empty());
    if (!c.rcpt_to) {
      EXPECT_FALSE(path.has_value());
      EXPECT_TRUE(platform::ListDirectory(Path("PLENKOIN"), "*").empty());
      continue;
    }
    ASSERT_TRUE(path.has_value());
    EXPECT_NE(path->find("/PLENKOIN/"), std::string::npos);
    const std::string m = ReadFile(*path);
    EXPECT_NE(m.find(std::string("\r\n") + c.rcpt_to + c.to), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nX-Mms-Status: Rejected\r\n"), std::string::npos) << m;
  }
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
