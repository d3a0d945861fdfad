// The gateway's inbound workers seen from outside gorvans: messages an SMSC
// (the npm smpp server, tests/peers/smsc.js) delivers over an SMPP link, and
// SMS-IN files dropped in by another program; the test reads what the SMSC
// is sent back, the queue, SMS-IN and the debug log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::FreePort;
using testing_support::NodeSmsc;
using testing_support::PeerPdu;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

class InboundProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  // Starts gorvans; gorvan_keys go into [GORVAN], the rest of the file
  // (sections of links) follows.
  void Start(const std::string& gorvan_keys, const std::string& sections = "") {
    const uint16_t web_port = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) + "\r\n" +
                  gorvan_keys + sections);
    std::filesystem::create_directories(dir_.file("Q"));
    std::filesystem::create_directories(dir_.file("SMS-IN"));
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
  }

  // A file published whole in SMS-IN by rename, as another program writes
  // one; its last-write time set back by age first.
  void DropInSmsIn(const std::string& name, const std::string& text,
                   std::chrono::minutes age = 0min) {
    const std::string temp = dir_.file("SMS-IN/.new");
    WriteFile(temp, text);
    std::filesystem::last_write_time(temp, std::filesystem::file_time_type::clock::now() - age);
    std::filesystem::rename(temp, dir_.file("SMS-IN/" + name));
  }

  // The names in SMS-IN whose extension is ext (any case).
  std::vector<std::string> SmsInFiles(const std::string& ext) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("SMS-IN"), ec)) {
      std::string x = e.path().extension().string();
      for (char& c : x) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      if (x == ext) names.push_back(e.path().filename().string());
    }
    return names;
  }

  size_t QueueFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("Q"), ec)) {
      n += e.path().extension() == ".req" ? 1 : 0;
    }
    return n;
  }

  size_t DebugLogCount(const std::string& needle) const {
    return testing_support::Occurrences(ReadFile(dir_.file("SMSDEBUG.LOG")), needle);
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwinbound" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::map<std::string, std::string> env_;  // for gorvans
  std::unique_ptr<ProgramProcess> gw_;
};

// A 2-way command with a reply answers a phone's message; the link asks a
// receipt for every message it sends, so the reply's receipt comes back and
// reaches the 2-way step as well. The command runs for the receipt, but
// nothing is sent back for it: an answer to the receipt would ask a receipt
// in turn, and the phone would get a message for every one it got.
TEST_F(InboundProcessTest, AReceiptIsNotAnsweredSoRepliesCannotLoop) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  Start("Modem1=" + link + "\r\nRetryDelay=1\r\nReceiveSMSCommand1=*\techo Thanks\tYes\r\n",
        "[" + link +
            "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n"
            "DefaultDelReceipt=Yes\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_transceiver") > 0; })) << gw_->Output();

  ASSERT_TRUE(
      smsc.Command(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
                   R"("destination_addr":"4470000","short_message":"HELLO"}})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == 1; })) << smsc.AllLines();
  const PeerPdu reply = smsc.Pdus("submit_sm").front();
  EXPECT_EQ(reply.Text("destination_addr"), "447700900001");
  EXPECT_EQ(reply.Bytes("short_message"), "Thanks\n");  // the program's output as it is
  EXPECT_EQ(reply.Number("registered_delivery") & 3, 1);
  ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles() == 0; }));

  const std::string smsc_id = "M" + reply.fields.at("sequence_number");
  ASSERT_TRUE(
      smsc.Command(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
                   R"("destination_addr":"4470000","esm_class":4,"short_message":"id:)" +
                   smsc_id + R"( sub:001 dlvrd:001 stat:DELIVRD err:000 text:Thanks"}})"));
  // The receipt is through once its command has run and its file is gone.
  ASSERT_TRUE(WaitFor([&] {
    return DebugLogCount("Executing echo Thanks") == 2 && SmsInFiles(".IN").empty();
  })) << DebugLogCount("Executing echo Thanks");
  EXPECT_EQ(QueueFiles(), 0u);
  EXPECT_EQ(smsc.Count("submit_sm"), 1u) << smsc.AllLines();
}

