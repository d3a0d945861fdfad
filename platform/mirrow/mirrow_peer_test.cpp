// The library through its C interface against a UCP message centre written
// from the protocol's definition (tests/ucp_link/fake_ucp_smsc.py), which
// checks every frame's length and checksum itself and reports what it read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/mirrow/mirrow_api.h"
#include "platform/os/test_dir.h"
#include "tests/ucp_link/ucp_peer.h"

namespace {

using testing_support::PeerPdu;
using testing_support::UcpPeer;

struct Received {
  std::string link, sender, recipient, udh, message, id, extra;
  int pid, dcs, flags, binary;
};

std::mutex g_mu;
std::vector<Received> g_received;

int Collect(const char* link, const char* sender, const char* recipient, int pid, int dcs,
            const char* udh, const char* message, int flags, int binary, const char* id,
            const char* extra) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_received.push_back(
      {link, sender, recipient, udh, message, id, extra, pid, dcs, flags, binary});
  return 1;
}

class MirrowPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_received.clear();
    }
    UCPSetReceiveMessageCallback(Collect);
    const std::string failure = peer_.Start();
    ASSERT_EQ(failure, "") << failure;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(UCPConnect(fd_, "UCP - test", "127.0.0.1", peer_.port()), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    unsetenv("TIRZEL_PROGRAM_DIR");
  }

  int Login() { return UCPBind(fd_, "UCP - test", "4470000", "pw"); }

  int Submit(const char* sender, const char* recipient, int pid, int dcs, const char* udh,
             const char* data, int flags, int binary, const char* extra = "") {
    return UCPSubmitMessage(fd_, "UCP - test", sender, "", recipient, pid, dcs, udh, data, flags,
                            binary, extra);
  }

  // Pumps the library until n messages have reached the callback.
  bool ReceiveUntil(size_t n) {
    return UcpPeer::Wait([&] {
      UCPYield(fd_, "UCP - test", 0);
      std::lock_guard<std::mutex> lock(g_mu);
      return g_received.size() >= n;
    });
  }
  Received Nth(size_t i) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_received.at(i);
  }

  platform::TempDir dir_;
  UcpPeer peer_;
  int fd_ = -1;
};

