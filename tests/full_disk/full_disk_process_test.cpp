// The gateway program with its program directory on a small tmpfs that the
// test fills to the last byte: submissions over HTTP (curl) are answered as
// failures and charge nothing while no queue file can be written, logs keep
// whole lines only, and once there is room again the messages go out to the
// SMSC (the npm smpp server, tests/peers/smsc.js).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::NodeSmsc;
using testing_support::PeerPdu;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::TmpfsMount;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

constexpr size_t kTmpfsBytes = 16 * 1024 * 1024;
constexpr const char* kPapType =
    "'Content-Type: multipart/related; boundary=pap-b; type=\"application/xml\"'";

class FullDiskProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string mounted = tmpfs_.Mount(kTmpfsBytes);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    link_ = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
  }

  void TearDown() override {
    tmpfs_.Free();
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
  }

  // An account acme (password secret) with credits in its credit file.
  void AddAccount(int32_t credits) {
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "acme", "secret"));
    std::filesystem::create_directories(dir_.file("USERS/acme"));
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &credits, 4);  // little-endian, as the gateway keeps it
    WriteFile(dir_.file("USERS/acme/SMS.CTR"), bytes);
  }
  int32_t Credits() const {
    const std::string bytes = ReadFile(dir_.file("USERS/acme/SMS.CTR"));
    int32_t n = -1;
    if (bytes.size() >= 4) std::memcpy(&n, bytes.data(), 4);
    return n;
  }

  void Start(const std::string& gorvan_keys) {
    web_port_ = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nWebAuth=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nModem1=" + link_ + "\r\nRetryDelay=1\r\n" + gorvan_keys + "[" + link_ +
                  "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\n");
    std::filesystem::create_directories(dir_.file("Q"));
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_); })) << gw_->Output();
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; }))
        << gw_->Output();
  }

  std::string Submit(const std::string& recipient, const std::string& text) {
    return Curl("-u acme:secret --data 'PhoneNumber=" + recipient + "&Text=" + text + "' " +
                "http://127.0.0.1:" + std::to_string(web_port_) + "/");
  }

  size_t QueueFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("Q"), ec)) {
      if (e.path().extension() == ".req") ++n;
    }
    return n;
  }

  std::set<std::string> SubmittedTexts() {
    std::set<std::string> texts;
    for (const PeerPdu& p : smsc_.Pdus("submit_sm")) texts.insert(p.Bytes("short_message"));
    return texts;
  }

  // The logs of the program directory (debug, event and traffic logs).
  std::vector<std::filesystem::path> Logs() const {
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".LOG" || e.path().extension() == ".log") {
        logs.push_back(e.path());
      }
    }
    return logs;
  }

  platform::TempDir dir_;
  TmpfsMount tmpfs_{dir_.path()};
  NodeSmsc smsc_;
  std::string prefix_ = "gwdisk" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::string link_;
  uint16_t web_port_ = 0;
  std::unique_ptr<ProgramProcess> gw_;
};

