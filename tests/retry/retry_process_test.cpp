// Queue files that were tried before, dropped into Q/ of a running gorvans
// with one SMPP link to an SMSC (the npm smpp server, driven by
// tests/peers/smsc.js) on 127.0.0.1: which of them the link tries again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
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

// The local time offset seconds from now, as a queue file's 14 digits.
std::string LocalStamp(std::chrono::seconds offset) {
  const std::time_t t = std::time(nullptr) + offset.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
  return text;
}

class RetryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    link_ = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::filesystem::create_directories(dir_.file("Q"));
  }

  void TearDown() override {
    if (gw_ && gw_->Running()) {
      EXPECT_TRUE(testing_support::RequestGatewayStop(prefix_));
      int code = 1;
      EXPECT_TRUE(gw_->WaitExit(&code, 60s));
    }
    if (HasFailure()) {
      testing_support::PrintLogTail(dir_.file("SMSDEBUG.LOG"));
    }
  }

  // Starts gorvans with one SMPP link to the SMSC.
  void Start(const std::string& gorvan_keys) {
    const uint16_t web_port = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                  "\r\nModem1=" + link_ + "\r\n" + gorvan_keys + "[" + link_ +
                  "]\r\nUserName=gw\r\nPassword=pw\r\nKeepAlive=0\r\n");
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
  }

  // Publishes a queue file whole, as a writer of the queue does.
  void Queue(const std::string& name, const std::string& content) {
    const std::string tmp = dir_.file(name + ".tmp");
    WriteFile(tmp, content);
    std::filesystem::rename(tmp, dir_.file("Q/" + name));
  }

  std::vector<std::string> SubmittedTexts() {
    std::vector<std::string> texts;
    for (const PeerPdu& p : smsc_.Pdus("submit_sm")) {
      const std::string hex = p.fields.count("short_message") ? p.fields.at("short_message") : "";
      std::string text;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      texts.push_back(text);
    }
    return texts;
  }

  bool Submitted(const std::string& text) {
    for (const std::string& t : SubmittedTexts()) {
      if (t == text) return true;
    }
    return false;
  }

  NodeSmsc smsc_;
  platform::TempDir dir_;
  std::string prefix_ = "gwretry" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string link_;
  std::unique_ptr<ProgramProcess> gw_;
};

std::string QueueFileText(const std::string& text, const std::string& error_detail) {
  return "[SMS]\r\nPhoneNumber=447700900001\r\nSender=4470000\r\nData=" + text +
         "\r\n[ErrorDetail]\r\n" + error_detail;
}

// Messages tried before whose next attempt is due, whatever their
// LastRetryTime and RetryCount say, go out on the first pass; one whose
// wait has not passed stays queued with its retry fields as they were. A
// last attempt that lies ahead (the clock was set back since, by a few
// seconds or by weeks) has its wait counted from now: it is neither skipped
// nor stretched.
TEST_F(RetryProcessTest, MessagesAreTriedAgainWhenDueAndNotHeldByTheirRetryFields) {
  struct Row {
    const char* name;
    std::string error_detail;
    bool due;
  };
  const Row rows[] = {
      // The clock was ahead when the message was last tried, and has been
      // put right since: after the first attempt there is no wait; after the
      // fourth, the wait (held to five minutes) runs from now.
      {"AHEAD001.req", "RetryCount=1\r\nLastRetryTime=" + LocalStamp(24h) + "\r\n", true},
      {"AHEAD002.req", "RetryCount=4\r\nLastRetryTime=" + LocalStamp(24h * 40) + "\r\n", false},
      {"AHEAD003.req", "RetryCount=3\r\nLastRetryTime=" + LocalStamp(5s) + "\r\n", false},
      // A count no gateway wrote, tried ten minutes ago: the wait it gives
      // (about 95 years) is held to RetryMaxAge, five minutes.
      {"HUGECNT1.req", "RetryCount=10000000\r\nLastRetryTime=" + LocalStamp(-600s) + "\r\n", true},
      // Tried a moment ago: it waits five minutes.
      {"WAITING1.req", "RetryCount=3\r\nLastRetryTime=" + LocalStamp(-5s) + "\r\n", false},
  };
  for (const Row& r : rows) Queue(r.name, QueueFileText(r.name, r.error_detail));
  Start("RetryDelay=300\r\nRetryMaxAge=5\r\n");
  for (const Row& r : rows) {
    if (!r.due) continue;
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(NodeSmsc::Wait([&] { return Submitted(r.name); }))
        << ReadFile(dir_.file("Q/" + std::string(r.name)));
    EXPECT_TRUE(
        WaitFor([&] { return !std::filesystem::exists(dir_.file("Q/" + std::string(r.name))); }));
  }
  // All were looked at in the same passes as the due ones.
  for (const Row& r : rows) {
    if (r.due) continue;
    EXPECT_FALSE(Submitted(r.name));
    EXPECT_EQ(ReadFile(dir_.file("Q/" + std::string(r.name))),
              QueueFileText(r.name, r.error_detail));
  }
}

