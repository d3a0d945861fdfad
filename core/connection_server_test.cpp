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
    auto l = platform::TcpListener::Listen("127.0.0.1", 0);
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
  platform::Socket Connect() {
    auto s = platform::ConnectTcp("127.0.0.1", listener_->port(), kWaitMs);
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
  platform::Socket b = Connect();
  platform::Socket c = Connect();
  for (auto* s : {&a, &b, &c}) ASSERT_TRUE(platform::SendAll(s->fd(), "x", kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == 2; }));
  // The third stays in the backlog while two are open.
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
  ConnectionServerSettings settings = SessionServerSettings("", 2);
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
