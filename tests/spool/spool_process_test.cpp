// The gateway's outbound queue seen from outside gorvans: what arrives in
// the queue (by hand, from an SMPP client through the gateway's SMPP
// server, from curl through the web interface) and where it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/line_peer.h"
#include "tests/support/node_smsc.h"

namespace {

using testing_support::Curl;
using testing_support::FileKeys;
using testing_support::FreePort;
using testing_support::LinePeer;
using testing_support::NodeSmsc;
using testing_support::PeerPdu;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// The texts of the entries of a mailbox directory.
std::vector<std::string> MailboxTexts(const std::string& dir) {
  std::vector<std::string> texts;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".req") texts.push_back(FileKeys(ReadFile(e.path()))["Data"]);
  }
  return texts;
}

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Message i over HTTP: the text m<i, 5 digits> to +4477009<i, 5 digits>;
// true when it is queued.
bool Submit(uint16_t port, int i) {
  char body[64];
  std::snprintf(body, sizeof body, "PhoneNumber=%%2B4477009%05d&Text=m%05d", i, i);
  return testing_support::SubmitOverHttp(port, body);
}

// Starts esme (the npm smpp client) and binds it as the account alice
// (password pw) to gorvans's SMPP server at port: "" once bound, else what
// went wrong.
std::string BindEsmeAsAlice(LinePeer& esme, uint16_t port) {
  const std::string error = esme.Start({"node", GW_ESME_SCRIPT, GW_PEERS_DIR});
  if (!error.empty()) return "the esme did not start: " + error;
  if (!esme.Command(R"({"cmd":"connect","port":)" + std::to_string(port) + "}")) {
    return "no connection: " + esme.AllLines();
  }
  if (!esme.Command(R"({"cmd":"send","command":"bind_transceiver","params":{"system_id":"alice",)"
                    R"("password":"pw","interface_version":52}})") ||
      !esme.WaitLine([](const std::string& l) { return l == "RESP bind_transceiver 0 "; })) {
    return "not bound: " + esme.AllLines();
  }
  return "";
}

size_t QueueFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    n += e.path().extension() == ".req" ? 1 : 0;
  }
  return n;
}

// Messages for a local account while no SMSC link is up: with no link
// configured at all, and with one SMPP link whose SMSC refuses connections.
// The account carol takes the messages that name her (RouteToLocalUser) and
// those that [Inbound SMS Routing] gives her, whichever road queued them.
class LocalDeliveryWithoutLinkTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
  }

  platform::TempDir dir_;
  std::string prefix_ =
      "gwspool" + std::to_string(getpid()) + "_" + std::to_string(GetParam() ? 1 : 0) + "_";
  std::unique_ptr<ProgramProcess> gw_;
};

TEST_P(LocalDeliveryWithoutLinkTest, MessagesForLocalAccountsReachTheirMailboxes) {
  const bool closed_link = GetParam();
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "carol", "pw", true));
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
  const uint16_t web_port = FreePort();
  const uint16_t smpp_port = FreePort();
  std::string ini = "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) +
                    "\r\nSMPPPort=" + std::to_string(smpp_port) + "\r\n";
  if (closed_link) {
    // A port that nothing listens on: every connect is refused.
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(FreePort());
    ini += "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\n";
  }
  ini += "[Inbound SMS Routing]\r\ncarol=4477009005*\r\n";
  WriteFile(dir_.file("GORVAN.INI"), ini);
  std::filesystem::create_directories(dir_.file("Q"));
  gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw_->Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port) && PortOpen(smpp_port); })) << gw_->Output();
  const std::string mailbox = dir_.file("USERS/carol/Q");

  // A queue file that names the account, published whole by rename as
  // another program does.
  WriteFile(dir_.file("Q/.new"),
            "[SMS]\r\nPhoneNumber=447700900999\r\nData=by hand\r\nRouteToLocalUser=carol\r\n");
  std::filesystem::rename(dir_.file("Q/.new"), dir_.file("Q/00000A01.req"));
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "by hand"); }));

  // An SMPP client's submission to a number routed to the account.
  LinePeer esme;
  const std::filesystem::path peers = GW_PEERS_DIR;
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules" / "smpp"))
      << "the npm package smpp is missing; run scripts/peers.sh";
  ASSERT_EQ(BindEsmeAsAlice(esme, smpp_port), "");
  ASSERT_TRUE(
      esme.Command(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
                   R"("destination_addr":"447700900501","short_message":"76696120736d7070"},)"
                   R"("hex":["short_message"]})"));
  ASSERT_TRUE(esme.WaitLine([](const std::string& l) {
    return l.rfind("RESP submit_sm 0 ", 0) == 0 && l.size() > 17;
  })) << esme.AllLines();
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "via smpp"); }));

  // A web submission to another number routed to the account.
  const std::string answer = Curl("-s 'http://127.0.0.1:" + std::to_string(web_port) +
                                  "/?PhoneNumber=447700900502&Text=via+web'");
  ASSERT_NE(answer.find("MessageID="), std::string::npos) << answer;
  EXPECT_TRUE(WaitFor([&] { return Holds(MailboxTexts(mailbox), "via web"); }));

  // Nothing is left for a link.
  EXPECT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(NoLinkOrClosedLink, LocalDeliveryWithoutLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SmppLinkToAClosedPort")
                                             : std::string("NoLinkConfigured");
                         });

