// How phones hear of a new MMS, through the running relay program:
// - a phone whose IP address the relay knows ([IPNotify]) gets its
//   notifications and reports as connectionless WAP pushes, caught on UDP
//   port 2948 of a loopback address and decoded by tshark's WSP and MMS
//   dissectors;
// - with a push proxy gateway, the notification goes to it as a PAP
//   submission, read by ppg_peer.py with python's own XML and MIME parsers;
// and through the running gateway program: its own notification of a message
// on a web server, pushed to an IP recipient and read by tshark.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/push_catcher.h"
#include "tests/support/stop_check.h"
#include "tests/support/tshark.h"

namespace {

using testing_support::Curl;
using testing_support::FileKeys;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::PushCatcher;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using testing_support::Bytes;
using testing_support::Text;
using testing_support::HttpBody;


// A phone's m-send-req from +4911111 to +4922222 with the subject given.
std::string SendReq(const std::string& subject) {
  return Bytes({0x8C, 0x80, 0x98}) + Text("n1") + Bytes({0x8D, 0x92, 0x89, 0x14, 0x80}) +
         Text("+4911111/TYPE=PLMN") + Bytes({0x97}) + Text("+4922222/TYPE=PLMN") +
         Bytes({0x96, static_cast<unsigned char>(subject.size() + 2), 0xEA}) + Text(subject) +
         Bytes({0x8A, 0x82, 0x84, 0xA3, 0x01, 0x01, 0x03, 0x83}) + "hi!";
}

// The push proxy gateway stand-in, ended by its process id with the test.
class PpgPeer {
 public:
  PpgPeer(const std::string& dir, const std::string& statuses) : dir_(dir) {
    const std::string port = std::to_string(FreePort());
    pid_ = fork();
    if (pid_ == 0) {
      const std::string out = dir + "/ppg.out";
      if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
      const std::string script = std::string(GW_NOTIFY_TEST_DIR) + "/ppg_peer.py";
      execlp("python3", "python3", script.c_str(), (dir + "/ppg.port").c_str(), dir.c_str(),
             statuses.c_str(), "--port", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PpgPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port() const {
    if (!WaitFor([&] { return std::filesystem::exists(dir_ + "/ppg.port"); })) return 0;
    return static_cast<uint16_t>(std::stoi(ReadFile(dir_ + "/ppg.port")));
  }
  // What the gateway read of its n-th submission (from 1); empty when none.
  std::map<std::string, std::string> Push(int n) const {
    const std::string file = dir_ + "/push" + std::to_string(n) + ".txt";
    return std::filesystem::exists(file) ? FileKeys(ReadFile(file))
                                         : std::map<std::string, std::string>();
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

class NotifyProcessTest : public ::testing::Test {
 protected:
  void StartRelay(const std::string& extra_settings) {
    web_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=0\r\nHostName=relay.test\r\n" + extra_settings);
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), shm_prefix_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << relay_->Output();
  }
  void TearDown() override {
    if (gateway_) {
      EXPECT_TRUE(testing_support::StopGatewayIfRunning(gateway_.get(), shm_prefix_));
    }
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
  }

  // Posts a PDU to the relay's MM1 port as the internal account.
  std::string PostMms(const std::string& pdu) {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, pdu);
    return Curl("--data-binary @" + file +
                " -H 'Content-Type: application/vnd.wap.mms-message' 'http://127.0.0.1:" +
                std::to_string(web_port_) + "/mm1/internalsys=zulk'");
  }

  // The next push the phone receives, as tshark reads it.
  testing_support::TsharkMms NextPush(PushCatcher& phone, uint16_t* source_port) {
    const std::vector<uint8_t> datagram = phone.Next(source_port);
    if (datagram.empty()) return {};
    return testing_support::DecodeWspPushWithTshark(
        std::string(datagram.begin(), datagram.end()), dir_.path());
  }

  platform::TempDir dir_;
  std::string shm_prefix_ = "notify" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> gateway_;
};

// A message for an IP phone is announced by a push whose notification an
// independent decoder reads field by field; the phone's read report to the
// sender, a phone of MMS version 1.2 known by its IP address too, reaches
// that phone as an m-read-orig-ind.
TEST_F(NotifyProcessTest, NotificationAndReadReportReachPhonesOverIp) {
  if (testing_support::RunCommand("command -v tshark").empty()) {
    GTEST_SKIP() << "tshark not installed";
  }
  PushCatcher phone(49);
  ASSERT_TRUE(phone.bound()) << "no loopback address " << phone.address();
  StartRelay("DefaultMMSVersion=1.2\r\n[IPNotify]\r\n+4922222=" + phone.address() +
             "\r\n+4911111=" + phone.address() + "\r\n");

  // "Grüße aus Köln" in UTF-8 with its charset, class informational.
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
  const std::string sent = PostMms(SendReq(subject));
  const std::string conf_head =
      Bytes({0x8C, 0x81, 0x98}) + Text("n1") + Bytes({0x8D, 0x92, 0x92, 0x80, 0x8B});
  const std::string conf = HttpBody(sent);
  ASSERT_EQ(conf.substr(0, conf_head.size()), conf_head) << sent << relay_->Output();
  const std::string message_id = conf.substr(conf_head.size(), conf.find('\0', conf_head.size()) -
                                                                   conf_head.size());
  const std::string path = message_id.substr(0, message_id.find('@'));

  uint16_t source_port = 0;
  const testing_support::TsharkMms notification = NextPush(phone, &source_port);
  ASSERT_NE(notification.text, "") << "no push reached the phone\n" << relay_->Output();
  EXPECT_EQ(source_port, 9200);
  EXPECT_EQ(notification.problems, "") << notification.text;
  // tshark shows the bytes of a text with a charset one by one, so the
  // subject is checked up to its first letter beyond ASCII; a wrong length
  // there would spoil every field behind it.
  for (const std::string& line : {
           std::string("Content-Type: application/vnd.wap.mms-message"),
           std::string("X-Mms-Message-Type: m-notification-ind (0x82)"),
           std::string("X-Mms-MMS-Version: 1.2"),
           std::string("From: +4911111/TYPE=PLMN"),
           std::string("Subject: Gr"),
           std::string("X-Mms-Message-Class: Informational (0x82)"),
           std::string("X-Mms-Expiry: 604800"),
           "X-Mms-Content-Location: http://relay.test:" + std::to_string(web_port_) + "/" + path +
               ".MMS?id=%2b4922222",
       }) {
    EXPECT_NE(notification.text.find(line), std::string::npos) << line << "\n" << notification.text;
  }
  EXPECT_NE(notification.text.find("X-Mms-Message-Size: "), std::string::npos);

  // The recipient reads it and its phone sends the read report to the sender.
  const std::string report = PostMms(
      Bytes({0x8C, 0x87, 0x8D, 0x92, 0x8B}) + Text(message_id) + Bytes({0x97}) +
      Text("+4911111/TYPE=PLMN") + Bytes({0x89, 0x14, 0x80}) + Text("+4922222/TYPE=PLMN") +
      Bytes({0x9B, 0x80}));
  ASSERT_NE(report.find(" 200 "), std::string::npos) << report;
  const testing_support::TsharkMms read = NextPush(phone, &source_port);
  ASSERT_NE(read.text, "") << "the read report did not reach the sender's phone\n"
                           << relay_->Output();
  EXPECT_EQ(read.problems, "") << read.text;
  for (const std::string& line : {
           std::string("X-Mms-Message-Type: m-read-orig-ind (0x88)"),
           "Message-Id: " + message_id,
           std::string("To: +4911111/TYPE=PLMN"),
           std::string("X-Mms-Read-Status: Read (0x80)"),
       }) {
    EXPECT_NE(read.text.find(line), std::string::npos) << line << "\n" << read.text;
  }
}

// The gateway announces a message on a web server without fetching it; the
// sender and subject come from a web form and may hold control characters
// (a tab, a line break) and letters beyond ASCII. The IP recipient's push
// still reads field by field up to the message's location.
TEST_F(NotifyProcessTest, GatewayNotificationFromFormTextReadsWhole) {
  if (testing_support::RunCommand("command -v tshark").empty()) {
    GTEST_SKIP() << "tshark not installed";
  }
  PushCatcher phone(50);
  ASSERT_TRUE(phone.bound()) << "no loopback address " << phone.address();
  const uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(port) + "\r\n");
  WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\n");
  gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), shm_prefix_);
  ASSERT_TRUE(gateway_->Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gateway_->Output();

  const std::string answer = Curl("'http://127.0.0.1:" + std::to_string(port) + "/?Phone=" +
                                  phone.address() +
                                  "&MMSURL=mms.example/m1.mms&MMSURLValidate=No"
                                  "&MMSFROM=J%C3%BCrgen%0A&MMSSUBJECT=%09News'");
  ASSERT_NE(answer.find(" 200 OK"), std::string::npos) << answer;
  uint16_t source_port = 0;
  const testing_support::TsharkMms push = NextPush(phone, &source_port);
  ASSERT_NE(push.text, "") << "no push reached the phone\n" << gateway_->Output();
  EXPECT_EQ(source_port, 9200);
  EXPECT_EQ(push.problems, "") << push.text;
  for (const std::string& line : {
           std::string("X-Mms-Message-Type: m-notification-ind (0x82)"),
           std::string("X-Mms-MMS-Version: 1.0"),
           std::string("From: J"),
           std::string("Subject:  News\n"),
           std::string("X-Mms-Message-Class: Personal (0x80)"),
           std::string("X-Mms-Message-Size: 30000"),
           std::string("X-Mms-Expiry: 604800"),
           std::string("X-Mms-Content-Location: http://mms.example/m1.mms"),
       }) {
    EXPECT_NE(push.text.find(line), std::string::npos) << line << "\n" << push.text;
  }
}

// The push proxy gateway refuses the first submission and takes the next:
// the request stays queued until it is taken. Every submission is a
// multipart/related body whose PAP control document python's XML parser
// reads, with the address's domain (an operator's value holding XML's
// special characters) given back as it was set; the pushed content is the
// notification, which tshark reads.
TEST_F(NotifyProcessTest, PushProxyGatewayGetsWellFormedPapUntilItTakesThePush) {
  PpgPeer ppg(dir_.path(), "503,202");
  const uint16_t ppg_port = ppg.Port();
  ASSERT_NE(ppg_port, 0) << ReadFile(dir_.file("ppg.out"));
  const std::string domain = "ppg&co.\"example\"<x>'";
  StartRelay("[WAPPPG]\r\nURL=127.0.0.1:" + std::to_string(ppg_port) +
             "/pap\r\nPushAddressDomain=" + domain + "\r\n");

  const std::string sent = PostMms(SendReq("Caf\xC3\xA9 & <cake>"));
  ASSERT_EQ(HttpBody(sent).substr(0, 2), Bytes({0x8C, 0x81})) << sent << relay_->Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        return !ppg.Push(2).empty() &&
               platform::ListDirectory(dir_.file("OUTPPGQ"), "*.REQ").empty();
      },
      std::chrono::seconds(30)))
      << ReadFile(dir_.file("ppg.out")) << relay_->Output();
  EXPECT_TRUE(ppg.Push(3).empty());

  for (int n : {1, 2}) {
    std::map<std::string, std::string> push = ppg.Push(n);
    SCOPED_TRACE("submission " + std::to_string(n));
    EXPECT_EQ(push["answered"], n == 1 ? "503" : "202");
    EXPECT_EQ(push["parts"], "2");
    EXPECT_EQ(push.count("xml_error"), 0u) << push["xml_error"];
    EXPECT_EQ(push["address_value"], "WAPPUSH=+4922222/TYPE=PLMN@" + domain);
    EXPECT_TRUE(push["push_id"].ends_with("@relay.test")) << push["push_id"];
    EXPECT_EQ(push["push_content_type"], "application/vnd.wap.mms-message");
    EXPECT_EQ(push["application_id"], "4");
  }
  const testing_support::TsharkMms notification = testing_support::DecodeMmsWithTshark(
      testing_support::HexDecode(ppg.Push(2)["content_hex"]), dir_.path());
  if (!notification.available) GTEST_SKIP() << "tshark not installed";
  EXPECT_EQ(notification.problems, "") << notification.text;
  for (const std::string& line : {
           std::string("X-Mms-Message-Type: m-notification-ind (0x82)"),
           std::string("From: +4911111/TYPE=PLMN"),
           std::string("Subject: Caf"),
           "X-Mms-Content-Location: http://relay.test:" + std::to_string(web_port_) + "/",
       }) {
    EXPECT_NE(notification.text.find(line), std::string::npos) << line << "\n" << notification.text;
  }
}

}  // namespace
