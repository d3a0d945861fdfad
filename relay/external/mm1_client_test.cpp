#include "relay/external/mm1_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/spool_test_support.h"
#include "relay/core/relay_texts.h"
#include "tests/relay_ext/script_peer.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    for (uint8_t b : p) out.push_back(b);
  }
  return out;
}

// A queued message: subject "Hi", class, expiry, priority, a delivery report
// asked, Content-Type multipart/mixed and a body of one text part.
const Bytes kQueued = {0x8C, 0x80, 0x98, 'Q',  0,    0x8D, 0x92, 0x96, 'H',  'i',
                       0,    0x8A, 0x80, 0x88, 0x02, 0x81, 0x10, 0x8F, 0x82, 0x86,
                       0x80, 0x84, 0xA3, 0x01, 0x01, 0x02, 0x83, 'h',  'i'};
const Bytes kBody = {0x01, 0x01, 0x02, 0x83, 'h', 'i'};
const Bytes kNoContentType = {0x8C, 0x80, 0x8D, 0x90};
const Bytes kCopied = {0x8A, 0x80, 0x88, 0x02, 0x81, 0x10, 0x8F, 0x82, 0x86, 0x80};

TEST(Mm1SendReqTest, FieldsInOrder) {
  const std::string long_sender(40, '1');
  const Bytes long_from = Of("\x89\x1F\x2A\x80" + long_sender + std::string(1, '\0'));
  struct Case {
    SendReqInput in;
    Bytes expected;
  } cases[] = {
      // A handset's m-send-req: From given, recipients marked, subject text.
      {{kQueued, "0000002A", "+4479", {"+4470001", "a@b.example"}, "Hello", false},
       Cat({{0x8C, 0x80, 0x98},
            Of("0000002A"),
            {0, 0x8D, 0x90, 0x89, 7, 0x80},
            Of("+4479"),
            {0, 0x97},
            Of("+4470001/TYPE=PLMN"),
            {0, 0x97},
            Of("a@b.example"),
            {0, 0x96},
            Of("Hello"),
            {0},
            kCopied,
            {0x84, 0xA3},
            kBody})},
      // No sender: the insert-address token; a long sender: a uintvar length.
      {{kQueued, "1", "", {}, "S", false},
       Cat({{0x8C, 0x80, 0x98, '1', 0, 0x8D, 0x90, 0x89, 0x01, 0x81, 0x96, 'S', 0},
            kCopied,
            {0x84, 0xA3},
            kBody})},
      {{kQueued, "1", long_sender, {}, "S", false},
       Cat({{0x8C, 0x80, 0x98, '1', 0, 0x8D, 0x90},
            long_from,
            {0x96, 'S', 0},
            kCopied,
            {0x84, 0xA3},
            kBody})},
      // EAIF keeps the queued Subject field as it stands.
      {{kQueued, "1", "", {}, "ignored", true},
       Cat({{0x8C, 0x80, 0x98, '1', 0, 0x8D, 0x90, 0x89, 0x01, 0x81, 0x96, 'H', 'i', 0},
            kCopied,
            {0x84, 0xA3},
            kBody})},
      // A message without Content-Type gets multipart/related.
      {{kNoContentType, "1", "", {}, "S", false},
       {0x8C, 0x80, 0x98, '1', 0, 0x8D, 0x90, 0x89, 0x01, 0x81, 0x96, 'S', 0, 0x84, 0xB3}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSendReq(c.in), c.expected) << c.in.sender;

  // An 8-bit subject becomes an encoded string (value length, utf-8 charset).
  SendReqInput in{kQueued,
                  "1",
                  "",
                  {},
                  "Gr\xC3\xBC\xC3\x9F"
                  "e",
                  false};
  const Bytes pdu = BuildSendReq(in);
  const Bytes encoded = {0x96, 9, 0xEA, 'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e', 0};
  EXPECT_NE(std::search(pdu.begin(), pdu.end(), encoded.begin(), encoded.end()), pdu.end())
      << testing::PrintToString(pdu);
  // '=', '?' and '_' of the subject are its text, not part of the coding.
  in.subject = "\xC3\xA9=41_a?=b";
  const Bytes kept = BuildSendReq(in);
  const Bytes as_sent = {0x96, 12, 0xEA, 0xC3, 0xA9, '=', '4', '1', '_', 'a', '?', '=', 'b', 0};
  EXPECT_NE(std::search(kept.begin(), kept.end(), as_sent.begin(), as_sent.end()), kept.end())
      << testing::PrintToString(kept);
  EXPECT_TRUE(AsksForDeliveryReport(kQueued));
  EXPECT_FALSE(AsksForDeliveryReport(Bytes{0x8C, 0x80, 0x86, 0x81}));
}

TEST(Mm1AnswerTest, Verdicts) {
  const std::string conf = std::string("\x8C\x81\x98T\0\x8D\x90\x92\x81\x8Bpeer-7\0", 17);
  std::string ok = conf;
  ok[8] = '\x80';
  const std::string busy = std::string("\x8C\x81\x98T\0\x8D\x90\x92\xC3", 9);
  const std::string denied = std::string("\x8C\x81\x98T\0\x8D\x90\x92\xE2", 9);
  struct Case {
    std::string answer;
    bool wap;
    ClientVerdict verdict;
    std::string log;
    std::string peer_id;
  } cases[] = {
      {"", false, ClientVerdict::kRetry, "mm1 - timeout waiting for response", ""},
      {"HTTP/1.1 503 Busy\r\n\r\n", false, ClientVerdict::kRetry, "mm1 - got unknown response", ""},
      // An m-send-conf counts by its response status: Ok is sent, a
      // transient error is tried again, any other is a refusal.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + ok, true,
       ClientVerdict::kSent, "mm1 - got http ok response", "peer-7"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + conf, true,
       ClientVerdict::kRejected, "mm1 - send refused with response status 81", "peer-7"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + busy, false,
       ClientVerdict::kRetry, "mm1 - send refused with response status C3", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + denied, false,
       ClientVerdict::kRejected, "mm1 - send refused with response status E2", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nok", false, ClientVerdict::kRejected,
       "mm1 - invalid content type in response or no message-id", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-NOKIA-MMSC-Message-Id: e-1\r\n\r\n", false,
       ClientVerdict::kSent, "mm1 - got http ok response", "e-1"},
      {"HTTP/1.1 200 OK\r\nX-NOKIA-MMSC-Version: 2.0\r\n\r\n", true, ClientVerdict::kRejected,
       "mm1 - missing content type in response", ""},
      {"HTTP/1.1 200 OK\r\nX-NOKIA-MMSC-Version: 2.0\r\n\r\n", false, ClientVerdict::kSent,
       "mm1 - no message id in response (warning only)", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", false, ClientVerdict::kRejected,
       "mm1 - missing content type in response", ""},
  };
  for (const Case& c : cases) {
    const AnswerJudgement j = JudgeMm1Answer(c.answer, c.wap);
    EXPECT_EQ(j.verdict, c.verdict) << c.answer;
    EXPECT_EQ(j.log, c.log) << c.answer;
    EXPECT_EQ(j.peer_id, c.peer_id) << c.answer;
  }
  // A hostile m-send-conf whose id runs to the end without a terminator has
  // no id; a long one is cut.
  std::vector<std::string> missing;
  EXPECT_EQ(SendConfMessageId(Of("\x8C\x81\x8B" + std::string(5000, 'x')), &missing), "");
  EXPECT_EQ(missing, (std::vector<std::string>{"no transaction id", "no message id in response"}));
  const std::string long_id =
      "\x8C\x81\x98T" + std::string(1, '\0') + "\x8B" + std::string(5000, 'x');
  EXPECT_EQ(SendConfMessageId(Of(long_id + std::string(1, '\0')), nullptr).size(), 249u);
}

