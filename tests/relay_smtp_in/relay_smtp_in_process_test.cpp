// The relay program started as a real process, mail coming in through its
// SMTP server from Python's smtplib (smtp_in_client.py builds each mail with
// Python's email package and reads it back with its parser):
// - a mail is accepted only once it is on stable storage: while the syncs of
//   PLENKOIN fail (failing_queue_sync preloaded, as a failing disk makes
//   them), the client is told to try again and nothing is left behind;
// - a mail is removed only once its copies for mailboxes and outside
//   addresses are on stable storage;
// - what the phone fetches holds the text the mail holds, as the parser
//   reads it, and tshark's MMS dissector reads the message cleanly;
// - the presentation made for a mail names each part so that Python's XML
//   parser reads the name the part carries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mms_phone.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"
#include "tests/support/tshark.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;

class RelaySmtpInProcessTest : public ::testing::Test {
 protected:
  // The relay, its syncs of the directories named in fail_dirs (such as
  // "/PLENKOIN", several separated by ':') failing while marker_ exists;
  // ended as a crash ends it at the crash point crash_at (GW_CRASH_AT) when
  // one is given.
  void StartRelay(const std::string& fail_dirs, const std::string& crash_at = "") {
    ASSERT_TRUE(testing_support::InstallProgram("skiffel", dir_.path()));
    web_port_ = FreePort();
    smtp_port_ = FreePort();
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nIPAddress=127.0.0.1\r\nHostName=127.0.0.1\r\nDomainName=relay.test\r\n"
                  "POP3Port=0\r\nSMTPPort=" +
                  std::to_string(smtp_port_) +
                  // Outside mail waits for a mail host that is not there.
                  "\r\nRelayHost=127.0.0.1:" + std::to_string(FreePort()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    // bob: a gateway account that logs in over SMTP and may mail any number.
    testing_support::AddMailAccounts(dir_.path(), "");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rsmtpin" + std::to_string(getpid()) + "_");
    relay_->SetEnv("LD_PRELOAD", GW_FAILING_QUEUE_SYNC);
    relay_->SetEnv("GW_FAIL_DIR_SYNC", marker_);
    relay_->SetEnv("GW_FAIL_DIR_NAME", fail_dirs);
    if (!crash_at.empty()) relay_->SetEnv("GW_CRASH_AT", crash_at);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_) && PortOpen(smtp_port_); }))
        << relay_->Output();
  }
  void TearDown() override {
    if (!relay_) return;
    testing_support::ExpectStopsCleanly(*relay_);
  }

  // Mails the kind (smtp_in_client.py) as bob to the recipient; the
  // client's "key=value" lines (repeated keys in order).
  std::multimap<std::string, std::string> SendMail(const std::string& kind,
                                                   const std::string& rcpt) {
    const std::string text = RunCommand("/usr/bin/python3 '" + std::string(GW_SMTP_IN_CLIENT) +
                                        "' " + std::to_string(smtp_port_) + " bob Secret " + kind +
                                        " bob@relay.test '" + rcpt + "' 2>&1");
    std::multimap<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      const std::string line = text.substr(pos, end - pos);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
      if (eq == std::string::npos) out.emplace("output", line);
      pos = end + 1;
    }
    return out;
  }

  static std::string Value(const std::multimap<std::string, std::string>& lines,
                           const std::string& key) {
    const auto it = lines.find(key);
    return it == lines.end() ? "" : it->second;
  }

  // The files of a directory of the program directory, with the extension
  // when one is given.
  size_t Files(const std::string& dir, const std::string& extension = "") {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file(dir), ec)) {
      n += e.is_regular_file() && (extension.empty() || e.path().extension() == extension);
    }
    return n;
  }

  // The files under a directory of the program directory with the
  // extension, at any depth.
  size_t FilesUnder(const std::string& dir, const std::string& extension) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file(dir), ec)) {
      n += e.is_regular_file() && e.path().extension() == extension;
    }
    return n;
  }

  // The queue files (a whole push, or one segment of one) for the number.
  size_t QueueFilesFor(const std::string& number) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("Q"), ec)) {
      n += e.path().extension() == ".req" &&
           testing_support::FileKeys(testing_support::ReadFile(e.path().string()))
                   ["PhoneNumber"] == number;
    }
    return n;
  }

  // The message the phone fetches for the first notification pushed to the
  // number (waiting for it): the body of the relay's answer.
  std::string FetchFirst(const std::string& number) {
    std::string url;
    EXPECT_TRUE(WaitFor(
        [&] {
          return !(url = testing_support::FirstNotificationUrl(dir_.file("Q"), number)).empty();
        },
        std::chrono::seconds(30)))
        << relay_->Output();
    if (url.empty()) return {};
    EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(web_port_) + "/", 0), 0u) << url;
    const std::string answer = Curl("'" + url + "'");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 300);
    return testing_support::HttpBody(answer);
  }

  platform::TempDir dir_;
  const std::string marker_ = dir_.file("fail-syncs");
  uint16_t web_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

