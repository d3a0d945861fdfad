#include "core/connection_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

// Longest wait of the listener's thread between looks at the stop flag and
// the clock.
constexpr int kReactorSliceMs = 250;
// Connections taken from the backlog in one go before the others get a turn.
constexpr int kAcceptBurst = 64;
constexpr size_t kDrainBuffer = 4096;
constexpr int kDrainReadsPerTurn = 16;
constexpr int kEpollBatch = 128;
// A shortage of descriptors is logged again only after this long without
// one.
constexpr int kShortageLogQuietSeconds = 60;
// Sockets that the server drains for others at once; beyond, the caller
// drains its own.
constexpr size_t kMaxClosing = 4096;
// The closes the task a worker runs hands over (Server::Worker).
thread_local std::vector<int>* t_closes = nullptr;

class OnceConnection : public ServedConnection {
 public:
  OnceConnection(platform::Socket socket,
                 std::shared_ptr<std::function<void(platform::Socket)>> serve,
                 const std::atomic<bool>* stop)
      : socket_(std::move(socket)), serve_(std::move(serve)), stop_(stop) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    (*serve_)(std::move(socket_));
    return ServeStep::Done();
  }
  void Abandon() override {
    if (socket_.valid()) CloseSocketGracefully(socket_.Release(), stop_);
  }

 private:
  platform::Socket socket_;
  std::shared_ptr<std::function<void(platform::Socket)>> serve_;
  const std::atomic<bool>* stop_;
};

// What an epoll event points at.
enum class Watch { kListener, kWake, kConnection, kClosing };

struct Watched {
  explicit Watched(Watch w) : watch(w) {}
  Watch watch;
};

struct Entry : Watched {
  Entry() : Watched(Watch::kConnection) {}
  std::unique_ptr<ServedConnection> connection;
  int fd = -1;
  bool waiting = false;  // registered with epoll, in the waiting list
  int64_t deadline_ms = 0;
  std::list<Entry*>::iterator in_list;
  std::multimap<int64_t, Entry*>::iterator in_rest;  // while put off
};

