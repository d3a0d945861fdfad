#include "core/connection_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/socket_close.h"
#include "core/thread_frame.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

constexpr int kWaitMs = 20000;

bool WaitUntil(const std::function<bool()>& cond, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t ThreadsOfProcess() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections waiting in the listen backlog, not yet accepted.
unsigned Backlog(int listener_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// Reads until the peer closes; what arrived.
std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  long n;
  while ((n = platform::Receive(fd, buf, sizeof buf, kWaitMs)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A server on a loopback listener, run on a thread of its own, with a stop
// flag and a log the test can read.
class ServerFixture : public ::testing::Test {
 protected:
  void Start(ConnectionServerSettings settings, ConnectionFactory factory) {
    auto l = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    ASSERT_TRUE(l);
    listener_.emplace(std::move(*l));
    settings.routine = "TestListener";
    host_.stop = &stop_;
    host_.threads = &table_;
    host_.running = &running_;
    host_.log = [this](std::string_view, std::string_view text) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(text);
    };
    factory_ = std::move(factory);
    server_ = std::thread([this, settings] {
      ServeConnections(*listener_, settings, host_, factory_);
      ended_ = true;
    });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  // A client connection, from the loopback address from.
  platform::Socket Connect(const char* from = "") {
    auto s = platform::ConnectTcp("127.0.0.1", listener_->port(), kWaitMs, from);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : platform::Socket();
  }
  size_t LogCount(std::string_view prefix) {
    std::lock_guard lock(log_mu_);
    size_t n = 0;
    for (const auto& l : log_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  ThreadTable table_;
  std::atomic<int32_t> running_{0};
  ConnectionServerHost host_;
  ConnectionFactory factory_;
  std::thread server_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// A handler that answers the first line of a request with "ok:" and the
// line, counting how many run at once.
struct Echo {
  explicit Echo(ThreadTable& t) : table(t) {}
  ThreadTable& table;
  std::atomic<int> served{0};
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<uint32_t> slot{0};

  void operator()(platform::Socket s) {
    const int in = ++now;
    int seen = most.load();
    while (in > seen && !most.compare_exchange_weak(seen, in)) {
    }
    slot = table.Slot();
    char buf[256];
    long n = platform::Receive(s.fd(), buf, sizeof buf, kWaitMs);
    std::string line(buf, static_cast<size_t>(std::max(n, 0L)));
    platform::SendAll(s.fd(), "ok:" + line, kWaitMs);
    --now;
    ++served;
    CloseSocketGracefully(s.Release());
  }
};

TEST_F(ServerFixture, IdleConnectionsHoldNoThreadAndWorkersStayBounded) {
  auto echo = std::make_shared<Echo>(table_);
  ConnectionServerSettings settings;
  settings.max_workers = 4;
  settings.max_connections = 500;
  Start(settings, ServeOnce([echo](platform::Socket s) { (*echo)(std::move(s)); }, &stop_));
  const size_t threads_before = ThreadsOfProcess();

  std::vector<platform::Socket> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(Connect());
  // Every connection accepted, none served, no worker started.
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  EXPECT_EQ(ThreadsOfProcess(), threads_before);
  EXPECT_EQ(running_.load(), 0);

  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(platform::SendAll(clients[i].fd(), "r" + std::to_string(i), kWaitMs));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(ReadAll(clients[i].fd()), "ok:r" + std::to_string(i));
  }
  EXPECT_EQ(echo->served.load(), 200);
  EXPECT_LE(echo->most.load(), 4);
  EXPECT_GE(echo->most.load(), 1);
  // Workers run in the thread frame: counted in, with a slot of their own.
  EXPECT_NE(echo->slot.load(), 0u);
  EXPECT_GE(running_.load(), 1);
  EXPECT_LE(running_.load(), 4);
  Stop();
  EXPECT_EQ(running_.load(), 0);
}

// A handler that holds its connection until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  std::atomic<int> created{0};

  void Hold() {
    ++inside;
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(ServerFixture, BeyondTheBoundNewConnectionsWaitInTheBacklog) {
  auto gate = std::make_shared<Gate>();
  ConnectionServerSettings settings;
  settings.max_workers = 8;
  settings.max_connections = 2;
  auto once = ServeOnce(
      [gate](platform::Socket s) {
        gate->Hold();
        platform::SendAll(s.fd(), "done", kWaitMs);
      },
      &stop_);
  Start(settings, [gate, once](platform::Socket s) {
    ++gate->created;
    return once(std::move(s));
  });
  platform::Socket a = Connect();
  ASSERT_TRUE(platform::SendAll(a.fd(), "x", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 1; }));
  platform::Socket b = Connect();
  ASSERT_TRUE(platform::SendAll(b.fd(), "x", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 2; }));
  platform::Socket c = Connect();
  ASSERT_TRUE(platform::SendAll(c.fd(), "x", kWaitMs));
  // The third stays in the backlog while two are open and in service:
  // neither may be closed to make room.
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 1 && gate->created == 2; }));
  gate->Open();
  EXPECT_EQ(ReadAll(a.fd()), "done");
  EXPECT_EQ(ReadAll(b.fd()), "done");
  EXPECT_EQ(ReadAll(c.fd()), "done");
  EXPECT_EQ(gate->created.load(), 3);
}

// A kept-alive connection: every Serve answers one line and keeps it open
// until the client sends "bye".
class LineConnection : public ServedConnection {
 public:
  LineConnection(platform::Socket s, std::atomic<int>* serves, std::atomic<int>* abandons)
      : socket_(std::move(s)), serves_(serves), abandons_(abandons) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    ++*serves_;
    char buf[64];
    long n = platform::Receive(socket_.fd(), buf, sizeof buf, kWaitMs);
    if (n <= 0) return ServeStep::Done();
    std::string line(buf, static_cast<size_t>(n));
    platform::SendAll(socket_.fd(), "got " + line, kWaitMs);
    return line == "bye" ? ServeStep::Done() : ServeStep::WaitForData();
  }
  void Abandon() override {
    ++*abandons_;
    platform::SendAll(socket_.fd(), "idle", kWaitMs);
    socket_.Close();
  }

 private:
  platform::Socket socket_;
  std::atomic<int>* serves_;
  std::atomic<int>* abandons_;
};

std::string ReadSome(int fd) {
  char buf[64];
  long n = platform::Receive(fd, buf, sizeof buf, kWaitMs);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(ServerFixture, KeptAliveConnectionsWaitBetweenRequestsAndIdleOnesAreGivenUp) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  std::atomic<int> serves{0};
  std::atomic<int> abandons{0};
  ConnectionServerSettings settings;
  settings.max_workers = 1;
  settings.idle_seconds = 30;
  Start(settings, [&](platform::Socket s) {
    return std::make_unique<LineConnection>(std::move(s), &serves, &abandons);
  });
  platform::Socket a = Connect();
  platform::Socket b = Connect();
  ASSERT_TRUE(platform::SendAll(a.fd(), "1", kWaitMs));
  EXPECT_EQ(ReadSome(a.fd()), "got 1");
  // a waits for its next request; the one worker serves b meanwhile.
  ASSERT_TRUE(platform::SendAll(b.fd(), "2", kWaitMs));
  EXPECT_EQ(ReadSome(b.fd()), "got 2");
  ASSERT_TRUE(platform::SendAll(a.fd(), "3", kWaitMs));
  EXPECT_EQ(ReadSome(a.fd()), "got 3");
  ASSERT_TRUE(platform::SendAll(b.fd(), "bye", kWaitMs));
  EXPECT_EQ(ReadAll(b.fd()), "got bye");
  EXPECT_EQ(serves.load(), 4);
  EXPECT_EQ(abandons.load(), 0);

  // a stays silent past the idle time: given up.
  clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(ReadAll(a.fd()), "idle");
  EXPECT_EQ(abandons.load(), 1);
}

// Lets the fake clock run until fd has something to read: the server rests a
// put-off connection only after its Serve has returned, so one advance may
// come too early.
bool AdvanceUntilReadable(platform::FakeClock& clock, int fd) {
  return WaitUntil([&] {
    clock.Advance(std::chrono::seconds(31));
    return platform::WaitReadable(fd, 10) == platform::WaitResult::kReady;
  });
}

// Reads its request, puts the answer off by 30 seconds, then answers; given
// up, it answers at once.
class LaterConnection : public ServedConnection {
 public:
  LaterConnection(platform::Socket s, std::atomic<int>* put_off)
      : socket_(std::move(s)), put_off_(put_off) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    if (request_.empty()) {
      request_ = ReadSome(socket_.fd());
      ++*put_off_;
      return ServeStep::ResumeAfter(std::chrono::seconds(30));
    }
    platform::SendAll(socket_.fd(), "late " + request_, kWaitMs);
    socket_.Close();
    return ServeStep::Done();
  }
  void Abandon() override {
    if (!request_.empty()) platform::SendAll(socket_.fd(), "now " + request_, kWaitMs);
    socket_.Close();
  }

 private:
  platform::Socket socket_;
  std::atomic<int>* put_off_;
  std::string request_;
};

