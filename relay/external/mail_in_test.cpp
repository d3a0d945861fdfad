#include "relay/external/mail_in.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/mms_headers.h"
#include "core/spool_test_support.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/deliver_message.h"
#include "relay/delivery/vasp_handoff.h"
#include "relay/external/delivery_report_message.h"
#include "relay/external/mail_test_support.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class MailInTest : public testing_support::RelayMailTest {
 protected:
  void SetUp() override {
    RelayMailTest::SetUp();
    Relay().settings.convert_email_wav_amr = false;
    Relay().settings.convert_email_bmp_jpg = false;
    SetIni("",
           "[PLENKO]\r\nDomainName=relay.test\r\nHostName=mms.relay.test\r\n"
           "SystemUser1=postmaster\r\n");
    testing_support::AddMailAccount("bob", "", true);
    in_ = Path("PLENKOIN/");
    platform::EnsureDirectory(in_);
  }
  void TearDown() override {
    SetDeliveryClassHandlers({});
    RelayMailTest::TearDown();
  }
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : platform::ListDirectory(Path(dir), "*.RFC")) {
      out.push_back(ReadFile(Path(dir + e.name)));
    }
    return out;
  }
  std::string in_;
};

TEST_F(MailInTest, RecipientClassesAndHeaderValues) {
  const InboundMail m = ReadInboundMailHeader(
      "X-PLENKO-RCPT-TO: +4477\r\n"
      "X-PLENKO-RCPT-TO: WAPP:+4478\r\n"
      "X-PLENKO-RCPT-TO: system-user\r\n"
      "X-PLENKO-RCPT-TO: Postmaster\r\n"
      "X-PLENKO-RCPT-TO: SMS:4479\r\n"
      "X-PLENKO-RCPT-TO: localemail:bob\r\n"
      "X-PLENKO-RCPT-TO: REMOTEEMAIL:x@y.example\r\n"
      "X-PLENKO-RCPT-TO: +4480/type=VASP:r1\r\n"
      "X-PLENKO-Auth-User: VASP:partner\r\n"
      "X-PLENKO-Received-From: 10.0.0.9\r\n"
      "From: <4412345@RELAY.TEST>\r\n"
      "Subject: A subject that is rather longer than forty-nine characters in all\r\n"
      "X-Mms-Message-ID: \"id-1\"\r\n"
      "X-Mms-Ack-Request: Yes\r\n"
      "\r\n"
      "X-PLENKO-RCPT-TO: +4499\r\n");
  EXPECT_EQ(m.mms,
            (std::vector<std::string>{"+4477/TYPE=PLMN", "+4478/TYPE=WAPP", "+4480/type=VASP:r1"}));
  EXPECT_EQ(m.sms, (std::vector<std::string>{"4479"}));
  EXPECT_EQ(m.mailbox, (std::vector<std::string>{"bob"}));
  EXPECT_EQ(m.remote, (std::vector<std::string>{"x@y.example"}));
  EXPECT_TRUE(m.FromVasp());
  EXPECT_EQ(m.source, "10.0.0.9");
  EXPECT_EQ(m.sender, "4412345");
  EXPECT_EQ(m.subject.size(), 49u);
  EXPECT_EQ(m.message_id, "id-1");
  EXPECT_TRUE(m.ack_requested);

  // A subject folded into encoded words is read whole and decoded; the cut
  // falls between characters.
  std::string cyrillic;
  for (int i = 0; i < 30; ++i) cyrillic += "\xD0\x96";
  const InboundMail folded = ReadInboundMailHeader(
      "Subject: =?utf-8?B?0JbQltCW?=\r\n =?utf-8?Q?_x?=\r\n"
      "From: a@b.example\r\n\r\n");
  EXPECT_EQ(folded.subject, "\xD0\x96\xD0\x96\xD0\x96 x");
  EXPECT_EQ(folded.sender, "a@b.example");
  EXPECT_EQ(ReadInboundMailHeader("Subject: " + cyrillic + "\r\n\r\n").subject,
            cyrillic.substr(0, 48));

  struct Case {
    std::string header;
    bool delivery;
    bool read;
    std::string message_id;
  } cases[] = {
      {"X-Mms-Message-Type: MM4_delivery_report.REQ\r\n", true, false, ""},
      {"X-Mms-Message-Type: m-read-orig-ind\r\n", false, true, ""},
      {"Content-Type: multipart/report; report-type=disposition-notification\r\n"
       "References: <orig-7>\r\n",
       false, true, "orig-7"},
      {"Content-Type: text/plain\r\nReferences: <orig-7>\r\n", false, false, ""},
  };
  for (const Case& c : cases) {
    const InboundMail r = ReadInboundMailHeader(c.header + "\r\n");
    EXPECT_EQ(r.delivery_report, c.delivery) << c.header;
    EXPECT_EQ(r.read_report, c.read) << c.header;
    EXPECT_EQ(r.message_id, c.message_id) << c.header;
  }
}

