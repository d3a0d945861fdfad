// The gateway program's SMPP links from the outside: queue files dropped into
// Q/ of a running gorvans go to an SMSC (the npm smpp server, driven by
// tests/peers/smsc.js) on 127.0.0.1; the test reads what the SMSC received,
// the traffic logs and the queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/spool.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/tshark.h"
#include "web/sms_queue_writer.h"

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

class SmppLinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    link_ = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) StopThroughStatusArea();
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  // Starts gorvans with one SMPP link; link_keys go into the link's section.
  void Start(const std::string& link_keys, const std::string& gorvan_keys = "") {
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\nModem1=" +
                  link_ + "\r\nRetryDelay=1\r\nSMPPThrottleErrorDelay=0\r\n" + gorvan_keys + "[" +
                  link_ + "]\r\nUserName=gw\r\nPassword=" + link_password_ + "\r\n" + link_keys);
    std::filesystem::create_directories(dir_.file("Q"));
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
  }

  void StopThroughStatusArea() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    EXPECT_EQ(code, 0);
  }

  // Queues a message the way the web interface does; the file name.
  std::string Queue(const std::string& text, const std::string& recipient = "447700900001",
                    bool receipt = false, const std::string& tail = "") {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.phone_number = recipient;
    f.sender = "4470000";
    f.data = text;
    f.receipt_requested = receipt;
    const std::string content = gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle) + tail;
    std::optional<std::string> path = gw::CreateUniqueFile(dir_.file("Q/"), ".req", content);
    EXPECT_TRUE(path);
    return path ? std::filesystem::path(*path).filename().string() : "";
  }

  std::vector<std::string> QueueFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") names.push_back(e.path().filename());
    }
    return names;
  }

  std::string Log(const std::string& prefix) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += ReadFile(e.path());
    }
    return all;
  }
  size_t LogCount(const std::string& prefix, const std::string& needle) const {
    return testing_support::Occurrences(Log(prefix), needle);
  }

  std::vector<std::string> SubmittedTexts() {
    std::vector<std::string> texts;
    for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
      std::string hex = p.fields.count("short_message") ? p.fields.at("short_message") : "";
      std::string text;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      texts.push_back(text);
    }
    return texts;
  }

  NodeSmsc smsc_;
  platform::TempDir dir_;
  std::string prefix_ = "gwsmpp" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string link_;
  std::string link_password_ = "pw";
  std::map<std::string, std::string> env_;  // for gorvans
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

// A queue file leaves through a transceiver link (synchronous and windowed);
// the SMSOUT line names the link and the SMSC's id, and the SMSC's delivery
// receipt comes back with the gateway's own message id. Idle, the link sends
// enquire_link.
TEST_F(SmppLinkProcessTest, MessageLeavesAndItsReceiptComesBackMapped) {
  for (const char* window : {"0", "10"}) {
    SCOPED_TRACE(window);
    const size_t sessions = smsc_.Sessions();
    Start(std::string("ReceiveSingleConnection=Yes\r\nKeepAlive=1\r\nWindowSize=") + window +
          "\r\n");
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Sessions() > sessions; })) << gw_->Output();
    const size_t before = smsc_.Count("submit_sm");
    const std::string name = Queue(std::string("hello ") + window, "447700900001", true);
    const std::string id = name.substr(0, name.find('.'));
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") > before; }));
    const PeerPdu submit = smsc_.Pdus("submit_sm").back();
    const std::string smsc_id = "M" + submit.fields.at("sequence_number");
    ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }));
    ASSERT_TRUE(NodeSmsc::Wait([&] {
      return Log("SMSOUT").find("OK -- " + link_ + ",SMSCMsgId=" + smsc_id) != std::string::npos ||
             Log("SMSOUT").find("SMSCMsgId=" + smsc_id) != std::string::npos;
    })) << Log("SMSOUT");
    EXPECT_NE(Log("SMSOUT").find(name), std::string::npos);
    EXPECT_NE(Log("SMSOUT").find("OK -- " + link_), std::string::npos);
    EXPECT_EQ(smsc_.Pdus("bind_transceiver").back().Text("system_id"), "gw");

    ASSERT_TRUE(smsc_.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900001",)"
        R"("destination_addr":"4470000","esm_class":4,"short_message":"id:)" +
        smsc_id + R"( sub:001 dlvrd:001 stat:DELIVRD err:000 text:hello"}})"));
    EXPECT_TRUE(NodeSmsc::Wait([&] { return Log("SMSIN").find(id) != std::string::npos; }))
        << Log("SMSIN");
    EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("enquire_link") > 0; }));
    StopThroughStatusArea();
  }
}

