// The relay and the gateway run together in one program directory, as an
// operator runs them: the relay's hourly and per-minute housekeeping at work
// on what real submissions left and under ages set far beyond any use, new
// messages numbered apart from stored ones, a compact notification URL
// fetched by the phone, notification segments that take a reference no
// queued segment of the phone uses, relay users' records as each submission
// finds them, relay users provisioned through the gateway, the sign-up's
// cancel redirects, content screening against the block list, concurrent
// submissions of one user kept whole through a kill, a mail's notification
// sent once whole whatever moment the relay is killed at, and a relay started
// by hand seen as running by the gateway's MMS submission.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "core/http_test_support.h"
#include "core/mms_headers.h"
#include "core/password_scramble.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/shared_memory.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/relay_accounts.h"

namespace {

using testing_support::Bytes;
using testing_support::Curl;
using testing_support::FileKeys;
using testing_support::FreePort;
using testing_support::HexDecode;
using testing_support::HttpBody;
using testing_support::NodeSmsc;
using testing_support::Occurrences;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace fs = std::filesystem;

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// A phone's m-send-req: one text part to the recipient.
std::string SendReq(const std::string& recipient, const std::string& subject) {
  return Bytes({0x8C, 0x80, 0x98}) + Text("t1") + Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) +
         Text(recipient) + Bytes({0x96}) + Text(subject) + Bytes({0x84, 0xA3}) +
         Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there";
}

class RelaySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_port_ = FreePort();
    gateway_port_ = FreePort();
  }
  void TearDown() override {
    StopRelay();
    StopGateway();
  }

  // PLENKO.INI and GORVAN.INI with the ports, and the extra lines given.
  void WriteSettings(const std::string& relay_extra, const std::string& gateway_extra = "") {
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(relay_port_) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\n" + relay_extra);
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                           std::to_string(gateway_port_) + "\r\n" + gateway_extra);
  }

  // plenko started by hand in the program directory; ended as a crash ends
  // it at the crash point crash_at (GW_CRASH_AT) when one is given.
  void StartRelay(const std::string& crash_at = "") {
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    if (!crash_at.empty()) relay_->SetEnv("GW_CRASH_AT", crash_at);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(relay_port_); })) << relay_->Output();
  }
  // Stops plenko through its status area, as the configuration program does.
  void StopRelay() {
    if (!relay_ || !relay_->Running()) return;
    {
      setenv(platform::kShmPrefixEnv, prefix_.c_str(), 1);
      auto area = platform::SharedMemory::Open("TIRZEL_PLENKO_ShMem", 512);
      unsetenv(platform::kShmPrefixEnv);
      ASSERT_TRUE(area.has_value());
      area->data()[0] = 1;
    }
    int code = 1;
    ASSERT_TRUE(relay_->WaitExit(&code));
    EXPECT_EQ(code, 0) << relay_->Output();
  }
  void StartGateway() {
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_port_); })) << gateway_->Output();
  }
  void StopGateway() {
    if (!gateway_ || !gateway_->Running()) return;
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    int code = 1;
    ASSERT_TRUE(gateway_->WaitExit(&code));
    EXPECT_EQ(code, 0) << gateway_->Output();
  }

  std::string RelayUrl(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(relay_port_) + path + "'";
  }
  std::string GatewayUrl(const std::string& path) const {
    return "'http://127.0.0.1:" + std::to_string(gateway_port_) + path + "'";
  }

  // Posts the m-send-req to the relay's MM1 port as the internal account;
  // the stored message's path (YYYYMMDD/HH/XXXXXXXX) from the m-send-conf.
  std::string Submit(const std::string& recipient, const std::string& subject) {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, SendReq(recipient, subject));
    const std::string answer =
        Curl("--data-binary @" + file + " -H 'Content-Type: application/vnd.wap.mms-message' " +
             RelayUrl("/mm1/internalsys=zulk"));
    const std::string conf = HttpBody(answer);
    const size_t id = conf.find('\x8B');
    EXPECT_NE(id, std::string::npos) << answer;
    if (id == std::string::npos) return {};
    const std::string message_id = conf.substr(id + 1, conf.find('\0', id) - id - 1);
    return message_id.substr(0, message_id.find('@'));
  }

  std::string Stored(const std::string& store_path, const std::string& extension) const {
    return dir_.file("PLENKODATA/" + store_path + extension);
  }

  // The gateway's queue files addressed to the phone number, by name.
  std::map<std::string, std::map<std::string, std::string>> QueuedFor(
      const std::string& number) const {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const platform::DirEntry& e : platform::ListDirectory(dir_.file("Q"), "*.req")) {
      auto keys = FileKeys(ReadFile(dir_.file("Q/" + e.name)));
      if (keys["PhoneNumber"] == number) out.emplace(e.name, std::move(keys));
    }
    return out;
  }
  // The notification push queued for the phone: the Data of its one SMS, or
  // of its segments in their order.
  std::string NotificationHex(const std::string& number) const {
    std::vector<std::pair<std::string, std::string>> parts;
    for (auto& [name, keys] : QueuedFor(number)) {
      if (keys["UDH"].rfind("0605040B8423F0", 0) == 0) return keys["Data"];
      if (keys["UDH"].rfind("0B05040B8423F00003", 0) == 0) {
        parts.emplace_back(keys["UDH"].substr(keys["UDH"].size() - 2), keys["Data"]);
      }
    }
    std::sort(parts.begin(), parts.end());
    std::string hex;
    for (auto& [segment, data] : parts) hex += data;
    return hex;
  }

  platform::TempDir dir_;
  std::string prefix_ = "rsys" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  uint16_t relay_port_ = 0;
  uint16_t gateway_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
  std::unique_ptr<ProgramProcess> gateway_;
};

