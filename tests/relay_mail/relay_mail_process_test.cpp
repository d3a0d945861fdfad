// The relay program started as a real process, its mail road against mail
// programs nobody here wrote:
// - a client on a plain socket sends the relay's control lines behind
//   transparency dots in a mail for a local mailbox; nothing leaves for the
//   outside mail host, no SMS is queued, and Python's poplib gets the
//   mailbox copy back line for line;
// - a mail that cannot become an MMS, whose MMS the relay refuses, or whose
//   SMS the sender's credit does not pay for when it is sent, earns its
//   envelope sender a delivery status notification, which Python's email
//   parser reads (the mails for the phones sent by Python's smtplib);
// - a mail for a phone whose subject is encoded words of 16-bit units
//   becomes a stored message whose subject tshark's MMS dissector reads
//   whole.
// The outside mail host (the relay's RelayHost) is smtp_recorder.py; the
// clients are mail_peers.py.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"
#include "tests/support/tshark.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The "key=value" lines a peer command printed; repeated keys are joined by
// newlines.
std::map<std::string, std::string> Peer(const std::string& args) {
  std::map<std::string, std::string> out;
  const std::string text =
      RunCommand("python3 '" + std::string(GW_MAIL_PEERS) + "' " + args + " 2>&1");
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    const size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? "output" : line.substr(0, eq);
    std::string& value = out[key];
    if (!value.empty()) value += "\n";
    value += eq == std::string::npos ? line : line.substr(eq + 1);
  }
  return out;
}

class RelayMailProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mail_host_.port(), 0) << "smtp_recorder.py did not start";
    smtp_port_ = FreePort();
    pop3_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(FreePort()) + "\r\nSMTPPort=" +
                  std::to_string(smtp_port_) + "\r\nPOP3Port=" + std::to_string(pop3_port_) +
                  "\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
                  "RelayHost=127.0.0.1:" +
                  std::to_string(mail_host_.port()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    testing_support::AddMailAccounts(dir_.path(), "");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rmail" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp_port_) && PortOpen(pop3_port_); }))
        << relay_->Output();
  }
  void TearDown() override {
    testing_support::ExpectStopsCleanly(*relay_);
  }

  // One anonymous SMTP session on a plain socket; data is sent as it stands.
  std::map<std::string, std::string> SendRaw(const std::string& from, const std::string& to,
                                             const std::string& data) {
    const std::string file = dir_.file("message.eml");
    WriteFile(file, data);
    return Peer("raw " + std::to_string(smtp_port_) + " '" + from + "' '" + to + "' '" + file +
                "'");
  }

  size_t Files(const std::string& dir, const char* pattern) {
    return platform::ListDirectory(dir_.file(dir), pattern).size();
  }

  // Lines added to the end of PLENKO.INI, which the relay reads as it goes.
  void AddSettings(const std::string& lines) {
    WriteFile(dir_.file("PLENKO.INI"), ReadFile(dir_.file("PLENKO.INI")) + lines);
  }

  // Mails length letters for the phone to as bob (smtplib) and waits for the
  // delivery status notification to reach the outside mail host: its
  // fields as mail_peers.py dsn reads them.
  std::map<std::string, std::string> MailAndAwaitNotice(const std::string& to, int length) {
    const auto sent = Peer("submit " + std::to_string(smtp_port_) + " '" + to + "' " +
                           std::to_string(length));
    EXPECT_EQ(sent.count("refused") ? sent.at("refused") : "", "{}")
        << (sent.count("output") ? sent.at("output") : "") << relay_->Output();
    EXPECT_TRUE(WaitFor([&] { return mail_host_.Log().find("\"data\"") != std::string::npos; },
                        std::chrono::seconds(60)))
        << relay_->Output();
    return Peer("dsn '" + mail_host_.log_path() + "'");
  }

  // Mails data from joe to bob's mailbox over a raw session and waits for
  // the inbound worker to file it there; filed is the path of bob's copy.
  void MailToBob(const std::string& data, std::string* filed) {
    const auto sent = SendRaw("joe@outside.example", "bob@relay.test", data);
    ASSERT_EQ(sent.count("sent") ? sent.at("sent") : "", "'250'")
        << (sent.count("output") ? sent.at("output") : "") << relay_->Output();
    ASSERT_TRUE(WaitFor(
        [&] { return Files("PLENKOIN", "*.RFC") == 0 && Files("USERS/bob/MMSQ", "*.RFC") == 1; },
        std::chrono::seconds(40)))
        << relay_->Output();
    const std::vector<platform::DirEntry> box =
        platform::ListDirectory(dir_.file("USERS/bob/MMSQ"), "*.RFC");
    ASSERT_EQ(box.size(), 1u);
    *filed = dir_.file("USERS/bob/MMSQ/" + box[0].name);
  }

  // Mails 20 letters under subject (a header value, folded lines and all)
  // for the phone +4911111 as bob (smtplib) and waits for the relay to store
  // the MMS it makes of it; stored is that message.
  void MailSubjectAndAwaitStoredMms(const std::string& subject, std::string* stored) {
    const auto sent = Peer("submit " + std::to_string(smtp_port_) + " '+4911111@relay.test' 20 '" +
                           subject + "'");
    ASSERT_EQ(sent.count("refused") ? sent.at("refused") : "", "{}")
        << (sent.count("output") ? sent.at("output") : "") << relay_->Output();
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
            if (entry.is_regular_file() && entry.path().extension() == ".MMS") {
              *stored = ReadFile(entry.path().string());
              return !stored->empty();
            }
          }
          return false;
        },
        std::chrono::seconds(60)))
        << relay_->Output();
  }

  platform::TempDir dir_;
  testing_support::MailHost mail_host_{GW_SMTP_RECORDER, dir_.path()};
  uint16_t smtp_port_ = 0;
  uint16_t pop3_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