// What the gateway put on the wire, read back by tshark's SMPP dissector (and
// the GSM user-data dissector behind it): the submits of a table of messages
// (GSM text with its extension characters, an alphanumeric sender, a
// validity period and a receipt request; UCS-2; 8-bit data with a UDH of
// ports and concatenation; 8-bit data too long for short_message, in the
// message_payload option), the bind, and the gateway's answer to a
// deliver_sm.
TEST_F(SmppLinkProcessTest, WireBytesAreWhatAnIndependentDecoderReads) {
  struct Row {
    const char* name;
    const char* sender;
    const char* text;
    const char* udh;
    int dcs;
    bool receipt;
    const char* validity;
    // What tshark reads: source TON/NPI/address, and lines of its detailed
    // text of the submit.
    const char* source;
    std::vector<std::string> details;
  };
  std::string long_data;
  for (int i = 0; i < 150; ++i) long_data += "AB";
  const Row rows[] = {
      {"GSM text",
       "Shop",
       "@\xC2\xA3$_ {x} [y] ~ \\ \xE2\x82\xAC \xCE\x94\xCE\xA9",
       "",
       0,
       true,
       "2h",
       "0x05/0x00/Shop",
       {"Validity period: 7200.000000000 seconds", "Delivery receipt requested",
        "Data coding: SMSC default alphabet (0x00)",
        "Message: @\xC2\xA3$_ {x} [y] ~ \\ \xE2\x82\xAC \xCE\x94\xCE\xA9\n"}},
      {"UCS-2",
       "4470000",
       "03A903BC",
       "",
       8,
       false,
       "",
       "0x00/0x01/4470000",
       {"No SMSC delivery receipt requested", "(0x08)", "Message: \xCE\xA9\xCE\xBC\n"}},
      {"8-bit with ports and concatenation",
       "+4470000",
       "C0FFEE",
       "0B05040B8423F00003AB0201",
       0xF5,
       false,
       "",
       "0x01/0x01/4470000",
       {"GSM features: UDHI indicator", "(0xf5)", "Message bytes: 0b05040b8423f00003ab0201c0ffee",
        "Destination port: UDP/TCP port numbers assigned by IANA without the need to refer to "
        "3GPP (2948)",
        "Originator port: UDP/TCP port numbers assigned by IANA without the need to refer to "
        "3GPP (9200)",
        "Message identifier: 171", "Message parts: 2", "Message part number: 1"}},
      {"8-bit beyond short_message",
       "4470000",
       long_data.c_str(),
       "",
       0xF6,
       false,
       "",
       "0x00/0x01/4470000",
       {"Message length: 0", "(0x0424)", "Length: 150"}},
  };
  std::map<std::string, const Row*> by_recipient;
  int n = 0;
  for (const Row& r : rows) {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.phone_number = "+4477009002" + std::to_string(10 + n++);
    f.sender = r.sender;
    f.data = r.text;
    f.udh = r.udh;
    f.dcs = static_cast<uint8_t>(r.dcs);
    f.binary = r.dcs != 0;  // UCS-2 and 8-bit data queue as hexadecimal
    f.receipt_requested = r.receipt;
    f.validity = r.validity;
    by_recipient[f.phone_number.substr(1)] = &r;
    ASSERT_TRUE(gw::CreateUniqueFile(dir_.file("Q/"), ".req",
                                     gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle)));
  }
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == std::size(rows); }))
      << gw_->Output();
  ASSERT_TRUE(smsc_.Command(
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900120",)"
      R"("destination_addr":"4470000","short_message":"to the gateway"}})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("deliver_sm_resp") == 1; }));

  const testing_support::TsharkStream wire = testing_support::DissectTcpWithTshark(
      testing_support::WireChunksFromLines(smsc_.Lines(), true), smsc_.port(), "smpp", dir_.path(),
      "-o 'smpp.decode_sms_over_smpp:GSM 7-bit'");
  if (!wire.available) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(wire.problems, "") << wire.text;
  const auto packets = testing_support::TsharkFieldRows(
      wire, {"smpp.command_id", "smpp.destination_addr", "smpp.source_addr_ton",
             "smpp.source_addr_npi", "smpp.source_addr", "smpp.dest_addr_ton", "smpp.dest_addr_npi",
             "smpp.data_coding", "smpp.regdel.receipt", "smpp.validity_period",
             "smpp.command_status", "frame.number", "smpp.system_id", "smpp.interface_version"});
  size_t submits = 0, answers = 0, binds = 0;
  for (const std::vector<std::string>& p : packets) {
    SCOPED_TRACE(p[0] + " " + p[1]);
    if (p[0] == "0x00000004") {
      ++submits;
      ASSERT_EQ(by_recipient.count(p[1]), 1u);
      const Row& r = *by_recipient[p[1]];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(p[2] + "/" + p[3] + "/" + p[4], r.source);
      EXPECT_EQ(p[5] + "/" + p[6], "0x01/0x01");
      const std::string frame = testing_support::RunCommand(
          "tshark -r '" + wire.pcap + "' " + wire.options +
          " -V -O smpp,gsm_sms_ud -Y frame.number==" + p[11] + " 2>/dev/null");
      for (const std::string& d : r.details) {
        EXPECT_NE(frame.find(d), std::string::npos) << d << "\n" << frame;
      }
    } else if (p[0] == "0x80000005") {
      ++answers;
      EXPECT_EQ(p[10], "0x00000000");
    } else if (p[0] == "0x00000009") {
      ++binds;
      EXPECT_EQ(p[12] + "/" + p[13], "gw/52");  // 0x34: SMPP 3.4
    }
  }
  EXPECT_EQ(submits, std::size(rows)) << wire.text;
  EXPECT_EQ(answers, 1u) << wire.text;
  EXPECT_EQ(binds, 1u) << wire.text;
}

// The SMSC's receipts tell how each message ended: in message_state or, from
// an SMSC that sends no TLVs (SMPP 3.3), only in the text's "stat:" field. The
// stored receipt says what the SMSC said; a failure never reads as delivered.
TEST_F(SmppLinkProcessTest, ReceiptOutcomeIsStoredAsTheSmscReportsIt) {
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Sessions() > 0; })) << gw_->Output();
  struct Case {
    const char* source;
    const char* stat;
    const char* tlvs;  // more deliver_sm parameters
    const char* outcome;
  };
  const Case cases[] = {
      {"447700900031", "UNDELIV", "", "ReceiptFailed"},
      {"447700900032", "EXPIRED", "", "ReceiptFailed"},
      {"447700900033", "REJECTD", "", "ReceiptFailed"},
      {"447700900034", "ENROUTE", "", "ReceiptIntransit"},
      {"447700900035", "DELIVRD", "", "ReceiptDelivered"},
      {"447700900036", "DELIVRD", R"(,"message_state":5)", "ReceiptFailed"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(smsc_.Command(
        std::string(R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":")") +
        c.source + R"(","destination_addr":"4470000","esm_class":4,"short_message":)" +
        R"("id:7F0A sub:001 dlvrd:000 submit date:2612141200 done date:2612141201 stat:)" + c.stat +
        R"( err:001 text:hello")" + c.tlvs + "}}"));
  }
  constexpr const char* kOutcomes[] = {"ReceiptFailed", "ReceiptIntransit", "ReceiptDelivered"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string stored;
    ASSERT_TRUE(NodeSmsc::Wait([&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("SMS-IN"), ec)) {
        const std::string text = ReadFile(e.path());
        if (text.find(std::string("\r\nSender=") + c.source + "\r\n") != std::string::npos) {
          stored = text;
          return true;
        }
      }
      return false;
    })) << Log("SMSIN");
    for (const char* outcome : kOutcomes) {
      EXPECT_EQ(stored.find(std::string("\r\n") + outcome + "=Yes\r\n") != std::string::npos,
                std::string(outcome) == c.outcome)
          << outcome << "\n"
          << stored;
    }
  }
}

