#include "relay/external/smtp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/base64.h"
#include "core/http_server.h"
#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/external/mail_test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kRelayIni =
    "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
    "SMSDomainNameAlias1=sms.test\r\n";

class SmtpServerTest : public testing_support::RelayMailTest {
 protected:
  void SetUp() override {
    RelayMailTest::SetUp();
    RelayRefusedLogins().Clear();
    SetIni("", kRelayIni);
    testing_support::AddMailAccount("bob", "Secret", true);
    testing_support::AddMailAccount("carol", "pw", false);
    AddRelayUser("+4912345", "alice");
  }

  static void AddRelayUser(const std::string& phone, const std::string& alias) {
    std::array<unsigned char, RELAY_USER_RECORD_SIZE + 64> r{};
    accounts::SetTextField(r.data(), accounts::relay_user::kPhoneNumber, phone);
    accounts::SetTextField(r.data(), accounts::relay_user::kAlias, alias);
    ASSERT_NE(PlenkoAddUser(r.data()), 0);
    ASSERT_NE(PlenkoAddAlias(alias.c_str(), phone.c_str()), 0);
  }

  struct Step {
    std::string line;
    std::string reply;  // expected reply, or its beginning when it ends in '*'
  };
  // The reply to a line, as the connection gets it: a log-in while the
  // client's delay runs is checked after the delay, and the client waits for
  // a reply put off before its next line (the test's clock runs on by both).
  std::string Answer(SmtpSession& session, const std::string& line) {
    std::string reply = session.HandleLine(line);
    while (session.login_wait().count() > 0) {
      clock_.Advance(session.login_wait());
      reply = session.ResumeLogin();
    }
    clock_.Advance(session.login_delay());
    return reply;
  }
  void Run(SmtpSession& session, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      const std::string reply = Answer(session, s.line);
      if (!s.reply.empty() && s.reply.back() == '*') {
        EXPECT_EQ(reply.substr(0, s.reply.size() - 1), s.reply.substr(0, s.reply.size() - 1))
            << s.line;
      } else {
        EXPECT_EQ(reply, s.reply) << s.line;
      }
    }
  }
  static std::string B64(const std::string& text) { return EncodeBase64String(text); }

  platform::FakeClock clock_{platform::Now()};
  platform::ScopedClock scoped_clock_{&clock_};
};

TEST_F(SmtpServerTest, CommandsWithoutLogin) {
  SmtpSession s("10.1.2.3", Path("IN/"));
  EXPECT_EQ(s.Start(), "220 SMTP Ready");
  Run(s, {
             {"EHLO client.example", "250-Ok\r\n250-AUTH LOGIN\r\n250 HELP"},
             {"HELO client.example", "250 Ok"},
             {"AUTH PLAIN AGJvYgBTZWNyZXQ=", "504 Unrecognised authentication type"},
             {"DATA", "503 Invalid sequence, no recipients (RCPT TO) specified"},
             {"VRFY bob", "252 Argument not checked"},
             {"help", "250 Help?!?! You're asking the wrong guy."},
             {"NOOP", "250 Ok, thanks for wasting my time."},
             {"XYZZY", "500 Unknown command"},
             {"MAIL FROM:<someone@outside.example>", "250 Ok"},
             // Not local, not relayable without a login.
             {"RCPT TO:<friend@elsewhere.example>", "550 Recipient unknown or not local"},
             {"RCPT TO:<nobody@relay.test>", "550 Recipient unknown or not local"},
             // A relay user by alias, a gateway mailbox, a system user.
             {"RCPT TO:<alice@relay.test>", "250 Ok"},
             {"RCPT TO:<Bob@RELAY.TEST>", "250 Ok"},
             {"RCPT TO:<system-user@mms.relay.test>", "250 Ok"},
             // A gateway account without the SMTP right is no mailbox.
             {"RCPT TO:<carol@relay.test>", "550 Recipient unknown or not local"},
             // A number is only taken from a logged-in client.
             {"RCPT TO:<4477.sms@relay.test>", "550 Recipient unknown or not local"},
         });
  ASSERT_EQ(s.recipients().size(), 3u);
  EXPECT_EQ(s.recipients()[0].rfind("+4912345", 0), 0u) << s.recipients()[0];
  EXPECT_EQ(s.recipients()[1], "LOCALEMAIL:Bob");
  EXPECT_EQ(s.recipients()[2].rfind("system-user", 0), 0u);
  Run(s, {{"RSET", "250 Ok"}, {"QUIT", "221 Goodbye"}});
  EXPECT_TRUE(s.recipients().empty());
  EXPECT_EQ(s.expect(), SmtpSession::Expect::kClosed);
}