TEST_F(MailInTest, MailboxCopiesLearntNamesAndRemoteForwarding) {
  // Bob writes to Mum, outside, with a display name; the stored mail
  // travels on as it stands (its lone "." line too: the SMTP sender stuffs
  // its own wire).
  WriteFile(in_ + "00000001.RFC",
            "Received: from x [127.0.0.1] (<bob@relay.test>) by mms.relay.test; now\r\n"
            "X-PLENKO-RCPT-TO: REMOTEEMAIL:mum@home.example\r\n"
            "X-PLENKO-Auth-User: bob\r\n"
            "X-PLENKO-Received-From: 127.0.0.1\r\n"
            "From: bob@relay.test\r\nTo: Mother <mum@home.example>,\r\n mum@home.example\r\n"
            "Subject: Hello\r\n\r\nHi Mum\r\n.\r\n..\r\n");
  ProcessMailInQueue();
  EXPECT_FALSE(Exists(in_ + "00000001.RFC"));
  std::string name;
  ASSERT_TRUE(FindEMailDisplayName("bob", "mum@home.example", name));
  EXPECT_EQ(name, "Mother");
  const std::vector<std::string> out = Files("PLENKOOUT/");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            "X-PLENKOSMTP-RCPT-TO: mum@home.example\r\n"
            "Received: from x [127.0.0.1] (<bob@relay.test>) by mms.relay.test; now\r\n"
            "From: bob@relay.test\r\nTo: Mother <mum@home.example>,\r\n mum@home.example\r\n"
            "Subject: Hello\r\n\r\nHi Mum\r\n.\r\n..\r\n");

  // Her answer reaches Bob's mailbox under her name; nothing is composed.
  WriteFile(in_ + "00000002.RFC",
            "X-PLENKO-RCPT-TO: LOCALEMAIL:bob\r\nX-PLENKO-Received-From: 10.1.1.1\r\n"
            "From: mum@home.example\r\nSubject: Re: Hello\r\n\r\nHi Bob\r\n");
  ProcessMailInQueue();
  EXPECT_FALSE(Exists(in_ + "00000002.RFC"));
  const std::vector<std::string> box = Files("USERS/bob/MMSQ/");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0],
            "X-PLENKO-RCPT-TO: LOCALEMAIL:bob\r\nX-PLENKO-Received-From: 10.1.1.1\r\n"
            "From: mum@home.example (Mother)\r\nSubject: Re: Hello\r\n\r\nHi Bob\r\n");
  EXPECT_TRUE(platform::ListDirectory(in_ + "DECODE/").empty());
  EXPECT_FALSE(FindEMailDisplayName("carol", "mum@home.example", name));
}

TEST_F(MailInTest, SmsRecipientsGetTheTextAndNoWorkingFilesStay) {
  WriteFile(in_ + "0000000B.RFC",
            "X-PLENKO-RCPT-TO: SMS:+4477001\r\nX-PLENKO-Received-From: 10.0.0.1\r\n"
            "From: Joe <joe@x.example>\r\nSubject: Hi\r\n\r\nSee you\r\n");
  ProcessMailInQueue();
  EXPECT_FALSE(Exists(in_ + "0000000B.RFC"));
  EXPECT_FALSE(Exists(in_ + "DECODE/0000000B.HDR"));
  EXPECT_FALSE(Exists(in_ + "DECODE/0000000B"));
  const auto queued = platform::ListDirectory(Path("Q/"), "*.req");
  ASSERT_EQ(queued.size(), 1u);
  const std::string q = ReadFile(Path("Q/" + queued[0].name));
  EXPECT_NE(q.find("\r\nPhoneNumber=+4477001\r\nData=Joe /Hi /See you \r\n"), std::string::npos)
      << q;
}

