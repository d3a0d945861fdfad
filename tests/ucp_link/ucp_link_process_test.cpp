// The gateway program's UCP links from the outside: queue files dropped into
// Q/ of a running gorvans go to a UCP message centre on 127.0.0.1
// (fake_ucp_smsc.py, which reports what it read); receipts and messages the
// centre sends come back into the gateway's inbound files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/spool.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/tshark.h"
#include "tests/ucp_link/ucp_peer.h"
#include "web/sms_queue_writer.h"

namespace {

using testing_support::FreePort;
using testing_support::PeerPdu;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::UcpPeer;
using testing_support::WriteFile;
using namespace std::chrono_literals;

class UcpLinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    link_ = "UCP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) StopThroughStatusArea();
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
      std::printf("--- peer\n%s\n", smsc_.Lines().c_str());
    }
  }

  void Start(const std::string& gorvan_keys = "") {
    web_port_ = FreePort();
    receive_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) + "\r\nModem1=" +
                  link_ + "\r\n" + gorvan_keys + "[" + link_ +
                  "]\r\nUserName=4470000\r\nPassword=pw\r\nReceive=Yes\r\nReceivePort=" +
                  std::to_string(receive_port_) + "\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(UcpPeer::Wait([&] { return PortOpen(web_port_); })) << gw_->Output();
  }

  void StopThroughStatusArea() {
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gw_->WaitExit(&code, 90s));
    EXPECT_EQ(code, 0);
  }

  // Queues a message the way the web interface does; the file name.
  std::string Queue(const gw::SmsQueueFields& f, const std::string& tail = "") {
    const std::string content = gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle) + tail;
    std::optional<std::string> path = gw::CreateUniqueFile(dir_.file("Q/"), "req", content);
    EXPECT_TRUE(path);
    return path ? std::filesystem::path(*path).filename().string() : "";
  }
  static gw::SmsQueueFields Text(const std::string& text, bool receipt = false) {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.submit_user = "alice";
    f.phone_number = "+447700900001";
    f.sender = "4470001";
    f.data = text;
    f.receipt_requested = receipt;
    return f;
  }

  std::string Log(const std::string& prefix) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += ReadFile(e.path());
    }
    return all;
  }

  // Every stored inbound message (SMS-IN, or wherever the inbound workers
  // have put it), joined.
  std::string InboundFiles() const {
    return testing_support::InboundSmsFiles(dir_.path(), {".LOG", ".INI", ".req", ".ERR"});
  }

  UcpPeer smsc_;
  platform::TempDir dir_;
  std::string prefix_ = "gwucp" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string link_;
  uint16_t web_port_ = 0;
  uint16_t receive_port_ = 0;
  std::map<std::string, std::string> env_;  // for gorvans
  std::unique_ptr<ProgramProcess> gw_;
};