TEST_F(SmtpServerTest, LoginDelaysGrowAndSuccessResetsThem) {
  SmtpSession s("127.0.0.1", Path("IN/"));
  s.Start();
  std::vector<long> delays;
  for (const char* password : {"wrong", "bad", "nope"}) {
    EXPECT_EQ(Answer(s, "AUTH LOGIN"), "334 " + B64("Username:"));
    EXPECT_EQ(Answer(s, B64("bob")), "334 " + B64("Password:"));
    EXPECT_EQ(Answer(s, B64(password)), "535 Authentication Failed");
    delays.push_back(static_cast<long>(s.login_delay().count()));
  }
  EXPECT_EQ(delays, (std::vector<long>{5000, 10000, 15000}));
  EXPECT_EQ(RelayRefusedLogins().Count("127.0.0.1"), 3u);
  // The user name may come with the command; passwords ignore case.
  EXPECT_EQ(Answer(s, "AUTH LOGIN " + B64("bob")), "334 " + B64("Password:"));
  EXPECT_EQ(Answer(s, B64("SECRET")), "235 Ok");
  EXPECT_EQ(s.login_delay().count(), 0);
  EXPECT_EQ(s.user(), "bob");
  // Refusals that all named bob end with his log-in.
  EXPECT_EQ(RelayRefusedLogins().Count("127.0.0.1"), 0u);
  EXPECT_EQ(Answer(s, "AUTH LOGIN " + B64("bob")), "334 " + B64("Password:"));
  EXPECT_EQ(Answer(s, B64("x")), "535 Authentication Failed");
  EXPECT_EQ(s.login_delay().count(), 5000);
  EXPECT_FALSE(s.authenticated());
}

// A guesser opening a new session for each guess: the account's refusals
// from the address, in every session and on the relay's other log-ins, set
// the delay once it outgrows the session's own; another account of the
// address is not held by them until the address guesses across accounts;
// another address starts afresh.
TEST_F(SmtpServerTest, LoginDelaysFollowTheAddressAcrossSessions) {
  auto guess = [&](const char* peer, const char* user, const std::string& password) {
    SmtpSession s(peer, Path("IN/"));
    s.Start();
    Answer(s, "AUTH LOGIN " + B64(user));
    EXPECT_EQ(Answer(s, B64(password)), "535 Authentication Failed");
    return static_cast<long>(s.login_delay().count());
  };
  std::vector<long> delays;
  for (int i = 0; i < 7; ++i)
    delays.push_back(guess("10.1.1.1", "bob", "guess" + std::to_string(i)));
  EXPECT_EQ(delays, (std::vector<long>{5000, 5000, 5000, 5000, 5000, 6000, 7000}));
  RelayRefusedLogins().Refuse("10.1.1.1", "bob", "guess7");  // a POP3 guess, say
  EXPECT_EQ(guess("10.1.1.1", "BOB", "guess8"), 9000);
  EXPECT_EQ(guess("10.1.1.1", "carol", "guess8"), 5000);
  // A third account guessed at with the same password: the address's
  // refusals count, whichever it names.
  EXPECT_EQ(guess("10.1.1.1", "nobody", "guess8"), 11000);
  EXPECT_EQ(guess("10.2.2.2", "bob", "guess8"), 5000);
  // A right password is answered once that delay is over; the guesser's
  // run goes on without bob's refusals.
  SmtpSession s("10.1.1.1", Path("IN/"));
  s.Start();
  Answer(s, "AUTH LOGIN " + B64("bob"));
  EXPECT_EQ(Answer(s, B64("Secret")), "235 Ok");
  EXPECT_EQ(s.login_delay().count(), 0);
  EXPECT_EQ(RelayRefusedLogins().Count("10.1.1.1"), 2u);
}