// Every stored message of the data directory.
std::vector<std::string> StoredMessages(const std::string& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir, ec)) {
    if (e.path().extension() == ".MMS") out.push_back(ReadFile(e.path().string()));
  }
  return out;
}

TEST_F(MailInTest, ComposedMessageIsDeliveredAndAcknowledged) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  std::array<unsigned char, RELAY_USER_RECORD_SIZE + 64> user{};
  accounts::SetTextField(user.data(), accounts::relay_user::kPhoneNumber, "+4477");
  ASSERT_NE(PlenkoAddUser(user.data()), 0);
  WriteFile(in_ + "0000000F.RFC",
            "X-PLENKO-RCPT-TO: +4477\r\nX-PLENKO-Received-From: 10.2.2.2\r\n"
            "X-Mms-Message-Type: MM4_forward.REQ\r\nX-Mms-Ack-Request: Yes\r\n"
            "X-Mms-Message-ID: \"m-10\"\r\nSender: mm4@other.example\r\n"
            "From: joe@other.example\r\nSubject: Greetings\r\n\r\nthe body\r\n");
  ProcessMailInQueue();
  EXPECT_FALSE(Exists(in_ + "0000000F.RFC"));
  EXPECT_FALSE(Exists(in_ + "0000000F.STA"));
  EXPECT_TRUE(platform::ListDirectory(in_ + "DECODE/").empty());
  // The composed message is stored for the phone: the mail's text and its
  // presentation.
  const std::vector<std::string> stored = StoredMessages(Path("PLENKODATA"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find(std::string("Greetings") + '\0'), std::string::npos);
  EXPECT_NE(stored[0].find("the body\r\n"), std::string::npos);
  EXPECT_NE(stored[0].find("<text src=\"body.txt\" region=\"Text\"/>"), std::string::npos);
  const std::vector<std::string> out = Files("PLENKOOUT/");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("X-Mms-Message-Type: MM4_forward.RES\r\n"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find("X-Mms-Request-Status-Code: OK\r\n"), std::string::npos) << out[0];
}

TEST_F(MailInTest, Mm4AcknowledgementReportsTheOutcome) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  // A message the relay refuses: its one recipient is of no class it knows.
  WriteFile(in_ + "0000000E.RFC",
            "X-PLENKO-RCPT-TO: +4477/TYPE=NONE\r\nX-PLENKO-Received-From: 10.2.2.2\r\n"
            "X-Mms-Message-Type: MM4_forward.REQ\r\nX-Mms-Ack-Request: Yes\r\n"
            "X-Mms-Transaction-ID: \"t-9\"\r\nX-Mms-Message-ID: \"m-9\"\r\n"
            "Sender: mm4@other.example\r\nFrom: joe@other.example\r\n\r\nbody\r\n");
  ProcessMailInQueue();
  EXPECT_FALSE(Exists(in_ + "0000000E.RFC"));
  EXPECT_FALSE(Exists(in_ + "DECODE/0000000E.MMS"));
  EXPECT_TRUE(StoredMessages(Path("PLENKODATA")).empty());
  const std::vector<std::string> out = Files("PLENKOOUT/");
  ASSERT_EQ(out.size(), 1u);
  const std::string& ack = out[0];
  EXPECT_TRUE(
      ack.starts_with("X-Mms-3GPP-MMS-Version: 5.3.0\r\n"
                      "X-Mms-Message-Type: MM4_forward.RES\r\nDate: "))
      << ack;
  EXPECT_NE(ack.find("\r\nTo: mm4@other.example\r\nSender: postmaster@relay.test\r\n"
                     "From: postmaster@relay.test\r\nX-Mms-Message-ID: \"m-9\"\r\n"
                     "X-Mms-Transaction-ID: \"t-9\"\r\n"
                     "X-Mms-Request-Status-Code: error-unspecified\r\n"
                     "X-Mms-Status-Text: Unknown error occurred processing message\r\n"
                     "Subject: MM4 Acknowledgement\r\nMessage-ID: "),
            std::string::npos)
      << ack;
  EXPECT_TRUE(ack.ends_with("@mms.relay.test\r\n\r\n"));
}