// The client forgets a mail once the server accepts it: a mail that cannot
// be made durable is refused with a temporary error and leaves no file for
// the inbound worker, so nothing goes out behind the client's back; the
// same mail is accepted once the disk works again.
TEST_F(RelaySmtpInProcessTest, MailIsAcceptedOnlyOnceItIsOnStableStorage) {
  StartRelay("/PLENKOIN");
  WriteFile(marker_, "");
  const auto refused = SendMail("plain", "+4479@relay.test");
  EXPECT_EQ(Value(refused, "code"), "451") << Value(refused, "output") << relay_->Output();
  EXPECT_EQ(Files("PLENKOIN"), 0u);
  ::unlink(marker_.c_str());

  const auto accepted = SendMail("plain", "+4479@relay.test");
  EXPECT_EQ(Value(accepted, "code"), "250") << Value(accepted, "output") << relay_->Output();
  // Only the accepted mail reaches the phone.
  EXPECT_FALSE(FetchFirst("+4479").empty());
  EXPECT_EQ(testing_support::PushedPdus(dir_.file("Q"), "+4479").size(), 1u);
}

// The inbound mail worker ended (as a crash ends it) once the phone's
// message is stored and durable, at each moment of its notification (of two
// SMS): before the delivery is recorded, once it is recorded with the
// notification kept, with its first segment named, with both named, or with
// the names durable. After the restart the mail is done with, with one copy
// of the message and one notification, whole: a notification the worker
// recorded and had not named yet is named by the restart, never sent twice
// and never left half sent; and the killed pass's working files are gone.
TEST_F(RelaySmtpInProcessTest, MailWorkerEndedAfterTheNotificationStoresAndNotifiesOnce) {
  struct Case {
    const char* step;
    size_t queued;  // the notification's files after the restart
  };
  int index = 0;
  for (const Case& c : {Case{"told-files-committed", 2}, Case{"kept-files-recorded", 2},
                        Case{"queue-file-named:1", 2}, Case{"queue-file-named:2", 2},
                        Case{"queue-file-committed", 2}}) {
    SCOPED_TRACE(c.step);
    const std::string number = "+4479" + std::to_string(++index);
    StartRelay("", c.step);
    const auto sent = SendMail("plain", number + "@relay.test");
    ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
    int code = 0;
    ASSERT_TRUE(relay_->WaitExit(&code, std::chrono::seconds(60))) << relay_->Output();
    ASSERT_EQ(code, 86) << relay_->Output();  // kCrashPointExitCode
    const size_t stored = FilesUnder("PLENKODATA", ".MMS");
    // The pass's working files, left by the kill.
    auto working = [&] {
      std::error_code ec;
      return std::distance(std::filesystem::directory_iterator(dir_.file("PLENKOIN/DECODE"), ec),
                           std::filesystem::directory_iterator());
    };
    EXPECT_GT(working(), 0);

    StartRelay("");
    ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN", ".RFC") + Files("PLENKOIN", ".STA") == 0; },
                        std::chrono::seconds(30)))
        << relay_->Output();
    EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS"), stored);
    EXPECT_EQ(QueueFilesFor(number), c.queued);
    EXPECT_EQ(testing_support::PushedPdus(dir_.file("Q"), number).size(), 1u);
    EXPECT_EQ(Files("Q", ".naming") + Files("Q", ".kept"), 0u);
    EXPECT_EQ(working(), 0);
    testing_support::ExpectStopsCleanly(*relay_);
  }
}

