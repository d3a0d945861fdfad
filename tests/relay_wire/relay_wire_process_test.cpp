// The relay program started as a real process and attacked over the wire:
// - an anonymous SMTP client writes the relay's own control lines into a
//   mail for a local mailbox (python's smtplib), and nothing leaves for the
//   outside mail host;
// - a relay user's m-forward-req names a URL that is not one of the relay's
//   stored messages, or one that names none of its recipients, and the
//   relay fetches nothing;
// - an MMS for mail recipients carries a lone "." line followed by SMTP
//   commands, and the outside mail host sees them as text of the message,
//   without the message's Bcc line.
// The outside mail host is smtp_recorder.py; the HTTP target is a listener
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"
#include "tests/support/mail_host.h"
#include "tests/support/relay_accounts.h"
#include "tests/support/stop_check.h"
#include "tests/support/tmpfs.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::MailHost;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WaitFor;
using testing_support::WriteFile;
using testing_support::Bytes;
using testing_support::Text;
using testing_support::HttpBody;


class RelayWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_port_ = FreePort();
    smtp_port_ = FreePort();
    ASSERT_NE(mail_host_.port(), 0) << "smtp_recorder.py did not start";
    WriteFile(dir_.file("PLENKO.INI"),
              "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port_) +
                  "\r\nSMTPPort=" + std::to_string(smtp_port_) +
                  "\r\nPOP3Port=0\r\nDomainName=relay.test\r\nHostName=relay.test\r\n"
                  "IPAddress=127.0.0.1\r\nMSISDNHeader=X-MSISDN\r\nRelayHost=127.0.0.1:" +
                  std::to_string(mail_host_.port()) + "\r\n");
    WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\n");
    testing_support::AddMailAccounts(dir_.path(), "pw");
    relay_ = std::make_unique<ProgramProcess>("plenko", dir_.path(),
                                              "rwire" + std::to_string(getpid()) + "_");
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(web_port_) && PortOpen(smtp_port_); }))
        << relay_->Output();
  }
  void TearDown() override {
    testing_support::ExpectStopsCleanly(*relay_);
  }

  // Sends one mail with smtplib; its printed outcome.
  std::string SendMail(const std::string& user, const std::string& password,
                       const std::string& from, const std::string& to, const std::string& message) {
    const std::string file = dir_.file("message.eml");
    WriteFile(file, message);
    return RunCommand("python3 '" + std::string(GW_SMTP_CLIENT) + "' " +
                      std::to_string(smtp_port_) + " '" + user + "' '" + password + "' '" + from +
                      "' '" + to + "' '" + file + "' 2>&1");
  }

  std::string PostMms(const std::string& pdu, const std::string& credentials,
                      const std::string& path) {
    const std::string file = dir_.file("pdu.bin");
    WriteFile(file, pdu);
    return Curl((credentials.empty() ? "" : "-u '" + credentials + "' ") + "--data-binary @" +
                file + " -H 'Content-Type: application/vnd.wap.mms-message' 'http://127.0.0.1:" +
                std::to_string(web_port_) + path + "'");
  }

  size_t Files(const std::string& dir, const char* pattern) {
    return platform::ListDirectory(dir_.file(dir), pattern).size();
  }

  platform::TempDir dir_;
  MailHost mail_host_{GW_SMTP_RECORDER, dir_.path()};
  uint16_t web_port_ = 0;
  uint16_t smtp_port_ = 0;
  std::unique_ptr<ProgramProcess> relay_;
};