TEST_F(SmtpServerTest, VaspLogins) {
  namespace v = accounts::vasp_account;
  auto add_vasp = [](const std::string& name, const std::string& password,
                     const std::string& addresses) {
    std::array<unsigned char, VASP_ACCOUNT_RECORD_SIZE + 64> r{};
    accounts::SetTextField(r.data(), v::kName, name);
    accounts::SetTextField(r.data(), v::kPassword, password);
    accounts::SetTextField(r.data(), v::kSenderAddress, "+4900");
    accounts::SetTextField(r.data(), v::kIpRestrictions, addresses);
    r[v::kAllowMm4.offset] = 1;
    ASSERT_NE(VASPAddUser(r.data()), 0);
  };
  add_vasp("partner", "pw", "10.*.*.*");
  add_vasp("10.9.9.9", "", "");
  struct Case {
    std::string peer;
    std::string password;
    std::string reply;
  } cases[] = {
      {"10.1.2.3", "PW", "235 Ok"},
      {"127.0.0.1", "pw", "535 Authentication Failed"},
      {"10.1.2.3", "other", "535 Authentication Failed"},
  };
  for (const Case& c : cases) {
    SmtpSession s(c.peer, Path("IN/"));
    s.Start();
    Answer(s, "AUTH LOGIN " + B64("partner"));
    EXPECT_EQ(Answer(s, B64(c.password)), c.reply) << c.peer;
    if (c.reply[0] == '2') {
      EXPECT_EQ(s.user(), "VASP:partner");
      EXPECT_EQ(s.submitter(), "+4900");
      // An account that may override its sender takes MAIL FROM's address.
      Answer(s, "MAIL FROM:<x@y.example>");
      EXPECT_EQ(s.submitter(), "x@y.example");
    }
  }
  // A VASP named by its address and without a password is in from the start.
  SmtpSession by_address("10.9.9.9", Path("IN/"));
  by_address.Start();
  EXPECT_TRUE(by_address.authenticated());
  EXPECT_EQ(by_address.user(), "VASP:10.9.9.9");
}

TEST_F(SmtpServerTest, RecipientClassesOfALoggedInAccount) {
  SmtpSession s("127.0.0.1", Path("IN/"));
  s.Start();
  Run(s, {
             {"AUTH LOGIN " + B64("bob"), "334*"},
             {B64("Secret"), "235 Ok"},
             {"MAIL FROM:<bob@relay.test>", "250 Ok"},
             {"RCPT TO:<friend@elsewhere.example>", "250 Ok"},
             {"RCPT TO:<447700900123.sms@relay.test>", "250 Ok"},
             {"RCPT TO:<447700900124@sms.test>", "250 Ok"},
             {"RCPT TO:<447700900125.wappush@relay.test>", "250 Ok"},
         });
  EXPECT_EQ(s.recipients(),
            (std::vector<std::string>{"REMOTEEMAIL:friend@elsewhere.example", "SMS:447700900123",
                                      "SMS:447700900124", "WAPP:447700900125"}));
}

TEST_F(SmtpServerTest, TextOnlyAccountsSendTextToNumbersOnly) {
  void* h = nullptr;
  ASSERT_NE(SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE), 0);
  SmsAccountRecord r{};
  std::snprintf(r.name, sizeof r.name, "dave");
  std::snprintf(r.password, sizeof r.password, "pw");
  r.EnableSmtpLogin = 1;
  r.web_menu_option = 0xB1;  // text only
  EXPECT_NE(SMSAddUser(h, &r), 0);
  SMSCloseUserFile(h);
  SmtpSession s("127.0.0.1", Path("IN/"));
  s.Start();
  Run(s, {
             {"AUTH LOGIN " + B64("dave"), "334*"},
             {B64("pw"), "235 Ok"},
             {"RCPT TO:<alice@relay.test>", "250 Ok"},
             {"RCPT TO:<4477.wappush@relay.test>", "250 Ok"},
             {"RCPT TO:<bob@relay.test>", "250 Ok"},
             {"RCPT TO:<friend@elsewhere.example>", "250 Ok"},
         });
  EXPECT_TRUE(s.text_only());
  EXPECT_EQ(s.recipients(), (std::vector<std::string>{"SMS:+4912345", "SMS:4477", "LOCALEMAIL:bob",
                                                      "REMOTEEMAIL:friend@elsewhere.example"}));
}

