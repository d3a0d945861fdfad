#include "relay/external/mm7_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/spool_test_support.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/relay_accounting.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

namespace vasp = accounts::vasp_account;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<env:Envelope xmlns:env=\"x\">\r\n<env:Header>\r\n"
         "<mm7:TransactionID xmlns:mm7=\"y\">tx-1</mm7:TransactionID>\r\n</env:Header>\r\n"
         "<env:Body>\r\n" +
         body + "\r\n</env:Body>\r\n</env:Envelope>\r\n";
}

const char* kBoundary = "NextPart_000";

// A multipart MM7 request: the XML part and a text/plain message.
std::string Multipart(const std::string& xml, const std::string& path = "/mm7") {
  const std::string b = kBoundary;
  const std::string body = "--" + b + "\r\nContent-Type: text/xml\r\n\r\n" + xml + "\r\n--" + b +
                           "\r\nContent-Type: text/plain\r\n\r\nHello there\r\n--" + b + "--\r\n";
  return "POST " + path + " HTTP/1.1\r\nContent-Type: multipart/related; boundary=\"" + b +
         "\"; type=text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Plain(const std::string& xml) {
  return "POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(xml.size()) + "\r\n\r\n" + xml;
}

const std::string kSubmit = Envelope(
    "<SubmitReq xmlns=\"z\"><MM7Version>5.3.0</MM7Version>"
    "<SenderIdentification><VASPID>vasp-7</VASPID><SenderAddress><Number>12345</Number>"
    "</SenderAddress></SenderIdentification>\r\n"
    "<Recipients><To><Number>+4470001</Number><RFC2822Address displayOnly=\"true\">"
    "a&amp;b@x.example</RFC2822Address></To><Cc><Number>+4470002</Number></Cc>"
    "<Bcc><Number displayOnly='True'>+9</Number><Number>+4470003</Number></Bcc></Recipients>\r\n"
    "<MessageClass>Informational</MessageClass><Priority>High</Priority>"
    "<DeliveryReport>true</DeliveryReport><Subject>Hi &lt;there&gt;</Subject></SubmitReq>");

class Mm7ServerTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    SetIni("", "[PLENKO]\r\nHostName=mms.relay.example\r\nDomainName=relay.example\r\n");
    ResetRelayTextCacheForTesting();
    AddVasp("acme", "Secret", true, "", "");
    SetMm7DeliverFunctionForTesting([this](MmsDelivery& d, std::string* error) {
      delivered_.push_back({*d.recipients, std::string(d.account), std::string(d.sender),
                            std::string(d.submitted_by), std::string(d.store_path),
                            std::vector<uint8_t>(d.pdu.begin(), d.pdu.end())});
      if (!refusal_.empty() && error) *error = refusal_;
      return refusal_.empty() ? 1 : 0;
    });
  }
  void TearDown() override {
    SetMm7DeliverFunctionForTesting(nullptr);
    Relay().settings = RelaySettings{};
    ResetRelayTextCacheForTesting();
    SpoolTest::TearDown();
  }
  static void AddVasp(const std::string& name, const std::string& password, bool mm7,
                      const std::string& addresses, const std::string& sender) {
    std::array<uint8_t, VASP_ACCOUNT_RECORD_SIZE> r{};
    accounts::SetTextField(r.data(), vasp::kName, name);
    accounts::SetTextField(r.data(), vasp::kPassword, password);
    r[vasp::kAllowMm7.offset] = mm7 ? 1 : 0;
    accounts::SetTextField(r.data(), vasp::kIpRestrictions, addresses);
    accounts::SetTextField(r.data(), vasp::kSenderAddress, sender);
    ASSERT_NE(VASPAddUser(r.data()), 0);
  }
  // Serves one request on a loopback connection; the whole answer.
  static std::string Serve(const std::string& request, bool gate = true) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    auto client = platform::ConnectTcp("127.0.0.1", listener->port(), 5000);
    auto accepted = listener->Accept(5000);
    {
      Connection c = Connection::Borrow(accepted.socket.fd());
      const size_t header = request.find("\r\n\r\n") + 4;
      if (gate) {
        ProcessMM7Request(c, request, header);
      } else {
        HandleMm7Request(c, request, header, "acme", "127.0.0.1");
      }
    }
    accepted.socket.Close();
    std::string answer;
    char buf[4096];
    for (long n; (n = platform::Receive(client->fd(), buf, sizeof buf, 5000)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }
  struct Delivered {
    std::vector<std::string> recipients;
    std::string account;
    std::string sender;
    std::string submitted_by;
    std::string store_path;
    std::vector<uint8_t> pdu;
  };
  std::vector<Delivered> delivered_;
  std::string refusal_;
};