// ---- Kills and restarts ----

// A gorvans of the fixture's program directory, started and killed at will.
class SpoolKillTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(testing_support::StopGatewayIfRunning(gw_.get(), prefix_));
  }

  void StartGateway() {
    gw_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    for (const auto& [name, value] : env_) gw_->SetEnv(name, value);
    ASSERT_TRUE(gw_->Start());
  }

  void KillGateway() {
    gw_->Kill(SIGKILL);
    int code = 0;
    gw_->WaitExit(&code, 30s);
  }

  // A queue file published whole by rename, as another program writes one.
  void QueueByHand(const std::string& name, const std::string& text) {
    WriteFile(dir_.file("Q/.new"), text);
    std::filesystem::rename(dir_.file("Q/.new"), dir_.file("Q/" + name));
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwspoolk" + std::to_string(getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
  std::map<std::string, std::string> env_;
  std::unique_ptr<ProgramProcess> gw_;
};

// The texts an SMSC received, with how often each came.
std::map<std::string, int> ReceivedTexts(NodeSmsc& smsc) {
  std::map<std::string, int> received;
  for (const PeerPdu& p : smsc.Pdus("submit_sm")) ++received[p.Bytes("short_message")];
  return received;
}

// gorvans ended at each step of a queue file's life (GW_CRASH_AT), as a
// crash would end it: a message is answered only once its file is on
// stable storage, a file ended before its name leaves nothing behind, a
// named file goes out after the restart, a message the SMSC took whose
// file was not yet settled goes again once, and one whose file was marked
// settled, not yet removed, does not.
TEST_F(SpoolKillTest, EachStepOfAQueueFilesLifeLeavesAWholeStateWhenTheProcessEnds) {
  struct Case {
    const char* step;
    bool with_link;   // queued by hand; the crash is the link's, after the SMSC took it
    size_t left;      // queue files after the crash
    int sent_at_end;  // how often the SMSC has the message in the end
  };
  const Case cases[] = {
      {"queue-file-written", false, 0, 0},
      {"queue-file-named", false, 1, 1},
      {"queue-file-committed", false, 1, 1},
      {"queue-file-sent", true, 1, 2},
      {"queue-file-marked-settled", true, 1, 1},
  };
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const uint16_t web_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  const std::string without_link = "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\n";
  const std::string with_link = without_link + "Modem1=" + link + "\r\n[" + link +
                                "]\r\nUserName=gw\r\nPassword=pw\r\nWindowSize=10\r\n";
  std::filesystem::create_directories(dir_.file("Q"));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    ++index;
    char text[16];
    std::snprintf(text, sizeof text, "m%05d", index);
    char name[16];
    std::snprintf(name, sizeof name, "%08X.req", 0xC000 + index);
    WriteFile(dir_.file("GORVAN.INI"), c.with_link ? with_link : without_link);
    env_["GW_CRASH_AT"] = c.step;
    if (c.with_link) {
      // Queued before the start: the link takes it at once.
      QueueByHand(name, "[SMS]\r\nPhoneNumber=447700900099\r\nData=" + std::string(text) + "\r\n");
      StartGateway();
    } else {
      StartGateway();
      ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
      EXPECT_FALSE(Submit(web_port, index));
    }
    int code = 0;
    ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    EXPECT_EQ(code, 86);  // kCrashPointExitCode
    EXPECT_EQ(QueueFiles(dir_.file("Q")), c.left);
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) {
      EXPECT_EQ(testing_support::FileKeys(ReadFile(e.path()))["Data"], text) << e.path();
    }

    env_.erase("GW_CRASH_AT");
    WriteFile(dir_.file("GORVAN.INI"), with_link);
    StartGateway();
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
    ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; })) << gw_->Output();
    if (c.sent_at_end > 0) {
      EXPECT_TRUE(NodeSmsc::Wait([&] { return ReceivedTexts(smsc)[text] == c.sent_at_end; }));
    }
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
    ASSERT_TRUE(gw_->WaitExit(&code, 60s));
    EXPECT_EQ(ReceivedTexts(smsc)[text], c.sent_at_end);
  }
}

