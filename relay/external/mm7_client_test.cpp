#include "relay/external/mm7_client.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <regex>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_test_support.h"
#include "platform/os/profile.h"
#include "relay/external/mm7_dialects.h"
#include "relay/external/mm7_tracking.h"
#include "tests/relay_vasp/vasp_test_support.h"

namespace gw {
namespace {

using testing_support::ReadFile;
using vasp_testing::BuildPdu;
using vasp_testing::ByteValue;
using vasp_testing::HttpOk;
using vasp_testing::OneShotHttpPeer;
using vasp_testing::TextValue;
using vasp_testing::VaspQueueTest;

const std::string kNs = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";

// A message to +4911 (To), a@b.example (Cc) and the short code 1234 (only
// in the batch); the PDU also shows +4912, who is not in the batch.
std::vector<uint8_t> SubmitPdu() {
  return BuildPdu(0x80, {{0x97, TextValue("+4911/TYPE=PLMN")},
                         {0x97, TextValue("+4912/TYPE=PLMN")},
                         {0x82, TextValue("a@b.example")},
                         {0x96, TextValue("Hi & you")},
                         {0x8A, ByteValue(0x82)},
                         {0x86, ByteValue(0x80)},
                         {0x90, ByteValue(0x81)},
                         {0x8F, ByteValue(0x82)}});
}

class Mm7DocumentTest : public VaspQueueTest {
 protected:
  void SetUp() override {
    VaspQueueTest::SetUp();
    worker_.route = "alpha";
    entry_.message = SubmitPdu();
    entry_.message_id = "own-1@relay";
    entry_.sender_address = "+4910/TYPE=PLMN";
    entry_.mm1_recips = ParseMM1Recips(entry_.message);
    entry_.recipients = {"+4911", "a@b.example", "1234"};
    entry_.keys = {"Recip1", "Recip2", "Recip3"};
    settings_.support_cc = true;
  }
  VaspBatch Batch() { return VaspBatch{worker_, entry_, settings_, 0, 2, "+4910/TYPE=PLMN"}; }