TEST_F(SmtpServerTest, RequiredLoginStillAdmitsGatewayMailboxes) {
  Relay().settings.smtp_require_auth = true;
  SmtpSession s("10.1.2.3", Path("IN/"));
  s.Start();
  Run(s, {
             {"MAIL FROM:<x@outside.example>", "250 Ok"},
             {"RCPT TO:<alice@relay.test>", "550 Sender not authorised, authentication required"},
             {"RCPT TO:<bob@relay.test>", "250 Ok"},
         });
  EXPECT_EQ(s.recipients(), (std::vector<std::string>{"LOCALEMAIL:bob"}));
}

TEST_F(SmtpServerTest, TrustedClientsAndSendersNeedNoLogin) {
  Relay().settings.smtp_ip_address_list = {"10.1.*.*"};
  SmtpSession trusted("10.1.2.3", Path("IN/"));
  trusted.Start();
  Run(trusted, {{"RCPT TO:<+4477009001@relay.test>", "250 Ok"}});
  EXPECT_TRUE(trusted.authenticated());

  Relay().settings.smtp_ip_address_list.clear();
  SetIni("", std::string(kRelayIni) + "[AuthEMailSMS]\r\nUser1=*@partner.example, +4400\r\n");
  SmtpSession by_sender("10.9.9.9", Path("IN/"));
  by_sender.Start();
  Run(by_sender,
      {{"MAIL FROM:<news@partner.example>", "250 Ok"}, {"RCPT TO:<4477@relay.test>", "250 Ok"}});
  // Mail from an [AuthEMailSMS] sender goes out as text, under its override.
  EXPECT_EQ(by_sender.recipients(), (std::vector<std::string>{"SMS:4477"}));
  EXPECT_EQ(by_sender.sender_override(), "+4400");
  Run(by_sender, {{"RSET", "250 Ok"}});
  EXPECT_FALSE(by_sender.authenticated());
  EXPECT_TRUE(by_sender.sender_override().empty());
}

TEST_F(SmtpServerTest, DistributionListsStayInsideTheAccountsDirectory) {
  platform::EnsureDirectory(Path("DLists/bob"));
  WriteFile(Path("DLists/bob/friends.TXT"), "+4477001 Ann\r\n4477-002\r\n\r\n4477003 x\r\n");
  WriteFile(Path("DLists/secret.TXT"), "+4499\r\n");
  SmtpSession s("127.0.0.1", Path("IN/"));
  s.Start();
  Run(s, {
             {"AUTH LOGIN " + B64("bob"), "334*"},
             {B64("Secret"), "235 Ok"},
             {"RCPT TO:<friends>", "250 Ok.  Distribution list friends expanded to 3 entries"},
             {"RCPT TO:<../secret>", "550 Recipient unknown or not local"},
         });
  EXPECT_EQ(s.recipients(), (std::vector<std::string>{"+4477001", "4477002", "4477003"}));
}