class LaterFixture : public ServerFixture {
 protected:
  // Serves LaterConnections on a fake clock; put_off counts the answers put
  // off.
  void StartLater(const ConnectionServerSettings& settings, std::atomic<int>& put_off) {
    Start(settings, [&put_off](platform::Socket s) {
      return std::make_unique<LaterConnection>(std::move(s), &put_off);
    });
  }
  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(LaterFixture, AnswersPutOffHoldNoWorkerAndComeAtOnceOnStop) {
  std::atomic<int> put_off{0};
  ConnectionServerSettings settings;
  settings.max_workers = 1;
  StartLater(settings, put_off);
  platform::Socket a = Connect();
  platform::Socket b = Connect();
  ASSERT_TRUE(platform::SendAll(a.fd(), "a", kWaitMs));
  ASSERT_TRUE(platform::SendAll(b.fd(), "b", kWaitMs));
  // Both wait out their delay at once although there is one worker.
  ASSERT_TRUE(WaitUntil([&] { return put_off.load() == 2; }));
  ASSERT_TRUE(AdvanceUntilReadable(clock_, a.fd()));
  ASSERT_TRUE(AdvanceUntilReadable(clock_, b.fd()));
  EXPECT_EQ(ReadAll(a.fd()), "late a");
  EXPECT_EQ(ReadAll(b.fd()), "late b");

  platform::Socket c = Connect();
  ASSERT_TRUE(platform::SendAll(c.fd(), "c", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return put_off.load() == 3; }));
  stop_ = true;
  EXPECT_EQ(ReadAll(c.fd()), "late c");
}