TEST_F(Mm7ServerTest, RecipientListsWithDisplayMarks) {
  std::vector<std::string> list;
  ParseMM7Recipients(kSubmit, list);
  EXPECT_EQ(list, (std::vector<std::string>{"TO: +4470001/TYPE=PLMN", "D-TO: a&b@x.example",
                                            "CC: +4470002/TYPE=PLMN", "BCC: +4470003/TYPE=PLMN"}));
  list.clear();
  ParseMM7Recipients("<Recipient><Number>+1</Number></Recipient><Recipient>b@c</Recipient>", list);
  EXPECT_EQ(list, (std::vector<std::string>{"TO: +1/TYPE=PLMN", "TO: b@c"}));
  // Cut and broken documents end quietly.
  for (const char* hostile : {"<Recipients><To><Number>+1", "<Recipients><To><", "<Recipient>",
                              "<Recipients><To>"
                              "<<<<>>>>"
                              "</To></Recipients>"}) {
    list.clear();
    ParseMM7Recipients(hostile, list);
    EXPECT_LE(list.size(), 1u) << hostile;
  }
}

TEST_F(Mm7ServerTest, SubmitIsDeliveredAndAnswered) {
  const std::string answer = Serve(Multipart(kSubmit), false);
  ASSERT_EQ(delivered_.size(), 1u);
  const Delivered& d = delivered_[0];
  EXPECT_EQ(d.account, "VASP:acme");
  EXPECT_EQ(d.sender, "12345");
  EXPECT_EQ(d.submitted_by, "vasp-7");
  ASSERT_EQ(d.recipients.size(), 4u);
  const std::string pdu(d.pdu.begin(), d.pdu.end());
  EXPECT_EQ(pdu.rfind("\x8C\x80\x98", 0), 0u);
  for (const std::string& field :
       {std::string("\x89\x11\x80"
                    "12345/TYPE=PLMN\0",
                    19),
        std::string("\x97+4470001/TYPE=PLMN\0", 20), std::string("\x96Hi <there>\0", 12),
        std::string("\x8A\x82\x8F\x82\x86\x80", 6), std::string("Hello there")}) {
    EXPECT_TRUE(Has(pdu, field)) << testing::PrintToString(field);
  }
  EXPECT_TRUE(Has(answer, "HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(Has(answer,
                  "<TransactionID xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/"
                  "23.140/schema/REL-5-MM7-1-2\" env:mustUnderstand=\"1\">tx-1</TransactionID>"));
  EXPECT_TRUE(Has(answer, "<SubmitRsp xmlns="));
  EXPECT_TRUE(Has(answer, "<StatusCode>1000</StatusCode>\r\n<StatusText>Success</StatusText>"));
  EXPECT_TRUE(Has(answer, "<MessageID>" + d.store_path + "@mms.relay.example</MessageID>"))
      << answer;
  const size_t body = answer.find("\r\n\r\n") + 4;
  EXPECT_TRUE(Has(answer, "Content-Length: " + std::to_string(answer.size() - body) + "\r\n"));
}

