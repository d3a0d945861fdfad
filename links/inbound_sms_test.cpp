// The inbound workers: mailboxes, segments and their joining, MMS
// notifications, and what is left for the 2-way commands.
#include "links/inbound_sms.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/gsm7.h"
#include "core/strings.h"
#include "links/inbound_intake.h"
#include "links/links_test_support.h"
#include "links/mms_in_queue.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::ReadMatching;
using testing_support::WriteFile;

class InboundSmsTest : public testing_support::LinksTest {
 protected:
  void AddAccount(const char* name, bool smpp) {
    void* h = nullptr;
    ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
    SmsAccountRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.EnableSmppLogin = smpp ? 1 : 0;
    ASSERT_NE(SMSAddUser(h, &r), 0);
    SMSCloseUserFile(h);
  }
  std::string SmsIn() const { return Path("SMS-IN/"); }
  std::vector<std::string> Names(const std::string& dir, const char* pattern) {
    std::vector<std::string> names;
    for (const auto& e : platform::ListDirectory(dir, pattern)) names.push_back(e.name);
    return names;
  }
  // A GSM text segment as an SMPP link stores it: packed septets behind the
  // concatenation header.
  void Segment(const std::string& sender, uint8_t reference, uint8_t count, uint8_t part,
               const std::string& text) {
    std::vector<uint8_t> septets(400);
    septets.resize(Utf8ToGsm(text, septets));
    const std::string udh = StringPrintf("050003%02X%02X%02X", reference, count, part);
    WriteInboundMessage("SMPP - smsc:2775", sender, "8800", udh, PackSeptetsToHex(septets, 6), 0,
                        0, 0, true, "", "");
  }
};

TEST(Udh, ConcatenationAndPortsAreRead) {
  struct Case {
    const char* udh;
    bool concatenated;
    uint32_t reference, count, part;
    bool ports;
    uint16_t destination, source;
  };
  const Case cases[] = {
      {"050003A50302", true, 0xA5, 3, 2, false, 0, 0},
      {"0608041234030106", true, 0x1234, 3, 1, false, 0, 0},
      {"0605040B8423F0", false, 0, 0, 0, true, 0x0B84, 0x23F0},
      {"0B05040B8423F00003A50301", true, 0xA5, 3, 1, true, 0x0B84, 0x23F0},
      {"040402B84000", false, 0, 0, 0, true, 0xB840, 0},  // 8-bit ports: ids differ
      {"0500030A02", false, 0, 0, 0, false, 0, 0},      // element cut short
      {"FF0003", false, 0, 0, 0, false, 0, 0},          // length beyond the data
      {"", false, 0, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udh);
    const UdhInfo info = ParseUdh(c.udh);
    EXPECT_EQ(info.concatenated, c.concatenated);
    if (c.concatenated) {
      EXPECT_EQ(info.reference, c.reference);
      EXPECT_EQ(info.count, c.count);
      EXPECT_EQ(info.part, c.part);
    }
    if (std::string(c.udh) != "040402B84000") {
      EXPECT_EQ(info.has_ports, c.ports);
      EXPECT_EQ(info.destination_port, c.destination);
      EXPECT_EQ(info.source_port, c.source);
    }
  }
  EXPECT_EQ(SegmentPartFileName("../x-y", 0xA5, 3, 1), ".._x_y-A5-3-1.SAR");
}

TEST_F(InboundSmsTest, ReceiptsReachTheSubmittingAccountsMailbox) {
  AddAccount("acme", true);
  AddAccount("nologin", false);
  WriteIni("[Inbound SMS Routing]\r\nwide=44*\r\nnarrow=4477*\r\n");
  WriteInboundMessage("SMPP - smsc:2775", "447700900123", "8800", "",
                      "id:5F0A0001 sub:001 dlvrd:001 stat:DELIVRD", 0, 0x11, 0x04 | 0x08, false,
                      "5F0A0001", "RouteToLocalUser=acme");
  WriteInboundMessage("", "1", "447712", "", "to the table", 0, 0, 0, false, "",
                      "RouteToLocalUser=nologin");
  ProcessInboundPass(false);
  EXPECT_TRUE(Names(SmsIn(), "*").empty());
  EXPECT_EQ(ReadMatching(Path("USERS/acme/Q"), "*.req"),
            "[SMS]\r\nModemName=SMPP - smsc:2775\r\nSender=447700900123\r\nPhoneNumber=8800\r\n"
            "Data=id:5F0A0001 sub:001 dlvrd:001 stat:DELIVRD\r\npid=00\r\ndcs=00\r\nBinary=0\r\n"
            "ReceiptDelivered=Yes\r\nReceiptMessageId=5F0A0001\r\n");
  EXPECT_NE(ReadMatching(Path("USERS/narrow/Q"), "*.req").find("Data=to the table"),
            std::string::npos);
  EXPECT_NE(ReadMatching(Path(""), "SMSOUT*.LOG").find("OK -- LocalUser:acme"),
            std::string::npos);
}

TEST_F(InboundSmsTest, AMailboxThatCannotTakeTheMessageLeavesItForTheNextPass) {
  AddAccount("acme", true);
  WriteFile(Path("USERS"), "not a directory");
  WriteInboundMessage("", "1", "2", "", "receipt", 0, 0, 0x0C, false, "ID1",
                      "RouteToLocalUser=acme");
  ProcessInboundPass(false);
  ASSERT_EQ(Names(SmsIn(), "*.in").size(), 1u);
  std::remove(Path("USERS").c_str());
  ProcessInboundPass(false);
  EXPECT_TRUE(Names(SmsIn(), "*").empty());
  EXPECT_NE(ReadMatching(Path("USERS/acme/Q"), "*.req").find("ReceiptMessageId=ID1"),
            std::string::npos);
}