TEST_F(LaterFixture, BeyondTheBoundPutOffAnswersAreSentAtOnce) {
  std::atomic<int> put_off{0};
  ConnectionServerSettings settings;
  settings.max_put_off = 2;
  StartLater(settings, put_off);
  std::vector<platform::Socket> waiting;
  for (const char* request : {"a", "b"}) {
    waiting.push_back(Connect());
    ASSERT_TRUE(platform::SendAll(waiting.back().fd(), request, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return put_off.load() == static_cast<int>(waiting.size()); }));
  }
  // A third one finds no room to wait: answered and closed at once, logged.
  platform::Socket c = Connect();
  ASSERT_TRUE(platform::SendAll(c.fd(), "c", kWaitMs));
  EXPECT_EQ(ReadAll(c.fd()), "now c");
  EXPECT_EQ(LogCount("2 delayed answers waiting"), 1u);
  for (const platform::Socket& s : waiting) ASSERT_TRUE(AdvanceUntilReadable(clock_, s.fd()));
  EXPECT_EQ(ReadAll(waiting[0].fd()), "late a");
  EXPECT_EQ(ReadAll(waiting[1].fd()), "late b");
}

TEST_F(ServerFixture, StopWaitsForConnectionsInServiceAndGivesUpWaitingOnes) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> serves{0};
  std::atomic<int> abandons{0};
  ConnectionServerSettings settings;
  settings.max_workers = 2;
  Start(settings, [&, gate](platform::Socket s) -> std::unique_ptr<ServedConnection> {
    struct Held : LineConnection {
      using LineConnection::LineConnection;
      std::shared_ptr<Gate> gate;
      ServeStep Serve() override {
        gate->Hold();
        return LineConnection::Serve();
      }
    };
    auto c = std::make_unique<Held>(std::move(s), &serves, &abandons);
    c->gate = gate;
    return c;
  });
  platform::Socket busy = Connect();
  platform::Socket waiting = Connect();
  ASSERT_TRUE(platform::SendAll(busy.fd(), "work", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  stop_ = true;
  // The waiting connection is given up; the one in service is not cut off.
  EXPECT_EQ(ReadAll(waiting.fd()), "idle");
  EXPECT_FALSE(ended_.load());
  EXPECT_GE(running_.load(), 1);
  gate->Open();
  // Served to its end, then given up instead of waiting for more.
  EXPECT_EQ(ReadAll(busy.fd()), "got workidle");
  server_.join();
  EXPECT_EQ(running_.load(), 0);
  EXPECT_EQ(abandons.load(), 2);  // the busy one wanted to wait for more
}

TEST_F(ServerFixture, SessionsStartAtOnceAndTheirBoundIsTheWorkers) {
  auto gate = std::make_shared<Gate>();
  ConnectionServerSettings settings = SessionServerSettings("", 2, 0);
  Start(settings, ServeOnce(
                      [gate](platform::Socket s) {
                        platform::SendAll(s.fd(), "220 hello", kWaitMs);
                        gate->Hold();
                      },
                      &stop_));
  platform::Socket a = Connect();
  platform::Socket b = Connect();
  platform::Socket c = Connect();
  // The server speaks first, without a byte from the client.
  EXPECT_EQ(ReadSome(a.fd()), "220 hello");
  EXPECT_EQ(ReadSome(b.fd()), "220 hello");
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 1 && gate->inside == 2; }));
  gate->Open();
  EXPECT_EQ(ReadSome(c.fd()), "220 hello");
}