TEST_F(RelaySystemTest, HousekeepingJobsWorkInTheRunningRelay) {
  WriteSettings(
      "DataRetainDays=5\r\nLogRetainDays=5\r\nExpireDynamicLinks=1\r\n"
      "NotifyRetryAttempts=1\r\nNotifyRetryDelay=1\r\n"
      "UndeliverableRouteToSMS=SmsRoute\r\nUndeliverableRouteToSMSTimeout=1\r\n");
  WriteFile(dir_.file("VASPOUT/SmsRoute/VASP.INI"),
            "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerURL=http://mms.example\r\n");
  // What earlier runs left: a traffic log, a stored message and an
  // MMS-to-SMS page set, all older than five days.
  WriteFile(dir_.file("PLENKO-20200101.LOG"), "old\r\n");
  WriteFile(dir_.file("PLENKODATA/20200101/10/0000000A.MMS"), "old");
  WriteFile(dir_.file("PLENKODATA/20200101/10/0000000A.INI"), "[Message]\r\n");
  WriteFile(dir_.file("MMSSMS/01/02/123456.HDR"), "old");
  ASSERT_TRUE(platform::SetFileCreationTime(dir_.file("MMSSMS/01/02/123456.HDR"),
                                            platform::Now() - std::chrono::hours(24 * 20)));

  StartGateway();
  StartRelay();
  // The hourly jobs ran at start-up.
  EXPECT_TRUE(WaitFor([&] {
    return !fs::exists(dir_.file("PLENKO-20200101.LOG")) &&
           !fs::exists(dir_.file("PLENKODATA/20200101")) &&
           !fs::exists(dir_.file("MMSSMS/01/02/123456.HDR"));
  })) << relay_->Output();

  // Two messages from phones: the first is fetched by its recipient, the
  // second never is.
  const std::string fetched = Submit("+4911111", "Fetched");
  const std::string waiting = Submit("+4922222", "Waiting");
  ASSERT_FALSE(fetched.empty());
  ASSERT_FALSE(waiting.empty());
  ASSERT_FALSE(NotificationHex("+4922222").empty());
  const std::string answer = Curl(RelayUrl("/" + fetched + ".MMS?id=%2B4911111"));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The relay marks the recipient once the answer is sent.
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(Stored(fetched, ".INI")).find("+4911111=Delivered") != std::string::npos;
  }));
  StopRelay();

  // Time passes for the store: the fetched message's status was written ten
  // minutes ago, the waiting message was stored three hours ago; the gateway
  // has taken the first notifications.
  fs::last_write_time(Stored(fetched, ".INI"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(10));
  const platform::SystemTime stored = platform::Now() - std::chrono::hours(3);
  ASSERT_TRUE(platform::SetFileCreationTime(Stored(waiting, ".MMS"), stored));
  ASSERT_TRUE(platform::SetFileCreationTime(Stored(waiting, ".INI"), stored));
  const std::string status = ReadFile(Stored(waiting, ".INI"));
  for (const auto& [name, keys] : QueuedFor("+4922222")) fs::remove(dir_.file("Q/" + name));
  ASSERT_TRUE(QueuedFor("+4922222").empty());

  StartRelay();
  // The fetched message's retrieval files expire.
  EXPECT_TRUE(WaitFor([&] {
    return !fs::exists(Stored(fetched, ".MMS")) && !fs::exists(Stored(fetched, ".INI"));
  })) << relay_->Output();
  EXPECT_NE(ReadFile(dir_.file("PLENKODEBUG.LOG")).find("Expiring dynamic link for message"),
            std::string::npos);

  // The waiting phone is notified again, with the same push (its segments
  // are queued one after the other).
  EXPECT_TRUE(WaitFor([&] {
    const std::string hex = NotificationHex("+4922222");
    return !hex.empty() &&
           status.find("[NotifyPDU]\r\n+4922222=" + hex + "\r\n") != std::string::npos;
  })) << status
      << relay_->Output();
  EXPECT_TRUE(WaitFor([&] {
    return FileKeys(ReadFile(Stored(waiting, ".INI")))["RetryCount"] == "1";
  })) << ReadFile(Stored(waiting, ".INI"));

  // And the message is turned into an SMS with a link: pages in the
  // MMS-to-SMS store, and a text SMS that the gateway queues.
  EXPECT_TRUE(WaitFor([&] {
    return FileKeys(ReadFile(Stored(waiting, ".INI")))["Scanned"] == "Yes";
  })) << ReadFile(Stored(waiting, ".INI"));
  bool pages = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_.file("MMSSMS"))) {
    if (e.path().filename() == "922222.WML") pages = true;
  }
  EXPECT_TRUE(pages);
  std::string sms;
  EXPECT_TRUE(WaitFor([&] {
    for (auto& [name, keys] : QueuedFor("+4922222")) {
      if (keys["Binary"] == "0") sms = keys["Data"];
    }
    return !sms.empty();
  })) << gateway_->Output();
  EXPECT_NE(sms.find("Multimedia message from "), std::string::npos) << sms;
  EXPECT_NE(sms.find("go to http://mms.example and enter code number "), std::string::npos) << sms;
  // The status file, rewritten by the retry and the conversion, still says
  // when the message was stored.
  const std::optional<platform::SystemTime> created =
      platform::GetFileCreationTime(Stored(waiting, ".INI"));
  ASSERT_TRUE(created);
  EXPECT_LT(*created, stored + std::chrono::seconds(1));
  EXPECT_GT(*created, stored - std::chrono::seconds(1));
}

// Ages set far beyond any use ("keep for ever") keep what they keep: a
// message stored three days ago and fetched, its retrieval files and an
// MMS-to-SMS page of the same age all stay.
TEST_F(RelaySystemTest, HugeAgeSettingsKeepEverything) {
  const platform::SystemTime three_days_ago = platform::Now() - std::chrono::hours(72);
  const platform::LocalTime then = platform::ToLocalTime(three_days_ago);
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", then.year, then.month, then.day);
  const std::string message = std::string(date) + "/10/0000000A";
  for (const char* value : {"4294967296", "200000000"}) {
    SCOPED_TRACE(value);
    WriteSettings(std::string("DataRetainDays=") + value + "\r\nExpireDynamicLinks=" + value +
                  "\r\nNotifyRetryAttempts=1\r\n");
    WriteFile(Stored(message, ".MMS"), "stored");
    WriteFile(Stored(message, ".wml"), "page");
    WriteFile(Stored(message, ".INI"), "[Recipient Status]\r\n+4911111=Delivered\r\n");
    WriteFile(dir_.file("MMSSMS/01/02/123456.HDR"), "page");
    ASSERT_TRUE(platform::SetFileCreationTime(Stored(message, ".MMS"), three_days_ago));
    ASSERT_TRUE(
        platform::SetFileCreationTime(dir_.file("MMSSMS/01/02/123456.HDR"), three_days_ago));
    fs::last_write_time(Stored(message, ".INI"),
                        fs::file_time_type::clock::now() - std::chrono::hours(72));

    StartRelay();
    // The notification retry looks at the message once the hourly jobs and
    // the link expiry have run: everyone has it, so it is done with.
    EXPECT_TRUE(WaitFor([&] {
      return !fs::exists(Stored(message, ".INI")) ||
             FileKeys(ReadFile(Stored(message, ".INI")))["Scanned"] == "Yes";
    })) << relay_->Output();
    StopRelay();
    for (const char* ext : {".MMS", ".wml", ".INI"}) {
      EXPECT_TRUE(fs::exists(Stored(message, ext))) << ext;
    }
    EXPECT_TRUE(fs::exists(dir_.file("MMSSMS/01/02/123456.HDR")));
  }
}

// The relay numbers its messages from a sequence that starts at the clock's
// second; a run started at the second an earlier one did (a clock reset to
// the same time) draws the earlier run's numbers again. Here the hour
// directory already holds a message of each number that runs started around
// now draw first: a new message takes none of them, and their files and
// recipients stay their own.
TEST_F(RelaySystemTest, NewMessageNeverTakesTheNumberOfAStoredOne) {
  WriteSettings("");
  const platform::LocalTime now = platform::ToLocalTime(platform::Now());
  char hour[16];
  std::snprintf(hour, sizeof hour, "%04d%02d%02d/%02d", now.year, now.month, now.day, now.hour);
  const std::string old_status = "[Recipient Status]\r\n+4911111=Delivered\r\n";
  std::set<std::string> stored;
  const int64_t second = platform::UnixSeconds(platform::Now());
  for (int64_t start = second - 2; start <= second + 8; ++start) {
    uint32_t number = static_cast<uint32_t>(start);
    for (int i = 0; i < 30; ++i) {
      number = number * 1345u + 9876543u;
      char name[16];
      std::snprintf(name, sizeof name, "/%08X", number);
      const std::string path = hour + std::string(name);
      stored.insert(path);
      WriteFile(Stored(path, ".MMS"), "earlier message");
      WriteFile(Stored(path, ".INI"), old_status);
    }
  }

  StartRelay();
  const std::string store_path = Submit("+4922222", "New");
  ASSERT_FALSE(store_path.empty());
  EXPECT_EQ(stored.count(store_path), 0u) << store_path;
  const std::string status = ReadFile(Stored(store_path, ".INI"));
  EXPECT_NE(status.find("+4922222=Pending"), std::string::npos) << status;
  // The earlier message's recipient is none of the new one's.
  EXPECT_EQ(status.find("+4911111"), std::string::npos) << status;
  for (const std::string& path : stored) {
    ASSERT_EQ(ReadFile(Stored(path, ".MMS")), "earlier message") << path;
    ASSERT_EQ(ReadFile(Stored(path, ".INI")), old_status) << path;
  }
}

