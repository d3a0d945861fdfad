// The server-side operations and the library's debug log, over a socket pair
// whose other end plays the application with hand-built PDUs.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ini.h"
#include "platform/os/clock.h"
#include "platform/os/test_dir.h"
#include "smpp/library.h"
#include "smpp/oskelt_api.h"
#include "smpp/settings.h"
#include "smpp/smpp_text.h"

namespace oskelt {
namespace {

std::string Text(std::string_view s) {
  std::string out;
  AppendHex(s, out);
  return out + "00";
}

std::string Pdu(uint32_t id, uint32_t status, uint32_t seq, std::string_view body_hex) {
  char head[40];
  std::snprintf(head, sizeof head, "%08X%08X%08X%08X",
                static_cast<unsigned>(16 + body_hex.size() / 2), id, status, seq);
  return std::string(head) + std::string(body_hex);
}

class ServerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    WriteIni("");
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
    SMPPServerSetReceiveMessageCallback(nullptr);
    SMPPServerSetActivityCallback(nullptr);
    SMPPServerSetCommitCallback(nullptr);
  }
  void WriteIni(const std::string& smpp) {
    std::ofstream(dir_.file("GORVAN.INI")) << "[GORVAN]\r\n[SMPP]\r\n" << smpp;
    gw::SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
    ResetSettingsCacheForTesting();
  }
  int server() const { return fds_[0]; }

