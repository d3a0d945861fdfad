#include "relay/external/mm4_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_texts.h"
#include "tests/relay_ext/script_peer.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

// m-send-req from +4479 with class Advertisement, priority High, a delivery
// report asked, the given subject and one text/plain part "hi".
std::vector<uint8_t> Pdu(const std::string& subject) {
  std::vector<uint8_t> p = {0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x90};
  p.push_back(0x96);
  p.insert(p.end(), subject.begin(), subject.end());
  p.push_back(0);
  p.insert(p.end(), {0x8A, 0x81, 0x8F, 0x82, 0x86, 0x80, 0x84, 0xA3});
  p.insert(p.end(), {0x01, 0x01, 0x02, 0x83, 'h', 'i'});
  return p;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Mm4ClientTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\nHostName=mms.relay.example\r\n");
    ResetRelayTextCacheForTesting();
    s_.local_domain = "relay.example";
    s_.originator_system = "system-user@relay.example";
  }
  void TearDown() override {
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }
  Mm4ForwardInput Forward(const std::vector<uint8_t>& pdu) {
    Mm4ForwardInput in;
    in.pdu = pdu;
    in.message_id = "20261212/13/0000002A@mms.relay.example";
    in.sender = "+4479/TYPE=PLMN";
    in.recipients = {"+4470001"};
    in.route_recipient_count = 1;
    in.subject = "Hello";
    return in;
  }
  Mm4Settings s_;
};

TEST_F(Mm4ClientTest, ForwardMailInMm4AndGenericForms) {
  const std::vector<uint8_t> pdu = Pdu("Hello");
  s_.domain = "peer.example";
  const std::string mm4 = BuildMM4ForwardMail(Forward(pdu), s_).value();
  for (const char* line :
       {"X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_forward.REQ\r\n"
        "X-Mms-Transaction-ID: \"20261212/13/0000002A@mms.relay.example\"\r\n",
        "X-Mms-Ack-Request: No\r\nX-Mms-Originator-System: system-user@relay.example\r\n",
        "Sender: +4479/TYPE=PLMN@relay.example\r\nFrom: +4479/TYPE=PLMN\r\n",
        "To: +4470001/TYPE=PLMN\r\n", "X-Mms-Message-Class: Advertisement\r\n",
        "X-Mms-Priority: High\r\nX-Mms-Delivery-Report: Yes\r\nSubject: Hello\r\n",
        "Content-Type: ", "\r\n\r\nhi"}) {
    EXPECT_TRUE(Has(mm4, line)) << line << "\n" << mm4;
  }
  EXPECT_EQ(Mm4RcptAddress("+4470001", s_), "+4470001/TYPE=PLMN@peer.example");

  s_.generic = true;
  const std::string generic = BuildMM4ForwardMail(Forward(pdu), s_).value();
  EXPECT_FALSE(Has(generic, "X-Mms")) << generic;
  EXPECT_FALSE(Has(generic, "Sender:"));
  EXPECT_FALSE(Has(generic, "/TYPE="));
  EXPECT_TRUE(Has(generic, "From: +4479@relay.example\r\nTo: +4470001@peer.example\r\n"));
  EXPECT_EQ(Mm4RcptAddress("+4470001/TYPE=PLMN", s_), "+4470001@peer.example");
}

TEST_F(Mm4ClientTest, RecipientHeadersAndTransactionIds) {
  const std::vector<uint8_t> pdu = Pdu("Hello");
  // Twelve recipients for the route, MaxRecips 1: the second batch.
  Mm4ForwardInput in = Forward(pdu);
  in.batch_start = 1;
  in.route_recipient_count = 12;
  std::string mail = BuildMM4ForwardMail(in, s_).value();
  EXPECT_TRUE(Has(mail, "X-Mms-Transaction-ID: \"20261212/13/0000002A@mms.relay.example-1\"\r\n"));
  EXPECT_TRUE(Has(mail, "To: +4479/TYPE=PLMN\r\n")) << mail;

  // The PDU's own To and Cc lists, shown when the route supports Cc.
  in = Forward(pdu);
  in.mm1_recips = {"TO:+1", "TO:a@b.example", "CC:+2", "BCC:+3"};
  mail = BuildMM4ForwardMail(in, s_).value();
  EXPECT_TRUE(Has(mail, "To: +1/TYPE=PLMN,\r\n a@b.example\r\nCc: +2/TYPE=PLMN\r\n")) << mail;
  EXPECT_FALSE(Has(mail, "+3"));

  // One mailbox for everything.
  s_.domain = "inbox@peer.example";
  mail = BuildMM4ForwardMail(in, s_).value();
  EXPECT_TRUE(Has(mail, "To: inbox@peer.example\r\n"));
  EXPECT_EQ(Mm4RcptAddress("+4470001", s_), "inbox@peer.example");
}