TEST_F(SmtpServerTest, HostileCommandLinesGetCodedReplies) {
  const std::vector<std::string> fragments = {
      "RCPT TO:<",
      "RCPT TO:",
      "MAIL FROM:",
      "AUTH LOGIN ",
      "AUTH",
      "DATA",
      "RSET",
      "EHLO",
      "<>",
      "@",
      "@@",
      ".sms",
      "/TYPE=WAPP",
      "../",
      "%",
      std::string(3000, 'a'),
      "=?",
      "\xFF",
      std::string("\0", 1),
      "relay.test",
      "+",
      "alice",
      "bob@relay.test",
      "friends",
      " ",
  };
  uint32_t rng_state = 777;
  auto next = [&rng_state] {
    rng_state = rng_state * 1103515245u + 12345u;
    return (rng_state >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 20; ++round) {
    SmtpSession s("10.1.2.3", Path("IN/"));
    s.Start();
    for (int i = 0; i < 100; ++i) {
      std::string line;
      const int n = 1 + static_cast<int>(next() % 5);
      for (int k = 0; k < n; ++k) line += fragments[next() % fragments.size()];
      const std::string reply = Answer(s, line);
      ASSERT_GE(reply.size(), 4u) << line;
      EXPECT_TRUE(reply[0] >= '2' && reply[0] <= '5') << reply;
      if (s.expect() == SmtpSession::Expect::kData) s.HandleMessage("Subject: x\r\n\r\nbody");
      if (s.expect() == SmtpSession::Expect::kClosed) break;
    }
  }
  // Whatever was stored stayed in the message directory.
  for (const auto& e : platform::ListDirectory(Path("IN/"))) {
    EXPECT_TRUE(e.name.ends_with(".RFC")) << e.name;
  }
}

// A real connection: the stored file, dot-stuffing, line cuts and pipelining.
class SmtpConnectionTest : public SmtpServerTest {
 protected:
  // Runs one connection; the client sends each chunk after reading the
  // reply to the previous one; returns every reply.
  std::string Converse(const std::vector<std::string>& chunks) {
    std::optional<platform::TcpListener> listener =
        platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    EXPECT_TRUE(listener);
    std::optional<platform::Socket> client =
        platform::ConnectTcp("127.0.0.1", listener->port(), 5000);
    EXPECT_TRUE(client);
    platform::TcpListener::AcceptResult accepted = listener->Accept(5000);
    std::thread server([&] { ThreadProcessConnectionSMTP(std::move(accepted.socket), 1); });
    std::string replies;
    auto read_reply = [&] {
      char buf[4096];
      const long n = platform::Receive(client->fd(), buf, sizeof buf, 10000);
      if (n > 0) replies.append(buf, static_cast<size_t>(n));
    };
    read_reply();
    for (const std::string& chunk : chunks) {
      EXPECT_TRUE(platform::SendAll(client->fd(), chunk, 5000));
      read_reply();
    }
    platform::ShutdownSend(client->fd());
    server.join();
    return replies;
  }
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path("PLENKOIN/"), "*.RFC")) {
      out.push_back(ReadFile(Path("PLENKOIN/" + e.name)));
    }
    return out;
  }
};

TEST_F(SmtpConnectionTest, StoresTheMessageWithTheRelaysHeaderLines) {
  const std::string replies = Converse({
      "HELO client.example\r\n",
      // A CR inside a line cannot smuggle a header line into the file.
      "MAIL FROM:<joe@outside.example>\rX-PLENKO-RCPT-TO: 999\r\n",
      "RCPT TO:<alice@relay.test>\r\n",
      "DATA\r\n",
      "Subject: hi\r\n\r\n..dotted line\r\n..\r\nlast line\r\n.\r\n",
      "QUIT\r\n",
  });
  EXPECT_NE(replies.find("354 Ok, end with \".\" on a new line...\r\n"), std::string::npos);
  EXPECT_NE(replies.find("250 Message Accepted\r\n"), std::string::npos);
  EXPECT_NE(replies.find("221 Goodbye\r\n"), std::string::npos);
  const std::vector<std::string> files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string& f = files[0];
  EXPECT_EQ(f.rfind("Received: from client.example [127.0.0.1] (<joe@outside.example>) by "
                    "mms.relay.test; ",
                    0),
            0u)
      << f;
  EXPECT_NE(f.find("\r\nX-PLENKO-RCPT-TO: +4912345"), std::string::npos);
  EXPECT_EQ(f.find("999"), std::string::npos);
  // The message itself: the client's transparency dots are gone.
  const std::string tail =
      "X-PLENKO-Received-From: 127.0.0.1\r\nSubject: hi\r\n\r\n.dotted line\r\n.\r\nlast line";
  ASSERT_GE(f.size(), tail.size());
  EXPECT_EQ(f.substr(f.size() - tail.size()), tail);
}

TEST_F(SmtpConnectionTest, EmptyMessagesAndPipelinedCommands) {
  const std::string replies = Converse({
      // Two commands in one packet: only the first is answered.
      "NOOP\r\nVRFY x\r\n",
      "RCPT TO:<bob@relay.test>\r\n",
      "DATA\r\n",
      ".\r\n",
      "QUIT\r\n",
  });
  EXPECT_NE(replies.find("250 Ok, thanks for wasting my time."), std::string::npos);
  EXPECT_EQ(replies.find("252"), std::string::npos);
  EXPECT_NE(replies.find("250 Message Accepted"), std::string::npos);
  const std::vector<std::string> files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("X-PLENKO-Received-From: 127.0.0.1\r\n")) << files[0];
}