TEST_F(RelayMailProcessTest, DottedControlLinesCannotSteerTheRelay) {
  // On the wire a line that begins with "." carries one more: these are the
  // message's header lines "X-PLENKO-...", which are the client's to write
  // as little as any other relay line.
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(
      MailToBob(".X-PLENKO-RCPT-TO: REMOTEEMAIL:victim@elsewhere.example\r\n"
                ".X-PLENKO-RCPT-TO: SMS:+4499887766\r\n"
                ".X-PLENKO-Auth-User: bob\r\n"
                "From: joe@outside.example\r\n"
                "Subject: dotted\r\n"
                "\r\n"
                "hello\r\n"
                "..a line that begins with a dot\r\n"
                "...\r\n"
                "..\r\n"
                "the end\r\n",
                &filed));
  // The worker has done with the mail: a forward or an SMS would be queued
  // by now (a forward stays in PLENKOOUT until the mail host has it).
  EXPECT_EQ(Files("PLENKOOUT", "*.RFC"), 0u);
  EXPECT_EQ(mail_host_.Log(), "");
  EXPECT_EQ(Files("Q", "*.req"), 0u);
  const std::string copy = ReadFile(filed);
  EXPECT_EQ(copy.find("victim"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("4499887766"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("Auth-User"), std::string::npos) << copy;

  // poplib gives the mail back as it was meant, line for line.
  const auto got = Peer("lines " + std::to_string(pop3_port_));
  const std::string lines = got.count("line") ? got.at("line") : "";
  EXPECT_NE(lines.find("b'Subject: dotted'\nb''\nb'hello'\nb'.a line that begins with a dot'\n"
                       "b'..'\nb'.'\nb'the end'"),
            std::string::npos)
      << lines << (got.count("output") ? got.at("output") : "");
}

// What the relay deletes stays nowhere: a mail that poplib takes and
// deletes, and the copy the inbound worker was done with, are in no file of
// the program directory afterwards (but the logs), and the relay's spool
// files are readable by their owner only.
TEST_F(RelayMailProcessTest, ADeletedMailStaysInNoFile) {
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(
      MailToBob("From: joe@outside.example\r\nBcc: hidden@elsewhere.example\r\n"
                "Subject: plans\r\n\r\nthe secret body\r\n",
                &filed));
  struct stat st {};
  ASSERT_EQ(::stat(filed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto got = Peer("take " + std::to_string(pop3_port_));
  ASSERT_NE(got.count("taken") ? got.at("taken") : "", "")
      << (got.count("output") ? got.at("output") : "");
  ASSERT_TRUE(WaitFor([&] { return Files("USERS/bob/MMSQ", "*.RFC") == 0; }));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    // The logs, the test's own copy of the mail and the harness's copy of
    // the console keep what they keep.
    if (!e.is_regular_file() || e.path().extension() == ".LOG" || name == "message.eml" ||
        name.rfind(".output-", 0) == 0) {
      continue;
    }
    const std::string text = ReadFile(e.path());
    EXPECT_EQ(text.find("the secret body"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("hidden@elsewhere"), std::string::npos) << e.path();
  }
}

// QUIT answers whether the deleted messages are gone: a mail another
// program holds open (and so cannot be removed) stays, and the client is
// told; once nothing holds it, the next session removes it.
TEST_F(RelayMailProcessTest, QuitTellsWhetherTheDeletedMailIsGone) {
  std::string filed;
  ASSERT_NO_FATAL_FAILURE(
      MailToBob("From: joe@outside.example\r\nSubject: held\r\n\r\nbody\r\n", &filed));
  {
    std::optional<platform::ShareFile> held =
        platform::ShareFile::Open(filed, platform::FileAccess::kRead, platform::kShareRead,
                                  platform::FileDisposition::kOpenExisting);
    ASSERT_TRUE(held);
    const auto got = Peer("take " + std::to_string(pop3_port_));
    const std::string quit = got.count("quit") ? got.at("quit") : "";
    EXPECT_EQ(quit.rfind("b'-ERR", 0), 0u) << quit << (got.count("output") ? got.at("output") : "");
    EXPECT_TRUE(std::filesystem::exists(filed));
  }
  const auto got = Peer("take " + std::to_string(pop3_port_));
  EXPECT_EQ(got.count("quit") ? got.at("quit") : "", "b'+OK'")
      << (got.count("output") ? got.at("output") : "");
  EXPECT_FALSE(std::filesystem::exists(filed));
}

TEST_F(RelayMailProcessTest, SenderOfAMailThatCannotBecomeAnMmsIsToldByANotification) {
  // The program directory has no compose program: the mail for the phone
  // cannot become an MMS.
  const auto sent = SendRaw("joe@outside.example", "+4911111@relay.test",
                            "From: Joe <joe@outside.example>\r\nTo: +4911111@relay.test\r\n"
                            "Subject: for the phone\r\n\r\nhello\r\n");
  ASSERT_EQ(sent.count("sent") ? sent.at("sent") : "", "'250'")
      << (sent.count("output") ? sent.at("output") : "") << relay_->Output();
  ASSERT_TRUE(WaitFor([&] { return mail_host_.Log().find("\"data\"") != std::string::npos; },
                      std::chrono::seconds(60)))
      << relay_->Output();
  EXPECT_EQ(Files("PLENKOIN/ERROR", "*.RFC"), 1u);

  const auto dsn = Peer("dsn '" + mail_host_.log_path() + "'");
  const std::string output = dsn.count("output") ? dsn.at("output") : "";
  auto field = [&](const char* key) { return dsn.count(key) ? dsn.at(key) : ""; };
  // Sent with the null sender, so that nobody answers it.
  EXPECT_EQ(field("envelope"), "['MAIL FROM:<>', 'RCPT TO:<joe@outside.example>']") << output;
  EXPECT_EQ(field("to"), "'joe@outside.example'") << output;
  EXPECT_EQ(field("report_type"), "'delivery-status'") << output;
  EXPECT_EQ(field("parts"), "['text/plain', 'message/delivery-status', 'text/rfc822-headers']")
      << output;
  EXPECT_EQ(field("reporting_mta"), "'dns; mms.relay.test'") << output;
  EXPECT_EQ(field("recipient"), "['rfc822; +4911111@relay.test', 'failed', '5.0.0']") << output;
  EXPECT_EQ(field("original_subject"), "'for the phone'") << output;
  EXPECT_EQ(field("defects"), "[]") << output;
}

// The SMS of a gateway account's mail are paid for as they are queued, and
// the sender's session could not know how many a mail makes: the session
// counts one for the number, the mail makes two, and the account has one
// credit left. Nothing is sent, nothing charged, and the sender is told.
TEST_F(RelayMailProcessTest, SenderOfAMailItsCreditDoesNotPayForIsToldByANotification) {
  std::filesystem::create_directories(dir_.file("USERS/bob"));
  const std::string one_credit("\x01\x00\x00\x00", 4);
  WriteFile(dir_.file("USERS/bob/SMS.CTR"), one_credit);
  AddSettings("SMSPerEMail=2\r\n");
  const auto dsn = MailAndAwaitNotice("+4499887766.sms@relay.test", 300);
  const std::string output = dsn.count("output") ? dsn.at("output") : "";
  auto field = [&](const char* key) { return dsn.count(key) ? dsn.at(key) : ""; };
  EXPECT_EQ(field("envelope"), "['MAIL FROM:<>', 'RCPT TO:<joe@outside.example>']") << output;
  EXPECT_EQ(field("recipient"), "['rfc822; +4499887766@relay.test', 'failed', '5.0.0']")
      << output;
  EXPECT_NE(field("why").find("no credit or quota left"), std::string::npos) << output;
  EXPECT_EQ(field("original_subject"), "'For the phone'") << output;
  EXPECT_EQ(Files("Q", "*.req"), 0u);
  EXPECT_EQ(ReadFile(dir_.file("USERS/bob/SMS.CTR")), one_credit);
}

// A mail whose MMS the relay's delivery refuses (its number is mapped to a
// recipient that may not be sent to) is not lost without a word: the
// sender is told, and the mail is done with.
TEST_F(RelayMailProcessTest, SenderOfAMailWhoseMmsTheRelayRefusesIsToldByANotification) {
  ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
  AddSettings("[ShortCode]\r\n+4922222=+4922222/TYPE=DENY\r\n");
  const auto dsn = MailAndAwaitNotice("+4922222@relay.test", 20);
  const std::string output = dsn.count("output") ? dsn.at("output") : "";
  auto field = [&](const char* key) { return dsn.count(key) ? dsn.at(key) : ""; };
  EXPECT_EQ(field("envelope"), "['MAIL FROM:<>', 'RCPT TO:<joe@outside.example>']") << output;
  EXPECT_EQ(field("recipient"), "['rfc822; +4922222@relay.test', 'failed', '5.0.0']") << output;
  EXPECT_NE(field("why").find("did not accept"), std::string::npos) << output;
  EXPECT_TRUE(WaitFor([&] {
    return Files("PLENKOIN", "*.RFC") == 0 && Files("PLENKOIN", "*.STA") == 0;
  })) << relay_->Output();
  EXPECT_EQ(Files("PLENKOIN/ERROR", "*.RFC"), 0u);
  EXPECT_EQ(Files("Q", "*.req"), 0u);
}

// A mail for a phone (smtplib) whose subject is encoded words of 16-bit
// units, a zero octet in most of its letters: the message stored for the
// phone, as tshark's MMS dissector reads it, carries the whole subject.
TEST_F(RelayMailProcessTest, SubjectOfSixteenBitWordsReachesThePhoneWhole) {
  ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
  // UTF-16 with its byte-order mark ("Gr\u00fc\u00dfe \u20ac") and UCS-2
  // (" ok"), folded apart.
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(MailSubjectAndAwaitStoredMms(
      "=?UTF-16?B?/v8ARwByAPwA3wBlACAgrA==?=\n =?ISO-10646-UCS-2?B?ACAAbwBr?=", &stored));
  // The Subject field: length, utf-8, the letters and their zero octet.
  const std::string letters = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC ok";
  EXPECT_NE(stored.find("\x96\x10\xEA" + letters + std::string(1, '\0')), std::string::npos)
      << stored;
  const testing_support::TsharkMms mms = testing_support::DecodeMmsWithTshark(stored, dir_.path());
  if (!mms.available) GTEST_SKIP() << "tshark is not installed";
  // The dissector shows the letters beyond ASCII as replacement characters;
  // the subject it reads runs to the last word.
  const size_t at = mms.text.find("    Subject: Gr");
  ASSERT_NE(at, std::string::npos) << mms.text;
  EXPECT_EQ(mms.text.substr(mms.text.find('\n', at) - 3, 4), " ok\n") << mms.text;
  EXPECT_EQ(mms.problems, "") << mms.text;
}

// A mail for a phone whose subject joins encoded words of two charsets (an
// ISO-8859-1 word and a UTF-8 word): the stored message's subject is their
// text, each word turned into UTF-8 and the whole labelled utf-8.
TEST_F(RelayMailProcessTest, SubjectOfWordsInTwoCharsetsReachesThePhoneAsUtf8) {
  ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
  std::string stored;
  ASSERT_NO_FATAL_FAILURE(
      MailSubjectAndAwaitStoredMms("=?iso-8859-1?Q?Caf=E9?= =?utf-8?B?IPCfmIA=?=", &stored));
  const std::string letters = "Caf\xC3\xA9 \xF0\x9F\x98\x80";
  EXPECT_NE(stored.find("\x96\x0C\xEA" + letters + std::string(1, '\0')), std::string::npos)
      << stored;
}
}  // namespace
