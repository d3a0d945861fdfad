#include "core/socket_close.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/stream_until_held.h"

namespace gw {
namespace {

// A connected pair of TCP sockets on the loopback interface; the peer's
// receive buffer of peer_buffer bytes when given.
struct TcpPair {
  int ours = -1, peer = -1;
  explicit TcpPair(int peer_buffer = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(::testing_support::FreePort());
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener);
      return;
    }
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peer_buffer > 0) {
      ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peer_buffer, sizeof peer_buffer);
    }
    if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      ours = ::accept(listener, nullptr, nullptr);
    }
    ::close(listener);
  }
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }
};

// Reads until end of stream; false on an error such as a reset.
bool ReadToEnd(int fd, std::string* got) {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return true;
    if (n < 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
}

TEST(CloseSocketGracefully, PeerGetsEverythingThenAnOrderlyEnd) {
  TcpPair pair;
  ASSERT_GE(pair.ours, 0);
  const std::string reply(3000, 'r');
  ASSERT_EQ(::send(pair.ours, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  // Bytes the peer sent that we never read: closing over them at once would
  // reset the connection.
  const std::string unread(5000, 'u');
  ASSERT_EQ(::send(pair.peer, unread.data(), unread.size(), 0),
            static_cast<ssize_t>(unread.size()));
  int result = -1;
  std::thread closer([&] { result = CloseSocketGracefully(pair.ours); });
  std::string got;
  EXPECT_TRUE(ReadToEnd(pair.peer, &got));
  EXPECT_EQ(got, reply);
  ::close(pair.peer);  // the drain ends when the peer closes
  pair.peer = -1;
  closer.join();
  EXPECT_EQ(result, 0);
}

TEST(CloseSocketGracefully, SocketWithoutPeerIsJustClosed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CloseSocketGracefully(fd), 0);
  EXPECT_NE(CloseSocketGracefully(-1), 0);
}

TEST(DrainSocketInput, StopFlagEndsTheWait) {
  TcpPair pair;
  ASSERT_GE(pair.ours, 0);
  std::atomic<bool> stop{false};
  std::thread drainer([&] { DrainSocketInput(pair.ours, 3600, &stop); });
  stop = true;  // the peer stays silent and open; only the flag can end this
  drainer.join();
  ::close(pair.ours);
}

// A peer that streams on after its answer is read for kMaxDrainBytes, not
// for the whole drain: then its flow control holds it back.
TEST(DrainSocketInput, ReadsNoMoreThanItsBound) {
  TcpPair pair;
  ASSERT_GE(pair.ours, 0);
  const int small = 64 << 10;
  ::setsockopt(pair.ours, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(pair.peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // A drain far longer than the stream takes: only the bound can hold the
  // peer back, and the stop flag ends the drain once it is.
  std::atomic<bool> stop{false};
  std::thread drainer([&] { DrainSocketInput(pair.ours, 600, &stop); });
  const size_t streamed =
      testing_support::StreamUntilHeld(pair.peer, kMaxDrainBytes, 64 * kMaxDrainBytes);
  stop = true;
  drainer.join();
  ::close(pair.ours);
  EXPECT_GE(streamed, kMaxDrainBytes);
  EXPECT_LT(streamed, 2 * kMaxDrainBytes);
}

// As the program stops the drain is skipped, but what the peer sent is read
// before the close: the close does not reset the connection, and the part
// of the answer still queued reaches the peer.
TEST(CloseSocketGracefully, OnStopTheRestOfTheAnswerStillArrives) {
  const int small = 16 << 10;
  TcpPair pair(small);
  ASSERT_GE(pair.ours, 0);
  ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string unread(5000, 'u');
  ASSERT_EQ(::send(pair.peer, unread.data(), unread.size(), 0),
            static_cast<ssize_t>(unread.size()));
  // More than the peer's buffer: part of it waits in our send queue.
  const std::string answer(size_t{1} << 20, 'a');
  size_t sent = 0;
  for (ssize_t n; sent < answer.size(); sent += static_cast<size_t>(n)) {
    n = ::send(pair.ours, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ASSERT_LT(sent, answer.size());
  std::atomic<bool> stop{true};
  EXPECT_EQ(CloseSocketGracefully(pair.ours, &stop), 0);
  std::string got;
  EXPECT_TRUE(ReadToEnd(pair.peer, &got));
  EXPECT_EQ(got.size(), sent);
}

}  // namespace
}  // namespace gw