TEST_F(Mm4ClientTest, SubjectsAreEncodedAndCannotAddHeaderLines) {
  const std::vector<uint8_t> pdu = Pdu("x");
  struct Case {
    std::string subject;
    std::string header;
  } cases[] = {
      {"Plain text", "Subject: Plain text\r\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e dich",
       "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_dich?=\r\n"},
      {"a\r\nBcc: x@y", "Subject: a  Bcc: x@y\r\n"},
      // Latin-1 is no UTF-8: read as Latin-1, not sent as raw 8-bit bytes.
      {"Caf\xE9", "Subject: =?utf-8?Q?Caf=C3=A9?=\r\n"},
      // Mostly letters that take three octets: B words, folded.
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
       "Subject: =?utf-8?B?0J/RgNC40LLQtdGCINCf0YDQuNCy0LXRgiDQn9GA0LjQstC10YIg?=\r\n"
       " =?utf-8?B?0J/RgNC40LLQtdGC?=\r\n"},
  };
  for (const Case& c : cases) {
    Mm4ForwardInput in = Forward(pdu);
    in.subject = c.subject;
    EXPECT_TRUE(Has(BuildMM4ForwardMail(in, s_).value(), c.header)) << c.header;
  }
  const std::vector<uint8_t> no_content = {0x8C, 0x80, 0x8D, 0x90};
  EXPECT_FALSE(BuildMM4ForwardMail(Forward(no_content), s_).has_value());
}

TEST_F(Mm4ClientTest, ReportMails) {
  struct Case {
    std::vector<uint8_t> pdu;
    bool read;
    bool generic;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {{0x8C, 0x86, 0x95, 0x81, 0x96, 'S', 'u', 'b', 0},
       false,
       false,
       {"X-Mms-Message-Type: MM4_delivery_report.REQ\r\n",
        "X-Mms-Transaction-ID: \"0000000A.0000000B@host\"\r\n",
        "Message-ID: <0000000A.0000000B@host>\r\n",
        "Sender: system-user@relay.example\r\nFrom: +4479/TYPE=PLMN\r\n",
        "To: +4470001/TYPE=PLMN\r\n", "X-Mms-MM-Status-Code: Retrieved\r\n",
        "X-Mms-Status-text: Retrieved\r\nSubject: Sub\r\n\r\n",
        "MMS message delivery to +4470001 was successful\r\n"},
       {}},
      {{0x8C, 0x86, 0x95, 0x82},
       false,
       true,
       {"From: +4479@relay.example\r\n", "To: +4470001@relay.example\r\n",
        "MMS message delivery to +4470001 FAILED\r\n"},
       {"X-Mms", "Sender:", "Subject:"}},
      {{0x8C, 0x87, 0x9B, 0x81},
       true,
       false,
       {"X-Mms-Message-Type: MM4_read_reply_report.REQ\r\n",
        "X-Mms-Read-Status: Deleted without being read\r\n",
        "MMS message was Deleted without being read by recipient\r\n"},
       {"X-Mms-MM-Status-Code"}},
  };
  for (const Case& c : cases) {
    Mm4ReportInput in;
    in.pdu = c.pdu;
    in.message_id = "own-id";
    in.sender_address = c.generic ? "+4479" : "+4479/TYPE=PLMN";
    in.recipient = "+4470001";
    in.read_report = c.read;
    in.fresh_id = "0000000A.0000000B@host";
    s_.generic = c.generic;
    const std::string mail = BuildMM4ReportMail(in, s_);
    for (const auto& l : c.lines) EXPECT_TRUE(Has(mail, l)) << l << "\n" << mail;
    for (const auto& l : c.absent) EXPECT_FALSE(Has(mail, l)) << l << "\n" << mail;
  }
}

