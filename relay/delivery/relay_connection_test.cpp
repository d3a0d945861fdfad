#include "relay/delivery/relay_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/socket.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/relay_pages.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An MMS POST with the PDU as its body.
std::string MmsPost(const std::string& pdu, const std::string& path = "/mm1/",
                    const std::string& version = "HTTP/1.1") {
  return "POST " + path + " " + version +
         "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
}

// Serves requests on one end of a socket pair and reads what the other end
// got.
class RelayConnectionTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = Connection(platform::Socket(fds[0]));
    client_ = fds[1];
    ::fcntl(client_, F_SETFL, O_NONBLOCK);
    calls_.clear();
    RelayPageHandlers handlers;
    auto record = [this](const char* name) {
      return [this, name](const RelayPageRequest& request) {
        calls_.push_back(name);
        request.connection.Send("HTTP/1.0 200 OK\r\n\r\npage");
      };
    };
    handlers.admin = record("admin");
    handlers.provision = record("provision");
    handlers.signup = record("signup");
    handlers.recover_password = record("password");
    handlers.user = record("user");
    handlers.mm7 = record("mm7");
    SetRelayPageHandlers(std::move(handlers));
  }
  void TearDown() override {
    SetRelayPageHandlers({});
    ::close(client_);
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }

  // Serves text as one request; returns the request state afterwards.
  RelayRequest Serve(const std::string& text) {
    RelayRequest r;
    r.connection = &server_;
    r.peer = "127.0.0.1";
    r.text = text;
    ServeRelayRequest(r);
    return r;
  }
  std::string Answer() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // The PDU of an MMS answer (behind its header block).
  std::string AnswerPdu() {
    const std::string answer = Answer();
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }

  Connection server_;
  int client_ = -1;
  std::vector<std::string> calls_;
};

