// HTTP provider and SDK links: the request a message becomes, what a
// provider's answer means, the give-up rule, and the sender against a small
// provider in the test (keep-alive, a provider that drops or stalls).
#include "links/http_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/gateway_state.h"
#include "core/strings.h"
#include "links/links_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "platform/os/test_no_threads.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing_support::SmsFile;
using testing_support::WaitFor;

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

HttpMessageFields TextMessage(std::string text, std::string recipient = "+447700900123") {
  HttpMessageFields m;
  m.recipient = std::move(recipient);
  m.sender = "+1234";
  m.data = std::move(text);
  m.message_id = "0000ABCD";
  return m;
}

TEST(HttpRequest, RequestLineHostAndHeaders) {
  HttpLinkConfig plain;
  plain.template_text = "/send?to=@@PhoneNumber@@&msg=@@Text@@";
  plain.remove_plus = true;

  HttpLinkConfig proxied = plain;
  proxied.proxy_host = "192.0.2.99";

  HttpLinkConfig tunnel = proxied;
  tunnel.use_ssl = true;

  HttpLinkConfig sdk;
  sdk.sdk = true;
  sdk.template_text = kSdkDefaultTemplateText;
  sdk.template_binary = kSdkDefaultTemplateBinary;

  HttpLinkConfig all_fields;
  all_fields.template_text =
      "/x?u=@@UserName@@&p=@@Password@@&s=@@Sender@@&r=@@ReceiptRequested@@&st=@@ServiceType@@"
      "&id=@@MessageID@@&c=@@Campaign@@&su=@@SubmitUser@@&sp=@@SubmitPassword@@";
  all_fields.user_name = "me&you";
  all_fields.password = "p w";
  all_fields.use_auth = true;
  all_fields.use_keep_alive = true;

  HttpLinkConfig binary_fields;
  binary_fields.template_binary =
      "/b?d=@@Data@@&u=@@UDH@@&l=@@UDHLen@@&ld=@@UDHLendecimal@@&pid=@@PID@@&dcs=@@DCS@@"
      "&pd=@@PIDdecimal@@&dd=@@DCSdecimal@@&port=@@UDHDestPort@@&pdec=@@UDHDestPortDecimal@@"
      "&ub=@@UDHBin@@&db=@@DataBin@@";

  HttpMessageFields binary;
  binary.recipient = "447700900123";
  binary.sender = "1234";
  binary.binary = true;
  binary.udh = "0B05040B8423F0000003A50301";
  binary.data = "0A1b";
  binary.pid = 0;
  binary.dcs = 0xF5;
  binary.ports = ParseUdhPorts(binary.udh);

  HttpMessageFields with_fields = TextMessage("hi");
  with_fields.receipt_requested = true;
  with_fields.service_type = "WAP";
  with_fields.extra_args = {{"Campaign", "spring sale"}};
  with_fields.submit_user_name = "bob";
  with_fields.submit_password = "s3cret";

  // Values never fill placeholders they bring along, and nothing they hold
  // can end the request line or add a header.
  HttpMessageFields hostile = TextMessage("@@SubmitPassword@@ x\r\nX-Evil: 1");
  hostile.submit_password = "s3cret";
  HttpLinkConfig hostile_config = plain;
  hostile_config.template_text = "/send?msg=@@Text@@&p=@@SubmitPassword@@";

  HttpMessageFields sdk_text = TextMessage("Hi", "447700900123");
  sdk_text.sender = "1234";

  struct Case {
    const char* what;
    const HttpLinkConfig* config;
    const char* host;
    uint16_t port;
    HttpMessageFields message;
    std::string want;  // the whole request
  };
  const std::string agent = std::string("User-Agent: ") + kProductTitle + "\r\n";
  const std::string tail = "Accept: */*\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"text, encoded, plus removed", &plain, "192.0.2.10", 8080, TextMessage("a b&c"),
       "GET /send?to=447700900123&msg=a%20b%26c HTTP/1.1\r\n" + agent +
           "Host: 192.0.2.10:8080\r\n" + tail},
      {"port 80 leaves the Host header without a port", &plain, "provider.example", 80,
       TextMessage("x"),
       "GET /send?to=447700900123&msg=x HTTP/1.1\r\n" + agent + "Host: provider.example\r\n" +
           tail},
      {"through a plain proxy: absolute form, no Host header", &proxied, "192.0.2.10", 8080,
       TextMessage("x"),
       "GET http://192.0.2.10:8080/send?to=447700900123&msg=x HTTP/1.1\r\n" + agent + tail},
      {"through an SSL tunnel: origin form; 443 is the default port", &tunnel, "192.0.2.10", 443,
       TextMessage("x"),
       "GET /send?to=447700900123&msg=x HTTP/1.1\r\n" + agent + "Host: 192.0.2.10\r\n" + tail},
      {"SDK default text template", &sdk, "192.0.2.20", 8800, sdk_text,
       "GET /?PhoneNumber=447700900123&Sender=1234&Text=Hi HTTP/1.1\r\n" + agent +
           "Host: 192.0.2.20:8800\r\n" + tail},
      {"SDK default binary template", &sdk, "192.0.2.20", 8800, binary,
       "GET "
       "/?PhoneNumber=447700900123&Sender=1234&Binary=1&Data=0A1b&UDH=0B05040B8423F0000003A50301"
       "&pid=0&dcs=F5 HTTP/1.1\r\n" +
           agent + "Host: 192.0.2.20:8800\r\n" + tail},
      {"binary fields", &binary_fields, "h", 80, binary,
       "GET /b?d=0A1b&u=0B05040B8423F0000003A50301&l=0D&ld=13&pid=0&dcs=F5&pd=0&dd=245"
       "&port=0B84&pdec=2948&ub=%0B%05%04%0B%84%23%F0%00%00%03%A5%03%01&db=%0A%1B HTTP/1.1\r\n" +
           agent + "Host: h\r\n" + tail},
      {"account, receipt, extra argument, credentials, keep-alive", &all_fields, "h", 80,
       with_fields,
       "GET /x?u=me%26you&p=p%20w&s=%2B1234&r=Yes&st=WAP&id=0000ABCD&c=spring%20sale&su=bob"
       "&sp=s3cret HTTP/1.1\r\n" +
           agent +
           "Host: h\r\nAuthorization: Basic bWUmeW91OnAgdw==\r\nAccept: */*\r\n"
           "Connection: Keep-Alive\r\n\r\n"},
      {"hostile text", &hostile_config, "h", 80, hostile,
       "GET /send?msg=@@SubmitPassword@@%20x%0D%0AX-Evil:%201&p=s3cret HTTP/1.1\r\n" + agent +
           "Host: h\r\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildHttpRequest(*c.config, c.host, c.port, c.message, 0, 1), c.want);
  }
}