TEST_F(SmtpConnectionTest, OversizedMessagesAreRefusedNotCut) {
  ConfigureRelayDebugLog(true, dir_.path(), 0);
  std::string big = "Subject: big\r\n\r\n";
  const std::string line(998, 'x');
  while (big.size() <= kMessageKeptMax) big += line + "\r\n";
  const std::string replies = Converse({
      "RCPT TO:<bob@relay.test>\r\n",
      "DATA\r\n",
      big + ".\r\n",
      "NOOP\r\n",
  });
  ConfigureRelayDebugLog(false, "", 0);
  CloseDebugLogRelay();
  EXPECT_NE(replies.find("552 "), std::string::npos) << replies.substr(0, 400);
  // The dialogue stays in step after the refusal.
  EXPECT_NE(replies.find("250 Ok, thanks"), std::string::npos);
  EXPECT_TRUE(StoredFiles().empty());
  // The log tells what was kept of it: up to the limit, not all that came.
  const std::string log = ReadFile(Path("PLENKODEBUG.LOG"));
  const std::string said = "Message received ";
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const unsigned long kept = std::stoul(log.substr(at + said.size()));
  EXPECT_LE(kept, kMessageKeptMax);
  EXPECT_GT(kept, kMessageKeptMax - 16384);
}

TEST_F(SmtpConnectionTest, ControlHeadersOfTheMessageAreNotStored) {
  // An anonymous client names a local recipient and writes the relay's own
  // control lines into its message.
  const std::string replies = Converse({
      "MAIL FROM:<joe@outside.example>\r\n",
      "RCPT TO:<alice@relay.test>\r\n",
      "DATA\r\n",
      "x-plenko-rcpt-to: REMOTEEMAIL:victim@elsewhere.example,\r\n"
      "\tREMOTEEMAIL:second@elsewhere.example\r\n"
      // A dot before a line is the client's transparency dot, not part of it.
      ".X-PLENKO-RCPT-TO: REMOTEEMAIL:third@elsewhere.example\r\n"
      ".X-PLENKO-Auth-User: bob\r\n"
      "X-PLENKO-Auth-User: bob\r\n"
      // Two dots: the message's line begins with one, and is no control line.
      "..X-PLENKO-RCPT-TO: kept\r\n"
      "Subject: hi\r\n\r\nX-PLENKO-RCPT-TO: body text\r\n.\r\n",
      "QUIT\r\n",
  });
  EXPECT_NE(replies.find("250 Message Accepted"), std::string::npos) << replies;
  const std::vector<std::string> files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find("elsewhere"), std::string::npos) << files[0];
  EXPECT_EQ(files[0].find("Auth-User"), std::string::npos) << files[0];
  EXPECT_TRUE(
      files[0].ends_with("X-PLENKO-Received-From: 127.0.0.1\r\n.X-PLENKO-RCPT-TO: kept\r\n"
                         "Subject: hi\r\n\r\nX-PLENKO-RCPT-TO: body text"))
      << files[0];
}