TEST_F(Mm7ServerTest, FailuresAreAnsweredInTheCallersForm) {
  const std::string no_recips = Envelope("<SubmitReq><Subject>x</Subject></SubmitReq>");
  struct Case {
    std::string request;
    std::string detail;
  } cases[] = {
      {"GET /mm7 HTTP/1.1\r\n\r\n", "HTTP GET not supported on MM7 interface"},
      {"POST /mm7 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "Missing Content-type header"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: image/gif\r\n\r\n",
       "Unsupported content type in request"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: multipart/related\r\n\r\nxx",
       "Multipart MIME boundary invalid or missing"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: multipart/related; boundary=abc\r\n\r\nxx",
       "Invalid MIME boundary"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: multipart/related; boundary=abc\r\n\r\n--abc\r\nxx",
       "Closing MIME boundary not found"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: multipart/related; "
       "boundary=abc\r\n\r\n--abc\r\nx\r\n--abc",
       "Second MIME content part not found"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: multipart/related; "
       "boundary=abc\r\n\r\n--abc\r\nx\r\n--abc\r\nyy",
       "Closing MIME boundary for second content part not found"},
      {Multipart(no_recips), "No valid recipients"},
      {Plain("<DeliveryReportReq><MessageID>1</MessageID></DeliveryReportReq>"),
       "Missing transaction id in request"},
      {Plain(Envelope("<CancelReq><MessageID>1</MessageID></CancelReq>")),
       "Unsupported MM7 transaction"},
  };
  for (const Case& c : cases) {
    const std::string a = Serve(c.request, false);
    EXPECT_TRUE(
        Has(a,
            "<StatusCode>4003</StatusCode>\r\n<StatusText>Unsupported Operation</StatusText>\r\n"
            "<Details>" +
                c.detail + "</Details>"))
        << c.detail << "\n"
        << a;
    EXPECT_TRUE(Has(a, "<RSErrorRsp ")) << c.detail;
  }
  EXPECT_TRUE(delivered_.empty());

  // The delivery's own refusal is passed on; a deliver request fails as
  // VASPErrorRsp.
  refusal_ = "Invalid Recipient: +4470001";
  std::string deliver = kSubmit;
  deliver.replace(deliver.find("<SubmitReq"), 10, "<DeliverReq");
  deliver.replace(deliver.find("</SubmitReq>"), 12, "</DeliverReq>");
  const std::string a = Serve(Multipart(deliver), false);
  EXPECT_TRUE(Has(a, "<VASPErrorRsp ")) << a;
  EXPECT_TRUE(Has(a, "<Details>Invalid Recipient: +4470001</Details>"));
}

TEST_F(Mm7ServerTest, ReportsBecomeBinaryReports) {
  const std::string report = Envelope(
      "<DeliveryReportReq><MessageID>peer-9</MessageID><Recipient><Number>+4470001</Number>"
      "</Recipient><Sender><Number>+4479</Number></Sender><MMStatus>Retrieved</MMStatus>"
      "</DeliveryReportReq>");
  std::string a = Serve(Plain(report), false);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].recipients, std::vector<std::string>{"+4479/TYPE=PLMN"});
  EXPECT_EQ(delivered_[0].sender, "+4470001");
  EXPECT_EQ(delivered_[0].store_path, "peer-9");
  const std::string pdu(delivered_[0].pdu.begin(), delivered_[0].pdu.end());
  EXPECT_EQ(pdu.rfind(std::string("\x8C\x86\x8D\x90\x8Bpeer-9\0\x97+4470001/TYPE=PLMN\0", 32), 0),
            0u)
      << testing::PrintToString(pdu);
  EXPECT_EQ(pdu.substr(pdu.size() - 2), "\x95\x81");
  EXPECT_TRUE(Has(a, "<DeliveryReportRsp ")) << a;

  const std::string read = Envelope(
      "<ReadReplyReq><MessageID>m</MessageID><Recipient>+1</Recipient><Sender>+2</Sender>"
      "<MMStatus>Deleted</MMStatus></ReadReplyReq>");
  a = Serve(Plain(read), false);
  ASSERT_EQ(delivered_.size(), 2u);
  const std::vector<uint8_t>& r = delivered_[1].pdu;
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 4),
            (std::vector<uint8_t>{0x8C, 0x87, 0x8D, 0x92}));
  EXPECT_EQ(std::vector<uint8_t>(r.end() - 2, r.end()), (std::vector<uint8_t>{0x9B, 0x81}));
  EXPECT_TRUE(Has(a, "<ReadReplyRsp "));
}