// Whether a connection has input waiting (or its peer closed it), so that
// a worker may read it at once instead of its being watched for it first.
bool HasInput(int fd) {
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Reads what a closing connection's peer still sent: true once the peer has
// closed (or the socket failed), false while it may send more. A few reads a
// call, so that a peer that floods cannot hold the thread.
bool DrainedToEnd(int fd) {
  char buffer[kDrainBuffer];
  for (int reads = 0; reads < kDrainReadsPerTurn;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  return false;
}

struct Closing : Watched {
  Closing() : Watched(Watch::kClosing) {}
  int fd = -1;
  int64_t deadline_ms = 0;
  std::list<Closing*>::iterator in_list;
};

struct Task {
  Entry* entry;
  bool abandon;
};

struct Done {
  Entry* entry;
  ServeStep step;
};

class Server : public CloseTaker {
 public:
  Server(platform::TcpListener& listener, const ConnectionServerSettings& settings,
         const ConnectionServerHost& host, const ConnectionFactory& factory)
      : listener_(listener),
        settings_(settings),
        host_(host),
        factory_(factory),
        threads_(host.threads ? *host.threads : DefaultThreadTable()),
        running_(host.running ? *host.running : DefaultRunningThreadCount()) {
    settings_.max_connections = std::max<size_t>(settings_.max_connections, 1);
    settings_.max_workers = std::max<size_t>(settings_.max_workers, 1);
    settings_.idle_seconds = std::max(settings_.idle_seconds, 1);
    if (settings_.max_put_off == 0) {
      settings_.max_put_off = std::max<size_t>(settings_.max_connections / 2, 1);
    }
  }
  ~Server() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Run();
  bool TakeClose(int fd) override;

 private:
  bool Stopping() const { return (host_.stop && host_.stop->load()) || listener_closed_; }
  void Log(std::string_view text) const {
    if (host_.log) host_.log(settings_.routine, text);
  }
  bool Open();
  void Wake();
  void SetListenerArmed(bool armed);
  void UpdateListener();
  void AcceptSome();
  void NoDescriptors(int error);
  void Add(platform::Socket socket);
  void StartWaiting(Entry* e);
  void StopWaiting(Entry* e);
  void Dispatch(Entry* e, bool abandon);
  bool StartWorker();
  void Worker(std::list<std::thread>::iterator self);
  void Finish(Entry* e);
  void TakeDone();
  void TakeClosing();
  void Drain(Closing* c);
  void CloseNow(Closing* c);
  void PutOff(Entry* e, std::chrono::milliseconds delay);
  void Resume(Entry* e);
  void Expire(int64_t now);
  int NextWaitMs(int64_t now) const;
  void Shutdown();
  void ReapWorkers();

  platform::TcpListener& listener_;
  ConnectionServerSettings settings_;
  const ConnectionServerHost& host_;
  const ConnectionFactory& factory_;
  ThreadTable& threads_;
  std::atomic<int32_t>& running_;

  // Owned by the listener's thread.
  int epoll_ = -1;
  int wake_ = -1;
  Watched listener_watch_{Watch::kListener};
  Watched wake_watch_{Watch::kWake};
  std::atomic<bool> wake_sent_{false};  // a wake is on its way to the thread
  bool armed_ = false;
  bool listener_closed_ = false;
  size_t open_ = 0;              // entries alive
  size_t busy_ = 0;              // entries queued for or held by a worker
  std::list<Entry*> waiting_;    // by deadline
  std::list<Closing*> closing_;  // by deadline
  std::multimap<int64_t, Entry*> resting_;  // by the time to resume
  bool out_of_descriptors_ = false;
  int64_t quiet_until_ms_ = 0;  // a new shortage is logged from then on
  bool recovery_logged_ = true;
  int pause_ms_ = 0;
  int64_t resume_ms_ = 0;
  int64_t put_off_quiet_until_ms_ = 0;  // a full delay queue is logged from then on

  // Shared with the workers and with TakeClose, under mu_.
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Task> tasks_;
  std::vector<Done> done_;
  std::vector<int> to_close_;
  // Handed over, not closed yet; asked and counted by the workers without
  // the lock.
  std::atomic<size_t> closing_count_{0};
  std::atomic<bool> refuse_closes_{false};
  bool ending_ = false;
  size_t idle_workers_ = 0;
  std::atomic<size_t> finishing_{0};  // done with a task, taking the lock
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> retired_;
};

bool Server::Open() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_watch_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  ev.events = 0;
  ev.data.ptr = &listener_watch_;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_.fd(), &ev) == 0;
}

void Server::Wake() {
  // One wake until the listener's thread takes it: what was handed over
  // before that is seen by the same turn.
  if (wake_sent_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Server::SetListenerArmed(bool armed) {
  if (armed == armed_) return;
  epoll_event ev{};
  ev.events = armed ? uint32_t{EPOLLIN} : 0u;
  ev.data.ptr = &listener_watch_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_.fd(), &ev) == 0) armed_ = armed;
}

void Server::UpdateListener() {
  if (out_of_descriptors_ && platform::MonotonicMs() >= resume_ms_) {
    // Time to try again: the listener is armed, and the next accept tells.
    resume_ms_ = 0;
  }
  SetListenerArmed(!Stopping() && open_ < settings_.max_connections && resume_ms_ == 0);
}

void Server::NoDescriptors(int error) {
  const int64_t now = platform::MonotonicMs();
  if (!out_of_descriptors_) {
    out_of_descriptors_ = true;
    pause_ms_ = kFirstAcceptPauseMs;
  } else {
    pause_ms_ = std::min(pause_ms_ * 2, kLongestAcceptPauseMs);
  }
  // Descriptors that come and go make short spells of success: one line
  // for a shortage until it has been over for a while.
  if (now >= quiet_until_ms_) {
    Log(StringPrintf("Error %d from accept: no descriptor free, new connections wait", error));
    recovery_logged_ = false;
  }
  quiet_until_ms_ = now + int64_t{kShortageLogQuietSeconds} * 1000;
  resume_ms_ = now + pause_ms_;
  SetListenerArmed(false);
}