// Whether the server closed the client's connection (the client reads the
// end of the stream or a reset) rather than keeping it open.
bool ClosedByServer(int fd) {
  return WaitUntil([fd] {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

// Still open: nothing to read and no end of the stream.
bool StillOpen(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A LineConnection that holds its worker at the gate while a request that
// begins with 'h' is served.
class GatedLineConnection : public LineConnection {
 public:
  GatedLineConnection(platform::Socket s, std::atomic<int>* serves, std::atomic<int>* abandons,
                      std::shared_ptr<Gate> gate)
      : LineConnection(std::move(s), serves, abandons), gate_(std::move(gate)) {}
  ServeStep Serve() override {
    char c;
    if (::recv(fd(), &c, 1, MSG_PEEK) == 1 && c == 'h') gate_->Hold();
    return LineConnection::Serve();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// At its bound an address makes room of its own: its connection that waited
// longest goes, never one of another address; only when all of its
// connections are being served is a new one refused.
TEST_F(ServerFixture, AnAddressAtItsBoundMakesRoomOfItsOwn) {
  std::atomic<int> serves{0};
  std::atomic<int> abandons{0};
  auto gate = std::make_shared<Gate>();
  ConnectionServerSettings settings;
  settings.max_per_address = 2;
  Start(settings, [&, gate](platform::Socket s) {
    return std::make_unique<GatedLineConnection>(std::move(s), &serves, &abandons, gate);
  });
  platform::Socket busy = Connect();
  ASSERT_TRUE(platform::SendAll(busy.fd(), "hold", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 1; }));
  platform::Socket silent = Connect();
  platform::Socket other = Connect("127.0.0.2");
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));

  platform::Socket next = Connect();
  EXPECT_TRUE(ClosedByServer(silent.fd()));
  EXPECT_EQ(LogCount("Connection from 127.0.0.1 closed to make room: 2 connections from "
                     "127.0.0.1 open"),
            1u);
  ASSERT_TRUE(platform::SendAll(next.fd(), "hold", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 2; }));
  // Both of 127.0.0.1's are in service now: a third is refused.
  platform::Socket refused = Connect();
  EXPECT_TRUE(ClosedByServer(refused.fd()));
  EXPECT_EQ(LogCount("2 connections from 127.0.0.1 open and in service: further ones are closed"),
            1u);
  EXPECT_TRUE(StillOpen(other.fd()));
  ASSERT_TRUE(platform::SendAll(other.fd(), "x", kWaitMs));
  EXPECT_EQ(ReadSome(other.fd()), "got x");
  gate->Open();
  EXPECT_EQ(ReadSome(busy.fd()), "got hold");
  EXPECT_EQ(ReadSome(next.fd()), "got hold");
}

// At the total, a new connection closes the one that has waited longest
// without a complete request; a client that completed one goes only when
// no such connection is left, and one in service never.
TEST_F(ServerFixture, AtTheTotalTheLongestWaitingWithoutARequestMakeRoom) {
  std::atomic<int> serves{0};
  std::atomic<int> abandons{0};
  auto gate = std::make_shared<Gate>();
  ConnectionServerSettings settings;
  settings.max_connections = 4;
  settings.max_per_address = 0;
  Start(settings, [&, gate](platform::Socket s) {
    return std::make_unique<GatedLineConnection>(std::move(s), &serves, &abandons, gate);
  });
  platform::Socket busy = Connect();
  ASSERT_TRUE(platform::SendAll(busy.fd(), "hold", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 1; }));
  platform::Socket silent1 = Connect();
  platform::Socket kept = Connect();
  ASSERT_TRUE(platform::SendAll(kept.fd(), "1", kWaitMs));
  EXPECT_EQ(ReadSome(kept.fd()), "got 1");
  platform::Socket silent2 = Connect();
  ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));

  // silent1 has waited longest without a request.
  platform::Socket next1 = Connect();
  EXPECT_TRUE(ClosedByServer(silent1.fd()));
  EXPECT_EQ(LogCount("Connection from 127.0.0.1 closed to make room: 4 connections open"), 1u);
  // Then silent2, and next1, although kept waited longer: it completed a
  // request.
  platform::Socket next2 = Connect();
  EXPECT_TRUE(ClosedByServer(silent2.fd()));
  platform::Socket next3 = Connect();
  EXPECT_TRUE(ClosedByServer(next1.fd()));
  EXPECT_TRUE(StillOpen(kept.fd()));
  ASSERT_TRUE(platform::SendAll(kept.fd(), "2", kWaitMs));
  EXPECT_EQ(ReadSome(kept.fd()), "got 2");
  // Only served ones left but for next3: it goes first; then, with none
  // left that never completed a request, one of those that did.
  ASSERT_TRUE(platform::SendAll(next2.fd(), "3", kWaitMs));
  EXPECT_EQ(ReadSome(next2.fd()), "got 3");
  platform::Socket next4 = Connect();
  EXPECT_TRUE(ClosedByServer(next3.fd()));
  ASSERT_TRUE(platform::SendAll(next4.fd(), "4", kWaitMs));
  EXPECT_EQ(ReadSome(next4.fd()), "got 4");
  platform::Socket next5 = Connect();
  ASSERT_TRUE(WaitUntil([&] { return abandons.load() == 5; }));
  int open = 0;
  for (const platform::Socket* s : {&kept, &next2, &next4}) open += StillOpen(s->fd());
  EXPECT_EQ(open, 2);
  // The one in service was never touched.
  gate->Open();
  EXPECT_EQ(ReadSome(busy.fd()), "got hold");
}

