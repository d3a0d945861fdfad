// The relay's POP3 server with the mailbox filled the way it is in service:
// the npm smpp server as the SMSC sends deliver_sm to a running gorvans,
// which files each received SMS into the gateway account bob's mailbox;
// Python's poplib logs in to a running plenko in the same program directory
// and reads the mailbox back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/relay_accounts.h"

namespace {

using testing_support::FreePort;
using testing_support::NodeSmsc;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One message as poplib returned it.
struct Fetched {
  std::string from;  // the From: line's value
  std::string body;  // behind the empty line
  std::string text;  // as Python's email parser decodes the body
};

class RelayPop3ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = smsc_.Start();
    ASSERT_EQ(failure, "") << failure;
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    const uint16_t gateway_web = FreePort();
    WriteFile(dir_.file("GORVAN.INI"),
              "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(gateway_web) +
                  "\r\nModem1=" + link + "\r\n[" + link +
                  "]\r\nUserName=gw\r\nPassword=pw\r\nReceiveSingleConnection=Yes\r\n"
                  "KeepAlive=0\r\n[Inbound SMS Routing]\r\nbob=4470000*\r\n");
    pop3_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(FreePort()) +
                  "\r\nSMTPPort=" + std::to_string(FreePort()) +
                  "\r\nPOP3Port=" + std::to_string(pop3_port_) + "\r\nDomainName=relay.test\r\n");
    std::filesystem::create_directories(dir_.file("Q"));
    testing_support::AddMailAccounts(dir_.path(), "");
    const std::string prefix = "rpop" + std::to_string(getpid()) + "_";
    gateway_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix + "gw_");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix + "relay_");
    ASSERT_TRUE(gateway_->Start());
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(gateway_web) && PortOpen(pop3_port_); }))
        << gateway_->Output() << relay_->Output();
    ASSERT_TRUE(NodeSmsc::Wait([&] { return smsc_.Count("bind_transceiver") > 0; }))
        << gateway_->Output();
  }

  void TearDown() override {
    for (ProgramProcess* p : {gateway_.get(), relay_.get()}) {
      if (p && p->Running()) {
        p->Kill(SIGTERM);
        int code = 1;
        EXPECT_TRUE(p->WaitExit(&code, 60s));
      }
    }
    if (HasFailure()) {
      const std::string debug = ReadFile(dir_.file("PLENKODEBUG.LOG"));
      std::printf("--- relay debug log (end)\n%s\n",
                  debug.substr(debug.size() > 6000 ? debug.size() - 6000 : 0).c_str());
    }
  }

  // The SMSC delivers text to one of bob's numbers behind the user data
  // header udh_hex, if any (GSM default alphabet, one character an octet;
  // or octets under another data coding).
  void Deliver(const std::string& sender, const std::string& udh_hex, const std::string& text,
               const std::string& recipient = "447000001", int data_coding = 0) {
    ASSERT_TRUE(smsc_.Command(
        R"({"cmd":"send","command":"deliver_sm","params":{"source_addr":")" + sender +
        R"(","destination_addr":")" + recipient + R"(","esm_class":)" +
        (udh_hex.empty() ? "0" : "64") + R"(,"data_coding":)" + std::to_string(data_coding) +
        R"(,"short_message":")" + udh_hex + Hex(text) + R"("},"hex":["short_message"]})"));
  }

  // How many messages the gateway has filed into bob's mailbox.
  size_t FiledForBob() {
    return testing_support::Occurrences(gateway_->Output(), "OK -- LocalUser:bob");
  }

  size_t MailboxFiles() {
    return platform::ListDirectory(dir_.file("USERS/bob/Q"), "*.REQ").size();
  }

  // Mailbox entries not (yet) named as waiting segments.
  size_t RelayDebugLogCount(const std::string& needle) {
    return testing_support::Occurrences(ReadFile(dir_.file("PLENKODEBUG.LOG")), needle);
  }

  // What pop3_peer.py printed, logged in as bob.
  std::string Peer(const std::string& mode, const std::string& more = "") {
    return RunCommand("/usr/bin/python3 '" + std::string(GW_POP3_PEER) + "' " + mode + " " +
                      std::to_string(pop3_port_) + " bob Secret " + more + " 2>&1");
  }

  // The messages poplib read, from the peer's output (by default: a session
  // that reads every message).
  std::vector<Fetched> Fetch(std::string out = "") {
    if (out.empty()) out = Peer("mailbox");
    std::vector<Fetched> got;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      EXPECT_EQ(line.rfind("error=", 0), std::string::npos) << line;
      if (line.rfind("text=", 0) == 0 && !got.empty()) got.back().text = FromHex(line.substr(5));
      if (line.rfind("retr=", 0) != 0) continue;
      const std::string mail = FromHex(line.substr(5));
      Fetched f;
      const size_t from = mail.find("From: ");
      if (from != std::string::npos)
        f.from = mail.substr(from + 6, mail.find("\r\n", from) - from - 6);
      const size_t blank = mail.find("\r\n\r\n");
      if (blank != std::string::npos) f.body = mail.substr(blank + 4);
      got.push_back(f);
    }
    return got;
  }

  NodeSmsc smsc_;
  platform::TempDir dir_;
  uint16_t pop3_port_ = 0;
  std::unique_ptr<ProgramProcess> gateway_;
  std::unique_ptr<ProgramProcess> relay_;
};