TEST(HttpRequest, CdmaWapPushIsCutIntoSegments) {
  HttpLinkConfig config;
  config.cdma_template_wap = "/w?pdu=@@CDMAWAPPDU@@&more=@@CDMAWAPMMTS@@";
  config.template_binary = "/bin";
  HttpMessageFields m;
  m.binary = true;
  m.udh =
      "060504"
      "0B84"
      "23F0";
  m.ports = ParseUdhPorts(m.udh);
  m.wap_push = true;
  for (int i = 0; i < 200; ++i) m.data += StringPrintf("%02X", i);
  ASSERT_EQ(HttpRequestCount(config, m), 2u);
  const std::string first = RequestLine(BuildHttpRequest(config, "h", 80, m, 0, 2));
  const std::string second = RequestLine(BuildHttpRequest(config, "h", 80, m, 1, 2));
  EXPECT_EQ(first,
            "GET /w?pdu=000200"
            "23F0"
            "0B84" +
                m.data.substr(0, 210) + "&more=1 HTTP/1.1");
  EXPECT_EQ(second, "GET /w?pdu=000201" + m.data.substr(210) + "&more=0 HTTP/1.1");
  // Without the WAP template, or for a message without ports, one request.
  m.wap_push = false;
  EXPECT_EQ(HttpRequestCount(config, m), 1u);
  EXPECT_EQ(RequestLine(BuildHttpRequest(config, "h", 80, m, 0, 1)), "GET /bin HTTP/1.1");
}

TEST(HttpRequest, UdhPortsAreReadFromElementFiveOnly) {
  struct Case {
    const char* udh;
    uint16_t destination, source;
  };
  const Case cases[] = {
      {"0605040B8423F0", 0x0B84, 0x23F0},
      {"0A0003A5030105040B8423", 0, 0},  // the element would end past the header
      {"0B0003A5030105040B8423F0", 0x0B84, 0x23F0},
      {"040502C350", 0xC350, 0},
      {"0704010005020B84", 0x0B84, 0},
      {"050003A50301", 0, 0},
      {"FF05", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udh);
    const UdhPorts p = ParseUdhPorts(c.udh);
    EXPECT_EQ(p.destination, c.destination);
    EXPECT_EQ(p.source, c.source);
  }
}