// A kill -9 while a link drains a long queue: the messages that go twice
// are at most those in flight, the link's window (1, 10 and 100 submits), as a
// sent file is settled (removed, or marked) before the link sends beyond
// its window.
class DrainKillTest : public SpoolKillTest, public ::testing::WithParamInterface<int> {};

TEST_P(DrainKillTest, AKillResendsAtMostTheWindow) {
  const int window = GetParam();
  constexpr int kFiles = 3000;
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nWebPort=" + std::to_string(FreePort()) + "\r\nModem1=" + link + "\r\n[" +
                link + "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\n" +
                "WindowSize=" + std::to_string(window) + "\r\n");
  std::filesystem::create_directories(dir_.file("Q"));
  for (int i = 0; i < kFiles; ++i) {
    char name[16], text[16];
    std::snprintf(name, sizeof name, "%08X.req", 0x10000 + i);
    std::snprintf(text, sizeof text, "d%05d", i);
    QueueByHand(name, std::string("[SMS]\r\nPhoneNumber=4477009") + (text + 1) +
                          "\r\nData=" + text + "\r\n");
  }
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") >= kFiles / 4; }))
      << gw_->Output();
  KillGateway();
  StartGateway();
  std::map<std::string, int> received;
  ASSERT_TRUE(NodeSmsc::Wait(
      [&] {
        received = ReceivedTexts(smsc);
        return received.size() == static_cast<size_t>(kFiles) && QueueFiles(dir_.file("Q")) == 0;
      },
      120s))
      << received.size() << " texts received, " << QueueFiles(dir_.file("Q")) << " files left";
  std::string twice;
  for (const auto& [text, n] : received) {
    EXPECT_LE(n, 2) << text;
    if (n > 1) twice += " " + text;
  }
  EXPECT_LE(static_cast<int>(twice.size() / 7), window) << "sent twice:" << twice;
}

INSTANTIATE_TEST_SUITE_P(Windows, DrainKillTest, ::testing::Values(1, 10, 100));

// Day number of a date as the quota files count them (1 to 366).
int DayNumber(int year, int month, int day) {
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return before[month - 1] + day + (year % 4 == 0 && month > 2 ? 1 : 0);
}

// Today's count in an account's quota file.
uint32_t ChargedToday(const std::string& dir, const std::string& account) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int year = local.tm_year + 1900;
  const std::string bytes =
      ReadFile(dir + "/USERS/" + account + "/" + std::to_string(year) + ".QTA");
  const size_t at = static_cast<size_t>(DayNumber(year, local.tm_mon + 1, local.tm_mday) - 1) * 4;
  if (bytes.size() < at + 4) return 0;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

