#include "relay/core/relay_http.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

using testing::ConnectedPair;

class RelayReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = ConnectedPair();
    ASSERT_TRUE(pair_.client.valid() && pair_.server.valid());
    server_ = Connection::Borrow(pair_.server.fd());
  }
  void Send(std::string_view data) {
    ASSERT_TRUE(platform::SendAll(pair_.client.fd(), data, 5000));
  }
  bool Read(std::string& request) { return ProcessReadRelay(server_, request, pipeline_, stop_); }

  testing::SocketPair pair_;
  Connection server_;
  std::string pipeline_;
  std::atomic<bool> stop_{false};
};

TEST_F(RelayReadTest, PipelinedRequestsComeOneByOneAndSurviveTheClientsClose) {
  const std::string first = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /b HTTP/1.1\r\nHost: r\r\n\r\n";
  const std::string third =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n3;ext=1\r\n wo\r\n0\r\n\r\n";
  // Blank lines between kept-alive requests are dropped.
  Send(first + "\r\n" + second + third);
  pair_.client.Close();  // everything is already here
  std::string request;
  ASSERT_TRUE(Read(request));
  EXPECT_EQ(request, first);
  ASSERT_TRUE(Read(request));
  EXPECT_EQ(request, second);
  ASSERT_TRUE(Read(request));
  EXPECT_EQ(request, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nhello wo");
  EXPECT_TRUE(pipeline_.empty());
  EXPECT_FALSE(Read(request));  // nothing more: the end of the stream
}

TEST_F(RelayReadTest, ChunkedBodyArrivingInPiecesIsWaitedFor) {
  std::string request;
  bool ok = false;
  std::thread reader([&] { ok = Read(request); });
  Send("PUT / HTTP/1.1\r\nTransfer-encoding: Chunked\r\n\r\n4\r\nab");
  ASSERT_TRUE(
      testing::WaitUntil([&] { return platform::PendingBytes(pair_.server.fd()) == size_t{0}; }));
  Send("cd\r\n0\r\n\r\nNEXT");
  reader.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(request, "PUT / HTTP/1.1\r\nTransfer-encoding: Chunked\r\n\r\nabcd");
  EXPECT_EQ(pipeline_, "NEXT");
}

TEST_F(RelayReadTest, FailedReads) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      // A size line that is no number: the body cannot be told from what follows.
      {"invalid chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nxx\r\n0\r\n\r\n"},
      // Trailer headers are not accepted after the last chunk.
      {"trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nT: 1\r\n\r\n"},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SocketPair pair = ConnectedPair();
    Connection server = Connection::Borrow(pair.server.fd());
    ASSERT_TRUE(platform::SendAll(pair.client.fd(), c.data, 5000));
    pair.client.Close();
    std::string request;
    std::string pipeline;
    EXPECT_FALSE(ProcessReadRelay(server, request, pipeline, stop_));
  }
}

TEST_F(RelayReadTest, StopFlagEndsTheWait) {
  Send("GET / HTTP/1.1\r\n");
  stop_.store(true);
  std::string request;
  EXPECT_FALSE(Read(request));
}

TEST_F(RelayReadTest, SendCommandSendsTheLineInOnePiece) {
  Connection client = Connection::Borrow(pair_.client.fd());
  ASSERT_TRUE(SendCommand(client, "QUIT"));
  char buffer[16] = {};
  long n = platform::Receive(pair_.server.fd(), buffer, sizeof buffer, 5000);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(n, 0L))), "QUIT\r\n");
}

// A one-shot HTTP server on 127.0.0.1: takes one request and answers it.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    if (!listener) return;
    port_ = listener->port();
    thread_ = std::thread([this, answer, l = std::move(*listener)]() mutable {
      auto accepted = l.Accept(10000);
      if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) return;
      peer_ = platform::GetPeerAddress(accepted.socket.fd());
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        long n = platform::Receive(accepted.socket.fd(), buffer, sizeof buffer, 10000);
        if (n <= 0) return;
        request_.append(buffer, static_cast<size_t>(n));
      }
      platform::SendAll(accepted.socket.fd(), answer, 5000);
    });
  }
  ~OneShotServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }
  const std::string& peer() const { return peer_; }

 private:
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::string peer_;
};

TEST(RelayUrlClientTest, FetchesFromTheRelaysLocalAddress) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(server.port(), 0);
  UrlClientContext context;
  context.local_address = "127.0.0.1";
  std::atomic<bool> stop{false};
  context.stop = &stop;
  UrlResponse response;
  const std::string url = "127.0.0.1:" + std::to_string(server.port()) + "/x?a=1";
  ASSERT_TRUE(RetrieveURL(url, "", response, context));
  server.Join();
  EXPECT_EQ(response.body(), "ok");
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(server.peer(), "127.0.0.1");
  EXPECT_EQ(server.request().rfind("GET /x?a=1 HTTP/1.1\r\n", 0), 0u) << server.request();
  // Without an SSL library an https URL is refused, never sent in clear.
  EXPECT_FALSE(RetrieveURL("https://127.0.0.1:" + std::to_string(server.port()) + "/", "", response,
                           context));
}

TEST_F(RelayReadTest, ResponseWaitEndsAtTheCallersTimeOut) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123");
  std::atomic<bool> done{false};
  std::string response = "x";
  size_t length = 1;
  std::thread waiter([&] {
    length = HttpResponseWait(server_, response, false, stop_, 5);
    done = true;
  });
  int waited_seconds = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    clock.Advance(std::chrono::seconds(1));
    ++waited_seconds;
    return done.load();
  }));
  waiter.join();
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(response.empty());
  // Far short of the 120 seconds the wait takes by default (clock seconds).
  EXPECT_LT(waited_seconds, 60);
}

TEST(RelayBindAddressTest, OnlyAnAddressOfThisHostIsKept) {
  EXPECT_EQ(BindAddressFromSetting("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(BindAddressFromSetting("192.0.2.55"), "");  // not ours: any address
  EXPECT_EQ(BindAddressFromSetting("localhost"), "");
  EXPECT_EQ(BindAddressFromSetting(""), "");
}

}  // namespace
}  // namespace gw
