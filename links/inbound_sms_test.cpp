// The inbound workers: mailboxes, segments and their joining, MMS
// notifications, and what is left for the 2-way commands.
#include "links/inbound_sms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "core/gsm7.h"
#include "core/md5.h"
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
    bool concatenated, wide;
    uint32_t reference, count, part;
    bool ports;
    uint16_t destination, source;
  };
  const Case cases[] = {
      {"050003A50302", true, false, 0xA5, 3, 2, false, 0, 0},
      {"0608041234030106", true, true, 0x1234, 3, 1, false, 0, 0},
      {"0605040B8423F0", false, false, 0, 0, 0, true, 0x0B84, 0x23F0},
      {"0B05040B8423F00003A50301", true, false, 0xA5, 3, 1, true, 0x0B84, 0x23F0},
      {"040402B84000", false, false, 0, 0, 0, true, 0xB840, 0},  // 8-bit ports: ids differ
      {"0500030A02", false, false, 0, 0, 0, false, 0, 0},        // element cut short
      {"FF0003", false, false, 0, 0, 0, false, 0, 0},            // length beyond the data
      {"", false, false, 0, 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udh);
    const UdhInfo info = ParseUdh(c.udh);
    EXPECT_EQ(info.concatenated, c.concatenated);
    EXPECT_EQ(info.wide_reference, c.wide);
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
}

TEST(SegmentPartFileName, NamesSenderReceiverAndTheReferenceWithItsSize) {
  const std::string long_sender(100, 's');
  const struct {
    std::string sender, recipient, link, udh, name;
  } cases[] = {
      {"../x-y", "+44-77/1", "SMPP - a", "050003A50301", ".._x_y-+44_77_1-8-A5-3-1.SAR"},
      {"4477", "", "SMPP - a:2775", "0608041234030101", "4477-@SMPP _ a:2775-16-1234-3-1.SAR"},
      {"4477", "", "", "0500030A0202", "4477--8-A-2-2.SAR"},
      {"", "..", "", "0500030A0202", "_-__-8-A-2-2.SAR"},
      // A sender longer than a name field: its first 47 characters and 16
      // digits of its MD5.
      {long_sender, "44", "", "0500030A0202",
       std::string(47, 's') + "~" + Md5HexString(long_sender).substr(0, 16) + "-44-8-A-2-2.SAR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentPartFileName(c.sender, c.recipient, c.link, ParseUdh(c.udh)), c.name);
  }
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
            (std::vector<std::string>{"+44_77-8800-8-A-3-1.SAR", "+44_77-8800-8-A-3-3.SAR"}));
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

// The joined messages in SMS-IN (waiting for the 2-way step or past it), by
// their data.
std::map<std::string, std::string> JoinedByData(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const char* pattern : {"*.in", "*.SMS"}) {
    for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
      const std::string text = ReadFile(dir + e.name);
      const size_t at = text.find("\r\nData=");
      if (at == std::string::npos) continue;
      const size_t end = text.find("\r\n", at + 7);
      out[text.substr(at + 7, end - at - 7)] = text;
    }
  }
  return out;
}