// A session that holds its worker can make room while it waits for its
// next command: its wait ends as if the client had gone.
TEST_F(ServerFixture, SessionsWaitingForACommandMakeRoom) {
  std::atomic<int> ended{0};
  std::atomic<int> waits{0};
  ConnectionServerSettings settings = SessionServerSettings("", 2, 0);
  Start(settings, ServeOnce(
                      [&](platform::Socket s) {
                        platform::SendAll(s.fd(), "220", kWaitMs);
                        for (;;) {
                          char buf[64];
                          long n;
                          {
                            WaitingForRequest waiting(s.fd());
                            ++waits;
                            n = platform::Receive(s.fd(), buf, sizeof buf, kWaitMs);
                          }
                          if (n <= 0) break;
                          platform::SendAll(s.fd(), "250", kWaitMs);
                        }
                        ++ended;
                      },
                      &stop_));
  platform::Socket talking = Connect();
  EXPECT_EQ(ReadSome(talking.fd()), "220");
  ASSERT_TRUE(platform::SendAll(talking.fd(), "HELO", kWaitMs));
  EXPECT_EQ(ReadSome(talking.fd()), "250");
  platform::Socket silent = Connect();
  EXPECT_EQ(ReadSome(silent.fd()), "220");
  ASSERT_TRUE(WaitUntil([&] { return waits.load() == 3; }));
  // The silent one goes, though it came later: it never sent a command.
  platform::Socket third = Connect();
  EXPECT_EQ(ReadSome(third.fd()), "220");
  EXPECT_TRUE(ClosedByServer(silent.fd()));
  EXPECT_EQ(ended.load(), 1);
  ASSERT_TRUE(platform::SendAll(talking.fd(), "NOOP", kWaitMs));
  EXPECT_EQ(ReadSome(talking.fd()), "250");
}