// A text and a binary message with a UDH leave with the right fields; the
// centre's delivery notification for the text comes back as a receipt with
// the gateway's own message id.
TEST_F(UcpLinkProcessTest, MessagesLeaveAndTheirReceiptComesBackMapped) {
  const std::string text_name = Queue(Text("Hello {world} \xE2\x82\xAC", true));
  gw::SmsQueueFields bin = Text("");
  bin.udh = "0605040B8423F0";
  bin.data = "C0FFEE";
  bin.dcs = 0xF5;
  bin.binary = true;
  Queue(bin);
  Start();
  ASSERT_TRUE(smsc_.WaitEvent("login")) << gw_->Output();
  EXPECT_EQ(smsc_.Events("login")[0].Text("OAdC"), "4470000");
  EXPECT_EQ(smsc_.Events("login")[0].Text("PWD"), "pw");
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("submit") == 2; }));
  const std::vector<PeerPdu> submits = smsc_.Events("submit");
  const PeerPdu& text = submits[0].Text("MT") == "3" ? submits[0] : submits[1];
  const PeerPdu& binary = submits[0].Text("MT") == "3" ? submits[1] : submits[0];
  EXPECT_EQ(text.Text("text"), "Hello {world} \xE2\x82\xAC");
  EXPECT_EQ(text.Text("AdC"), "447700900001");
  EXPECT_EQ(text.Text("OAdC"), "4470001");
  EXPECT_EQ(text.Text("NRq"), "1");
  EXPECT_EQ(binary.Text("MT"), "4");
  EXPECT_EQ(binary.Text("TMsg"), "C0FFEE");
  EXPECT_EQ(binary.Text("NB"), "24");
  EXPECT_EQ(binary.Text("udh"), "0605040B8423F0");
  EXPECT_EQ(binary.Text("dcs"), "F5");
  EXPECT_EQ(binary.Text("NRq"), "");
  ASSERT_TRUE(UcpPeer::Wait([&] {
    return Log("SMSOUT").find(text_name) != std::string::npos &&
           Log("SMSOUT").find("OK -- " + link_) != std::string::npos;
  })) << Log("SMSOUT");

  const std::string id = text_name.substr(0, text_name.find('.'));
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"notify","oadc":"447700900001","adc":"4470001","scts":")" +
                            text.Text("SCTS") + R"(","dst":0,"text":"delivered"})"));
  ASSERT_TRUE(UcpPeer::Wait([&] {
    return InboundFiles().find("ReceiptMessageId=" + id) != std::string::npos;
  })) << InboundFiles();
  const std::string inbound = InboundFiles();
  EXPECT_NE(inbound.find("ReceiptDelivered=Yes"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("RouteToLocalUser=alice"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("ModemName=" + link_), std::string::npos) << inbound;
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("resp53") == 1; }));
  EXPECT_EQ(smsc_.Events("resp53")[0].Text("ack"), "A");
}