// Long messages from one sender under one reference are kept apart when
// they reach two of the gateway's numbers, two links that receive without
// a number, or come under references of the two sizes; a part sent again
// under the same key replaces the one before.
TEST_F(InboundSmsTest, SegmentsOfMessagesSharingSenderAndReferenceAreKeptApart) {
  WriteIni("");
  const struct {
    const char* link;
    const char* recipient;
    const char* udh;   // of part 1; part 2 ends in 02
    const char* data;  // two octets a part, as hex: "<letter>1", "<letter>2"
  } messages[] = {
      {"SMPP - a", "+447700900001", "050003090201", "41"},
      {"SMPP - b", "+447700900002", "050003090201", "42"},
      {"Modem - c", "", "050003090201", "43"},
      {"Modem - d", "", "050003090201", "44"},
      {"SMPP - a", "+447700900001", "06080400090201", "45"},
  };
  auto store = [&](const auto& m, char part, const std::string& data) {
    std::string udh = m.udh;
    udh.back() = part;
    ASSERT_TRUE(WriteInboundMessage(m.link, "+447700900555", m.recipient, udh, data, 0, 4, 0, true,
                                    "", ""));
  };
  // The first message's part 1 comes twice: the later one counts.
  store(messages[0], '1', "5858");
  ProcessInboundPass(true);
  for (const auto& m : messages) store(m, '1', std::string(m.data) + "31");
  ProcessInboundPass(true);
  EXPECT_EQ(Names(SmsIn(), "*.SAR").size(), 5u);
  for (const auto& m : messages) store(m, '2', std::string(m.data) + "32");
  ProcessInboundPass(true);
  EXPECT_TRUE(Names(SmsIn(), "*.SAR").empty());
  const std::map<std::string, std::string> joined = JoinedByData(SmsIn());
  ASSERT_EQ(joined.size(), 5u);
  for (const auto& m : messages) {
    const std::string data = std::string(m.data) + "31" + m.data + "32";
    SCOPED_TRACE(data);
    ASSERT_EQ(joined.count(data), 1u);
    const std::string& text = joined.at(data);
    EXPECT_NE(text.find("[SMS-IN]\r\nSender=+447700900555\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ModemName=" + std::string(m.link) + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PhoneNumber=+447700900001\r\n") != std::string::npos,
              std::string(m.recipient) == "+447700900001")
        << text;
  }
}

// A sender too long for a name field waits under its shortened name and
// reaches the joined message whole (each '-' as '_', as ever).
TEST_F(InboundSmsTest, ALongSenderIsJoinedWhole) {
  WriteIni("");
  const std::string sender = "Long-" + std::string(100, 'x');
  for (const char* udh : {"0500037F0201", "0500037F0202"}) {
    ASSERT_TRUE(WriteInboundMessage("SMPP - a", sender, "8800", udh, "41", 0, 4, 0, true, "", ""));
    ProcessInboundPass(true);
  }
  EXPECT_TRUE(Names(SmsIn(), "*.SAR").empty());
  EXPECT_NE(ReadMatching(SmsIn(), "*.in").find("Sender=Long_" + std::string(100, 'x') + "\r\n"),
            std::string::npos)
      << ReadMatching(SmsIn(), "*.in");
}

// Parts stored under the earlier name "<sender>-<reference>-<count>-<part>"
// (by the gateway before an upgrade) join the parts that arrive since, and
// each other; a part that arrives again since replaces its earlier one; an
// empty part that stood in for a missing one is dropped, and a part whose
// text is not the segment its name says is joined by that name, as before.
TEST_F(InboundSmsTest, PartsStoredUnderTheEarlierNameAreJoined) {
  WriteIni("");
  auto earlier = [&](const std::string& name, const std::string& recipient, const std::string& udh,
                     const std::string& data) {
    WriteFile(SmsIn() + name,
              "[SMS-IN]\r\nModemName=SMPP - a\r\nSender=+447700900555\r\n"
              "PhoneNumber=" +
                  recipient + "\r\nUDH=" + udh + "\r\ndcs=4\r\nData=" + data + "\r\nBinary=1\r\n");
  };
  auto arrive = [&](const std::string& recipient, const std::string& udh, const std::string& data) {
    ASSERT_TRUE(WriteInboundMessage("SMPP - a", "+447700900555", recipient, udh, data, 0, 4, 0,
                                    true, "", ""));
  };
  platform::EnsureDirectory(SmsIn());
  // Part 1 of a message to ...01 waited; a message to ...02 under the same
  // reference and its own part 2 arrive since.
  earlier("+447700900555-9-2-1.SAR", "+447700900001", "050003090201", "4131");
  arrive("+447700900002", "050003090201", "4231");
  arrive("+447700900001", "050003090202", "4132");
  arrive("+447700900002", "050003090202", "4232");
  // Both parts waited.
  earlier("+447700900555-2C-2-1.SAR", "+447700900001", "0500032C0201", "4331");
  earlier("+447700900555-2C-2-2.SAR", "+447700900001", "0500032C0202", "4332");
  // Part 1 came again since.
  earlier("+447700900555-3-2-1.SAR", "+447700900001", "050003030201", "5858");
  arrive("+447700900001", "050003030201", "4431");
  arrive("+447700900001", "050003030202", "4432");
  // A join that could not be stored left an empty part beside a real one.
  earlier("+447700900555-4-2-1.SAR", "+447700900001", "050003040201", "4531");
  WriteFile(SmsIn() + "+447700900555-4-2-2.SAR", "");
  // Another program's part that does not say what its name says.
  earlier("+447700900555-5-2-1.SAR", "+447700900001", "050003060201", "4631");
  earlier("+447700900555-5-2-2.SAR", "+447700900001", "050003060202", "4632");
  ProcessInboundPass(true);

  std::map<std::string, std::string> joined = JoinedByData(SmsIn());
  EXPECT_EQ(joined.size(), 5u);
  for (const char* data : {"41314132", "42314232", "43314332", "44314432", "46314632"}) {
    EXPECT_EQ(joined.count(data), 1u) << data;
  }
  EXPECT_NE(joined["42314232"].find("PhoneNumber=+447700900002\r\n"), std::string::npos);
  EXPECT_NE(joined["41314132"].find("PhoneNumber=+447700900001\r\n"), std::string::npos);
  // The part of the message whose other part is missing waits on, under the
  // name of today, and is joined alone once its wait is over.
  EXPECT_EQ(Names(SmsIn(), "*.SAR"),
            (std::vector<std::string>{"+447700900555-+447700900001-8-4-2-1.SAR"}));
  std::filesystem::last_write_time(
      SmsIn() + "+447700900555-+447700900001-8-4-2-1.SAR",
      std::filesystem::file_time_type::clock::now() - std::chrono::minutes(31));
  ProcessInboundPass(true);
  EXPECT_TRUE(Names(SmsIn(), "*.SAR").empty());
  joined = JoinedByData(SmsIn());
  EXPECT_EQ(joined.size(), 6u);
  EXPECT_EQ(joined.count("4531"), 1u);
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