TEST_F(Mm4ClientTest, TransactionOutcomesAgainstAnSmtpPeer) {
  struct Case {
    std::vector<std::string> replies;
    std::string user;
    Mm4Result result;
    std::string reply;
  } cases[] = {
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"},
       "",
       Mm4Result::kAccepted,
       "250 queued\r\n"},
      {{"220 peer\r\n", "250 hi\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"},
       "user",
       Mm4Result::kAccepted,
       "250 queued\r\n"},
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "550 no such user\r\n"},
       "",
       Mm4Result::kRefused,
       "550 no such user\r\n"},
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "450 try later\r\n"},
       "",
       Mm4Result::kRetry,
       "450 try later\r\n"},
      {{"554 go away\r\n"}, "", Mm4Result::kRetry, "554 go away\r\n"},
  };
  for (const Case& c : cases) {
    auto peer = testing_support::ScriptPeer::Smtp(c.replies);
    Mm4Transaction t;
    t.server = "127.0.0.1:" + std::to_string(peer.port()) + "/ignored";
    t.user_name = c.user;
    t.password = "pw";
    t.mail_from = "+4479/TYPE=PLMN@relay.example";
    t.rcpt_to = {"+4470001/TYPE=PLMN@peer.example"};
    t.mail = "Subject: x\r\n\r\n.line\r\nend\r\n";
    const Mm4Outcome o = RunMm4Transaction(t);
    EXPECT_EQ(o.result, c.result) << c.reply;
    EXPECT_EQ(o.reply, c.reply);
    const std::string& got = peer.Received();
    if (c.result == Mm4Result::kAccepted) {
      EXPECT_TRUE(Has(got, "HELO mms.relay.example\r\n")) << got;
      EXPECT_TRUE(Has(got,
                      "MAIL FROM:<+4479/TYPE=PLMN@relay.example>\r\n"
                      "RCPT TO:<+4470001/TYPE=PLMN@peer.example>\r\nDATA\r\n"
                      "Subject: x\r\n\r\n..line\r\nend\r\n\r\n.\r\nQUIT\r\n"))
          << got;
      EXPECT_EQ(Has(got, "AUTH LOGIN\r\ndXNlcg==\r\ncHc=\r\n"), !c.user.empty()) << got;
    } else {
      EXPECT_FALSE(Has(got, "DATA")) << got;
    }
  }
}

TEST_F(Mm4ClientTest, UnreachableServerIsRetried) {
  const uint16_t port = ::testing_support::FreePort();  // nothing listens there
  Mm4Transaction t;
  t.server = "127.0.0.1:" + std::to_string(port);
  const Mm4Outcome o = RunMm4Transaction(t);
  EXPECT_EQ(o.result, Mm4Result::kRetry);
  EXPECT_EQ(o.reply, "mm4 - unable to connect to server " + t.server);
}

TEST_F(Mm4ClientTest, RouteSettings) {
  SetIni("", "[PLENKO]\r\nDomainName=relay.example\r\nSystemUser1=mm4-sys\r\n");
  ResetRelayTextCacheForTesting();
  VaspRouteSettings route;
  route.ini_path = Path("VASP.INI");
  route.domain = "peer.example";
  testing_support::WriteFile(route.ini_path,
                             "[VASP]\r\nMessageFormat=generic\r\nRequestAck=Yes\r\n"
                             "ExtraHeader=X-A: 1\\r\\nX-B: 2\r\n");
  Mm4Settings s = ReadMm4Settings(route);
  EXPECT_EQ(s.version, "5.3.0");
  EXPECT_TRUE(s.generic);
  EXPECT_TRUE(s.request_ack);
  EXPECT_EQ(s.originator_system, "mm4-sys@relay.example");
  EXPECT_EQ(s.extra_header, "X-A: 1\r\nX-B: 2");
  EXPECT_EQ(s.peer_domain(), "peer.example");

  testing_support::WriteFile(route.ini_path,
                             "[VASP]\r\nMM7Version=6.0.0\r\nMMSOriginatorSystem=sys@other\r\n");
  s = ReadMm4Settings(route);
  EXPECT_EQ(s.version, "6.0.0");
  EXPECT_FALSE(s.generic);
  EXPECT_EQ(s.originator_system, "sys@other");
}