// Reads what has come without waiting; answers a whole line, and waits for
// the rest of one without a worker until 30 seconds after its first byte,
// then says "late".
class PartConnection : public ServedConnection {
 public:
  explicit PartConnection(platform::Socket s) : socket_(std::move(s)) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    char buf[256];
    long n;
    while ((n = platform::ReceiveWaiting(socket_.fd(), buf, sizeof buf)) > 0) {
      line_.append(buf, static_cast<size_t>(n));
    }
    if (line_.find('\n') != std::string::npos || n == 0) {
      platform::SendAll(socket_.fd(), "got " + line_, kWaitMs);
      socket_.Close();
      return ServeStep::Done();
    }
    if (deadline_ == 0) deadline_ = platform::MonotonicMs() + 30000;
    if (platform::MonotonicMs() >= deadline_) {
      platform::SendAll(socket_.fd(), "late", kWaitMs);
      socket_.Close();
      return ServeStep::Done();
    }
    return ServeStep::WaitForRest(deadline_, line_.size());
  }
  void Abandon() override { socket_.Close(); }

 private:
  platform::Socket socket_;
  std::string line_;
  int64_t deadline_ = 0;
};

// A PartConnection that holds its worker at the gate while a request that
// begins with 'h' is read.
class GatedPartConnection : public PartConnection {
 public:
  GatedPartConnection(platform::Socket s, std::shared_ptr<Gate> gate)
      : PartConnection(std::move(s)), gate_(std::move(gate)) {}
  ServeStep Serve() override {
    char c;
    if (::recv(fd(), &c, 1, MSG_PEEK) == 1 && c == 'h') gate_->Hold();
    return PartConnection::Serve();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// At the total, connections that other addresses open one after the other
// never cut a client of another address that sends its request slowly and
// has waited longest: room is made at the address that holds the most, and
// when that would be the slow client's, the new connection goes itself,
// also while the others are all in service.
TEST_F(ServerFixture, ChurningAddressesDoNotCutASlowClientOfAnother) {
  auto gate = std::make_shared<Gate>();
  ConnectionServerSettings settings;
  settings.max_connections = 3;
  Start(settings, [gate](platform::Socket s) {
    return std::make_unique<GatedPartConnection>(std::move(s), gate);
  });
  platform::Socket slow = Connect();
  ASSERT_TRUE(platform::SendAll(slow.fd(), "sl", kWaitMs));
  // Two of other addresses in service: the slow client is the only one that
  // could make room.
  platform::Socket busy1 = Connect("127.0.0.2");
  ASSERT_TRUE(platform::SendAll(busy1.fd(), "h1\n", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 1; }));
  platform::Socket busy2 = Connect("127.0.0.3");
  ASSERT_TRUE(platform::SendAll(busy2.fd(), "h2\n", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 2; }));
  platform::Socket first = Connect("127.0.0.4");
  EXPECT_TRUE(ClosedByServer(first.fd()));
  EXPECT_EQ(LogCount("3 connections open: new ones from 127.0.0.4 are closed"), 1u);
  gate->Open();
  EXPECT_EQ(ReadAll(busy1.fd()), "got h1\n");
  EXPECT_EQ(ReadAll(busy2.fd()), "got h2\n");
  // Silent ones of three addresses, one after the other, close each other.
  const char* churners[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<platform::Socket> churn;
  for (int i = 0; i < 30; ++i) {
    churn.push_back(Connect(churners[i % 3]));
    ASSERT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  }
  EXPECT_EQ(LogCount("Connection from 127.0.0.1 closed"), 0u);
  ASSERT_TRUE(platform::SendAll(slow.fd(), "ow\n", kWaitMs));
  EXPECT_EQ(ReadAll(slow.fd()), "got slow\n");
}

// At the total, a kept-alive client of another address that is idle between
// requests makes room for a new client of an address that holds as many:
// the new client is not turned away.
TEST_F(ServerFixture, AtTheTotalAnIdleKeptAliveClientMakesRoomForANewAddress) {
  std::atomic<int> serves{0};
  std::atomic<int> abandons{0};
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  Start(settings, [&](platform::Socket s) {
    return std::make_unique<LineConnection>(std::move(s), &serves, &abandons);
  });
  platform::Socket kept1 = Connect();
  ASSERT_TRUE(platform::SendAll(kept1.fd(), "1", kWaitMs));
  EXPECT_EQ(ReadSome(kept1.fd()), "got 1");
  platform::Socket kept2 = Connect("127.0.0.2");
  ASSERT_TRUE(platform::SendAll(kept2.fd(), "2", kWaitMs));
  EXPECT_EQ(ReadSome(kept2.fd()), "got 2");
  platform::Socket next = Connect("127.0.0.3");
  ASSERT_TRUE(platform::SendAll(next.fd(), "3", kWaitMs));
  EXPECT_EQ(ReadSome(next.fd()), "got 3");
  ASSERT_TRUE(WaitUntil([&] { return abandons.load() == 1; }));
  EXPECT_EQ(StillOpen(kept1.fd()) + StillOpen(kept2.fd()), 1);
  EXPECT_EQ(LogCount("2 connections open: new ones from"), 0u);
}

TEST_F(ServerFixture, UnfinishedRequestsHoldNoWorkerAndTheirBytesAreBounded) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  ConnectionServerSettings settings;
  settings.max_workers = 1;
  settings.max_held_bytes = 100;
  Start(settings,
        [](platform::Socket s) { return std::make_unique<PartConnection>(std::move(s)); });
  // Two slow clients; the one worker serves a third meanwhile.
  platform::Socket slow = Connect();
  ASSERT_TRUE(platform::SendAll(slow.fd(), std::string(60, 'a'), kWaitMs));
  platform::Socket slower = Connect();
  ASSERT_TRUE(platform::SendAll(slower.fd(), "b", kWaitMs));
  platform::Socket quick = Connect();
  ASSERT_TRUE(platform::SendAll(quick.fd(), "q\n", kWaitMs));
  EXPECT_EQ(ReadAll(quick.fd()), "got q\n");