// The inbound mail worker ended (as a crash ends it) once the phone's
// message is stored and durable, before its record says so: the relay's
// next start takes that message back before anything works on it, so that
// the mail's next pass leaves one stored message, notified once. What
// rewrites of records left when their writers were killed is gone after
// that start; a running writer's file stays.
TEST_F(RelaySmtpInProcessTest, MailStoredButNotRecordedIsStoredOnceAfterRestart) {
  const std::string number = "+447933";
  StartRelay("", "told-files-committed");
  const auto sent = SendMail("plain", number + "@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  int code = 0;
  ASSERT_TRUE(relay_->WaitExit(&code, std::chrono::seconds(60))) << relay_->Output();
  ASSERT_EQ(code, 86) << relay_->Output();  // kCrashPointExitCode
  ASSERT_EQ(FilesUnder("PLENKODATA", ".MMS"), 1u);
  EXPECT_EQ(QueueFilesFor(number), 0u);

  // A writer that ended (a child of this test, gone) and one that runs.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::vector<std::string> killed = {
      "PLENKOIN/00000001.STA.~" + std::to_string(ended) + "-0-42.tmp",
      "PLENKOOUT/00000002.INI.~" + std::to_string(ended) + "-3-42.tmp"};
  const std::string running = "PLENKOIN/00000003.STA.~" + std::to_string(getpid()) + "-0-42.tmp";
  std::filesystem::create_directories(dir_.file("PLENKOOUT"));
  for (const std::string& name : killed) WriteFile(dir_.file(name), "[Progress]\r\n");
  WriteFile(dir_.file(running), "[Progress]\r\n");

  StartRelay("");
  ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN", ".RFC") + Files("PLENKOIN", ".STA") == 0; },
                      std::chrono::seconds(30)))
      << relay_->Output();
  EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS"), 1u);
  EXPECT_EQ(FilesUnder("PLENKODATA", ".INI"), 1u);
  EXPECT_EQ(testing_support::PushedPdus(dir_.file("Q"), number).size(), 1u);
  EXPECT_FALSE(FetchFirst(number).empty());
  for (const std::string& name : killed) EXPECT_FALSE(std::filesystem::exists(dir_.file(name)));
  EXPECT_TRUE(std::filesystem::exists(dir_.file(running)));
}