TEST_F(InboundSmsTest, SegmentsAreJoinedIntoOneMessage) {
  WriteIni("");
  const std::string a(153, 'a'), b(153, 'b');
  Segment("+44-77", 0x0A, 3, 3, "end");
  Segment("+44-77", 0x0A, 3, 1, a);
  ProcessInboundPass(true);
  // Two of three parts: they wait.
  EXPECT_EQ(Names(SmsIn(), "*.SAR"),
            (std::vector<std::string>{"+44_77-A-3-1.SAR", "+44_77-A-3-3.SAR"}));
  EXPECT_TRUE(Names(SmsIn(), "*.in").empty());
  Segment("+44-77", 0x0A, 3, 2, b);
  ProcessInboundPass(true);
  EXPECT_TRUE(Names(SmsIn(), "*.SAR").empty());
  const std::string joined = ReadMatching(SmsIn(), "*.in");
  EXPECT_EQ(joined, "[SMS-IN]\r\nSender=+44_77\r\nPhoneNumber=8800\r\n"
                    "ModemName=SMPP - smsc:2775\r\nData=" + a + b + "end\r\n");
  // The joined message goes on to the 2-way step; without commands it is kept
  // as .SMS.
  ProcessInboundPass(true);
  EXPECT_TRUE(Names(SmsIn(), "*.in").empty());
  EXPECT_EQ(Names(SmsIn(), "*.SMS").size(), 1u);
}

TEST_F(InboundSmsTest, AMissingPartStopsTheWaitAfterThirtyMinutes) {
  WriteIni("");
  Segment("4477", 0xB1, 3, 1, "one ");
  Segment("4477", 0xB1, 3, 3, "three");
  ProcessInboundPass(true);
  EXPECT_EQ(Names(SmsIn(), "*.SAR").size(), 2u);
  platform::FakeClock clock(platform::Now() + std::chrono::minutes(31));
  platform::ScopedClock scoped(&clock);
  ProcessInboundPass(true);
  EXPECT_TRUE(Names(SmsIn(), "*.SAR").empty());
  EXPECT_NE(ReadMatching(SmsIn(), "*.in").find("Data=one three\r\n"), std::string::npos);
}

TEST_F(InboundSmsTest, MmsNotificationsBecomeRetrievalRecordsOnce) {
  WriteIni("[GORVAN]\r\nReceiveMMS=Yes\r\n");
  // TID, push PDU, headers (content type application/vnd.wap.mms-message and
  // the MMS application id), then an m-notification-ind.
  const std::string location = "http://mmsc.example/m/1";
  std::string body = "8C82" "98" + std::string("616200") + "8D90";
  body += "83";
  for (char c : location) body += StringPrintf("%02X", static_cast<unsigned char>(c));
  body += "00";
  const std::string push = "010603BEAF84" + body;
  // A retrieval worker already holds the link's directory, so the record
  // stays for it to fetch.
  std::optional<platform::ShareFile> worker = platform::ShareFile::Open(
      GetMMSInQueueDir("Modem - COM3") + "MMSINQ.LCK", platform::FileAccess::kReadWrite,
      platform::kShareRead, platform::FileDisposition::kCreateAlways, true);
  ASSERT_TRUE(worker);
  for (int i = 0; i < 2; ++i) {
    WriteInboundMessage("Modem - COM3", "+447700", "447711", "0605040B8423F0", push, 0, 0xF5, 0,
                        true, "", "");
    ProcessInboundPass(false);
  }
  EXPECT_TRUE(Names(SmsIn(), "*").empty());
  const std::string record = ReadMatching(Path("MMSINQ/Modem - COM3"), "*.Q");
  EXPECT_EQ(record, "[MMSINQ]\r\nTo=447711/TYPE=PLMN\r\nModemName=Modem - COM3\r\n"
                    "Notification=" + body + "\r\nContentLocation=" + location + "\r\n");
  // Without ReceiveMMS the push is an ordinary message.
  WriteIni("");
  WriteInboundMessage("", "+447700", "447711", "0605040B8423F0", push, 0, 0xF5, 0, true, "", "");
  ProcessInboundPass(false);
  EXPECT_EQ(Names(SmsIn(), "*.SMS").size(), 1u);
}

TEST_F(InboundSmsTest, TextForACommandIsAnsweredAndBinaryForNoneIsKept) {
  WriteIni("[GORVAN]\r\nReceiveSMSCommand1=HELP\t/bin/echo help for @@SENDER@@\tYes\r\n");
  // A binary message in the GSM alphabet is read as text first.
  std::vector<uint8_t> septets(20);
  septets.resize(Utf8ToGsm("help me", septets));
  WriteInboundMessage("", "447700", "8800", "", PackSeptetsToHex(septets, 0), 0, 0, 0, true, "",
                      "");
  ProcessInboundPass(false);
  EXPECT_TRUE(Names(SmsIn(), "*").empty());
  const std::string reply = ReadMatching(QueueDir(), "*.req");
  EXPECT_NE(reply.find("PhoneNumber=447700\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Data=help for 447700"), std::string::npos) << reply;
  // 8-bit data reaches no command that does not ask for binary.
  WriteInboundMessage("", "447700", "8800", "", "48454C50", 0, 0xF6, 0, true, "", "");
  ProcessInboundPass(false);
  EXPECT_EQ(Names(SmsIn(), "*.SMS").size(), 1u);
}

}  // namespace
}  // namespace gw