TEST_F(RelaySystemTest, CompactNotificationUrlServesTheStoredMessage) {
  WriteSettings("CompactMMSURL=Yes\r\n");
  StartRelay();
  const std::string store_path = Submit("+4933333", "Compact");
  ASSERT_FALSE(store_path.empty());

  // The phone reads the address from its notification...
  const std::string push = HexDecode(NotificationHex("+4933333"));
  const size_t at = push.find("http://");
  ASSERT_NE(at, std::string::npos) << push;
  const std::string url = push.substr(at, push.find('\0', at) - at);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(relay_port_) + "/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_EQ(url.size(), prefix.size() + 13 + 9) << url;  // name, '?', I4933333
  EXPECT_EQ(url.substr(url.size() - 9), "?I4933333");

  // ...and fetches the message with it.
  const std::string answer = Curl("'" + url + "'");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer << relay_->Output();
  EXPECT_NE(answer.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  const std::string conf = HttpBody(answer);
  EXPECT_EQ(conf.substr(0, 2), Bytes({0x8C, 0x84})) << answer;  // m-retrieve-conf
  EXPECT_NE(conf.find(Text("Compact")), std::string::npos);
  EXPECT_EQ(conf.substr(conf.size() - 8), "Hi there");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(Stored(store_path, ".INI")).find("+4933333=Delivered") != std::string::npos;
  }));
}

// Guesses sent from another address than curl's (127.0.0.2, unless another
// is given), each on a connection of its own, and what the program makes of
// them.
class Guesses {
 public:
  Guesses(uint16_t port, const std::string& request, int count,
          const std::string& from = "127.0.0.2") {
    for (int i = 0; i < count; ++i) {
      std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 5000, from);
      EXPECT_TRUE(s) << "no connection from " << from;
      if (!s) return;
      EXPECT_TRUE(platform::SendAll(s->fd(), request, 5000));
      sockets_.push_back(std::move(*s));
    }
  }
  size_t size() const { return sockets_.size(); }
  // Whether any guess has had an answer yet.
  bool AnyAnswered() const {
    for (const platform::Socket& s : sockets_) {
      char byte = 0;
      if (::recv(s.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) != -1) return true;
    }
    return false;
  }
  // Each guess's answer, read until the relay closes the connection or
  // until until is in it.
  std::vector<std::string> Answers(const std::string& until = {}) const {
    std::vector<std::string> answers;
    for (const platform::Socket& s : sockets_) {
      std::string got;
      char buffer[512];
      while ((until.empty() || got.find(until) == std::string::npos) &&
             platform::WaitReadable(s.fd(), 20000) == platform::WaitResult::kReady) {
        const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      answers.push_back(got);
    }
    return answers;
  }
  const platform::Socket& front() const { return sockets_.front(); }

 private:
  std::vector<platform::Socket> sockets_;
};

