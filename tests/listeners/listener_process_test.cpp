// The programs' listeners under hostile load, from the outside: the gateway
// (gorvans) and the relay (plenko) started in a program directory of their
// own and driven over 127.0.0.1 by raw sockets, curl and python's smtplib.
//   - at the descriptor limit (RLIMIT_NOFILE 64) with 200 connections the
//     listener stays near idle, logs once, and serves again once
//     descriptors are free;
//   - 2000 silent connections cost no thread each;
//   - a client that trickles its request is dropped at the request deadline;
//   - TLS clients whose request stops inside a record hold no worker and are
//     dropped at the request deadline;
//   - refused web log-ins are counted per client address;
//   - on every kind of listener (web, SSL web, SMPP, MM7, SMTP, POP3), 700
//     silent and 100 trickling clients of one address leave room for a
//     client of another, which is answered at once;
//   - at the bound on connections, the silent ones make room for new
//     clients, never a client that completed a request (a kept-alive web
//     client, an SMTP session between commands);
//   - endless request headers from one address and from twenty keep the
//     resident size within the bound on unfinished requests, and it comes
//     back near idle afterwards;
//   - twenty churning addresses do not cut a slow client of another (web,
//     SMTP);
//   - an address at its bound makes room of its own: 64 silent connections
//     do not lock out its next request, and a crowd of kept-alive clients
//     behind one address is answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace listener_test;
using namespace std::chrono_literals;

class ListenerProcessTest : public ProgramFixture,
                            public ::testing::WithParamInterface<ProgramKind> {};

// With 64 descriptors and 200 connections the listener runs out of
// descriptors: it must not spin on the failing accept, it says so once, and
// once the connections go away it serves as before.
TEST_P(ListenerProcessTest, AtTheDescriptorLimitTheListenerWaitsAndServesAgain) {
  Start(GetParam(), "", 64);
  idle_ = testing_support::OpenSilentConnections(port_, 200);
  ASSERT_EQ(idle_.size(), 200u);
  const pid_t pid = program_->pid();
  ASSERT_TRUE(WaitFor([&] {
    return Occurrences(DebugLog(), "from accept: no descriptor free") > 0;
  })) << program_->Output();

  // CPU time over three seconds: a spinning listener burns all of it.
  const double before = testing_support::ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(3s);
  const double used = testing_support::ProcessCpuSeconds(pid) - before;
  EXPECT_LT(used, 1.0) << "CPU seconds in 3 s at the descriptor limit";
  EXPECT_EQ(Occurrences(DebugLog(), "from accept: no descriptor free"), 1u);

  // Descriptors free again: requests are served.
  testing_support::CloseAll(idle_);
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    answer = Get("/");
    return answer.rfind("HTTP/1.", 0) == 0;
  })) << answer;
  EXPECT_GE(Occurrences(DebugLog(), "Accepting connections again"), 1u);
}

// 2000 connections that send nothing wait without a thread each.
TEST_P(ListenerProcessTest, SilentConnectionsDoNotMakeThreads) {
  Start(GetParam(), "WebMaxConnections=2500\r\nWebMaxConnectionsPerAddress=2500\r\n", 4096);
  const pid_t pid = program_->pid();
  const size_t threads_before = testing_support::ProcessThreads(pid);
  // Counted once the program's own start-up connections (the port probe
  // among them) are gone: the count stays the same over 200 ms.
  size_t sockets_before = testing_support::ProcessSockets(pid);
  WaitFor([&] {
    std::this_thread::sleep_for(200ms);
    const size_t now = testing_support::ProcessSockets(pid);
    return std::exchange(sockets_before, now) == now;
  });
  // In batches that fit the listen backlog, each accepted and held before
  // the next comes.
  for (size_t batch = 0; batch < 40; ++batch) {
    std::vector<int> more = testing_support::OpenSilentConnections(port_, 50);
    ASSERT_EQ(more.size(), 50u);
    idle_.insert(idle_.end(), more.begin(), more.end());
    ASSERT_TRUE(WaitFor([&] {
      return testing_support::ProcessSockets(pid) >= sockets_before + idle_.size();
    })) << testing_support::ProcessSockets(pid)
        << " sockets with " << idle_.size() << " connections";
  }
  const size_t threads = testing_support::ProcessThreads(pid);
  EXPECT_LT(threads, threads_before + 16) << threads_before << " threads before";

  // They are live: one of them gets its answer.
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(idle_[1000], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    char buf[512];
    const ssize_t n = recv(idle_[1000], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    return n == 0;
  })) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
  EXPECT_LT(testing_support::ProcessThreads(pid), threads_before + 16);
}