void Server::AcceptSome() {
  using S = platform::TcpListener::AcceptStatus;
  for (int i = 0; i < kAcceptBurst && open_ < settings_.max_connections && resume_ms_ == 0; ++i) {
    platform::TcpListener::AcceptResult r = listener_.Accept(0);
    if (r.status == S::kAccepted) {
      if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        if (!recovery_logged_) Log("Accepting connections again");
        recovery_logged_ = true;
      }
      Add(std::move(r.socket));
      continue;
    }
    if (r.status == S::kNoDescriptors) {
      NoDescriptors(errno);
    } else if (r.status == S::kClosed) {
      listener_closed_ = true;
    }
    if (r.status != S::kFailed) return;
  }
}

void Server::Add(platform::Socket socket) {
  auto e = std::make_unique<Entry>();
  e->fd = socket.fd();
  e->connection = factory_(std::move(socket));
  if (!e->connection) return;
  ++open_;
  Entry* raw = e.release();
  if (settings_.wait_for_data && !HasInput(raw->connection->fd())) {
    StartWaiting(raw);
  } else {
    Dispatch(raw, false);
  }
}

void Server::StartWaiting(Entry* e) {
  e->fd = e->connection->fd();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = e;
  if (e->fd < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    Dispatch(e, true);
    return;
  }
  e->waiting = true;
  e->deadline_ms = platform::MonotonicMs() + int64_t{settings_.idle_seconds} * 1000;
  e->in_list = waiting_.insert(waiting_.end(), e);
}

void Server::StopWaiting(Entry* e) {
  if (!e->waiting) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
  waiting_.erase(e->in_list);
  e->waiting = false;
}

void Server::Dispatch(Entry* e, bool abandon) {
  ++busy_;
  std::unique_lock lock(mu_);
  tasks_.push_back({e, abandon});
  if (idle_workers_ + finishing_.load() >= tasks_.size()) {
    work_.notify_one();
    return;
  }
  const size_t live = workers_.size() - retired_.size();
  if (live >= settings_.max_workers) return;  // waits its turn
  // When no thread can be started, a live worker takes it in time.
  if (StartWorker() || live > 0) return;
  // No thread at all to serve it: the connection is closed here.
  tasks_.pop_back();
  lock.unlock();
  Log("Error starting thread");
  --busy_;
  e->connection->Abandon();
  Finish(e);
}

bool Server::StartWorker() {
  auto it = workers_.emplace(workers_.end());
  try {
    *it = std::thread([this, it] { Worker(it); });
  } catch (const std::system_error&) {
    workers_.erase(it);
    return false;
  }
  return true;
}

void Server::Worker(std::list<std::thread>::iterator self) {
  ThreadFrame frame(threads_, running_);
  CloseTaker* before = SetThreadCloseTaker(this);
  // The closes a task hands over go to the listener's thread with the task's
  // end, under one taking of the lock.
  std::vector<int> closes;
  t_closes = &closes;
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (ending_) break;
      ++idle_workers_;
      const bool woken = work_.wait_for(lock, std::chrono::seconds(kWorkerIdleSeconds),
                                        [this] { return !tasks_.empty() || ending_; });
      --idle_workers_;
      if (!woken) break;  // a quiet minute: this worker ends
      continue;
    }
    Task t = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    ServeStep step;
    if (t.abandon) {
      t.entry->connection->Abandon();
    } else {
      step = t.entry->connection->Serve();
    }
    ++finishing_;  // about to look for the next task: no new worker for it
    lock.lock();
    --finishing_;
    done_.push_back({t.entry, step});
    to_close_.insert(to_close_.end(), closes.begin(), closes.end());
    closes.clear();
    Wake();
  }
  retired_.push_back(self);
  lock.unlock();
  t_closes = nullptr;
  SetThreadCloseTaker(before);
  Wake();
}

void Server::ReapWorkers() {
  std::vector<std::list<std::thread>::iterator> retired;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
  }
  for (auto it : retired) {
    if (it->joinable()) it->join();
    std::lock_guard lock(mu_);
    workers_.erase(it);
  }
}

void Server::Finish(Entry* e) {
  delete e;  // the connection object closes what it still owns
  --open_;
  if (out_of_descriptors_) resume_ms_ = platform::MonotonicMs();  // a descriptor is free
}