// SMPP clients submit in bursts until gorvans is killed: whatever moment the
// kill hits, every queued message is charged, and every charged message is
// queued, but for the one submission each session had in hand at each kill.
TEST_F(SpoolKillTest, AKillSplitsTheChargeAndTheNameOfOneSubmissionPerSessionAtMost) {
  constexpr int kSessions = 4;
  constexpr int kBurst = 25;
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
  const uint16_t smpp_port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(FreePort()) +
                                         "\r\nSMPPPort=" + std::to_string(smpp_port) + "\r\n");
  std::filesystem::create_directories(dir_.file("Q"));
  const std::filesystem::path peers = GW_PEERS_DIR;
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules" / "smpp"));
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartGateway();
    ASSERT_TRUE(WaitFor([&] { return PortOpen(smpp_port); })) << gw_->Output();
    std::atomic<int> accepted{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> sessions;
    for (int s = 0; s < kSessions; ++s) {
      sessions.emplace_back([&, s] {
        LinePeer esme;
        if (!BindEsmeAsAlice(esme, smpp_port).empty()) return;
        for (int burst = 0; !killed.load(); ++burst) {
          for (int i = 0; i < kBurst; ++i) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "%02x%02x%02x", s, burst & 0xFF, i);
            if (!esme.Send(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"S",)"
                           R"("destination_addr":"447700900001","short_message":")" +
                           std::string(hex) + R"("},"hex":["short_message"]})")) {
              return;
            }
          }
          for (int i = 0; i < kBurst; ++i) {
            if (!esme.WaitLine(
                    [](const std::string& l) { return l.rfind("RESP submit_sm 0 ", 0) == 0; },
                    5s)) {
              return;
            }
            ++accepted;
          }
        }
      });
    }
    WaitFor([&] { return accepted.load() >= 300; }, 60s);
    KillGateway();
    killed = true;
    for (std::thread& t : sessions) t.join();
    answered += accepted.load();
    const size_t queued = QueueFiles(dir_.file("Q"));
    const uint32_t charged = ChargedToday(dir_.path(), "alice");
    EXPECT_GE(queued, static_cast<size_t>(answered));
    EXPECT_LE(charged, queued);
    // Each kill so far may have split one submission of each session.
    EXPECT_LE(queued, charged + kSessions * (round + 1));
  }
}

// The relay started, again and again, while the gateway takes a burst of
// submissions and its link sends them: nothing the relay does at its start
// refuses a submission.
TEST_F(SpoolKillTest, TheRelayStartingDuringABurstRefusesNothing) {
  constexpr int kMessages = 4000;
  constexpr int kClients = 8;
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const uint16_t web_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"),
            "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + link + "\r\n[" +
                link + "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\n" +
                "WindowSize=10\r\n");
  const uint16_t relay_port = FreePort();
  WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\nWebPort=" + std::to_string(relay_port) +
                                         "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                         "\r\nPOP3Port=" + std::to_string(FreePort()) + "\r\n");
  std::filesystem::create_directories(dir_.file("Q"));
  StartGateway();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
  std::atomic<int> next{0}, answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = next++; i < kMessages; i = next++) {
        (Submit(web_port, i) ? answered : refused)++;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return answered.load() >= kMessages / 8; }, 60s));
  // The relay started again and again while the burst lasts.
  int starts = 0;
  while (answered.load() + refused.load() < kMessages * 7 / 8) {
    ProgramProcess relay("plenko", dir_.path(), prefix_ + "relay_");
    ASSERT_TRUE(relay.Start());
    ++starts;
    EXPECT_TRUE(WaitFor([&] { return PortOpen(relay_port); })) << relay.Output();
    relay.Kill(SIGTERM);
    int code = 0;
    EXPECT_TRUE(relay.WaitExit(&code, 60s));
  }
  for (std::thread& t : clients) t.join();
  EXPECT_GT(starts, 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(answered.load(), kMessages);
}