// With no room for a queue file every submission is answered as a failure
// that names its recipient and holds no MessageID; nothing is queued or
// charged. The outage is reported once it ends, and the same submissions
// then go out to the SMSC, each charged once.
TEST_F(FullDiskProcessTest, SubmissionsOnAFullDiskAreFailuresAndChargeNothing) {
  AddAccount(100);
  Start("");
  const std::string pap = dir_.file("pap.txt");
  WriteFile(pap,
            "--pap-b\r\nContent-Type: application/xml\r\n\r\n<?xml version=\"1.0\"?>\r\n"
            "<pap><push-message push-id=\"pid-1@example.com\">\r\n"
            "<address address-value=\"WAPPUSH=+4479/TYPE=PLMN@ppg.example.com\"/>\r\n"
            "</push-message></pap>\r\n--pap-b\r\nContent-Type: text/vnd.wap.si\r\n\r\n"
            "<?xml version=\"1.0\"?>\r\n<si><indication href=\"http://www.example.com/\">"
            "News</indication></si>\r\n--pap-b--\r\n");
  ASSERT_TRUE(tmpfs_.Fill());
  constexpr int kSubmissions = 20;
  for (int i = 0; i < kSubmissions; ++i) {
    SCOPED_TRACE(i);
    tmpfs_.Fill();  // whatever a log gave back in between is taken again
    const std::string recipient = "%2B44770090" + std::to_string(1000 + i);
    const std::string reply = Submit(recipient, "full" + std::to_string(i));
    EXPECT_EQ(reply.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Error:  Message Not Queued"), std::string::npos) << reply;
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
    EXPECT_NE(reply.find("NotQueued, Recipient=+44770090" + std::to_string(1000 + i)),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("MessageID="), std::string::npos) << reply;
  }
  // A push access protocol request is answered with an error response.
  tmpfs_.Fill();
  const std::string push = Curl("-u acme:secret --data-binary @" + pap + " -H " + kPapType +
                                " http://127.0.0.1:" + std::to_string(web_port_) + "/pap");
  EXPECT_NE(push.find("badmessage-response"), std::string::npos) << push;
  EXPECT_NE(push.find("for +4479"), std::string::npos) << push;
  EXPECT_EQ(push.find("1001"), std::string::npos) << push;

  EXPECT_EQ(QueueFiles(), 0u);
  EXPECT_EQ(Credits(), 100);
  EXPECT_EQ(smsc_.Count("submit_sm"), 0u);

  tmpfs_.Free();
  std::set<std::string> expected;
  for (int i = 0; i < kSubmissions; ++i) {
    const std::string reply =
        Submit("%2B44770090" + std::to_string(1000 + i), "full" + std::to_string(i));
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("MessageID="), std::string::npos) << reply;
    expected.insert("full" + std::to_string(i));
  }
  ASSERT_TRUE(NodeSmsc::Wait([&] { return SubmittedTexts() == expected; }))
      << smsc_.Count("submit_sm");
  EXPECT_EQ(Credits(), 100 - kSubmissions);
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("Spool files are written again in"), std::string::npos) << events;
  EXPECT_NE(events.find("could not be written before"), std::string::npos) << events;
}

// SMS-IN full while the queue has room: each received message is refused
// (the SMSC keeps it) while web submissions are queued. The event log tells
// SMS-IN's outage once, and its end once there is room again: a file queued
// meanwhile tells nothing of SMS-IN.
TEST_F(FullDiskProcessTest, AFullInboundDirectoryIsToldOnceWhileTheQueueTakesMessages) {
  AddAccount(100);
  Start("");
  const std::string in = dir_.file("SMS-IN");
  std::filesystem::create_directories(in);
  TmpfsMount in_disk(in);
  const std::string mounted = in_disk.Mount(256 * 1024);
  ASSERT_EQ(mounted, "") << mounted;
  ASSERT_TRUE(in_disk.Fill());
  const auto deliver = [&](int i) {
    return smsc_.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":"4477009005)" +
        std::to_string(10 + i) + R"(","destination_addr":"4470000","short_message":"in)" +
        std::to_string(i) + R"("}})");
  };
  const auto answered = [&](size_t n) {
    EXPECT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("deliver_sm_resp") >= n; }));
    return smsc_.Pdus("deliver_sm_resp").back().Number("command_status");
  };
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(deliver(i));
    EXPECT_NE(answered(i + 1), 0);
    const std::string reply = Submit("%2B4477009002" + std::to_string(10 + i), "out");
    EXPECT_NE(reply.find("MessageID="), std::string::npos) << reply;
  }
  in_disk.Free();
  ASSERT_TRUE(deliver(kRounds));
  EXPECT_EQ(answered(kRounds + 1), 0);
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = events.find(text); at != std::string::npos; at = events.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Unable to write a spool file in "), 1u) << events;
  EXPECT_EQ(count("Unable to write a spool file in " + in), 1u) << events;
  EXPECT_EQ(count("Spool files are written again in "), 1u) << events;
  EXPECT_EQ(count("Spool files are written again in " + in), 1u) << events;
}

