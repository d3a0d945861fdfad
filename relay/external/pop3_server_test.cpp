#include "relay/external/pop3_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/md5.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/external/mail_in.h"
#include "relay/external/mail_test_support.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::WriteFile;

// A stored mail is the message itself; on the wire every line that begins
// with "." gets a second one, so its lone "." line cannot end the answer.
constexpr const char* kMailFile = "Subject: stored\r\n\r\n.dotted\r\n.\r\nend";
constexpr const char* kMailOnTheWire = "Subject: stored\r\n\r\n..dotted\r\n..\r\nend";

// The delays the sessions waited out before refusals, in seconds; they run
// the test's clock on.
std::mutex pauses_lock;
std::vector<long> pauses;
platform::FakeClock* pause_clock = nullptr;

std::vector<long> TakePauses() {
  std::lock_guard lock(pauses_lock);
  return std::exchange(pauses, {});
}

// A POP3 conversation over a socket pair, the server on its own thread; the
// delays of refused log-ins are noted in pauses instead of waited out.
class Pop3Client {
 public:
  explicit Pop3Client(std::string peer = "127.0.0.1") {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    server_ = std::thread([this, peer] {
      Connection c = Connection::Borrow(fds_[1]);
      RunPop3Connection(c, peer, [](std::chrono::milliseconds delay) {
        std::lock_guard lock(pauses_lock);
        pauses.push_back(static_cast<long>(delay.count() / 1000));
        if (pause_clock) pause_clock->Advance(delay);
      });
      ::shutdown(fds_[1], SHUT_RDWR);
    });
    greeting_ = Read(false);
  }
  ~Pop3Client() {
    ::shutdown(fds_[0], SHUT_RDWR);
    server_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Sends a command; returns the reply (up to the final "." line when multi).
  std::string Ask(const std::string& line, bool multi = false) {
    platform::SendAll(fds_[0], line + "\r\n", 5000);
    return Read(multi);
  }
  // True when the server has closed its side.
  bool Closed() {
    char c;
    return platform::Receive(fds_[0], &c, 1, 5000) == 0;
  }
  const std::string& greeting() const { return greeting_; }

 private:
  std::string Read(bool multi) {
    std::string text;
    for (;;) {
      if (!multi && text.find("\r\n") != std::string::npos) break;
      if (multi && (text.starts_with("-") ? text.find("\r\n") != std::string::npos
                                          : text.find("\r\n.\r\n") != std::string::npos)) {
        break;
      }
      char buf[4096];
      const long n = platform::Receive(fds_[0], buf, sizeof buf, 5000);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  int fds_[2] = {-1, -1};
  std::thread server_;
  std::string greeting_;
};

class Pop3ServerTest : public testing_support::RelayMailTest {
 protected:
  void SetUp() override {
    RelayMailTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n");
    testing_support::AddMailAccount("bob", "Secret", true);
    testing_support::AddMailAccount("carol", "Secret", false);
    q_ = Path("USERS/bob/Q/");
    mmsq_ = Path("USERS/bob/MMSQ/");
    platform::EnsureDirectory(q_);
    platform::EnsureDirectory(mmsq_);
    WriteFile(q_ + "00000001.REQ", "[SMS]\r\nSender=+4477\r\nPhoneNumber=bob\r\nData=.hello\r\n");
    WriteFile(q_ + "00000002.REQ", "[SMS]\r\nSender=+4478\r\nPhoneNumber=bob\r\nData=second\r\n");
    WriteFile(q_ + "SAR-4479-0a-2-1.REQ",
              "[SMS]\r\nSender=+4479\r\nUDH=0500030A0201\r\nData=00\r\n");
    WriteFile(mmsq_ + "0000000A.RFC", kMailFile);
    RelayRefusedLogins().Clear();
    TakePauses();
    pause_clock = &clock_;
  }
  void TearDown() override {
    pause_clock = nullptr;
    RelayMailTest::TearDown();
  }
  std::string q_;
  std::string mmsq_;
  platform::FakeClock clock_{platform::Now()};
  platform::ScopedClock scoped_clock_{&clock_};
};

TEST_F(Pop3ServerTest, MailboxDialogue) {
  Pop3Client c;
  EXPECT_TRUE(c.greeting().starts_with("+OK POP3 Server Ready <")) << c.greeting();
  EXPECT_NE(c.greeting().find("@mms.relay.test>\r\n"), std::string::npos);
  const std::string sizes = std::to_string(std::string(kMailFile).size());
  struct Step {
    std::string command;
    bool multi;
    std::string reply;
  } steps[] = {
      {"QUIT", false, "-ERR Invalid Command\r\n"},
      {"STAT", false, "-ERR Invalid Command\r\n"},
      {"NOOP", false, "+OK\r\n"},
      {"USER bob", false, "+OK Password Required\r\n"},
      {"PASS sEcReT", false, "+OK\r\n"},
      {"STAT", false, "+OK 3 " + std::to_string(51 + 51 + std::string(kMailFile).size()) + "\r\n"},
      {"LIST", true, "+OK\r\n1 51\r\n2 51\r\n3 " + sizes + "\r\n.\r\n"},
      {"LIST 3", false, "+OK 3 " + sizes + "\r\n"},
      {"LIST 4", false, "-ERR Invalid Message Number\r\n"},
      {"UIDL 3", false, "+OK 3 0000000A.RFC\r\n"},
      {"RETR", false, "-ERR Invalid Message Number\r\n"},
      {"RETR 3", true, "+OK " + sizes + " octets\r\n" + kMailOnTheWire + "\r\n.\r\n"},
      {"USER bob", false, "-ERR Invalid Command\r\n"},
  };
  for (const Step& s : steps) EXPECT_EQ(c.Ask(s.command, s.multi), s.reply) << s.command;

  const std::string text = c.Ask("RETR 1", true);
  EXPECT_NE(text.find("\r\nFrom: +4477.sms@relay.test\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("To: bob@relay.test\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-TirzelSMS-Recip: bob\r\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: SMS text message\r\n\r\n..hello\r\n.\r\n"), std::string::npos);

  // A message that went away meanwhile (another connection deleted it).
  ASSERT_TRUE(platform::DeleteFileShared(q_ + "00000002.REQ"));
  EXPECT_EQ(c.Ask("RETR 2"), "-ERR Unable to locate message file\r\n");

  // RSET forgets the marks; only what is marked at QUIT goes.
  EXPECT_EQ(c.Ask("DELE 1"), "+OK\r\n");
  EXPECT_EQ(c.Ask("RSET"), "+OK\r\n");
  EXPECT_EQ(c.Ask("DELE 2"), "+OK\r\n");
  EXPECT_EQ(c.Ask("DELE 3"), "+OK\r\n");
  EXPECT_EQ(c.Ask("QUIT"), "+OK\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(Exists(q_ + "00000001.REQ"));
  EXPECT_FALSE(Exists(q_ + "00000002.REQ"));
  EXPECT_FALSE(Exists(mmsq_ + "0000000A.RFC"));
  EXPECT_TRUE(Exists(q_ + "SAR-4479-0a-2-1.REQ"));
}

TEST_F(Pop3ServerTest, LoginsThatFailCloseTheConnection) {
  struct Case {
    std::vector<std::string> commands;
  } cases[] = {
      {{"USER bob", "PASS wrong"}},
      {{"USER carol", "PASS Secret"}},  // no SMTP login right
      {{"USER nobody", "PASS Secret"}},
  };
  for (const Case& k : cases) {
    Pop3Client c;
    std::string last;
    for (const std::string& command : k.commands) last = c.Ask(command);
    EXPECT_EQ(last, "-ERR\r\n") << k.commands[0];
    EXPECT_TRUE(c.Closed()) << k.commands[0];
  }
}

// Each refusal from an address is answered a second later than the one
// before, on new connections too; another address starts again at one; the
// right password is answered at once and ends the run of its user.
TEST_F(Pop3ServerTest, RefusalsFromOneAddressWaitLongerAndLonger) {
  struct Try {
    std::string peer;
    std::string password;
    std::string reply;
    std::vector<long> pauses;
  } tries[] = {
      {"10.0.0.1", "wrong", "-ERR\r\n", {1}}, {"10.0.0.1", "guess", "-ERR\r\n", {2}},
      {"10.0.0.1", "other", "-ERR\r\n", {3}}, {"10.0.0.2", "wrong", "-ERR\r\n", {1}},
      {"10.0.0.1", "Secret", "+OK\r\n", {}},  {"10.0.0.1", "wrong", "-ERR\r\n", {1}},
  };
  for (const Try& t : tries) {
    {
      Pop3Client c(t.peer);
      c.Ask("USER bob");
      EXPECT_EQ(c.Ask("PASS " + t.password), t.reply) << t.peer << " " << t.password;
    }
    EXPECT_EQ(TakePauses(), t.pauses) << t.peer << " " << t.password;
  }
  // APOP refusals count the same.
  {
    Pop3Client c("10.0.0.1");
    EXPECT_EQ(c.Ask("APOP bob 0123456789abcdef0123456789abcdef"), "-ERR\r\n");
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(TakePauses(), std::vector<long>{2});
  }
  // While an address's delay runs (a guess elsewhere, say), even the right
  // password waits for its end before it is checked and answered.
  RelayRefusedLogins().Refuse("10.0.0.3", "bob", "guess");
  Pop3Client c("10.0.0.3");
  c.Ask("USER bob");
  EXPECT_EQ(c.Ask("PASS Secret"), "+OK\r\n");
  EXPECT_EQ(TakePauses(), std::vector<long>{1});
}

TEST_F(Pop3ServerTest, ApopAcceptsThePasswordAsStoredOrInOneCase) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {{"Secret", true}, {"secret", true}, {"SECRET", true}, {"SeCrEt", false}};
  for (const Case& k : cases) {
    Pop3Client c;
    const std::string& g = c.greeting();
    const size_t open = g.find('<');
    const std::string stamp = g.substr(open, g.find('>') - open + 1);
    const std::string reply = c.Ask("APOP bob " + Md5HexString(stamp + k.password));
    EXPECT_EQ(reply, k.ok ? "+OK\r\n" : "-ERR\r\n") << k.password;
    if (k.ok) {
      EXPECT_EQ(c.Ask("STAT").substr(0, 6), "+OK 3 ");
    }
  }
}

TEST_F(Pop3ServerTest, TextMessagesAsMail) {
  ASSERT_TRUE(StoreEMailDisplayName("bob", "+4477.sms@relay.test", "Mum"));
  struct Case {
    std::string file;
    std::string expected_tail;
  } cases[] = {
      {"[SMS]\r\nSender=+4477\r\nPhoneNumber=1\r\nData=plain\r\n[Other]\r\nData=no\r\n",
       "Subject: SMS text message\r\n\r\nplain"},
      // A text's line breaks are stored escaped; the mail has them as lines.
      {"[SMS]\r\nSender=+4477\r\nPhoneNumber=1\r\nData=a\\n.\\r\\nb\r\n",
       "Subject: SMS text message\r\n\r\na\r\n..\r\nb"},
      // UCS-2 "a\n.\nb": a line of one dot must not end the mail early.
      {"[SMS]\r\nSender=+4477\r\nPhoneNumber=1\r\nData=0061000A002E000A0062\r\ndcs=8\r\n"
       "binary=1\r\n",
       "Subject: SMS text message\r\n\r\na\r\n..\r\nb"},
      // Binary data of another coding stays binary.
      {"[SMS]\r\nSender=+4477\r\nPhoneNumber=1\r\nData=0102\r\ndcs=F5\r\nbinary=1\r\n",
       "Subject: SMS binary message\r\n\r\n0102"},
  };
  for (const Case& c : cases) {
    const std::string mail = FormatPop3TextMessage(ParsePop3TextMessage(c.file), "bob");
    EXPECT_TRUE(mail.ends_with(c.expected_tail)) << mail;
    EXPECT_NE(mail.find("From: +4477.sms@relay.test (Mum)\r\n"), std::string::npos) << mail;
  }
}

}  // namespace
}  // namespace gw
