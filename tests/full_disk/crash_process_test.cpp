// The gateway program killed (SIGKILL) twice under a load of 10,000
// submissions over HTTP: once while its SMPP link drains a long queue to the
// SMSC (the npm smpp server, tests/peers/smsc.js), once while it accepts
// submissions. After each restart every message that was answered with a
// MessageID reaches the SMSC; a message goes twice at most when its submit
// was in flight at a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/tmpfs.h"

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

constexpr int kMessages = 10000;
constexpr int kWindow = 10;  // submits the link keeps in flight
constexpr int kClients = 8;

enum class Answer : int { kNotSent, kQueued, kFailed };

// Message index over a connection of its own: true when it is queued.
bool SubmitOverHttp(uint16_t port, int index) {
  char body[64];
  std::snprintf(body, sizeof body, "PhoneNumber=%%2B4477009%05d&Text=m%05d", index, index);
  return testing_support::SubmitOverHttp(port, body);
}

class CrashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the process dies in this test, never the machine: a tmpfs spares
    // the disk 10,000 syncs. Without one the test runs on the disk, slower.
    tmpfs_.Mount(512 * 1024 * 1024);
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    web_port_ = FreePort();
    std::filesystem::create_directories(dir_.file("Q"));
  }

  // The settings: the web port, and the SMPP link when with_link.
  void Configure(bool with_link) {
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::string ini = "[GORVAN]\r\nWebPort=" + std::to_string(web_port_) + "\r\nRetryDelay=1\r\n";
    if (with_link) {
      ini += "Modem1=" + link + "\r\n[" + link +
             "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\nWindowSize=" +
             std::to_string(kWindow) + "\r\n";
    }
    WriteFile(dir_.file("GORVAN.INI"), ini);
  }

  void TearDown() override {
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
  }

  void Start(bool with_link = true) {
    const size_t sessions = smsc_.Sessions();
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
    if (!with_link) return;
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Sessions() > sessions; })) << gw_->Output();
  }

  // Kills the gateway; the texts of the submits in flight then: those the
  // SMSC received whose queue files are still there.
  std::set<std::string> KillGateway() {
    const size_t closed = smsc_.Closed();
    gw_->Kill(SIGKILL);
    int code = 0;
    gw_->WaitExit(&code, 30s);
    EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc_.Closed() > closed; }));
    std::set<std::string> in_flight;
    const std::map<std::string, int> received = Received();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() != ".req") continue;
      const std::string text = testing_support::FileKeys(ReadFile(e.path()))["Data"];
      if (received.count(text)) in_flight.insert(text);
    }
    return in_flight;
  }

  // How often the SMSC received each text.
  std::map<std::string, int> Received() {
    std::map<std::string, int> received;
    for (const PeerPdu& p : smsc_.Pdus("submit_sm")) ++received[p.Bytes("short_message")];
    return received;
  }

  // Submits the messages [from, to) that were not sent yet from kClients
  // threads; a client stops at its first failure (the gateway is gone).
  void SubmitRange(int from, int to) {
    std::atomic<int> next{from};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = next++; i < to; i = next++) {
          if (answers_[i] != Answer::kNotSent) continue;
          const bool queued = SubmitOverHttp(web_port_, i);
          answers_[i] = queued ? Answer::kQueued : Answer::kFailed;
          if (!queued) return;
          ++queued_;
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }

  size_t Submits() {
    return smsc_.CountLines([](const std::string& l) {
      return l.rfind("PDU ", 0) == 0 && l.find(" submit_sm ") != std::string::npos;
    });
  }

  size_t QueueFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      n += e.path().extension() == ".req" ? 1 : 0;
    }
    return n;
  }

  platform::TempDir dir_;
  testing_support::TmpfsMount tmpfs_{dir_.path()};
  NodeSmsc smsc_;
  std::string prefix_ = "gwcrash" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
  std::vector<std::atomic<Answer>> answers_ = std::vector<std::atomic<Answer>>(kMessages);
  std::atomic<int> queued_{0};
};

TEST_F(CrashProcessTest, EveryAnsweredMessageReachesTheSmscThroughTwoKills) {
  // The first half is accepted with no link, so that a long queue waits
  // for the link when it comes.
  Configure(false);
  Start(false);
  SubmitRange(0, kMessages / 2);
  ASSERT_EQ(queued_.load(), kMessages / 2);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));
  Configure(true);
  Start();

  // Kill 1: in the middle of the drain.
  ASSERT_TRUE(NodeSmsc::Wait([&] { return Submits() >= kMessages / 10; }));
  const std::set<std::string> in_flight_1 = KillGateway();
  EXPECT_GT(QueueFiles(), 0u) << "the drain was over before the kill";
  Start();

  // Kill 2: in the middle of the acceptance of the second half.
  std::thread load([&] { SubmitRange(kMessages / 2, kMessages); });
  ASSERT_TRUE(WaitFor([&] { return queued_.load() >= kMessages / 2 + kMessages / 5; }, 60s));
  const std::set<std::string> in_flight_2 = KillGateway();
  load.join();
  EXPECT_LT(queued_.load(), kMessages) << "the acceptance was over before the kill";
  Start();
  SubmitRange(kMessages / 2, kMessages);  // those the clients had not sent yet

  std::vector<int> answered;
  for (int i = 0; i < kMessages; ++i) {
    if (answers_[i] == Answer::kQueued) answered.push_back(i);
  }
  EXPECT_GT(answered.size(), static_cast<size_t>(kMessages * 9 / 10));
  ASSERT_TRUE(WaitFor([&] { return QueueFiles() == 0; }, 60s)) << QueueFiles() << " left";
  std::map<std::string, int> received;
  ASSERT_TRUE(NodeSmsc::Wait([&] {
    received = Received();
    for (int i : answered) {
      char text[16];
      std::snprintf(text, sizeof text, "m%05d", i);
      if (!received.count(text)) return false;
    }
    return true;
  })) << received.size()
      << " texts of " << answered.size() << " answered";
  // A text goes again only after a kill that found its submit in flight.
  for (const auto& [text, n] : received) {
    const int kills = static_cast<int>(in_flight_1.count(text) + in_flight_2.count(text));
    EXPECT_LE(n, 1 + kills) << text << " in flight at " << kills << " kills";
  }
}

}  // namespace
