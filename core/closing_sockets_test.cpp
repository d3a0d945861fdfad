#include "core/closing_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"
#include "tests/support/stream_until_held.h"

namespace gw {
namespace {

constexpr int kWaitMs = 20000;
constexpr int kRefusalSeconds = 2;

bool WaitUntil(const std::function<bool()>& cond) { return testing::WaitUntil(cond, kWaitMs); }

// A connection answered by its server side (handed to the drains) whose
// client has not read yet. With a large answer, part of it still waits in
// the server's send queue: a reset at the close would throw that part away.
struct Answered {
  platform::Socket client;
  platform::Socket server;
  size_t sent = 0;
};

Answered Answer(size_t size) {
  Answered a;
  auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
  if (!listener) return a;
  // Small fixed buffers: the client's window fills, and the rest waits with
  // the server.
  const int small = 16 << 10;
  a.client = platform::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(a.client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(a.client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return a;
  auto accepted = listener->Accept(kWaitMs);
  if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) return a;
  a.server = std::move(accepted.socket);
  ::setsockopt(a.server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string answer(size, 'a');
  while (a.sent < answer.size()) {
    const ssize_t n = ::send(a.server.fd(), answer.data() + a.sent, answer.size() - a.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    a.sent += static_cast<size_t>(n);
  }
  ::shutdown(a.server.fd(), SHUT_WR);
  return a;
}

// Whether everything fd sent has reached its peer.
bool Delivered(int fd) {
  int unsent = -1;
  return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0;
}

// What the client reads to the end of the stream; reset is set when the
// stream ended with an error instead.
size_t ReadToEnd(int fd, bool* reset) {
  size_t got = 0;
  char buf[4096];
  long n;
  while ((n = platform::Receive(fd, buf, sizeof buf, kWaitMs)) > 0) got += static_cast<size_t>(n);
  *reset = n < 0;
  return got;
}

class ClosingSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(closing_.Open()); }
  int64_t Now() { return platform::MonotonicMs(); }
  void After(int64_t ms) {
    clock_.Advance(platform::Millis(ms));
    closing_.Expire(Now());
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  ClosingSockets closing_{3};
};

// A drain ends when its peer closes; one whose peer has taken everything
// ends once the peer has been silent kDrainQuietMs, counted from the last
// thing it sent.
TEST_F(ClosingSocketsTest, ADrainEndsWhenItsPeerClosesOrHasTakenAllAndIsQuiet) {
  Answered closes = Answer(100);
  Answered silent = Answer(100);
  Answered talks = Answer(100);
  // The answers and their ends have reached the clients (acknowledged).
  ASSERT_TRUE(WaitUntil([&] { return Delivered(silent.server.fd()); }));
  ASSERT_TRUE(WaitUntil([&] { return Delivered(talks.server.fd()); }));
  for (Answered* a : {&closes, &silent, &talks}) {
    ASSERT_EQ(a->sent, 100u);
    EXPECT_FALSE(closing_.Add(a->server.Release(), kGracefulCloseSeconds));
  }
  EXPECT_EQ(closing_.size(), 3u);

  closes.client.Close();
  ASSERT_TRUE(WaitUntil([&] {
    closing_.Read();
    return closing_.size() == 2;
  }));

  After(kDrainQuietMs / 2);
  ASSERT_TRUE(platform::SendAll(talks.client.fd(), "more", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return Delivered(talks.client.fd()); }));
  closing_.Read();
  After(kDrainQuietMs / 2);
  EXPECT_EQ(closing_.size(), 1u);  // the silent one went; the other was heard
  After(kDrainQuietMs / 2);
  EXPECT_EQ(closing_.size(), 0u);
  for (Answered* a : {&silent, &talks}) {
    bool reset = true;
    EXPECT_EQ(ReadToEnd(a->client.fd(), &reset), 100u);
    EXPECT_FALSE(reset);
  }
}

// A client that takes a large answer slowly keeps its place past the quiet
// time; when its drain ends (its deadline, or a newcomer at the places)
// the rest of the answer still reaches it, with an orderly end.
TEST_F(ClosingSocketsTest, ASlowReaderKeepsItsPlaceAndGetsItsWholeAnswerAfterTheClose) {
  Answered at_deadline = Answer(size_t{1} << 20);
  Answered made_room = Answer(size_t{1} << 20);
  ASSERT_GT(at_deadline.sent, 0u);
  ASSERT_GT(made_room.sent, 0u);
  EXPECT_FALSE(closing_.Add(at_deadline.server.Release(), 10));
  EXPECT_FALSE(closing_.Add(made_room.server.Release(), kGracefulCloseSeconds));
  for (int i = 0; i < 4; ++i) After(kDrainQuietMs);
  EXPECT_EQ(closing_.size(), 2u);
  After(2000);  // the first one's ten seconds are over
  EXPECT_EQ(closing_.size(), 1u);

  // The places are full: the one that began first makes room. What its
  // client sent meanwhile, not read yet, is read before the close: a close
  // over it would reset the connection.
  ASSERT_TRUE(platform::SendAll(made_room.client.fd(), std::string(5000, 'u'), kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return Delivered(made_room.client.fd()); }));
  std::vector<Answered> more;
  for (int i = 0; i < 3; ++i) more.push_back(Answer(100));
  EXPECT_FALSE(closing_.Add(more[0].server.Release(), kGracefulCloseSeconds));
  EXPECT_FALSE(closing_.Add(more[1].server.Release(), kGracefulCloseSeconds));
  EXPECT_TRUE(closing_.Add(more[2].server.Release(), kGracefulCloseSeconds));
  EXPECT_EQ(closing_.size(), 3u);

  for (Answered* a : {&at_deadline, &made_room}) {
    bool reset = true;
    EXPECT_EQ(ReadToEnd(a->client.fd(), &reset), a->sent);
    EXPECT_FALSE(reset);
  }
  EXPECT_EQ(closing_.EndFirst(2), 2u);
  closing_.EndAll();
  EXPECT_EQ(closing_.size(), 0u);
}

// A client that streams on after its answer is read no further than the
// bound: its own flow control holds it back until the drain's deadline,
// when it is cut off.
TEST_F(ClosingSocketsTest, APeerThatStreamsOnIsHeldBackAtTheByteBound) {
  Answered a = Answer(100);
  // Small buffers: what the peer streams is what the drain read, give or
  // take them.
  const int small = 64 << 10;
  ::setsockopt(a.server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(a.client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  EXPECT_FALSE(closing_.Add(a.server.Release(), kRefusalSeconds));
  // Up to 64 times the bound (a drain without one reads all of it), until
  // the server, reading each turn, has taken nothing for a while.
  const size_t streamed = testing_support::StreamUntilHeld(
      a.client.fd(), kMaxDrainBytes, 64 * kMaxDrainBytes, [&] { closing_.Read(); });
  EXPECT_GE(streamed, kMaxDrainBytes);
  EXPECT_LT(streamed, 2 * kMaxDrainBytes);
  EXPECT_EQ(closing_.size(), 1u);
  After(int64_t{kRefusalSeconds} * 1000);
  EXPECT_EQ(closing_.size(), 0u);
  ASSERT_TRUE(WaitUntil([&] {
    return ::send(a.client.fd(), "s", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           (errno == ECONNRESET || errno == EPIPE);
  }));
}

}  // namespace
}  // namespace gw