// A client that sends its request a byte at a time, never pausing long
// enough for the idle rule, is dropped once the request deadline passes.
TEST_P(ListenerProcessTest, TricklingClientIsDroppedAtTheDeadline) {
  Start(GetParam(), "WebRequestDeadline=2\r\n");
  std::vector<int> fds = testing_support::OpenSilentConnections(port_, 1);
  ASSERT_EQ(fds.size(), 1u);
  const int fd = fds[0];
  ASSERT_TRUE(WaitFor([&] { return send(fd, "G", 1, MSG_NOSIGNAL) == 1; }));
  const std::string rest = "ET / HTTP/1.0\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n";
  size_t sent = 0;
  bool dropped = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!dropped && sent < rest.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) dropped = true;
    if (!dropped && send(fd, rest.data() + sent, 1, MSG_NOSIGNAL) != 1) dropped = true;
    ++sent;
  }
  close(fd);
  EXPECT_TRUE(dropped) << "the whole request went through in " << sent << " bytes";
  EXPECT_LT(sent, rest.size());
  EXPECT_TRUE(
      WaitFor([&] { return Occurrences(DebugLog(), "Request not complete within 2 seconds"); }));
  // Others are served as ever.
  EXPECT_EQ(Get("/").rfind("HTTP/1.", 0), 0u);
}

// Over TLS, clients whose request stops inside a record (its first line in
// a record of its own, then the first part of the next) hold no worker:
// with two workers, four of them wait beside a client of the SSL port that
// is answered, and each is dropped at the request deadline.
TEST_P(ListenerProcessTest, TlsClientsStoppingInsideARecordAreDroppedAtTheDeadline) {
  MakeServerCertificate();
  const uint16_t ssl_port = FreePort();
  Start(GetParam(), "WebRequestDeadline=2\r\nWebThreadCount=2\r\nWebPortSSL=" +
                        std::to_string(ssl_port) + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port); })) << DebugLog();
  const std::string output = RunScript(dir_, "half_record.py", "python3", R"(
import os, select, socket, ssl, sys, time
port = )" + std::to_string(ssl_port) + R"(
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def connect():
    return context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
stalled = []
for _ in range(4):
    s = connect()
    s.sendall(b"GET / HTTP/1.0\r\n")
    # The header of a record of 16 KB and the first bytes of it, no more.
    os.write(s.fileno(), b"\x17\x03\x03\x40\x00" + b"X-Part: " + b"x" * 100)
    stalled.append(s)
s = connect()
s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
answer = b""
while True:
    data = s.recv(65536)
    if not data:
        break
    answer += data
print("answered: %s" % answer.split(b"\r\n", 1)[0].decode("latin-1"))
closed = 0
end = time.monotonic() + 60
for s in stalled:
    while time.monotonic() < end:
        if not select.select([s.fileno()], [], [], 0.1)[0]:
            continue
        try:
            if not os.read(s.fileno(), 65536):
                closed += 1
                break
        except OSError:
            closed += 1
            break
print("closed: %d of 4" % closed)
)");
  EXPECT_NE(output.find("answered: HTTP/1."), std::string::npos) << output;
  EXPECT_NE(output.find("closed: 4 of 4"), std::string::npos) << output;
  EXPECT_GE(Occurrences(DebugLog(), "Request not complete within 2 seconds"), 4u);
}

// The bound on what unfinished requests take on a listener (256 MB), and
// what the process may take beyond it and beyond its idle size meanwhile.
constexpr size_t kHeldBound = size_t{256} << 20;
constexpr size_t kMemoryMargin = size_t{64} << 20;
// What the process may keep beyond its idle size once the load has gone.
constexpr size_t kIdleMargin = size_t{32} << 20;