// A refused retrieval is answered only after its pause, but no worker waits
// it out: while more refused requests than the relay has workers wait, a
// recipient's fetch from another address is served at once. A kept-alive
// connection goes on with its next request after the refusal.
TEST_F(RelaySystemTest, RefusedRetrievalsWaitWithoutHoldingWorkers) {
  WriteSettings("WebThreadCount=2\r\n");
  StartRelay();
  const std::string store_path = Submit("+4944444", "Wanted");
  ASSERT_FALSE(store_path.empty());
  auto get = [&](const std::string& id, const char* version) {
    return "GET /" + store_path + ".MMS?id=" + id + " " + version + "\r\nHost: relay\r\n\r\n";
  };

  const Guesses guesses(relay_port_, get("%2B4999999", "HTTP/1.0"), 4);
  const Guesses kept_alive(relay_port_, get("%2B4999998", "HTTP/1.1"), 1);
  ASSERT_TRUE(WaitFor([&] {
    return Occurrences(ReadFile(dir_.file("PLENKODEBUG.LOG")),
                       "MSISDN does not match message recipient") == guesses.size() + 1;
  })) << relay_->Output();

  // The recipient's fetch is answered while every guess still waits.
  const std::string answer = Curl(RelayUrl("/" + store_path + ".MMS?id=%2B4944444"));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_FALSE(guesses.AnyAnswered() || kept_alive.AnyAnswered()) << "a guess was answered first";
  // Then each guess gets its "not found".
  for (const std::string& got : guesses.Answers()) {
    EXPECT_EQ(got.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << got;
  }
  const std::string refused = kept_alive.Answers("\r\n\r\n").front();
  EXPECT_EQ(refused,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
  ASSERT_TRUE(platform::SendAll(kept_alive.front().fd(), get("%2B4944444", "HTTP/1.0"), 5000));
  const std::string fetched = kept_alive.Answers().front();
  EXPECT_EQ(fetched.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << fetched;
}

// So it is with wrong sign-up codes: the sign-up page is served to another
// address while more guesses than the relay has workers wait for their
// answers.
TEST_F(RelaySystemTest, WrongSignupCodesWaitWithoutHoldingWorkers) {
  WriteSettings("WebThreadCount=2\r\n");
  WriteFile(dir_.file("PLENKOSIGNUP/INDEX.HTM"), "Your number please\r\n");
  WriteFile(dir_.file("PLENKOSIGNUP/AUTHCODE.HTM"),
            "code for @@PhoneNumber@@ @@ErrorMessage@@\r\n");
  StartRelay();
  // A code is pending for the number.
  const std::string asked = Curl("--data 'PhoneNumber=%2B447700900555' " + RelayUrl("/SIGNUP"));
  ASSERT_NE(asked.find("code for +447700900555"), std::string::npos) << asked;

  // '0' is never part of a code.
  const std::string body = "PhoneNumber=%2B447700900555&AuthCode=0000";
  const Guesses guesses(relay_port_,
                        "POST /SIGNUP/AUTHCODE HTTP/1.0\r\nHost: relay\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        4);
  ASSERT_TRUE(WaitFor([&] {
    return Occurrences(ReadFile(dir_.file("PLENKODEBUG.LOG")),
                       "Processing connection from 127.0.0.2") == guesses.size();
  })) << relay_->Output();

  const std::string page = Curl(RelayUrl("/SIGNUP"));
  ASSERT_NE(page.find("Your number please"), std::string::npos) << page;
  EXPECT_FALSE(guesses.AnyAnswered()) << "a guess was answered first";
  for (const std::string& got : guesses.Answers()) {
    EXPECT_NE(got.find("code for +447700900555 Invalid authorisation code"), std::string::npos)
        << got;
  }
}

// With the gateway's web log-in on, the relay's requests to it (a text SMS
// with a user's password here) log in as the internal account from this
// host: they are answered at once while another client of this host waits
// for the delay of its wrong log-ins at the gateway.
TEST_F(RelaySystemTest, TheRelaysSmsThroughTheGatewayIsNotHeldByAnotherClientsRefusals) {
  WriteSettings("", "WebAuth=Yes\r\n");
  WriteFile(dir_.file("PLENKOSIGNUP/PASSWORDSENT.HTM"), "sent to @@PhoneNumber@@\r\n");
  {
    // The relay user +447700900555, password pw.
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    std::array<char, 512> user{};
    std::snprintf(user.data(), 51, "%s", "+447700900555");
    std::snprintf(user.data() + 102, 51, "%s", "pw");
    EXPECT_NE(PlenkoAddUser(user.data()), 0);
    unsetenv(platform::kProgramDirEnv);
  }
  StartGateway();
  StartRelay();
  // Another client of this host (curl, from 127.0.0.1 as the relay) guesses
  // bob's password: four refusals, then a fifth whose answer waits five
  // seconds.
  for (int i = 1; i <= 4; ++i) {
    const std::string refused =
        Curl(GatewayUrl("/?Phone=1&Text=x&User=bob&Password=guess" + std::to_string(i)));
    ASSERT_EQ(refused.rfind("HTTP/1.0 401", 0), 0u) << refused;
  }
  const Guesses fifth(gateway_port_,
                      "GET /?Phone=1&Text=x&User=bob&Password=guess5 HTTP/1.0\r\n\r\n", 1,
                      "127.0.0.1");
  ASSERT_TRUE(WaitFor([&] {
    return gateway_->Output().find("Refused log-in 5 in a row from 127.0.0.1") != std::string::npos;
  })) << gateway_->Output();

  const auto start = std::chrono::steady_clock::now();
  const std::string asked =
      Curl("--data 'PhoneNumber=%2B447700900555&RecoverPassword=Send' " + RelayUrl("/PASSWORD"));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool guess_answered = fifth.AnyAnswered();
  std::printf("the relay's text SMS through the gateway answered after %.3f s\n", seconds);
  EXPECT_NE(asked.find("sent to +447700900555"), std::string::npos) << asked;
  EXPECT_FALSE(guess_answered) << "the relay's request waited for the guesser's delay";
  EXPECT_TRUE(WaitFor([&] { return !QueuedFor("+447700900555").empty(); })) << gateway_->Output();
  EXPECT_NE(fifth.Answers("\r\n").front().find("HTTP/1.0 401"), std::string::npos);
}

// A gateway that does not take the SMS with a user's password (Python's
// http.server, busy: 503): the page says the gateway could not be reached,
// and the relay's log tells what the gateway answered.
TEST_F(RelaySystemTest, PasswordRecoveryLogsWhatTheGatewayAnswered) {
  const std::string busy = dir_.file("gateway-busy");
  WriteFile(busy, "");
  gw::testing::HttpPeer gateway(dir_, "gateway", {}, busy);
  ASSERT_NE(gateway.port(), 0) << gateway.output();
  gateway_port_ = gateway.port();
  WriteSettings("");
  WriteFile(dir_.file("PLENKOSIGNUP/PASSWORD.HTM"), "@@ErrorMessage@@\r\n");
  {
    // The relay user +447700900556, password pw.
    setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    std::array<char, 512> user{};
    std::snprintf(user.data(), 51, "%s", "+447700900556");
    std::snprintf(user.data() + 102, 51, "%s", "pw");
    EXPECT_NE(PlenkoAddUser(user.data()), 0);
    unsetenv(platform::kProgramDirEnv);
  }
  StartRelay();
  const std::string asked =
      Curl("--data 'PhoneNumber=%2B447700900556&RecoverPassword=Send' " + RelayUrl("/PASSWORD"));
  EXPECT_NE(asked.find("Internal Error - Unable to connect to SMS Gateway to send message"),
            std::string::npos)
      << asked;
  EXPECT_NE(gateway.requests().find("GET /?PhoneNumber=%2B447700900556&Text="), std::string::npos)
      << gateway.requests();
  const std::regex told(
      R"(RecoverPasswordPage:  SMS Gateway did not take the message: HTTP/1\.[01] 503 )");
  EXPECT_TRUE(WaitFor([&] {
    return std::regex_search(ReadFile(dir_.file("PLENKODEBUG.LOG")), told);
  })) << ReadFile(dir_.file("PLENKODEBUG.LOG"));
}

// A cancel on the sign-up pages goes where the operator set it (the shipped
// page carries CancelRedirectURL in its form) or to a path of the relay;
// an address a link puts in the form leads nowhere else.
TEST_F(RelaySystemTest, SignupCancelGoesOnlyWhereTheRelayOrItsOperatorSays) {
  WriteSettings("CancelRedirectURL=http://portal.example/mms\r\n");
  ASSERT_TRUE(testing_support::CopyShippedPages(dir_.path()));
  StartRelay();
  const std::string page = Curl(RelayUrl("/SIGNUP"));
  const std::string field = "name=\"CancelRedirect\" value=\"";
  const size_t at = page.find(field);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string configured =
      page.substr(at + field.size(), page.find('"', at + field.size()) - at - field.size());
  EXPECT_EQ(configured, "http://portal.example/mms");

  const struct {
    std::string field;
    std::string location;  // empty: the page again, no redirect
  } cases[] = {
      {configured, configured}, {"/SIGNUP", "/SIGNUP"},   {"http://evil.example/", ""},
      {"//evil.example/", ""},  {"/\\evil.example/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    for (const std::string form : {"/SIGNUP SignUpCancel", "/PASSWORD RecoverPasswordCancel"}) {
      const std::string path = form.substr(0, form.find(' '));
      const std::string button = form.substr(form.find(' ') + 1);
      const std::string answer =
          Curl("--data-urlencode " + button +
               "=Cancel --data-urlencode 'CancelRedirect=" + c.field + "' " + RelayUrl(path));
      if (c.location.empty()) {
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.find("Location:"), std::string::npos) << answer;
      } else {
        EXPECT_EQ(answer.rfind("HTTP/1.0 302 Redirect\r\nLocation: " + c.location + "\r\n", 0), 0u)
            << answer;
      }
    }
  }
}

// A phone's m-send-req to the recipient whose body is the bytes given.
std::string SendReqWithBody(const std::string& recipient, const std::string& body) {
  return Bytes({0x8C, 0x80, 0x98}) + Text("t2") + Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) +
         Text(recipient) + Bytes({0x84, 0xA3}) + body;
}
// The status (X-Mms-Response-Status) of the relay's answer to an m-send-req
// posted to /mm1, or'd with 0x100 when the answer says the content is not
// allowed; -1 when the answer carries none.
int ScreenStatus(const platform::TempDir& dir, const std::string& relay_url,
                 const std::string& send_req) {
  const std::string file = dir.file("screen.bin");
  WriteFile(file, send_req);
  const std::string conf =
      HttpBody(Curl("--data-binary @" + file +
                    " -H 'Content-Type: application/vnd.wap.mms-message' " + relay_url));
  const size_t at = conf.find('\x92');
  const bool refused = conf.find("Message Content is not allowed") != std::string::npos;
  return at == std::string::npos ? -1 : (refused ? 0x100 : 0) | static_cast<uint8_t>(conf[at + 1]);
}
// One entry of a multipart body: its content-type octets and its data.
std::string Part(const std::string& type, const std::string& data) {
  return std::string(1, static_cast<char>(type.size())) +
         std::string(1, static_cast<char>(data.size())) + type + data;
}

// The block list is screened by media type, however a phone writes it, in
// the counted parts and in the parts of multipart bodies inside them; bytes
// behind the counted parts that read as no part are no part of the message,
// with a list or without (they were refused once there was a list, even when they read as
// an allowed part). A part that runs past the end is refused as corrupt
// either way: no phone could read it.
TEST_F(RelaySystemTest, ContentIsScreenedByMediaTypeAndOnlyAgainstAList) {
  WriteSettings("");
  StartRelay();
  // The answer's status (X-Mms-Response-Status) to the body.
  auto status = [&](const std::string& body) {
    return ScreenStatus(dir_, RelayUrl("/mm1/internalsys=zulk"),
                        SendReqWithBody("+4955555", body));
  };
  const int kAccepted = 0x80;
  const int kNotAllowed = 0x100 | 0x82;
  const int kCorrupt = 0x83;  // Error-message-format-corrupt of version 1.0
  const std::string text = Part("\x83", "Hi");
  const std::string extra_byte = Bytes({0x01}) + text + "!";
  std::string too_long = Bytes({0x01}) + text;
  too_long[2] = 3;  // one more octet of data than the body holds

  // No list: nothing is screened.
  EXPECT_EQ(status(Bytes({0x01}) + text), kAccepted);
  EXPECT_EQ(status(extra_byte), kAccepted);
  EXPECT_EQ(status(too_long), kCorrupt);

  WriteFile(dir_.file("MMSBLOCK.TXT"), "image/jpeg\r\n");
  const struct {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"text", Bytes({0x01}) + text, kAccepted},
      {"well-known jpeg", Bytes({0x02}) + text + Part("\x9E", "jp"), kNotAllowed},
      {"jpeg with a parameter", Bytes({0x01}) + Part(Text("image/jpeg;x=1"), "jp"), kNotAllowed},
      {"jpeg in quotes", Bytes({0x01}) + Part(Text("\"image/jpeg \""), "jp"), kNotAllowed},
      {"jpeg after a blank", Bytes({0x01}) + Part(Text(" image/jpeg"), "jp"), kNotAllowed},
      {"jpeg in capitals", Bytes({0x01}) + Part(Text("IMAGE/JPEG"), "jp"), kNotAllowed},
      {"jpeg general form", Bytes({0x01}) + Part(Bytes({0x03, 0x9E, 0x81, 0xEA}), "jp"),
       kNotAllowed},
      {"png", Bytes({0x01}) + Part(Text("image/png"), "pn"), kAccepted},
      {"an extra byte", extra_byte, kAccepted},
      {"a png behind the counted part", Bytes({0x01}) + text + Part(Text("image/png"), "pn"),
       kAccepted},
      {"jpeg in a nested body",
       Bytes({0x02}) + text + Part("\xA3", Bytes({0x01}) + Part("\x9E", "jp")), kNotAllowed},
      {"png in a nested body",
       Bytes({0x01}) + Part(Text("multipart/mixed"), Bytes({0x01}) + Part(Text("image/png"), "pn")),
       kAccepted},
      {"a part too long", too_long, kCorrupt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status(c.body), c.status) << c.what;
  }
}

// The store reads a multipart body entry after entry to its end, whatever
// its count says: with a block list, a blocked part it would find there is
// refused, and so is a body of more entries than a message holds, which the
// screen cannot vouch for; as many as a message holds are taken. A single
// body is the one part it is, whatever entries its bytes spell (129 parts,
// a bmp last; a bmp behind a counted part): of an unlisted type, it is
// taken, with a list or without.
TEST_F(RelaySystemTest, EveryPartTheStoreWouldReadIsScreened) {
  WriteSettings("");
  StartRelay();
  // The answer's status to an m-send-req of the Content-Type octets and body.
  auto status = [&](const std::string& type, const std::string& body) {
    return ScreenStatus(dir_, RelayUrl("/mm1/internalsys=zulk"),
                        Bytes({0x8C, 0x80, 0x98}) + Text("t3") + Bytes({0x8D, 0x90, 0x97}) +
                            Text("+4955555") + Bytes({0x84}) + type + body);
  };
  const int kAccepted = 0x80;
  const int kNotAllowed = 0x100 | 0x82;
  const std::string any = Bytes({0x80});    // */*: a single body
  const std::string mixed = Bytes({0xA3});  // application/vnd.wap.multipart.mixed
  const std::string bmp = Part(Text("image/bmp"), "B");
  // count (a uintvar) and n text parts.
  auto texts = [](const std::string& count, size_t n) {
    std::string body = count;
    for (size_t i = 0; i < n; ++i) body += Part("\x83", "x");
    return body;
  };
  const std::string most = Bytes({static_cast<uint8_t>(gw::kMaxMessageParts)});
  const std::string more = Bytes({0x81, 0x01});  // 129

  EXPECT_EQ(status(any, texts(more, 128) + bmp), kAccepted) << "no list";
  EXPECT_EQ(status(any, texts(more, 129)), kAccepted) << "no list";
  WriteFile(dir_.file("MMSBLOCK.TXT"), "image/bmp\r\n");
  const struct {
    const char* what;
    const std::string& type;
    std::string body;
    int status;
  } cases[] = {
      {"a single body spelling 129 parts, a bmp last", any, texts(more, 128) + bmp, kAccepted},
      {"a single body spelling 129 text parts", any, texts(more, 129), kAccepted},
      {"a bmp behind the counted part", mixed, texts(Bytes({0x01}), 1) + bmp, kNotAllowed},
      {"a single body spelling a bmp behind its counted part", any, texts(Bytes({0x01}), 1) + bmp,
       kAccepted},
      {"a single body", any, "Hello", kAccepted},
      {"a single body reading as many parts as a message holds", any,
       texts(most, gw::kMaxMessageParts), kAccepted},
      {"a multipart of as many parts as a message holds", mixed, texts(most, gw::kMaxMessageParts),
       kAccepted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status(c.type, c.body), c.status) << c.what;
  }
}

TEST_F(RelaySystemTest, RelayUsersProvisionedThroughTheGateway) {
  WriteSettings("", "AdminUser=admin\r\nAdminPassword=" +
                        gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") + "\r\n");
  StartGateway();
  StartRelay();
  auto provision = [&](const std::string& query) {
    return HttpBody(Curl("-u admin:S3cret " + GatewayUrl("/PROVISION?Type=MMS&" + query)));
  };
  // The record as the relay's account store holds it.
  setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
  auto stored = [](const char* number) -> std::optional<std::array<char, 512>> {
    std::array<char, 512> record{};
    if (!PlenkoFindUserRecord(number, record.data())) return std::nullopt;
    return record;
  };
  auto alias_of = [](const char* alias) {
    char number[256] = {};
    return PlenkoFindAlias(alias, number) ? std::string(number) : std::string("(none)");
  };
  // Fields of the record: number at 0, alias at 51, password at 102, name at
  // 153.
  auto field = [](const std::array<char, 512>& r, size_t at) { return std::string(&r[at]); };

  EXPECT_EQ(provision("AdminAction=Add&PhoneNumber=%2B4477001&Name=bob&Password=pw&"
                      "FullName=Bob+Smith"),
            "OK\r\n");
  auto record = stored("+4477001");
  ASSERT_TRUE(record);
  EXPECT_EQ(field(*record, 51), "bob");
  EXPECT_EQ(field(*record, 102), "pw");
  EXPECT_EQ(field(*record, 153), "Bob Smith");
  EXPECT_EQ(alias_of("bob"), "+4477001");
  EXPECT_EQ(provision("AdminAction=Add&PhoneNumber=%2B4477001"),
            "ERROR\r\nPhoneNumber +4477001 already defined\r\n");

  // The gateway's list of relay users shows it.
  WriteFile(dir_.file("WEBADMIN/USERS.HTM"), "<OPTION>@@DefinedUsers@@\r\n");
  const std::string list = Curl("-u admin:S3cret " + GatewayUrl("/ADMIN/USERS"));
  EXPECT_NE(list.find("+4477001 - Bob Smith"), std::string::npos) << list;

  // The relay takes the user's log-in on its self-service pages.
  const std::string refused = Curl("-u bob:wrong " + RelayUrl("/USER"));
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  EXPECT_EQ(Curl("-u bob:pw " + RelayUrl("/USER")).rfind("HTTP/1.0 401 ", 0), std::string::npos);

  // A change: a new alias and password.
  EXPECT_EQ(provision("AdminAction=Modify&PhoneNumber=%2B4477001&Name=robert&Password=pw2"),
            "OK\r\n");
  record = stored("+4477001");
  ASSERT_TRUE(record);
  EXPECT_EQ(field(*record, 51), "robert");
  EXPECT_EQ(field(*record, 102), "pw2");
  EXPECT_EQ(field(*record, 153), "Bob Smith");
  EXPECT_EQ(alias_of("bob"), "(none)");
  EXPECT_EQ(alias_of("robert"), "+4477001");
  EXPECT_EQ(Curl("-u robert:pw2 " + RelayUrl("/USER")).rfind("HTTP/1.0 401 ", 0),
            std::string::npos);
  EXPECT_EQ(Curl("-u bob:pw " + RelayUrl("/USER")).rfind("HTTP/1.0 401 ", 0), 0u);

  // Deleted: gone from the store, and the relay no longer takes it.
  EXPECT_EQ(provision("AdminAction=Delete&PhoneNumber=%2B4477001"), "OK\r\n");
  EXPECT_FALSE(stored("+4477001"));
  EXPECT_EQ(alias_of("robert"), "(none)");
  EXPECT_EQ(Curl("-u robert:pw2 " + RelayUrl("/USER")).rfind("HTTP/1.0 401 ", 0), 0u);
  EXPECT_EQ(provision("AdminAction=Delete&PhoneNumber=%2B4477001"),
            "ERROR\r\nUser +4477001 not found\r\n");
  unsetenv(platform::kProgramDirEnv);
}

// The segments of a notification take a concatenation reference that no
// segment still queued for the recipient uses, whoever queued it: the
// relay's own earlier notifications, and files another program writes into
// the queue while the relay runs.
TEST_F(RelaySystemTest, NotificationSegmentsTakeAReferenceNoQueuedSegmentUses) {
  const std::string number = "+4955555";
  WriteSettings("");
  StartRelay();

  // The references of the relay's queued segments for the phone.
  auto references = [&] {
    std::set<unsigned> refs;
    for (const auto& [name, keys] : QueuedFor(number)) {
      unsigned ref = 0, count = 0, part = 0;
      const std::string format = "SAR-" + number + "-%x-%u-%u.req";
      EXPECT_EQ(std::sscanf(name.c_str(), format.c_str(), &ref, &count, &part), 3) << name;
      refs.insert(ref);
    }
    return refs;
  };
  // A subject long enough for a notification of two segments.
  const std::string subject(80, 's');
  ASSERT_FALSE(Submit(number, subject).empty());
  const std::set<unsigned> first = references();
  ASSERT_EQ(first.size(), 1u);
  const unsigned taken = *first.begin();

  // Another program queues segments for the phone under every other
  // reference but one.
  const unsigned left = (taken + 77) & 0xFF;
  std::vector<std::string> others;
  for (unsigned ref = 0; ref < 256; ++ref) {
    if (ref == taken || ref == left) continue;
    others.push_back(dir_.file("Q/SAR-" + number + "-" + Hex(ref) + "-2-1.req"));
    WriteFile(others.back(), "[SMS]\r\nPhoneNumber=other\r\n");
  }
  ASSERT_FALSE(Submit(number, subject).empty());
  EXPECT_EQ(references(), (std::set<unsigned>{taken, left})) << relay_->Output();

  // Once the other program's segments are sent, their references are free
  // again; the relay's two stay taken.
  for (const std::string& path : others) fs::remove(path);
  ASSERT_FALSE(Submit(number, subject).empty());
  const std::set<unsigned> third = references();
  EXPECT_EQ(third.size(), 3u);
  EXPECT_TRUE(third.contains(taken) && third.contains(left));
}

// The relay users' records as each submission finds them: a recipient's
// MMS version changed or its record deleted by another program between two
// submissions is what the next notification carries, and a sender who
// writes to herself is notified with the version her own submission has
// just recorded.
TEST_F(RelaySystemTest, EachSubmissionSeesTheRelayUsersAsTheyAreThen) {
  const std::string sender = "+4970000001";
  const std::string recipient = "+4966666";
  WriteSettings("");
  setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
  // Written by this test as the configuration program would write them.
  auto set_user = [](const std::string& number, const std::string& password, uint8_t version) {
    std::array<uint8_t, RELAY_USER_RECORD_SIZE> record{};
    std::snprintf(reinterpret_cast<char*>(record.data()), 51, "%s", number.c_str());
    std::snprintf(reinterpret_cast<char*>(record.data()) + 102, 51, "%s", password.c_str());
    record[283] = 0xCE;  // the version marker, then the version
    record[284] = version;
    return PlenkoAddUser(record.data()) != 0;
  };
  ASSERT_TRUE(set_user(sender, "pw", 0x93));
  ASSERT_TRUE(set_user(recipient, "r", 0x92));
  StartRelay();

  // Posts a version 1.0 m-send-req as the sender; the MMS version of the
  // notification queued for to (whose queue files are taken away).
  auto notified_version = [&](const std::string& to) -> int {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, SendReq(to, "v"));
    const std::string answer =
        Curl("-u '" + sender + ":pw' --data-binary @" + file +
             " -H 'Content-Type: application/vnd.wap.mms-message' " + RelayUrl("/"));
    EXPECT_NE(HttpBody(answer).find('\x8B'), std::string::npos) << answer;
    const std::string push = HexDecode(NotificationHex(to));
    for (const auto& [name, keys] : QueuedFor(to)) fs::remove(dir_.file("Q/" + name));
    // m-notification-ind: message type, transaction id text, then the version.
    const size_t at = push.find(Bytes({0x8C, 0x82, 0x98}));
    if (at == std::string::npos) return -1;
    const size_t end = push.find('\0', at + 3);
    if (end == std::string::npos || end + 2 >= push.size() || push[end + 1] != '\x8D') return -1;
    return static_cast<uint8_t>(push[end + 2]);
  };

  EXPECT_EQ(notified_version(recipient), 0x92) << relay_->Output();
  ASSERT_TRUE(set_user(recipient, "r", 0x91));
  EXPECT_EQ(notified_version(recipient), 0x91);
  // The submission records the sender's version 1.0 before it notifies her.
  EXPECT_EQ(notified_version(sender), 0x90);
  ASSERT_TRUE(set_user(sender, "pw", 0x92));
  EXPECT_EQ(notified_version(sender), 0x90);
  // Not a relay user any more: the relay's default version.
  ASSERT_TRUE(set_user(recipient, "r", 0x93));
  ASSERT_NE(PlenkoDeleteUser(recipient.c_str()), 0);
  EXPECT_EQ(notified_version(recipient), 0x90);
  unsetenv(platform::kProgramDirEnv);
}

// Phones of one relay user post at once, as under load: every m-send-conf
// answers a message that is stored with its status file, the user's quota
// file counts each one once, the store holds nothing but the messages' own
// files, and all of it is there when the relay is killed right after the
// answers.
TEST_F(RelaySystemTest, ConcurrentSubmissionsOfOneUserAreStoredCountedAndSurviveKill) {
  constexpr int kClients = 8;
  constexpr int kEach = 4;
  const std::string sender = "+4470000001";
  auto recipient = [](int i) { return "+44711000" + std::to_string(10 + i); };
  WriteSettings("");
  setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
  auto add_user = [](const std::string& number, const char* password) {
    std::array<char, RELAY_USER_RECORD_SIZE> record{};
    std::snprintf(record.data(), 51, "%s", number.c_str());
    std::snprintf(record.data() + 102, 51, "%s", password);
    return PlenkoAddUser(reinterpret_cast<uint8_t*>(record.data())) != 0;
  };
  bool added = add_user(sender, "pw");
  for (int i = 0; i < kClients * kEach; ++i) added = add_user(recipient(i), "r") && added;
  unsetenv(platform::kProgramDirEnv);
  ASSERT_TRUE(added);
  StartRelay();

  // Store path and recipient of each answered message.
  std::vector<std::vector<std::pair<std::string, std::string>>> answered(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string file = dir_.file("pdu" + std::to_string(c) + ".bin");
      for (int k = 0; k < kEach; ++k) {
        const std::string to = recipient(c * kEach + k);
        WriteFile(file, SendReq(to, "Load"));
        const std::string conf = HttpBody(
            Curl("-u '" + sender + ":pw' --data-binary @" + file +
                 " -H 'Content-Type: application/vnd.wap.mms-message' " + RelayUrl("/mms")));
        // m-send-conf, X-Mms-Response-Status Ok, and the message's id.
        const size_t id = conf.find('\x8B');
        if (conf.rfind(Bytes({0x8C, 0x81}), 0) != 0 ||
            conf.find(Bytes({0x92, 0x80})) == std::string::npos || id == std::string::npos) {
          continue;
        }
        const std::string message_id = conf.substr(id + 1, conf.find('\0', id) - id - 1);
        answered[c].emplace_back(message_id.substr(0, message_id.find('@')), to);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  relay_->Kill(SIGKILL);
  int code = 0;
  ASSERT_TRUE(relay_->WaitExit(&code));

  size_t count = 0;
  for (const auto& of_client : answered) {
    for (const auto& [store_path, to] : of_client) {
      ++count;
      EXPECT_NE(ReadFile(Stored(store_path, ".MMS")).find("Hi there"), std::string::npos)
          << store_path;
      const std::string status = ReadFile(Stored(store_path, ".INI"));
      EXPECT_NE(status.find("Sender=" + sender + "\r\n"), std::string::npos) << status;
      EXPECT_NE(status.find("Subject=Load\r\n"), std::string::npos) << status;
      EXPECT_NE(status.find("[Recipient Status]\r\n" + to + "=Pending\r\n"), std::string::npos)
          << status;
    }
  }
  EXPECT_EQ(count, static_cast<size_t>(kClients * kEach));

  size_t stored = 0;
  std::string quota;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(sender + "-", 0) == 0 && e.path().extension() == ".QTA") {
      quota = e.path().string();
    }
    if (!e.is_regular_file() || e.path().string().find("/PLENKODATA/") == std::string::npos) {
      continue;
    }
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".MMS" || ext == ".INI") << e.path();  // no lock or temporary files
    stored += ext == ".MMS";
  }
  EXPECT_EQ(stored, count);
  ASSERT_FALSE(quota.empty());
  uint64_t counted = 0;
  const std::string counters = ReadFile(quota);
  for (size_t k = 0; k + 4 <= counters.size(); k += 4) {
    counted += static_cast<uint8_t>(counters[k]) | static_cast<uint8_t>(counters[k + 1]) << 8 |
               static_cast<uint8_t>(counters[k + 2]) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(counters[k + 3])) << 24;
  }
  EXPECT_EQ(counted, count);
}

