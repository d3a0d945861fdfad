#include "core/connection_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/body_spool.h"
#include "core/recent_rate.h"
#include "core/socket_close.h"
#include "core/thread_frame.h"
#include "platform/os/clock.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "platform/os/test_no_threads.h"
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

// Sends text and ends the client's sending side in one segment, so that the
// server finds the request and its end together.
bool SendAndEnd(int fd, const std::string& text) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0 &&
         platform::SendAll(fd, text, kWaitMs) && platform::ShutdownSend(fd);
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
  // Log lines that hold text.
  size_t LogCount(std::string_view prefix) {
    std::lock_guard lock(log_mu_);
    size_t n = 0;
    for (const auto& l : log_) n += l.find(prefix) != std::string::npos;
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

// A request whose body is whole on disk waits for its turn at the gate for
// finished bodies without a worker: with the gate full and one worker, a
// request without a body is answered meanwhile, and the waiting one once the
// gate has room.
TEST_F(ServerFixture, AWholeRequestWaitsForItsTurnAtTheGateWithoutAWorker) {
  // Bodies go to a directory that lasts as long as the process.
  static const platform::TempDir spool;
  SetBodySpoolPlace(spool.path(), "test");
  ConnectionServerSettings settings;
  settings.max_workers = 1;
  Start(settings, ServeHttpRequest([] { return ProcessReadOptions{}; },
                                   [](platform::Socket s, const std::string* request) {
                                     platform::SendAll(
                                         s.fd(),
                                         request ? "ok " + std::to_string(request->size()) : "none",
                                         kWaitMs);
                                     CloseSocketGracefully(s.Release());
                                   },
                                   &stop_));
  BodyGate::Ticket full = ProcessBodyGate().Enter(kFinishedBodyBytes);
  const std::string large =
      "POST / HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x');
  platform::Socket waiting = Connect();
  ASSERT_TRUE(platform::SendAll(waiting.fd(), large, kWaitMs));
  ASSERT_TRUE(WaitUntil([] { return ProcessBodyGate().waiting() == 1; }));
  platform::Socket small = Connect();
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(platform::SendAll(small.fd(), get, kWaitMs));
  EXPECT_EQ(ReadAll(small.fd()), "ok " + std::to_string(get.size()));
  full.Release();
  EXPECT_EQ(ReadAll(waiting.fd()), "ok " + std::to_string(large.size()));
  EXPECT_TRUE(WaitUntil([] { return ProcessBodyGate().held() == 0; }));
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

// A request "w" waits on another server (held by the gate) and is answered
// "waited", or "busy" when the wait finds no room; any other is answered
// "quick" at once. Counts the handlers that run at once other than waits.
TEST_F(ServerFixture, WaitsOnOtherServersHoldNoWorkerWithinTheirBounds) {
  auto gate = std::make_shared<Gate>();
  auto working = std::make_shared<std::atomic<int>>(0);
  ConnectionServerSettings settings;
  settings.max_workers = 6;
  settings.max_connections = 100;
  Start(settings, ServeOnce(
                      [gate, working](platform::Socket s) {
                        char c = 0;
                        if (platform::Receive(s.fd(), &c, 1, kWaitMs) != 1) return;
                        std::string answer = "quick";
                        if (c == 'w') {
                          const WaitingOnOtherServer waiting;
                          if (waiting.allowed()) {
                            gate->Hold();
                            answer = "waited";
                          } else {
                            answer = "busy";
                          }
                        }
                        ++*working;
                        platform::SendAll(s.fd(), answer, kWaitMs);
                        CloseSocketGracefully(s.Release());
                      },
                      &stop_));
  auto wait_from = [&](const char* from) {
    platform::Socket c = Connect(from);
    EXPECT_TRUE(platform::SendAll(c.fd(), "w", kWaitMs));
    return c;
  };
  // One address waits on another server no more than four times at once,
  // whatever the workers; the fifth is told at once.
  std::vector<platform::Socket> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(wait_from("127.0.0.2"));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 4; }));
  platform::Socket fifth = wait_from("127.0.0.2");
  EXPECT_EQ(ReadAll(fifth.fd()), "busy");
  // In all, as many as the workers.
  for (int i = 0; i < 2; ++i) waits.push_back(wait_from("127.0.0.3"));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 6; }));
  platform::Socket beyond = wait_from("127.0.0.4");
  EXPECT_EQ(ReadAll(beyond.fd()), "busy");
  EXPECT_EQ(LogCount("4 requests from 127.0.0.2 wait on other servers"), 1u);
  EXPECT_EQ(LogCount("6 requests wait on other servers"), 1u);
  // Every worker there is waits, yet others are served meanwhile, as many
  // at once as the workers.
  std::vector<platform::Socket> quick;
  for (int i = 0; i < 30; ++i) {
    quick.push_back(Connect("127.0.0.5"));
    ASSERT_TRUE(platform::SendAll(quick.back().fd(), "q", kWaitMs));
  }
  for (platform::Socket& c : quick) EXPECT_EQ(ReadAll(c.fd()), "quick");
  EXPECT_EQ(gate->inside.load(), 6);
  EXPECT_LE(running_.load(), 12);
  gate->Open();
  for (platform::Socket& c : waits) EXPECT_EQ(ReadAll(c.fd()), "waited");
  // The waits over, the workers are bounded as before.
  ASSERT_TRUE(WaitUntil([&] { return running_.load() <= 6; }));
  platform::Socket after = wait_from("127.0.0.2");
  EXPECT_EQ(ReadAll(after.fd()), "waited");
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
// up, it closes without the answer; without room to wait, it answers
// "busy".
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
    if (abandons_) ++*abandons_;
    socket_.Close();
  }
  ServeStep Busy() override {
    if (busy_) ++*busy_;
    platform::SendAll(socket_.fd(), "busy " + request_, kWaitMs);
    socket_.Close();
    return ServeStep::Done();
  }

  std::atomic<int>* abandons_ = nullptr;
  std::atomic<int>* busy_ = nullptr;

 private:
  platform::Socket socket_;
  std::atomic<int>* put_off_;
  std::string request_;
};