// The link's password reaches the SMSC in its bind but not the SMPP
// library's debug log, whose dump of that bind shows asterisks; the log is
// readable by its owner only.
TEST_F(SmppLinkProcessTest, BindPasswordStaysOutOfTheDebugLog) {
  link_password_ = "Kx9link";
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; })) << gw_->Output();
  EXPECT_EQ(smsc_.Pdus("bind_transceiver").back().Text("password"), "Kx9link");
  StopThroughStatusArea();
  const std::string log = ReadFile(dir_.file("SMPPDEBUG.LOG"));
  EXPECT_NE(log.find("byte packet"), std::string::npos) << log;
  EXPECT_NE(log.find("2A 2A 2A"), std::string::npos) << log;
  EXPECT_EQ(log.find("Kx9link"), std::string::npos) << log;
  EXPECT_EQ(log.find("4B 78 39"), std::string::npos) << log;  // "Kx9"
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("SMPPDEBUG.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An SMSC that writes the '+' into an international (TON 1) source address
// as well: the sender keeps one '+', in the traffic log and in the stored
// message, as does one without it.
TEST_F(SmppLinkProcessTest, InternationalSenderKeepsOnePlus) {
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; })) << gw_->Output();
  ASSERT_TRUE(smsc_.Command(
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"+447700900111",)"
      R"("source_addr_ton":1,"destination_addr":"4470000","short_message":"with plus"}})"));
  ASSERT_TRUE(smsc_.Command(
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900112",)"
      R"("source_addr_ton":1,"destination_addr":"4470000","short_message":"without plus"}})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    const std::string log = Log("SMSIN");
    return log.find("with plus") != std::string::npos &&
           log.find("without plus") != std::string::npos;
  })) << Log("SMSIN");
  const std::string log = Log("SMSIN");
  EXPECT_NE(log.find("+447700900111"), std::string::npos) << log;
  EXPECT_NE(log.find("+447700900112"), std::string::npos) << log;
  EXPECT_EQ(log.find("++"), std::string::npos) << log;
  std::string stored;
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    stored.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path(), ec)) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadFile(e.path());
      if (text.find("[SMS-IN]") != std::string::npos) stored += text;
    }
    return stored.find("plus") != stored.rfind("plus");
  })) << stored;
  EXPECT_NE(stored.find("Sender=+447700900111\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Sender=+447700900112\r\n"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("++"), std::string::npos) << stored;
}

// Ten submits go out before the window waits; the rest follow as answers
// come.
TEST_F(SmppLinkProcessTest, WindowOfTenKeepsTenOutstanding) {
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  for (int i = 0; i < 12; ++i) Queue("w" + std::to_string(i));
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 10; }));
  // Once the gateway has answered the SMSC's enquire_link it is pumping the
  // full window: no eleventh submit was sent.
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"enquire_link"})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("enquire_link_resp") > 0; }));
  EXPECT_EQ(smsc_.Count("submit_sm"), 10u);
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + p.fields.at("sequence_number") +
                              R"(,"status":0,"message_id":"X"})"));
  }
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == 12; }));
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    smsc_.Command(R"({"cmd":"respond","seq":)" + p.fields.at("sequence_number") +
                  R"(,"status":0,"message_id":"X"})");
  }
  EXPECT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }));
  EXPECT_EQ(LogCount("SMSOUT", "OK -- " + link_), 12u);
}

// The outcome of each error status, in both modes.
TEST_F(SmppLinkProcessTest, ErrorStatusesSettleByTheGiveUpRule) {
  struct Case {
    int status;
    const char* tail;  // appended to the queue file
    bool retried;
  };
  const Case cases[] = {
      {0x58, "", true},  // throttled: retried
      // queue full: retried even when RetryCount has reached RetryMaxAttempts
      {0x14, "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20000101000000\r\n", true},
      {0x0B, "", false},  // invalid destination: given up at once
      {0x45, "", false},  // listed in SMPPRejectErrorCodes
  };
  for (const char* window : {"0", "10"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(window) + " " + std::to_string(c.status));
      for (const std::string& f : QueueFiles()) std::filesystem::remove(dir_.file("Q/" + f));
      ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"status","status":)" +
                                std::to_string(c.status) + "}"));
      const size_t before = smsc_.Count("submit_sm");
      const size_t failed_lines = LogCount("SMSOUT", "-- " + link_);
      const std::string name = Queue("status test", "447700900002", true, c.tail);
      Start(std::string("WindowSize=") + window + "\r\nKeepAlive=0\r\n",
            "RetryDelay=600\r\nRetryMaxAttempts=3\r\nSMPPRejectErrorCodes=45\r\n");
      ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") > before; }));
      ASSERT_TRUE(NodeSmsc::Wait([&] { return LogCount("SMSOUT", "-- " + link_) > failed_lines; }));
      if (c.retried) {
        ASSERT_TRUE(NodeSmsc::Wait([&] {
          return ReadFile(dir_.file("Q/" + name)).find("[ErrorDetail]") != std::string::npos;
        }));
        EXPECT_NE(Log("SMSOUT").find("Retry Pending"), std::string::npos);
        const std::string expected = c.tail[0] ? "RetryCount=4" : "RetryCount=1";
        EXPECT_NE(ReadFile(dir_.file("Q/" + name)).find(expected), std::string::npos);
      } else {
        // Given up: the file goes and an error receipt with the status is
        // queued (and sent back to the submitter's address).
        ASSERT_TRUE(NodeSmsc::Wait([&] {
          for (const std::string& t : SubmittedTexts()) {
            char err[16];
            std::snprintf(err, sizeof err, "err:%03X", c.status);
            if (t.find(err) != std::string::npos) return true;
          }
          return false;
        }));
        // Another link's scan may hold the file for a moment; it is then
        // emptied at once and removed at the next claim.
        EXPECT_TRUE(
            NodeSmsc::Wait([&] { return !std::filesystem::exists(dir_.file("Q/" + name)); }));
      }
      StopThroughStatusArea();
    }
  }
}