// The spare files an older version left in .spare hold old messages: the
// relay removes them at its start. A message answered Ok is whole after a
// kill right behind the answer, its files made new (nothing of an old
// message in them, created when written). Started again, the relay serves
// it to the phone through its notification, queued once.
TEST_F(RelaySystemTest, NewFilesOfMessagesSurviveKillAndAreServedAfterRestart) {
  const std::vector<std::string> phones = {"+4961111", "+4962222", "+4963333"};
  WriteSettings("");
  const std::string spare_dir = dir_.file(".spare");
  fs::create_directories(spare_dir);
  const std::string stale = "STALE " + std::string(3000, 'x');
  for (int i = 0; i < 40; ++i) WriteFile(spare_dir + "/1-" + std::to_string(i), stale);
  StartRelay();
  EXPECT_FALSE(fs::exists(spare_dir));
  const platform::SystemTime submitted = platform::Now() - std::chrono::milliseconds(10);
  std::vector<std::string> paths;
  for (const std::string& phone : phones) paths.push_back(Submit(phone, "Spare " + phone));
  relay_->Kill(SIGKILL);
  int code = 0;
  ASSERT_TRUE(relay_->WaitExit(&code));

  std::map<std::string, size_t> queued;
  for (size_t i = 0; i < phones.size(); ++i) {
    ASSERT_FALSE(paths[i].empty());
    for (const char* ext : {".MMS", ".INI"}) {
      const std::string file = Stored(paths[i], ext);
      EXPECT_EQ(ReadFile(file).find("STALE"), std::string::npos) << file;
      const std::optional<platform::SystemTime> created = platform::GetFileCreationTime(file);
      EXPECT_TRUE(created && *created >= submitted) << file;
    }
    EXPECT_NE(ReadFile(Stored(paths[i], ".MMS")).find("Hi there"), std::string::npos);
    EXPECT_NE(ReadFile(Stored(paths[i], ".INI"))
                  .find("[Recipient Status]\r\n" + phones[i] + "=Pending\r\n"),
              std::string::npos);
    for (const auto& [name, keys] : QueuedFor(phones[i])) {
      EXPECT_EQ(ReadFile(dir_.file("Q/" + name)).find("STALE"), std::string::npos) << name;
    }
    queued[phones[i]] = QueuedFor(phones[i]).size();
    EXPECT_GE(queued[phones[i]], 1u);
  }

  StartRelay();
  for (size_t i = 0; i < phones.size(); ++i) {
    const std::string push = HexDecode(NotificationHex(phones[i]));
    const size_t at = push.find("http://");
    ASSERT_NE(at, std::string::npos) << push;
    const std::string answer = Curl("'" + push.substr(at, push.find('\0', at) - at) + "'");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer << relay_->Output();
    const std::string conf = HttpBody(answer);
    EXPECT_EQ(conf.substr(0, 2), Bytes({0x8C, 0x84}));  // m-retrieve-conf
    EXPECT_NE(conf.find(Text("Spare " + phones[i])), std::string::npos);
    EXPECT_EQ(conf.substr(conf.size() - 8), "Hi there");
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(Stored(paths[i], ".INI")).find(phones[i] + "=Delivered") != std::string::npos;
    }));
    EXPECT_EQ(QueuedFor(phones[i]).size(), queued[phones[i]]);  // queued once
  }
}