// The mail worker stores the phone's message, but its names cannot be made
// durable at the commit (the syncs of the store's date and hour directories
// fail): the mail stays for a later pass, and what this pass stored is
// taken back, so that the message is stored and notified once when the disk
// works again.
TEST_F(RelaySmtpInProcessTest, MailWhoseStoreCannotBeMadeDurableIsStoredOnceLater) {
  // The hour directories exist (made before the disk fails), so only the
  // syncs below them fail.
  testing_support::MakeStoreHourDirectories(dir_.path());
  StartRelay("/PLENKODATA/");
  WriteFile(marker_, "");
  const auto sent = SendMail("plain", "+44791@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  // The worker tried at least once and kept the mail.
  ASSERT_TRUE(WaitFor([&] {
    return relay_->Output().find("the message could not be stored") != std::string::npos;
  }, std::chrono::seconds(30))) << relay_->Output();
  EXPECT_EQ(Files("PLENKOIN", ".RFC"), 1u);
  EXPECT_EQ(QueueFilesFor("+44791"), 0u);
  ::unlink(marker_.c_str());

  ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN") == 0; }, std::chrono::seconds(30)))
      << relay_->Output();
  EXPECT_EQ(FilesUnder("PLENKODATA", ".MMS"), 1u);
  EXPECT_EQ(FilesUnder("PLENKODATA", ".INI"), 1u);
  EXPECT_EQ(testing_support::PushedPdus(dir_.file("Q"), "+44791").size(), 1u);
}

// A quoted-printable text whose lines begin with dots (smtplib doubles each
// on the wire) reaches the phone with every dot, as the mail's text is read
// by Python's parser; the encoded-word subject arrives decoded, as UTF-8.
TEST_F(RelaySmtpInProcessTest, PhoneGetsTheTextThatTheMailHolds) {
  StartRelay("");
  const auto sent = SendMail("dotted-text", "+4479@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  const std::string text = testing_support::HexDecode(Value(sent, "text"));
  ASSERT_EQ(text.substr(0, 2), "..");
  const std::string message = FetchFirst("+4479");
  EXPECT_NE(message.find(text), std::string::npos) << message;
  // The subject as UTF-8 text (charset 106) of an encoded string.
  const std::string subject = Value(sent, "subject");
  ASSERT_EQ(subject,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x80\xA6");
  EXPECT_NE(message.find("\xEA" + subject + std::string(1, '\0')), std::string::npos) << message;

  const testing_support::TsharkMms decoded =
      testing_support::DecodeMmsWithTshark(message, dir_.path());
  if (!decoded.available) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(decoded.problems, "") << decoded.text;
  for (const char* line : {"Type: m-retrieve-conf", "content-type: text/plain", "Charset: UTF-8",
                           "..and so on\\r\\n"}) {
    EXPECT_NE(decoded.text.find(line), std::string::npos) << line << "\n" << decoded.text;
  }
}

// A subject folded into encoded words on several lines (as another relay's
// MM4 mail or a mail program writes a long one) reaches the phone as its
// text: the blanks and line breaks between the words are no part of it.
TEST_F(RelaySmtpInProcessTest, FoldedSubjectReachesThePhoneAsItsText) {
  StartRelay("");
  const auto sent = SendMail("long-subject", "+4479@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  const std::string subject = Value(sent, "subject");
  ASSERT_EQ(subject.substr(subject.size() - 4), " end") << subject;
  const std::string message = FetchFirst("+4479");
  EXPECT_NE(message.find("\xEA" + subject + std::string(1, '\0')), std::string::npos) << message;
}

// A mail that holds nothing an MMS can carry reaches the phone as a text of
// its subject: decoded from its encoded words, cut between characters.
TEST_F(RelaySmtpInProcessTest, MailOfNothingToCarryReachesThePhoneAsItsSubject) {
  StartRelay("");
  const auto sent = SendMail("nothing-to-carry", "+4479@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  const std::string subject = Value(sent, "subject");
  // 49 bytes would end inside the sixth Cyrillic letter.
  const std::string expected = subject.substr(0, 48);
  ASSERT_EQ(expected.substr(expected.size() - 4), "\xD0\x96\xD0\x96") << subject;
  const std::string message = FetchFirst("+4479");
  EXPECT_NE(message.find(expected + "\r\n"), std::string::npos) << message;
  EXPECT_EQ(message.find("=?utf-8?"), std::string::npos) << message;
}

// An accepted mail is removed only once its copies for a mailbox and for
// an outside address are on stable storage: while they cannot be synced the
// mail stays, none of them is left half made, and once the disk works each
// copy is made once.
TEST_F(RelaySmtpInProcessTest, MailStaysUntilItsCopiesAreOnStableStorage) {
  StartRelay("/MMSQ:/PLENKOOUT");
  struct Case {
    const char* rcpt;
    const char* copies;  // where the copy goes
  };
  for (const Case& c :
       {Case{"bob@relay.test", "USERS/bob/MMSQ"}, Case{"joe@outside.example", "PLENKOOUT"}}) {
    SCOPED_TRACE(c.rcpt);
    WriteFile(marker_, "");
    const auto sent = SendMail("plain", c.rcpt);
    ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
    // The inbound worker tried, and kept the mail with its record.
    ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN", ".STA") == 1; }, std::chrono::seconds(30)))
        << relay_->Output();
    EXPECT_EQ(Files("PLENKOIN", ".RFC"), 1u);

    ::unlink(marker_.c_str());
    ASSERT_TRUE(WaitFor([&] { return Files("PLENKOIN") == 0; }, std::chrono::seconds(30)))
        << relay_->Output();
    // Each failed pass took its copy back.
    EXPECT_EQ(Files(c.copies, ".RFC"), 1u);
  }
}

// The presentation made for a mail without one names each part by its file
// name from the mail: a name holding '&' leaves it well formed, and Python's
// XML parser reads the name that the picture carries to the phone.
TEST_F(RelaySmtpInProcessTest, PresentationNamesEachPartAsItIsCalled) {
  StartRelay("");
  const auto sent = SendMail("named-picture", "+4479@relay.test");
  ASSERT_EQ(Value(sent, "code"), "250") << Value(sent, "output") << relay_->Output();
  const std::string name = Value(sent, "attachment");
  ASSERT_EQ(name, "Tom & Jerry.jpg");
  const std::string message = FetchFirst("+4479");
  const size_t start = message.find("<smil>");
  const size_t end = message.find("</smil>", start);
  ASSERT_NE(end, std::string::npos) << message;
  WriteFile(dir_.file("fetched.smil"), message.substr(start, end + 7 - start));
  const std::string read = RunCommand("/usr/bin/python3 '" + std::string(GW_SMTP_IN_CLIENT) +
                                      "' smil-sources '" + dir_.file("fetched.smil") + "' 2>&1");
  EXPECT_NE(read.find("src=" + name + "\n"), std::string::npos) << read;
  EXPECT_EQ(read.find("error="), std::string::npos) << read;

  const testing_support::TsharkMms decoded =
      testing_support::DecodeMmsWithTshark(message, dir_.path());
  if (!decoded.available) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(decoded.problems, "") << decoded.text;
  EXPECT_NE(decoded.text.find("Content-Location: " + name), std::string::npos) << decoded.text;
}

}  // namespace