// Connections from the addresses, each sending a request line and then 8 KB
// header lines without an end, up to 12 MB each (770 MB in all with 64);
// returns once each has sent all or found its connection closed, with the
// connections still open. The most the process held meanwhile comes in
// *peak.
std::vector<int> SendEndlessHeaders(uint16_t port, const std::vector<std::string>& from, pid_t pid,
                                    size_t* peak) {
  constexpr size_t kPerConnection = size_t{12} << 20;
  const std::string line = "X-Fill: " + std::string(8182, 'a') + "\r\n";
  std::vector<int> fds(from.size(), -1);
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      *peak = std::max(*peak, testing_support::ProcessResidentBytes(pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> senders;
  for (size_t i = 0; i < from.size(); ++i) {
    senders.emplace_back([&, i] {
      std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 20000, from[i]);
      if (!s) return;
      bool ok = platform::SendAll(s->fd(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 20000);
      for (size_t sent = 0; ok && sent < kPerConnection; sent += line.size()) {
        ok = platform::SendAll(s->fd(), line, 20000);
      }
      const linger reset{1, 0};
      setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      fds[i] = s->Release();
    });
  }
  for (std::thread& t : senders) t.join();
  done = true;
  sampler.join();
  *peak = std::max(*peak, testing_support::ProcessResidentBytes(pid));
  return fds;
}

// Endless request headers, first from 64 connections of one address, then
// from 64 of twenty addresses: the process's resident size stays within the
// bound on unfinished requests (and a margin) above its idle size, and comes
// back near that once the connections have gone, round after round.
TEST_P(ListenerProcessTest, EndlessHeadersStayWithinTheMemoryBound) {
  Start(GetParam(), "WebMaxConnectionsPerAddress=64\r\n", 4096);
  const pid_t pid = program_->pid();
  EXPECT_EQ(Get("/").rfind("HTTP/1.", 0), 0u);
  const size_t idle = testing_support::ProcessResidentBytes(pid);
  ASSERT_GT(idle, 0u);
  std::vector<std::string> one(64, "127.0.0.1");
  std::vector<std::string> twenty;
  for (int i = 0; i < 64; ++i) twenty.push_back("127.0.0." + std::to_string(2 + i % 20));
  for (const auto* from : {&one, &twenty, &one}) {
    size_t peak = 0;
    std::vector<int> fds = SendEndlessHeaders(port_, *from, pid, &peak);
    EXPECT_LE(peak, idle + kHeldBound + kMemoryMargin)
        << "peak " << (peak >> 20) << " MB, idle " << (idle >> 20) << " MB";
    testing_support::CloseAll(fds);
    size_t now = 0;
    EXPECT_TRUE(WaitFor([&] {
      now = testing_support::ProcessResidentBytes(pid);
      return now <= idle + kIdleMargin;
    })) << "after the load "
        << (now >> 20) << " MB, idle " << (idle >> 20) << " MB";
    std::printf("peak %zu MB, then %zu MB, idle %zu MB\n", peak >> 20, now >> 20, idle >> 20);
  }
  EXPECT_GE(Occurrences(DebugLog(), "Request header too large"), 1u);
  EXPECT_EQ(Get("/").rfind("HTTP/1.", 0), 0u);
}

// A client that floods header lines gets its 431 and is closed within a
// couple of seconds however it goes on sending, rather than being read for a
// minute.
TEST_P(ListenerProcessTest, AfterARefusalTheConnectionIsClosedWithinSeconds) {
  Start(GetParam(), "", 4096);
  const std::string said =
      RunScript(dir_, "flood.py", "/usr/bin/python3",
                "import socket, threading, time\n"
                "s = socket.create_connection(('127.0.0.1', " +
                    std::to_string(port_) +
                    "))\n"
                    "answer, refused = [], []\n"
                    "def read():\n"
                    "    data = s.recv(4096)\n"
                    "    answer.append(data.split(b'\\r\\n')[0].decode(errors='replace'))\n"
                    "    refused.append(time.time())\n"
                    "threading.Thread(target=read, daemon=True).start()\n"
                    "line = b'X-Fill: ' + b'a' * 8182 + b'\\r\\n'\n"
                    "s.sendall(b'GET / HTTP/1.1\\r\\n')\n"
                    "end = time.time() + 70\n"
                    "try:\n"
                    "    while time.time() < end: s.sendall(line)\n"
                    "except OSError:\n"
                    "    pass\n"
                    "closed = time.time()\n"
                    "print(answer[0] if answer else 'NOTHING')\n"
                    "print('CLOSED %.1f s after the answer' % (closed - refused[0]) if refused "
                    "else 'OPEN')\n");
  std::printf("%s", said.c_str());
  EXPECT_EQ(said.rfind("HTTP/1.1 431 Request Header Fields Too Large\nCLOSED ", 0), 0u) << said;
  const size_t at = said.find("CLOSED ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::atof(said.c_str() + at + 7), 20.0) << said;
}

// At its bound, 64 silent connections of an address make room for its next
// request: the one that waited longest goes.
TEST_P(ListenerProcessTest, SilentConnectionsOfAnAddressDoNotLockItOut) {
  Start(GetParam(), "", 4096);
  idle_ = testing_support::OpenSilentConnections(port_, 64);
  ASSERT_EQ(idle_.size(), 64u);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ListenBacklog(port_) == 0; }));
  EXPECT_EQ(Get("/", "--max-time 20 ").rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(Occurrences(DebugLog(), "closed to make room: 64 connections from 127.0.0.1 open"), 1u);
}

// At a total of two, a new client that resets its connection while it waits
// in the listener's queue is dropped from it, and the look for room that
// finds the queue empty takes nothing: the listener serves on and the
// program stops in order. A request under way and a silent connection hold
// the total; once the silent one's grace is over, a silent newcomer takes
// its place and holds the room off in turn while two new clients queue
// behind it; the second resets; at the end of the newcomer's grace it goes
// for the first.
TEST_P(ListenerProcessTest, ANewClientGoneFromTheQueueLeavesTheListenerServingAndStopping) {
  Start(GetParam(), "WebMaxConnections=2\r\n");
  auto open = [&](const char* from, const std::string& sent) {
    std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port_, 20000, from);
    EXPECT_TRUE(s) << from;
    if (s && !sent.empty()) {
      EXPECT_TRUE(platform::SendAll(s->fd(), sent, 20000));
    }
    return s ? std::move(*s) : platform::Socket();
  };
  auto closed_by_program = [](int fd) {
    return WaitFor([fd] {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  };
  // Taken in the order they come.
  const std::string begun = "GET / HTTP/1.1\r\n";
  platform::Socket request = open("127.0.0.2", begun);
  platform::Socket silent = open("127.0.0.3", "");
  platform::Socket newcomer = open("127.0.0.4", "");
  platform::Socket first = open("127.0.0.5", begun);
  platform::Socket gone = open("127.0.0.6", "");
  // The silent one goes for the newcomer; the two behind it are queued then.
  ASSERT_TRUE(closed_by_program(silent.fd()));
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  gone.Close();
  ASSERT_TRUE(closed_by_program(newcomer.fd()));
  ASSERT_TRUE(platform::SendAll(first.fd(), "Host: x\r\n\r\n", 20000));
  char answer[16] = {};
  EXPECT_GT(platform::Receive(first.fd(), answer, sizeof answer - 1, 20000), 0);
  EXPECT_EQ(std::string(answer).rfind("HTTP/1.", 0), 0u) << answer;
  // The request under way makes room for the next new client.
  EXPECT_EQ(AskHttp(port_, "--max-time 20", "http", "/").rfind("HTTP/1.", 0), 0u);
  EXPECT_TRUE(program_->Running()) << program_->Output();
}

INSTANTIATE_TEST_SUITE_P(Programs, ListenerProcessTest, ::testing::Values(kGateway, kRelay),
                         [](const ::testing::TestParamInfo<ProgramKind>& info) {
                           return std::string(info.param.program);
                         });

using GatewayLoginTest = ListenerProcessTest;

// One address guesses at bob's password between good log-ins of its own
// account: its delay keeps growing. While three more of its guesses wait
// for their answers, another address's first mistyped log-in waits only one
// second, although the gateway has a single worker: answers put off hold
// none.
TEST_F(GatewayLoginTest, RefusedLoginsCountPerClientAddress) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "acme", "secret"));
  Start(kGateway, "WebAuth=Yes\r\nWebThreadCount=1\r\n");
  EXPECT_EQ(Get("/?User=bob&Password=guess1").rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_EQ(Get("/?Phone=1&Text=x&User=acme&Password=secret").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(Get("/?User=bob&Password=guess2").rfind("HTTP/1.0 401", 0), 0u);

  std::vector<std::future<std::string>> guesses;
  for (int i = 3; i <= 5; ++i) {
    guesses.push_back(std::async(std::launch::async, [this, i] {
      return Get("/?User=bob&Password=guess" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return Occurrences(DebugLog(), "Refused log-in 5 in a row") == 1; }));
  EXPECT_EQ(Get("/?User=acme&Password=typo", "--interface 127.0.0.2").rfind("HTTP/1.0 401", 0), 0u);
  // They are checked one after the other, each after the delay of the one
  // before: the last still waits five seconds for its answer.
  EXPECT_EQ(std::count_if(guesses.begin(), guesses.end(),
                          [](auto& g) { return g.wait_for(0s) == std::future_status::timeout; }),
            1)
      << "the guesses were answered before the other address";
  for (auto& g : guesses) EXPECT_EQ(g.get().rfind("HTTP/1.0 401", 0), 0u);

  const std::string log = DebugLog();
  EXPECT_EQ(Occurrences(log, "Refused log-in 1 in a row from 127.0.0.1, answered after 1 seconds"),
            1u);
  EXPECT_EQ(Occurrences(log, "Refused log-in 2 in a row from 127.0.0.1, answered after 2 seconds"),
            1u);
  EXPECT_EQ(Occurrences(log, "Refused log-in 5 in a row from 127.0.0.1, answered after 5 seconds"),
            1u);
  EXPECT_EQ(Occurrences(log, "Refused log-in 1 in a row from 127.0.0.2, answered after 1 seconds"),
            1u)
      << log;
}

// ---- One address against every kind of listener ----

// Whether the connect of every socket has come to an end (the client side
// of a connection in the backlog is connected).
bool AllConnected(const std::vector<int>& fds) {
  for (int fd : fds) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_SYN_SENT) {
      return false;
    }
  }
  return true;
}

// Opens n silent connections from 127.0.0.1 in batches of half the listen
// backlog, each connected (in the backlog at least) before the next is
// made, so that none is dropped while the listener takes them (accepts
// them, or closes them at once); false when the listener stopped taking
// them.
bool OpenTaken(uint16_t port, size_t n, std::vector<int>* fds) {
  constexpr size_t kBatch = 50;
  while (fds->size() < n) {
    std::vector<int> batch =
        testing_support::OpenSilentConnections(port, std::min(kBatch, n - fds->size()));
    fds->insert(fds->end(), batch.begin(), batch.end());
    if (batch.empty() || !WaitFor([&] { return AllConnected(batch); })) return false;
  }
  return WaitFor([&] { return testing_support::ListenBacklog(port) == 0; });
}

// Clients that send the first bytes of a request and then one more byte a
// second, never the whole of it.
class Tricklers {
 public:
  Tricklers(std::vector<int> fds, std::string first) : first_(std::move(first)) {
    for (int fd : fds) clients_.push_back({fd, 0});
    thread_ = std::thread([this] { Run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (const Client& c : clients_) close(c.fd);
  }
  // Whether every client has sent its first bytes, or found its connection
  // closed.
  bool Started() const { return started_; }

 private:
  struct Client {
    int fd;
    size_t sent;
    bool closed = false;
  };
  void Run() {
    while (!stop_) {
      bool all = true;
      for (Client& c : clients_) {
        if (c.closed) continue;
        // The first bytes, then a byte at a time.
        const std::string more = c.sent == 0 ? first_ : std::string(1, 'x');
        const ssize_t n = send(c.fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          c.closed = true;
        }
        all = all && (c.sent > 0 || c.closed);
      }
      started_ = all;
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  const std::string first_;
  std::vector<Client> clients_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One kind of listener, and how its clients speak.
struct ListenerCase {
  const char* name;
  ProgramKind program;
  const char* port_key;  // the setting that gives its port
  bool ssl;              // needs a server certificate
  const char* extra;     // settings beyond the defaults
  std::string first;     // what a trickling client sends first
  std::string (*ask)(const platform::TempDir& dir, uint16_t port);
  const char* answer;  // how the answer to the client of 127.0.0.2 begins
};

void PrintTo(const ListenerCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileLoadTest : public ProgramFixture, public ::testing::WithParamInterface<ListenerCase> {
 protected:
  // Starts the program with the case's listener on a port of its own.
  void StartListener(const ListenerCase& c) {
    RaiseDescriptorLimit();
    if (c.ssl) MakeServerCertificate();
    ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "alice", "pw", true));
    listener_port_ = std::string(c.port_key) == "WebPort" ? 0 : FreePort();
    std::string extra = c.extra;
    if (listener_port_ != 0)
      extra += std::string(c.port_key) + "=" + std::to_string(listener_port_) + "\r\n";
    Start(c.program, extra, 4096);
    if (listener_port_ == 0) listener_port_ = port_;
    ASSERT_TRUE(WaitFor([&] { return PortOpen(listener_port_); })) << program_->Output();
  }

  uint16_t listener_port_ = 0;
};

// 700 silent and 100 trickling clients of 127.0.0.1, and a client of
// 127.0.0.2 that is answered within seconds, not after the idle rule.
TEST_P(HostileLoadTest, OneAddressCannotHoldTheListener) {
  const ListenerCase& c = GetParam();
  if (std::string(c.answer) == "BIND" &&
      !std::filesystem::exists(PeersDir() + "/node_modules/smpp")) {
    GTEST_SKIP() << "the npm package smpp is missing; run scripts/peers.sh";
  }
  StartListener(c);
  EXPECT_TRUE(OpenTaken(listener_port_, 700, &idle_))
      << "the listener stopped taking connections at " << idle_.size();
  std::vector<int> trickling;
  EXPECT_TRUE(OpenTaken(listener_port_, 100, &trickling))
      << "the listener stopped taking connections at " << trickling.size();
  Tricklers tricklers(std::move(trickling), c.first);
  ASSERT_TRUE(WaitFor([&] { return tricklers.Started(); }));
  const std::string answer = c.ask(dir_, listener_port_);
  EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
}

const ListenerCase kDefaultBounds[] = {
    {"GatewayWeb", kGateway, "WebPort", false, "", "GET / HTTP/1.0\r\nX-Slow: ",
     [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "", "http", "/"); }, "HTTP/1.0 "},
    {"GatewaySslWeb", kGateway, "WebPortSSL", true, "", std::string("\x16\x03\x01\x02\x00\x01", 6),
     [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "-k", "https", "/"); },
     "HTTP/1.0 "},
    {"GatewaySmpp", kGateway, "SMPPPort", false, "", std::string("\x00\x00\x00\x30\x00", 5),
     AskSmpp, "BIND 0"},
    {"RelayMm7", kRelay, "WebPort", false, "", "POST /mm7 HTTP/1.1\r\nContent-Length: 900\r\n\r\n<",
     [](const platform::TempDir&, uint16_t p) {
       return AskHttp(p, "-H 'Content-Type: text/xml' --data '<x/>'", "http", "/mm7");
     },
     "HTTP/1."},
    {"RelaySslWeb", kRelay, "WebPortSSL", true, "", std::string("\x16\x03\x01\x02\x00\x01", 6),
     [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "-k", "https", "/SIGNUP"); },
     "HTTP/1."},
    {"RelaySmtp", kRelay, "SMTPPort", false, "", "EHLO slow", AskSmtp, "EHLO 250"},
    {"RelayPop3", kRelay, "POP3Port", false, "", "USER slow", AskPop3, "GREETING +OK"},
};

INSTANTIATE_TEST_SUITE_P(DefaultBounds, HostileLoadTest, ::testing::ValuesIn(kDefaultBounds),
                         [](const ::testing::TestParamInfo<ListenerCase>& info) {
                           return std::string(info.param.name);
                         });

// With no bound per address and few workers, slow clients still hold none:
// a request, and the TLS handshake before it, is read as it comes without a
// worker.
const ListenerCase kFewWorkers[] = {
    {"GatewayWeb", kGateway, "WebPort", false,
     "WebMaxConnections=2000\r\nWebMaxConnectionsPerAddress=2000\r\nWebThreadCount=8\r\n",
     "GET / HTTP/1.0\r\nX-Slow: ",
     [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "", "http", "/"); }, "HTTP/1.0 "},
    {"GatewaySslWeb", kGateway, "WebPortSSL", true,
     "WebMaxConnections=2000\r\nWebMaxConnectionsPerAddress=2000\r\nWebThreadCount=8\r\n",
     std::string("\x16\x03\x01\x02\x00\x01", 6),
     [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "-k", "https", "/"); },
     "HTTP/1.0 "},
    {"RelayMm7", kRelay, "WebPort", false,
     "WebMaxConnections=2000\r\nWebMaxConnectionsPerAddress=2000\r\nWebThreadCount=8\r\n",
     "POST /mm7 HTTP/1.1\r\nContent-Length: 900\r\n\r\n<",
     [](const platform::TempDir&, uint16_t p) {
       return AskHttp(p, "-H 'Content-Type: text/xml' --data '<x/>'", "http", "/mm7");
     },
     "HTTP/1."},
};