// What the gateway deletes stays nowhere: no file of the program directory
// but the traffic and debug logs holds a sent message afterwards, spare
// files an older version kept are removed at the start, and a queued
// message is readable by its owner only.
TEST_F(SpoolKillTest, ASentMessageStaysInNoFile) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const uint16_t web_port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\n");
  WriteFile(dir_.file(".spare/1-1"), "[SMS]\r\nPhoneNumber=447700900002\r\nData=kept secret\r\n");
  std::filesystem::create_directories(dir_.file("Q"));
  StartGateway();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port); })) << gw_->Output();
  ASSERT_TRUE(Submit(web_port, 1));
  std::vector<std::filesystem::path> queued;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) queued.push_back(e);
  ASSERT_EQ(queued.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(queued[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));

  // Now with a link that sends it.
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(web_port) +
                                         "\r\nModem1=" + link + "\r\n[" + link +
                                         "]\r\nUserName=gw\r\nPassword=pw\r\n");
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == 1; })) << gw_->Output();
  ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
  ASSERT_TRUE(Submit(web_port, 2));
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == 2; }));
  ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The logs keep what was sent, and so does the console's copy that
    // the test's harness keeps (.output-*).
    if (!e.is_regular_file() || e.path().extension() == ".LOG" ||
        e.path().filename().string().rfind(".output-", 0) == 0) {
      continue;
    }
    const std::string text = ReadFile(e.path());
    for (const char* sent : {"m00001", "m00002", "kept secret"}) {
      EXPECT_EQ(text.find(sent), std::string::npos) << e.path() << " holds " << sent;
    }
  }
}

// The mode of a file, 0 when it is missing.
unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t Inode(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t SpareFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Queue files that another program dropped into Q readable by all are sent;
// the gateway writes its next messages into the same files (kept as spare
// files), and those are readable by their owner only, as are the quota file
// of the account that sent them and the link's day counters.
TEST_F(SpoolKillTest, MessagesInRecycledFilesAndCountersAreReadableByTheirOwnerOnly) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw"));
  const uint16_t web_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(web_port) +
                                         "\r\nWebAuth=Yes\r\nModem1=" + link + "\r\n[" + link +
                                         "]\r\nUserName=gw\r\nPassword=pw\r\n");
  std::set<ino_t> dropped;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "0000000" + std::to_string(i) + ".req";
    QueueByHand(name, "[SMS]\r\nPhoneNumber=44770090000" + std::to_string(i) +
                          "\r\nData=dropped in\r\n");
    std::filesystem::permissions(dir_.file("Q/" + name), std::filesystem::perms(0644));
    dropped.insert(Inode(dir_.file("Q/" + name)));
  }
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == 5; })) << gw_->Output();
  ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
  // From now on the SMSC answers nothing: each new message stays in Q.
  ASSERT_TRUE(smsc.Command(R"({"cmd":"submit_mode","mode":"hold"})"));
  bool recycled = false;
  for (int i = 0; i < 20 && !recycled; ++i) {
    const std::string reply = testing_support::Curl(
        "-s 'http://127.0.0.1:" + std::to_string(web_port) +
        "/?PhoneNumber=447700900123&Text=customer+text&User=alice&Password=pw'");
    ASSERT_NE(reply.find("MessageID="), std::string::npos) << reply;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"))) {
      if (e.path().extension() != ".req") continue;
      EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
      recycled = recycled || dropped.count(Inode(e.path())) != 0;
    }
  }
  EXPECT_TRUE(recycled);
  std::vector<std::filesystem::path> counters;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string ext = e.path().extension().string();
    if (ext == ".QTA") counters.push_back(e.path());
  }
  EXPECT_FALSE(counters.empty());
  // The held messages go out over a new session, and the link's day
  // counters reach their file by the stop at the latest.
  ASSERT_TRUE(smsc.Command(R"({"cmd":"submit_mode","mode":"auto"})"));
  ASSERT_TRUE(smsc.Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; })) << gw_->Output();
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().extension() == ".CTR") counters.push_back(e.path());
  }
  EXPECT_GE(counters.size(), 2u);
  for (const auto& path : counters) EXPECT_EQ(Mode(path), 0600u) << path;
}

