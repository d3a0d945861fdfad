#include "core/socket_close.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/free_port.h"

namespace gw {
namespace {

// A connected pair of TCP sockets on the loopback interface.
struct TcpPair {
  int ours = -1, peer = -1;
  TcpPair() {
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

}  // namespace
}  // namespace gw