// A message whose RetryCount is already at the top of its range has used up
// its attempts: refused once more, it fails for good (SMSOUT line, .ERR
// copy) instead of starting over with a count of 0.
TEST_F(RetryProcessTest, TheLargestRetryCountFailsForGoodInsteadOfStartingOver) {
  ASSERT_TRUE(smsc_.Command(R"({"cmd":"submit_mode","mode":"status","status":8})"));
  const std::string content =
      QueueFileText("LASTTRY1", "RetryCount=4294967295\r\nLastRetryTime=20000101000000\r\n");
  Queue("LASTTRY1.req", content);
  Start("RetryMaxAttempts=3\r\n");
  ASSERT_TRUE(NodeSmsc::Wait([&] { return Submitted("LASTTRY1"); }));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir_.file("Q/LASTTRY1.req")); }))
      << ReadFile(dir_.file("Q/LASTTRY1.req"));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.file("Q/LASTTRY1.ERR")); }));
  EXPECT_EQ(ReadFile(dir_.file("Q/LASTTRY1.ERR")),
            content.substr(0, content.find("[ErrorDetail]")));
}

// The rest of a long message whose first segments went out through a link
// since taken out of the configuration (or renamed for a new SMSC address)
// goes through a link there is; the rest of one bound to a configured link
// that is down waits for that link.
TEST_F(RetryProcessTest, SegmentsBoundToALinkNoLongerConfiguredAreSent) {
  const std::string down = "SMPP - 127.0.0.1:" + std::to_string(FreePort());
  const std::string gone = "SMPP - 127.0.0.1:1";
  struct Row {
    std::string stem;
    std::string bound_to;
    bool sent;
  };
  const Row rows[] = {{"SAR-447700900001-5c", gone, true}, {"SAR-447700900002-5d", down, false}};
  for (const Row& r : rows) {
    WriteFile(dir_.file("Q/" + r.stem + ".LCK"), r.bound_to + std::string(1, '\0'));
    Queue(r.stem + "-2-2.req", "[SMS]\r\nPhoneNumber=" + r.stem.substr(4, 12) +
                                   "\r\nSender=4470000\r\nData=" + r.stem + "\r\n");
  }
  Start("Modem2=" + down + "\r\n");
  const Row& sent = rows[0];
  ASSERT_TRUE(NodeSmsc::Wait([&] { return Submitted(sent.stem); }));
  EXPECT_TRUE(WaitFor([&] {
    return !std::filesystem::exists(dir_.file("Q/" + sent.stem + "-2-2.req")) &&
           !std::filesystem::exists(dir_.file("Q/" + sent.stem + ".LCK"));
  }));
  const Row& waiting = rows[1];
  EXPECT_FALSE(Submitted(waiting.stem));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("Q/" + waiting.stem + "-2-2.req")));
  EXPECT_EQ(ReadFile(dir_.file("Q/" + waiting.stem + ".LCK")),
            waiting.bound_to + std::string(1, '\0'));
}

}  // namespace
