#include "platform/os/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace platform {
namespace {

constexpr int kLongWaitMs = 20000;  // a limit for waits that should end early

TcpListener ListenOnLoopback() {
  TcpListener::Error error;
  auto l = TcpListener::Listen("127.0.0.1", ::testing_support::FreePort(), kDefaultListenBacklog,
                               &error);
  EXPECT_TRUE(l) << "step " << static_cast<int>(error.step) << " errno " << error.code;
  return std::move(*l);
}

// A connected pair on 127.0.0.1: client and accepted server side.
struct Connection {
  Socket client;
  Socket server;
};

Connection Connect(TcpListener& listener) {
  Connection c;
  auto client = ConnectTcp("127.0.0.1", listener.port(), kLongWaitMs);
  EXPECT_TRUE(client) << strerror(errno);
  auto accepted = listener.Accept(kLongWaitMs);
  EXPECT_EQ(accepted.status, TcpListener::AcceptStatus::kAccepted);
  if (client) c.client = std::move(*client);
  c.server = std::move(accepted.socket);
  return c;
}

std::string ReceiveExactly(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    long got = Receive(fd, buf, std::min(sizeof(buf), n - out.size()), kLongWaitMs);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(Socket, RoundTripAndPeerState) {
  TcpListener listener = ListenOnLoopback();
  ASSERT_NE(listener.port(), 0);
  Connection c = Connect(listener);
  ASSERT_TRUE(c.client.valid() && c.server.valid());

  EXPECT_EQ(GetPeerAddress(c.server.fd()), "127.0.0.1");
  EXPECT_TRUE(HasPeer(c.server.fd()));

  ASSERT_TRUE(SendAll(c.client.fd(), "hello", kLongWaitMs));
  ASSERT_EQ(WaitReadable(c.server.fd(), kLongWaitMs), WaitResult::kReady);
  EXPECT_EQ(PendingBytes(c.server.fd()).value_or(0), 5u);
  EXPECT_EQ(ReceiveExactly(c.server.fd(), 5), "hello");

  ASSERT_TRUE(SendAll(c.server.fd(), std::string(100000, 'r'), kLongWaitMs));
  EXPECT_EQ(ReceiveExactly(c.client.fd(), 100000), std::string(100000, 'r'));

  // The peer's end of stream: readable, nothing pending, receive gives 0.
  ASSERT_TRUE(ShutdownSend(c.client.fd()));
  ASSERT_EQ(WaitReadable(c.server.fd(), kLongWaitMs), WaitResult::kReady);
  EXPECT_EQ(PendingBytes(c.server.fd()).value_or(99), 0u);
  char b;
  EXPECT_EQ(Receive(c.server.fd(), &b, 1, kLongWaitMs), 0);

  Socket unconnected(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(HasPeer(unconnected.fd()));
  EXPECT_EQ(GetPeerAddress(unconnected.fd()), "");
}

// A client that ends its sending side after its request waits for the
// answer, and one that closes cannot be told from it yet: neither has gone.
// One that resets has, also once a read has taken the reset's error.
TEST(Socket, OnlyAResetOrFailureIsAPeerGone) {
  TcpListener listener = ListenOnLoopback();
  enum class Leaves { kHalfClose, kClose, kReset };
  const struct {
    Leaves leaves;
    bool gone;
  } cases[] = {{Leaves::kHalfClose, false}, {Leaves::kClose, false}, {Leaves::kReset, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.leaves));
    Connection conn = Connect(listener);
    ASSERT_TRUE(SendAll(conn.client.fd(), "GET / HTTP/1.0\r\n\r\n", kLongWaitMs));
    EXPECT_FALSE(PeerHasGone(conn.server.fd()));
    if (c.leaves == Leaves::kHalfClose) {
      ASSERT_TRUE(ShutdownSend(conn.client.fd()));
    } else {
      if (c.leaves == Leaves::kReset) {
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(conn.client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      }
      conn.client.Close();
    }
    // The end or the reset has arrived once the request is followed by
    // nothing more to read.
    ASSERT_EQ(WaitReadable(conn.server.fd(), kLongWaitMs), WaitResult::kReady);
    char buf[64];
    ssize_t n;
    while ((n = ::recv(conn.server.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
    EXPECT_EQ(PeerHasGone(conn.server.fd()), c.gone);
    // The half-closing client still reads its answer.
    if (c.leaves == Leaves::kHalfClose) {
      ASSERT_TRUE(SendAll(conn.server.fd(), "answer", kLongWaitMs));
      EXPECT_EQ(ReceiveExactly(conn.client.fd(), 6), "answer");
    }
  }
  EXPECT_FALSE(PeerHasGone(-1));
}

// True once the thread sits in a poll system call.
bool InPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

TEST(Socket, ListenerWakesWhenClosedFromAnotherThread) {
  TcpListener listener = ListenOnLoopback();
  std::atomic<pid_t> tid{0};
  auto waiting = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    return listener.Accept(kWaitForever);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(tid != 0 && InPoll(tid)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(InPoll(tid)) << "the accepting thread never started waiting";
  listener.Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, TcpListener::AcceptStatus::kClosed);
  EXPECT_EQ(listener.Accept(kWaitForever).status, TcpListener::AcceptStatus::kClosed);
  // Nobody is accepted any more.
  auto late = ConnectTcp("127.0.0.1", listener.port(), kLongWaitMs);
  EXPECT_FALSE(late);
}

TEST(Socket, TimeOutsAndFailures) {
  TcpListener listener = ListenOnLoopback();
  EXPECT_EQ(listener.Accept(20).status, TcpListener::AcceptStatus::kTimeout);

  Connection c = Connect(listener);
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  char buf[16];
  errno = 0;
  EXPECT_EQ(Receive(c.server.fd(), buf, sizeof(buf), 20), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(WaitReadable(c.server.fd(), 0), WaitResult::kTimeout);

  // A peer that never reads: the send gives up at its deadline.
  int small = 4096;
  setsockopt(c.client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(c.server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  errno = 0;
  EXPECT_FALSE(SendAll(c.client.fd(), std::string(16 << 20, 'x'), 100));
  EXPECT_EQ(errno, ETIMEDOUT);

  // A peer that went away: an error, never a signal that ends the program.
  c.server.Close();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !SendAll(c.client.fd(), "x", kLongWaitMs);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);

  // A listener that takes no more connections: connect gives up at its deadline.
  auto full = TcpListener::Listen("127.0.0.1", ::testing_support::FreePort(), 0);
  ASSERT_TRUE(full);
  std::vector<Socket> queued;
  errno = 0;
  for (int i = 0; i < 16; ++i) {
    auto s = ConnectTcp("127.0.0.1", full->port(), 100);
    if (!s) break;
    queued.push_back(std::move(*s));
  }
  EXPECT_EQ(errno, ETIMEDOUT);

  // Nobody listens on a closed listener's port.
  uint16_t port = listener.port();
  listener = ListenOnLoopback();
  errno = 0;
  EXPECT_FALSE(ConnectTcp("127.0.0.1", port, kLongWaitMs));
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_FALSE(ConnectTcp("no-such-host.invalid", port, kLongWaitMs));
}

// Whether a connection on local port port lies in TIME_WAIT (/proc/net/tcp).
bool InTimeWait(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned local_port = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x", &local_port, &state) == 2 &&
        local_port == port && state == 0x06) {
      return true;
    }
  }
  return false;
}

// The kernel's counts of TCP sockets (the TCP line of /proc/net/sockstat).
std::string SocketStatistics() {
  std::ifstream stat("/proc/net/sockstat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("TCP:", 0) == 0) return line;
  }
  return {};
}

// Whether the kernel keeps no more connections in TIME_WAIT, or drops the
// closed connections it still finishes: its table of them is (nearly) full
// (net.ipv4.tcp_max_tw_buckets), or the memory of its sockets is under
// pressure (net.ipv4.tcp_mem), when it resets closed sockets instead.
// Other programs of the machine (a crowd of connections that hold large
// answers unread) bring either about.
bool KernelDropsClosedConnections() {
  auto first_number = [](const char* path) {
    std::ifstream in(path);
    long long n = 0;
    return (in >> n) ? n : 0;
  };
  const long long most_tw = first_number("/proc/sys/net/ipv4/tcp_max_tw_buckets");
  long long pressure_pages = 0;
  {
    std::ifstream mem("/proc/sys/net/ipv4/tcp_mem");
    long long low = 0;
    mem >> low >> pressure_pages;
  }
  std::ifstream stat("/proc/net/sockstat");
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream words(line.substr(4));
    std::string word;
    long long value = 0;
    while (words >> word >> value) {
      if (word == "tw" && most_tw > 0 && value >= most_tw - most_tw / 16) return true;
      if (word == "mem" && pressure_pages > 0 && value >= pressure_pages) return true;
    }
  }
  return false;
}

TEST(Socket, ListenReportsTheStepThatFailed) {
  std::optional<TcpListener> first = ListenOnLoopback();
  uint16_t port = first->port();
  struct Case {
    const char* address;
    uint16_t port;
    int code;
  } cases[] = {
      {"127.0.0.1", port, EADDRINUSE},  // a listener holds it
      {"", port, EADDRINUSE},           // every address includes 127.0.0.1
      {"192.0.2.1", ::testing_support::FreePort(), EADDRNOTAVAIL},  // not an address of this host
      {"300.1.1.1", ::testing_support::FreePort(), EADDRNOTAVAIL},  // not an address at all
  };
  for (const auto& c : cases) {
    TcpListener::Error error;
    EXPECT_FALSE(TcpListener::Listen(c.address, c.port, kDefaultListenBacklog, &error))
        << c.address;
    EXPECT_EQ(error.step, TcpListener::Step::kBind) << c.address;
    EXPECT_EQ(error.code, c.code) << c.address;
  }
  // The listener's side closes a connection first, so it stays in TIME_WAIT
  // for a minute after the listener is gone. A listener on every address
  // binds that port all the same, as a restarted program must. (Under a
  // load of other programs the kernel may drop a closed connection at once:
  // a few tries.)
  bool in_time_wait = false;
  for (int attempt = 0; attempt < 3 && !in_time_wait; ++attempt) {
    if (!first) first = ListenOnLoopback();
    port = first->port();
    {
      Connection c = Connect(*first);
      c.server.Close();
      char b;
      EXPECT_EQ(Receive(c.client.fd(), &b, 1, kLongWaitMs), 0);
    }
    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(in_time_wait = InTimeWait(port)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!in_time_wait && KernelDropsClosedConnections()) {
    GTEST_SKIP() << "the kernel keeps no connection in TIME_WAIT now (its table is full or "
                    "its socket memory under pressure)";
  }
  ASSERT_TRUE(in_time_wait) << SocketStatistics();
  TcpListener::Error error;
  EXPECT_TRUE(TcpListener::Listen("", port, kDefaultListenBacklog, &error))
      << "step " << static_cast<int>(error.step) << " errno " << error.code;
}

TEST(Socket, AddressesTextAndHost) {
  struct Case {
    const char* text;
    bool valid;
    bool local;
  } cases[] = {
      {"127.0.0.1", true, true},   {"192.0.2.1", true, false},  {"0.0.0.0", true, false},
      {"1.2.3", false, false},     {"1.2.3.4.5", false, false}, {"256.1.1.1", false, false},
      {"localhost", false, false}, {"", false, false},          {" 127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseIPv4(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(FormatIPv4(*parsed), c.text);
    }
    EXPECT_EQ(IsLocalAddress(c.text), c.local) << c.text;
  }
  EXPECT_EQ(ResolveIPv4("10.0.0.5"), std::vector<uint32_t>{*ParseIPv4("10.0.0.5")});
  auto local = ResolveIPv4("localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), *ParseIPv4("127.0.0.1")), local.end());
  EXPECT_TRUE(ResolveIPv4("no-such-host.invalid").empty());
  // 127.0.0.2 is no address of this host, yet reaches it.
  EXPECT_FALSE(IsLocalAddress("127.0.0.2"));

  // IPv6 text: the address alone, without brackets or zone.
  const std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ParseIPv6("::1"), loopback6);
  EXPECT_EQ(ParseIPv6("0:0:0:0:0:0:0:1"), loopback6);
  const std::array<uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(ParseIPv6("::FFFF:127.0.0.1"), mapped);
  for (const char* text : {"", "[::1]", "::1%lo", "127.0.0.1", "1::2::3", "localhost",
                           "0000:0000:0000:0000:0000:0000:0000:0000:1"}) {
    EXPECT_FALSE(ParseIPv6(text)) << text;
  }
}

TEST(Socket, HostOnlyAddresses) {
  struct Case {
    const char* text;
    bool host_only;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true}, {"169.254.169.254", true},
      {"169.254.0.0", true},      {"0.0.0.0", true},     {"0.1.2.3", true},
      {"126.255.255.255", false}, {"128.0.0.1", false},  {"169.253.255.255", false},
      {"169.255.0.1", false},     {"192.0.2.1", false},  {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHostOnlyAddress(*ParseIPv4(c.text)), c.host_only) << c.text;
    if (c.host_only) {
      EXPECT_TRUE(IsThisHostAddress(*ParseIPv4(c.text))) << c.text;
    }
  }
}

// This host is also every address of its interfaces (as getifaddrs lists them
// at the call), in IPv4 and IPv6, and an IPv4-mapped IPv6 address is judged
// as its IPv4 one. Addresses of no interface here are other machines'.
TEST(Socket, ThisHostAddresses) {
  auto v6 = [](const char* text) {
    std::array<uint8_t, 16> a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
  };
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<uint32_t> own4;
  std::vector<std::array<uint8_t, 16>> own6;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      own4.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr,
                  a.size());
      own6.push_back(a);
    }
  }
  ::freeifaddrs(list);
  for (uint32_t a : own4) {
    EXPECT_TRUE(IsThisHostAddress(a)) << FormatIPv4(a);
    std::array<uint8_t, 16> mapped = v6("::ffff:0.0.0.0");
    std::memcpy(mapped.data() + 12, &a, sizeof a);
    EXPECT_TRUE(IsThisHostAddress6(mapped)) << FormatIPv4(a);
  }
  for (const auto& a : own6) EXPECT_TRUE(IsThisHostAddress6(a));

  // Documentation and benchmark addresses, when no interface here has them.
  for (const char* text : {"192.0.2.77", "198.51.100.7", "203.0.113.9", "198.18.0.1"}) {
    const uint32_t a = *ParseIPv4(text);
    if (std::find(own4.begin(), own4.end(), a) != own4.end()) continue;
    EXPECT_FALSE(IsThisHostAddress(a)) << text;
    EXPECT_FALSE(IsThisHostAddress6(v6(("::ffff:" + std::string(text)).c_str()))) << text;
  }
  struct Case {
    const char* text;
    bool this_host;
  } cases[] = {
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::2", false},
      {"::ffff:203.0.113.1", false},
      {"64:ff9b::7f00:1", false},
  };
  for (const auto& c : cases) {
    const auto a = v6(c.text);
    if (std::find(own6.begin(), own6.end(), a) != own6.end()) continue;
    EXPECT_EQ(IsThisHostAddress6(a), c.this_host) << c.text;
  }
}

}  // namespace
}  // namespace platform