class Mm1RequestTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    SetIni("", "[PLENKO]\r\nHeaderUserAgent=Phone/1.0\r\nHeaderProfile=http://p/x.xml\r\n");
    route_.ini_path = Path("VASP.INI");
    testing_support::WriteFile(route_.ini_path, "[VASP]\r\nExtraHeader=X-Extra: 1\r\n");
    route_.server = "mms.peer.example:8002/mms/send";
    route_.user_name = "u";
    route_.password = "p";
  }
  VaspRouteSettings route_;
};

TEST_F(Mm1RequestTest, DirectAndWapGatewayRequests) {
  const Bytes pdu = {0x8C, 0x80};
  EXPECT_EQ(BuildMm1Request(route_, pdu, false),
            "POST /mms/send HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
            "Host: mms.peer.example:8002\r\nContent-Length: 2\r\n"
            "Content-Type: application/vnd.wap.mms-message\r\n"
            "Accept: application/vnd.wap.mms-message\r\nUser-Agent: Phone/1.0\r\n"
            "x-wap-profile: http://p/x.xml\r\nX-Extra: 1\r\n\r\n\x8C\x80");
  EXPECT_EQ(BuildMm1Request(route_, pdu, true),
            "POST http://mms.peer.example:8002/mms/send HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"
            "Content-Length: 2\r\nContent-Type: application/vnd.wap.mms-message\r\n"
            "Accept: application/vnd.wap.mms-message\r\nCache-Control: No-Cache\r\n"
            "Host: mms.peer.example:8002\r\nUser-Agent: Phone/1.0\r\n"
            "x-wap-profile: http://p/x.xml\r\nX-Extra: 1\r\n\r\n\x8C\x80");
  const ServerAddress a = SplitServerAddress("host\\path", true);
  EXPECT_EQ(a.host, "host");
  EXPECT_EQ(a.port, 443);
  EXPECT_EQ(a.path, "path");
}

TEST_F(Mm1RequestTest, PostReachesThePeerAndBringsTheAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto peer = testing_support::ScriptPeer::Http(answer);
  route_.server = "127.0.0.1:" + std::to_string(peer.port()) + "/mms";
  const std::string request = BuildMm1Request(route_, Bytes{0x8C, 0x80}, false);
  const HttpPostResult r =
      PostToServer(SplitServerAddress(route_.server, false), false, request, 10, "mm1");
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.answer, answer);
  EXPECT_EQ(peer.Received(), request);

  // Nobody listening: a connect failure with its log text.
  const std::string server = "127.0.0.1:" + std::to_string(peer.port());
  const HttpPostResult none =
      PostToServer(SplitServerAddress(server, false), false, request, 10, "eaif");
  EXPECT_FALSE(none.connected);
  EXPECT_EQ(none.error, "eaif - unable to connect to server " + server);
}

}  // namespace
}  // namespace gw