INSTANTIATE_TEST_SUITE_P(FewWorkers, HostileLoadTest, ::testing::ValuesIn(kFewWorkers),
                         [](const ::testing::TestParamInfo<ListenerCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Room for new clients at the bound ----

class RoomForNewClientsTest : public ProgramFixture {
 protected:
  // Runs a client of 127.0.0.3 that completes one request, says so by the
  // file "first", and waits for the file "go" before its next request on
  // the same connection; what it printed comes with the future.
  std::future<std::string> StartSteadyClient(const std::string& script) {
    const std::string text =
        "import os, time\n"
        "DIR = '" +
        dir_.path() +
        "'\n"
        "def wait_for_go():\n"
        "    open(DIR + '/first', 'w').close()\n"
        "    end = time.time() + 60\n"
        "    while not os.path.exists(DIR + '/go') and time.time() < end:\n"
        "        time.sleep(0.05)\n" +
        script;
    auto done = std::async(std::launch::async, [this, text] {
      return RunScript(dir_, "steady.py", "/usr/bin/python3", text);
    });
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.file("first")); }));
    return done;
  }
};

// A kept-alive web client that completed a request keeps its connection
// while silent ones make room for a new client.
TEST_F(RoomForNewClientsTest, WebClientsThatCompletedARequestStay) {
  // A file of the data directory: the relay serves it on a kept-alive
  // connection.
  WriteFile(dir_.file("PLENKODATA/steady.txt"), "steady\n");
  Start(kRelay, "WebMaxConnections=20\r\nWebMaxConnectionsPerAddress=1000\r\n", 4096);
  std::future<std::string> steady = StartSteadyClient(
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port_) +
      ", source_address=('127.0.0.3', 0), timeout=10)\n"
      "c.request('GET', '/steady.txt')\n"
      "c.getresponse().read()\n"
      "first = c.sock.getsockname()\n"
      "wait_for_go()\n"
      "try:\n"
      "    c.request('GET', '/steady.txt')\n"
      "    r = c.getresponse()\n"
      "    r.read()\n"
      "    print('SECOND', r.status, 'same' if c.sock.getsockname() == first else 'other')\n"
      "except Exception as e:\n"
      "    print('SECOND failed', type(e).__name__)\n");
  idle_ = testing_support::OpenSilentConnections(port_, 40);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ListenBacklog(port_) == 0; }));
  EXPECT_EQ(AskHttp(port_, "", "http", "/SIGNUP").rfind("HTTP/1.", 0), 0u);
  EXPECT_GE(Occurrences(DebugLog(), "closed to make room: 20 connections open"), 1u);
  WriteFile(dir_.file("go"), "");
  const std::string said = steady.get();
  EXPECT_NE(said.find("SECOND 200 same"), std::string::npos) << said;
}