TEST_F(Mm7ServerTest, DialectsAnswerInTheirOwnForm) {
  struct Case {
    std::string xml;
    std::vector<std::string> lines;
  } cases[] = {
      {"<MultiMediaSubmit><Transaction-ID>t9</Transaction-ID><Recipient>+1</Recipient>"
       "</MultiMediaSubmit>",
       {"<Transaction-ID xsi:type=\"xsd:string\">t9</Transaction-ID>",
        "<Message-Type xsi:type=\"xsd:string\">MM7Submit.Res</Message-Type>",
        "<Request-Status xsi:type=\"xsd:string\">1000</Request-Status>"}},
      {"<submitRequest><TransactionID>t8</TransactionID><Recipients><To>+1</To></Recipients>"
       "</submitRequest>",
       {"<mm7:submitResponse xmlns=", "<MM7-Version>5.3.0</MM7-Version>",
        "<Status-Text>Success - OK</Status-Text>", "<Message-ID>"}},
      {"<pap><push-message source-reference=\"x\" push-id=\"p-77\"><address "
       "address-value=\"+4470001\"/></push-message></pap>",
       {"HTTP/1.0 202 Accepted\r\n", "Content-Type: application/xml\r\n",
        "<push-response push-id=\"p-77\">", "<response-result code=\"1000\" message-id=\""}},
  };
  for (const Case& c : cases) {
    std::string request = Multipart(c.xml);
    if (Has(c.xml, "push-message")) {
      request.replace(request.find("Content-Type: text/plain\r\n"), 26,
                      "Content-Type: text/plain\r\nX-MMS-Message-Type: m-send-req\r\n");
    }
    const std::string a = Serve(request, false);
    for (const std::string& l : c.lines) EXPECT_TRUE(Has(a, l)) << l << "\n" << a;
  }
  EXPECT_EQ(delivered_.size(), 3u);
  EXPECT_EQ(delivered_[2].recipients, std::vector<std::string>{"+4470001/TYPE=PLMN"});
}

TEST_F(Mm7ServerTest, OneLineXmlGetsOneLineAnswer) {
  std::string xml = kSubmit;
  for (size_t p; (p = xml.find("\r\n")) != std::string::npos;) xml.erase(p, 2);
  const std::string a = Serve(Multipart(xml), false);
  const size_t body = a.find("\r\n\r\n") + 4;
  EXPECT_EQ(a.find_first_of("\r\n", body), std::string::npos) << a;
  EXPECT_TRUE(Has(a, "Content-Length: " + std::to_string(a.size() - body) + "\r\n"));
}

TEST_F(Mm7ServerTest, Gate) {
  AddVasp("127.0.0.1", "", true, "", "");
  AddVasp("fenced", "pw", true, "10.*.*.*", "");
  const std::string submit = Multipart(kSubmit);
  auto with_path = [&](const std::string& path) { return Multipart(kSubmit, path); };
  auto with_auth = [&](const std::string& basic) {
    std::string r = submit;
    r.insert(r.find("\r\n") + 2, "Authorization: Basic " + basic + "\r\n");
    return r;
  };
  struct Case {
    std::string request;
    std::string start;
  } cases[] = {
      {with_path("/mm7/acme=secret?x=1"), "HTTP/1.0 200 OK"},
      {with_auth("YWNtZTpTRUNSRVQ="), "HTTP/1.0 200 OK"},     // acme:SECRET
      {with_auth("ZmVuY2VkOnB3"), "HTTP/1.0 403 Forbidden"},  // fenced:pw
      // A wrong password, and the unknown "acme/secret", find no account.
      {with_auth("YWNtZTp3cm9uZw=="),
       "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=MM7\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(c.request).rfind(c.start, 0), 0u) << c.start;
  }
  // Without credentials the peer's own account (empty password) admits it.
  EXPECT_EQ(Serve(with_path("/mm7/acme/secret")).rfind("HTTP/1.0 200 OK", 0), 0u);

  SetIni("", "[PLENKO]\r\nMM7SSLRequired=Yes\r\n");
  const std::string a = Serve(submit);
  EXPECT_EQ(a.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
  EXPECT_TRUE(
      Has(a, "ERROR:  Connection not allowed.\r\nSSL/TLS is required for MM7 connections\r\n"));
}

TEST_F(Mm7ServerTest, LargeAndHostileRequestsStayBounded) {
  // Twelve recipients: the m-send-req lists none of them.
  std::string many;
  for (int i = 0; i < 12; ++i)
    many += "<To><Number>+44700" + std::to_string(100 + i) + "</Number></To>";
  Serve(Multipart(Envelope("<SubmitReq><Recipients>" + many + "</Recipients></SubmitReq>")), false);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].recipients.size(), 12u);
  // No To field: none of the numbers is in it (a count of the field's code
  // would also find that octet inside the date or the transaction id).
  const std::string pdu(delivered_[0].pdu.begin(), delivered_[0].pdu.end());
  EXPECT_EQ(pdu.find("+44700"), std::string::npos);

  struct Case {
    std::string xml;
    std::string expect;
  } cases[] = {
      // Megabytes of line breaks after the content.
      {"<SubmitReq><Recipients><To>+1</To></Recipients></SubmitReq>" + std::string(2000000, '\n'),
       "<StatusCode>1000</StatusCode>"},
      // A push-message tag with endless attributes.
      {"<push-message " +
           [] {
             std::string a;
             for (int i = 0; i < 200000; ++i) a += "a=\"1\" ";
             return a;
           }() +
           "push-id=\"late\"><address address-value=\"+1\"/></push-message>",
       "push-id=\"unknown\""},
      // Unclosed and nested elements.
      {std::string(100000, '<') + "SubmitReq>", "No valid recipients"},
      {[] {
         std::string a;
         for (int i = 0; i < 50000; ++i) a += "<Recipients><To>";
         return a;
       }(),
       "No valid recipients"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Has(Serve(Multipart(c.xml), false), c.expect)) << c.expect;
  }
}