// Parts of a concatenated message wait in SMS-IN for the rest of their
// message, at most 30 minutes, after which the missing parts count as
// empty. A part that can never be one of its message's parts (part 5 of
// 2 from a phone, a part file another program named with a reference
// written "0B") is set aside as .SMS; it does not make an empty message of
// its set on every pass once it has waited long enough.
TEST_F(InboundProcessTest, APartThatCanNeverJoinItsMessageIsSetAside) {
  Start("");
  DropInSmsIn("00000A01.in",
              "[SMS-IN]\r\nSender=447700900002\r\nPhoneNumber=4470000\r\nUDH=0500030A0205\r\n"
              "Data=five of two\r\nBinary=0\r\n");
  DropInSmsIn("447700900003-0B-2-1.SAR",
              "[SMS-IN]\r\nSender=447700900003\r\nPhoneNumber=4470000\r\nUDH=0500030B0201\r\n"
              "Data=one of two\r\nBinary=0\r\n",
              31min);
  // The worker stores the phone's part under its own name; it is made as
  // old as the other one.
  const std::string stored = dir_.file("SMS-IN/447700900002-4470000-8-A-2-5.SAR");
  ASSERT_TRUE(WaitFor([&] {
    return std::filesystem::exists(stored) ||
           std::filesystem::exists(dir_.file("SMS-IN/447700900002-4470000-8-A-2-5.SMS"));
  }));
  std::error_code ec;
  std::filesystem::last_write_time(stored, std::filesystem::file_time_type::clock::now() - 31min,
                                   ec);

  EXPECT_TRUE(WaitFor([&] {
    return std::filesystem::exists(dir_.file("SMS-IN/447700900002-4470000-8-A-2-5.SMS")) &&
           std::filesystem::exists(dir_.file("SMS-IN/447700900003-0B-2-1.SMS"));
  })) << "messages made of empty parts: "
      << DebugLogCount("Stopped waiting");
  // A message after them is handled (nobody takes it: .SMS) and nothing else
  // came of the two parts.
  DropInSmsIn("00000A02.in", "[SMS-IN]\r\nSender=447700900004\r\nData=after\r\nBinary=0\r\n");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.file("SMS-IN/00000A02.SMS")); }));
  EXPECT_EQ(SmsInFiles(".SMS").size(), 3u);
  EXPECT_TRUE(SmsInFiles(".SAR").empty());
  EXPECT_EQ(DebugLogCount("Stopped waiting"), 0u);
}

// Long messages an SMSC delivers from one sender under one reference are
// each stored whole: one to each of two of the gateway's numbers (reference
// 9), and, to one number, one under an 8-bit and one under a 16-bit
// reference 7. A part the SMSC sends again replaces the one before. Parts
// the gateway stored before an upgrade, under the earlier name that named
// neither number nor reference size, are joined with their partners: one
// whose part 2 arrives now, and two that both waited.
TEST_F(InboundProcessTest, LongMessagesSharingSenderAndReferenceAreStoredApart) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  auto earlier = [&](const std::string& name, const std::string& udh, const std::string& data) {
    DropInSmsIn(name, "[SMS-IN]\r\nModemName=" + link +
                          "\r\nSender=447700900555\r\nPhoneNumber=447700900001\r\nUDH=" + udh +
                          "\r\ndcs=4\r\nData=" + data + "\r\nBinary=1\r\n");
  };
  std::filesystem::create_directories(dir_.file("SMS-IN"));
  earlier("447700900555-9-2-1.SAR", "050003090201", "4131");
  earlier("447700900555-2C-2-1.SAR", "0500032C0201", "4531");
  earlier("447700900555-2C-2-2.SAR", "0500032C0202", "4532");
  Start("Modem1=" + link + "\r\n", "[" + link +
                                       "]\r\nUserName=gw\r\nPassword=pw\r\n"
                                       "ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_transceiver") > 0; })) << gw_->Output();

  // 8-bit data behind the header; each part stored before the next comes.
  size_t parts = 0;
  auto deliver = [&](const std::string& recipient, const std::string& user_data) {
    ASSERT_TRUE(smsc.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900555",)"
        R"("destination_addr":")" +
        recipient +
        R"(","esm_class":64,"data_coding":4,)"
        R"("short_message":")" +
        user_data + R"("},"hex":["short_message"]})"));
    ++parts;
    ASSERT_TRUE(WaitFor([&] {
      return DebugLogCount("SAR Segment Reference") == parts && SmsInFiles(".IN").empty();
    })) << DebugLogCount("SAR Segment Reference");
  };
  deliver("447700900001", "0500030702015831");  // sent again below
  deliver("447700900002", "0500030902014231");
  deliver("447700900001", "0500030702014331");
  deliver("447700900001", "060804000702014431");
  deliver("447700900001", "0500030902024132");
  deliver("447700900002", "0500030902024232");
  deliver("447700900001", "0500030702024332");
  deliver("447700900001", "060804000702024432");

  ASSERT_TRUE(WaitFor([&] { return SmsInFiles(".SMS").size() >= 5 && SmsInFiles(".SAR").empty(); }))
      << "joined: " << SmsInFiles(".SMS").size() << ", parts left: " << SmsInFiles(".SAR").size();
  std::map<std::string, std::string> joined;  // by data
  for (const std::string& name : SmsInFiles(".SMS")) {
    const std::string text = ReadFile(dir_.file("SMS-IN/" + name));
    const size_t at = text.find("\r\nData=");
    ASSERT_NE(at, std::string::npos) << text;
    joined[text.substr(at + 7, text.find("\r\n", at + 7) - at - 7)] = text;
  }
  const struct {
    const char* data;
    const char* recipient;
  } wanted[] = {
      {"41314132", "447700900001"}, {"42314232", "447700900002"}, {"43314332", "447700900001"},
      {"44314432", "447700900001"}, {"45314532", "447700900001"},
  };
  EXPECT_EQ(joined.size(), std::size(wanted));
  for (const auto& w : wanted) {
    SCOPED_TRACE(w.data);
    ASSERT_EQ(joined.count(w.data), 1u);
    EXPECT_NE(joined[w.data].find("Sender=447700900555\r\nPhoneNumber=" + std::string(w.recipient) +
                                  "\r\nModemName=" + link + "\r\n"),
              std::string::npos)
        << joined[w.data];
  }
}