// A whole message held on disk waits for its turn at the gate for finished
// bodies without a worker: with the gate full and one worker, a second
// session is greeted and its small message (in memory, no turn needed) is
// stored while the large one waits; a session that goes while it waits gives
// its place up; once the gate has room the waiting message is stored.
TEST_F(SmtpConnectionTest, AWholeMessageWaitsForItsTurnAtTheGateWithoutAWorker) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  ASSERT_TRUE(listener);
  ConnectionServerSettings settings =
      SessionServerSettings("SmtpGateTest", 8, 0, kSmtpCommandSeconds);
  settings.max_workers = 1;
  std::atomic<bool> stop{false};
  ConnectionServerHost host;
  host.stop = &stop;
  BodyGate::Ticket full = ProcessBodyGate().Enter(kFinishedBodyBytes);
  std::thread server([&] { ServeConnections(*listener, settings, host, NewSmtpConnection); });
  struct Ends {
    std::function<void()> end;
    ~Ends() { end(); }
  } ends{[&] {
    full.Release();
    stop = true;
    server.join();
  }};

  auto open = [&] {
    std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", listener->port(), 5000);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : platform::Socket();
  };
  // The reply to what was sent (a greeting when nothing is); "" when none
  // came within ten seconds.
  auto say = [](const platform::Socket& s, const std::string& text) {
    if (!text.empty() && !platform::SendAll(s.fd(), text, 5000)) return std::string();
    char buf[512];
    const long n = platform::Receive(s.fd(), buf, sizeof buf, 10000);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::string large = "Subject: large\r\n\r\n";
  while (large.size() < 3 * kBodyMemoryBytes) large += std::string(998, 'x') + "\r\n";
  auto send_large = [&](const platform::Socket& s) {
    EXPECT_EQ(say(s, "").substr(0, 3), "220");
    EXPECT_EQ(say(s, "RCPT TO:<bob@relay.test>\r\n"), "250 Ok\r\n");
    EXPECT_EQ(say(s, "DATA\r\n").substr(0, 3), "354");
    EXPECT_TRUE(platform::SendAll(s.fd(), large + ".\r\n", 5000));
  };

  platform::Socket waiting = open();
  send_large(waiting);
  ASSERT_TRUE(::testing_support::WaitFor([] { return ProcessBodyGate().waiting() == 1; }));
  platform::Socket gone = open();
  send_large(gone);
  ASSERT_TRUE(::testing_support::WaitFor([] { return ProcessBodyGate().waiting() == 2; }));

  platform::Socket small = open();
  EXPECT_EQ(say(small, "").substr(0, 3), "220");
  EXPECT_EQ(say(small, "RCPT TO:<bob@relay.test>\r\n"), "250 Ok\r\n");
  EXPECT_EQ(say(small, "DATA\r\n").substr(0, 3), "354");
  EXPECT_EQ(say(small, "Subject: small\r\n\r\nhi\r\n.\r\n"), "250 Message Accepted\r\n");
  EXPECT_EQ(StoredFiles().size(), 1u);

  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  gone.Close();
  EXPECT_TRUE(::testing_support::WaitFor([] { return ProcessBodyGate().waiting() == 1; }));

  full.Release();
  EXPECT_EQ(say(waiting, ""), "250 Message Accepted\r\n");
  EXPECT_EQ(say(waiting, "QUIT\r\n"), "221 Goodbye\r\n");
  EXPECT_EQ(StoredFiles().size(), 2u);
  EXPECT_TRUE(::testing_support::WaitFor([] { return ProcessBodyGate().held() == 0; }));
}

TEST(SmtpReaders, StripRelayControlHeaders) {
  struct Case {
    std::string message;
    std::string stored;
  } cases[] = {
      {"X-PLENKO-RCPT-TO: a\r\nSubject: s\r\n\r\nbody", "Subject: s\r\n\r\nbody"},
      // Continuation lines go with their line, also with bare LF line ends.
      {"X-Plenko-Sender-Override: a,\n b\n\tc\nTo: d\n\nX-PLENKO-x: body",
       "To: d\n\nX-PLENKO-x: body"},
      {"X-PLENKOSMTP-RCPT-TO: a", ""},
      // Folded lines of other headers stay; leading ones would continue the
      // relay's own last line.
      {" REMOTEEMAIL:v@x\r\nTo: a,\r\n b\r\n\r\n", "To: a,\r\n b\r\n\r\n"},
      // A lone CR cannot start a line of its own.
      {"Subject: a\rX-PLENKO-RCPT-TO: v\r\n\r\nb\rc", "Subject: a X-PLENKO-RCPT-TO: v\r\n\r\nb\rc"},
      {"\r\n..dots stay\r\n", "\r\n..dots stay\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripRelayControlHeaders(c.message), c.stored) << c.message;
}

TEST(SmtpReaders, EndMarkerForms) {
  struct Case {
    std::string text;
    size_t at;
  } cases[] = {
      {"a\r\nb\r\n.\r\n", 4},
      {"a\nb\n.\n", 3},
      {".\r\n", 0},
      {"a\r\n..\r\nb", std::string::npos},
      {"a\r\n.b\r\n", std::string::npos},
  };
  for (const Case& c : cases) EXPECT_EQ(FindMessageEndMarker(c.text, 0), c.at) << c.text;
}

TEST(SmtpReaders, CutAtControlChar) {
  std::string text = "MAIL FROM:<a@b>\rRCPT";
  CutAtControlChar(text);
  EXPECT_EQ(text, "MAIL FROM:<a@b>");
}

}  // namespace
}  // namespace gw