TEST_F(Mm4ClientTest, BatchOutcomesReachTheQueueEntry) {
  const std::vector<uint8_t> pdu = Pdu("Hello");
  struct Case {
    std::vector<std::string> replies;
    bool key_left;
    bool retry;
  } cases[] = {
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n"},
       false,
       false},
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "550 unknown\r\n"}, false, false},
      {{"220 peer\r\n", "250 hi\r\n", "250 ok\r\n", "450 later\r\n"}, true, true},
  };
  for (const Case& c : cases) {
    auto peer = testing_support::ScriptPeer::Smtp(c.replies);
    const std::string ini = Path("0000002A.INI");
    testing_support::WriteFile(ini, "[Recipients]\r\nR1=+4470001/TYPE=VASP:peer\r\n");
    testing_support::WriteFile(Path("VASP.INI"), "[VASP]\r\nProtocol=MM4\r\n");
    VaspWorkerState worker;
    worker.route = "peer";
    ClaimedVaspEntry entry;
    entry.file_name = "0000002A.MMS";
    entry.ini_path = ini;
    entry.message = pdu;
    entry.message_id = "20261212/13/0000002A@mms.relay.example";
    entry.sender_address = "+4479/TYPE=PLMN";
    entry.recipients = {"+4470001"};
    entry.keys = {"R1"};
    VaspRouteSettings route;
    route.ini_path = Path("VASP.INI");
    route.server = "127.0.0.1:" + std::to_string(peer.port());
    route.domain = "peer.example";
    VaspBatch batch{worker, entry, route, 0, 0, "+4479/TYPE=PLMN"};
    SendMM4Batch(batch);
    const std::string& got = peer.Received();
    EXPECT_TRUE(Has(got, "RCPT TO:<+4470001/TYPE=PLMN@peer.example>\r\n")) << got;
    EXPECT_EQ(Has(testing_support::ReadFile(ini), "R1="), c.key_left) << c.replies.back();
    EXPECT_EQ(worker.retry, c.retry) << c.replies.back();
  }
  // Only the refusal told the sender, with the peer's reason.
  const auto reports = platform::ListDirectory(Path("PLENKOIN/"), "*.RFC");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Has(testing_support::ReadFile(Path("PLENKOIN/") + reports[0].name), "550 unknown"));
}

// A message whose type names no media type cannot be written as a mail, now
// or on a later try: its recipient is rejected at once and told to the
// sender, without a connection (nothing listens on the route's port).
TEST_F(Mm4ClientTest, ContentThatCannotBeWrittenIsRejectedAtOnce) {
  std::vector<uint8_t> pdu = Pdu("Hello");
  pdu.resize(pdu.size() - 7);  // the multipart type and body
  pdu.insert(pdu.end(), {0x01, 0x1F, 'h', 'i'});
  const std::string ini = Path("0000002B.INI");
  testing_support::WriteFile(ini, "[Recipients]\r\nR1=+4470001/TYPE=VASP:peer\r\n");
  testing_support::WriteFile(Path("VASP.INI"), "[VASP]\r\nProtocol=MM4\r\n");
  VaspWorkerState worker;
  worker.route = "peer";
  ClaimedVaspEntry entry;
  entry.file_name = "0000002B.MMS";
  entry.ini_path = ini;
  entry.message = pdu;
  entry.message_id = "20261212/13/0000002B@mms.relay.example";
  entry.sender_address = "+4479/TYPE=PLMN";
  entry.recipients = {"+4470001"};
  entry.keys = {"R1"};
  VaspRouteSettings route;
  route.ini_path = Path("VASP.INI");
  route.server = "127.0.0.1:" + std::to_string(::testing_support::FreePort());
  route.domain = "peer.example";
  VaspBatch batch{worker, entry, route, 0, 0, "+4479/TYPE=PLMN"};
  SendMM4Batch(batch);
  EXPECT_FALSE(Has(testing_support::ReadFile(ini), "R1="));
  EXPECT_FALSE(worker.retry);
  const auto reports = platform::ListDirectory(Path("PLENKOIN/"), "*.RFC");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Has(testing_support::ReadFile(Path("PLENKOIN/") + reports[0].name),
                  "mm4 - error decoding message"));
}

}  // namespace
}  // namespace gw