// An outbound route refused a phone's message: the relay's report reaches
// the phone as an m-delivery-ind pushed through the gateway's queue.
TEST_F(MailInTest, RefusalReportOfARouteIsPushedToTheSendingPhone) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  // The class steps of a delivery, as the relay program installs them.
  SetDeliveryClassHandlers(MakeDeliveryClassHandlers());
  ASSERT_TRUE(WriteDeliveryReportMessage("+4477", "+4499/TYPE=PLMN", "20240101/10/0042", "Hello",
                                         "Rejected", "no such user", false));
  ProcessMailInQueue();
  EXPECT_TRUE(platform::ListDirectory(in_, "*.RFC").empty());
  EXPECT_TRUE(platform::ListDirectory(in_ + "DECODE/").empty());
  std::string push;
  for (const auto& e : platform::ListDirectory(Path("Q/"), "*.req")) {
    const std::string q = ReadFile(Path("Q/" + e.name));
    EXPECT_NE(q.find("\r\nPhoneNumber=+4477\r\n"), std::string::npos) << q;
    const size_t data = q.find("\r\nData=") + 7;
    push += q.substr(data, q.find("\r\n", data) - data);
  }
  // The m-delivery-ind of the reported message, with its status.
  EXPECT_NE(push.find("8C86"), std::string::npos) << push;
  EXPECT_NE(push.find(OctetsHex(std::vector<uint8_t>{0x8B, '2', '0', '2', '4'})), std::string::npos)
      << push;
  EXPECT_NE(push.find("9582"), std::string::npos) << push;  // X-Mms-Status: Rejected
}

// A mail whose MMS cannot be made is tried again a few passes, but its SMS,
// mailbox copy and forward go out once; then it goes to the error folder
// and an acknowledgement asked for reports the failure.
TEST_F(MailInTest, MailWithoutMmsRunsEachStepOnceThenGoesToTheErrorFolder) {
  struct Case {
    const char* what;
    bool composer;  // the compose program is installed
    std::string content;
  } cases[] = {
      {"no compose program", false, "Subject: s\r\n\r\nbody\r\n"},
      // A delivery report whose status no report carries.
      {"content the composer refuses", true,
       "X-Mms-Message-Type: MM4_delivery_report.REQ\r\nX-Mms-MM-Status-Code: Bogus\r\n"
       "Subject: s\r\n\r\nbody\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("Q"));
    std::filesystem::remove_all(Path("PLENKOOUT"));
    std::filesystem::remove_all(Path("USERS/bob/MMSQ"));
    std::filesystem::remove(Path("skiffel"));
    if (c.composer) {
      ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
    }
    const std::string name = StringPrintf("0000001%d.RFC", n++);
    const std::string mail =
        "X-PLENKO-RCPT-TO: +4477\r\nX-PLENKO-RCPT-TO: SMS:+4478\r\n"
        "X-PLENKO-RCPT-TO: LOCALEMAIL:bob\r\nX-PLENKO-RCPT-TO: REMOTEEMAIL:mum@home.example\r\n"
        "X-Mms-Ack-Request: Yes\r\nX-Mms-Message-ID: \"m-3\"\r\nSender: mm4@other.example\r\n"
        "From: joe@x.example\r\n" +
        c.content;
    WriteFile(in_ + name, mail);
    for (uint32_t pass = 1; pass <= kMailComposeAttempts; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(ProcessInboundMailFile(in_ + name), pass == kMailComposeAttempts);
      EXPECT_EQ(platform::ListDirectory(Path("Q/"), "*.req").size(), 1u);
      EXPECT_EQ(Files("USERS/bob/MMSQ/").size(), 1u);
      EXPECT_TRUE(platform::ListDirectory(in_ + "DECODE/").empty());
      const std::vector<std::string> out = Files("PLENKOOUT/");
      ASSERT_EQ(out.size(), pass == kMailComposeAttempts ? 2u : 1u);
      EXPECT_TRUE(out[0].starts_with("X-PLENKOSMTP-RCPT-TO: mum@home.example\r\n"));
    }
    EXPECT_FALSE(Exists(in_ + name));
    // Nothing of the mail is left in PLENKOIN.
    for (const auto& e : platform::ListDirectory(in_)) {
      EXPECT_TRUE(e.is_directory) << e.name;
    }
    EXPECT_EQ(ReadFile(in_ + "ERROR/" + name), mail);
    const std::vector<std::string> out = Files("PLENKOOUT/");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[1].find("X-Mms-Request-Status-Code: error-unspecified\r\n"), std::string::npos)
        << out[1];
    // Passes over the error folder leave it alone.
    ProcessMailInQueue();
    EXPECT_TRUE(Exists(in_ + "ERROR/" + name));
  }
}