// Segments of long messages come in out of order, and two senders use the
// same reference: each sender's set becomes one message with its own text.
// Segments whose numbers cannot belong to any set (a count or number of 0,
// a number beyond the count) are never joined; each still reaches the
// client as a message of its own instead of vanishing from the mailbox.
TEST_F(RelayPop3ProcessTest, EverySegmentReachesTheClientUnmixed) {
  struct Segment {
    const char* sender;
    const char* udh;
    const char* text;
  };
  const Segment segments[] = {
      {"447700900001", "0500033F0202", "world"},  // before its first segment
      {"447700900001", "0500033F0201", "Hello "},
      {"447700900002", "0500033F0201", "Other "},  // the same reference
      {"447700900002", "0500033F0202", "sender"},
      {"447700900003", "050003400001", "count zero"},
      {"447700900003", "050003410200", "number zero"},
      {"447700900003", "050003420203", "number three"},
  };
  for (const Segment& s : segments) Deliver(s.sender, s.udh, s.text);
  ASSERT_TRUE(WaitFor([&] { return MailboxFiles() == std::size(segments); }, 30s))
      << MailboxFiles() << gateway_->Output();

  std::multimap<std::string, std::string> got;
  for (const Fetched& f : Fetch()) got.emplace(f.from, f.body);
  const std::multimap<std::string, std::string> expected = {
      {"447700900001.sms@relay.test", "Hello world"},
      {"447700900002.sms@relay.test", "Other sender"},
      {"447700900003.sms@relay.test", "count zero"},
      {"447700900003.sms@relay.test", "number zero"},
      {"447700900003.sms@relay.test", "number three"},
  };
  EXPECT_EQ(got, expected);
}

// A text with line breaks (one line a lone dot, one beginning with a dot)
// reaches the client line for line, as the phone sent it.
TEST_F(RelayPop3ProcessTest, TextKeepsItsLines) {
  Deliver("447700900004", "", "Hello\n.\n.dot\r\nend");
  ASSERT_TRUE(WaitFor([&] { return MailboxFiles() == 1; }, 30s)) << gateway_->Output();
  const std::vector<Fetched> got = Fetch();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "Hello\r\n.\r\n.dot\r\nend");
}

// Two sessions of one mailbox: B deletes message 1 while A still lists it.
// File names of new messages come from counters that each program starts
// from the clock, so a freed name is soon taken by a new message. A, which
// never listed that new message, neither shows it as its message 1 nor
// removes it when it deletes its message 1 and QUITs.
TEST_F(RelayPop3ProcessTest, DeletionLeavesANewMessageUnderAFreedName) {
  Deliver("447700900005", "", "first");
  ASSERT_TRUE(WaitFor([&] { return MailboxFiles() == 1; }, 30s)) << gateway_->Output();
  const std::string out = Peer("reuse", "'" + dir_.file("USERS/bob/Q") + "'");
  EXPECT_NE(out.find("a_retr=-ERR Unable to locate message file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a_quit=+OK\n"), std::string::npos) << out;
  const std::vector<Fetched> left = Fetch(out);
  ASSERT_EQ(left.size(), 1u) << out;
  EXPECT_EQ(left[0].body, "arrived later");
}

// A long message joined from 14 segments is one line of 2100 characters,
// more than a mail line may hold: it travels in short lines (one of them
// beginning with a dot) that the mail client decodes back into the whole
// text.
TEST_F(RelayPop3ProcessTest, ALongMessageReachesTheClientWhole) {
  constexpr int kSegments = 14;
  constexpr size_t kLength = 150;
  std::string all;
  for (size_t i = 0; i < kSegments * kLength; ++i) {
    all += i % 79 == 0 ? '.' : static_cast<char>('a' + i % 26);
  }
  for (int n = 1; n <= kSegments; ++n) {
    char udh[16];
    std::snprintf(udh, sizeof udh, "0500035A%02X%02X", kSegments, n);
    Deliver("447700900007", udh, all.substr((n - 1) * kLength, kLength));
  }
  ASSERT_TRUE(WaitFor([&] { return MailboxFiles() == kSegments; }, 30s)) << gateway_->Output();
  const std::vector<Fetched> got = Fetch();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, all);
}