// A phone's notification of two SMS, the relay ended (as a crash ends it)
// while it named the segments, or before it named any: the gateway's link
// never sends a part of it. Whether the gateway runs at the moment (its link
// finds the named segment left behind and takes the message back) or starts
// after the relay started again (the relay's start takes it back), the SMSC
// (npm smpp) receives nothing of it, and nothing of it is left in the
// queue; a new notification to the phone afterwards reaches the SMSC whole.
TEST_F(RelaySystemTest, NotificationEndedWhileItsSegmentsAreNamedIsNeverSentInPart) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  ASSERT_EQ(failure, "") << failure;
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteSettings(
      "", "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\nKeepAlive=0\r\n");
  // The SMSC's submissions to the number, and the queue's entries for it.
  auto submitted = [&](const std::string& number) {
    size_t n = 0;
    for (const testing_support::PeerPdu& pdu : smsc.Pdus("submit_sm")) {
      n += pdu.Text("destination_addr").ends_with(number.substr(1));
    }
    return n;
  };
  auto queued = [&](const std::string& number) {
    return platform::ListDirectory(dir_.file("Q"), "SAR-" + number + "-*").size();
  };
  const std::string subject(80, 's');  // a notification of two SMS
  auto submit = [&](const std::string& number) {
    WriteFile(dir_.file("pdu.bin"), SendReq(number, subject));
    return Curl("--data-binary @" + dir_.file("pdu.bin") +
                " -H 'Content-Type: application/vnd.wap.mms-message' " +
                RelayUrl("/mm1/internalsys=zulk"));
  };
  auto start_gateway = [&] {
    const size_t binds = smsc.Count("bind_transmitter");
    StartGateway();
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_transmitter") > binds; }))
        << gateway_->Output();
  };

  struct Case {
    const char* crash_at;
    bool gateway_runs;  // at the kill; else started after the relay's restart
  };
  int index = 0;
  for (const Case& c : {Case{"queue-file-named:1", true}, Case{"queue-file-named:1", false},
                        Case{"told-files-committed", true}}) {
    SCOPED_TRACE(std::string(c.crash_at) + (c.gateway_runs ? ", gateway running" : ""));
    const std::string number = "+495777" + std::to_string(++index);
    if (c.gateway_runs) start_gateway();
    StartRelay(c.crash_at);
    submit(number);
    int code = 0;
    ASSERT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    ASSERT_EQ(code, 86) << relay_->Output();  // kCrashPointExitCode
    const bool named_one = std::string(c.crash_at) == "queue-file-named:1";
    if (!c.gateway_runs || !named_one) {
      // Left as the relay ended: the first segment named, or none; the last
      // one under its naming name.
      EXPECT_EQ(platform::ListDirectory(dir_.file("Q"), "SAR-" + number + "-*.req").size(),
                named_one ? 1u : 0u);
      EXPECT_EQ(platform::ListDirectory(dir_.file("Q"), "SAR-" + number + "-*.naming").size(), 1u);
    }
    if (c.gateway_runs) {
      // The link claims the segment left behind and takes the message back.
      if (named_one) {
        EXPECT_TRUE(WaitFor([&] {
          return ReadFile(dir_.file("SMSDEBUG.LOG")).find("taken back unsent") != std::string::npos;
        })) << ReadFile(dir_.file("SMSDEBUG.LOG"));
      }
      EXPECT_TRUE(
          WaitFor([&] { return platform::ListDirectory(dir_.file("Q"), "*.req").empty(); }));
    }
    StartRelay();
    EXPECT_EQ(queued(number), 0u);  // nothing of it left, no naming file either
    if (!c.gateway_runs) start_gateway();
    EXPECT_EQ(submitted(number), 0u) << smsc.AllLines();

    // A new notification reaches the SMSC whole.
    const std::string next = "+495778" + std::to_string(index);
    EXPECT_NE(HttpBody(submit(next)).find('\x8B'), std::string::npos);
    EXPECT_TRUE(NodeSmsc::Wait([&] { return submitted(next) == 2; })) << smsc.AllLines();
    EXPECT_TRUE(WaitFor([&] { return queued(next) == 0; }));
    EXPECT_EQ(submitted(number), 0u) << smsc.AllLines();
    StopRelay();
    StopGateway();
  }
}