// The SMSC drops the connection with ten submits outstanding, five of them
// answered: the five unanswered are sent again on the next connection, the
// five answered never again.
TEST_F(SmppLinkProcessTest, DroppedConnectionResendsOnlyUnansweredSubmits) {
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  for (int i = 0; i < 10; ++i) Queue("d" + std::to_string(i));
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == 10; }));
  std::set<std::string> answered;
  const std::vector<std::string> texts = SubmittedTexts();
  const std::vector<PeerPdu> held = smsc_.Pdus("submit_sm");
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + held[i].fields.at("sequence_number") +
                              R"(,"status":0,"message_id":"A)" + std::to_string(i) + R"("})"));
    answered.insert(texts[i]);
  }
  ASSERT_TRUE(NodeSmsc::Wait([&] { return LogCount("SMSOUT", "OK -- " + link_) == 5; }));
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"auto"})"));
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }, 60s)) << gw_->Output();
  std::map<std::string, int> sent;
  for (const std::string& t : SubmittedTexts()) ++sent[t];
  EXPECT_EQ(sent.size(), 10u);
  for (const auto& [text, count] : sent) {
    EXPECT_EQ(count, answered.count(text) ? 1 : 2) << text;
  }
  EXPECT_EQ(LogCount("SMSOUT", "OK -- " + link_), 10u);
}

// An SMSC that refuses submits with generic_nack: the message goes back to
// the queue for a later try at once, through the window as through the
// synchronous submit, and not after CommandTimeout.
TEST_F(SmppLinkProcessTest, GenericNackSendsTheMessageBackToTheQueue) {
  for (const char* window : {"0", "5"}) {
    SCOPED_TRACE(window);
    for (const std::string& f : QueueFiles()) std::filesystem::remove(dir_.file("Q/" + f));
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"nack"})"));
    const size_t before = smsc_.Count("submit_sm");
    const size_t retries = LogCount("SMSOUT", "Retry Pending");
    const std::string name = Queue("nacked");
    Start(std::string("WindowSize=") + window + "\r\nKeepAlive=0\r\nCommandTimeout=600\r\n",
          "RetryDelay=600\r\n");
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") > before; }));
    ASSERT_TRUE(NodeSmsc::Wait([&] { return LogCount("SMSOUT", "Retry Pending") > retries; }))
        << Log("SMSOUT");
    EXPECT_NE(ReadFile(dir_.file("Q/" + name)).find("RetryCount=1"), std::string::npos);
    EXPECT_EQ(LogCount("SMSOUT", "OK -- " + link_), 0u);
    StopThroughStatusArea();
  }
}

// The SMSC ends the session (it closes the connection, or unbinds) while a
// full window waits for answers and more messages wait in the queue: the
// link sees the connection gone at once, only the submits in flight count an
// attempt, and the messages behind them are not touched until the next
// connection sends each of them once.
TEST_F(SmppLinkProcessTest, EndedSessionLeavesTheMessagesBehindTheWindowUntouched) {
  const std::pair<const char*, const char*> endings[] = {
      {"close", R"({"cmd":"drop"})"},
      {"unbind", R"({"cmd":"send","command":"unbind","params":{}})"},
  };
  for (const auto& [ending, command] : endings) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
    const size_t before = smsc_.Count("submit_sm");
    const size_t retries = LogCount("SMSOUT", "Retry Pending");
    const size_t sent_ok = LogCount("SMSOUT", "OK -- " + link_);
    const std::string prefix = std::string(ending) + "-";
    for (int i = 0; i < 8; ++i) Queue(prefix + std::to_string(i));
    Start("WindowSize=3\r\nKeepAlive=0\r\nCommandTimeout=5\r\n");
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == before + 3; }))
        << gw_->Output();
    std::set<std::string> in_flight;
    for (const std::string& t : SubmittedTexts()) {
      if (t.rfind(prefix, 0) == 0) in_flight.insert(t);
    }
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"auto"})"));
    ASSERT_TRUE(smsc_.Command(command));
    ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }, 60s)) << gw_->Output();
    std::map<std::string, int> sent;
    for (const std::string& t : SubmittedTexts()) {
      if (t.rfind(prefix, 0) == 0) ++sent[t];
    }
    EXPECT_EQ(sent.size(), 8u);
    for (const auto& [text, count] : sent) {
      EXPECT_EQ(count, in_flight.count(text) ? 2 : 1) << text;
    }
    EXPECT_EQ(LogCount("SMSOUT", "Retry Pending"), retries + 3) << Log("SMSOUT");
    EXPECT_EQ(LogCount("SMSOUT", "OK -- " + link_), sent_ok + 8);
    StopThroughStatusArea();
  }
}

// Stopped with five submits outstanding, the gateway keeps all five queued,
// each with one more attempt counted.
TEST_F(SmppLinkProcessTest, StoppingWithOutstandingSubmitsLosesNone) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "status area");
    for (const std::string& f : QueueFiles()) std::filesystem::remove(dir_.file("Q/" + f));
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
    const size_t before = smsc_.Count("submit_sm");
    for (int i = 0; i < 5; ++i) Queue("s" + std::to_string(i));
    Start("WindowSize=10\r\nKeepAlive=0\r\n", "RetryDelay=600\r\n");
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == before + 5; }));
    if (by_signal) {
      gw_->Kill(SIGTERM);
      int code = 1;
      ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    } else {
      StopThroughStatusArea();
    }
    const std::vector<std::string> files = QueueFiles();
    ASSERT_EQ(files.size(), 5u);
    for (const std::string& f : files) {
      EXPECT_NE(ReadFile(dir_.file("Q/" + f)).find("RetryCount=1"), std::string::npos) << f;
    }
  }
}