class LaterFixture : public ServerFixture {
 protected:
  // Serves LaterConnections on a fake clock; put_off counts the answers put
  // off, abandons_ the connections given up, busy_ those told so.
  void StartLater(const ConnectionServerSettings& settings, std::atomic<int>& put_off) {
    Start(settings, [this, &put_off](platform::Socket s) {
      auto c = std::make_unique<LaterConnection>(std::move(s), &put_off);
      c->abandons_ = &abandons_;
      c->busy_ = &busy_;
      return c;
    });
  }
  std::atomic<int> abandons_{0};
  std::atomic<int> busy_{0};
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

// Put off: a connection that finds no room to wait, in all or for its
// address, is told the server is busy (never given its answer early); one
// whose peer goes while it waits is dropped and leaves room.
TEST_F(LaterFixture, WithoutRoomToWaitAConnectionIsToldTheServerIsBusy) {
  std::atomic<int> put_off{0};
  ConnectionServerSettings settings;
  settings.max_put_off = 2;
  settings.max_put_off_per_address = 1;
  StartLater(settings, put_off);
  platform::Socket a = Connect();
  ASSERT_TRUE(platform::SendAll(a.fd(), "a", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return put_off.load() == 1; }));
  // A second one of the same address: no room for its address.
  platform::Socket b = Connect();
  ASSERT_TRUE(platform::SendAll(b.fd(), "b", kWaitMs));
  EXPECT_EQ(ReadAll(b.fd()), "busy b");
  EXPECT_EQ(LogCount("1 delayed answers waiting, 1 of them for 127.0.0.1: further ones are "
                     "answered as busy"),
            1u);
  platform::Socket c = Connect("127.0.0.2");
  ASSERT_TRUE(platform::SendAll(c.fd(), "c", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return put_off.load() == 3; }));
  // No room at all for a third address.
  platform::Socket d = Connect("127.0.0.3");
  ASSERT_TRUE(platform::SendAll(d.fd(), "d", kWaitMs));
  EXPECT_EQ(ReadAll(d.fd()), "busy d");
  // a goes: its place is free again, for its own address too.
  EXPECT_EQ(busy_.load(), 2);
  EXPECT_EQ(abandons_.load(), 0);
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return abandons_.load() == 1; }));
  platform::Socket e = Connect();
  ASSERT_TRUE(platform::SendAll(e.fd(), "e", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return put_off.load() == 5; }));
  ASSERT_TRUE(AdvanceUntilReadable(clock_, c.fd()));
  EXPECT_EQ(ReadAll(c.fd()), "late c");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, e.fd()));
  EXPECT_EQ(ReadAll(e.fd()), "late e");
}

