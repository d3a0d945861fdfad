#include "relay/external/eaif_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/spool_test_support.h"
#include "relay/external/mm7_tracking.h"
#include "tests/relay_ext/script_peer.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST(EaifRequestTest, HeaderSetFollowsTheSwitches) {
  VaspRouteSettings route;
  route.server = "eaif.example:8080/eaif";
  const Bytes pdu = {0x8C, 0x80, 0x98, '1', 0};
  EaifRequestInput in;
  in.settings = &route;
  in.pdu = pdu;
  in.sender = "+4479/TYPE=PLMN";
  in.message_id = "own-1";
  in.recipients = {"+4470001"};

  std::string r = BuildEaifRequest(in);
  EXPECT_EQ(r,
            "POST /eaif HTTP/1.1\r\nHost: eaif.example:8080\r\nContent-Length: 5\r\n"
            "Content-Type: application/vnd.wap.mms-message\r\nConnection: close\r\n\r\n" +
                std::string(pdu.begin(), pdu.end()));

  in.reverse_charging = true;
  in.deliver_req = true;
  in.extra_header = "X-Extra: 1";
  r = BuildEaifRequest(in);
  EXPECT_TRUE(Has(r,
                  "Connection: close\r\nX-NOKIA-MMSC-Charged-Party: Recipient\r\n"
                  "X-NOKIA-MMSC-Version: 2.0\r\nX-NOKIA-MMSC-Message-Type: MultiMediaMessage\r\n"
                  "X-NOKIA-MMSC-From: +4479/TYPE=PLMN\r\nX-NOKIA-MMSC-Message-Id: own-1\r\n"
                  "X-NOKIA-MMSC-To: +4470001/TYPE=PLMN\r\nX-Extra: 1\r\n\r\n"))
      << r;

  // Many recipients: headers stop before the text reaches 8192 bytes.
  in.recipients.clear();
  for (int i = 0; i < 400; ++i) in.recipients.push_back("+4470000" + std::to_string(1000 + i));
  r = BuildEaifRequest(in);
  const size_t last_to = r.find("\r\n", r.rfind("X-NOKIA-MMSC-To:")) + 2;
  EXPECT_LT(last_to, kEaifHeaderTextMax);
  EXPECT_GT(last_to + 40, kEaifHeaderTextMax);
  EXPECT_GT(Count(r, "X-NOKIA-MMSC-To:"), 100u);
  EXPECT_LT(Count(r, "X-NOKIA-MMSC-To:"), 400u);
}

TEST(EaifAnswerTest, Verdicts) {
  struct Case {
    std::string answer;
    ClientVerdict verdict;
    std::string log;
    std::string peer_id;
  } cases[] = {
      {"", ClientVerdict::kRetry, "eaif - timeout waiting for response", ""},
      {"HTTP/1.1 500 Oops\r\n\r\n", ClientVerdict::kRetry, "eaif - got unknown response", ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", ClientVerdict::kRejected,
       "eaif - message rejected by PLENKO", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", ClientVerdict::kSent,
       "eaif - no message id in response (warning)", ""},
      {"HTTP/1.1 204 No Content\r\nX-NOKIA-MMSC-Version: 2.0\r\n\r\n", ClientVerdict::kSent,
       "eaif - no message id in response (warning only)", ""},
      {"HTTP/1.1 204 No Content\r\nX-NOKIA-MMSC-Message-Id: p-9\r\n\r\n", ClientVerdict::kSent,
       "eaif - got http ok response", "p-9"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<b>", ClientVerdict::kRejected,
       "eaif - invalid content type in response or no message-id", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x81\x8Bid-3\0", 8),
       ClientVerdict::kSent, "eaif - got http ok response", "id-3"},
      // An m-send-conf counts by its response status: Ok is sent, a
      // transient error is tried again, any other is a refusal.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x81\x92\x80\x8Bid-4\0", 10),
       ClientVerdict::kSent, "eaif - got http ok response", "id-4"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x81\x92\x84", 4),
       ClientVerdict::kRejected, "eaif - send refused with response status 84", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x81\x92\xC0", 4),
       ClientVerdict::kRetry, "eaif - send refused with response status C0", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" +
           std::string("\x8C\x81\x92\xE5", 4),
       ClientVerdict::kRejected, "eaif - send refused with response status E5", ""},
  };
  for (const Case& c : cases) {
    const AnswerJudgement j = JudgeEaifAnswer(c.answer);
    EXPECT_EQ(j.verdict, c.verdict) << c.answer;
    EXPECT_EQ(j.log, c.log) << c.answer;
    EXPECT_EQ(j.peer_id, c.peer_id) << c.answer;
  }
}