// An SMTP session between commands stays while silent sessions make room
// for a new client.
TEST_F(RoomForNewClientsTest, SmtpSessionsBetweenCommandsStay) {
  const uint16_t smtp = FreePort();
  Start(kRelay, "SMTPMaxSessions=3\r\nSMTPMaxSessionsPerAddress=100\r\nSMTPPort=" +
                    std::to_string(smtp) + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp); })) << program_->Output();
  std::future<std::string> steady = StartSteadyClient(
      "import smtplib\n"
      "s = smtplib.SMTP('127.0.0.1', " +
      std::to_string(smtp) +
      ", source_address=('127.0.0.3', 0), timeout=10)\n"
      "s.ehlo()\n"
      "wait_for_go()\n"
      "try:\n"
      "    print('NOOP', s.noop()[0])\n"
      "except Exception as e:\n"
      "    print('NOOP failed', type(e).__name__)\n");
  idle_ = testing_support::OpenSilentConnections(smtp, 10);
  ASSERT_TRUE(WaitFor([&] { return testing_support::ListenBacklog(smtp) == 0; }));
  EXPECT_EQ(AskSmtp(dir_, smtp).rfind("EHLO 250", 0), 0u);
  EXPECT_GE(Occurrences(DebugLog(), "closed to make room: 3 connections open"), 1u);
  WriteFile(dir_.file("go"), "");
  const std::string said = steady.get();
  EXPECT_NE(said.find("NOOP 250"), std::string::npos) << said;
}