// Put off as its request says: "turn" waits for its turn (no answer yet);
// "twice" waits out a delay, then (held at the gate) another, as a log-in
// refused once its turn came; anything else waits out one delay. Then it
// answers; without room to wait, it answers "busy".
class TurnConnection : public ServedConnection {
 public:
  TurnConnection(platform::Socket s, std::shared_ptr<Gate> gate, std::atomic<int>* put_off,
                 std::atomic<int>* ended)
      : socket_(std::move(s)), gate_(std::move(gate)), put_off_(put_off), ended_(ended) {}
  // The server ends a connection once it has taken its last step into
  // account (and given back any place it kept).
  ~TurnConnection() override { ++*ended_; }
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    if (turns_++ == 0) {
      request_ = ReadSome(socket_.fd());
      ++*put_off_;
      return request_ == "turn" ? ServeStep::AwaitTurn(std::chrono::seconds(30))
                                : ServeStep::ResumeAfter(std::chrono::seconds(30));
    }
    if (request_ == "twice" && turns_ == 2) {
      gate_->Hold();
      return ServeStep::ResumeAfter(std::chrono::seconds(30));
    }
    platform::SendAll(socket_.fd(), "late " + request_, kWaitMs);
    socket_.Close();
    return ServeStep::Done();
  }
  void Abandon() override { socket_.Close(); }
  ServeStep Busy() override {
    platform::SendAll(socket_.fd(), "busy " + request_, kWaitMs);
    socket_.Close();
    return ServeStep::Done();
  }

 private:
  platform::Socket socket_;
  std::shared_ptr<Gate> gate_;
  std::atomic<int>* put_off_;
  std::atomic<int>* ended_;
  std::string request_;
  int turns_ = 0;
};

class TurnFixture : public LaterFixture {
 protected:
  // places to wait, in all and for each address.
  void StartTurns(size_t places = 1) {
    ConnectionServerSettings settings;
    settings.max_workers = 2;
    settings.max_put_off = places;
    settings.max_put_off_per_address = places;
    Start(settings, [this](platform::Socket s) {
      return std::make_unique<TurnConnection>(std::move(s), gate_, &put_off_, &connections_ended_);
    });
  }
  // Whether the server has ended n connections: a client may read its
  // answer before the server has given back the place its connection kept.
  bool Ended(int n) {
    return WaitUntil([&] { return connections_ended_.load() == n; });
  }
  // A connection that sends request and is put off.
  platform::Socket PutOff(const std::string& request, const char* from = "127.0.0.1") {
    const int before = put_off_.load();
    platform::Socket s = Connect(from);
    EXPECT_TRUE(platform::SendAll(s.fd(), request, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return put_off_.load() == before + 1; }));
    return s;
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::atomic<int> put_off_{0};
  std::atomic<int> connections_ended_{0};
};

// A log-in refused once its turn came waits out its answer's delay in the
// place it held while waiting, although a newcomer of its address asked for
// one while the turn was served: the newcomer is the one without room.
TEST_F(TurnFixture, AConnectionServedAfterItsDelayKeepsItsPlaceToWaitAgain) {
  StartTurns();
  platform::Socket twice = PutOff("twice");
  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(std::chrono::seconds(31));
    return gate_->inside.load() == 1;
  }));
  platform::Socket newcomer = PutOff("newcomer");
  EXPECT_EQ(ReadAll(newcomer.fd()), "busy newcomer");
  gate_->Open();
  ASSERT_TRUE(AdvanceUntilReadable(clock_, twice.fd()));
  EXPECT_EQ(ReadAll(twice.fd()), "late twice");
  ASSERT_TRUE(Ended(2));
  // The place is free again once it is done.
  platform::Socket next = PutOff("next");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, next.fd()));
  EXPECT_EQ(ReadAll(next.fd()), "late next");
}

// An answer put off (a log-in checked and refused) takes the place of a
// request that only waits for its turn, of its address or, when the address
// has room but the server has none, of another; a request waiting for its
// turn never takes another's place.
TEST_F(TurnFixture, AnAnswerPutOffTakesThePlaceOfARequestWaitingForItsTurn) {
  StartTurns();
  platform::Socket waiting = PutOff("turn");
  platform::Socket answer = PutOff("answer");
  EXPECT_EQ(ReadAll(waiting.fd()), "busy turn");
  platform::Socket other_waiting = PutOff("turn", "127.0.0.2");
  EXPECT_EQ(ReadAll(other_waiting.fd()), "busy turn");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, answer.fd()));
  EXPECT_EQ(ReadAll(answer.fd()), "late answer");
  ASSERT_TRUE(Ended(3));

  platform::Socket waits_elsewhere = PutOff("turn", "127.0.0.2");
  platform::Socket answer_here = PutOff("answer");
  EXPECT_EQ(ReadAll(waits_elsewhere.fd()), "busy turn");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, answer_here.fd()));
  EXPECT_EQ(ReadAll(answer_here.fd()), "late answer");
}

// Of the requests waiting for their turn, the one put off last gives its
// place to an answer: one that has waited out a delay since earlier (a
// neighbour behind the guesser's address) keeps it.
TEST_F(TurnFixture, TheRequestWaitingForItsTurnLongestKeepsItsPlace) {
  StartTurns(2);
  platform::Socket earlier = PutOff("turn");
  platform::Socket later = PutOff("turn");
  platform::Socket answer = PutOff("answer");
  EXPECT_EQ(ReadAll(later.fd()), "busy turn");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, earlier.fd()));
  EXPECT_EQ(ReadAll(earlier.fd()), "late turn");
  ASSERT_TRUE(AdvanceUntilReadable(clock_, answer.fd()));
  EXPECT_EQ(ReadAll(answer.fd()), "late answer");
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

