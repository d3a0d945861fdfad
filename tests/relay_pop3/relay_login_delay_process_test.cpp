// Password guessing at a running plenko: POP3 log-ins (Python's poplib), SMTP
// AUTH LOGIN (Python's smtplib), the MM7 server's and the user pages' Basic
// log-ins (curl). Each refusal from a client address is answered a second
// later than the one before, so an address gets a few guesses in a few
// seconds, however many connections it opens; the right password is
// answered at once, and another address is not held back by the guesser.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/relay_accounts.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// The answers that came within a guesser's time.
struct Answers {
  int refused = -1;
  int accepted = -1;
};

class RelayLoginDelayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pop3_port_ = FreePort();
    web_port_ = FreePort();
    smtp_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(smtp_port_) +
                  "\r\nPOP3Port=" + std::to_string(pop3_port_) + "\r\nDomainName=relay.test\r\n");
    // bob/Secret: a gateway account with a mailbox; +4911111/Secret: a relay
    // user; mm7peer/Secret: an MM7 application.
    testing_support::AddMailAccounts(dir_.path(), "Secret");
    testing_support::AddVaspAccount(dir_.path(), "mm7peer", gw::accounts::vasp_account::kAllowMm7);
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rlogin" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_) && PortOpen(pop3_port_) && PortOpen(smtp_port_);
    }))
        << relay_->Output();
  }

  void TearDown() override {
    if (relay_ && relay_->Running()) {
      relay_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(relay_->WaitExit(&code, 60s));
    }
    if (HasFailure()) testing_support::PrintLogTail(dir_.file("PLENKODEBUG.LOG"));
  }

  // Runs login_guesser.py; mode "pop3" or "smtp" (target: the port) or
  // "curl" (target: a URL); parallel guessers side by side.
  static Answers Guess(const std::string& mode, const std::string& source,
                       const std::string& target, const std::string& user,
                       const std::string& password, double seconds, int parallel = 1) {
    const std::string out = RunCommand(
        "/usr/bin/python3 '" + std::string(GW_LOGIN_GUESSER) + "' " + mode + " " + source + " '" +
        target + "' '" + user + "' '" + password + "' " + std::to_string(seconds) + " " +
        std::to_string(parallel) + " 2>&1");
    Answers a;
    if (std::sscanf(out.c_str(), "refused=%d accepted=%d", &a.refused, &a.accepted) != 2) {
      ADD_FAILURE() << out;
    }
    return a;
  }

  // The guessing from one address, then the right password from it and
  // guesses from another address (same mode and target).
  void ExpectGuessingSlowed(const std::string& mode, const std::string& target,
                            const std::string& user, const std::string& guesser,
                            const std::string& other) {
    SCOPED_TRACE(mode + " " + target);
    // Without the delay, thousands of refusals came within three seconds.
    const Answers first = Guess(mode, guesser, target, user, "wrong#", 3);
    EXPECT_GE(first.refused, 1);
    EXPECT_LE(first.refused, 10);
    EXPECT_EQ(first.accepted, 0);
    // The guesser's next refusal waits two seconds or more.
    const Answers again = Guess(mode, guesser, target, user, "guess#", 1.5);
    EXPECT_EQ(again.refused, 0);
    // Another address starts at one second.
    const Answers beside = Guess(mode, other, target, user, "wrong#", 5);
    EXPECT_GE(beside.refused, 1);
    // The right password from the guessing address is answered at once.
    const Answers right = Guess(mode, guesser, target, user, "Secret", 2);
    EXPECT_GE(right.accepted, 1);
    EXPECT_EQ(right.refused, 0);
  }

  platform::TempDir dir_;
  std::unique_ptr<ProgramProcess> relay_;
  uint16_t pop3_port_ = 0;
  uint16_t web_port_ = 0;
  uint16_t smtp_port_ = 0;
};

TEST_F(RelayLoginDelayProcessTest, Pop3GuessesAreSlowedPerAddress) {
  ExpectGuessingSlowed("pop3", std::to_string(pop3_port_), "bob", "127.0.0.1", "127.0.0.2");
}