void Server::TakeDone() {
  std::vector<Done> done;
  {
    std::lock_guard lock(mu_);
    done.swap(done_);
  }
  for (const Done& d : done) {
    --busy_;
    switch (d.step.kind) {
      case ServeStep::kDone:
        Finish(d.entry);
        break;
      case ServeStep::kWaitForData:
        if (Stopping()) {
          Dispatch(d.entry, true);
        } else {
          StartWaiting(d.entry);
        }
        break;
      case ServeStep::kResumeLater:
        if (Stopping()) {
          Dispatch(d.entry, false);
        } else {
          PutOff(d.entry, d.step.delay);
        }
        break;
    }
  }
}

bool Server::TakeClose(int fd) {
  // Only a worker's task hands closes over (with its end).
  if (t_closes == nullptr || refuse_closes_.load(std::memory_order_acquire)) return false;
  if (closing_count_.fetch_add(1, std::memory_order_relaxed) >= kMaxClosing) {
    closing_count_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  t_closes->push_back(fd);
  return true;
}

void Server::TakeClosing() {
  std::vector<int> fds;
  {
    std::lock_guard lock(mu_);
    fds.swap(to_close_);
  }
  for (int fd : fds) {
    auto c = std::make_unique<Closing>();
    c->fd = fd;
    // A peer that has closed already (it read the answer meanwhile) is not
    // watched for it.
    if (DrainedToEnd(fd)) {
      CloseNow(c.release());
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c.get();
    if (Stopping() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      CloseNow(c.release());
      continue;
    }
    c->deadline_ms = platform::MonotonicMs() + int64_t{kGracefulCloseSeconds} * 1000;
    Closing* raw = c.release();
    raw->in_list = closing_.insert(closing_.end(), raw);
  }
}

void Server::CloseNow(Closing* c) {
  if (c->deadline_ms != 0) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
    closing_.erase(c->in_list);
  }
  ::close(c->fd);
  delete c;
  closing_count_.fetch_sub(1, std::memory_order_relaxed);
}

void Server::Drain(Closing* c) {
  if (DrainedToEnd(c->fd)) CloseNow(c);
}

void Server::PutOff(Entry* e, std::chrono::milliseconds delay) {
  const int64_t now = platform::MonotonicMs();
  if (resting_.size() < settings_.max_put_off) {
    e->in_rest = resting_.emplace(now + delay.count(), e);
    return;
  }
  // Too many wait already: this one is answered and closed at once.
  if (now >= put_off_quiet_until_ms_) {
    Log(StringPrintf("%zu delayed answers waiting: further ones are sent at once",
                     resting_.size()));
  }
  put_off_quiet_until_ms_ = now + int64_t{kShortageLogQuietSeconds} * 1000;
  Dispatch(e, true);
}

void Server::Resume(Entry* e) {
  resting_.erase(e->in_rest);
  Dispatch(e, false);
}

void Server::Expire(int64_t now) {
  while (!resting_.empty() && resting_.begin()->first <= now) Resume(resting_.begin()->second);
  while (!waiting_.empty() && waiting_.front()->deadline_ms <= now) {
    Entry* e = waiting_.front();
    StopWaiting(e);
    Dispatch(e, true);
  }
  while (!closing_.empty() && closing_.front()->deadline_ms <= now) CloseNow(closing_.front());
}

int Server::NextWaitMs(int64_t now) const {
  int64_t next = now + kReactorSliceMs;
  if (!waiting_.empty()) next = std::min(next, waiting_.front()->deadline_ms);
  if (!closing_.empty()) next = std::min(next, closing_.front()->deadline_ms);
  if (!resting_.empty()) next = std::min(next, resting_.begin()->first);
  if (resume_ms_ != 0) next = std::min(next, resume_ms_);
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, kReactorSliceMs));
}