// A connection that says what it is while it waits: each line it gets is
// answered "ok" and says what follows ("tx": a transaction is open, "idle":
// nothing is, "drop": a refused request's rest is dropped, "hold": served
// held at the gate, "bye": the end); a line under way waits as a request
// arriving.
class StateConnection : public ServedConnection {
 public:
  StateConnection(platform::Socket s, std::shared_ptr<Gate> gate)
      : socket_(std::move(s)), gate_(std::move(gate)) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    char buf[4096];
    long n;
    while ((n = platform::ReceiveWaiting(socket_.fd(), buf, sizeof buf)) > 0) {
      line_.append(buf, static_cast<size_t>(n));
    }
    // A line its client sent before its end is answered still.
    const size_t eol = line_.find('\n');
    if (n == 0 && eol == std::string::npos) return ServeStep::Done();
    if (eol == std::string::npos) {
      return ServeStep::WaitForRest(platform::MonotonicMs() + 3600000, line_.size());
    }
    const std::string line = line_.substr(0, eol);
    line_.clear();
    if (line == "hold" && gate_) gate_->Hold();
    platform::SendAll(socket_.fd(), "ok", kWaitMs);
    if (line == "bye") return ServeStep::Done();
    if (line == "tx") return ServeStep::WaitInTransaction();
    if (line == "drop") return ServeStep::WaitWhileDropping(platform::MonotonicMs() + 3600000);
    return ServeStep::WaitForData();
  }
  void Abandon() override { socket_.Close(); }

 private:
  platform::Socket socket_;
  std::shared_ptr<Gate> gate_;
  std::string line_;
};