TEST(FormPostTest, FieldsAndParts) {
  const Bytes pdu = {0x8C, 0x80, 0x96, 'S', 0, 0x84, 0xA3, 0x01, 0x01, 0x02, 0x83, 'h', 'i'};
  FormPostInput in;
  in.pdu = pdu;
  in.sender = "+4479";
  in.recipients = {"+1/TYPE=PLMN", "+2", "+3/TYPE=PLMN"};
  in.subject = "Sub\r\nject";
  in.boundary = "---mime-boundary-00000001.00000002---";
  const std::string body = BuildFormPostBody(in).value();
  const std::string open = "--" + in.boundary + "\r\n";
  EXPECT_EQ(
      body.rfind(open + "Content-Disposition: form-data; name=\"MMSFrom\"\r\n\r\n+4479\r\n" + open +
                     "Content-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n"
                     "+1,+2,+3\r\n" +
                     open +
                     "Content-Disposition: form-data; name=\"MMSSubject\"\r\n\r\n"
                     "Sub  ject\r\n",
                 0),
      0u)
      << body;
  EXPECT_TRUE(Has(body, "hi"));
  EXPECT_EQ(body.substr(body.size() - in.boundary.size() - 8), "\r\n--" + in.boundary + "--\r\n");

  in.sender.clear();
  EXPECT_FALSE(Has(BuildFormPostBody(in).value(), "MMSFrom"));
  const Bytes no_content = {0x8C, 0x80};
  in.pdu = no_content;
  EXPECT_FALSE(BuildFormPostBody(in).has_value());
  EXPECT_EQ(NewFormBoundary().rfind("---mime-boundary-", 0), 0u);
}

class EaifBatchTest : public testing_support::SpoolTest {};

TEST_F(EaifBatchTest, OutcomesReachTheQueueEntry) {
  // Asks for a delivery report, so the peer's id is kept for its report.
  const Bytes queued = {0x8C, 0x80, 0x96, 'S',  0,    0x86, 0x80, 0x84,
                        0xA3, 0x01, 0x01, 0x02, 0x83, 'h',  'i'};
  struct Case {
    std::string answer;
    bool key_left;
    bool retry;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\nX-NOKIA-MMSC-Message-Id: peer-1\r\n\r\n", false, false},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, false},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", true, true},
  };
  for (const Case& c : cases) {
    auto peer = testing_support::ScriptPeer::Http(c.answer);
    const std::string ini = Path("0000002B.INI");
    testing_support::WriteFile(ini, "[Recipients]\r\nR1=+4470001/TYPE=VASP:peer\r\n");
    testing_support::WriteFile(Path("VASP.INI"), "[VASP]\r\nmm7DeliverReq=Yes\r\n");
    VaspWorkerState worker;
    worker.route = "peer";
    ClaimedVaspEntry entry;
    entry.file_name = "0000002B.MMS";
    entry.ini_path = ini;
    entry.message = queued;
    entry.message_id = "own-2B";
    entry.recipients = {"+4470001"};
    entry.keys = {"R1"};
    VaspRouteSettings route;
    route.ini_path = Path("VASP.INI");
    route.server = "127.0.0.1:" + std::to_string(peer.port()) + "/eaif";
    VaspBatch batch{worker, entry, route, 0, 0, "+4479/TYPE=PLMN"};
    SendEAIFBatch(batch);
    const std::string& got = peer.Received();
    EXPECT_EQ(got.rfind("POST /eaif HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_TRUE(Has(got, "X-NOKIA-MMSC-To: +4470001/TYPE=PLMN\r\n")) << got;
    EXPECT_TRUE(Has(got, std::string("\r\n\r\n\x8C\x80\x98", 7))) << got;
    EXPECT_EQ(Has(testing_support::ReadFile(ini), "R1="), c.key_left) << c.answer;
    EXPECT_EQ(worker.retry, c.retry) << c.answer;
  }
  std::string own;
  EXPECT_TRUE(FindMM7MessageIDTracking("peer-1", own));
  EXPECT_EQ(own, "own-2B");
}

}  // namespace
}  // namespace gw