TEST_F(MirrowPeerTest, LoginSendsTheAccountAndIsRefusedWithTheCentresCode) {
  ASSERT_TRUE(peer_.Command(R"({"cmd":"password","value":"secret"})"));
  EXPECT_EQ(Login(), 7);
  EXPECT_STREQ(UCPErrorText(7), "Authentication failure");
  const std::optional<PeerPdu> login = peer_.WaitEvent("login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Text("count"), "12");
  EXPECT_EQ(login->Text("OAdC"), "4470000");
  EXPECT_EQ(login->Text("OTON"), "6");
  EXPECT_EQ(login->Text("ONPI"), "5");
  EXPECT_EQ(login->Text("STYP"), "1");
  EXPECT_EQ(login->Text("PWD"), "pw");
  EXPECT_EQ(login->Text("VERS"), "0100");

  ASSERT_TRUE(peer_.Command(R"({"cmd":"password","value":"pw"})"));
  EXPECT_EQ(Login(), 0);
  EXPECT_EQ(peer_.Count("bad_frame"), 0u) << peer_.Lines();
}

TEST_F(MirrowPeerTest, SubmitsArriveAsTheCentreReadsThem) {
  ASSERT_EQ(Login(), 0);
  struct Case {
    const char* sender;
    int pid, dcs;
    const char* udh;
    const char* data;
    int flags, binary;
    // What the centre reads.
    const char* oadc;
    const char* otoa;
    const char* mt;
    const char* text;  // MT 3
    const char* tmsg;  // MT 4
    const char* xudh;
    const char* xdcs;
    const char* nt;
    const char* rpid;
  };
  const Case cases[] = {
      {"+4470000", 0, 0, "", "Hi \xE2\x82\xAC [x] {y} \xC3\xA9@", 0, 0,  // euro, brackets, e-acute
       "4470000", "1139", "3", "Hi \xE2\x82\xAC [x] {y} \xC3\xA9@", "", "", "", "", ""},
      {"Tirzel", 0, 0, "", "alpha", 0x02, 0, "Tirzel", "5039", "3", "alpha", "", "", "", "3", ""},
      {"", 0x7F, 0xF5, "0605040B8423F0", "C0FFEE", 0x40, 1, "", "", "4", "", "C0FFEE",
       "0605040B8423F0", "F5", "2", "0127"},
      {"4470000", 0, 8, "", "\xD0\x96\xD0\xB0", 0, 0, "4470000", "", "4", "", "04160430", "",
       "08", "", ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    ASSERT_EQ(Submit(c.sender, "+447700900001", c.pid, c.dcs, c.udh, c.data, c.flags, c.binary),
              0);
    const std::optional<PeerPdu> s = peer_.WaitEvent("submit", n++);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text("count"), "33");
    EXPECT_EQ(s->Text("AdC"), "447700900001");
    EXPECT_EQ(s->Text("OAdC"), c.oadc);
    EXPECT_EQ(s->Text("OTOA"), c.otoa);
    EXPECT_EQ(s->Text("MT"), c.mt);
    EXPECT_EQ(s->Text("text"), c.text);
    EXPECT_EQ(s->Text("TMsg"), c.tmsg);
    EXPECT_EQ(s->Text("udh"), c.xudh);
    EXPECT_EQ(s->Text("dcs"), c.xdcs);
    EXPECT_EQ(s->Text("NT"), c.nt);
    EXPECT_EQ(s->Text("NRq"), c.nt[0] ? "1" : "");
    EXPECT_EQ(s->Text("RPID"), c.rpid);
    if (c.mt[0] == '4') {
      EXPECT_EQ(s->Text("NB"), std::to_string(strlen(c.tmsg) * 4));
    }
  }
  EXPECT_EQ(peer_.Count("bad_frame"), 0u) << peer_.Lines();
}

TEST_F(MirrowPeerTest, RefusalsAndUnframeableMessages) {
  ASSERT_EQ(Login(), 0);
  ASSERT_TRUE(peer_.Command(R"({"cmd":"submit_mode","mode":"nack","ec":"24"})"));
  EXPECT_EQ(Submit("", "447700900001", 0, 0, "", "x", 0, 0), 24);
  EXPECT_STREQ(UCPErrorText(24), "Message too long");
  // The centre may record the refused submit only after it has answered.
  ASSERT_TRUE(peer_.WaitEvent("submit", 0));
  // Addresses and data that would break the frame never leave.
  const size_t before = peer_.Count("submit");
  EXPECT_EQ(Submit("", "4477/00/", 0, 0, "", "x", 0, 0), MIRROW_BAD_MESSAGE);
  EXPECT_EQ(Submit("", "", 0, 0, "", "x", 0, 0), MIRROW_BAD_MESSAGE);
  EXPECT_EQ(Submit("", "447700900001", 0, 0xF5, "", "C0/F", 0, 1), MIRROW_BAD_MESSAGE);
  EXPECT_EQ(UCPBind(fd_, "UCP - test", "user/1/", "pw"), MIRROW_BAD_MESSAGE);
  EXPECT_EQ(peer_.Count("submit"), before);
  // The link still works.
  ASSERT_TRUE(peer_.Command(R"({"cmd":"submit_mode","mode":"ack"})"));
  EXPECT_EQ(Submit("", "447700900001", 0, 0, "", "x/y", 0, 0), 0);
  EXPECT_EQ(peer_.WaitEvent("submit", before)->Text("text"), "x/y");
}

TEST_F(MirrowPeerTest, DeliveriesAndReceiptsReachTheCallback) {
  ASSERT_EQ(Login(), 0);
  ASSERT_EQ(Submit("4470000", "447700900001", 0, 0, "", "want receipt", 0x02, 0,
                   "BillingInfo=A1; LocalUser=alice; OurMsgId=0000ABCD"),
            0);
  const std::optional<PeerPdu> s = peer_.WaitEvent("submit");
  ASSERT_TRUE(s);
  const std::string scts = s->Text("SCTS");

  ASSERT_TRUE(peer_.Command(R"({"cmd":"deliver","oadc":"Shop","alnum":true,"adc":"4470000",)"
                            R"("text":"Hello {there}"})"));
  ASSERT_TRUE(peer_.Command(R"({"cmd":"deliver","oadc":"447700900002","adc":"4470000",)"
                            R"("tmsg":"c0ffee","udh":"06050415820000","dcs":245})"));
  for (int dst : {0, 1, 2}) {
    ASSERT_TRUE(peer_.Command(R"({"cmd":"notify","oadc":"447700900001","adc":"4470000","scts":")" +
                              scts + R"(","dst":)" + std::to_string(dst) + "}"));
  }
  ASSERT_TRUE(ReceiveUntil(5));

  const Received text = Nth(0);
  EXPECT_EQ(text.link, "UCP - test");
  EXPECT_EQ(text.sender, "Shop");
  EXPECT_EQ(text.recipient, "4470000");
  EXPECT_EQ(text.message, "Hello {there}");
  EXPECT_EQ(text.binary, 0);
  EXPECT_EQ(text.flags, 0);

  const Received binary = Nth(1);
  EXPECT_EQ(binary.message, "C0FFEE");
  EXPECT_EQ(binary.binary, 1);
  EXPECT_EQ(binary.dcs, 0xF5);
  EXPECT_EQ(binary.udh, "06050415820000");

  const int status[] = {0x08, 0x10, 0x20};
  for (int i = 0; i < 3; ++i) {
    const Received r = Nth(2 + static_cast<size_t>(i));
    EXPECT_EQ(r.flags, 0x04 | status[i]);
    EXPECT_EQ(r.id, "0000ABCD");
    EXPECT_EQ(r.extra, "RouteToLocalUser=alice");
    EXPECT_EQ(r.sender, "447700900001");
    EXPECT_EQ(r.recipient, "4470000");
  }
  // Every one was acknowledged.
  ASSERT_TRUE(UcpPeer::Wait([&] { return peer_.Count("resp52") + peer_.Count("resp53") == 5; }));
  for (const char* r : {"resp52", "resp53"}) {
    for (const PeerPdu& p : peer_.Events(r)) EXPECT_EQ(p.Text("ack"), "A") << r;
  }
}