class RuleFixture : public ServerFixture {
 protected:
  void StartStates(ConnectionServerSettings settings) {
    Start(settings, [gate = gate_](platform::Socket s) {
      return std::make_unique<StateConnection>(std::move(s), gate);
    });
  }
  // A client from the address that has sent line (or nothing) and been
  // answered when line is whole; once it is taken from the backlog.
  platform::Socket Client(const char* from, const std::string& line) {
    platform::Socket s = Connect(from);
    if (!line.empty()) {
      EXPECT_TRUE(platform::SendAll(s.fd(), line, kWaitMs));
    }
    if (!line.empty() && line.back() == '\n') {
      EXPECT_EQ(ReadSome(s.fd()), "ok") << line;
    }
    EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
    Settle();
    return s;
  }
  // Lets the server's thread take what a connection's turn ended with (a
  // client reads the reply before the server has noted the state it waits
  // in), and look at the clock again.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Total: at the bound, a new connection takes the place of the one silent
// longest, whatever its address, once it has been silent kSilentGraceMs;
// before that (and with nothing slow) new connections wait in the backlog.
TEST_F(RuleFixture, AtTheTotalTheConnectionSilentLongestGoesOncePastItsGrace) {
  ConnectionServerSettings settings;
  settings.max_connections = 3;
  StartStates(settings);
  platform::Socket silent1 = Client("127.0.0.2", "");
  platform::Socket silent2 = Client("127.0.0.3", "");
  clock_.Advance(std::chrono::milliseconds(100));
  platform::Socket silent3 = Client("127.0.0.4", "");
  // Three silent for less than their grace: a fourth waits.
  platform::Socket next = Connect("127.0.0.5");
  Settle();
  EXPECT_EQ(Backlog(listener_->fd()), 1u);
  EXPECT_TRUE(StillOpen(silent1.fd()) && StillOpen(silent2.fd()) && StillOpen(silent3.fd()));
  // Then the one silent longest goes, of whatever address.
  clock_.Advance(std::chrono::milliseconds(kSilentGraceMs));
  EXPECT_TRUE(ClosedByServer(silent1.fd()));
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  // The server writes its line once the connection is shut, after the client sees the close.
  EXPECT_TRUE(WaitUntil([&] {
    return LogCount("Connection from 127.0.0.2 closed to make room: 3 connections open") == 1;
  }));
  ASSERT_TRUE(platform::SendAll(next.fd(), "hello\n", kWaitMs));
  EXPECT_EQ(ReadSome(next.fd()), "ok");
  EXPECT_TRUE(StillOpen(silent2.fd()) && StillOpen(silent3.fd()));
}

// Total: new clients wait, so the waits on a peer are short. Once none is
// silent past its grace, a request that has brought less than the floor for
// kStressGraceMs goes; an idle connection goes only while none is silent (a
// silent one goes first, once it may); then a transaction silent for
// kStressSilenceMs. A request above the floor and a transaction that spoke
// lately never go.
TEST_F(RuleFixture, AtTheTotalSlowIdleThenSilentTransactionsGoNeverARequestAboveTheFloor) {
  ConnectionServerSettings settings;
  settings.max_connections = 4;
  StartStates(settings);
  platform::Socket tx = Client("127.0.0.2", "tx\n");
  platform::Socket steady = Client("127.0.0.3", std::string(5000, 's'));
  platform::Socket idle = Client("127.0.0.4", "idle\n");
  platform::Socket silent = Client("127.0.0.5", "");
  // The idle one is kept while a silent one will be free to go.
  platform::Socket first = Connect("127.0.0.6");
  Settle();
  EXPECT_EQ(Backlog(listener_->fd()), 1u);
  clock_.Advance(std::chrono::milliseconds(kSilentGraceMs));
  EXPECT_TRUE(ClosedByServer(silent.fd()));
  ASSERT_TRUE(platform::SendAll(first.fd(), "x", kWaitMs));
  Settle();
  // Past the grace: 5000 bytes are above the floor, one byte is not.
  clock_.Advance(std::chrono::milliseconds(kStressGraceMs + 100));
  platform::Socket second = Connect("127.0.0.7");
  EXPECT_TRUE(ClosedByServer(first.fd()));
  EXPECT_TRUE(StillOpen(idle.fd()) && StillOpen(tx.fd()));
  ASSERT_TRUE(platform::SendAll(second.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(second.fd()), "ok");
  Settle();
  // None is silent or slow now: the idle one goes before a transaction.
  platform::Socket third = Connect("127.0.0.8");
  EXPECT_TRUE(ClosedByServer(idle.fd()));
  ASSERT_TRUE(platform::SendAll(third.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(third.fd()), "ok");
  Settle();
  // The transaction silent longest goes; those that spoke lately stay.
  platform::Socket fourth = Connect("127.0.0.9");
  EXPECT_TRUE(ClosedByServer(tx.fd()));
  ASSERT_TRUE(platform::SendAll(fourth.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(fourth.fd()), "ok");
  Settle();
  platform::Socket fifth = Connect("127.0.0.10");
  Settle();
  EXPECT_TRUE(StillOpen(steady.fd()) && StillOpen(second.fd()) && StillOpen(third.fd()));
  // Second and fourth speak within the silence; third does not and goes.
  // The steady one sends on: above the floor over its last window too.
  clock_.Advance(std::chrono::milliseconds(kStressSilenceMs / 2));
  ASSERT_TRUE(platform::SendAll(steady.fd(), std::string(1000, 's'), kWaitMs));
  ASSERT_TRUE(platform::SendAll(second.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(second.fd()), "ok");
  ASSERT_TRUE(platform::SendAll(fourth.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(fourth.fd()), "ok");
  Settle();
  clock_.Advance(std::chrono::milliseconds(kStressSilenceMs / 2 + 100));
  EXPECT_TRUE(ClosedByServer(third.fd()));
  EXPECT_TRUE(StillOpen(second.fd()) && StillOpen(fourth.fd()));
  ASSERT_TRUE(platform::SendAll(steady.fd(), "\n", kWaitMs));
  EXPECT_EQ(ReadSome(steady.fd()), "ok");
  ASSERT_TRUE(platform::SendAll(fifth.fd(), "bye\n", kWaitMs));
  EXPECT_EQ(ReadAll(fifth.fd()), "ok");
}

// Where a request that brought much at first and next to nothing since is
// judged by the floor: at the total (any address, kStressGraceMs) or for
// its address's own room (kFloorGraceMs).
struct FloorCase {
  const char* name;
  bool for_its_address;
};

void PrintTo(const FloorCase& c, std::ostream* os) {
  *os << c.name;
}

class FloorTest : public RuleFixture, public ::testing::WithParamInterface<FloorCase> {};

// The floor judges what a request's client brings lately: one that sent
// 64 KB at once and 100 bytes a second since goes to make room once past
// its grace and a window or two, while one that sends 1000 bytes a second
// stays.
TEST_P(FloorTest, ARequestThatBroughtMuchAtFirstAndTricklesSinceGoes) {
  const FloorCase& c = GetParam();
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  settings.max_per_address = 2;
  settings.turned_away_answer = "busy\n";
  StartStates(settings);
  const char* crowd = c.for_its_address ? "127.0.0.2" : "127.0.0.3";
  platform::Socket early = Client("127.0.0.2", std::string(64 << 10, 'e'));
  platform::Socket steady = Client(crowd, std::string(1000, 's'));
  const int64_t grace = c.for_its_address ? kFloorGraceMs : kStressGraceMs;
  for (int64_t ms = 1000; ms <= grace + 2 * kRateWindowMs; ms += 1000) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(platform::SendAll(early.fd(), std::string(100, 'e'), kWaitMs));
    ASSERT_TRUE(platform::SendAll(steady.fd(), std::string(1000, 's'), kWaitMs));
    Settle();
  }
  platform::Socket next = Connect(c.for_its_address ? "127.0.0.2" : "127.0.0.4");
  EXPECT_TRUE(ClosedByServer(early.fd()));
  EXPECT_TRUE(StillOpen(steady.fd()));
  ASSERT_TRUE(platform::SendAll(next.fd(), "idle\n", kWaitMs));
  EXPECT_EQ(ReadSome(next.fd()), "ok");
  ASSERT_TRUE(platform::SendAll(steady.fd(), "\n", kWaitMs));
  EXPECT_EQ(ReadSome(steady.fd()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Rules, FloorTest,
                         ::testing::Values(FloorCase{"AtTheTotal", false},
                                           FloorCase{"ForItsAddress", true}),
                         [](const ::testing::TestParamInfo<FloorCase>& info) {
                           return std::string(info.param.name);
                         });

// Queue: at the total, once a quarter of the listen backlog is used or an
// address's connection went unused lately, new connections are taken from it
// and wait in the server's own queue; those of an address that had a
// connection closed to make room lately wait behind a new client that came
// after them, which takes the next room made.
TEST_F(RuleFixture, AtTheTotalAnAddressJustCutWaitsBehindANewClient) {
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  StartStates(settings);
  platform::Socket cut = Client("127.0.0.2", "");
  platform::Socket first = Client("127.0.0.3", "tx\n");
  clock_.Advance(std::chrono::milliseconds(kSilentGraceMs));
  platform::Socket second = Connect("127.0.0.4");
  EXPECT_TRUE(ClosedByServer(cut.fd()));
  ASSERT_TRUE(platform::SendAll(second.fd(), "tx\n", kWaitMs));
  EXPECT_EQ(ReadSome(second.fd()), "ok");
  Settle();
  // Two transactions that spoke lately: none may go. The address just cut
  // comes again 30 times, a new client once after them.
  std::vector<platform::Socket> again;
  for (int i = 0; i < 30; ++i) again.push_back(Connect("127.0.0.2"));
  platform::Socket fresh = Connect("127.0.0.5");
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  Settle();
  // The first transaction has been silent long enough and goes; the new
  // client takes its place.
  clock_.Advance(std::chrono::milliseconds(kStressSilenceMs - kSilentGraceMs + 100));
  EXPECT_TRUE(ClosedByServer(first.fd()));
  ASSERT_TRUE(platform::SendAll(fresh.fd(), "hello\n", kWaitMs));
  EXPECT_EQ(ReadSome(fresh.fd()), "ok");
  EXPECT_TRUE(StillOpen(second.fd()));
  for (const platform::Socket& s : again) EXPECT_TRUE(StillOpen(s.fd()));
}

// Queue: once it is full, a further connection of an address that holds
// connections already is told the protocol's refusal and closed, and a new
// client takes the place of the one of such an address queued last, which
// is told the same; the new client takes the next room made.
TEST_F(RuleFixture, AFullQueueTurnsTheCrowdAwayWithAnAnswerAndKeepsANewClient) {
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  settings.turned_away_answer = "busy\n";
  StartStates(settings);
  platform::Socket crowd = Client("127.0.0.2", "tx\n");
  clock_.Advance(std::chrono::milliseconds(100));
  platform::Socket other = Client("127.0.0.3", "tx\n");
  // Two transactions that spoke lately: none may go. The first one's
  // address fills the queue and asks once more; then a new client comes.
  std::vector<platform::Socket> again;
  for (int i = 0; i <= platform::kDefaultListenBacklog; ++i) again.push_back(Connect("127.0.0.2"));
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  platform::Socket fresh = Connect("127.0.0.5");
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  Settle();
  size_t told = 0;
  for (const platform::Socket& s : again) {
    if (platform::WaitReadable(s.fd(), 0) != platform::WaitResult::kReady) continue;
    EXPECT_EQ(ReadAll(s.fd()), "busy\n");
    ++told;
  }
  EXPECT_EQ(told, 2u);
  EXPECT_TRUE(StillOpen(fresh.fd()));
  // The transaction silent longest goes; the new client takes its place.
  clock_.Advance(std::chrono::milliseconds(kStressSilenceMs - 50));
  EXPECT_TRUE(ClosedByServer(crowd.fd()));
  ASSERT_TRUE(platform::SendAll(fresh.fd(), "hello\n", kWaitMs));
  EXPECT_EQ(ReadSome(fresh.fd()), "ok");
  EXPECT_TRUE(StillOpen(other.fd()));
}

// Queue: a new client queued behind another goes away (it resets) while it
// waits. Room is made for the first, and the look for the next room drops
// the one gone and finds the new clients' queue empty, with an idle
// connection that may go: nothing is taken then, and the server serves on
// and stops cleanly.
TEST_F(RuleFixture, ANewClientGoneFromTheQueueLeavesItEmptyAndServed) {
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  StartStates(settings);
  platform::Socket idle = Client("127.0.0.2", "idle\n");
  platform::Socket cut = Client("127.0.0.3", "");
  clock_.Advance(std::chrono::milliseconds(kStressSilenceMs));
  // The silent one goes for a newcomer; its address left a connection
  // unused, so new connections are queued at the total from now on.
  platform::Socket silent = Client("127.0.0.4", "");
  EXPECT_TRUE(ClosedByServer(cut.fd()));
  // The newcomer is silent within its grace: the idle one stays, and two
  // new clients wait in the queue, the first with its request begun.
  platform::Socket first = Connect("127.0.0.5");
  ASSERT_TRUE(platform::SendAll(first.fd(), "x", kWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  platform::Socket gone = Connect("127.0.0.6");
  EXPECT_TRUE(WaitUntil([&] { return Backlog(listener_->fd()) == 0; }));
  Settle();
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  gone.Close();
  Settle();
  EXPECT_TRUE(StillOpen(idle.fd()) && StillOpen(silent.fd()));
  // The silent one goes for the first; then the one gone is dropped.
  clock_.Advance(std::chrono::milliseconds(kSilentGraceMs));
  EXPECT_TRUE(ClosedByServer(silent.fd()));
  ASSERT_TRUE(platform::SendAll(first.fd(), "\n", kWaitMs));
  EXPECT_EQ(ReadSome(first.fd()), "ok");
  Settle();
  EXPECT_TRUE(StillOpen(idle.fd()));
  // The next new client takes the idle one's place.
  platform::Socket next = Connect("127.0.0.7");
  EXPECT_TRUE(ClosedByServer(idle.fd()));
  ASSERT_TRUE(platform::SendAll(next.fd(), "bye\n", kWaitMs));
  EXPECT_EQ(ReadAll(next.fd()), "ok");
  Stop();
  EXPECT_TRUE(ended_);
}

// A connection that drops the rest of a refused request (a mail answered as
// having no room) makes room at once, at the total and for its address; a
// fresh transaction beside it stays.
TEST_F(RuleFixture, AConnectionDroppingARefusedRequestMakesRoomAtOnce) {
  ConnectionServerSettings settings;
  settings.max_connections = 2;
  StartStates(settings);
  platform::Socket tx = Client("127.0.0.2", "tx\n");
  platform::Socket drop = Client("127.0.0.3", "drop\n");
  platform::Socket next = Connect("127.0.0.4");
  EXPECT_TRUE(ClosedByServer(drop.fd()));
  ASSERT_TRUE(platform::SendAll(next.fd(), "drop\n", kWaitMs));
  EXPECT_EQ(ReadSome(next.fd()), "ok");
  Settle();
  platform::Socket last = Connect("127.0.0.4");
  EXPECT_TRUE(ClosedByServer(next.fd()));
  EXPECT_TRUE(StillOpen(tx.fd()));
  ASSERT_TRUE(platform::SendAll(last.fd(), "bye\n", kWaitMs));
  EXPECT_EQ(ReadAll(last.fd()), "ok");
}

// Per address: at its bound an address makes room among its own silent and
// idle connections only, idle first; a connection in service, mid-request or
// mid-transaction is never closed for it: the new one is turned away instead,
// told the protocol's refusal.
TEST_F(RuleFixture, AnAddressAtItsBoundMakesRoomOnlyOfItsIdleConnections) {
  ConnectionServerSettings settings;
  settings.max_per_address = 3;
  settings.turned_away_answer = "busy\n";
  StartStates(settings);
  platform::Socket busy = Connect();
  ASSERT_TRUE(platform::SendAll(busy.fd(), "hold\n", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate_->inside.load() == 1; }));
  platform::Socket tx = Client("127.0.0.1", "tx\n");
  platform::Socket part = Client("127.0.0.1", "half a req");
  platform::Socket other = Client("127.0.0.2", "idle\n");
  platform::Socket refused = Connect();
  EXPECT_EQ(ReadAll(refused.fd()), "busy\n");
  EXPECT_EQ(LogCount("3 connections from 127.0.0.1 open, none of them idle: further ones are "
                     "turned away"),
            1u);
  EXPECT_TRUE(StillOpen(tx.fd()) && StillOpen(part.fd()) && StillOpen(other.fd()));
  ASSERT_TRUE(platform::SendAll(part.fd(), "uest\n", kWaitMs));
  EXPECT_EQ(ReadSome(part.fd()), "ok");
  Settle();
  // part is idle now, and a new one that sent nothing yet is silent: the
  // idle one goes first, then the silent one.
  platform::Socket fresh = Connect();
  EXPECT_TRUE(ClosedByServer(part.fd()));
  EXPECT_TRUE(WaitUntil([&] {
    return LogCount(
               "Connection from 127.0.0.1 closed to make room: 3 connections from "
               "127.0.0.1 open") == 1;
  }));
  platform::Socket newer = Connect();
  EXPECT_TRUE(ClosedByServer(fresh.fd()));
  ASSERT_TRUE(platform::SendAll(newer.fd(), "idle\n", kWaitMs));
  EXPECT_EQ(ReadSome(newer.fd()), "ok");
  EXPECT_TRUE(StillOpen(tx.fd()) && StillOpen(other.fd()));
  gate_->Open();
  EXPECT_EQ(ReadSome(busy.fd()), "ok");
}

// Where no worker at all can be had, the connection closed to make room for
// another of its address is finished at once; the address's bound still
// holds for the one that took its place, and a third one takes that one's
// place in turn.
TEST_F(RuleFixture, WithoutAnyWorkerAnAddressAtItsBoundKeepsItsBound) {
  const auto run = [this] {
    ConnectionServerSettings settings;
    settings.max_per_address = 1;
    StartStates(settings);
    const platform::NoNewThreads no_threads;
    platform::Socket first = Client("127.0.0.1", "");
    platform::Socket second = Client("127.0.0.1", "");
    const bool first_closed = ClosedByServer(first.fd());
    const bool second_kept = StillOpen(second.fd());
    platform::Socket third = Client("127.0.0.1", "");
    const bool second_closed = ClosedByServer(second.fd());
    const bool third_kept = StillOpen(third.fd());
    Stop();
    std::fprintf(stderr, "first closed %d, second kept %d, then closed %d, third kept %d\n",
                 first_closed, second_kept, second_closed, third_kept);
    return first_closed && second_kept && second_closed && third_kept &&
           LogCount("Error starting thread") >= 2;
  };
  // In a process of its own: no worker of the server started yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A client that ended its sending side after its request keeps its place
// while the request is served (a newcomer of its address at the bound is
// turned away) and gets its answer; then the place is free.
TEST_F(RuleFixture, AClientThatEndsItsSendingSideKeepsItsPlaceUntilAnswered) {
  ConnectionServerSettings settings;
  settings.max_per_address = 1;
  settings.turned_away_answer = "busy\n";
  StartStates(settings);
  platform::Socket ended = Connect();
  ASSERT_TRUE(SendAndEnd(ended.fd(), "hold\n"));
  ASSERT_TRUE(WaitUntil([&] { return gate_->inside.load() == 1; }));
  platform::Socket newcomer = Connect();
  EXPECT_EQ(ReadAll(newcomer.fd()), "busy\n");
  gate_->Open();
  EXPECT_EQ(ReadAll(ended.fd()), "ok");
  platform::Socket next = Connect();
  ASSERT_TRUE(platform::SendAll(next.fd(), "bye\n", kWaitMs));
  EXPECT_EQ(ReadAll(next.fd()), "ok");
}

// A session that waits on its worker for the rest of a request
// (WaitingForRequest) counts as a request that brings nothing: once past the
// floor's grace it may go to make room, its wait ending as at its peer's
// close.
TEST_F(RuleFixture, ASessionWaitingOnItsWorkerGoesOnceBelowTheFloor) {
  std::atomic<int> waits{0};
  std::atomic<int> ended{0};
  ConnectionServerSettings settings = SessionServerSettings("", 1, 0);
  Start(settings, ServeOnce(
                      [&](platform::Socket s) {
                        platform::SendAll(s.fd(), "220", kWaitMs);
                        char buf[64];
                        long n;
                        {
                          WaitingForRequest waiting(s.fd());
                          ++waits;
                          n = platform::Receive(s.fd(), buf, sizeof buf, kWaitMs);
                        }
                        if (n > 0) platform::SendAll(s.fd(), "250", kWaitMs);
                        ++ended;
                      },
                      &stop_));
  platform::Socket waiting = Connect();
  EXPECT_EQ(ReadSome(waiting.fd()), "220");
  ASSERT_TRUE(WaitUntil([&] { return waits.load() == 1; }));
  platform::Socket next = Connect();
  Settle();
  EXPECT_EQ(ended.load(), 0);
  clock_.Advance(std::chrono::milliseconds(kFloorGraceMs + 1000));
  EXPECT_EQ(ReadSome(next.fd()), "220");
  EXPECT_TRUE(ClosedByServer(waiting.fd()));
  EXPECT_EQ(ended.load(), 1);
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