TEST_F(Mm7ServerTest, AccountSettingsShapeTheAnswer) {
  const std::string dir = VaspInDirectory("acme", true);
  const std::string base = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
  struct Case {
    std::string ini;
    Mm7Dialect dialect;
    std::string present;
    std::string absent;
  } cases[] = {
      {"MM7Schema=" + base + "REL-5-MM7-1-1", Mm7Dialect::kSubmitReq,
       "<MessageID>20261212-x2Fx-13-x2Fx-0000002A-x40x-mms.relay.example</MessageID>", "@"},
      {"MM7Schema=" + base + "REL-5-MM7-1-0", Mm7Dialect::kSubmitReq, "<SubmitRsp", "<MessageID>"},
      {"ServiceCode=SC1\r\nMM7Version=6.1.0", Mm7Dialect::kDeliverReq,
       "<MM7Version>6.1.0</MM7Version>", ""},
      {"ServiceCode=SC1", Mm7Dialect::kDeliverReq,
       "</Status>\r\n<ServiceCode>SC1</ServiceCode></DeliverRsp>", "<MessageID>"},
  };
  for (const Case& c : cases) {
    testing_support::WriteFile(dir + "VASP.INI", "[VASP]\r\n" + c.ini + "\r\n");
    Mm7ServerRequest r;
    r.dialect = c.dialect;
    r.transaction_id = "t";
    r.store_name = "20261212/13/0000002A";
    const std::string a = BuildMm7Answer(r, ReadMm7ServerSettings("acme"));
    const std::string xml = a.substr(a.find("\r\n\r\n") + 4);
    EXPECT_TRUE(Has(xml, c.present)) << c.ini << "\n" << xml;
    if (!c.absent.empty()) {
      EXPECT_FALSE(Has(xml, c.absent)) << c.ini << "\n" << xml;
    }
  }

  // A deliver request without recipients goes to DefaultRecipient when the
  // account routes its messages.
  testing_support::WriteFile(dir + "VASP.INI",
                             "[VASP]\r\nMMSRouting=Yes\r\nDefaultRecipient=desk@relay.example\r\n");
  const std::string a =
      Serve(Multipart(Envelope("<DeliverReq><Subject>x</Subject></DeliverReq>")), false);
  ASSERT_EQ(delivered_.size(), 1u) << a;
  EXPECT_EQ(delivered_[0].recipients, std::vector<std::string>{"desk@relay.example"});
}

}  // namespace
}  // namespace gw