// The link removes an account's emptied queue directory (SeparateUserQueues);
// the spare file made of the message sent from there is dropped, and the
// next messages are written into spare files again: no failed sync of the
// removed directory in the log, and the spare files do not pile up.
TEST_F(SpoolKillTest, ASpareFileOfARemovedAccountDirectoryIsDropped) {
  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const uint16_t web_port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nWebPort=" +
                                         std::to_string(web_port) +
                                         "\r\nSeparateUserQueues=Yes\r\nModem1=" + link +
                                         "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\n");
  std::filesystem::create_directories(dir_.file("Q/alice"));
  WriteFile(dir_.file("Q/alice/.new"),
            "[SMS]\r\nPhoneNumber=447700900001\r\nSubmitUser=alice\r\nData=from alice\r\n");
  std::filesystem::rename(dir_.file("Q/alice/.new"), dir_.file("Q/alice/00000001.req"));
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == 1; })) << gw_->Output();
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir_.file("Q/alice")); }));
  const std::string spares = dir_.file(".spare-gorvans");
  ASSERT_EQ(SpareFiles(spares), 1u);
  // Message after message, each sent before the next: until the spare file
  // from alice's directory has waited long enough to be looked at, every
  // new message takes a new file and leaves one more spare file; then one
  // is written into a spare file.
  size_t before = SpareFiles(spares);
  bool reused = false;
  for (int i = 2; i < 300 && !reused; ++i) {
    ASSERT_TRUE(Submit(web_port, i));
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") == static_cast<size_t>(i); }));
    ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
    const size_t now = SpareFiles(spares);
    reused = now <= before;
    before = now;
  }
  EXPECT_TRUE(reused) << before << " spare files";
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));
  const std::string log = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_EQ(log.find("syncing directory"), std::string::npos) << log;
}

// A queue directory made for an account (SeparateUserQueues) is itself made
// durable in the queue directory before a submission into it is answered:
// while the queue directory cannot be synced, an SMPP client's submission
// that needs the new sub-directory is refused.
TEST_F(SpoolKillTest, ANewSubDirectoryIsSyncedIntoTheQueueDirectory) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
  const uint16_t smpp_port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(FreePort()) +
                                         "\r\nSMPPPort=" + std::to_string(smpp_port) +
                                         "\r\nSeparateUserQueues=Yes\r\n");
  std::filesystem::create_directories(dir_.file("Q"));
  const std::string marker = dir_.file("fail-queue-syncs");
  env_["LD_PRELOAD"] = GW_FAILING_QUEUE_SYNC;
  env_["GW_FAIL_QUEUE_SYNC"] = marker;
  StartGateway();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smpp_port); })) << gw_->Output();
  LinePeer esme;
  ASSERT_EQ(BindEsmeAsAlice(esme, smpp_port), "");
  const std::string submit =
      R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"S",)"
      R"("destination_addr":"447700900003","short_message":"6f6b"},"hex":["short_message"]})";
  WriteFile(marker, "");
  ASSERT_TRUE(esme.Command(submit));
  EXPECT_TRUE(esme.WaitLine([](const std::string& l) { return l == "RESP submit_sm 8 "; }))
      << esme.AllLines();
  EXPECT_EQ(QueueFiles(dir_.file("Q")), 0u);
  std::filesystem::remove(marker);
  ASSERT_TRUE(esme.Command(submit));
  EXPECT_TRUE(esme.WaitLine([](const std::string& l) {
    return l.rfind("RESP submit_sm 0 ", 0) == 0 && l.size() > 17;
  })) << esme.AllLines();
  EXPECT_EQ(QueueFiles(dir_.file("Q/alice")), 1u);
}