// What the gateway and the centre put on the wire, read back by tshark's UCP
// dissector: the submits of a table of messages (IRA text with the
// characters of the GSM alphabet beyond it, an alphanumeric sender, a
// segment of a long text, UCS-2, 8-bit data with a UDH), the login, and the
// gateway's acknowledgements of a deliver (52) and a notification (53) on the
// link. (tshark shows no TMsg
// octets; the other tests read them at the centre.)
TEST_F(UcpLinkProcessTest, WireBytesAreWhatAnIndependentDecoderReads) {
  struct Row {
    const char* name;
    const char* sender;
    const char* text;  // data for binary rows
    const char* udh;
    int dcs;
    bool receipt;
    // What tshark reads.
    const char* mt;
    std::string amsg;  // MT 3, as octets
    const char* nb;    // MT 4
    const char* otoa;
    const char* nrq_nt;
    const char* xser_services;
    const char* xser_data;
  };
  const Row rows[] = {
      {"GSM text with receipt", "4470001",
       "@$_ {x} [y] ~ \\ \xC2\xA3\xC3\xA9\xC3\x84\xC3\x9F\xE2\x82\xAC", "", 0, true, "3",
       "@$_ {x} [y] ~ \\ \xA3\xE9\xC4\xDF\x80", "", "", "1,3", "", ""},
      {"alphanumeric sender", "Shop", "hi", "", 0, false, "3", "hi", "", "5039", ",", "", ""},
      {"segment of a long text", "4470001", "D069", "050003AB0201", 0, false, "3", "hi", "", "",
       ",", "0x01", "050003AB0201"},
      {"UCS-2", "4470001", "03A903BC", "", 8, false, "4", "", "32", "", ",", "0x02", "08"},
      {"8-bit with concatenation and ports", "4470001", "C0FFEE", "0B05040B8423F00003AB0201", 0xF5,
       false, "4", "", "24", "", ",", "0x01,0x02", "0B05040B8423F00003AB0201,F5"},
  };
  std::map<std::string, const Row*> by_recipient;
  int n = 0;
  for (const Row& r : rows) {
    gw::SmsQueueFields f = Text(r.text, r.receipt);
    f.sender = r.sender;
    f.phone_number = "+4477009000" + std::to_string(10 + n++);
    f.udh = r.udh;
    f.dcs = r.dcs;
    f.binary = r.dcs != 0 || *r.udh;  // queued as hexadecimal (septets packed after a UDH)
    by_recipient[f.phone_number.substr(1)] = &r;
    Queue(f);
  }
  Start();
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("submit") == std::size(rows); }));
  ASSERT_TRUE(
      smsc_.Command(R"({"cmd":"deliver","oadc":"4479001","adc":"4470000","text":"@home"})"));
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"notify","oadc":"447700900010","adc":"4470001","scts":")" +
                            smsc_.Events("submit")[0].Text("SCTS") + R"(","dst":0,"text":"x"})"));
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("resp52") + smsc_.Count("resp53") == 2; }));
  ASSERT_TRUE(UcpPeer::Wait([&] { return InboundFiles().find("Data=@home") != std::string::npos; }))
      << InboundFiles();

  const testing_support::TsharkStream wire = testing_support::DissectTcpWithTshark(
      testing_support::WireChunksFromLines(smsc_.LinePeer::Lines(), true), smsc_.port(), "ucp",
      dir_.path());
  if (!wire.available) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(wire.problems, "") << wire.text;
  const auto packets = testing_support::TsharkFieldRows(
      wire,
      {"ucp.hdr.O_R", "ucp.hdr.OT", "ucp.parm.AdC", "ucp.parm.MT", "ucp.parm.AMsg", "ucp.parm.NB",
       "ucp.parm.OTOA", "ucp.parm.NRq", "ucp.parm.NT", "ucp.xser.service", "ucp.xser.data",
       "ucp.parm.ACK", "ucp.parm.OTON", "ucp.parm.ONPI", "ucp.parm.OAdC", "ucp.parm.PWD"});
  size_t submits = 0, logins = 0, acks = 0;
  for (const std::vector<std::string>& p : packets) {
    SCOPED_TRACE(p[0] + p[1] + " " + p[2]);
    if (p[0] == "O" && p[1] == "51") {
      ++submits;
      ASSERT_EQ(by_recipient.count(p[2]), 1u);
      const Row& r = *by_recipient[p[2]];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(p[3], r.mt);
      EXPECT_EQ(p[4], r.amsg);
      EXPECT_EQ(p[5], r.nb);
      EXPECT_EQ(p[6], r.otoa);
      EXPECT_EQ(p[7] + "," + p[8], r.nrq_nt);
      EXPECT_EQ(p[9], r.xser_services);
      EXPECT_EQ(p[10], r.xser_data);
      if (std::string(r.otoa).empty()) {
        EXPECT_EQ(p[14], r.sender);
      }
    } else if (p[0] == "O" && p[1] == "60") {
      ++logins;
      EXPECT_EQ(p[14], "4470000");
      EXPECT_EQ(p[12] + p[13], "65");
      EXPECT_EQ(p[15], "pw");
    } else if (p[0] == "R" && (p[1] == "52" || p[1] == "53")) {
      ++acks;
      EXPECT_EQ(p[11], "A");
    }
  }
  EXPECT_EQ(submits, std::size(rows)) << wire.text;
  EXPECT_EQ(logins, 1u);
  EXPECT_EQ(acks, 2u) << wire.text;
}