  VaspWorkerState worker_;
  ClaimedVaspEntry entry_;
  VaspRouteSettings settings_;
};

TEST_F(Mm7DocumentTest, RequestDocumentsOfEachDialect) {
  Mm7Settings s;
  s.vaspid = "vasp1";
  s.service_code = "svc";
  s.reverse_charging = true;
  s.additional = {{"Extra", "1"}, {"Empty", ""}};
  const std::string recipients_3gpp =
      "<Recipients>\r\n"
      "<To>\r\n<Number>+4911</Number>\r\n</To>\r\n"
      "<To>\r\n<Number displayOnly=\"true\">+4912</Number>\r\n</To>\r\n"
      "<Cc>\r\n<RFC2822Address>a@b.example</RFC2822Address>\r\n</Cc>\r\n"
      "<Bcc>\r\n<ShortCode>1234</ShortCode>\r\n</Bcc>\r\n"
      "</Recipients>\r\n";
  const std::string envelope_start =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n";
  struct Case {
    const char* name;
    std::function<std::string(const VaspBatch&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"MM7 SubmitReq",
       [&](const VaspBatch& b) {
         bool asks = false;
         std::string d = BuildMm7SubmitDocument(b, s, false, "T-1", "Hi &amp; you", asks);
         EXPECT_TRUE(asks);
         return d;
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
       "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
       "<env:Header>\r\n"
       "<TransactionID xmlns=\"" +
           kNs +
           "REL-5-MM7-1-2\" env:mustUnderstand=\"1\">T-1</TransactionID>\r\n"
           "</env:Header>\r\n<env:Body>\r\n"
           "<SubmitReq xmlns=\"" +
           kNs +
           "REL-5-MM7-1-2\">\r\n"
           "<MM7Version>5.3.0</MM7Version>\r\n"
           "<SenderIdentification>\r\n<VASPID>vasp1</VASPID>\r\n"
           "<SenderAddress><Number>+4910</Number></SenderAddress>\r\n"
           "</SenderIdentification>\r\n" +
           recipients_3gpp +
           "<ServiceCode>svc</ServiceCode>\r\n"
           "<MessageClass>Informational</MessageClass>\r\n"
           "<DeliveryReport>True</DeliveryReport>\r\n"
           "<ReadReply>False</ReadReply>\r\n"
           "<Priority>High</Priority>\r\n"
           "<Subject>Hi &amp; you</Subject>\r\n"
           "<ChargedParty>Recipient</ChargedParty>\r\n"
           "<Content href=\"cid:mms_cid\" />\r\n"
           "<Extra>1</Extra>\r\n<Empty/>\r\n"
           "</SubmitReq>\r\n</env:Body>\r\n</env:Envelope>\r\n"},
      {"MM7 DeliverReq",
       [&](const VaspBatch& b) {
         bool asks = false;
         return BuildMm7SubmitDocument(b, s, true, "T-1", "S", asks);
       },
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
       "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
       "<env:Header>\r\n"
       "<TransactionID xmlns=\"" +
           kNs +
           "REL-5-MM7-1-2\" env:mustUnderstand=\"1\">T-1</TransactionID>\r\n"
           "</env:Header>\r\n<env:Body>\r\n"
           "<DeliverReq xmlns=\"" +
           kNs +
           "REL-5-MM7-1-2\">\r\n"
           "<MM7Version>5.3.0</MM7Version>\r\n"
           "<Sender>\r\n<Number>+4910</Number>\r\n</Sender>\r\n" +
           recipients_3gpp +
           "<Priority>High</Priority>\r\n<Subject>S</Subject>\r\n"
           "<Content href=\"cid:mms_cid\" />\r\n"
           "</DeliverReq>\r\n</env:Body>\r\n</env:Envelope>\r\n"},
      {"EricssonMM7",
       [&](const VaspBatch& b) {
         bool asks = false;
         return BuildEricssonMM7Document(b, s, "T-1", "Hi & <you>", asks);
       },
       "<?xml version='1.0' ?>\r\n" + envelope_start +
           "<SOAP-ENV:Header>\r\n"
           "<MM7Header SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:ns1=\"urn:xml-MM7Header\">\r\n"
           "<Transaction-ID xsi:type=\"xsd:string\">\r\nT-1\r\n</Transaction-ID>\r\n"
           "</MM7Header>\r\n</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n"
           "<MultiMediaSubmit SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns=\"urn:MM7Submit.Req\">\r\n"
           "<Version xsi:type=\"xsd:string\">1</Version>\r\n"
           "<Message-Type xsi:type=\"xsd:string\">MM7Submit.Req</Message-Type>\r\n"
           "<VASP-ID xsi:type=\"xsd:string\">vasp1</VASP-ID>\r\n"
           "<Reverse-Charging xsi:type=\"xsd:boolean\">True</Reverse-Charging>\r\n"
           "<From xsi:type=\"xsd:string\">+4910</From>\r\n"
           "<Recipient Recipient-Type=\"TO\" "
           "xsi:type=\"xsd:string\">+4911/TYPE=PLMN</Recipient>\r\n"
           "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">a@b.example</Recipient>\r\n"
           "<Recipient Recipient-Type=\"TO\" xsi:type=\"xsd:string\">1234/TYPE=PLMN</Recipient>\r\n"
           "<Message-Class xsi:type=\"xsd:string\">Informational</Message-Class>\r\n"
           "<Priority xsi:type=\"xsd:string\">High</Priority>\r\n"
           "<Delivery-Report xsi:type=\"xsd:boolean\">True</Delivery-Report>\r\n"
           "<Read-Reply xsi:type=\"xsd:boolean\">False</Read-Reply>\r\n"
           "<Subject xsi:type=\"xsd:string\">Hi &amp; &lt;you&gt;</Subject>\r\n"
           "</MultiMediaSubmit>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n"},
      {"AnnyWay",
       [&](const VaspBatch& b) {
         bool asks = false;
         return BuildAnnyWayDocument(b, s, "T-1", "Hi & <you>", asks);
       },
       "<?xml version='1.0' encoding='UTF-8'?>\r\n" + envelope_start +
           "<SOAP-ENV:Header>\r\n"
           "<mm7:Transaction-ID  xmlns:mm7=\"" +
           std::string(kAnnyWayNamespace) +
           "\" SOAP-ENV:mustUnderstand=\"1\">\r\nT-1\r\n</mm7:Transaction-ID>\r\n"
           "</SOAP-ENV:Header>\r\n<SOAP-ENV:Body>\r\n"
           "<mm7:submitRequest xmlns=\"" +
           std::string(kAnnyWayNamespace) + "\" xmlns:mm7=\"" + std::string(kAnnyWayNamespace) +
           "\">\r\n"
           "<MM7-Version>5.3.0</MM7-Version>\r\n"
           "<SenderIdentification>\r\n<VASPID>vasp1</VASPID>\r\n"
           "<SenderAddress><Number>+4910</Number></SenderAddress>\r\n</SenderIdentification>\r\n"
           "<Recipients>\r\n<To>\r\n<Number>+4911</Number>\r\n"
           "<RFC2822Address>a@b.example</RFC2822Address>\r\n<ShortCode>1234</ShortCode>\r\n"
           "</To>\r\n</Recipients>\r\n"
           "<ServiceCode>svc</ServiceCode>\r\n"
           "<MessageClass>Informational</MessageClass>\r\n<Priority>High</Priority>\r\n"
           "<DeliveryReport>True</DeliveryReport>\r\n"
           "<Subject>Hi &amp; &lt;you&gt;</Subject>\r\n"
           "<Reverse-Charging>Recipient</Reverse-Charging>\r\n"
           "<Content href=\"cid:mms_cid\" />\r\n"
           "</mm7:submitRequest>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n"},
      {"LogicaCMG PAP", [&](const VaspBatch& b) { return BuildLogicaCMGPapDocument(b, "P\"1"); },
       "<?xml version=\"1.0\"?>\r\n" + std::string(kPapDoctype) +
           "\r\n<pap>\r\n<push-message push-id=\"P&quot;1\">\r\n"
           "<address address-value=\"+4911\"/>\r\n<address address-value=\"a@b.example\"/>\r\n"
           "<address address-value=\"1234\"/>\r\n</push-message>\r\n</pap>\r\n"},
  };
  const VaspBatch batch = Batch();
  for (const auto& c : cases) EXPECT_EQ(c.build(batch), c.want) << c.name;
}

TEST_F(Mm7DocumentTest, VendorDialectsEscapeEveryText) {
  Mm7Settings s;
  s.vaspid = "v&1";
  s.vasid = "<s>";
  s.service_code = "a\"b";
  entry_.recipients = {"x&y@b.example", "+49<1>/TYPE=PLMN"};
  VaspBatch b{worker_, entry_, settings_, 0, 1, "o'&<@b.example"};
  bool asks = false;
  const std::string documents[] = {
      BuildEricssonMM7Document(b, s, "T&1", "S<&>", asks),
      BuildAnnyWayDocument(b, s, "T&1", "S<&>", asks),
      BuildLogicaCMGPapDocument(b, "P<1>"),
  };
  for (const std::string& d : documents) {
    // Every '&' starts an entity, and no '<' or '>' of the texts is left.
    for (size_t at = d.find('&'); at != std::string::npos; at = d.find('&', at + 1)) {
      const std::string rest = d.substr(at, 6);
      EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                  rest.starts_with("&gt;") || rest.starts_with("&quot;") ||
                  rest.starts_with("&apos;"))
          << d;
    }
    for (const char* raw : {"<s>", "<1>", "S<", "&<@"}) {
      EXPECT_EQ(d.find(raw), std::string::npos) << raw << "\n" << d;
    }
  }
  EXPECT_NE(documents[0].find(">S&lt;&amp;&gt;</Subject>"), std::string::npos) << documents[0];
  EXPECT_NE(documents[1].find("<VASPID>v&amp;1</VASPID>"), std::string::npos) << documents[1];
  EXPECT_NE(documents[2].find("address-value=\"x&amp;y@b.example\""), std::string::npos)
      << documents[2];
}

TEST_F(Mm7DocumentTest, SchemaGroupsAndFirstHopChangeTheDocuments) {
  Mm7Settings s;
  s.schema = kNs + "rel-5-mm7-1-1";  // compared without regard to case
  bool asks = false;
  std::string d = BuildMm7SubmitDocument(Batch(), s, false, "T/1@h", "S", asks);
  EXPECT_NE(d.find(">T-x2Fx-1-x40x-h</TransactionID>"), std::string::npos);
  EXPECT_NE(d.find("<SenderAddress>+4910</SenderAddress>"), std::string::npos);
  EXPECT_EQ(d.find("<ReadReply>False"), std::string::npos);

  // Without a delivery report asked, old-style documents carry no element.
  entry_.message = BuildPdu(0x80, {{0x86, ByteValue(0x81)}});
  d = BuildMm7SubmitDocument(Batch(), s, false, "T", "S", asks);
  EXPECT_FALSE(asks);
  EXPECT_EQ(d.find("DeliveryReport"), std::string::npos);
  s.schema = kMm7DefaultSchema;
  d = BuildMm7SubmitDocument(Batch(), s, false, "T", "S", asks);
  EXPECT_NE(d.find("<DeliveryReport>False</DeliveryReport>"), std::string::npos);

  s.first_hop = true;
  d = WrapMm7Envelope(s, "T", "");
  EXPECT_NE(
      d.find("<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\""
             "http://schemas.xmlsoap.org/soap/envelope/ soap-envelope.xsd\">\r\n"),
      std::string::npos);
  EXPECT_NE(d.find("soap-env:mustUnderstand=\"1\""), std::string::npos);

  // ForceBCC: every batch recipient in one Bcc element.
  settings_.force_bcc = true;
  EXPECT_EQ(BuildMm7RecipientsBlock(Batch()),
            "<Recipients>\r\n<Bcc>\r\n<Number>+4911</Number>\r\n"
            "<RFC2822Address>a@b.example</RFC2822Address>\r\n<ShortCode>1234</ShortCode>\r\n"
            "</Bcc>\r\n</Recipients>\r\n");
}

TEST_F(Mm7DocumentTest, ReportDocuments) {
  platform::LocalTime utc;
  utc.year = 2024;
  utc.month = 5;
  utc.day = 6;
  utc.hour = 7;
  utc.minute = 8;
  utc.second = 9;
  entry_.recipients = {"app@vasp.example"};
  struct Case {
    std::vector<uint8_t> pdu;
    bool read_reply;
    std::string schema;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {BuildPdu(0x86, {{0x95, ByteValue(0x81)}}),
       false,
       kMm7DefaultSchema,
       {"<DeliveryReportReq xmlns=\"" + kNs + "REL-5-MM7-1-2\">\r\n",
        "<MessageID>own-1@relay</MessageID>\r\n",
        "<Recipient>\r\n<Number>+4910</Number>\r\n</Recipient>\r\n",
        "<Sender>\r\n<RFC2822Address>app@vasp.example</RFC2822Address>\r\n</Sender>\r\n",
        "<Date>2024-05-06T07:08:09Z</Date>\r\n",
        "<MMStatus>Retrieved</MMStatus>\r\n<StatusText>Retrieved</StatusText>\r\n"}},
      {BuildPdu(0x86, {{0x95, ByteValue(0x82)}}),
       false,
       kNs + "REL-6-MM7-1-1",
       {"<TimeStamp>2024-05-06T07:08:09Z</TimeStamp>\r\n", "<MMStatus>Rejected</MMStatus>"}},
      {BuildPdu(0x86, {}),
       false,
       kNs + "REL-5-MM7-1-0",
       {"<MessageID>own-1-x40x-relay</MessageID>", "<MMStatus>Indeterminate</MMStatus>"}},
      {BuildPdu(0x88, {{0x9B, ByteValue(0x81)}}),
       true,
       kMm7DefaultSchema,
       {"<ReadReplyReq xmlns=", "<TimeStamp>2024-05-06T07:08:09Z</TimeStamp>\r\n",
        "<MMStatus>Deleted</MMStatus>", "</ReadReplyReq>\r\n"}},
  };
  for (const auto& c : cases) {
    entry_.message = c.pdu;
    Mm7Settings s;
    s.schema = c.schema;
    const std::string d = BuildMm7ReportDocument(Batch(), s, c.read_reply, "X-temp@h", utc);
    for (const auto& w : c.want) EXPECT_NE(d.find(w), std::string::npos) << w << "\n" << d;
  }

  // The report on a VASP's message without a sender address, which has the
  // VASP's account as its sender, names the VASP by the sender address its
  // account gives its messages, else by the account as its code; never as a
  // number that holds none.
  namespace vasp = accounts::vasp_account;
  for (const auto& [name, own] : {std::pair{"beta", "12345"}, std::pair{"gamma", "+4477009"}}) {
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    accounts::SetTextField(r.data(), vasp::kName, name);
    accounts::SetTextField(r.data(), vasp::kSenderAddress, own);
    ASSERT_NE(VASPAddUser(r.data()), 0);
  }
  const std::pair<std::string, std::string> vasps[] = {
      {"VASP:acme/TYPE=VASP:acmereports", "<ShortCode>acme</ShortCode>"},
      {"VASP:a&b", "<ShortCode>a&amp;b</ShortCode>"},
      {"VASP:beta", "<ShortCode>12345</ShortCode>"},
      {"vasp:Gamma", "<Number>+4477009</Number>"},
  };
  for (const auto& [sender, element] : vasps) {
    entry_.recipients = {sender};
    for (const bool read_reply : {false, true}) {
      entry_.message = BuildPdu(read_reply ? 0x88 : 0x86, {});
      const std::string d =
          BuildMm7ReportDocument(Batch(), Mm7Settings{}, read_reply, "X-temp@h", utc);
      EXPECT_NE(d.find("<Sender>\r\n" + element + "\r\n</Sender>\r\n"), std::string::npos)
          << sender << "\n"
          << d;
      EXPECT_EQ(d.find("VASP:"), std::string::npos) << d;
    }
  }
}

TEST_F(Mm7DocumentTest, AddressElementsAndRequestChoice) {
  Relay().settings.short_code_max_length = 5;
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"1234", "<ShortCode>1234</ShortCode>"},
      {"12345/TYPE=PLMN", "<ShortCode>12345</ShortCode>"},
      {"123456", "<Number>123456</Number>"},
      {"+1234", "<Number>+1234</Number>"},
      {"x@y.example", "<RFC2822Address>x@y.example</RFC2822Address>"},
      {"a<b>&c@y", "<RFC2822Address>a&lt;b&gt;&amp;c@y</RFC2822Address>"},
      {"+49<x>", "<Number>+49&lt;x&gt;</Number>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mm7AddressElement(c.address, false), c.want) << c.address;

  Mm7Settings s;
  EXPECT_EQ(ChooseMm7Request(0x86, s), Mm7Request::kDeliveryReport);
  EXPECT_EQ(ChooseMm7Request(0x87, s), Mm7Request::kReadReply);
  EXPECT_EQ(ChooseMm7Request(0x88, s), Mm7Request::kReadReply);
  EXPECT_EQ(ChooseMm7Request(0x84, s), Mm7Request::kDeliver);
  EXPECT_EQ(ChooseMm7Request(0x80, s), Mm7Request::kSubmit);
  s.deliver_req = true;
  EXPECT_EQ(ChooseMm7Request(0x80, s), Mm7Request::kDeliver);
  EXPECT_EQ(ChooseMm7Request(0x86, s), Mm7Request::kDeliveryReport);
  s.deliver_req = false;
  s.submit_req = true;
  EXPECT_EQ(ChooseMm7Request(0x84, s), Mm7Request::kSubmit);
}

TEST(VaspHttpTargetTest, ServerSplitsIntoHostPortAndPath) {
  struct Case {
    const char* server;
    bool ssl;
    const char* host_port;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"mm7.example", false, "mm7.example", "mm7.example", 80, ""},
      {"mm7.example:8080/a/b", false, "mm7.example:8080", "mm7.example", 8080, "a/b"},
      {"mm7.example\\mm7", false, "mm7.example", "mm7.example", 80, "mm7"},
      {"10.1.2.3/x", true, "10.1.2.3", "10.1.2.3", 443, "x"},
  };
  for (const auto& c : cases) {
    VaspRouteSettings s;
    s.server = c.server;
    s.use_ssl = c.ssl;
    const VaspHttpTarget t = ParseVaspHttpTarget(s);
    EXPECT_EQ(t.host_port, c.host_port) << c.server;
    EXPECT_EQ(t.host, c.host) << c.server;
    EXPECT_EQ(t.port, c.port) << c.server;
    EXPECT_EQ(t.path, c.path) << c.server;
  }
  EXPECT_EQ(HttpAnswerStatus("HTTP/1.1  202 Accepted\r\n"), "202");
  EXPECT_EQ(HttpAnswerStatus("garbage"), "");
}

TEST_F(Mm7DocumentTest, LogicaCMGMessagePartAndAnswer) {
  MimeEntity content;
  content.content_type = "text/plain";
  content.body = "hello";
  entry_.message_id = "own\r\nBcc: x";
  bool asks = false;
  const std::string body =
      BuildLogicaCMGBody(Batch(), "B", "<pap/>", content, "Hi\r\nX: y", "T-2", asks);
  EXPECT_TRUE(asks);
  EXPECT_EQ(body,
            "--B\r\nContent-Type: application/xml\r\nContent-ID: <mm7_msg>\r\n\r\n<pap/>\r\n"
            "--B\r\nContent-Type: text/plain\r\nMessage-ID: <own  Bcc: x>\r\nFrom: +4910\r\n"
            "To: +4911\r\nTo: +4912\r\nCc: a@b.example\r\nSubject: Hi  X: y\r\n"
            "Mime-Version: 1.0\r\nX-Mms-Message-Type: m-send-req\r\n"
            "X-Mms-transaction-ID: T-2\r\nX-Mms-MMS-Version: 1.0\r\n"
            "X-Mms-Delivery-Report: yes\r\n\r\nhello\r\n--B--\r\n");

  struct Answer {
    const char* xml;
    const char* id;
  };
  const Answer answers[] = {
      {"<pap><push-response><response-result code=\"1001\" "
       "message-id=\"L-77\"/></push-response></pap>",
       "L-77"},
      {"<pap><Response-Result code='1000' Message-ID='L-8'></Response-Result></pap>", "L-8"},
      {"<pap><response-result code=\"2000\"/><other message-id=\"no\"/></pap>", ""},
      {"<pap><response-result message-idx=\"no\"/></pap>", ""},
  };
  for (const auto& a : answers) EXPECT_EQ(LogicaCMGAnswerMessageId(a.xml), a.id) << a.xml;
}

// The client against an MM7 peer on 127.0.0.1, through the queue worker.
class Mm7PeerTest : public VaspQueueTest {
 protected:
  std::string Route(uint16_t port, const std::string& more = "") {
    return WriteRoute("alpha", "Protocol=MM7\r\nServer=http://127.0.0.1:" + std::to_string(port) +
                                   "/mm7\r\nUserName=user\r\nPassword=pass\r\nHttpTimeout=20\r\n" +
                                   more);
  }
  void Process(const std::string& mms) {
    VaspWorkerState worker;
    worker.route = "alpha";
    ProcessVaspQueueEntry(worker, QueueDir(), mms, 0);
  }
  std::string Routing(const std::string& key) {
    return platform::GetProfileString(QueueDir() + "00000001.INI", "Routing", key, "");
  }
  std::string Entry() {
    return WriteEntry("00000001", SubmitPdu(),
                      {"+4911/TYPE=VASP:alpha", "a@b.example/TYPE=VASP:alpha"});
  }
};

TEST_F(Mm7PeerTest, SubmitGoesOutAsMultipartWithItsContent) {
  OneShotHttpPeer peer(
      HttpOk("<env:Envelope><env:Body><SubmitRsp><Status><StatusCode>1000"
             "</StatusCode></Status><MessageID>peer-1</MessageID></SubmitRsp>"
             "</env:Body></env:Envelope>"));
  ASSERT_NE(peer.port(), 0);
  Route(peer.port());
  Process(Entry());
  const std::string request = peer.request();
  const size_t split = request.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string header = request.substr(0, split + 2);
  const std::string body = request.substr(split + 4);
  EXPECT_EQ(header.rfind("POST /mm7 HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n", 0), 0u)
      << header;
  EXPECT_NE(header.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(header.find("SOAPAction: \"\"\r\n"), std::string::npos);
  EXPECT_NE(header.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos);
  const size_t b = header.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = header.substr(b + 10, header.find('"', b + 10) - b - 10);
  EXPECT_EQ(boundary.rfind("---mime-boundary-", 0), 0u);
  EXPECT_NE(header.find("; type=\"text/xml\"; start=\"<mm7_msg>\"\r\n"), std::string::npos);
  // Two parts: the SOAP document, then the content with its own headers.
  EXPECT_EQ(body.rfind("--" + boundary +
                           "\r\nContent-Type: text/xml; charset=utf-8\r\n"
                           "Content-ID: <mm7_msg>\r\n\r\n<?xml",
                       0),
            0u);
  EXPECT_NE(body.find("<Subject>Hi &amp; you</Subject>"), std::string::npos);
  const size_t second = body.find("--" + boundary + "\r\nContent-Type: text/plain");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(body.find("Content-ID: <mms_cid>\r\n", second), std::string::npos);
  EXPECT_NE(body.find("\r\n\r\nhello\r\n--" + boundary + "--\r\n", second), std::string::npos);
  EXPECT_EQ(body.size() - body.rfind("--" + boundary + "--\r\n"), boundary.size() + 6);

  // Defaults: the REL-5-MM7-1-2 namespace, version 5.3.0, a dated transaction id.
  EXPECT_TRUE(std::regex_search(
      body, std::regex("<TransactionID xmlns=\"http://www\\.3gpp\\.org/ftp/Specs/archive/"
                       "23_series/23\\.140/schema/REL-5-MM7-1-2\" env:mustUnderstand=\"1\">"
                       "20[0-9]{12}-[0-9A-F]{8}@mmsc</TransactionID>")));
  EXPECT_NE(body.find("<MM7Version>5.3.0</MM7Version>"), std::string::npos);
  EXPECT_TRUE(
      std::regex_match(boundary, std::regex("---mime-boundary-[0-9A-F]{8}\\.[0-9A-F]{8}---")));

  // A mail parser and an XML parser that nobody here wrote read it back.
  testing_support::WriteFile(Path("reader.py"), R"(import sys, email, xml.dom.minidom
m = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(m.get_content_type(), m.get_param('start'), m.get_param('type'))
for p in m.get_payload():
    data = p.get_payload(decode=True)
    print('PART', p.get_content_type(), p.get('Content-ID'))
    if p.get_content_type() == 'text/xml':
        d = xml.dom.minidom.parseString(data)
        print('XML', d.documentElement.tagName,
              d.getElementsByTagName('Subject')[0].firstChild.data,
              d.getElementsByTagName('DeliveryReport')[0].firstChild.data)
    else:
        print('BODY', data.decode())
)");
  const size_t type_at = header.find("Content-Type: ");
  testing_support::WriteFile(
      Path("request.eml"),
      header.substr(type_at, header.find("\r\n", type_at) - type_at) + "\r\n\r\n" + body);
  testing::PeerProcess reader("python3 " + Path("reader.py") + " " + Path("request.eml"),
                              Path("reader.out"));
  ASSERT_TRUE(reader.started());
  ASSERT_TRUE(testing::WaitUntil([&] { return !reader.running(); }));
  EXPECT_EQ(reader.output(),
            "multipart/related <mm7_msg> text/xml\n"
            "PART text/xml <mm7_msg>\n"
            "XML env:Envelope Hi & you True\n"
            "PART text/plain <mms_cid>\n"
            "BODY hello\n");

  // Both recipients sent; the peer's id is kept for the delivery report.
  EXPECT_TRUE(RemainingKeys("00000001").empty());
  EXPECT_EQ(Routing("RetryCount"), "");
  std::string own;
  EXPECT_TRUE(FindMM7MessageIDTracking("peer-1", own));
  EXPECT_EQ(own, "own-1@relay");
}

TEST_F(Mm7PeerTest, AnswersDecideEachRecipientsOutcome) {
  struct Case {
    const char* name;
    std::string response;
    std::vector<std::string> keys_left;
    const char* retry;
    const char* max_recips;
    const char* report_text;  // in PLENKOIN, or nullptr for none
  };
  const Case cases[] = {
      {"status 1000",
       HttpOk("<Status><StatusCode>1000</StatusCode></Status>"),
       {},
       "",
       "",
       nullptr},
      {"status 3003",
       HttpOk("<Status><StatusCode>3003</StatusCode><StatusText>one only</StatusText></Status>"),
       {"Recip1", "Recip2"},
       "1",
       "1",
       nullptr},
      {"rejected",
       HttpOk("<Status><StatusCode>2002</StatusCode><StatusText>Bad address</StatusText></Status>"),
       {},
       "",
       "",
       "X-Mms-Status-Text: Bad address\r\n"},
      {"http error",
       "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
       {"Recip1", "Recip2"},
       "1",
       "",
       nullptr},
      {"hostile answer",
       HttpOk(std::string(200000, '<') + "<MessageID>never closed<StatusCode>3003"),
       {"Recip1", "Recip2"},
       "1",
       "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("PLENKOIN"));
    OneShotHttpPeer peer(c.response);
    const std::string ini = Route(peer.port());
    Process(Entry());
    peer.request();
    EXPECT_EQ(RemainingKeys("00000001"), c.keys_left);
    EXPECT_EQ(Routing("RetryCount"), c.retry);
    EXPECT_EQ(platform::GetProfileString(ini, "VASP", "MaxRecips", ""), c.max_recips);
    const auto reports = SpoolFiles("PLENKOIN");
    if (c.report_text == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 2u);  // one per rejected recipient
      EXPECT_NE(ReadFile(Path("PLENKOIN/" + reports[0])).find(c.report_text), std::string::npos);
    }
  }
}

TEST_F(Mm7PeerTest, SingleLevelMultipartHasOneBoundaryLevel) {
  OneShotHttpPeer peer(HttpOk("<MessageID>p</MessageID>"));
  Route(peer.port(), "SingleLevelMultipart=Yes\r\nFirstHop=Yes\r\n");
  Process(Entry());
  const std::string request = peer.request();
  const size_t b = request.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = request.substr(b + 10, request.find('"', b + 10) - b - 10);
  EXPECT_NE(request.find("start=\"mm7-submit\"\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-ID: <mm7-submit>\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Content-ID: <mms_cid>"), std::string::npos);
  // The SOAP part and the message's own part, then the closing line.
  size_t count = 0;
  for (size_t at = request.find("--" + boundary + "\r\n"); at != std::string::npos;
       at = request.find("--" + boundary + "\r\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_NE(request.find("hello\r\n--" + boundary + "--\r\n"), std::string::npos);
}

TEST_F(Mm7PeerTest, ReportsOnClosedRoutesAreDroppedWithoutAConnection) {
  // Nothing listens on the route's port: a connection attempt would mark a
  // retry.
  const uint16_t port = vasp_testing::FreePort();
  const auto report = BuildPdu(0x86, {{0x95, ByteValue(0x81)}});
  struct Case {
    const char* lines;
  };
  const Case cases[] = {
      {"Protocol=MM7\r\nDisableDeliveryReport=Yes\r\n"},
      {"Protocol=EricssonMM7\r\n"},
      {"Protocol=MM7\r\nLogicaCMG=Yes\r\n"},
      {"Protocol=MM7\r\nAnnyWay=Yes\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteRoute("alpha", std::string(c.lines) + "Server=127.0.0.1:" + std::to_string(port) + "\r\n");
    WriteEntry("00000001", report, {"app@vasp.example/TYPE=VASP:alpha"});
    Process("00000001.MMS");
    EXPECT_TRUE(RemainingKeys("00000001").empty());
    EXPECT_EQ(Routing("RetryCount"), "");
  }
}

// A message whose type names no media type cannot be written for any MM7
// dialect, now or on a later try: the route's recipients are rejected at
// once, told to the sender, and the recipient of another route in the same
// entry is not held behind them. Nothing listens on the route's port.
TEST_F(Mm7PeerTest, ContentThatCannotBeWrittenFailsTheRoutesRecipientsAtOnce) {
  std::vector<uint8_t> pdu = SubmitPdu();
  const size_t type = pdu.size() - std::string_view("hello").size() - 1;
  ASSERT_EQ(pdu[type], 0x83);
  pdu[type] = 0x1F;
  pdu.insert(pdu.begin() + static_cast<std::ptrdiff_t>(type), 0x01);
  const uint16_t port = vasp_testing::FreePort();
  for (const char* lines :
       {"Protocol=MM7\r\n", "Protocol=EricssonMM7\r\n", "Protocol=MM7\r\nLogicaCMG=Yes\r\n",
        "Protocol=MM7\r\nAnnyWay=Yes\r\n"}) {
    SCOPED_TRACE(lines);
    std::filesystem::remove_all(Path("PLENKOIN"));
    WriteRoute("alpha", std::string(lines) + "Server=127.0.0.1:" + std::to_string(port) + "\r\n");
    WriteEntry("00000001", pdu,
               {"+4911/TYPE=VASP:alpha", "+4912/TYPE=VASP:beta", "a@b.example/TYPE=VASP:alpha"});
    Process("00000001.MMS");
    EXPECT_EQ(RemainingKeys("00000001"), std::vector<std::string>{"Recip2"});
    EXPECT_EQ(Routing("RetryCount"), "");
    const auto reports = SpoolFiles("PLENKOIN");
    ASSERT_EQ(reports.size(), 2u);  // one per rejected recipient
    EXPECT_NE(ReadFile(Path("PLENKOIN/" + reports[0])).find("mm7 - error decoding message"),
              std::string::npos);
  }
}

TEST_F(Mm7PeerTest, DialectAnswers) {
  struct Case {
    const char* protocol;
    std::string answer;
    bool sent;
    const char* reason;
  };
  const Case cases[] = {
      {"Protocol=EricssonMM7\r\n", HttpOk("<Request-Status>1000</Request-Status>"), false, ""},
      {"Protocol=EricssonMM7\r\n",
       HttpOk("<Request-Status>1000</Request-Status><Message-ID>e-1</Message-ID>"), true, ""},
      {"Protocol=MM7\r\nAnnyWay=Yes\r\n",
       HttpOk("<Request-Status>4000</Request-Status><Status-Text>No way</Status-Text>"), false,
       "No way"},
      {"Protocol=MM7\r\nLogicaCMG=Yes\r\n", HttpOk("<response-result code=\"2000\"/>"), false,
       "Failed"},
      {"Protocol=MM7\r\nLogicaCMG=Yes\r\n",
       HttpOk("<response-result code=\"1000\" message-id=\"L-1\"/>"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + c.answer);
    std::filesystem::remove_all(Path("PLENKOIN"));
    OneShotHttpPeer peer(c.answer);
    WriteRoute("alpha", std::string(c.protocol) + "MaxRecips=5\r\nServer=127.0.0.1:" +
                            std::to_string(peer.port()) + "\r\n");
    WriteEntry("00000001", SubmitPdu(), {"+4911/TYPE=VASP:alpha"});
    Process("00000001.MMS");
    const std::string request = peer.request();
    EXPECT_NE(request.find("\r\n\r\nhello\r\n"), std::string::npos);
    EXPECT_TRUE(RemainingKeys("00000001").empty());
    const auto reports = SpoolFiles("PLENKOIN");
    EXPECT_EQ(reports.empty(), c.sent);
    if (!c.sent && !reports.empty() && *c.reason != 0) {
      EXPECT_NE(ReadFile(Path("PLENKOIN/" + reports[0]))
                    .find("X-Mms-Status-Text: " + std::string(c.reason)),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gw