// Two long messages to one number whose 16-bit concatenation references
// share their low octet (0x0134 and 0x0234), submitted by an SMPP client
// while no link runs (one with its user data header, one with the sar_
// options), are both queued, each segment under a name of its own; once a
// link runs, both reach the SMSC whole, and so does a message whose
// segments an earlier version queued named by the low octet alone.
TEST_F(SpoolKillTest, SegmentsOfSixteenBitReferencesAreNamedByTheWholeReference) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
  const uint16_t smpp_port = FreePort();
  const std::string gateway = "[GORVAN]\r\nWebPort=" + std::to_string(FreePort()) +
                              "\r\nSMPPPort=" + std::to_string(smpp_port) + "\r\n";
  WriteFile(dir_.file("GORVAN.INI"), gateway);
  std::filesystem::create_directories(dir_.file("Q"));
  StartGateway();
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smpp_port); })) << gw_->Output();
  LinePeer esme;
  ASSERT_EQ(BindEsmeAsAlice(esme, smpp_port), "");
  // 8-bit data "A1", "A2" (reference 0x0134) and "B1", "B2" (0x0234).
  const struct {
    std::string params;
    const char* id;  // the message id answered: the segment's queue file
  } segments[] = {
      {R"("esm_class":64,"short_message":"060804013402014131")", "SAR-447700900001-134-2-1"},
      {R"("esm_class":64,"short_message":"060804013402024132")", "SAR-447700900001-134-2-2"},
      {R"("sar_msg_ref_num":564,"sar_total_segments":2,"sar_segment_seqnum":1,)"
       R"("short_message":"4231")",
       "SAR-447700900001-234-2-1"},
      {R"("sar_msg_ref_num":564,"sar_total_segments":2,"sar_segment_seqnum":2,)"
       R"("short_message":"4232")",
       "SAR-447700900001-234-2-2"},
  };
  for (const auto& segment : segments) {
    ASSERT_TRUE(
        esme.Command(R"({"cmd":"send","command":"submit_sm","params":{"source_addr":"Shop",)"
                     R"("destination_addr":"447700900001","data_coding":4,)" +
                     segment.params + R"(},"hex":["short_message"]})"));
    const std::string answer = std::string("RESP submit_sm 0 ") + segment.id;
    EXPECT_TRUE(esme.WaitLine([&](const std::string& l) { return l == answer; }))
        << answer << "\n"
        << esme.AllLines();
  }
  // "C1", "C2" under reference 0x0456, named as an earlier version named it.
  for (int part : {1, 2}) {
    QueueByHand("SAR-447700900001-56-2-" + std::to_string(part) + ".req",
                "[SMS]\r\nSubmitUser=alice\r\nSender=Shop\r\nPhoneNumber=447700900001\r\n"
                "Data=43" +
                    std::to_string(30 + part) + "\r\nUDH=0608040456020" + std::to_string(part) +
                    "\r\npid=00\r\ndcs=04\r\nBinary=1\r\n");
  }
  ASSERT_EQ(QueueFiles(dir_.file("Q")), 6u);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw_->WaitExit(&code, 60s));

  NodeSmsc smsc;
  ASSERT_EQ(smsc.Start(), "");
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir_.file("GORVAN.INI"),
            gateway + "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\n");
  StartGateway();
  ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc.Count("submit_sm") >= 6; })) << gw_->Output();
  ASSERT_TRUE(WaitFor([&] { return QueueFiles(dir_.file("Q")) == 0; }));
  // Each segment as the SMSC read it: reference, count and number from its
  // user data header, and its data.
  std::map<std::string, std::string> received;
  for (const PeerPdu& p : smsc.Pdus("submit_sm")) {
    const std::string sm = p.Bytes("short_message");
    ASSERT_TRUE(p.Number("esm_class") & 0x40) << p.Text("short_message");
    ASSERT_GE(sm.size(), 7u);
    ASSERT_EQ(sm.substr(0, 3), std::string("\x06\x08\x04", 3));
    char key[32];
    std::snprintf(key, sizeof key, "%02X%02X %u/%u", static_cast<unsigned char>(sm[3]),
                  static_cast<unsigned char>(sm[4]), static_cast<unsigned char>(sm[6]),
                  static_cast<unsigned char>(sm[5]));
    received[key] += sm.substr(7);
  }
  const std::map<std::string, std::string> sent = {{"0134 1/2", "A1"}, {"0134 2/2", "A2"},
                                                   {"0234 1/2", "B1"}, {"0234 2/2", "B2"},
                                                   {"0456 1/2", "C1"}, {"0456 2/2", "C2"}};
  EXPECT_EQ(received, sent);
}

}  // namespace