// Files of answered submits are deleted off the link's thread: stopped the
// moment the last answer is logged, the gateway still leaves none of them
// behind, and started again it sends none of them twice.
TEST_F(SmppLinkProcessTest, AnsweredSubmitsAreGoneWhenTheGatewayStops) {
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) Queue("a" + std::to_string(i));
  Start("WindowSize=100\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == kCount; }));
  for (const PeerPdu& held : smsc_.Pdus("submit_sm")) {
    ASSERT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + held.fields.at("sequence_number") +
                              R"(,"status":0,"message_id":"S"})"));
  }
  ASSERT_TRUE(NodeSmsc::Wait([&] { return LogCount("SMSOUT", "OK -- " + link_) == kCount; }));
  StopThroughStatusArea();
  EXPECT_TRUE(QueueFiles().empty());

  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"auto"})"));
  Queue("after");
  Start("WindowSize=100\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") == kCount + 1; }));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }));
  StopThroughStatusArea();
  std::map<std::string, int> sent;
  for (const std::string& t : SubmittedTexts()) ++sent[t];
  EXPECT_EQ(sent.size(), static_cast<size_t>(kCount + 1));
  for (const auto& [text, count] : sent) EXPECT_EQ(count, 1) << text;
}

}  // namespace

namespace {

using testing_support::Curl;

// Keys of a queue file, in file order (a key given twice appears twice).
std::vector<std::pair<std::string, std::string>> QueueKeys(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> keys;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 2;
  }
  return keys;
}

// GSM septets packed after a 6-octet concatenation header (one fill bit), as
// the gateway sends long text by default; trailing filler septets dropped.
std::string UnpackAfterUdh6(const std::string& octets) {
  std::string septets;
  const size_t bits = octets.size() * 8;
  for (size_t bit = 1; bit + 7 <= bits; bit += 7) {
    unsigned v = 0;
    for (size_t k = 0; k < 7; ++k) {
      const size_t b = bit + k;
      v |= ((static_cast<unsigned char>(octets[b / 8]) >> (b % 8)) & 1u) << k;
    }
    septets.push_back(static_cast<char>(v));
  }
  while (!septets.empty() && septets.back() == 0) septets.pop_back();
  return septets;
}

// The gateway's message id from a submission answer ("MessageID=<file>, ...").
std::string AnsweredId(const std::string& reply) {
  const size_t at = reply.find("MessageID=");
  if (at == std::string::npos) return {};
  const size_t end = reply.find_first_of(".,\r\n", at + 10);
  return reply.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10);
}

// The segments of a long message go out through the link, and the lock file
// that binds them to it goes with the last.
TEST_F(SmppLinkProcessTest, LongMessageGoesOutInSegmentsAndLeavesNoLockBehind) {
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  std::string text;
  for (int i = 0; text.size() < 200; ++i) text += "Part" + std::to_string(i) + "+";
  const std::string reply = Curl("'http://127.0.0.1:" + std::to_string(web_port_) +
                                       "/?PhoneNumber=447700900020&Text=" + text + "'");
  EXPECT_NE(reply.find("MessageID=SAR-"), std::string::npos) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 2; })) << gw_->Output();
  const auto no_lock = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".LCK") return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return QueueFiles().empty() && no_lock(); }));
  const std::vector<PeerPdu> pdus = smsc_.Pdus("submit_sm");
  ASSERT_EQ(pdus.size(), 2u);
  std::map<int, std::string> parts;
  for (const PeerPdu& p : pdus) {
    EXPECT_EQ(p.Text("destination_addr"), "447700900020");
    EXPECT_EQ(p.Number("esm_class") & 0x40, 0x40);
    const std::string sm = p.Bytes("short_message");
    ASSERT_GT(sm.size(), 6u);
    ASSERT_EQ(sm.substr(0, 3), std::string("\x05\x00\x03", 3));
    EXPECT_EQ(sm[3], pdus[0].Bytes("short_message")[3]);  // one reference
    EXPECT_EQ(sm[4], 2);
    parts[sm[5]] = sm.substr(6);
  }
  // The text in packed septets: a whole first segment, the rest after it.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].size(), 134u);
  EXPECT_FALSE(parts[2].empty());
}