// A received message leaves SMS-IN only once what it became there is on
// stable storage: a segment part, or the whole message joined from its
// parts. While every sync in SMS-IN fails (a failing disk), a received part
// stays as it came, and parts that are all there stay parts; once syncs
// work again, the part is stored and the parts are joined.
TEST_F(InboundProcessTest, SegmentsLeaveSmsInOnlyOnceTheirNextFormIsStored) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  WriteFile(marker, "");
  Start("");

  // Part 2 of 2 from a phone (8-bit data).
  DropInSmsIn("00000B01.in",
              "[SMS-IN]\r\nSender=447700900005\r\nPhoneNumber=4470000\r\nUDH=0500030D0202\r\n"
              "dcs=4\r\nData=74776F\r\nBinary=1\r\n");
  // (A part file made in a pass is there until its sync has failed.)
  ASSERT_TRUE(WaitFor(
      [&] { return DebugLogCount("Processing 00000B01.in") >= 2 && SmsInFiles(".SAR").empty(); }));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("SMS-IN/00000B01.in")));
  std::filesystem::remove(marker);
  const std::string part2 = dir_.file("SMS-IN/447700900005-4470000-8-D-2-2.SAR");
  ASSERT_TRUE(WaitFor([&] {
    return std::filesystem::exists(part2) &&
           !std::filesystem::exists(dir_.file("SMS-IN/00000B01.in"));
  }));

  // Part 1 arrives as a part file: the set is complete.
  WriteFile(marker, "");
  const size_t errors = DebugLogCount("syncing");
  const std::string part1 = dir_.file("SMS-IN/447700900005-4470000-8-D-2-1.SAR");
  DropInSmsIn("447700900005-4470000-8-D-2-1.SAR",
              "[SMS-IN]\r\nSender=447700900005\r\nPhoneNumber=4470000\r\nUDH=0500030D0201\r\n"
              "dcs=4\r\nData=6F6E65\r\nBinary=1\r\n");
  ASSERT_TRUE(
      WaitFor([&] { return DebugLogCount("syncing") >= errors + 2 && SmsInFiles(".IN").empty(); }));
  EXPECT_TRUE(std::filesystem::exists(part1));
  EXPECT_TRUE(std::filesystem::exists(part2));
  EXPECT_TRUE(SmsInFiles(".SMS").empty());

  std::filesystem::remove(marker);
  ASSERT_TRUE(WaitFor([&] { return SmsInFiles(".SMS").size() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(part1));
  EXPECT_FALSE(std::filesystem::exists(part2));
  const std::string joined = ReadFile(dir_.file("SMS-IN/" + SmsInFiles(".SMS").front()));
  EXPECT_NE(joined.find("\r\nData=6F6E6574776F\r\n"), std::string::npos) << joined;
}

// The same for what a message becomes outside SMS-IN: the mail of a
// "mailto:" command (PLENKOOUT) and the retrieval record of an MMS
// notification (MMSINQ). While the syncs of that directory fail, the
// received message stays in SMS-IN; once they work, it goes there.
TEST_F(InboundProcessTest, AMessageLeavesSmsInOnlyOnceItsMailOrMmsRecordIsStored) {
  // A WAP push to the MMS port: an m-notification-ind with its location.
  std::string push =
      "010603BEAF84"
      "8C82"
      "98616200"
      "8D90"
      "83";
  for (char c : std::string("http://127.0.0.1:9/m/1")) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
    push += hex;
  }
  push += "00";
  const struct {
    std::string directory, gorvan_keys, message, pattern;
  } cases[] = {
      {"PLENKOOUT", "ReceiveSMSCommand1=*\tmailto:ops@example.com\r\n",
       "Sender=447700900007\r\nPhoneNumber=4470000\r\nData=mail me\r\nBinary=0\r\n", ".RFC"},
      {"MMSINQ", "ReceiveMMS=Yes\r\n",
       "Sender=+447700900008\r\nPhoneNumber=447711\r\nUDH=0605040B8423F0\r\ndcs=F5\r\nData=" +
           push + "\r\nBinary=1\r\n",
       ".Q"},
  };
  const std::string marker = dir_.file("fail-dir-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_DIR_SYNC"] = marker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    env_["GW_FAIL_DIR_NAME"] = "/" + c.directory;
    WriteFile(marker, "");
    ASSERT_NO_FATAL_FAILURE(Start(c.gorvan_keys));
    auto stored = [&] {
      size_t n = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir_.file(c.directory), ec)) {
        n += e.path().extension() == c.pattern ? 1 : 0;
      }
      return n;
    };
    const std::string name = "00000D0" + std::to_string(&c - cases) + ".in";
    DropInSmsIn(name, "[SMS-IN]\r\n" + c.message);
    // (A file made in a pass is there until its sync has failed.)
    ASSERT_TRUE(WaitFor([&] { return DebugLogCount("Processing " + name) >= 2 && stored() == 0; }));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("SMS-IN/" + name)));
    std::filesystem::remove(marker);
    EXPECT_TRUE(WaitFor(
        [&] { return stored() == 1 && !std::filesystem::exists(dir_.file("SMS-IN/" + name)); }));
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
  }
}

