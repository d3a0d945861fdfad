// How the programs' web ports read a request's body, from the outside: the
// gateway's web port, the relay's web port and the relay's MMS-to-SMS link
// server, each started as a process in a program directory of its own and
// posted to by small Python clients (post_in_two_parts.py: headers first,
// the body once they are read; expect_continue_client.py: the body once the
// server gave leave).
//   - a chunked body with trailer fields behind its last chunk is served as
//     one without them; trailer fields up to the bound of the header fields
//     are read, beyond it the request is refused "431";
//   - a client that expects "100 Continue" gets it once, then its answer;
//     one of HTTP/1.0 does not, and neither does one refused at once for
//     its size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stop_check.h"

namespace {

using testing_support::Bytes;
using testing_support::FreePort;
using testing_support::HttpBody;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::RunCommand;
using testing_support::Text;
using testing_support::WaitFor;
using testing_support::WriteFile;

// A port that reads posts, and what it does with the one each test sends.
struct Port {
  const char* name;
  const char* target;
  const char* content_type;
  std::string body;
  // The answer says the post was served with its whole body.
  bool (*served)(const std::string& answer);
};

// m-send-req of a phone: one text part to +4912345.
const std::string kSendReq = Bytes({0x8C, 0x80, 0x98}) + Text("t1") +
                             Bytes({0x8D, 0x90, 0x89, 0x01, 0x81, 0x97}) + Text("+4912345") +
                             Bytes({0x96}) + Text("Hello") + Bytes({0x84, 0xA3}) +
                             Bytes({0x01, 0x01, 0x08, 0x83}) + "Hi there";

const Port kGatewayWeb{"gateway web port", "/", "application/x-www-form-urlencoded",
                       "PhoneNumber=%2B4480&Text=whole+body", [](const std::string& answer) {
                         return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
                                answer.find("Recipient=+4480") != std::string::npos;
                       }};
const Port kRelayWeb{"relay web port", "/mm1/internalsys=zulk", "application/vnd.wap.mms-message",
                     kSendReq, [](const std::string& answer) {
                       // m-send-conf: accepted, with a message id (HTTP/1.0: the
                       // connection closes).
                       return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
                              HttpBody(answer).find(Bytes({0x92, 0x80, 0x8B})) != std::string::npos;
                     }};
const Port kMmsSmsLink{"MMS-to-SMS link", "/", "application/x-www-form-urlencoded",
                       "PhoneNumber=%2B4470000123&Code=1234", [](const std::string& answer) {
                         return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 &&
                                HttpBody(answer) == "the message page";
                       }};

class RequestBodyProcessTest : public ::testing::TestWithParam<const Port*> {
 protected:
  void SetUp() override {
    const Port& p = *GetParam();
    const uint16_t web_port = FreePort();
    if (&p == &kGatewayWeb) {
      port_ = web_port;
      WriteFile(dir_.file("GORVAN.INI"),
                "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) + "\r\n");
      program_ = std::make_unique<ProgramProcess>("gorvans", dir_.path(), prefix_);
    } else {
      port_ = &p == &kRelayWeb ? web_port : FreePort();
      WriteFile(dir_.file("PLENKO.INI"),
                "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) + "\r\nSMTPPort=" +
                    std::to_string(FreePort()) + "\r\nPOP3Port=0\r\nHostName=relay.test\r\n");
      WriteFile(dir_.file("VASPOUT/smslink/VASP.INI"),
                "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" +
                    std::to_string(&p == &kMmsSmsLink ? port_ : FreePort()) + "\r\n");
      WriteFile(dir_.file("MMSSMS/LOGIN.HTM"), "<p>@@ErrorMessage@@</p>");
      WriteFile(dir_.file("MMSSMS/12/34/000123.HTM"), "the message page");
      program_ = std::make_unique<ProgramProcess>("plenko", dir_.path(), prefix_);
    }
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << program_->Output();
  }
  void TearDown() override {
    if (program_) testing_support::ExpectStopsCleanly(*program_);
  }

  // The head of a post of the port's road; "Connection: close" so that a
  // kept-alive port closes after its answer too.
  std::string Head(const std::string& version, const std::string& framing) const {
    return std::string("POST ") + GetParam()->target + " " + version +
           "\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + GetParam()->content_type +
           "\r\n" + framing + "\r\n";
  }

  // The answer to head and body sent by a client that sends its head first
  // and its body once the server has read the head.
  std::string PostInTwoParts(const std::string& head, const std::string& body) {
    const std::string file = dir_.file("request-" + std::to_string(++files_));
    WriteFile(file, head + body);
    return RunCommand("python3 " GW_POST_IN_TWO_PARTS " " + std::to_string(port_) + " 0 " + file +
                      " " + std::to_string(head.size()));
  }

  // What a client that waits for leave to send its body is answered.
  std::string PostExpectingContinue(const std::string& head, const std::string& body) {
    const std::string head_file = dir_.file("head-" + std::to_string(++files_));
    const std::string body_file = dir_.file("body-" + std::to_string(files_));
    WriteFile(head_file, head);
    WriteFile(body_file, body);
    return RunCommand("python3 " GW_EXPECT_CONTINUE_CLIENT " " + std::to_string(port_) + " " +
                      head_file + " " + body_file);
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwbody" + std::to_string(getpid()) + "_";
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> program_;
  int files_ = 0;
};

// The body as two chunks and the last chunk, then the trailer given.
std::string ChunkedWithTrailer(const std::string& data, const std::string& trailer) {
  const size_t half = data.size() / 2;
  char one[32];
  char two[32];
  std::snprintf(one, sizeof one, "%zx", half);
  std::snprintf(two, sizeof two, "%zx", data.size() - half);
  return std::string(one) + "\r\n" + data.substr(0, half) + "\r\n" + two + ";ext=1\r\n" +
         data.substr(half) + "\r\n0\r\n" + trailer + "\r\n";
}

// Trailer field lines of exactly n bytes in all (n at least 4).
std::string TrailerFields(size_t n) {
  std::string fields;
  while (fields.size() < n) {
    size_t line = std::min<size_t>(1000, n - fields.size());
    if (n - fields.size() - line < 4 && line < n - fields.size()) line -= 4;
    fields += "X:" + std::string(line - 4, 'v') + "\r\n";
  }
  return fields;
}

// A chunked post whose last chunk is followed by trailer fields is served
// as the same post without them, with its whole body decoded; fields that
// fill the 64 KB of the header fields to the last byte are read too. Fields
// that have not ended within it are refused "431", and nothing is served.
TEST_P(RequestBodyProcessTest, ChunkedBodyWithTrailerFieldsIsServed) {
  const Port& p = *GetParam();
  const std::string head = Head("HTTP/1.1", "Transfer-Encoding: chunked\r\n");
  const struct {
    const char* what;
    std::string trailer;
    bool served;
  } cases[] = {
      {"two fields", "X-Checksum: 5d41402a\r\nX-Note:\r\n", true},
      {"64 KB of fields", TrailerFields(64 * 1024 - 2), true},
      {"past 64 KB", TrailerFields(64 * 1024 + 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = PostInTwoParts(head, ChunkedWithTrailer(p.body, c.trailer));
    EXPECT_EQ(p.served(answer), c.served) << answer.substr(0, 300) << program_->Output();
    if (!c.served) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 300);
    }
  }
}

// A client of HTTP/1.1 that expects "100 Continue" before it sends its
// body is given it once, as soon as the head is read, and then its answer,
// whether its body has a length or is chunked. A client of HTTP/1.0 with the
// same expectation gets no interim answer, nor does one that announces a
// body beyond what a request may hold: it is refused "413" at once.
TEST_P(RequestBodyProcessTest, ExpectedContinueIsAnsweredOnce) {
  const Port& p = *GetParam();
  const std::string length = "Content-Length: " + std::to_string(p.body.size()) + "\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  for (const std::string& framing : {length, std::string("Transfer-Encoding: chunked\r\n")}) {
    SCOPED_TRACE(framing);
    const std::string body = framing == length ? p.body : ChunkedWithTrailer(p.body, "");
    const std::string answer = PostExpectingContinue(Head("HTTP/1.1", framing + expect), body);
    ASSERT_EQ(answer.rfind(kContinue, 0), 0u) << answer.substr(0, 300);
    const std::string final_answer = answer.substr(std::string(kContinue).size());
    EXPECT_TRUE(p.served(final_answer)) << answer.substr(0, 300);
    EXPECT_EQ(final_answer.find("100 Continue"), std::string::npos);
  }

  std::string answer = PostInTwoParts(Head("HTTP/1.0", length + expect), p.body);
  EXPECT_TRUE(p.served(answer)) << answer.substr(0, 300);
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer.substr(0, 300);

  answer = PostExpectingContinue(Head("HTTP/1.1", "Content-Length: 20000000\r\n" + expect),
                                 std::string(1000, 'x'));
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Ports, RequestBodyProcessTest,
                         ::testing::Values(&kGatewayWeb, &kRelayWeb, &kMmsSmsLink),
                         [](const ::testing::TestParamInfo<const Port*>& info) {
                           std::string name = info.param->name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