// ---- Churning addresses, and crowds behind one address ----

// Twenty addresses, 127.0.0.2 to 127.0.0.21, that open connections as fast
// as they can, each keeping its last few open and silent, until destroyed.
class Churners {
 public:
  explicit Churners(uint16_t port) {
    for (int i = 0; i < 20; ++i) {
      threads_.emplace_back([this, port, i] { Run(port, "127.0.0." + std::to_string(2 + i)); });
    }
  }
  ~Churners() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  size_t opened() const { return opened_; }

 private:
  void Run(uint16_t port, const std::string& from) {
    constexpr size_t kKept = 4;
    std::vector<platform::Socket> kept;
    while (!stop_) {
      std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 2000, from);
      if (!s) continue;
      ++opened_;
      // Closed with a reset: the thousands of ports they use are not held
      // in TIME_WAIT for other tests' listeners.
      const linger reset{1, 0};
      setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      kept.push_back(std::move(*s));
      if (kept.size() > kKept) kept.erase(kept.begin());
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::vector<std::thread> threads_;
};

using ChurnTest = ListenerProcessTest;

// A client of 127.0.0.1 sends its request in pieces 0.5 to 3 seconds apart
// while twenty other addresses churn through a small bound on connections:
// it is answered.
TEST_P(ChurnTest, ChurningAddressesDoNotCutASlowWebClient) {
  Start(GetParam(), "WebMaxConnections=20\r\n", 4096);
  Churners churners(port_);
  ASSERT_TRUE(WaitFor([&] { return churners.opened() > 100; }));
  const std::string said = RunScript(
      dir_, "slow_web.py", "/usr/bin/python3",
      "import select, socket, time\n"
      "def connect():\n"
      "    # At the total a newcomer may be turned away at once, as a full\n"
      "    # backlog turns it away: it tries again, as clients do. What\n"
      "    # counts is that nothing cuts it once it is in.\n"
      "    for attempt in range(20):\n"
      "        s = socket.create_connection(('127.0.0.1', " +
          std::to_string(port_) +
          "), 30, source_address=('127.0.0.1', 0))\n"
          "        time.sleep(0.5)\n"
          "        if not select.select([s], [], [], 0)[0]:\n"
          "            return s\n"
          "        s.close()\n"
          "    raise ConnectionError('turned away 20 times')\n"
          "try:\n"
          "    s = connect()\n"
          "    for piece, pause in [('GET / HTTP/1.0\\r\\n', 0.5), ('Host: 127.0.0.1\\r\\n', 3),\n"
          "                         ('User-Agent: slow\\r\\n', 1), ('Accept: */*\\r\\n', 2),\n"
          "                         ('\\r\\n', 0)]:\n"
          "        s.sendall(piece.encode())\n"
          "        time.sleep(pause)\n"
          "    data = b''\n"
          "    while True:\n"
          "        b = s.recv(4096)\n"
          "        if not b: break\n"
          "        data += b\n"
          "    print(data.split(b'\\r\\n')[0].decode() if data else 'NOTHING')\n"
          "except Exception as e:\n"
          "    print('FAILED', type(e).__name__)\n");
  EXPECT_EQ(said.rfind("HTTP/1.", 0), 0u) << said;
  EXPECT_GE(Occurrences(DebugLog(), "closed to make room: 20 connections open"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ChurnTest, ::testing::Values(kGateway, kRelay),
                         [](const ::testing::TestParamInfo<ProgramKind>& info) {
                           return std::string(info.param.program);
                         });

// The same for a mail session that pauses 1 to 3 seconds between its
// commands (it answers the greeting at once, as mail clients do: one silent
// since its greeting may go once the listener is full).
TEST_F(RoomForNewClientsTest, ChurningAddressesDoNotCutASlowSmtpSession) {
  const uint16_t smtp = FreePort();
  Start(kRelay, "SMTPMaxSessions=10\r\nSMTPPort=" + std::to_string(smtp) + "\r\n", 4096);
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp); })) << program_->Output();
  Churners churners(smtp);
  ASSERT_TRUE(WaitFor([&] { return churners.opened() > 100; }));
  const std::string said = RunScript(dir_, "slow_smtp.py", "/usr/bin/python3",
                                     "import smtplib, time\n"
                                     "def connect():\n"
                                     "    # At the total a newcomer may be turned away at once\n"
                                     "    # (421, or no greeting): it tries again, as mail servers do.\n"
                                     "    for attempt in range(20):\n"
                                     "        try:\n"
                                     "            return smtplib.SMTP('127.0.0.1', " +
                                         std::to_string(smtp) +
                                         ", source_address=('127.0.0.1', 0), timeout=30)\n"
                                         "        except (smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError,\n"
                                         "                ConnectionError):\n"
                                         "            time.sleep(0.2)\n"
                                         "    raise ConnectionError('turned away 20 times')\n"
                                         "try:\n"
                                         "    s = connect()\n"
                                         "    print('EHLO', s.ehlo()[0])\n"
                                         "    time.sleep(3)\n"
                                         "    print('NOOP', s.noop()[0])\n"
                                         "    time.sleep(1)\n"
                                         "    print('NOOP', s.noop()[0])\n"
                                         "    time.sleep(2)\n"
                                         "    print('QUIT', s.quit()[0])\n"
                                         "except Exception as e:\n"
                                         "    print('FAILED', type(e).__name__)\n");
  EXPECT_NE(said.find("QUIT 221"), std::string::npos) << said;
  EXPECT_GE(Occurrences(DebugLog(), "closed to make room: 10 connections open"), 1u);
}