TEST(HttpAnswer, StatusDecidesAndThePrefixPicksTheId) {
  struct Case {
    std::string answer;
    const char* prefix;
    bool success;
    std::string error;
    std::string id;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\nMessageID=ABC123.", "MessageID=", true, "",
       "ABC123"},
      {"HTTP/1.1 200 OK\r\n\r\nAccepted", "MessageID=", true, "", ""},
      {"HTTP/1.1 202 OK\r\nX-Id: messageid=  <Q7>;\r\n\r\n", "MessageID=", true, "", ""},
      {"HTTP/1.1 200 OK\r\n\r\nid: 55,\r\n", "ID:", true, "", "55"},
      {"HTTP/1.1 200 OK\r\n\r\nMessageID=XYZ", "", true, "", ""},
      {"HTTP/1.1 200 OK\r\n\r\nMessageID=" + std::string(300, 'a'), "MessageID=", true, "",
       std::string(kProviderMessageIdMax, 'a')},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "MessageID=", false,
       "HTTPSMSC:  Connection failed, HTTP status code = 302.", ""},
      {"HTTP/1.1 401 No\r\n\r\n", "MessageID=", false, "HTTPSMSC:  Invalid user name or password",
       ""},
      {"HTTP/1.0 403 No\r\n\r\n", "MessageID=", false,
       "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or connection not "
       "allowed from this IP address.",
       ""},
      {"HTTP/1.1 500 Oops\r\n\r\nMessageID=1", "MessageID=", false,
       "HTTPSMSC:  Connection failed, HTTP status code = 500.", ""},
      {"garbage", "MessageID=", false, "HTTPSMSC:  Connection failed, HTTP status code = 0.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const HttpAnswer a = EvaluateHttpAnswer(c.answer, c.prefix);
    EXPECT_EQ(a.success, c.success);
    EXPECT_EQ(a.error_text, c.error);
    EXPECT_EQ(a.provider_id, c.id);
  }
  // The angle brackets end the id rather than being part of it.
  EXPECT_EQ(
      EvaluateHttpAnswer("HTTP/1.1 200 OK\r\n\r\n<id>MessageID=Q7</id>", "MessageID=").provider_id,
      "Q7");
}