TEST_F(RelayConnectionTest, RequestsReachTheirRoads) {
  struct Case {
    std::string request;
    std::string handler;      // the page handler called, "" for none
    std::string status_line;  // beginning of the answer
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::vector<Case> cases = {
      {"GET /ADMIN/index.htm HTTP/1.1\r\n\r\n", "admin", "HTTP/1.0 200 OK"},
      {"GET http://relay.test/ADMIN HTTP/1.1\r\n\r\n", "admin", "HTTP/1.0 200 OK"},
      {"POST http://relay.test/ADMIN HTTP/1.1\r\n" + form + "\r\na=b", "",
       "HTTP/1.0 500 Internal Error"},
      {"GET /password HTTP/1.0\r\n\r\n", "password", "HTTP/1.0 200"},
      {"POST /SIGNUP/x HTTP/1.0\r\n" + form + "\r\na=b", "signup", "HTTP/1.0 200"},
      {"GET /User/edit HTTP/1.0\r\n\r\n", "user", "HTTP/1.0 200"},
      {"GET /PROVISION?cmd=list HTTP/1.0\r\n\r\n", "provision", "HTTP/1.0 200"},
      {"GET /PROVISION HTTP/1.0\r\n\r\n", "", "HTTP/1.0 404 Not Found"},
      {"POST /PROVISION?cmd=add HTTP/1.0\r\n" + form + "\r\na=b", "",
       "HTTP/1.0 500 Internal Error"},
      {"POST /PROVISION?cmd=add HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b", "provision",
       "HTTP/1.0 200"},
      {"POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n<x/>", "mm7", "HTTP/1.0 200"},
      {"POST /other HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nhi", "",
       "HTTP/1.0 500 Internal Error"},
      // An MMS post without a message type goes to the fallback.
      {MmsPost(Bytes({0x98, 'a', 0, 0x8D, 0x90})), "", "HTTP/1.0 500 Internal Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    calls_.clear();
    const RelayRequest r = Serve(c.request);
    const std::string answer = Answer();
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    if (c.handler.empty()) {
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_EQ(calls_, std::vector<std::string>{c.handler});
    }
    if (!c.handler.empty() || c.status_line.find("500") != std::string::npos) {
      EXPECT_FALSE(r.keep_alive);
    }
  }
  const std::string unknown = (Serve("POST /x HTTP/1.1\r\nContent-Type: a/b\r\n\r\n"), Answer());
  EXPECT_NE(unknown.find("Unknown request:  content type is unknown"), std::string::npos);
  EXPECT_NE(unknown.find("\r\nDate: "), std::string::npos);
}

TEST_F(RelayConnectionTest, MissingPageAnswersNotAvailable) {
  SetRelayPageHandlers({});
  const RelayRequest r = Serve("GET /ADMIN HTTP/1.1\r\n\r\n");
  const std::string answer = Answer();
  EXPECT_EQ(answer.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Administration is not available"), std::string::npos);
  EXPECT_FALSE(r.keep_alive);
}

TEST_F(RelayConnectionTest, KeepAliveAndVersionFlags) {
  struct Case {
    std::string request;
    bool enable_keep_alive;
    bool keep_alive;
    bool http11;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, true, true},
      {"GET /a HTTP/1.0\r\n\r\n", true, false, false},
      {"GET /a HTTP/1.1\r\nconnection:   close\r\n\r\n", true, false, false},
      {"GET /a HTTP/1.1\r\n\r\n", false, false, false},
      {"GET   /a   http/1.1\r\n\r\n", true, true, true},
      // A "Connection:" text in the body is not a header.
      {"POST /a HTTP/1.1\r\n\r\nConnection: close", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RelayRequest r;
    r.text = c.request;
    ReadRequestFlags(r, c.enable_keep_alive);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
    EXPECT_EQ(r.http11, c.http11);
  }
  // The MMS answer carries the flags.
  Relay().settings.enable_keep_alive = false;
  Serve(MmsPost(Bytes({0x8C, 0x85, 0x98, 'a', 0, 0x8D, 0x90})));
  EXPECT_EQ(Answer(),
            "HTTP/1.0 200 OK\r\nConnection: Close\r\nContent-Type: "
            "application/vnd.wap.mms-message\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RelayConnectionTest, PdusAnsweredByTheWebServer) {
  Relay().settings.default_mms_version = 0x92;
  struct Case {
    std::string pdu;
    std::string answer;  // the answer PDU; "" for the empty answer
  };
  const std::string mbox_text = "Mbox transactions not supported";
  const std::vector<Case> cases = {
      // A confirmation a client must not send: status 0x88, the transaction id kept.
      {Bytes({0x8C, 0x81, 0x98, 't', '1', 0, 0x8D, 0x91}),
       Bytes({0x8C, 0x81, 0x98, 't', '1', 0, 0x8D, 0x91, 0x92, 0x88})},
      // Without a transaction id: "nil"; version brought into range.
      {Bytes({0x8C, 0x82, 0x8D, 0x95}),
       Bytes({0x8C, 0x81, 0x98, 'n', 'i', 'l', 0, 0x8D, 0x93, 0x92, 0x88})},
      {Bytes({0x8C, 0x86, 0x8D, 0x80}),
       Bytes({0x8C, 0x81, 0x98, 'n', 'i', 'l', 0, 0x8D, 0x90, 0x92, 0x88})},
      // No version header: the configured default.
      {Bytes({0x8C, 0x99}), Bytes({0x8C, 0x81, 0x98, 'n', 'i', 'l', 0, 0x8D, 0x92, 0x92, 0x88})},
      {Bytes({0x8C, 0x8D, 0x98, 'x', 0, 0x8D, 0x90}),
       Bytes({0x8C, 0x8E, 0x98, 'x', 0, 0x8D, 0x90, 0x92, 0x81, 0x93}) + mbox_text +
           std::string(1, '\0')},
      {Bytes({0x8C, 0x91, 0x98, 'x', 0, 0x8D, 0x92}),
       Bytes({0x8C, 0x92, 0x98, 'x', 0, 0x8D, 0x92, 0x92, 0xE0, 0x93}) + mbox_text +
           std::string(1, '\0')},
      {Bytes({0x8C, 0x83, 0x98, 'x', 0, 0x8D, 0x90}), ""},
      {Bytes({0x8C, 0x85, 0x98, 'x', 0, 0x8D, 0x90}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pdu));
    const RelayRequest r = Serve(MmsPost(c.pdu));
    const std::string answer = Answer();
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(r.keep_alive);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.answer.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.answer);
  }
}

TEST_F(RelayConnectionTest, LongTransactionIdIsNotCopied) {
  // A field longer than the copy limit counts as missing: the answer cannot
  // grow with the request.
  std::string pdu = Bytes({0x8C, 0x81, 0x98});
  pdu += std::string(kMaxTransactionIdField + 10, 'a');
  pdu += Bytes({0, 0x8D, 0x90});
  Serve(MmsPost(pdu));
  EXPECT_EQ(AnswerPdu(), Bytes({0x8C, 0x81, 0x98, 'n', 'i', 'l', 0, 0x8D, 0x90, 0x92, 0x88}));
}

// A request whose body finds no room on disk: an MM1 submission or forward
// is answered as a message that could not be stored (a transient failure,
// by version), its transaction id kept, the connection to close; anything
// else "503" with Retry-After. Only the head of the request is there.
TEST_F(RelayConnectionTest, RequestsWithoutRoomOnDiskAreAnsweredAsAFullStore) {
  Relay().settings.default_mms_version = 0x92;
  const std::string text = "Message could not be stored";
  const struct {
    const char* what;
    std::string head;
    std::string answer;  // the PDU; "" for the plain 503
  } cases[] = {
      {"m-send-req 1.2", MmsPost(Bytes({0x8C, 0x80, 0x98, 't', '1', 0, 0x8D, 0x92, 0x97})),
       Bytes({0x8C, 0x81, 0x98, 't', '1', 0, 0x8D, 0x92, 0x92, 0xC0, 0x93}) + text +
           std::string(1, '\0')},
      {"m-send-req 1.0", MmsPost(Bytes({0x8C, 0x80, 0x98, 't', '2', 0, 0x8D, 0x90})),
       Bytes({0x8C, 0x81, 0x98, 't', '2', 0, 0x8D, 0x90, 0x92, 0x81, 0x93}) + text +
           std::string(1, '\0')},
      {"m-forward-req", MmsPost(Bytes({0x8C, 0x89, 0x98, 'f', 0, 0x8D, 0x92})),
       Bytes({0x8C, 0x8A, 0x98, 'f', 0, 0x8D, 0x92, 0x92, 0xC0, 0x93}) + text +
           std::string(1, '\0')},
      {"another PDU", MmsPost(Bytes({0x8C, 0x86, 0x8D, 0x92})), ""},
      {"a form", "POST /signup HTTP/1.1\r\nContent-Length: 900000\r\n\r\nPhone=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = RelayNoRoomAnswer(c.head);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n", 0), 0u)
          << answer;
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nConnection: close\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.answer);
  }
}

TEST(RelayHeaderParsing, HeaderValuesToList) {
  const std::string request =
      "POST / HTTP/1.1\r\n"
      "X-To: +491, +492;type=x , a@b.c\r\n"
      "Other: z\r\n"
      "x-to: +493,\r\n"
      "\t+494\r\n"
      "\r\n"
      "X-To: +495\r\n";
  std::vector<std::string> list;
  ParseHeaderValueToArray(request, "X-To:", "BCC: ", list, 100);
  EXPECT_EQ(list, (std::vector<std::string>{"BCC: +491", "BCC: +492", "BCC: a@b.c", "BCC: +493",
                                            "BCC: +494"}));
  list.clear();
  ParseHeaderValueToArray(request, "X-To:", "", list, 2);
  EXPECT_EQ(list, (std::vector<std::string>{"+491", "+492"}));
  list.clear();
  const std::string long_value = "GET / HTTP/1.1\r\nX-To: " + std::string(600, '9') + "\r\n\r\n";
  ParseHeaderValueToArray(long_value, "X-To:", "", list, 5);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), kMaxHeaderListValue);
}