// A web user with an account in the account file submits by GET and by POST:
// what the SMSC receives is what was submitted (text, sender, recipient), a
// 161-character text goes as two parts with the concatenation header, the
// SMSC's delivery receipt comes back carrying the gateway's message id and
// lands in the submitting account's mailbox, and a line end inside Sender adds
// no field on the wire and no key in the queue.
TEST_F(SmppLinkProcessTest, WebSubmissionsReachTheSmsc) {
  setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
  void* users = nullptr;
  ASSERT_NE(SMSOpenUserFile(&users, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord account{};
  std::strncpy(account.name, "acme", sizeof account.name - 1);
  std::strncpy(account.password, "secret", sizeof account.password - 1);
  account.EnableSmppLogin = 1;  // the account fetches its receipts
  ASSERT_NE(SMSAddUser(users, &account), 0);
  SMSCloseUserFile(users);
  unsetenv("TIRZEL_PROGRAM_DIR");

  Start("WindowSize=10\r\nKeepAlive=0\r\n", "WebAuth=Yes\r\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(web_port_) + "/";
  const std::string user = "-u acme:secret ";

  // Without the account's password nothing is queued.
  std::string reply = Curl("-u acme:wrong '" + url + "?PhoneNumber=447700900009&Text=x'");
  EXPECT_EQ(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;

  reply = Curl(user + "'" + url +
                     "?PhoneNumber=447700900010&Text=Hello+by+GET&Sender=Shop&Receipt=Yes'");
  const std::string get_id = AnsweredId(reply);
  ASSERT_FALSE(get_id.empty()) << reply;
  reply =
      Curl(user + "--data 'PhoneNumber=447700900011&Text=Hello+by+POST&Sender=Shop' " + url);
  ASSERT_FALSE(AnsweredId(reply).empty()) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 2; })) << gw_->Output();
  EXPECT_EQ(smsc_.Count("submit_sm"), 2u);
  std::map<std::string, PeerPdu> by_recipient;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) by_recipient[p.Text("destination_addr")] = p;
  ASSERT_EQ(by_recipient.count("447700900010"), 1u);
  ASSERT_EQ(by_recipient.count("447700900011"), 1u);
  const PeerPdu& by_get = by_recipient["447700900010"];
  const PeerPdu& by_post = by_recipient["447700900011"];
  EXPECT_EQ(by_get.Text("source_addr"), "Shop");
  EXPECT_EQ(by_post.Text("source_addr"), "Shop");
  EXPECT_EQ(by_get.Bytes("short_message"), "Hello by GET");
  EXPECT_EQ(by_post.Bytes("short_message"), "Hello by POST");
  EXPECT_EQ(by_get.Number("registered_delivery") & 1, 1);

  // The SMSC's receipt for the GET message names the SMSC's id; the gateway
  // logs it under its own id.
  const std::string smsc_id = "M" + by_get.fields.at("sequence_number");
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    return Log("SMSOUT").find("SMSCMsgId=" + smsc_id) != std::string::npos;
  })) << Log("SMSOUT");
  ASSERT_TRUE(smsc_.Command(
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900010",)"
      R"("destination_addr":"Shop","esm_class":4,"short_message":"id:)" +
      smsc_id + R"( sub:001 dlvrd:001 stat:DELIVRD err:000 text:Hello by GET"}})"));
  EXPECT_TRUE(NodeSmsc::Wait([&] { return Log("SMSIN").find(get_id) != std::string::npos; }))
      << Log("SMSIN");
  // The inbound worker hands the receipt to the account that submitted the
  // message.
  const std::string mailbox = dir_.path() + "/USERS/acme/Q";
  std::string entry;
  EXPECT_TRUE(NodeSmsc::Wait([&] {
    entry.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mailbox, ec)) {
      entry += ReadFile(e.path());
    }
    return !entry.empty();
  })) << gw_->Output();
  EXPECT_NE(entry.find("\r\nReceiptDelivered=Yes\r\nReceiptMessageId=" + get_id + "\r\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\r\nSender=447700900010\r\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("stat:DELIVRD"), std::string::npos) << entry;

  // 161 GSM characters go as two parts, each with the concatenation header
  // (same reference, part 1 and 2 of 2), together the whole text (packed
  // septets: LongSMSAlt is off).
  const size_t before = smsc_.Count("submit_sm");
  const std::string long_text = std::string(160, 'x') + "y";
  reply = Curl(user + "'" + url + "?PhoneNumber=447700900012&Sender=Shop&Text=" + long_text +
                     "'");
  ASSERT_FALSE(AnsweredId(reply).empty()) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= before + 2; }));
  std::vector<std::string> parts;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    if (p.Text("destination_addr") != "447700900012") continue;
    EXPECT_EQ(p.Number("esm_class") & 0x40, 0x40);  // UDH indicator
    EXPECT_EQ(p.Text("source_addr"), "Shop");
    parts.push_back(p.Bytes("short_message"));
  }
  ASSERT_EQ(parts.size(), 2u);
  std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, 6) < b.substr(0, 6);
  });
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_GE(parts[i].size(), 6u);
    EXPECT_EQ(parts[i].substr(0, 3), std::string("\x05\x00\x03", 3));
    EXPECT_EQ(parts[i][3], parts[0][3]);  // one reference
    EXPECT_EQ(parts[i][4], 2);
    EXPECT_EQ(parts[i][5], static_cast<char>(i + 1));
    joined += UnpackAfterUdh6(parts[i].substr(6));
  }
  EXPECT_EQ(joined, long_text);

  // A line end inside Sender: held at the SMSC, the queue file still has one
  // Sender key and no key from the injected line; on the wire one submit with
  // no line end in the sender.
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  const size_t before_crlf = smsc_.Count("submit_sm");
  reply = Curl(user + "'" + url +
                     "?PhoneNumber=447700900013&Text=x&Sender=Shop%0D%0ASubmitUser%3Dvictim'");
  ASSERT_FALSE(AnsweredId(reply).empty()) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") > before_crlf; }));
  const std::vector<std::string> held = QueueFiles();
  ASSERT_EQ(held.size(), 1u);
  std::map<std::string, int> key_count;
  for (const auto& [key, value] : QueueKeys(ReadFile(dir_.file("Q/" + held[0])))) {
    ++key_count[key];
    if (key == "SubmitUser") {
      EXPECT_EQ(value, "acme");
    }
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << key;
  }
  EXPECT_EQ(key_count["Sender"], 1);
  EXPECT_EQ(key_count["SubmitUser"], 1);
  const PeerPdu crlf = smsc_.Pdus("submit_sm").back();
  EXPECT_EQ(crlf.Text("destination_addr"), "447700900013");
  EXPECT_EQ(crlf.Text("source_addr").find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(crlf.Text("source_addr").rfind("Shop", 0), 0u);
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"respond","seq":)" + crlf.fields.at("sequence_number") +
                            R"(,"status":0,"message_id":"C1"})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }));
  EXPECT_EQ(smsc_.Count("submit_sm"), before_crlf + 1);
  EXPECT_EQ(LogCount("SMSOUT", "OK -- " + link_), 5u);
}