TEST_F(MailInTest, EnvelopeSenderFromTheReceivedLine) {
  struct Case {
    std::string line;
    std::optional<std::string> sender;
  } cases[] = {
      {"Received: from c.example [10.0.0.5] (<joe@x.example> SIZE=12) by h; now", "joe@x.example"},
      {"Received: from c.example [10.0.0.5] (<>) by h; now", ""},
      {"Received: from c.example [10.0.0.5] () by h; now", ""},
      // The HELO name is the client's too: the server's own ") by " is last.
      {"Received: from a] (<x@y>) by z [10.0.0.5] (<joe@x.example>) by h; now", "joe@x.example"},
      {"Received: from mx.other.example by mx.example; now", std::nullopt},
      {"X-PLENKO-RCPT-TO: +4477", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReceivedLineMailFrom(c.line), c.sender) << c.line;
}

// A mail whose MMS cannot be made tells its envelope sender, after the last
// attempt, with a delivery status notification sent with the null sender:
// not the null sender, not the sender of a report, not an MM4 sender that an
// acknowledgement tells, and not for a file the relay wrote itself.
TEST_F(MailInTest, SenderOfAMailWithoutMmsGetsADeliveryStatusNotification) {
  auto received = [](const std::string& mail_from) {
    return "Received: from c.example [10.0.0.5] (" + mail_from + ") by mms.relay.test; now\r\n";
  };
  struct Case {
    const char* what;
    std::string first;  // lines before the recipient
    std::string more;   // header lines of the message
    size_t outgoing;    // files in PLENKOOUT at the end
    bool notice;
  } cases[] = {
      {"plain mail", received("<joe@x.example> SIZE=99"), "", 1, true},
      {"null sender", received("<>"), "", 0, false},
      {"sender without a domain", received("<joe>"), "", 0, false},
      {"written by the relay", "", "", 0, false},
      {"a report", received("<joe@x.example>"),
       "Content-Type: multipart/report; report-type=delivery-status;\r\n boundary=\"b\"\r\n", 0,
       false},
      {"MM4 asking for an acknowledgement", received("<mm4@other.example>"),
       "X-Mms-Ack-Request: Yes\r\nSender: mm4@other.example\r\n", 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("PLENKOOUT"));
    const std::string name = StringPrintf("0000002%d.RFC", n++);
    WriteFile(in_ + name, c.first +
                              "X-PLENKO-RCPT-TO: +4477\r\nX-PLENKO-RCPT-TO: SMS:+4478\r\n"
                              "X-PLENKO-Received-From: 10.0.0.5\r\n" +
                              c.more + "From: Joe <joe@x.example>\r\nSubject: s\r\n\r\nbody\r\n");
    for (uint32_t pass = 1; pass <= kMailComposeAttempts; ++pass) {
      EXPECT_TRUE(Files("PLENKOOUT/").empty());
      ProcessInboundMailFile(in_ + name);
    }
    EXPECT_TRUE(Exists(in_ + "ERROR/" + name));
    const std::vector<std::string> out = Files("PLENKOOUT/");
    ASSERT_EQ(out.size(), c.outgoing);
    if (!c.notice) {
      for (const std::string& f : out) EXPECT_EQ(f.find("delivery-status"), std::string::npos) << f;
      continue;
    }
    const std::string& dsn = out[0];
    EXPECT_TRUE(
        dsn.starts_with("X-PLENKOSMTP-RCPT-TO: joe@x.example\r\n"
                        "X-PLENKOSMTP-MAIL-FROM: <>\r\n"
                        "From: Mail Delivery System <MAILER-DAEMON@relay.test>\r\n"
                        "To: joe@x.example\r\n"))
        << dsn;
    // Only the MMS recipient failed; the SMS went out.
    EXPECT_NE(dsn.find("Content-Type: message/delivery-status\r\n\r\n"
                       "Reporting-MTA: dns; mms.relay.test\r\n\r\n"
                       "Final-Recipient: rfc822; +4477@relay.test\r\n"
                       "Action: failed\r\nStatus: 5.0.0\r\n\r\n--"),
              std::string::npos)
        << dsn;
    EXPECT_NE(
        dsn.find("Content-Type: text/rfc822-headers\r\n\r\n" + received("<joe@x.example> SIZE=99") +
                 "From: Joe <joe@x.example>\r\nSubject: s\r\n\r\n--"),
        std::string::npos)
        << dsn;
  }
}

// A mail of more parts than a message holds (its presentation, made for it,
// counts as one) becomes no message however often it is tried: at once it
// goes to the error folder, and its sender is told why; its SMS goes out.
TEST_F(MailInTest, MailOfTooManyPartsIsBouncedAtOnceSayingWhy) {
  ASSERT_TRUE(::testing_support::InstallProgram("skiffel", dir_.path()));
  std::array<unsigned char, RELAY_USER_RECORD_SIZE + 64> user{};
  accounts::SetTextField(user.data(), accounts::relay_user::kPhoneNumber, "+4477");
  ASSERT_NE(PlenkoAddUser(user.data()), 0);
  struct Case {
    size_t parts;
    bool bounced;
  } cases[] = {{kMaxMessageParts - 1, false}, {kMaxMessageParts, true}, {300, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    std::filesystem::remove_all(Path("PLENKOOUT"));
    std::filesystem::remove_all(Path("Q"));
    const std::string name = StringPrintf("0000003%d.RFC", n++);
    std::string mail =
        "Received: from c.example [10.0.0.5] (<joe@x.example>) by mms.relay.test; now\r\n"
        "X-PLENKO-RCPT-TO: +4477\r\nX-PLENKO-RCPT-TO: SMS:+4478\r\n"
        "X-PLENKO-Received-From: 10.0.0.5\r\nFrom: joe@x.example\r\nSubject: many\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (size_t i = 0; i < c.parts; ++i) {
      mail += "--b\r\nContent-Type: text/plain; name=p" + std::to_string(i) + ".txt\r\n\r\nt" +
              std::to_string(i) + "\r\n";
    }
    mail += "--b--\r\n";
    WriteFile(in_ + name, mail);
    EXPECT_TRUE(ProcessInboundMailFile(in_ + name));
    EXPECT_FALSE(Exists(in_ + name));
    EXPECT_FALSE(platform::ListDirectory(Path("Q/"), "*.req").empty());
    EXPECT_EQ(Exists(in_ + "ERROR/" + name), c.bounced);
    const std::vector<std::string> out = Files("PLENKOOUT/");
    if (!c.bounced) {
      EXPECT_TRUE(out.empty()) << out[0].substr(0, 1500);
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("Your message could not be delivered to the recipients below: it has "
                          "more parts than a message for their phones can carry (127 at most)."
                          "\r\n\r\n<+4477@relay.test>\r\n"),
              std::string::npos)
        << out[0].substr(0, 1500);
  }
}

}  // namespace
}  // namespace gw