// An SMTP session answers its own refusals after 5, 10, 15... seconds; a
// guesser opening many sessions side by side, each for one guess, is held to
// the address's run of refusals: the refusal numbered n waits n seconds, so
// ten seconds give fewer than ten, not one per session every five seconds.
TEST_F(RelayLoginDelayProcessTest, SmtpGuessesAreSlowedPerAddressAcrossSessions) {
  const std::string port = std::to_string(smtp_port_);
  const Answers first = Guess("smtp", "127.0.0.1", port, "bob", "wrong#", 10, 24);
  EXPECT_GE(first.refused, 1);
  EXPECT_LE(first.refused, 10);
  EXPECT_EQ(first.accepted, 0);
  // A new session of the guesser waits for the address's count: its guess,
  // the refusal numbered one more, is answered only that many seconds on.
  const Answers again =
      Guess("smtp", "127.0.0.1", port, "bob", "guess#", std::max(first.refused, 1));
  EXPECT_EQ(again.refused, 0);
  // Another address waits only its session's 5 seconds.
  const Answers beside = Guess("smtp", "127.0.0.2", port, "bob", "wrong#", 8);
  EXPECT_GE(beside.refused, 1);
  // The right password from the guessing address is answered at once.
  const Answers right = Guess("smtp", "127.0.0.1", port, "bob", "Secret", 3);
  EXPECT_GE(right.accepted, 1);
  EXPECT_EQ(right.refused, 0);
}

TEST_F(RelayLoginDelayProcessTest, WebLogInGuessesAreSlowedPerAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(web_port_);
  ExpectGuessingSlowed("curl", base + "/mm7", "mm7peer", "127.0.0.1", "127.0.0.2");
  ExpectGuessingSlowed("curl", base + "/USER", "+4911111", "127.0.0.3", "127.0.0.4");
  // A request without credentials is asked for them at once, and counts
  // for nothing.
  const std::string asked = testing_support::Curl(
      "-s -o /dev/null -w '%{http_code}' --interface 127.0.0.5 --max-time 1 " + base + "/USER");
  EXPECT_EQ(asked, "401");
}

// A phone's kept-alive connection (HTTP/1.1) posts an m-send-req with a
// wrong password in its path, then the same with the right one: the first is
// told "sending address unresolved" after the delay, as a kept-alive answer,
// and the connection goes on to the second, which is taken.
TEST_F(RelayLoginDelayProcessTest, Mm1WrongPasswordIsAnsweredAndTheConnectionGoesOn) {
  WriteFile(dir_.file("keep.py"),
            "import socket, time\n"
            "PDU = (bytes([0x8C, 0x80, 0x98]) + b't1\\0' + bytes([0x8D, 0x92, 0x97]) +\n"
            "       b'+4922222/TYPE=PLMN\\0' + bytes([0x84, 0xA3, 0x01, 0x01, 0x03, 0x83]) + "
            "b'hi!')\n"
            "def post(password):\n"
            "    return ('POST /+4911111=%s HTTP/1.1\\r\\nHost: x\\r\\n'\n"
            "            'Content-Type: application/vnd.wap.mms-message\\r\\n'\n"
            "            'Content-Length: %d\\r\\n\\r\\n' % (password, len(PDU))).encode() + "
            "PDU\n"
            "s = socket.create_connection(('127.0.0.1', " +
                std::to_string(web_port_) +
                "), 30, source_address=('127.0.0.6', 0))\n"
                "f = s.makefile('rb')\n"
                "for password in ['guess', 'Secret']:\n"
                "    s.sendall(post(password))\n"
                "    top = f.readline().decode().strip()\n"
                "    length, keep = 0, ''\n"
                "    while True:\n"
                "        line = f.readline().decode().strip()\n"
                "        if not line: break\n"
                "        name, _, value = line.partition(': ')\n"
                "        if name == 'Content-Length': length = int(value)\n"
                "        if name == 'Connection': keep = value\n"
                "    conf = f.read(length)\n"
                "    print(top, keep, '%02X' % conf[conf.find(b'\\0') + 4])\n");
  const std::string said = RunCommand("/usr/bin/python3 " + dir_.file("keep.py") + " 2>&1");
  EXPECT_EQ(said,
            "HTTP/1.1 200 OK Keep-Alive C1\n"
            "HTTP/1.1 200 OK Keep-Alive 80\n");
}

}  // namespace