// A received message the gateway cannot store is refused with a system
// error, so the SMSC keeps it: when SMS-IN is not a directory, and when the
// sync of its file fails (a failing disk, the file taken back). Sent again
// once the gateway can store it, it is accepted and stored once.
TEST_F(SmppLinkProcessTest, AReceivedMessageThatCannotBeStoredIsRefused) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; })) << gw_->Output();
  const std::string deliver =
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900114",)"
      R"("destination_addr":"4470000","short_message":"keep me"}})";
  auto answer = [&](size_t n) {
    EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("deliver_sm_resp") >= n; }));
    return smsc_.Pdus("deliver_sm_resp").back().Number("command_status");
  };
  auto stored = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path(), ec)) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadFile(e.path());
      if (text.find("[SMS-IN]") != std::string::npos) all += text;
    }
    return all;
  };

  std::filesystem::remove_all(dir_.file("SMS-IN"));
  WriteFile(dir_.file("SMS-IN"), "in the way");
  ASSERT_TRUE(smsc_.Command(deliver));
  EXPECT_EQ(answer(1), 8);
  std::filesystem::remove(dir_.file("SMS-IN"));

  WriteFile(marker, "");
  ASSERT_TRUE(smsc_.Command(deliver));
  EXPECT_EQ(answer(2), 8);
  EXPECT_EQ(stored().find("keep me"), std::string::npos) << stored();
  std::filesystem::remove(marker);

  ASSERT_TRUE(smsc_.Command(deliver));
  EXPECT_EQ(answer(3), 0);
  std::string all;
  EXPECT_TRUE(NodeSmsc::Wait([&] {
    all = stored();
    return all.find("Data=keep me") != std::string::npos;
  })) << all;
  EXPECT_EQ(all.find("Data=keep me"), all.rfind("Data=keep me")) << all;
}

// Packed GSM text from the SMSC (an octet at 0x80 or above marks it packed)
// keeps a final '@', which packs as a 0 septet: "Hi@" in three octets.
TEST_F(SmppLinkProcessTest, PackedTextKeepsAFinalAt) {
  Start("ReceiveSingleConnection=Yes\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; })) << gw_->Output();
  ASSERT_TRUE(smsc_.Command(
      R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"447700900113",)"
      R"("destination_addr":"4470000","short_message":"C83400"},"hex":["short_message"]})"));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return Log("SMSIN").find("447700900113") != std::string::npos; }))
      << Log("SMSIN");
  EXPECT_NE(Log("SMSIN").find("Hi@"), std::string::npos) << Log("SMSIN");
}

// A validity beyond its two-digit field carries into the larger ones on the
// wire: a week given in hours is 7 days, 90 minutes an hour and a half.
TEST_F(SmppLinkProcessTest, ValidityBeyondItsFieldCarriesIntoTheLargerOnes) {
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  const std::string url = "'http://127.0.0.1:" + std::to_string(web_port_) + "/?Text=v&";
  ASSERT_FALSE(AnsweredId(Curl(url + "PhoneNumber=447700900021&Validity=168h'")).empty());
  ASSERT_FALSE(AnsweredId(Curl(url + "PhoneNumber=447700900022&Validity=90m'")).empty());
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 2; })) << gw_->Output();
  std::map<std::string, std::string> validity;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    validity[p.Text("destination_addr")] = p.Text("validity_period");
  }
  EXPECT_EQ(validity["447700900021"], "000007000000000R");
  EXPECT_EQ(validity["447700900022"], "000000013000000R");
  StopThroughStatusArea();
}

// A long Unicode text whose emoji falls on the boundary of the first part:
// each part the SMSC receives is whole UTF-16 by itself (python's strict
// decoder reads every part alone), and together they are the text.
TEST_F(SmppLinkProcessTest, LongUnicodeTextIsCutBetweenCharacters) {
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  std::string text;
  for (int i = 0; i < 62; ++i) text += "%D0%96";  // Cyrillic Zhe
  text += "%F0%9F%98%80";                          // U+1F600: units 63 and 64
  for (int i = 0; i < 10; ++i) text += "%D0%96";
  const std::string reply = Curl("'http://127.0.0.1:" + std::to_string(web_port_) +
                                 "/?PhoneNumber=447700900020&Text=" + text + "'");
  ASSERT_FALSE(AnsweredId(reply).empty()) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 2; })) << gw_->Output();
  std::vector<std::string> parts;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    EXPECT_EQ(p.Number("data_coding"), 8);
    parts.push_back(p.Bytes("short_message"));
  }
  ASSERT_EQ(parts.size(), 2u);
  std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, 6) < b.substr(0, 6);
  });
  std::string hex_parts;
  for (const std::string& part : parts) {
    ASSERT_GE(part.size(), 6u);
    hex_parts += " ";
    for (size_t i = 6; i < part.size(); ++i) {
      char octet[3];
      std::snprintf(octet, sizeof octet, "%02x", static_cast<unsigned char>(part[i]));
      hex_parts += octet;
    }
  }
  const std::string decoded = testing_support::RunCommand(
      "/usr/bin/python3 -c \"import sys; print('|'.join(bytes.fromhex(h).decode('utf-16-be') "
      "for h in sys.argv[1:]).encode('unicode_escape').decode())\"" + hex_parts + " 2>&1");
  // As python escapes them: u0416 for each Zhe, U0001f600 for the emoji.
  std::string expected;
  for (int i = 0; i < 62; ++i) expected += "\\u0416";
  expected += "|\\U0001f600";
  for (int i = 0; i < 10; ++i) expected += "\\u0416";
  EXPECT_EQ(decoded, expected + "\n");
  StopThroughStatusArea();
}