class CrowdTest : public ProgramFixture, public ::testing::WithParamInterface<ProgramKind> {};

// 300 clients behind 127.0.0.1, each with a connection it keeps alive for
// four requests a moment apart and keeps open until all are done, as phones
// behind an operator's gateway do: every request is answered, although the
// address may hold only 64 connections. A client whose idle connection was
// closed meanwhile sends its request again on a new one, as HTTP clients do.
TEST_P(CrowdTest, ACrowdBehindOneAddressIsAnswered) {
  WriteFile(dir_.file("PLENKODATA/steady.txt"), "steady\n");
  Start(GetParam(), "", 4096);
  const std::string path = GetParam().program == std::string("plenko") ? "/steady.txt" : "/";
  const std::string said = RunScript(
      dir_, "crowd.py", "/usr/bin/python3",
      "import http.client, random, threading, time\n"
      "CLIENTS, REQUESTS = 300, 4\n"
      "answered, retried = [0], [0]\n"
      "lock = threading.Lock()\n"
      "all_done = threading.Barrier(CLIENTS, timeout=120)\n"
      "def client(i):\n"
      "    rnd = random.Random(i)\n"
      "    time.sleep(i * 0.01)\n"
      "    c = http.client.HTTPConnection('127.0.0.1', " +
          std::to_string(port_) +
          ", timeout=30)\n"
          "    for r in range(REQUESTS):\n"
          "        for attempt in range(5):\n"
          "            try:\n"
          "                c.request('GET', '" +
          path +
          "')\n"
          "                c.getresponse().read()\n"
          "                with lock: answered[0] += 1\n"
          "                break\n"
          "            except (http.client.HTTPException, OSError):\n"
          "                c.close()\n"
          "                with lock: retried[0] += 1\n"
          "                time.sleep(0.05)\n"
          "        time.sleep(rnd.uniform(0.2, 1.0))\n"
          "    try:\n"
          "        all_done.wait()\n"
          "    except threading.BrokenBarrierError:\n"
          "        pass\n"
          "    c.close()\n"
          "threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]\n"
          "for t in threads: t.start()\n"
          "for t in threads: t.join()\n"
          "print('ANSWERED', answered[0], 'OF', CLIENTS * REQUESTS, 'AGAIN', retried[0])\n");
  EXPECT_EQ(said.rfind("ANSWERED 1200 OF 1200", 0), 0u) << said;
}

INSTANTIATE_TEST_SUITE_P(Programs, CrowdTest, ::testing::Values(kGateway, kRelay),
                         [](const ::testing::TestParamInfo<ProgramKind>& info) {
                           return std::string(info.param.program);
                         });

}  // namespace
