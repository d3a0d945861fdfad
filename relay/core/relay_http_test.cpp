#include "relay/core/relay_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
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
      // A line behind the last chunk that is no trailer field.
      {"trailer that is no field",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nno field\r\n\r\n"},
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

// The relay's requests to the gateway's web port (RelayGatewayUrlClient),
// answered by this test as the gateway, on the fake clock's time.
class RelayGatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    ASSERT_TRUE(listener_.has_value());
  }
  void TearDown() override {
    gateway_.Close();
    if (fetch_.joinable()) fetch_.join();
  }

  // Starts the request in a thread of its own; returns once the request has
  // come in whole, with the relay's socket found.
  void StartFetch() {
    fetch_ = std::thread([this] {
      fetch_tid_ = static_cast<pid_t>(::gettid());
      ok_ = RetrieveURL("http://127.0.0.1:" + std::to_string(listener_->port()) + "/?Text=hi", "",
                        response_, RelayGatewayUrlClient());
      done_ = true;
    });
    auto accepted = listener_->Accept(30000);
    ASSERT_EQ(accepted.status, platform::TcpListener::AcceptStatus::kAccepted);
    gateway_ = std::move(accepted.socket);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const long n = platform::Receive(gateway_.fd(), buffer, sizeof buffer, 30000);
      ASSERT_GT(n, 0) << request;
      request.append(buffer, static_cast<size_t>(n));
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(::getpeername(gateway_.fd(), reinterpret_cast<sockaddr*>(&peer), &size), 0);
    // The relay's end of the connection: the socket of this process bound
    // to the port the gateway sees it from.
    for (int fd = 0; fd < 1024 && relay_fd_ < 0; ++fd) {
      sockaddr_in local{};
      socklen_t n = sizeof local;
      if (fd != gateway_.fd() && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
          local.sin_family == AF_INET && local.sin_port == peer.sin_port) {
        relay_fd_ = fd;
      }
    }
    ASSERT_GE(relay_fd_, 0);
  }
  void Answer(std::string_view data) { ASSERT_TRUE(platform::SendAll(gateway_.fd(), data, 5000)); }
  // Whether the relay is done, or has read all that the gateway sent and
  // waits for more (so that the clock moves only while it waits: a busy
  // machine may leave it between its read and its wait for a while).
  bool Read() {
    if (done_) return true;
    int waiting = 0;
    if (::ioctl(relay_fd_, FIONREAD, &waiting) != 0) return false;  // closing: done soon
    return waiting == 0 && Sleeping();
  }
  bool Sleeping() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(fetch_tid_.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::optional<platform::TcpListener> listener_;
  platform::Socket gateway_;
  int relay_fd_ = -1;
  std::thread fetch_;
  std::atomic<pid_t> fetch_tid_{0};
  std::atomic<bool> done_{false};
  bool ok_ = false;
  UrlResponse response_;
};

// The gateway may pause in its answer, or put it off (a log-in delay of up
// to 100 seconds): the relay waits 120 seconds for its data, and takes the
// answer whose rest comes after 110.
TEST_F(RelayGatewayClientTest, AnswerPausedIsWaitedFor) {
  ASSERT_NO_FATAL_FAILURE(StartFetch());
  Answer("HTTP/1.1 200 OK\r\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return Read(); }));
  clock_.Advance(std::chrono::seconds(110));
  Answer("Content-Length: 17\r\n\r\nMessage Submitted");
  ASSERT_TRUE(testing::WaitUntil([&] { return done_.load(); }));
  EXPECT_TRUE(ok_);
  EXPECT_EQ(response_.body(), "Message Submitted");
}

// A gateway that trickles its answer, a byte every 59 seconds, never lets
// the wait for data run out; the whole deadline of
// kGatewayAnswerDeadlineSeconds ends it, as a time-out with what came. (The
// clock never stops on a deadline, where the relay's wait would stay until
// it moved again.)
TEST_F(RelayGatewayClientTest, TrickleEndsAtTheWholeDeadline) {
  ASSERT_NO_FATAL_FAILURE(StartFetch());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  Answer(head);
  ASSERT_TRUE(testing::WaitUntil([&] { return Read(); }));
  int seconds = 0;
  size_t sent = head.size();
  while (!done_ && seconds < 20 * 60) {
    clock_.Advance(std::chrono::seconds(59));
    seconds += 59;
    if (done_) break;
    // The relay may end at this moment: a byte it no longer takes is no fault.
    if (platform::SendAll(gateway_.fd(), "x", 5000)) ++sent;
    ASSERT_TRUE(testing::WaitUntil([&] { return Read(); }));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return done_.load(); }));
  EXPECT_FALSE(ok_);
  EXPECT_GE(seconds, kGatewayAnswerDeadlineSeconds);
  EXPECT_LE(seconds, kGatewayAnswerDeadlineSeconds + 59);
  ASSERT_TRUE(response_.incomplete.has_value());
  EXPECT_TRUE(response_.incomplete->timed_out);
  EXPECT_LE(response_.incomplete->received, sent);
  EXPECT_GT(response_.incomplete->received, head.size());
  EXPECT_EQ(response_.incomplete->start.substr(0, head.size()), head);
}

TEST(RelayBindAddressTest, OnlyAnAddressOfThisHostIsKept) {
  EXPECT_EQ(BindAddressFromSetting("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(BindAddressFromSetting("192.0.2.55"), "");  // not ours: any address
  EXPECT_EQ(BindAddressFromSetting("localhost"), "");
  EXPECT_EQ(BindAddressFromSetting(""), "");
}

}  // namespace
}  // namespace gw