// A text whose client asks for a UCS-2 coding (dcs 08, or 18 for a flash
// message) goes as UTF-16 units, as the coding tells the phone, cut into
// parts of UCS-2 when it is longer than one message; never as GSM septets
// under a UCS-2 coding.
TEST_F(SmppLinkProcessTest, TextGivenAUcs2CodingGoesAsItsUnits) {
  Start("WindowSize=10\r\nKeepAlive=0\r\n");
  const std::string url = "'http://127.0.0.1:" + std::to_string(web_port_) + "/?PhoneNumber=";
  ASSERT_FALSE(AnsweredId(Curl(url + "447700900021&Text=Hello&dcs=08'")).empty());
  const std::string long_text(100, 'a');
  ASSERT_FALSE(AnsweredId(Curl(url + "447700900022&Text=" + long_text + "&dcs=18'")).empty());
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("submit_sm") >= 3; })) << gw_->Output();
  // Each message's text as python reads its octets in UTF-16 (behind the
  // header of a part), the parts in their order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> texts;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
    const std::string sm = p.Bytes("short_message");
    const bool part = (p.Number("esm_class") & 0x40) != 0;
    const size_t header = part ? static_cast<unsigned char>(sm[0]) + 1u : 0u;
    std::string hex;
    for (size_t i = header; i < sm.size(); ++i) {
      char octet[3];
      std::snprintf(octet, sizeof octet, "%02x", static_cast<unsigned char>(sm[i]));
      hex += octet;
    }
    const std::string number = part ? sm.substr(header - 1, 1) : std::string();
    const std::string recipient = p.Text("destination_addr");
    EXPECT_EQ(p.Number("data_coding"), 8) << recipient;  // SMPP's UCS-2, for 08 and 18
    texts[recipient].emplace_back(number, testing_support::RunCommand(
                                              "/usr/bin/python3 -c \"import sys; "
                                              "print(bytes.fromhex(sys.argv[1]).decode('utf-16-be'), "
                                              "end='')\" '" + hex + "' 2>&1"));
  }
  ASSERT_EQ(texts["447700900021"].size(), 1u);
  EXPECT_EQ(texts["447700900021"][0].second, "Hello");
  auto& parts = texts["447700900022"];
  ASSERT_EQ(parts.size(), 2u);
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts[0].second + parts[1].second, long_text);
  StopThroughStatusArea();
}

}  // namespace

namespace {

// A message the web interface has answered for is in the queue, whole, even
// when the gateway is killed the moment the answer is out; started again with
// a link that reaches the SMSC, it sends it, once.
TEST(SmppLinkDurability, AnAnsweredMessageSurvivesAKillRightAfterItsAnswer) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  platform::TempDir dir;
  const std::string prefix = "gwsmppkill" + std::to_string(getpid()) + "_";
  const uint16_t web_port = FreePort();
  // First no SMSC answers on the link's port: the message cannot leave.
  const auto ini = [&](uint16_t smsc_port) {
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_port);
    return "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + link + "\r\n[" +
           link + "]\r\nWindowSize=10\r\n";
  };
  WriteFile(dir.file("GORVAN.INI"), ini(FreePort()));
  std::filesystem::create_directories(dir.file("Q"));
  std::string id;
  {
    ProgramProcess gw("gorvans", dir.path(), prefix);
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw.Output();
    const std::string reply = Curl("'http://127.0.0.1:" + std::to_string(web_port) +
                                         "/?PhoneNumber=447700900777&Text=survivor'");
    gw.Kill(SIGKILL);
    id = AnsweredId(reply);
    ASSERT_FALSE(id.empty()) << reply;
    int code = 0;
    ASSERT_TRUE(gw.WaitExit(&code));
  }
  const std::string file = dir.file("Q/" + id + ".req");
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("Data=survivor"), std::string::npos) << text;
  EXPECT_NE(text.find("PhoneNumber=447700900777"), std::string::npos) << text;

  WriteFile(dir.file("GORVAN.INI"), ini(smsc.port()));
  ProgramProcess gw("gorvans", dir.path(), prefix);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") >= 1; })) << gw.Output();
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(file); }));
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, 60s));
  EXPECT_EQ(code, 0);
  const std::vector<PeerPdu> submits = smsc.Pdus("submit_sm");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].Bytes("short_message"), "survivor");
  EXPECT_EQ(submits[0].Text("destination_addr"), "447700900777");
}

// A queue file whose number holds no digit (the relay's report for a VASP
// account once went out as "VASP:acme") never leaves as an SMS to an empty
// destination: it fails as a bad number, logged, kept as an .ERR copy and
// answered with an error receipt, while a message for a number beside it
// leaves as ever.
TEST_F(SmppLinkProcessTest, NumberWithoutADigitFailsAsABadNumber) {
  const std::string bad = Queue("for nobody", "VASP:acme", true);
  const std::string good = Queue("for a phone", "447700900005");
  Start("KeepAlive=0\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    return Log("SMSOUT").find(bad + ",127.0.0.1,VASP:acme,Error:  Invalid destination number -- " +
                              link_) != std::string::npos &&
           Log("SMSOUT").find(good + ",127.0.0.1,447700900005,OK -- " + link_) != std::string::npos;
  })) << Log("SMSOUT");
  // The error receipt goes back to the sender.
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    for (const std::string& t : SubmittedTexts()) {
      if (t.find("err:00B") != std::string::npos) return true;
    }
    return false;
  })) << Log("SMSOUT");
  std::vector<std::string> destinations;
  for (const PeerPdu& p : smsc_.Pdus("submit_sm"))
    destinations.push_back(p.Text("destination_addr"));
  std::sort(destinations.begin(), destinations.end());
  EXPECT_EQ(destinations, (std::vector<std::string>{"4470000", "447700900005"}));
  // The receipt's line is written once its submission is answered.
  EXPECT_TRUE(NodeSmsc::Wait([&] { return LogCount("SMSOUT", "OK -- " + link_) == 2u; }))
      << Log("SMSOUT");
  const std::string copy = dir_.file("Q/" + bad.substr(0, bad.rfind('.')) + ".ERR");
  EXPECT_NE(ReadFile(copy).find("PhoneNumber=VASP:acme\r\n"), std::string::npos) << copy;
  EXPECT_TRUE(NodeSmsc::Wait([&] { return QueueFiles().empty(); }));
}

}  // namespace