// Long messages from one sender under one reference stay apart in the
// mailbox: one to each of two of bob's numbers (reference 9), and, to one
// number, one under an 8-bit and one under a 16-bit reference 7. A segment
// the SMSC sends again replaces the one before. A log-in follows each
// segment, so each is in the mailbox under its waiting name (or joined)
// before the next comes.
TEST_F(RelayPop3ProcessTest, LongMessagesSharingSenderAndReferenceReachTheClientApart) {
  struct Segment {
    const char* sender;
    const char* recipient;
    const char* udh;
    const char* text;
  };
  const Segment segments[] = {
      {"447700900009", "447000001", "0500030902 01", "Xello "},  // sent again below
      {"447700900009", "447000002", "0500030902 01", "Other "},
      {"447700900009", "447000001", "0500030902 01", "Hello "},
      {"447700900008", "447000001", "0500030702 01", "Eight "},
      {"447700900008", "447000001", "060804000702 01", "Sixteen "},
      {"447700900009", "447000001", "0500030902 02", "world"},
      {"447700900009", "447000002", "0500030902 02", "number"},
      {"447700900008", "447000001", "0500030702 02", "bit"},
      {"447700900008", "447000001", "060804000702 02", "bits"},
  };
  size_t delivered = 0;
  for (const Segment& s : segments) {
    std::string udh = s.udh;
    udh.erase(std::remove(udh.begin(), udh.end(), ' '), udh.end());
    Deliver(s.sender, udh, s.text, s.recipient);
    ++delivered;
    ASSERT_TRUE(WaitFor([&] { return FiledForBob() == delivered; }, 30s))
        << s.text << gateway_->Output();
    // A log-in names the segments (and joins the complete sets).
    const std::string out = Peer("mailbox");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    ASSERT_EQ(RelayDebugLogCount("SAR Segment Reference"), delivered) << s.text;
  }

  std::multimap<std::string, std::string> got;
  for (const Fetched& f : Fetch()) got.emplace(f.from, f.body);
  const std::multimap<std::string, std::string> expected = {
      {"447700900009.sms@relay.test", "Hello world"},
      {"447700900009.sms@relay.test", "Other number"},
      {"447700900008.sms@relay.test", "Eight bit"},
      {"447700900008.sms@relay.test", "Sixteen bits"},
  };
  EXPECT_EQ(got, expected);
}

// Without any log-in, the relay joins a WAP push of an MMS notification
// that came in two segments and, as it came in through a link, hands it
// back to the gateway, which files it whole into bob's mailbox. A text in
// two segments that came before it waits, named, for the log-in, which
// reads each message whole and once; so does the next log-in.
TEST_F(RelayPop3ProcessTest, AnMmsNotificationIsJoinedAtOnceATextAtTheLogIn) {
  Deliver("447700900010", "0500032B0201", "Hello ");
  Deliver("447700900010", "0500032B0202", "world");
  ASSERT_TRUE(WaitFor([&] { return FiledForBob() == 2; }, 30s)) << gateway_->Output();
  // application/vnd.wap.mms-message (0xBE) to port 2948, 8-bit data.
  const std::string push[2] = {"010603BE8C82", "98414243"};
  Deliver("447700900011", "0B05040B8423F000032C0201", FromHex(push[0]), "447000001", 4);
  Deliver("447700900011", "0B05040B8423F000032C0202", FromHex(push[1]), "447000001", 4);

  const std::string q = dir_.file("USERS/bob/Q/");
  auto whole_push = [&] {
    std::vector<std::string> found;
    for (const platform::DirEntry& e : platform::ListDirectory(q, "*.REQ")) {
      const std::string text = ReadFile(q + e.name);
      if (text.find("UDH=0605040B8423F0") != std::string::npos) found.push_back(text);
    }
    return found;
  };
  // Filed: the four segments, then the joined notification from SMS-IN.
  ASSERT_TRUE(WaitFor([&] { return FiledForBob() == 5 && whole_push().size() == 1; }, 60s))
      << gateway_->Output();
  EXPECT_NE(whole_push()[0].find("Data=" + push[0] + push[1] + "\r\n"), std::string::npos)
      << whole_push()[0];
  EXPECT_EQ(RelayDebugLogCount("WAP Push Message check"), 1u);
  EXPECT_EQ(RelayDebugLogCount("/SMS-IN/"), 1u);
  // The text's segments, named by the thread and left for the log-in.
  EXPECT_EQ(platform::ListDirectory(q, "SAR-*.REQ").size(), 2u);
  EXPECT_GE(RelayDebugLogCount("Destination port = 0"), 1u);

  for (int login = 1; login <= 2; ++login) {
    std::multimap<std::string, std::string> got;
    for (const Fetched& f : Fetch()) got.emplace(f.from, f.body);
    ASSERT_EQ(got.size(), 2u) << login;
    EXPECT_EQ(got.count("447700900011.sms@relay.test"), 1u) << login;
    const auto text = got.find("447700900010.sms@relay.test");
    ASSERT_NE(text, got.end()) << login;
    EXPECT_EQ(text->second, "Hello world") << login;
  }
  EXPECT_EQ(platform::ListDirectory(q, "SAR-*.REQ").size(), 0u);
}

}  // namespace
