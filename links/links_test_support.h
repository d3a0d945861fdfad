// Test fixture of the queue engine tests: a program directory of their own
// (from the spool tests' fixture), a link kind that sends nothing and
// succeeds or fails as the test says, and link threads that the test starts
// and stops.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/spool_test_support.h"
#include "core/traffic_log.h"
#include "links/link_kinds.h"
#include "links/queue_engine.h"
#include "platform/os/dir_list.h"

namespace gw::testing_support {

// One call of the test link's Send.
struct SendRecord {
  std::string link;
  std::string file_name;
  std::string sub_directory;
  std::string recipient;
  std::string data;
  std::string sender;
  int pass = 0;  // passes of the sending thread's link ended before the send
  SendOutcome outcome = SendOutcome::kSent;
};

// What the test link does; shared by all its threads.
struct TestLinkControl {
  // Decides each send; success when empty.
  std::function<SendResult(const OutboundMessage&)> decide;
  // Opens that fail before the link comes up, per link name.
  std::map<std::string, int> open_failures;
  // Waits a little in every send so that threads interleave.
  bool slow = false;
  // Called with the sending link's name at the start of every send, before
  // decide (control's mutex not held): a test may hold a link back there.
  std::function<void(const std::string& link)> before_send;

  std::mutex mu;
  std::vector<SendRecord> sends;
  std::map<std::string, int> opens;          // successful opens per link
  std::map<std::string, int> open_attempts;  // all opens per link
  std::map<std::string, int> passes;         // ended passes per link

  std::vector<SendRecord> Sends() {
    std::lock_guard<std::mutex> lock(mu);
    return sends;
  }
  size_t SendCount() {
    std::lock_guard<std::mutex> lock(mu);
    return sends.size();
  }
  int Opens(const std::string& link) {
    std::lock_guard<std::mutex> lock(mu);
    return opens[link];
  }
  int OpenAttempts(const std::string& link) {
    std::lock_guard<std::mutex> lock(mu);
    return open_attempts[link];
  }
};

// A failure that the SMPP give-up rule retries until RetryMaxAttempts.
inline SendResult TemporaryFailure(std::string text = "Test failure", uint32_t status = 0x08) {
  SendResult r;
  r.outcome = SendOutcome::kFailed;
  r.status = status;
  r.error_text = std::move(text);
  return r;
}
// A failure that the SMPP give-up rule never retries.
inline SendResult PermanentFailure(std::string text = "Invalid destination") {
  return TemporaryFailure(std::move(text), 0x0B);
}

// The test link kind. Give-up rule and receipt status are SMPP's, so that
// RetryMaxAge and the status-driven rules can be driven too.
class TestLinkSender : public LinkSender {
 public:
  TestLinkSender(const LinkSettings& settings, TestLinkControl& control)
      : link_(settings.name), control_(control) {}

  std::string Open() override {
    std::lock_guard<std::mutex> lock(control_.mu);
    ++control_.open_attempts[link_];
    int& failures = control_.open_failures[link_];
    if (failures > 0) {
      --failures;
      return "Test Failure -- link is down";
    }
    ++control_.opens[link_];
    return "";
  }

  SendResult Send(const OutboundMessage& m) override {
    if (control_.before_send) control_.before_send(link_);
    if (control_.slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    SendResult result = control_.decide ? control_.decide(m) : SendResult{};
    std::lock_guard<std::mutex> lock(control_.mu);
    control_.sends.push_back(SendRecord{link_, m.file_name, m.sub_directory, m.sms.recipient,
                                        m.sms.data, m.sender, control_.passes[link_],
                                        result.outcome});
    return result;
  }

  bool EndOfPass(bool link_failed) override {
    {
      std::lock_guard<std::mutex> lock(control_.mu);
      ++control_.passes[link_];
    }
    // The pause a real link spends waiting for its peer; real time, so that
    // a fake clock stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !link_failed;
  }

  bool GivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts,
               const std::string& path) override {
    return SmppGivesUp(result.status, retry_count, retry_max_attempts, path);
  }
  uint32_t ReceiptStatus(const SendResult& result) override { return result.status; }

 private:
  std::string link_;
  TestLinkControl& control_;
};

// Waits, in real time, until cond holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every file of dir whose name matches pattern, read and joined.
inline std::string ReadMatching(const std::string& dir, std::string_view pattern) {
  std::string all;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
    if (!e.is_directory) all += ReadFile(dir + "/" + e.name);
  }
  return all;
}

inline size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

class LinksTest : public SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetTrafficLogConsole(nullptr);
    CloseTrafficLogs();
    platform::EnsureDirectory(QueueDir());
    for (LinkKind kind : {LinkKind::kUcp, LinkKind::kCimd, LinkKind::kHttp}) {
      RegisterLinkSender(kind, [this](const LinkSettings& s) {
        return std::make_unique<TestLinkSender>(s, control_);
      });
    }
  }

  void TearDown() override {
    StopLinks();
    for (LinkKind kind : {LinkKind::kUcp, LinkKind::kCimd, LinkKind::kHttp}) {
      RegisterLinkSender(kind, nullptr);
    }
    Gateway().tables = GatewayTables{};
    Gateway().ini_path.clear();
    CloseTrafficLogs();
    SetTrafficLogConsole(stdout);
    SpoolTest::TearDown();
  }

  // Writes GORVAN.INI (and names it as the gateway's settings file).
  void WriteIni(const std::string& gateway) {
    SetIni(gateway);
    Gateway().ini_path = Path("GORVAN" + std::to_string(ini_generation_) + ".INI");
  }

  // Starts the given number of threads for link index.
  void StartLink(int index, int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back(ThreadProcessModem, index);
  }

  void StopLinks() {
    Gateway().stop.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    Gateway().stop.store(false);
  }

  std::string QueueDir() const { return Path("Q/"); }

  // Publishes a queue file whole under its name (workers may be running).
  void Queue(const std::string& name, const std::string& content, const std::string& sub = "") {
    const std::string dir = sub.empty() ? QueueDir() : QueueDir() + sub + "/";
    platform::EnsureDirectory(dir);
    auto f = platform::NewFile::Create(dir);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->file().Write(content));
    ASSERT_TRUE(f->Publish(dir + name));
  }

  size_t QueuedCount(const std::string& sub = "") const {
    return platform::ListDirectory(sub.empty() ? QueueDir() : QueueDir() + sub, "*.REQ").size();
  }

  std::string SmsOutLog() const { return ReadMatching(dir_.path(), "SMSOUT-*.LOG"); }
  std::string EventLog() const { return ReadFile(Path("EVENTLOG.LOG")); }

  TestLinkControl control_;
  std::vector<std::thread> threads_;
};

// "[SMS]" with the given key lines, CR LF ended.
inline std::string SmsFile(std::initializer_list<std::string> keys) {
  std::string text = "[SMS]\r\n";
  for (const std::string& k : keys) text += k + "\r\n";
  return text;
}

}  // namespace gw::testing_support
