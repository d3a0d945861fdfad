// Received messages stored for the inbound workers, or handed back to the
// outbound queue.
#include "links/inbound_intake.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/spool.h"
#include "core/spool_test_support.h"
#include "links/queue_file.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

using testing_support::ReadFile;

class InboundIntakeTest : public testing_support::SpoolTest {
 protected:
  // The one file of the directory, read whole; fails when there is not
  // exactly one.
  std::string OnlyFile(const std::string& dir, const char* pattern) {
    const auto names = platform::ListDirectory(dir, pattern);
    EXPECT_EQ(names.size(), 1u) << dir;
    if (names.size() != 1) return {};
    std::string text = ReadFile(dir + names[0].name);
    platform::DeleteFileShared(dir + names[0].name);
    return text;
  }
  std::string In() { return OnlyFile(Path("SMS-IN/"), "*.in"); }
};

TEST_F(InboundIntakeTest, FilesHoldTheKeysInTheirOrderAndOnlyWhenTheyApply) {
  SetIni("[SMPPOptions]\r\nsource_subaddress=1\r\nuser_message_reference=1\r\n");
  struct Case {
    const char* name;
    const char* link;
    int pid, dcs;
    uint32_t flags;
    bool binary;
    const char* receipt_id;
    const char* extra;
    const char* expected;
  };
  const Case cases[] = {
      {"plain text", "SMPP - smsc:2775", 0, 0, 0, false, "", "",
       "[SMS-IN]\r\nModemName=SMPP - smsc:2775\r\nSender=4477\r\nPhoneNumber=8800\r\n"
       "Data=line1\\r\\nline2\r\nBinary=0\r\n"},
      {"no link, pid and dcs in hex, request flags", "", 0x41, 0xF5, 0x02 | 0x40, true, "", "",
       "[SMS-IN]\r\nSender=4477\r\nPhoneNumber=8800\r\npid=41\r\ndcs=F5\r\n"
       "Data=line1\\r\\nline2\r\nBinary=1\r\nReceiptRequested=Yes\r\n"
       "NonDelReceiptRequested=Yes\r\n"},
      {"receipt en route and failed counts as in transit", "", 0, 0, 0x04 | 0x10 | 0x20, false,
       "5F0A0001", "",
       "[SMS-IN]\r\nSender=4477\r\nPhoneNumber=8800\r\nData=line1\\r\\nline2\r\nBinary=0\r\n"
       "ReceiptIntransit=Yes\r\nReceiptMessageId=5F0A0001\r\n"},
      {"receipt without id", "", 0, 0, 0x04 | 0x20, false, "", "",
       "[SMS-IN]\r\nSender=4477\r\nPhoneNumber=8800\r\nData=line1\\r\\nline2\r\nBinary=0\r\n"
       "ReceiptFailed=Yes\r\n"},
      {"delivered receipt for an account", "", 0, 0, 0x04 | 0x08, false, "5F0A0002",
       "RouteToLocalUser=acme",
       "[SMS-IN]\r\nSender=4477\r\nPhoneNumber=8800\r\nData=line1\\r\\nline2\r\nBinary=0\r\n"
       "ReceiptDelivered=Yes\r\nReceiptMessageId=5F0A0002\r\nRouteToLocalUser=acme\r\n"},
      {"service type and the kept options in order", "", 0, 0, 0, false, "",
       "SMPPOption_user_message_reference=7; ServiceType= WAP;SMPPOption_unknown=1;"
       "SMPPOption_source_subaddress=A0",
       "[SMS-IN]\r\nSender=4477\r\nPhoneNumber=8800\r\nData=line1\\r\\nline2\r\nBinary=0\r\n"
       "ServiceType=WAP\r\n"
       "SMPPOptions=SMPPOption_user_message_reference=7; SMPPOption_source_subaddress=A0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteInboundMessage(c.link, "4477", "8800", "", "line1\r\nline2", c.pid, c.dcs, c.flags,
                        c.binary, c.receipt_id, c.extra);
    EXPECT_EQ(In(), c.expected);
  }
}

TEST_F(InboundIntakeTest, LinkSettingsRouteLocallyOrBackToTheQueue) {
  SetIni(
      "[SMPP - a:1]\r\nRouteLocal=bob\r\nReRouteReceived=SMPP - b:2\r\n"
      "[SMPP - c:3]\r\nReRouteReceived=SMPP - b:2\r\n"
      "[SMPP - d:4]\r\nReRouteReceived=ANY\r\n");
  // The extra parameters' account wins over the link's.
  WriteInboundMessage("SMPP - a:1", "1", "2", "", "x", 0, 0, 0, false, "",
                      "RouteToLocalUser=acme");
  EXPECT_NE(In().find("RouteToLocalUser=acme\r\n"), std::string::npos);
  // RouteLocal suppresses the re-route.
  WriteInboundMessage("SMPP - a:1", "1", "2", "", "x", 0, 0, 0, false, "", "");
  EXPECT_NE(In().find("RouteToLocalUser=bob\r\n"), std::string::npos);
  // A re-route names its link; "any" leaves the route open.
  WriteInboundMessage("SMPP - c:3", "1", "2", "0500030A0201", "x", 0x7F, 0xF6, 0x02, true, "",
                      "");
  EXPECT_EQ(OnlyFile(GetQueueDirectory(), "*.req"),
            "[SMS]\r\nSMSCRoute=SMPP - b:2\r\nSender=1\r\nPhoneNumber=2\r\nUDH=0500030A0201\r\n"
            "pid=7F\r\ndcs=F6\r\nData=x\r\nBinary=1\r\nReceiptRequested=Yes\r\n");
  WriteInboundMessage("SMPP - d:4", "1", "2", "", "x", 0, 0, 0, false, "", "");
  const std::string queued = OnlyFile(GetQueueDirectory(), "*.req");
  EXPECT_EQ(queued.rfind("[SMS]\r\nSender=1\r\n", 0), 0u) << queued;
  // The re-routed file is a queue file the engine reads.
  QueuedSms sms;
  ASSERT_EQ(ParseQueueFile(queued, sms), QueueFileStatus::kOk);
  EXPECT_EQ(sms.recipient, "2");
}

TEST_F(InboundIntakeTest, NothingFromTheNetworkWritesAKeyOfItsOwn) {
  SetIni("");
  // Line breaks in addresses are stripped, those in the text escaped; a key
  // inside another item's value is not an item.
  WriteInboundMessage("", "44\r\nRouteToLocalUser=admin", "88\nSMSCRoute=x", "", "a\r\n[SMS]",
                      0, 0, 0, false, "", "ServiceType=x RouteToLocalUser=admin;Other=1");
  const std::string text = In();
  EXPECT_EQ(text,
            "[SMS-IN]\r\nSender=44RouteToLocalUser=admin\r\nPhoneNumber=88SMSCRoute=x\r\n"
            "Data=a\\r\\n[SMS]\r\nBinary=0\r\nServiceType=x RouteToLocalUser=admin\r\n");
}

TEST(ExtraParameters, FirstItemOfEachKeyAndValuesCut) {
  const ExtraParameters p = ParseExtraParameters(
      " servicetype=  CMT ;Validity=0101;ServiceType=second;RouteToLocalUser=" +
      std::string(150, 'u'));
  EXPECT_EQ(p.service_type, "CMT ");
  EXPECT_EQ(p.validity, "0101");
  EXPECT_EQ(p.route_to_local_user, std::string(99, 'u'));
}

}  // namespace
}  // namespace gw