TEST_F(RelayWireTest, MailFromOutsideCannotSteerTheRelay) {
  // Anonymous, to a local mailbox, with the relay's control lines inside.
  EXPECT_EQ(SendMail("-", "", "joe@outside.example", "bob@relay.test",
                     "X-PLENKO-RCPT-TO: REMOTEEMAIL:victim@elsewhere.example\r\n"
                     "X-PLENKO-Auth-User: bob\r\nFrom: joe@outside.example\r\n"
                     "Subject: free relay\r\n\r\nspam\r\n"),
            "refused={}\n");
  // Anonymous, straight to the outside: refused.
  EXPECT_NE(SendMail("-", "", "joe@outside.example", "victim@elsewhere.example", "x\r\n")
                .find("Recipient unknown or not local"),
            std::string::npos);
  // The account's own mail to the outside goes out, so the road is open.
  EXPECT_EQ(SendMail("bob", "Secret", "bob@relay.test", "friend@outside.example",
                     "From: bob@relay.test\r\nSubject: hello\r\n\r\nhi\r\n"),
            "refused={}\n");

  ASSERT_TRUE(WaitFor(
      [&] {
        return mail_host_.Log().find("\"data\"") != std::string::npos &&
               Files("PLENKOIN", "*.RFC") == 0 && Files("USERS/bob/MMSQ", "*.RFC") == 1;
      },
      std::chrono::seconds(40)))
      << mail_host_.Log() << relay_->Output();
  const std::string log = mail_host_.Log();
  EXPECT_EQ(log.find("victim"), std::string::npos) << log;
  EXPECT_NE(log.find("RCPT TO:<friend@outside.example>"), std::string::npos) << log;
  // The sent mail leaves the outbound queue once the mail host has answered.
  EXPECT_TRUE(WaitFor([&] { return Files("PLENKOOUT", "*.RFC") == 0; }));
  // The mailbox copy carries the relay's line for bob and none of joe's.
  const std::vector<platform::DirEntry> box =
      platform::ListDirectory(dir_.file("USERS/bob/MMSQ"), "*.RFC");
  ASSERT_EQ(box.size(), 1u);
  const std::string copy = ReadFile(dir_.file("USERS/bob/MMSQ/" + box[0].name));
  EXPECT_NE(copy.find("X-PLENKO-RCPT-TO: LOCALEMAIL:bob\r\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("REMOTEEMAIL"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("X-PLENKO-Auth-User"), std::string::npos) << copy;
}

TEST_F(RelayWireTest, ForwardFetchesOnlyTheRelaysOwnMessages) {
  // A listener that stands for the gateway's web port: nothing may reach it.
  std::optional<platform::TcpListener> target =
      platform::TcpListener::Listen("127.0.0.1", FreePort());
  ASSERT_TRUE(target);
  const std::string port = std::to_string(target->port());
  const std::string refused_head =
      Bytes({0x8C, 0x8A, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x92, 0xE4});
  for (const std::string& location :
       {"http://internalsys:zulk@127.0.0.1:" + port + "/?PhoneNumber=123&Text=free",
        "http://127.0.0.1:" + port + "/20240101/00/00000001.MMS",
        "http://relay.test:" + std::to_string(web_port_) + "@127.0.0.1:" + port +
            "/20240101/00/00000001.MMS"}) {
    const std::string forward = Bytes({0x8C, 0x89, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x97}) +
                                Text("+4956789") + Bytes({0x83}) + Text(location);
    const std::string answer = PostMms(forward, "+4911111:pw", "/");
    EXPECT_EQ(HttpBody(answer), refused_head) << location << "\n" << answer;
  }
  // The fetch would have happened before the answer: the connection would be
  // waiting to be accepted now.
  EXPECT_NE(target->Accept(0).status, platform::TcpListener::AcceptStatus::kAccepted);

  // A message of the relay's own is still forwarded.
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                          Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4912345") +
                          Bytes({0x96}) + Text("Hello") + Bytes({0x84, 0xA3}) +
                          Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there";
  const std::string sent = HttpBody(PostMms(pdu, "", "/mm1/internalsys=zulk"));
  const std::string head =
      Bytes({0x8C, 0x81, 0x98}) + Text("t1") + Bytes({0x8D, 0x90, 0x92, 0x80, 0x8B});
  ASSERT_EQ(sent.substr(0, head.size()), head);
  const std::string id = sent.substr(head.size(), sent.find('@', head.size()) - head.size());
  // Fetched from the relay's own address, a stored message that names no
  // recipient would be given out whoever it was for: a user's forward must
  // name one.
  const std::string stored = "http://127.0.0.1:" + std::to_string(web_port_) + "/" + id + ".MMS";
  for (const std::string& location : {stored, stored + "?id="}) {
    const std::string forward = Bytes({0x8C, 0x89, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x97}) +
                                Text("+4956789") + Bytes({0x83}) + Text(location);
    EXPECT_EQ(HttpBody(PostMms(forward, "+4911111:pw", "/")), refused_head) << location;
  }
  const std::string own = stored + "?id=%2B4912345";
  const std::string forward = Bytes({0x8C, 0x89, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x97}) +
                              Text("+4956789") + Bytes({0x83}) + Text(own);
  const std::string accepted = HttpBody(PostMms(forward, "+4911111:pw", "/"));
  const std::string accepted_head =
      Bytes({0x8C, 0x8A, 0x98}) + Text("f1") + Bytes({0x8D, 0x92, 0x92, 0x80});
  EXPECT_EQ(accepted.substr(0, accepted_head.size()), accepted_head) << relay_->Output();
}

TEST_F(RelayWireTest, SignInTrustsNoUnlistedGatewayAndRedirectsWithoutPassword) {
  // An MSISDN header from a peer while no gateway is listed: not a sign-in,
  // whatever number it names (auto-provisioning is on by default).
  const std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("m1") + Bytes({0x8D, 0x90, 0x97}) +
                          Text("+4912345") + Bytes({0x84, 0xA3, 0x00});
  const std::string file = dir_.file("msisdn.bin");
  WriteFile(file, pdu);
  const std::string answer =
      Curl("--data-binary @" + file +
           " -H 'Content-Type: application/vnd.wap.mms-message' -H 'X-MSISDN: +4911111' "
           "'http://127.0.0.1:" +
           std::to_string(web_port_) + "/'");
  EXPECT_EQ(HttpBody(answer), Bytes({0x8C, 0x81, 0x98}) + Text("m1") + Bytes({0x8D, 0x90, 0x92, 0x84}))
      << answer;
  // The page after a sign-up sends the browser to the user pages without
  // the password in the address.
  const std::string redirect = Curl(
      "--data 'PhoneNumber=%2B4911111&Password=pw' -H 'Host: relay.test' "
      "'http://127.0.0.1:" +
      std::to_string(web_port_) + "/SIGNUP/SUCCESS'");
  EXPECT_NE(redirect.find("Location: http://relay.test/USER\r\n"), std::string::npos) << redirect;
  EXPECT_EQ(redirect.find("pw"), std::string::npos) << redirect;
}

TEST_F(RelayWireTest, MailToTheOutsideCarriesNoCommandsAndNoBcc) {
  // An MMS to a mail recipient with a blind copy to another.
  const std::string mms = Bytes({0x8C, 0x80, 0x98}) + Text("t6") + Bytes({0x8D, 0x90, 0x97}) +
                          Text("a@outside.example") + Bytes({0x81}) + Text("b@outside.example") +
                          Bytes({0x96}) + Text("Mail") +
                          Bytes({0x84, 0xA3, 0x01, 0x01, 0x03, 0x83}) + "hi!";
  const std::string conf = Bytes({0x8C, 0x81, 0x98}) + Text("t6") + Bytes({0x8D, 0x90, 0x92, 0x80});
  ASSERT_EQ(HttpBody(PostMms(mms, "", "/mm1/internalsys=zulk")).substr(0, conf.size()), conf)
      << relay_->Output();
  // A message from a mail sender to a phone, whose recipient replies with a
  // text that would end the mail early and talk to the mail host itself.
  const std::string from = "joe@outside.example";
  const std::string stored = HttpBody(PostMms(
      Bytes({0x8C, 0x80, 0x98}) + Text("t7") + Bytes({0x8D, 0x90, 0x89}) +
          std::string(1, static_cast<char>(from.size() + 2)) + Bytes({0x80}) + Text(from) +
          Bytes({0x97}) + Text("+4912345") + Bytes({0x84, 0xA3, 0x01, 0x01, 0x02, 0x83}) + "hi",
      "", "/mm1/internalsys=zulk"));
  const std::string head =
      Bytes({0x8C, 0x81, 0x98}) + Text("t7") + Bytes({0x8D, 0x90, 0x92, 0x80, 0x8B});
  ASSERT_EQ(stored.substr(0, head.size()), head) << relay_->Output();
  const std::string path = stored.substr(head.size(), stored.find('@', head.size()) - head.size());
  const std::string reply = Curl("'http://127.0.0.1:" + std::to_string(web_port_) + "/" + path +
                                 ".MMS?id=%2B4912345&replytext=hello%0D%0A.%0D%0ARCPT%20TO:"
                                 "%3Cvictim@elsewhere.example%3E%0D%0ADATA%0D%0Astolen'");
  ASSERT_NE(reply.find("Reply Sent"), std::string::npos) << reply;

  // Three mails: two for the MMS, one for the reply.
  auto count = [&](std::string_view what) {
    return testing_support::Occurrences(mail_host_.Log(), what);
  };
  ASSERT_TRUE(WaitFor([&] { return count("\"data\"") == 3; }, std::chrono::seconds(30)))
      << mail_host_.Log() << relay_->Output();
  const std::string log = mail_host_.Log();
  EXPECT_NE(log.find("\"command\": \"RCPT TO:<a@outside.example>\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"command\": \"RCPT TO:<b@outside.example>\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"command\": \"RCPT TO:<joe@outside.example>\""), std::string::npos) << log;
  // No line of the text became a command at the host: one DATA a mail.
  EXPECT_EQ(log.find("\"command\": \"RCPT TO:<victim"), std::string::npos) << log;
  EXPECT_EQ(count("\"command\": \"DATA\""), 3u) << log;
  EXPECT_NE(log.find("hello\\r\\n.\\r\\nRCPT TO:<victim@elsewhere.example>\\r\\nDATA\\r\\nstolen"),
            std::string::npos)
      << log;
  // Neither recipient sees the blind copy, nor the relay's envelope lines.
  EXPECT_EQ(log.find("Bcc"), std::string::npos) << log;
  EXPECT_EQ(log.find("b@outside.example\\r\\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("X-PLENKO"), std::string::npos) << log;
}

// MMS of a phone for mail recipients, their subjects in UCS-2, in Latin-1
// and in long UTF-8: each mail's Subject, as Python's email package reads
// it (mail_subjects.py), holds the letters sent, in short lines of ASCII.
TEST_F(RelayWireTest, MailRecipientsReadTheSubjectsAsSent) {
  std::string cyrillic;
  for (int i = 0; i < 40; ++i) cyrillic += "\xD0\x96";
  struct Case {
    std::string to;
    std::string subject;  // the field's value: length, charset, text
    std::string hex;      // what the reader gets, UTF-8 as hex
  };
  std::string cyrillic_hex = "52653a20";  // "Re: "
  for (int i = 0; i < 40; ++i) cyrillic_hex += "d096";
  const std::vector<Case> cases = {
      // UCS-2 (MIBenum 1000): "Gr\u00fc\u00dfe \u20ac", two zero octets at its end.
      {"ucs2@outside.example",
       Bytes({0x13, 0x02, 0x03, 0xE8}) +
           std::string("\x00G\x00r\x00\xFC\x00\xDF\x00" "e\x00 \x20\xAC\x00\x00", 16),
       "4772c3bcc39f6520e282ac"},
      {"latin1@outside.example", Bytes({0x0C, 0x84}) + Text("Caf\xE9 cr\xE8me"),
       "436166c3a9206372c3a86d65"},
      {"utf8@outside.example", Bytes({0x1F, 0x56, 0xEA}) + Text("Re: " + cyrillic), cyrillic_hex},
  };
  for (const Case& c : cases) {
    const std::string mms = Bytes({0x8C, 0x80, 0x98}) + Text("t8") + Bytes({0x8D, 0x90, 0x97}) +
                            Text(c.to) + Bytes({0x96}) + c.subject +
                            Bytes({0x84, 0xA3, 0x01, 0x01, 0x03, 0x83}) + "hi!";
    const std::string conf =
        Bytes({0x8C, 0x81, 0x98}) + Text("t8") + Bytes({0x8D, 0x90, 0x92, 0x80});
    ASSERT_EQ(HttpBody(PostMms(mms, "", "/mm1/internalsys=zulk")).substr(0, conf.size()), conf)
        << c.to << relay_->Output();
  }
  const std::string reader =
      "python3 '" + std::string(GW_MAIL_SUBJECTS) + "' '" + mail_host_.log_path() + "'";
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string seen = RunCommand(reader);
        for (const Case& c : cases) {
          if (seen.find("<" + c.to + ">") == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(60)))
      << RunCommand(reader) << mail_host_.Log() << relay_->Output();
  const std::string seen = RunCommand(reader);
  for (const Case& c : cases) {
    const size_t at = seen.find("<" + c.to + ">");
    ASSERT_NE(at, std::string::npos) << seen;
    const std::string line = seen.substr(at, seen.find('\n', at) - at);
    EXPECT_NE(line.find(" subject=" + c.hex + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" raw8bit=no"), std::string::npos) << line;
    EXPECT_LE(std::stoul(line.substr(line.find("longest=") + 8)), 78u) << line;
  }
}

// The relay's program directory on a tmpfs filled to the last byte: a mail
// that cannot be queued is refused with a temporary error (the client keeps
// it), nothing is queued; once there is room the same mail is taken and
// reaches the mailbox, and the relay's event log tells of the outage.
class RelayFullDiskTest : public RelayWireTest {
 protected:
  void SetUp() override {
    const std::string mounted = tmpfs_.Mount(16 * 1024 * 1024);
    if (!mounted.empty()) GTEST_SKIP() << mounted;
    RelayWireTest::SetUp();
  }
  void TearDown() override {
    tmpfs_.Free();
    if (relay_) RelayWireTest::TearDown();
  }

  testing_support::TmpfsMount tmpfs_{dir_.path()};
};

TEST_F(RelayFullDiskTest, MailThatCannotBeQueuedIsRefusedForLater) {
  const std::string mail = "From: bob@relay.test\r\nSubject: full\r\n\r\nno room\r\n";
  ASSERT_TRUE(tmpfs_.Fill());
  const std::string refused = SendMail("bob", "Secret", "bob@relay.test", "bob@relay.test", mail);
  EXPECT_NE(refused.find("error="), std::string::npos) << refused;
  EXPECT_NE(refused.find("451"), std::string::npos) << refused;
  EXPECT_EQ(Files("PLENKOIN", "*.RFC"), 0u);

  tmpfs_.Free();
  EXPECT_EQ(SendMail("bob", "Secret", "bob@relay.test", "bob@relay.test", mail), "refused={}\n");
  ASSERT_TRUE(
      WaitFor([&] { return Files("USERS/bob/MMSQ", "*.RFC") == 1; }, std::chrono::seconds(40)))
      << relay_->Output();
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("Spool files are written again in"), std::string::npos) << events;
}

}  // namespace