TEST(RelayHeaderParsing, PathsAndSmallRoutines) {
  EXPECT_EQ(RelayRequestPath("GET http://h:80/ADMIN?x HTTP/1.1\r\n", true), "/ADMIN?x");
  EXPECT_EQ(RelayRequestPath("GET http://h:80/ADMIN?x HTTP/1.1\r\n", false), "http://h:80/ADMIN?x");
  EXPECT_EQ(RelayRequestPath("GET http://h HTTP/1.1\r\n", true), "");
  EXPECT_EQ(RelayRequestPath("GET", true), "");
  EXPECT_EQ(RelayHeaderLength("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(RelayHeaderLength("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
  EXPECT_EQ(RelayHeaderLength("GET / HTTP/1.1\r\nA: b\r\n"), 22u);
  EXPECT_TRUE(IsAllDigits("0123"));
  EXPECT_FALSE(IsAllDigits(""));
  EXPECT_FALSE(IsAllDigits("12a"));
  EXPECT_FALSE(IsAllDigits("+12"));
}

// A whole connection over TCP: the address restriction and a kept-alive
// connection serving two requests.
class RelayConnectionThreadTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    Relay().settings = RelaySettings{};
    Relay().stop.store(false);
  }
  void TearDown() override {
    Relay().settings = RelaySettings{};
    SpoolTest::TearDown();
  }

  // Connects, sends the bytes and reads until the server closes.
  std::string Exchange(const std::string& bytes) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    EXPECT_TRUE(listener);
    if (!listener) return {};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto accepted = listener->Accept(5000);
    EXPECT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
    std::thread server([socket = std::move(accepted.socket)]() mutable {
      ThreadProcessConnection(std::move(socket), false);
    });
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    server.join();
    ::close(fd);
    return out;
  }
};

TEST_F(RelayConnectionThreadTest, RefusedPeerGetsForbiddenPage) {
  Relay().settings.plenko_ip_restrict = {"10.1.*.*"};
  const std::string answer = Exchange("");
  EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("ERROR:  Connection not allowed from 127.0.0.1."), std::string::npos);
}

TEST_F(RelayConnectionThreadTest, KeptAliveConnectionServesRequestsInTurn) {
  const std::string first = MmsPost(Bytes({0x8C, 0x81, 0x98, 'q', 0, 0x8D, 0x90}));
  const std::string second =
      "POST /nowhere HTTP/1.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 2\r\n\r\nhi";
  const std::string third = "GET /ADMIN HTTP/1.1\r\n\r\n";
  const std::string answer = Exchange(first + second + third);
  const size_t conf = answer.find("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n");
  const size_t unknown = answer.find("HTTP/1.0 500 Internal Error\r\n");
  ASSERT_NE(conf, std::string::npos) << answer;
  ASSERT_NE(unknown, std::string::npos) << answer;
  EXPECT_LT(conf, unknown);
  // The unknown-request page closed the connection: the third request was
  // not served.
  EXPECT_EQ(answer.find("501"), std::string::npos) << answer;
}

}  // namespace
}  // namespace gw