// The debug log goes on through a full disk: a line that does not fit is
// taken back whole, and once there is room the log goes on with whole lines.
// The debug log is readable by its owner only.
TEST_F(FullDiskProcessTest, LogLinesCutByAFullDiskAreTakenBackWhole) {
  AddAccount(100);
  Start("Debug=Yes\r\n");
  ASSERT_TRUE(tmpfs_.Fill());
  const auto full_at = std::filesystem::file_size(dir_.file("SMSDEBUG.LOG"));
  for (int i = 0; i < 10; ++i) Submit("%2B447700900" + std::to_string(100 + i), "cut");
  // The log went on into the room left in its last page until a line did
  // not fit.
  EXPECT_GT(std::filesystem::file_size(dir_.file("SMSDEBUG.LOG")), full_at);
  tmpfs_.Free();
  const std::string reply = Submit("%2B447700900200", "after");
  EXPECT_NE(reply.find("MessageID="), std::string::npos) << reply;
  ASSERT_TRUE(NodeSmsc::Wait([&] { return SubmittedTexts().count("after") == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("SMSDEBUG.LOG")).find("Spool files are written again") !=
           std::string::npos;
  }));

  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("SMSDEBUG.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::filesystem::path> logs = Logs();
  ASSERT_FALSE(logs.empty());
  for (const std::filesystem::path& log : logs) {
    SCOPED_TRACE(log.filename().string());
    const std::string text = ReadFile(log);
    if (text.empty()) continue;
    EXPECT_EQ(text.back(), '\n');
  }
  // Every debug line starts with its time stamp, and holds no other: a line
  // cut short and left would run into the next one.
  const std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  const std::regex stamp(R"(\d\d:\d\d:\d\d:\d\d\d )");
  size_t start = 0;
  size_t lines = 0;
  while (start < debug.size()) {
    const size_t end = debug.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = debug.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ++lines;
    const auto stamps = std::distance(std::sregex_iterator(line.begin(), line.end(), stamp),
                                      std::sregex_iterator());
    std::smatch first;
    EXPECT_TRUE(stamps == 1 && std::regex_search(line, first, stamp) && first.position(0) == 0)
        << line;
  }
  EXPECT_GT(lines, 10u);
}

// A request body goes to disk as it arrives: one that would take more than
// a quarter of the free space, or that finds the disk full, is refused
// "503 Service Unavailable" with Retry-After, nothing queued or charged (a
// request that fits in memory gets the full disk's own answer), and a body
// file is never left behind. Once there is room, the same posts are read.
TEST_F(FullDiskProcessTest, BodiesThatFindNoRoomOnDiskAreRefusedAsBusy) {
  AddAccount(100);
  Start("");
  platform::TempDir outside;  // the posts' files, off the tmpfs
  const auto post = [&](size_t text_bytes, bool full = false) {
    const std::string file = outside.file("post.txt");
    const std::string form = "PhoneNumber=%2B4477009001&Text=" + std::string(text_bytes, 'a');
    WriteFile(file, form);
    if (full) {
      tmpfs_.Fill();
    } else {
      tmpfs_.Free();
    }
    return Curl("-u acme:secret --data-binary @" + file +
                " http://127.0.0.1:" + std::to_string(web_port_) + "/");
  };
  const auto busy = [](const std::string& reply) {
    return reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
           reply.find("\r\nRetry-After: 10\r\n") != std::string::npos;
  };
  // The tmpfs has some 16 MB free: a quarter of it is less than 6 MB.
  std::string reply = post(6 << 20);
  EXPECT_TRUE(busy(reply)) << reply.substr(0, 300);
  reply = post(1 << 20);
  EXPECT_FALSE(busy(reply)) << reply.substr(0, 300);
  // A full disk: a body beyond memory finds no room; one within memory is
  // read and answered as a submission on a full disk is.
  const size_t queued = QueueFiles();
  ASSERT_TRUE(tmpfs_.Fill());
  reply = post(200 << 10, true);
  EXPECT_TRUE(busy(reply)) << reply.substr(0, 300);
  tmpfs_.Fill();
  reply = Submit("%2B4477009002", "small");
  EXPECT_EQ(reply.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << reply;
  EXPECT_EQ(QueueFiles(), queued);
  EXPECT_EQ(Credits(), 100);
  tmpfs_.Free();
  // The free space is looked at again within a second.
  EXPECT_TRUE(WaitFor([&] { return !busy(post(1 << 20)); }));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("TEMP"), ec)) {
    EXPECT_NE(e.path().extension(), ".body") << e.path();
  }
}

}  // namespace