// A "mailto:" command turns the message into a mail from the sender at the
// relay's SMS domain, so that an answer to the mail goes back to the phone
// as SMS; the relay (plenko) sends it on to its relay host
// (smtp_recorder.py). The sender is only ever the local part of that
// address: an originator that looks like an address, or holds blanks, cannot
// make the mail come from somewhere else. Python's mail parser reads the
// From line of each mail as the mail host got it.
TEST_F(InboundProcessTest, AMailFromAPhoneIsFromTheSenderAtTheSmsDomain) {
  testing_support::MailHost mail_host(GW_SMTP_RECORDER, dir_.path());
  ASSERT_NE(mail_host.port(), 0) << "smtp_recorder.py did not start";
  const uint16_t relay_smtp = FreePort();
  WriteFile(dir_.file("PLENKO.INI"),
            "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(FreePort()) + "\r\nSMTPPort=" +
                std::to_string(relay_smtp) + "\r\nPOP3Port=" + std::to_string(FreePort()) +
                "\r\nDomainName=relay.test\r\nSMSDomainName=sms.example\r\nRelayHost=127.0.0.1:" +
                std::to_string(mail_host.port()) + "\r\n");
  Start("ReceiveSMSCommand1=*\tmailto:ops@example.com\r\n");
  ProgramProcess relay("plenko", dir_.path(), prefix_ + "relay_");
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_smtp); })) << relay.Output();

  const struct {
    std::string sender, from;
  } cases[] = {
      {"+447700900006", "+447700900006@sms.example"},
      {"<ceo@bank.example>", "_ceo_bank.example_@sms.example"},
      {"ceo@bank.example", "ceo_bank.example@sms.example"},
      {"My Shop", "My_Shop@sms.example"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string number = std::to_string(++n);
    DropInSmsIn("00000C0" + number + ".in", "[SMS-IN]\r\nSender=" + c.sender +
                                                "\r\nPhoneNumber=4470000\r\nData=from " + number +
                                                "\r\nBinary=0\r\n");
  }
  // One line a mail: the From address as Python reads it, the text.
  const std::string script =
      "import email,email.utils,json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  e=json.loads(line)\n"
      "  if 'data' in e:\n"
      "    m=email.message_from_string(e['data'])\n"
      "    print(email.utils.parseaddr(m['From'])[1]+'|'+m.get_payload().strip())\n"
      "  elif e['command'].upper().startswith('MAIL FROM:'):\n"
      "    print(e['command'][10:])\n";
  WriteFile(dir_.file("mails.py"), script);
  std::string mails;
  ASSERT_TRUE(WaitFor(
      [&] {
        mails = testing_support::RunCommand("/usr/bin/python3 " + dir_.file("mails.py") + " " +
                                            mail_host.log_path());
        return std::count(mails.begin(), mails.end(), '\n') == 8;
      },
      60s))
      << mails << relay.Output();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    const std::string text = "from " + std::to_string(++n);
    EXPECT_NE(mails.find("<" + c.from + ">\n" + c.from + "|" + text + "\n"), std::string::npos)
        << mails;
  }
  EXPECT_EQ(mails.find("bank.example>"), std::string::npos) << mails;
  relay.Kill(SIGTERM);
  int code = 1;
  EXPECT_TRUE(relay.WaitExit(&code));
}