  // 60 and 50 bytes are more than 100: the one that waited longest goes.
  ASSERT_TRUE(platform::SendAll(slower.fd(), std::string(49, 'b'), kWaitMs));
  EXPECT_TRUE(ClosedByServer(slow.fd()));
  EXPECT_EQ(LogCount("Connection from 127.0.0.1 closed to make room: 110 bytes"), 1u);

  // The rest of a request is waited for until the connection's own
  // deadline, and then its Serve ends it.
  EXPECT_TRUE(StillOpen(slower.fd()));
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(std::chrono::seconds(31));
    return platform::WaitReadable(slower.fd(), 10) == platform::WaitResult::kReady;
  }));
  EXPECT_EQ(ReadAll(slower.fd()), "late");
}

TEST_F(ServerFixture, GracefulClosesOfWorkersAreFinishedByTheServer) {
  auto echo = std::make_shared<Echo>(table_);
  ConnectionServerSettings settings;
  settings.max_workers = 1;
  Start(settings, ServeOnce([echo](platform::Socket s) { (*echo)(std::move(s)); }, &stop_));
  // The first client reads its answer but never closes; the one worker is
  // free for the second all the same.
  platform::Socket lingering = Connect();
  ASSERT_TRUE(platform::SendAll(lingering.fd(), "a", kWaitMs));
  EXPECT_EQ(ReadAll(lingering.fd()), "ok:a");  // the server shut its side
  platform::Socket next = Connect();
  ASSERT_TRUE(platform::SendAll(next.fd(), "b", kWaitMs));
  EXPECT_EQ(ReadAll(next.fd()), "ok:b");
  EXPECT_EQ(echo->most.load(), 1);
}