// A mail to a phone, the relay ended (as a crash ends it) once the mail's
// delivery is recorded and its notification (two SMS) kept, with the first
// segment named, or with both: the gateway runs all along, and its link sends
// nothing of a notification the relay has not named whole; after the
// relay's restart the SMSC (npm smpp) receives the notification once, whole,
// and nothing more.
TEST_F(RelaySystemTest, MailNotificationIsSentOnceWholeWhateverMomentTheRelayEnds) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  ASSERT_EQ(failure, "") << failure;
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteSettings(
      "DomainName=relay.test\r\nPOP3Port=0\r\n",
      "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\nKeepAlive=0\r\n");
  const std::string settings = ReadFile(dir_.file("PLENKO.INI"));
  const int smtp_port = std::atoi(settings.c_str() + settings.find("SMTPPort=") + 9);
  testing_support::AddMailAccounts(dir_.path(), "");
  ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
  auto submitted = [&](const std::string& number) {
    size_t n = 0;
    for (const testing_support::PeerPdu& pdu : smsc.Pdus("submit_sm")) {
      n += pdu.Text("destination_addr").ends_with(number.substr(1));
    }
    return n;
  };
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("bind_transmitter") > 0; }))
      << gateway_->Output();
  int index = 0;
  struct Case {
    const char* crash_at;
    bool whole;  // the notification has its names at the kill
  };
  for (const Case& c : {Case{"kept-files-recorded", false}, Case{"queue-file-named:1", false},
                        Case{"queue-file-named:2", true}}) {
    const char* crash_at = c.crash_at;
    SCOPED_TRACE(crash_at);
    const std::string number = "+495779" + std::to_string(++index);
    StartRelay(crash_at);
    const std::string sent = testing_support::RunCommand(
        "/usr/bin/python3 '" + std::string(GW_SMTP_IN_CLIENT) + "' " + std::to_string(smtp_port) +
        " bob Secret plain bob@relay.test '" + number + "@relay.test' 2>&1");
    ASSERT_NE(sent.find("code=250"), std::string::npos) << sent;
    int code = 0;
    ASSERT_TRUE(relay_->WaitExit(&code)) << relay_->Output();
    ASSERT_EQ(code, 86) << relay_->Output();  // kCrashPointExitCode
    // Sent whole by the link once it is whole, else nothing of it yet.
    if (!c.whole) {
      EXPECT_EQ(submitted(number), 0u) << smsc.AllLines();
    }

    StartRelay();
    EXPECT_TRUE(NodeSmsc::Wait([&] { return submitted(number) == 2; })) << smsc.AllLines();
    EXPECT_TRUE(WaitFor([&] {
      return platform::ListDirectory(dir_.file("Q"), "*").empty() &&
             platform::ListDirectory(dir_.file("PLENKOIN"), "*.RFC").empty();
    })) << relay_->Output();
    EXPECT_EQ(submitted(number), 2u) << smsc.AllLines();
    StopRelay();
  }
}

TEST_F(RelaySystemTest, RelayStartedByHandIsSeenAsRunningByWebMms) {
  WriteSettings("");
  StartGateway();
  const std::string submit = "-F Phone=+4479 -F MMSText=Hi " + GatewayUrl("/");
  const std::string not_active = "<BODY><H1>Error: PLENKO Service Not Active</H1></BODY></HTML>";

  std::string answer = Curl(submit);
  EXPECT_NE(answer.find(not_active), std::string::npos) << answer;

  StartRelay();
  answer = Curl(submit);
  EXPECT_EQ(answer.find("PLENKO Service Not Active"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("HTTP/1.0 "), 0u) << answer;

  StopRelay();
  answer = Curl(submit);
  EXPECT_NE(answer.find(not_active), std::string::npos) << answer;
}

}  // namespace