// An MMS delivery report (an m-delivery-ind pushed to the MMS port) leaves
// SMS-IN only once it is where the link's MMSRouting sends it: for a relay
// route, a whole VASPQ entry (.mms and .ini) on stable storage. The relay's
// web port takes messages, never reports, so a report routed to an e-mail
// address is stored in MMS-IN as an unrouted one is. While neither can be
// written the report stays in SMS-IN and is tried again.
TEST_F(InboundProcessTest, AnMmsDeliveryReportLeavesSmsInOnlyOnceHandedOverOrStored) {
  std::string push = "010603BEAF84";  // WAP push of an MMS
  push += "8C86" "8D90";              // m-delivery-ind, MMS 1.0
  auto text = [&](const std::string& value) {
    for (char c : value) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
      push += hex;
    }
    push += "00";
  };
  push += "8B";
  text("report-1");  // Message-ID
  push += "97";
  text("+447700900009/TYPE=PLMN");  // To
  push += "85045F5E1000" "9581";     // Date, X-Mms-Status: Retrieved
  std::filesystem::create_directories(dir_.file("VASPOUT/VASP1"));
  WriteFile(dir_.file("VASPOUT/VASP1/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\n");
  auto count = [&](const std::string& directory, const std::string& ext) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(directory), ec)) {
      n += e.path().extension() == ext ? 1 : 0;
    }
    return n;
  };
  const std::string marker = dir_.file("fail-dir-sync");
  const struct {
    std::string routing, directory, ext;
  } cases[] = {
      {"VASP1", "VASPQ", ".ini"},
      {"ops@example.com", "MMS-IN", ".hdr"},
  };
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_DIR_SYNC"] = marker;
  env_["GW_FAIL_DIR_NAME"] = "/VASPQ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routing);
    // VASPQ's syncs fail; MMS-IN is a file where its directory should be.
    WriteFile(marker, "");
    std::filesystem::remove_all(dir_.file("MMS-IN"));
    WriteFile(dir_.file("MMS-IN"), "");
    ASSERT_NO_FATAL_FAILURE(Start("ReceiveMMS=Yes\r\n", "[SMPP - Reports]\r\nMMSRouting=" +
                                                           c.routing + "\r\n"));
    const std::string name = "00000E0" + std::to_string(&c - cases) + ".in";
    DropInSmsIn(name, "[SMS-IN]\r\nSender=+447700900009\r\nPhoneNumber=447711\r\n"
                      "ModemName=SMPP - Reports\r\nUDH=0605040B8423F0\r\ndcs=F5\r\nData=" +
                          push + "\r\nBinary=1\r\n");
    ASSERT_TRUE(WaitFor([&] { return DebugLogCount("Processing " + name) >= 2; }));
    // A pass holds the entry under its names until the sync fails and takes
    // them back: what is left is seen once the gateway has stopped.
    ASSERT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("SMS-IN/" + name)));
    EXPECT_EQ(count("VASPQ", ".mms") + count("VASPQ", ".ini"), 0u);
    std::filesystem::remove(marker);
    std::filesystem::remove(dir_.file("MMS-IN"));
    ASSERT_NO_FATAL_FAILURE(Start("ReceiveMMS=Yes\r\n", "[SMPP - Reports]\r\nMMSRouting=" +
                                                           c.routing + "\r\n"));
    EXPECT_TRUE(WaitFor([&] {
      return count(c.directory, c.ext) == 1 && !std::filesystem::exists(dir_.file("SMS-IN/" + name));
    }));
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
    std::filesystem::remove_all(dir_.file(c.directory));
  }
}

}  // namespace