TEST(HttpAnswer, KeepAliveRefusal) {
  EXPECT_TRUE(RefusesKeepAlive("HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_FALSE(RefusesKeepAlive("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_FALSE(RefusesKeepAlive("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_TRUE(RefusesKeepAlive("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n"));
}

TEST(HttpGiveUp, ConnectionFailuresNeverUseUpTheLastAttempt) {
  struct Case {
    uint32_t kind;
    uint32_t count, max;
    bool gives_up;
    uint32_t count_after;
  };
  const Case cases[] = {
      {kHttpMessageFailure, 19, 20, false, 19},  {kHttpMessageFailure, 20, 20, true, 20},
      {kHttpSocketFailure, 20, 20, true, 20},    {kHttpConnectionFailure, 20, 20, false, 19},
      {kHttpConnectionFailure, 5, 20, false, 5}, {kHttpConnectionFailure, 0, 0, false, 0},
      {kHttpMessageFailure, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.count << "/" << c.max);
    SendResult r;
    r.outcome = SendOutcome::kFailed;
    r.status = c.kind;
    uint32_t count = c.count;
    EXPECT_EQ(HttpGivesUp(r, count, c.max), c.gives_up);
    EXPECT_EQ(count, c.count_after);
  }
}

class HttpLinkConfigTest : public testing_support::LinksTest {};

TEST_F(HttpLinkConfigTest, NameAndKeysGiveServerProxyAndDefaults) {
  WriteIni(
      "[HTTP - provider.example:8080#2]\r\nHTTPProxy=192.0.2.99\r\nCDMASizeLimit=0\r\n"
      "MessageIDResponsePrefix=\r\nUseSSL=Yes\r\n"
      "[SDKLINK - VirtualSMSC]\r\nTemplateText=\r\nCDMASizeLimit=3\r\n"
      "[SDKLink]\r\n447700900123=192.0.2.20:8800\r\n447700900124=192.0.2.21\r\n");
  HttpLinkConfig c = ReadHttpLinkConfig("HTTP - provider.example:8080#2", false);
  EXPECT_FALSE(c.sdk);
  EXPECT_EQ(c.host, "provider.example");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.proxy_host, "192.0.2.99");
  EXPECT_EQ(c.proxy_port, 80);
  EXPECT_EQ(c.cdma_size_limit, kDefaultCdmaSizeLimit);
  EXPECT_EQ(c.message_id_prefix, "");
  EXPECT_FALSE(c.use_ssl);  // no SSL library
  EXPECT_TRUE(ReadHttpLinkConfig("HTTP - provider.example:8080#2", true).use_ssl);

  c = ReadHttpLinkConfig(kVirtualSdkLinkName, false);
  EXPECT_TRUE(c.sdk);
  EXPECT_EQ(c.template_text, kSdkDefaultTemplateText);
  EXPECT_EQ(c.template_binary, kSdkDefaultTemplateBinary);
  EXPECT_EQ(c.message_id_prefix, kDefaultMessageIdPrefix);
  EXPECT_EQ(c.cdma_size_limit, kMinCdmaSizeLimit);

  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  };
  const Case servers[] = {{"192.0.2.20:8800", "192.0.2.20", 8800},
                          {"192.0.2.21", "192.0.2.21", 0},
                          {"h:99999", "h", 0},
                          {"h:-5", "h", 0}};
  for (const Case& s : servers) {
    SCOPED_TRACE(s.text);
    std::string host;
    uint16_t port = 1;
    SplitHttpHostPort(s.text, host, port, 0);
    EXPECT_EQ(host, s.host);
    EXPECT_EQ(port, s.port);
  }
  std::string host;
  uint16_t port = 0;
  SplitHttpLinkHostPort("http - h#12", host, port);
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 0);
  SplitHttpLinkHostPort("HTTP - h#x:81", host, port);
  EXPECT_EQ(host, "h#x");
  EXPECT_EQ(port, 81);
}

// A provider on 127.0.0.1 that answers each request as the test scripted:
// an answer (the connection then stays open), "" to close without one,
// "stall" to say nothing, or "trickle" to send a long answer a byte at a
// time, the last two until the link closes.
class ScriptedProvider {
 public:
  explicit ScriptedProvider(std::deque<std::string> script) : script_(std::move(script)) {
    listener_ = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedProvider() {
    stop_.store(true);
    listener_->Close();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  int connections() const { return connections_.load(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      auto a = listener_->Accept(50);
      if (a.status == platform::TcpListener::AcceptStatus::kClosed) return;
      if (a.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      ++connections_;
      Serve(a.socket.fd());
    }
  }

  void Serve(int fd) {
    std::string in;
    char buf[4096];
    while (!stop_.load()) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string action;
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(in.substr(0, end + 4));
          if (!script_.empty()) {
            action = script_.front();
            script_.pop_front();
          }
        }
        in.erase(0, end + 4);
        if (action.empty()) return;
        if (action == "stall" || action == "trickle") {
          if (action == "trickle") {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
          }
          // Until the link gives up and closes.
          for (;;) {
            pollfd p{fd, POLLIN, 5};
            if (::poll(&p, 1, 5) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
            if (stop_.load()) return;
            if (action == "trickle") ::send(fd, "x", 1, MSG_NOSIGNAL);
          }
        }
        ::send(fd, action.data(), action.size(), MSG_NOSIGNAL);
        continue;
      }
      if (platform::WaitReadable(fd, 50) != platform::WaitResult::kReady) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  std::deque<std::string> script_;
  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class HttpLinkSenderTest : public testing_support::LinksTest {
 protected:
  std::unique_ptr<LinkSender> Sender(uint16_t port, const std::string& keys) {
    link_ = "HTTP - 127.0.0.1:" + std::to_string(port);
    WriteIni("[" + link_ + "]\r\nTemplateText=/send?to=@@PhoneNumber@@&msg=@@Text@@\r\n" + keys);
    return CreateHttpLinkSender(ReadLinkSettings(1, link_));
  }

  SendResult SendText(LinkSender& sender, const std::string& text) {
    sms_.recipient = "447700900001";
    sms_.data = text;
    const OutboundMessage m{.sms = sms_,
                            .path = QueueDir() + "00000001.req",
                            .file_name = "00000001.req",
                            .sub_directory = "",
                            .message_id = "00000001",
                            .sender = "4470000",
                            .binary = false};
    return sender.Send(m);
  }

  QueuedSms sms_;
  std::string link_;
};

TEST_F(HttpLinkSenderTest, KeepAliveReusesTheConnectionAndADroppedOneLeavesTheFile) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nMessageID=A1.";
  ScriptedProvider provider({ok, "", ok});
  auto sender = Sender(provider.port(), "UseKeepAlive=Yes\r\n");
  ASSERT_EQ(sender->Open(), "");
  ASSERT_TRUE(WaitFor([&] { return provider.connections() == 1; }));

  SendResult r = SendText(*sender, "one");
  EXPECT_EQ(r.outcome, SendOutcome::kSent);
  EXPECT_EQ(r.smsc_message_id, "A1");
  // The second request goes on the kept connection; the provider drops it
  // unanswered: the file stays untouched for a new connection.
  r = SendText(*sender, "two");
  EXPECT_EQ(r.outcome, SendOutcome::kLeave);
  EXPECT_EQ(provider.connections(), 2);
  r = SendText(*sender, "two");
  EXPECT_EQ(r.outcome, SendOutcome::kSent);
  EXPECT_EQ(provider.connections(), 3);
  const std::vector<std::string> requests = provider.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /send?to=447700900001&msg=one HTTP/1.1");
  EXPECT_NE(requests[0].find("Connection: Keep-Alive\r\n"), std::string::npos);
  EXPECT_EQ(RequestLine(requests[2]), "GET /send?to=447700900001&msg=two HTTP/1.1");
  sender->Close();
}

TEST_F(HttpLinkSenderTest, FailuresAreMessageOrConnectionFailures) {
  {
    ScriptedProvider provider({"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"});
    auto sender = Sender(provider.port(), "");
    const SendResult r = SendText(*sender, "x");
    EXPECT_EQ(r.outcome, SendOutcome::kFailed);
    EXPECT_EQ(r.status, kHttpMessageFailure);
    EXPECT_EQ(r.error_text, "HTTPSMSC:  Connection failed, HTTP status code = 500.");
    EXPECT_TRUE(sender->TestLink());
  }
  const uint16_t closed = ::testing_support::FreePort();
  auto sender = Sender(closed, "");
  EXPECT_EQ(sender->Open(), "HTTP Failure -- Unable to connect to HTTP server at 127.0.0.1:" +
                                std::to_string(closed));
  const SendResult r = SendText(*sender, "x");
  EXPECT_EQ(r.status, kHttpConnectionFailure);
  EXPECT_EQ(r.error_text,
            "HTTPSMSC:  Unable to connect to server 127.0.0.1:" + std::to_string(closed));
  EXPECT_FALSE(sender->TestLink());
}

// Where no thread can be had to watch the answer's deadline, a message is
// still sent and its answer read.
TEST_F(HttpLinkSenderTest, WithoutAThreadForItsDeadlineAnAnswerIsStillRead) {
  ScriptedProvider provider({"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nMessageID=B2."});
  const auto send = [&] {
    auto sender = Sender(provider.port(), "");
    const platform::NoNewThreads no_threads;
    const SendResult r = SendText(*sender, "alone");
    sender->Close();
    return r.outcome == SendOutcome::kSent && r.smsc_message_id == "B2";
  };
  // In a process of its own: no new thread can be had there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(send() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A provider that says nothing, or answers a byte at a time without end,
// holds the link only for a bounded time.
TEST_F(HttpLinkSenderTest, StallingOrTricklingProviderCannotHoldTheLink) {
  for (const char* mode : {"stall", "trickle"}) {
    SCOPED_TRACE(mode);
    ScriptedProvider provider({mode});
    auto sender = Sender(provider.port(), "");
    platform::FakeClock clock;
    platform::ScopedClock scoped(&clock);
    std::atomic<bool> done{false};
    SendResult r;
    std::thread t([&] {
      r = SendText(*sender, "x");
      done.store(true);
    });
    ASSERT_TRUE(WaitFor([&] { return !provider.Requests().empty(); }));
    // The program's clock runs fast; the provider keeps going in real time.
    EXPECT_TRUE(WaitFor([&] {
      clock.Advance(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return done.load();
    }));
    t.join();
    EXPECT_EQ(r.outcome, SendOutcome::kFailed);
    EXPECT_EQ(r.error_text, "HTTPSMSC:  Invalid response from server 127.0.0.1:" +
                                std::to_string(provider.port()));
  }
}

}  // namespace
}  // namespace gw