// A refusal is retried by the count rule; a message that has used up its
// attempts fails for good.
TEST_F(UcpLinkProcessTest, RefusalsSettleByTheAttemptCount) {
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"nack","ec":"24"})"));
  const std::string fresh = Queue(Text("first try"));
  const std::string used_up =
      Queue(Text("last try"), "[ErrorDetail]\r\nRetryCount=3\r\nLastRetryTime=20000101000000\r\n");
  Start("RetryDelay=600\r\nRetryMaxAttempts=3\r\n");
  ASSERT_TRUE(UcpPeer::Wait([&] {
    return ReadFile(dir_.file("Q/" + fresh)).find("RetryCount=1") != std::string::npos &&
           !std::filesystem::exists(dir_.file("Q/" + used_up));
  })) << Log("SMSOUT");
  const std::string smsout = Log("SMSOUT");
  EXPECT_NE(smsout.find("Retry Pending - Message too long -- " + link_), std::string::npos)
      << smsout;
  EXPECT_NE(smsout.find("Message too long -- " + link_), std::string::npos);
  const std::string err = used_up.substr(0, used_up.find('.')) + ".ERR";
  EXPECT_TRUE(UcpPeer::Wait([&] { return std::filesystem::exists(dir_.file("Q/" + err)); }))
      << err;
  // Its one try: the centre's line of it may reach the test after the file.
  auto last_tries = [&] {
    size_t n = 0;
    for (const PeerPdu& p : smsc_.Events("submit")) n += p.Text("text") == "last try";
    return n;
  };
  EXPECT_TRUE(UcpPeer::Wait([&] { return last_tries() >= 1; }));
  EXPECT_EQ(last_tries(), 1u);
}

// The centre opens its own connection to the link's receive port and
// delivers a message there.
TEST_F(UcpLinkProcessTest, MessageOnTheReceivePortIsStored) {
  Start();
  ASSERT_TRUE(smsc_.WaitEvent("login"));
  ASSERT_TRUE(UcpPeer::Wait([&] { return PortOpen(receive_port_); }));
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"dial","port":)" + std::to_string(receive_port_) +
                            R"(,"oadc":"Shop","alnum":true,"adc":"4470000","text":"from afar"})"));
  ASSERT_TRUE(UcpPeer::Wait([&] {
    return InboundFiles().find("Data=from afar") != std::string::npos;
  })) << InboundFiles();
  const std::string inbound = InboundFiles();
  EXPECT_NE(inbound.find("Sender=Shop"), std::string::npos) << inbound;
  EXPECT_NE(inbound.find("PhoneNumber=4470000"), std::string::npos) << inbound;
  EXPECT_NE(Log("SMSIN").find("from afar"), std::string::npos);
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("resp52") == 1; }));
  EXPECT_EQ(smsc_.Events("resp52")[0].Text("ack"), "A");
}

// A message the gateway cannot store (its sync fails, as on a failing disk)
// is refused with a NAck, so that the centre delivers it again; once the
// gateway can store it, it is acknowledged and stored once.
TEST_F(UcpLinkProcessTest, AMessageThatCannotBeStoredIsRefused) {
  const std::string marker = dir_.file("fail-inbound-sync");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_INBOUND_SYNC"] = marker;
  Start();
  ASSERT_TRUE(smsc_.WaitEvent("login"));
  ASSERT_TRUE(UcpPeer::Wait([&] { return PortOpen(receive_port_); }));
  const std::string dial = R"({"cmd":"dial","port":)" + std::to_string(receive_port_) +
                           R"(,"oadc":"4479001","adc":"4470000","text":"keep me"})";
  WriteFile(marker, "");
  ASSERT_TRUE(smsc_.Command(dial));
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("resp52") == 1; }));
  EXPECT_EQ(smsc_.Events("resp52")[0].Text("ack"), "N");
  EXPECT_EQ(smsc_.Events("resp52")[0].Text("ec"), "04");
  EXPECT_EQ(InboundFiles().find("keep me"), std::string::npos) << InboundFiles();

  std::filesystem::remove(marker);
  ASSERT_TRUE(smsc_.Command(dial));
  ASSERT_TRUE(UcpPeer::Wait([&] { return smsc_.Count("resp52") == 2; }));
  EXPECT_EQ(smsc_.Events("resp52")[1].Text("ack"), "A");
  std::string inbound;
  ASSERT_TRUE(UcpPeer::Wait([&] {
    inbound = InboundFiles();
    return inbound.find("Data=keep me") != std::string::npos;
  })) << inbound;
  EXPECT_EQ(inbound.find("Data=keep me"), inbound.rfind("Data=keep me")) << inbound;
}

}  // namespace
