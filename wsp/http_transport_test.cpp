#include "wsp/http_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace varsk {
namespace {

// A connected pair of stream sockets: the test reads on one end while a
// thread plays the peer on the other.
class Pair {
 public:
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0); }
  ~Pair() {
    if (peer_.joinable()) peer_.join();
    for (int fd : fd_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ours() const { return fd_[0]; }
  // Writes the pieces one after the other, then closes when asked.
  void Play(std::vector<std::string> pieces, bool close_after) {
    peer_ = std::thread([this, pieces = std::move(pieces), close_after] {
      for (const std::string& p : pieces) {
        ASSERT_EQ(::write(fd_[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
        std::this_thread::yield();
      }
      if (close_after) ClosePeer();
    });
  }
  void ClosePeer() {
    ::close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2] = {-1, -1};
  std::thread peer_;
};

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  bool close_after;
  const char* expected;  // nullptr: the call fails
};

TEST(HttpResponseWait, CompleteResponses) {
  const Case cases[] = {
      {"length 0 is complete at its head",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"body in pieces",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nab", "cde"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde"},
      {"interim response dropped",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"interim response alone first",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx"},
       false,
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx"},
      {"chunked framing removed",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n"},
       false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nhello"},
      {"304 does not wait for its announced body",
       {"HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"},
       false,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n"},
      {"close ends a body without length",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", "until the end"},
       true,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.Play(c.pieces, c.close_after);
    std::string response;
    const size_t n = HttpResponseWait(pair.ours(), response, 30);
    EXPECT_EQ(response, c.expected) << c.name;
    EXPECT_EQ(n, response.size()) << c.name;
  }
}

TEST(HttpResponseWait, Failures) {
  const Case cases[] = {
      {"close before the announced body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
       true,
       nullptr},
      {"close inside a chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
       true,
       nullptr},
      {"close before the head", {"HTTP/1.1 200 OK\r\n"}, true, nullptr},
      {"invalid chunk size",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ng\r\nx\r\n0\r\n\r\n"},
       false,
       nullptr},
      {"chunk data not followed by CR LF",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n"},
       false,
       nullptr},
      {"negative length", {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n"}, false, nullptr},
      {"announced body beyond the limit",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"},
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.Play(c.pieces, c.close_after);
    std::string response = "stale";
    EXPECT_EQ(HttpResponseWait(pair.ours(), response, 30), 0u) << c.name;
    EXPECT_TRUE(response.empty()) << c.name;
  }
}

TEST(HttpResponseWait, SilenceEndsTheWait) {
  Pair pair;
  pair.Play({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart"}, false);
  std::string response;
  EXPECT_EQ(HttpResponseWait(pair.ours(), response, 1), 0u);
  EXPECT_TRUE(response.empty());
}

TEST(SendData, SendsEverythingOrReportsFailure) {
  const std::string big(3 * 1024 * 1024, 'z');
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string got;
  std::thread drain([&] {
    char buffer[65536];
    while (got.size() < big.size()) {
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(SendData(fds[0], big));
  drain.join();
  EXPECT_EQ(got, big);
  ::close(fds[1]);
  EXPECT_FALSE(SendData(fds[0], "after the peer left"));
  ::close(fds[0]);
}

TEST(IsConnectionAlive, SeesThePeerClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_TRUE(IsConnectionAlive(fds[0]));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(IsConnectionAlive(fds[0]));  // data waiting: still there
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[1]);
  EXPECT_FALSE(IsConnectionAlive(fds[0]));
  ::close(fds[0]);
  EXPECT_FALSE(IsConnectionAlive(-1));
}

}  // namespace
}  // namespace varsk