void Server::Run() {
  bool reported = false;
  while (!Open()) {
    // Out of descriptors already: tried again each second.
    if (!reported) Log(StringPrintf("Error %d starting the connection server", errno));
    reported = true;
    if (epoll_ >= 0) ::close(std::exchange(epoll_, -1));
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
    if (!platform::SleepFor(std::chrono::seconds(1), host_.stop) || Stopping()) return;
  }
  epoll_event events[kEpollBatch];
  while (!Stopping()) {
    UpdateListener();
    const int n = ::epoll_wait(epoll_, events, kEpollBatch, NextWaitMs(platform::MonotonicMs()));
    if (n < 0 && errno != EINTR) {
      Log(StringPrintf("Error %d from epoll_wait", errno));
      break;
    }
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watched*>(events[i].data.ptr);
      switch (w->watch) {
        case Watch::kListener:
          // A listener that was shut down reports a hang-up.
          if (events[i].events & (EPOLLHUP | EPOLLERR)) {
            listener_closed_ = true;
          } else {
            accept = true;
          }
          break;
        case Watch::kWake: {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
          // After the read: a wake skipped from here on handed its work over
          // before this turn takes it.
          wake_sent_.store(false, std::memory_order_release);
          break;
        }
        case Watch::kConnection: {
          auto* e = static_cast<Entry*>(w);
          StopWaiting(e);
          Dispatch(e, false);
          break;
        }
        case Watch::kClosing:
          Drain(static_cast<Closing*>(w));
          break;
      }
    }
    TakeDone();
    TakeClosing();
    ReapWorkers();
    Expire(platform::MonotonicMs());
    if (accept && !Stopping()) AcceptSome();
  }
  Shutdown();
}

void Server::Shutdown() {
  SetListenerArmed(false);
  refuse_closes_.store(true, std::memory_order_release);
  TakeClosing();
  while (!closing_.empty()) CloseNow(closing_.front());
  while (!waiting_.empty()) {
    Entry* e = waiting_.front();
    StopWaiting(e);
    Dispatch(e, true);
  }
  // What was put off is done now.
  while (!resting_.empty()) Resume(resting_.begin()->second);
  // Connections in service finish; those that would wait again are given up.
  while (busy_ > 0) {
    epoll_event events[kEpollBatch];
    const int n = ::epoll_wait(epoll_, events, kEpollBatch, kReactorSliceMs);
    if (n > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
    }
    TakeDone();
    TakeClosing();
    ReapWorkers();
  }
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  work_.notify_all();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    retired_.clear();
  }
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
  TakeClosing();
}

}  // namespace

ConnectionFactory ServeOnce(std::function<void(platform::Socket)> serve,
                            const std::atomic<bool>* stop) {
  auto shared = std::make_shared<std::function<void(platform::Socket)>>(std::move(serve));
  return [shared, stop](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
    return std::make_unique<OnceConnection>(std::move(socket), shared, stop);
  };
}

void ServeConnections(platform::TcpListener& listener, const ConnectionServerSettings& settings,
                      const ConnectionServerHost& host, const ConnectionFactory& factory) {
  Server server(listener, settings, host, factory);
  // The listener's own graceful closes are finished by the server as well.
  CloseTaker* before = SetThreadCloseTaker(&server);
  server.Run();
  SetThreadCloseTaker(before);
}

void ServeOnCallingThread(ServedConnection& connection, const std::atomic<bool>* stop) {
  for (ServeStep step = connection.Serve(); step.kind != ServeStep::kDone;
       step = connection.Serve()) {
    if (step.kind == ServeStep::kResumeLater) platform::SleepFor(step.delay, stop);
  }
}

ConnectionServerHost GatewayServerHost() {
  ConnectionServerHost host;
  host.stop = &Gateway().stop;
  host.log = [](std::string_view routine, std::string_view text) { WriteDebugLog(routine, text); };
  return host;
}

ConnectionServerSettings WebServerSettings(std::string_view routine, const SettingReader& setting) {
  ConnectionServerSettings s;
  s.routine = routine;
  s.max_connections = BoundSetting(setting("WebMaxConnections"), kDefaultMaxWebConnections);
  s.max_workers = BoundSetting(setting("WebThreadCount"), kDefaultWebThreadCount);
  s.wait_for_data = true;
  s.idle_seconds = kProcessReadTimeoutSeconds;
  return s;
}

int WebRequestDeadline(const SettingReader& setting) {
  return static_cast<int>(std::min<size_t>(
      BoundSetting(setting("WebRequestDeadline"), kDefaultRequestDeadlineSeconds), 1000000));
}

ConnectionServerSettings SessionServerSettings(std::string_view routine, size_t max_sessions) {
  ConnectionServerSettings s;
  s.routine = routine;
  s.max_connections = max_sessions;
  s.max_workers = max_sessions;
  s.wait_for_data = false;
  return s;
}

size_t BoundSetting(std::string_view text, size_t fallback) {
  const long value = SettingNumber(text);
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace gw