  // The application's end.
  void Send(const std::string& hex) {
    std::vector<uint8_t> bytes;
    AppendHexOctets(hex, bytes);
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Answers the deliver_sm (hexadecimal, as Receive gives it) with status 0.
  void AcceptDeliver(const std::string& pdu) {
    Send(
        "00000011"
        "80000005"
        "00000000" +
        pdu.substr(24, 8) + "00");
  }
  std::string Receive() {
    std::vector<uint8_t> bytes(4);
    if (!ReadExactly(bytes.data(), 4)) return "(nothing)";
    size_t len = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    if (len < 16 || len > 65536) return "(bad length)";
    bytes.resize(len);
    if (!ReadExactly(bytes.data() + 4, len - 4)) return "(cut)";
    std::string hex;
    AppendHex(bytes, hex);
    return hex;
  }
  bool ReadExactly(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fds_[1], POLLIN, 0};
      if (poll(&pfd, 1, 10000) != 1) return false;
      ssize_t r = read(fds_[1], p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  platform::TempDir dir_;
  int fds_[2] = {-1, -1};
};

TEST_F(ServerSessionTest, BindIsAcceptedWithTheVersionItAsksFor) {
  struct Case {
    uint8_t version;
    const char* smpp34_server;
    bool tlv;
  };
  for (Case c :
       {Case{0x34, "", true}, Case{0x33, "", false}, Case{0x33, "SMPP34Server=Yes", true}}) {
    SCOPED_TRACE(c.version);
    WriteIni(std::string(c.smpp34_server) + "\r\n");
    char version_hex[4];
    std::snprintf(version_hex, sizeof version_hex, "%02X", c.version);
    Send(Pdu(9, 0, 0x01020304,
             Text("app") + Text("pw") + Text("") + version_hex + "0000" + Text("")));
    char system_id[OSKELT_LOGIN_TEXT_SIZE], password[OSKELT_LOGIN_TEXT_SIZE];
    uint32_t sequence = 0, command = 0;
    uint8_t version = 0;
    ASSERT_EQ(SMPPServerWaitForLogin(server(), nullptr, 5, system_id, password, &sequence, &command,
                                     &version),
              1);
    EXPECT_STREQ(system_id, "app");
    EXPECT_STREQ(password, "pw");
    EXPECT_EQ(command, 9u);
    EXPECT_EQ(version, c.version);
    int sent = SMPPServerAcceptLogin(server(), nullptr, sequence, command, version);
    std::string expected =
        Pdu(0x80000009, 0, 0x01020304, Text("TirzelSMS") + (c.tlv ? "0210000134" : ""));
    EXPECT_EQ(Receive(), expected);
    EXPECT_EQ(sent, static_cast<int>(expected.size() / 2));
  }
}

TEST_F(ServerSessionTest, RejectionAndSubmissionBeforeTheBind) {
  // A submission before the bind is refused and the wait goes on.
  Send(Pdu(4, 0, 5, Text("") + "0000" + Text("1") + "0000" + Text("2") + "00000000000000000000"));
  Send(Pdu(2, 0, 6, Text("app") + Text("bad") + Text("") + "340000" + Text("")));
  char system_id[OSKELT_LOGIN_TEXT_SIZE], password[OSKELT_LOGIN_TEXT_SIZE];
  uint32_t sequence = 0, command = 0;
  ASSERT_EQ(SMPPServerWaitForLogin(server(), nullptr, 5, system_id, password, &sequence, &command,
                                   nullptr),
            1);
  EXPECT_EQ(Receive(), Pdu(0x80000000, 4, 5, ""));
  EXPECT_EQ(SMPPServerRejectLogin(server(), nullptr, sequence, command), 16);
  EXPECT_EQ(Receive(), Pdu(0x80000002, 0x0D, 6, ""));
  // Nothing but silence: no bind.
  EXPECT_EQ(SMPPServerWaitForLogin(server(), nullptr, 0, system_id, password, &sequence, &command,
                                   nullptr),
            0);
}

struct Submitted {
  std::string peer, account, source, destination, message, extra;
  int flags = 0;
};
Submitted g_submitted;
int g_activity = -1;

TEST_F(ServerSessionTest, YieldHandsSubmissionsToTheCallbackAndSeesUnbind) {
  SMPPServerSetReceiveMessageCallback([](const char* peer, const char* account, const char* source,
                                         const char* destination, int, int, const char*,
                                         const char* message, int flags, int, const char*,
                                         char* id_out, const char* extra) {
    g_submitted = {peer, account, source, destination, message, extra, flags};
    std::snprintf(id_out, OSKELT_MESSAGE_ID_SIZE, "ID77");
    return 0;
  });
  SMPPServerSetActivityCallback([](int, int event) { g_activity = event; });
  Send(Pdu(4, 0, 9,
           Text("") + "0101" + Text("4470000") + "0000" + Text("123") + "00000000" + Text("") +
               "01000000"
               "024869"));
  int lost = 0;
  SMPPServerYield(server(), nullptr, 1, "acct", &lost);
  EXPECT_EQ(Receive(), Pdu(0x80000004, 0, 9, Text("ID77")));
  EXPECT_EQ(g_submitted.account, "acct");
  EXPECT_EQ(g_submitted.source, "+4470000");
  EXPECT_EQ(g_submitted.destination, "123");
  EXPECT_EQ(g_submitted.message, "Hi");
  EXPECT_EQ(g_submitted.flags, OSKELT_FLAG_RECEIPT_REQUESTED);
  EXPECT_EQ(g_activity, OSKELT_ACTIVITY_PDU);

  Send(Pdu(6, 0, 10, ""));
  SMPPServerYield(server(), nullptr, 1, "acct", &lost);
  EXPECT_EQ(Receive(), Pdu(0x80000006, 0, 10, ""));
  EXPECT_EQ(g_activity, OSKELT_ACTIVITY_UNBIND);
}

// Submissions that arrive together are answered after one commit; one whose
// stored message the commit could not make durable is answered with a
// system error and no id, the others with their ids, each with its own
// sequence number.
int g_commits = 0;

TEST_F(ServerSessionTest, AnswersWaitForTheCommitWhichCanFailOneSubmission) {
  SMPPServerSetReceiveMessageCallback([](const char*, const char*, const char*, const char*, int,
                                         int, const char*, const char* message, int, int,
                                         const char*, char* id_out, const char*) {
    std::snprintf(id_out, OSKELT_MESSAGE_ID_SIZE, "ID-%s", message);
    return 0;
  });
  g_commits = 0;
  SMPPServerSetCommitCallback([](int* failed, int capacity) {
    ++g_commits;
    if (capacity < 1) return 0;
    failed[0] = 1;  // the second submission accepted
    return 1;
  });
  std::string together;
  for (const char* text : {"A", "B", "C"}) {
    std::string hex;
    AppendHex(std::string_view(text), hex);
    together += Pdu(4, 0, 20 + text[0],
                    Text("") + "0101" + Text("4470000") + "0000" + Text("123") + "00000000" +
                        Text("") + "00000000" + "01" + hex);
  }
  Send(together);
  int lost = 0;
  SMPPServerYield(server(), nullptr, 1, "acct", &lost);
  EXPECT_EQ(Receive(), Pdu(0x80000004, 0, 20 + 'A', Text("ID-A")));
  EXPECT_EQ(Receive(), Pdu(0x80000004, 8, 20 + 'B', Text("")));
  EXPECT_EQ(Receive(), Pdu(0x80000004, 0, 20 + 'C', Text("ID-C")));
  EXPECT_EQ(g_commits, 1);
}

TEST_F(ServerSessionTest, ReceiptGoesOutAsDeliverSm) {
  int result = 99;
  std::thread deliver([&] {
    result = SMPPServerSubmitMessage(
        server(), nullptr, "acct", "4471111", "+4470000", 0, 0, "", "id:GW1 stat:UNDELIV",
        OSKELT_FLAG_IS_RECEIPT | OSKELT_FLAG_FAILED, 0, "GW1", 0, "ServiceType=WAP");
  });
  std::string pdu = Receive();
  ASSERT_GE(pdu.size(), 32u);
  const std::string seq = pdu.substr(24, 8);
  std::string text;
  AppendHex(std::string_view("id:GW1 stat:UNDELIV"), text);
  EXPECT_EQ(pdu.substr(8),
            "00000005"
            "00000000" +
                seq +
                "00"
                "0001" +
                Text("4471111") + "0101" + Text("4470000") +
                "04"
                "0000"
                "00"
                "00"
                "00"
                "00"
                "00"
                "00"
                "13" +
                text +
                "0427000105"
                "001E0004" +
                Text("GW1"));
  AcceptDeliver(pdu);
  deliver.join();
  EXPECT_EQ(result, 0);
}

// A text longer than the 4095 septets of a submission goes out whole in
// message_payload, in the GSM alphabet.
TEST_F(ServerSessionTest, LongTextGoesOutWholeInMessagePayload) {
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += "part " + std::to_string(i) + " ";
  text.resize(5000);
  int result = 99;
  std::thread deliver([&] {
    result = SMPPServerSubmitMessage(server(), nullptr, "acct", "4471111", "4470000", 0, 0, "",
                                     text.c_str(), 0, 0, "", 0, "");
  });
  std::string pdu = Receive();
  ASSERT_GE(pdu.size(), 32u);
  std::string payload;
  AppendHex(std::string_view(text), payload);
  EXPECT_NE(pdu.find("000004241388" + payload), std::string::npos);  // sm_length 0, 5000 octets
  AcceptDeliver(pdu);
  deliver.join();
  EXPECT_EQ(result, 0);
}

TEST_F(ServerSessionTest, DebugLogDumpsPdusIntoItsOwnFile) {
  platform::FakeClock clock;  // the first line's roll-over pauses cost nothing
  platform::ScopedClock use(&clock);
  SMPPSetDebugMode(1);
  std::vector<uint8_t> pdu;
  AppendHexOctets(Pdu(0x15, 0, 1, "") + "41424344454647", pdu);
  DumpSmppPdu(false, server(), pdu);
  SMPPSetDebugMode(0);
  std::ifstream in(dir_.file("SMPPDEBUG.LOG"));
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  char tag[32];
  std::snprintf(tag, sizeof tag, "(%08X)  <-:  ", static_cast<unsigned>(server()));
  EXPECT_NE(log.find(std::string(tag) + "23 byte packet\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(tag) + "00 00 00 10 00 00 00 15   00 00 00 00 00 00 00 01 " +
                     std::string(10, ' ') + "                \r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(std::string(tag) + "41 42 43 44 45 46 47 " + std::string(39, ' ') + "ABCDEFG\r\n"),
      std::string::npos)
      << log;
}

// A client's bind goes into the log with its password as asterisks, in
// the hex columns and the text column alike; the log is the owner's alone.
TEST_F(ServerSessionTest, DebugLogNeverShowsABindPassword) {
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);
  SmppDebugLog().Close();  // opened again in this test's directory
  SmppDebugLog().Open();
  SMPPSetDebugMode(1);
  Send(Pdu(2, 0, 7, Text("app") + Text("s3cretpw") + Text("") + "340000" + Text("")));
  char system_id[OSKELT_LOGIN_TEXT_SIZE], password[OSKELT_LOGIN_TEXT_SIZE];
  uint32_t sequence = 0, command = 0;
  ASSERT_EQ(SMPPServerWaitForLogin(server(), nullptr, 5, system_id, password, &sequence, &command,
                                   nullptr),
            1);
  EXPECT_STREQ(password, "s3cretpw");  // the caller still gets it
  SMPPSetDebugMode(0);
  std::ifstream in(dir_.file("SMPPDEBUG.LOG"));
  std::stringstream all;
  all << in.rdbuf();
  const std::string log = all.str();
  EXPECT_NE(log.find("byte packet"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("73 33 63"), std::string::npos) << log;  // "s3c"
  EXPECT_NE(log.find("2A 2A 2A"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("SMPPDEBUG.LOG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PduWithoutPassword, OnlyThePasswordOfBindsAndOutbindsIsHidden) {
  struct Case {
    const char* name;
    std::string pdu_hex;
    std::string expected_hex;
  };
  const std::string stars = "2A2A00";
  const Case cases[] = {
      {"transmitter", Pdu(2, 0, 1, Text("a") + Text("pw") + Text("")),
       Pdu(2, 0, 1, Text("a") + stars + Text(""))},
      {"receiver", Pdu(1, 0, 1, Text("a") + Text("pw")), Pdu(1, 0, 1, Text("a") + stars)},
      {"transceiver", Pdu(9, 0, 1, Text("") + Text("pw")), Pdu(9, 0, 1, Text("") + stars)},
      {"outbind", Pdu(0x0B, 0, 1, Text("a") + Text("pw")), Pdu(0x0B, 0, 1, Text("a") + stars)},
      // Cut short: what there is of the password is hidden, nothing is read
      // beyond the end.
      {"cut in the password", Pdu(2, 0, 1, Text("a")) + "7077", Pdu(2, 0, 1, Text("a")) + "2A2A"},
      {"cut in the system id", Pdu(2, 0, 1, "") + "6162", Pdu(2, 0, 1, "") + "6162"},
      {"bind response", Pdu(0x80000002, 0, 1, Text("pw")), Pdu(0x80000002, 0, 1, Text("pw"))},
      {"submit", Pdu(4, 0, 1, Text("x") + Text("pw")), Pdu(4, 0, 1, Text("x") + Text("pw"))},
      {"header only", Pdu(2, 0, 1, ""), Pdu(2, 0, 1, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pdu, expected;
    AppendHexOctets(c.pdu_hex, pdu);
    AppendHexOctets(c.expected_hex, expected);
    EXPECT_EQ(PduWithoutPassword(pdu), expected);
  }
  EXPECT_TRUE(PduWithoutPassword({}).empty());
}

}  // namespace
}  // namespace oskelt