TEST_F(ServerFixture, OutOfDescriptorsPausesAcceptingAndLogsOnce) {
  auto echo = std::make_shared<Echo>(table_);
  ConnectionServerSettings settings;
  settings.max_workers = 2;
  Start(settings, ServeOnce([echo](platform::Socket s) { (*echo)(std::move(s)); }, &stop_));
  // A first connection proves the server runs (its epoll and wake-up
  // descriptors exist).
  platform::Socket first = Connect();
  ASSERT_TRUE(platform::SendAll(first.fd(), "0", kWaitMs));
  EXPECT_EQ(ReadAll(first.fd()), "ok:0");
  // Its close finished by the server before the limit is lowered: nothing
  // but the server's accepts is to meet the limit (a sanitizer's first look
  // at a type, on the close, opens descriptors of its own).
  const size_t with_first = OpenDescriptors();
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors() + 2 <= with_first; }));

  // The clients' sockets are made first; they connect once the limit is low.
  std::vector<platform::Socket> clients;
  for (int i = 0; i < 5; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free number: no descriptor can be made below the limit, so
  // accept fails with EMFILE.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener_->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) {
    EXPECT_EQ(::connect(c.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(platform::SendAll(c.fd(), "x", kWaitMs));
  }
  const bool logged = WaitUntil([&] { return LogCount("Error 24 from accept") == 1; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(logged);
  for (auto& c : clients) EXPECT_EQ(ReadAll(c.fd()), "ok:x");
  EXPECT_EQ(LogCount("Error 24 from accept"), 1u);
  EXPECT_EQ(LogCount("Accepting connections again"), 1u);
}

}  // namespace
}  // namespace gw