TEST_F(MirrowPeerTest, MalformedOperationsGetANackAndDoNotStopTheLink) {
  ASSERT_EQ(Login(), 0);
  // Too few fields; a known operation with a bad checksum; an unknown one;
  // an endless frame; then a good delivery.
  ASSERT_TRUE(peer_.Command(R"({"cmd":"frame","trn":5,"ot":52,"fields":["4470000","44"]})"));
  // "07/00022/O/52/4470000/" with a wrong checksum.
  std::string bad = "07/00024/O/52/4470000/00";
  std::string hex;
  for (char c : "\x02" + bad + "\x03") {
    char h[3];
    snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(c));
    hex += h;
  }
  ASSERT_TRUE(peer_.Command(R"({"cmd":"raw","data":")" + hex + R"("})"));
  ASSERT_TRUE(peer_.Command(R"({"cmd":"frame","trn":9,"ot":45,"fields":["x"]})"));
  ASSERT_TRUE(peer_.Command(R"({"cmd":"raw","data":"02)" + std::string(10000, 'A') + R"("})"));
  ASSERT_TRUE(peer_.Command(R"({"cmd":"deliver","oadc":"447700900002","adc":"4470000",)"
                            R"("text":"still here"})"));
  ASSERT_TRUE(ReceiveUntil(1));
  EXPECT_EQ(Nth(0).message, "still here");
  ASSERT_TRUE(UcpPeer::Wait([&] { return peer_.Count("resp52") == 3; })) << peer_.Lines();
  const std::vector<PeerPdu> answers = peer_.Events("resp52");
  EXPECT_EQ(answers[0].Text("ec"), "02");  // too few fields
  EXPECT_EQ(answers[1].Text("ec"), "01");  // checksum
  EXPECT_EQ(answers[2].Text("ack"), "A");
  ASSERT_TRUE(UcpPeer::Wait([&] { return peer_.Count("resp45") == 1; }));
  EXPECT_EQ(peer_.Events("resp45")[0].Text("ec"), "03");
  EXPECT_EQ(UCPCheckLinkStatus(fd_, "UCP - test"), 1);
}

TEST_F(MirrowPeerTest, AlertIsAnsweredAndADroppedLinkIsSeen) {
  ASSERT_EQ(Login(), 0);
  EXPECT_EQ(UCPEnquireLink(fd_, "UCP - test", "4470000"), 0);
  const std::optional<PeerPdu> alert = peer_.WaitEvent("alert");
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->Text("AdC"), "4470000");
  EXPECT_EQ(alert->Text("PID"), "0539");
  EXPECT_EQ(UCPCheckLinkStatus(fd_, "UCP - test"), 1);

  ASSERT_TRUE(peer_.Command(R"({"cmd":"drop"})"));
  EXPECT_TRUE(UcpPeer::Wait([&] {
    UCPYield(fd_, "UCP - test", 0);
    return UCPCheckLinkStatus(fd_, "UCP - test") == 0;
  }));
  EXPECT_LT(Submit("", "447700900001", 0, 0, "", "x", 0, 0), 0);
  EXPECT_NE(UCPEnquireLink(fd_, "UCP - test", "4470000"), 0);
}

}  // namespace
