#include "core/connection_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/closing_sockets.h"
#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/recent_rate.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/clock.h"
#include "platform/os/memory.h"
#include "platform/os/socket.h"

namespace gw {
namespace {

// Longest wait of the listener's thread between looks at the stop flag and
// the clock.
constexpr int kReactorSliceMs = 250;
// Connections taken from the backlog in one go before the others get a turn.
constexpr int kAcceptBurst = 64;
// An address whose connection went unused (closed to make room at the
// total, turned away from a full queue, gone while queued, or ended before
// its client said anything) is remembered this long: its new connections
// wait behind those of others at the total.
constexpr int64_t kUnusedLatelyMs = 10000;
// Otherwise connections are taken from the listen backlog into the server's
// own queue at the total once this part of it is used (1/n), so that the
// system never drops a client's handshake for a full backlog.
constexpr size_t kQueueAtBacklogPart = 4;
constexpr size_t kMaxUnusedLately = 65536;
// A connection past its time that another rule holds is looked at again
// this often while the server is full.
constexpr int64_t kRoomLookAgainMs = 10;
// A connection turned away is read and dropped this long at most after its
// answer.
constexpr int kTurnedAwayDrainSeconds = 2;
constexpr int kEpollBatch = 128;
// A condition that is logged is logged again only after this long without
// it.
constexpr int kLogQuietSeconds = 60;
// A graceful close handed over: the socket and how long it is drained.
struct HandedClose {
  int fd;
  int drain_seconds;
};
// The closes the task a worker runs hands over (Server::Worker).
thread_local std::vector<HandedClose>* t_closes = nullptr;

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

// A plain HTTP connection with one request (ServeHttpRequest).
class HttpOnceConnection : public ServedConnection {
 public:
  using Handler = std::function<void(platform::Socket, const std::string*)>;
  using Options = std::function<ProcessReadOptions()>;
  HttpOnceConnection(platform::Socket socket, std::shared_ptr<const Options> options,
                     std::shared_ptr<const Handler> serve, const std::atomic<bool>* stop)
      : socket_(std::move(socket)),
        make_options_(std::move(options)),
        serve_(std::move(serve)),
        stop_(stop) {}
  int fd() const override { return socket_.fd(); }
  ServeStep Serve() override {
    if (!reader_) {
      options_ = (*make_options_)();
      // Read back once its turn at the gate for finished bodies has come,
      // which it waits for without a worker.
      options_.judge_first = true;
      reader_.emplace(options_);
    }
    Connection connection = Connection::Borrow(socket_.fd());
    RequestReader::State state = reader_->Step(connection);
    if (state == RequestReader::State::kMore) return WaitForRestOfRequest(*reader_);
    if (state == RequestReader::State::kWhole || state == RequestReader::State::kAtGate) {
      state = reader_->ReadBack(connection, CurrentConnectionWake());
      if (state == RequestReader::State::kAtGate) return ServeStep::AwaitWake(reader_->received());
    }
    std::string request = std::move(reader_->request());
    // The request counts at the gate for finished bodies until served.
    const BodyGate::Ticket ticket = reader_->take_ticket();
    reader_.reset();
    (*serve_)(std::move(socket_), state == RequestReader::State::kComplete ? &request : nullptr);
    return ServeStep::Done();
  }
  void Abandon() override {
    if (socket_.valid()) CloseSocketGracefully(socket_.Release(), stop_);
  }

 private:
  platform::Socket socket_;
  std::shared_ptr<const Options> make_options_;
  std::shared_ptr<const Handler> serve_;
  const std::atomic<bool>* stop_;
  ProcessReadOptions options_;
  std::optional<RequestReader> reader_;
};

// What an epoll event points at.
enum class Watch { kListener, kWake, kConnection, kClosing };

struct Watched {
  explicit Watched(Watch w) : watch(w) {}
  Watch watch;
};

struct Entry;
using Ranked = std::multimap<int64_t, Entry*>;
class Server;

// What wakes a connection that waits for a wake (ServeStep::AwaitWake): the
// listener's thread clears it when the connection ends.
struct EntryWake {
  std::mutex mu;
  Server* server = nullptr;  // under mu
  Entry* entry = nullptr;    // the listener's thread
};

// Where a connection stands while it waits without a worker (the table at
// the top of connection_server.h; on a worker it is served).
enum class State { kSilent, kIdle, kArriving, kInTransaction, kDropping, kPutOff, kAwaitingWake };

// Connections that may be closed to make room, by the time they entered
// their state: the first of each goes first.
struct Closable {
  Ranked silent;
  Ranked idle;
  Ranked arriving;
  Ranked transaction;  // by the time their wait began
  Ranked dropping;     // reading a refused request's rest
  // Under the server's lock: sessions of workers that wait for the rest of
  // a request (WaitingForRequest).
  Ranked sessions;

  // The connections of a state; nullptr for one that never goes.
  Ranked* Of(State state) {
    switch (state) {
      case State::kSilent:
        return &silent;
      case State::kIdle:
        return &idle;
      case State::kArriving:
        return &arriving;
      case State::kInTransaction:
        return &transaction;
      case State::kDropping:
        return &dropping;
      case State::kPutOff:
      case State::kAwaitingWake:
        break;
    }
    return nullptr;
  }
};

// The connections of one client address.
struct AddressCount {
  std::atomic<size_t> open{0};  // counted in its bound
  // The listener's thread:
  size_t entries = 0;  // alive, counted or not
  size_t put_off = 0;  // waiting out a delay
  Ranked awaiting_turn;  // of them, requests waiting for their turn
  Closable closable;
};

struct Entry : Watched {
  Entry() : Watched(Watch::kConnection) {}
  std::unique_ptr<ServedConnection> connection;
  int fd = -1;
  uint32_t address = 0;  // the client's, in network order
  AddressCount* of_address = nullptr;
  // In the bounds; no longer once its close begins or it is closed to make
  // room.
  std::atomic<bool> counted{true};
  State state = State::kSilent;
  bool busy = false;          // queued for or held by a worker: served
  bool heard = false;         // something came from its client once
  bool watched = false;       // registered with epoll
  bool own_deadline = false;  // the wait ends with Serve rather than Abandon
  bool stop_served = false;   // served once more as the program stops
  // Resumed after its delay: its place to wait stays its own until its
  // turn tells what comes next.
  bool keeps_put_off_place = false;
  int64_t deadline_ms = 0;    // of its wait
  int64_t since_ms = 0;       // in its state since (arriving: its request began)
  // What its last step said its request has brought, and its client's
  // recent rate (arriving).
  size_t held = 0;
  RecentRate rate;
  bool closable = false;
  Ranked::iterator in_deadlines;
  Ranked::iterator in_class;    // in the server's Closable of its state
  Ranked::iterator in_address;  // in its address's
  Ranked::iterator in_rest;
  bool awaits_turn = false;  // put off waiting for its turn (AwaitTurn)
  Ranked::iterator in_turns;
  Ranked::iterator in_address_turns;
  // Its wake, once its Serve asked for it (CurrentConnectionWake); a wake
  // that came while it was served (the listener's thread).
  std::shared_ptr<EntryWake> wake;
  bool wake_pending = false;
  // Under the server's lock: a session waiting on a worker for the rest of
  // a request (WaitingForRequest).
  int session_fd = -1;
  Ranked::iterator in_sessions;
  Ranked::iterator in_address_sessions;
};

// What a connection just taken has for a worker: nothing yet (it is watched
// for it), something to read at once (a request, also one its client ended
// its sending side after: it waits for the answer), or its client gone (a
// reset, or its end with nothing before it).
enum class Arrived { kNothing, kInput, kGone };

Arrived WhatArrived(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? Arrived::kNothing : Arrived::kInput;
    if (p.revents & (POLLHUP | POLLERR)) return Arrived::kGone;
    if (p.revents & POLLRDHUP) {
      return platform::PendingBytes(fd).value_or(0) > 0 ? Arrived::kInput : Arrived::kGone;
    }
    return (p.revents & POLLIN) ? Arrived::kInput : Arrived::kNothing;
  }
}

// Whether a request under way since since_ms brings fewer bytes than the
// floor lately (its client's recent rate; none: nothing comes).
bool BelowFloor(const Entry* request, int64_t since_ms, int64_t now, int64_t grace_ms) {
  if (now - since_ms < grace_ms) return false;
  return !request || request->rate.PerSecond(now, request->held) < kFloorBytesPerSecond;
}

// What a worker does with a connection.
enum class Action {
  kServe,
  kAbandon,
  kBusy,  // it found no room to wait out its delay
};

struct Task {
  Entry* entry;
  Action action;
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
    settings_.max_put_off_per_address = std::max<size_t>(settings_.max_put_off_per_address, 1);
    // Finished requests come and go by the megabyte, read back on one
    // thread and freed on another.
    platform::ReturnLargeBlocks();
  }
  ~Server() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Run();
  bool TakeClose(int fd, int drain_seconds) override;
  void WillClose(int fd) override;
  // A session of a worker begins and ends to wait for the rest of a request.
  void SessionWaits(Entry* e, int fd);
  void SessionWaitEnds(Entry* e);
  // The wake of a connection (CurrentConnectionWake), and its call: on any
  // thread.
  ConnectionWake WakeOf(Entry* e);
  void Woken(std::shared_ptr<EntryWake> wake);
  // The handler of a worker begins and ends to wait on another server
  // (WaitingOnOtherServer): false when the wait finds no room.
  bool OtherServerWaitBegins(Entry* e);
  void OtherServerWaitEnds(Entry* e);

 private:
  bool Stopping() const { return (host_.stop && host_.stop->load()) || listener_closed_; }
  void Log(std::string_view text) const {
    if (host_.log) host_.log(settings_.routine, text);
  }
  // Logs text unless the same condition was logged within the quiet time.
  void LogQuietly(int64_t& quiet_until_ms, std::string_view text);
  bool Open();
  void Wake();
  void SetListenerArmed(bool armed);
  void UpdateListener();
  void AcceptSome();
  void NoDescriptors(int error);
  void Add(platform::Socket socket, uint32_t address);
  // The server's own backlog.
  bool Queueing();
  // As many as the total, and at least as many as a listen backlog holds.
  size_t QueueBound() const {
    return std::max<size_t>(settings_.max_connections, platform::kDefaultListenBacklog);
  }
  void Queue(platform::Socket socket, uint32_t address);
  void TakeQueued();
  struct Queued;
  bool LeftTheQueue(const Queued& q) const;
  // When the first new client queued no longer waits for silent
  // connections to go (queued_ not empty).
  int64_t NewClientWaitedUntilMs() const { return queued_.front().since_ms + kSilentGraceMs; }
  bool NewClient(uint32_t address);
  void FirstNewClient();
  void TurnAway(platform::Socket socket, uint32_t address);
  void NoteUnused(uint32_t address);
  bool UnusedLately(uint32_t address);
  void ForgetUnused(int64_t now);
  // The rules Total and Per address.
  bool HasRoom();
  Entry* PickToClose(Closable& c, bool own_address, bool* session);
  Entry* BelowTheFloor(Closable& c, int64_t now, int64_t grace_ms, bool* session);
  bool CloseToMakeRoom(Closable& c, bool own_address, const std::string& why);
  void Uncount(Entry* e);
  void Heard(Entry* e);
  // Waiting without a worker.
  void MakeClosable(Entry* e);
  void MakeUnclosable(Entry* e);
  bool Watch(Entry* e, uint32_t events);
  void StartWaiting(Entry* e, int64_t deadline_ms);
  void StopWaiting(Entry* e);
  void Event(Entry* e, uint32_t events);
  void Waited(Entry* e, const ServeStep& step);
  // Woken.
  void AwaitWake(Entry* e);
  void TakeWoken();
  // Workers.
  void Dispatch(Entry* e, Action action);
  bool StartWorker();
  void Worker(std::list<std::thread>::iterator self);
  void Finish(Entry* e);
  void TakeDone();
  // The closes handed over go to closing_.
  void TakeClosing();
  void Drain(int fd, int drain_seconds);
  // The Put off rule.
  void PutOff(Entry* e, const ServeStep& step);
  bool MakeRoomToPutOff(Entry* e, bool awaits_turn);
  void Unrest(Entry* e);
  void GiveUpPutOffPlace(Entry* e);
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
  std::atomic<size_t> open_{0};  // entries counted in the bounds
  // Of them, those that have not heard from their client yet (waiting or
  // greeting it on a worker).
  std::atomic<size_t> unheard_{0};
  size_t busy_ = 0;   // entries queued for or held by a worker
  Ranked deadlines_;  // waiting entries by the end of their wait
  Closable closable_;
  std::unordered_map<uint32_t, AddressCount> per_address_;
  // Connections taken from the listen backlog at the total that wait,
  // unserved, for room: those of addresses whose connections went unused
  // lately wait behind the others (Queue).
  struct Queued {
    platform::Socket socket;
    uint32_t address;
    int64_t since_ms;
  };
  std::deque<Queued> queued_;
  std::deque<Queued> queued_again_;
  // Addresses by the time a connection of theirs last went unused, for
  // kUnusedLatelyMs.
  std::unordered_map<uint32_t, int64_t> unused_lately_;
  std::deque<std::pair<int64_t, uint32_t>> unused_order_;
  ClosingSockets closing_;
  Watched closing_watch_{Watch::kClosing};
  int64_t closing_quiet_until_ms_ = 0;  // drains ended for room are logged from then on
  Ranked resting_;               // by the time to resume
  Ranked awaiting_turn_;         // of them, requests waiting for their turn
  std::unordered_set<Entry*> awaiting_wake_;
  size_t kept_put_off_places_ = 0;  // of connections resumed and being served
  bool out_of_descriptors_ = false;
  int64_t shortage_quiet_until_ms_ = 0;  // a new shortage is logged from then on
  bool recovery_logged_ = true;
  int pause_ms_ = 0;
  int64_t resume_ms_ = 0;
  int64_t put_off_quiet_until_ms_ = 0;   // a full delay queue is logged from then on
  int64_t refused_quiet_until_ms_ = 0;   // so is a client beyond its bound
  int64_t room_quiet_until_ms_ = 0;      // and a connection closed to make room
  int64_t own_room_quiet_until_ms_ = 0;  // or closed for one of its own address
  int64_t queue_quiet_until_ms_ = 0;     // and a full queue of new connections

  // Shared with the workers and with TakeClose, under mu_.
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Task> tasks_;
  std::vector<Done> done_;
  std::vector<HandedClose> to_close_;
  std::vector<std::shared_ptr<EntryWake>> woken_;
  bool ending_ = false;
  size_t idle_workers_ = 0;
  std::atomic<size_t> finishing_{0};  // done with a task, taking the lock
  // Workers whose handlers wait on another server: not counted toward
  // max_workers; and how many of them serve each client address.
  size_t off_workers_ = 0;
  std::unordered_map<uint32_t, size_t> waits_of_address_;
  std::list<std::thread> workers_;
  std::vector<std::list<std::thread>::iterator> retired_;
  std::atomic<bool> full_{false};  // the listener waits for room
};

// The server and the connection that a worker serves (WaitingForRequest).
thread_local Server* t_server = nullptr;
thread_local Entry* t_entry = nullptr;

// The wake of a connection served on the calling thread
// (ServeOnCallingThread).
struct CallingWake {
  std::mutex mu;
  std::condition_variable woken_cv;
  bool woken = false;
};
thread_local std::shared_ptr<CallingWake>* t_calling_wake = nullptr;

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
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_.fd(), &ev) != 0) return false;
  // The graceful closes it finishes are read as their peers send.
  ev.events = EPOLLIN;
  ev.data.ptr = &closing_watch_;
  if (!closing_.Open() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, closing_.fd(), &ev) != 0) {
    return false;
  }
  return true;
}

void Server::Wake() {
  // One wake until the listener's thread takes it: what was handed over
  // before that is seen by the same turn.
  if (wake_sent_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Server::LogQuietly(int64_t& quiet_until_ms, std::string_view text) {
  const int64_t now = platform::MonotonicMs();
  const bool log = now >= quiet_until_ms;
  quiet_until_ms = now + int64_t{kLogQuietSeconds} * 1000;
  if (log) Log(text);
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
  const bool room = HasRoom();
  full_.store(!room, std::memory_order_relaxed);
  SetListenerArmed(!Stopping() && (room || Queueing()) && resume_ms_ == 0);
}

// Total: a new connection is taken while fewer are open than the bound, or
// while one may be closed to make room; otherwise it waits in the backlog.
bool Server::HasRoom() {
  if (open_.load(std::memory_order_relaxed) < settings_.max_connections) return true;
  bool session = false;
  return PickToClose(closable_, false, &session) != nullptr;
}

// The connection of c to close to make room, by the order of the Total
// rule: the one silent longest once silent kSilentGraceMs; else of the
// requests under way below the floor the one that began first; else, while
// no connection is silent (a silent one may go within kSilentGraceMs), the
// one idle longest. For an address's own room (own_address) the idle one
// longest goes also while others are silent, and then the one silent longest
// of any age. nullptr: none may go. *session: a session waiting on a worker.
Entry* Server::PickToClose(Closable& c, bool own_address, bool* session) {
  const int64_t now = platform::MonotonicMs();
  *session = false;
  if (!c.silent.empty() && now - c.silent.begin()->first >= kSilentGraceMs) {
    return c.silent.begin()->second;
  }
  if (Entry* e = BelowTheFloor(c, now, kFloorGraceMs, session)) return e;
  if (!c.dropping.empty()) return c.dropping.begin()->second;
  if (own_address) {
    if (!c.idle.empty()) return c.idle.begin()->second;
    return c.silent.empty() ? nullptr : c.silent.begin()->second;
  }
  // At the total a silent connection will be free to go soon: the others
  // wait for it, but a new client (of an address that holds no connection
  // and left none unused lately) no longer than a silent one's grace: a
  // crowd whose connections speak just before their grace, or that queued
  // before it, would hold it off for good. A churning crowd's addresses
  // leave their connections unused, so their connections never count as
  // new clients, and the others stay while its silent ones go.
  FirstNewClient();
  const bool waited = !queued_.empty() && now >= NewClientWaitedUntilMs();
  if ((!c.silent.empty() || unheard_.load(std::memory_order_relaxed) > 0) && !waited) {
    return nullptr;
  }
  // Else what has waited on its peer a while goes: a slow request first. A
  // session that speaks again within a second is not cut.
  if (Entry* e = BelowTheFloor(c, now, kStressGraceMs, session)) return e;
  if (!c.idle.empty() && now - c.idle.begin()->first >= kStressSilenceMs) {
    return c.idle.begin()->second;
  }
  if (!c.transaction.empty() && now - c.transaction.begin()->first >= kStressSilenceMs) {
    return c.transaction.begin()->second;
  }
  return nullptr;
}

// Of c's requests under way (and sessions waiting on their worker for one)
// the one that began first of those that have brought less than the floor
// for at least grace_ms; nullptr when none has.
Entry* Server::BelowTheFloor(Closable& c, int64_t now, int64_t grace_ms, bool* session) {
  for (const auto& [since, e] : c.arriving) {
    if (now - since < grace_ms) break;
    if (BelowFloor(e, since, now, grace_ms)) return e;
  }
  std::lock_guard lock(mu_);
  if (!c.sessions.empty() && BelowFloor(nullptr, c.sessions.begin()->first, now, grace_ms)) {
    *session = true;
    return c.sessions.begin()->second;
  }
  return nullptr;
}

// Closes the connection PickToClose chooses of c; false when none may go.
bool Server::CloseToMakeRoom(Closable& c, bool own_address, const std::string& why) {
  bool session = false;
  Entry* e = PickToClose(c, own_address, &session);
  if (!e) return false;
  if (session) {
    std::lock_guard lock(mu_);
    if (e->session_fd < 0) return false;  // its wait ended meanwhile
    // Its worker sees the end of the stream and ends the session; the entry
    // stays until its task is done.
    closable_.sessions.erase(e->in_sessions);
    e->of_address->closable.sessions.erase(e->in_address_sessions);
    platform::ShutdownBoth(std::exchange(e->session_fd, -1));
  } else {
    StopWaiting(e);
    platform::ShutdownBoth(e->fd);
  }
  Uncount(e);
  if (!own_address) NoteUnused(e->address);
  LogQuietly(own_address ? own_room_quiet_until_ms_ : room_quiet_until_ms_,
             StringPrintf("Connection from %s closed to make room: %s",
                          platform::FormatIPv4(e->address).c_str(), why.c_str()));
  if (!session) Dispatch(e, Action::kAbandon);
  return true;
}

// Something came from the connection's client.
void Server::Heard(Entry* e) {
  if (e->heard) return;
  e->heard = true;
  if (e->counted.load(std::memory_order_relaxed)) unheard_.fetch_sub(1, std::memory_order_relaxed);
}

// Takes the connection out of the bounds; on any thread.
void Server::Uncount(Entry* e) {
  if (!e->counted.exchange(false, std::memory_order_relaxed)) return;
  if (!e->heard) unheard_.fetch_sub(1, std::memory_order_relaxed);
  open_.fetch_sub(1, std::memory_order_relaxed);
  e->of_address->open.fetch_sub(1, std::memory_order_relaxed);
}

// The connection that this worker serves begins to close: it leaves the
// bounds before its client can see the end and come again.
void Server::WillClose(int fd) {
  if (t_entry && t_entry->fd == fd) Uncount(t_entry);
}

void Server::MakeClosable(Entry* e) {
  if (e->closable) return;
  Ranked* which = closable_.Of(e->state);
  if (!which) return;
  e->in_class = which->emplace(e->since_ms, e);
  e->in_address = e->of_address->closable.Of(e->state)->emplace(e->since_ms, e);
  e->closable = true;
}

void Server::MakeUnclosable(Entry* e) {
  if (!e->closable) return;
  closable_.Of(e->state)->erase(e->in_class);
  e->of_address->closable.Of(e->state)->erase(e->in_address);
  e->closable = false;
}

// Registers the connection's socket with epoll for events.
bool Server::Watch(Entry* e, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = e;
  if (::epoll_ctl(epoll_, e->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    return false;
  }
  e->watched = true;
  return true;
}

// Waits for the connection's next data without a worker, in its state.
void Server::StartWaiting(Entry* e, int64_t deadline_ms) {
  e->fd = e->connection->fd();
  if (e->fd < 0 || !e->counted || !Watch(e, EPOLLIN | EPOLLRDHUP)) {
    Dispatch(e, Action::kAbandon);
    return;
  }
  e->own_deadline = deadline_ms != 0;
  e->deadline_ms = e->own_deadline
                       ? deadline_ms
                       : platform::MonotonicMs() + int64_t{settings_.idle_seconds} * 1000;
  e->in_deadlines = deadlines_.emplace(e->deadline_ms, e);
  MakeClosable(e);
}

void Server::StopWaiting(Entry* e) {
  if (e->deadline_ms != 0) deadlines_.erase(e->in_deadlines);
  e->deadline_ms = 0;
  if (e->watched) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
    e->watched = false;
  }
  MakeUnclosable(e);
}

// Something came on a waiting connection, or its peer went.
void Server::Event(Entry* e, uint32_t events) {
  if (e->busy) return;  // an event of a wait already over
  // Its client has surely gone: the connection was reset or has failed. One
  // that has only ended its sending side may wait for its answer.
  const bool gone = (events & (EPOLLHUP | EPOLLERR)) != 0;
  const bool ended = gone || (events & EPOLLRDHUP) != 0;
  // A connection whose client has gone, or has ended with nothing left to
  // read, ends once its turn has read the rest: it makes room at once, and
  // none is closed for the place it held. One with a request still to read
  // keeps its place while that is served.
  if (gone || (ended && platform::PendingBytes(e->fd).value_or(0) == 0)) Uncount(e);
  if (e->state == State::kAwaitingWake) {
    // Its client has gone before its turn came: its place goes with it.
    if (!gone) return;
    awaiting_wake_.erase(e);
    StopWaiting(e);
    e->state = State::kInTransaction;
    Dispatch(e, Action::kAbandon);
    return;
  }
  if (e->state == State::kPutOff) {
    if (!ended) return;
    // Nobody waits for its answer any more. A connection put off goes at its
    // client's end as well: a guesser that gave up on its answer cannot be
    // told from a client that only ended its sending side, and it neither
    // keeps the places of its address nor has its log-in checked later.
    Unrest(e);
    Dispatch(e, Action::kAbandon);
    return;
  }
  Heard(e);
  StopWaiting(e);
  Dispatch(e, Action::kServe);
}

// A connection's turn ended with a wait for data: its state and its bytes.
void Server::Waited(Entry* e, const ServeStep& step) {
  State state = State::kIdle;
  if (!e->heard) {
    state = State::kSilent;
  } else if (step.waiting == ServeStep::Waiting::kArriving) {
    state = State::kArriving;
  } else if (step.waiting == ServeStep::Waiting::kInTransaction) {
    state = State::kInTransaction;
  } else if (step.waiting == ServeStep::Waiting::kDropping) {
    state = State::kDropping;
  }
  // A request under way keeps its start and its rate; anything else begins
  // anew (a session mid-transaction is silent from its last command).
  const bool same = state == e->state && !step.served;
  const int64_t now = platform::MonotonicMs();
  if (!same || state != State::kArriving) e->since_ms = now;
  if (state == State::kArriving) {
    if (!same) e->rate.Begin(now);
    e->rate.Saw(now, step.held);
  }
  e->held = step.held;
  e->state = state;
  StartWaiting(e, step.deadline_ms);
}

void Server::Dispatch(Entry* e, Action action) {
  ++busy_;
  e->busy = true;
  std::unique_lock lock(mu_);
  tasks_.push_back({e, action});
  if (idle_workers_ + finishing_.load() >= tasks_.size()) {
    work_.notify_one();
    return;
  }
  const size_t live = workers_.size() - retired_.size();
  if (live >= settings_.max_workers + off_workers_) return;  // waits its turn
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
  t_server = this;
  // The closes a task hands over go to the listener's thread with the task's
  // end, under one taking of the lock.
  std::vector<HandedClose> closes;
  t_closes = &closes;
  std::unique_lock lock(mu_);
  for (;;) {
    // One more than the workers may be, now that a wait on another server
    // has ended (another worker served in its place meanwhile): it ends.
    if (workers_.size() - retired_.size() > settings_.max_workers + off_workers_) {
      if (!tasks_.empty()) work_.notify_one();  // another takes them
      break;
    }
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
    t_entry = t.entry;
    switch (t.action) {
      case Action::kServe:
        step = t.entry->connection->Serve();
        break;
      case Action::kAbandon:
        t.entry->connection->Abandon();
        break;
      case Action::kBusy:
        step = t.entry->connection->Busy();
        if (step.kind == ServeStep::kResumeLater) {
          // No room to wait in either: it ends here.
          t.entry->connection->Abandon();
          step = ServeStep::Done();
        }
        break;
    }
    t_entry = nullptr;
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
  t_server = nullptr;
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
  if (e->wake) {
    std::lock_guard lock(e->wake->mu);
    e->wake->server = nullptr;
    e->wake->entry = nullptr;
  }
  if (!e->heard) NoteUnused(e->address);
  GiveUpPutOffPlace(e);
  Uncount(e);
  if (--e->of_address->entries == 0) per_address_.erase(e->address);
  delete e;  // the connection object closes what it still owns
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
    Entry* e = d.entry;
    e->busy = false;
    // A connection that waits out a delay again takes the place it kept.
    GiveUpPutOffPlace(e);
    switch (d.step.kind) {
      case ServeStep::kDone:
        Finish(e);
        break;
      case ServeStep::kWaitForData:
        if (Stopping()) {
          Dispatch(e, Action::kAbandon);
        } else {
          Waited(e, d.step);
        }
        break;
      case ServeStep::kAwaitWake:
        e->held = d.step.held;
        if (Stopping()) {
          Dispatch(e, Action::kAbandon);
        } else if (std::exchange(e->wake_pending, false)) {
          Dispatch(e, Action::kServe);  // its turn came while it was served
        } else {
          AwaitWake(e);
        }
        break;
      case ServeStep::kResumeLater:
        e->held = d.step.held;
        if (Stopping()) {
          // Served once more at once, then given up.
          const bool again = e->stop_served;
          e->stop_served = true;
          Dispatch(e, again ? Action::kAbandon : Action::kServe);
        } else {
          PutOff(e, d.step);
        }
        break;
    }
  }
}

bool Server::TakeClose(int fd, int drain_seconds) {
  // A worker's task hands its closes over with its end; the listener's own
  // thread hands them over for its next turn.
  if (t_closes) {
    t_closes->push_back({fd, drain_seconds});
    return true;
  }
  std::lock_guard lock(mu_);
  to_close_.push_back({fd, drain_seconds});
  return true;
}

void Server::TakeClosing() {
  std::vector<HandedClose> closes;
  {
    std::lock_guard lock(mu_);
    closes.swap(to_close_);
  }
  for (const auto& [fd, drain_seconds] : closes) Drain(fd, drain_seconds);
}

void Server::Drain(int fd, int drain_seconds) {
  // As the server stops, a close is not drained: what came is read, and the
  // system delivers the rest of the answer.
  if (Stopping()) {
    CloseReadingPending(fd);
  } else if (closing_.Add(fd, drain_seconds)) {
    LogQuietly(closing_quiet_until_ms_,
               StringPrintf("%zu connections closing: the one closing longest is closed to make "
                            "room",
                            closing_.size()));
  }
}

// The Put off rule: the connection waits out the delay without a worker,
// watched for its peer's close; with no room to wait (max_put_off, or
// max_put_off_per_address of its address; MakeRoomToPutOff) it is told to
// come back later (ServedConnection::Busy).
void Server::PutOff(Entry* e, const ServeStep& step) {
  AddressCount& a = *e->of_address;
  if (!MakeRoomToPutOff(e, step.awaits_turn)) {
    LogQuietly(put_off_quiet_until_ms_,
               StringPrintf("%zu delayed answers waiting, %zu of them for %s: further ones are "
                            "answered as busy",
                            resting_.size() + kept_put_off_places_, a.put_off,
                            platform::FormatIPv4(e->address).c_str()));
    Dispatch(e, Action::kBusy);
    return;
  }
  e->fd = e->connection->fd();
  if (e->fd < 0 || !Watch(e, EPOLLRDHUP)) {
    Dispatch(e, Action::kAbandon);
    return;
  }
  e->state = State::kPutOff;
  ++a.put_off;
  const int64_t now = platform::MonotonicMs();
  e->in_rest = resting_.emplace(now + step.delay.count(), e);
  e->awaits_turn = step.awaits_turn;
  if (e->awaits_turn) {
    e->in_turns = awaiting_turn_.emplace(now, e);
    e->in_address_turns = a.awaiting_turn.emplace(now, e);
  }
}

// Whether e finds room to be put off: a request waiting for its turn only
// if there is room; an answer also in the place of one that waits for its
// turn (of its address first), which is told to come back later. The one
// put off last goes: a guesser's connections ask again and again while
// another has the turn, and a neighbour who waits out a delay of its own
// since earlier keeps its place.
bool Server::MakeRoomToPutOff(Entry* e, bool awaits_turn) {
  AddressCount& a = *e->of_address;
  const bool address_full = a.put_off >= settings_.max_put_off_per_address;
  const bool full = resting_.size() + kept_put_off_places_ >= settings_.max_put_off;
  if (!address_full && !full) return true;
  if (awaits_turn) return false;
  Ranked& turns = address_full || !a.awaiting_turn.empty() ? a.awaiting_turn : awaiting_turn_;
  if (turns.empty()) return false;
  Entry* waiting = std::prev(turns.end())->second;
  Unrest(waiting);
  Dispatch(waiting, Action::kBusy);
  return true;
}

// Ends the connection's wait out of a delay.
void Server::Unrest(Entry* e) {
  resting_.erase(e->in_rest);
  --e->of_address->put_off;
  if (std::exchange(e->awaits_turn, false)) {
    awaiting_turn_.erase(e->in_turns);
    e->of_address->awaiting_turn.erase(e->in_address_turns);
  }
  if (e->watched) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
    e->watched = false;
  }
  // Whatever it waits for next, it is no longer put off.
  e->state = State::kInTransaction;
}

// A connection resumed after its delay keeps its place while it is served:
// a log-in whose turn came after waiting, refused, waits out its answer's
// delay in that place, and a newcomer of its address that came meanwhile
// does not take it (the newcomer is the one without room).
void Server::GiveUpPutOffPlace(Entry* e) {
  if (!e->keeps_put_off_place) return;
  e->keeps_put_off_place = false;
  --kept_put_off_places_;
  --e->of_address->put_off;
}

void Server::Expire(int64_t now) {
  while (!resting_.empty() && resting_.begin()->first <= now) {
    Entry* e = resting_.begin()->second;
    Unrest(e);
    e->keeps_put_off_place = true;
    ++kept_put_off_places_;
    ++e->of_address->put_off;
    Dispatch(e, Action::kServe);
  }
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Entry* e = deadlines_.begin()->second;
    // A wait of the connection's own ends with its Serve, which ends it.
    const bool own = e->own_deadline;
    StopWaiting(e);
    Dispatch(e, own ? Action::kServe : Action::kAbandon);
  }
  closing_.Expire(now);
}

int Server::NextWaitMs(int64_t now) const {
  int64_t next = now + kReactorSliceMs;
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  next = std::min(next, closing_.NextMs());
  if (!resting_.empty()) next = std::min(next, resting_.begin()->first);
  if (resume_ms_ != 0) next = std::min(next, resume_ms_);
  // A connection that may go soon makes room for one in the backlog. One
  // past its time may be held by another rule (an idle one while a silent
  // one has its grace): the loop looks again shortly, it does not spin.
  if (full_.load(std::memory_order_relaxed)) {
    int64_t room = now + kReactorSliceMs;
    if (!closable_.idle.empty()) {
      room = std::min(room, closable_.idle.begin()->first + kStressSilenceMs);
    }
    if (!closable_.silent.empty()) {
      room = std::min(room, closable_.silent.begin()->first + kSilentGraceMs);
    }
    if (!closable_.transaction.empty()) {
      room = std::min(room, closable_.transaction.begin()->first + kStressSilenceMs);
    }
    if (!queued_.empty()) room = std::min(room, NewClientWaitedUntilMs());
    next = std::min(next, std::max(room, now + kRoomLookAgainMs));
  }
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, kReactorSliceMs));
}

void Server::SessionWaits(Entry* e, int fd) {
  std::lock_guard lock(mu_);
  const int64_t now = platform::MonotonicMs();
  e->session_fd = fd;
  e->in_sessions = closable_.sessions.emplace(now, e);
  e->in_address_sessions = e->of_address->closable.sessions.emplace(now, e);
}

void Server::SessionWaitEnds(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->session_fd < 0) return;  // closed to make room meanwhile
  closable_.sessions.erase(e->in_sessions);
  e->of_address->closable.sessions.erase(e->in_address_sessions);
  e->session_fd = -1;
}

ConnectionWake Server::WakeOf(Entry* e) {
  if (!e->wake) {
    e->wake = std::make_shared<EntryWake>();
    e->wake->server = this;
    e->wake->entry = e;
  }
  return [wake = e->wake] {
    std::lock_guard lock(wake->mu);
    if (wake->server) wake->server->Woken(wake);
  };
}

void Server::Woken(std::shared_ptr<EntryWake> wake) {
  {
    std::lock_guard lock(mu_);
    woken_.push_back(std::move(wake));
  }
  Wake();
}

// The connection waits for its wake without a worker, watched only for its
// client's going (a reset).
void Server::AwaitWake(Entry* e) {
  e->fd = e->connection->fd();
  if (e->fd < 0 || !Watch(e, 0)) {
    Dispatch(e, Action::kAbandon);
    return;
  }
  e->state = State::kAwaitingWake;
  awaiting_wake_.insert(e);
}

void Server::TakeWoken() {
  std::vector<std::shared_ptr<EntryWake>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(woken_);
  }
  for (const std::shared_ptr<EntryWake>& wake : woken) {
    Entry* e = wake->entry;
    if (!e) continue;  // ended meanwhile
    if (e->busy || e->state != State::kAwaitingWake) {
      // Still served: it is served again as soon as it asks to wait.
      e->wake_pending = true;
      continue;
    }
    awaiting_wake_.erase(e);
    StopWaiting(e);
    e->state = State::kInTransaction;
    Dispatch(e, Action::kServe);
  }
}

bool Server::OtherServerWaitBegins(Entry* e) {
  size_t waits = 0;
  {
    std::lock_guard lock(mu_);
    size_t& of_address = waits_of_address_[e->address];
    waits = of_address;
    if (of_address < kMaxWaitsOnOthersPerAddress && off_workers_ < settings_.max_workers) {
      ++of_address;
      ++off_workers_;
      // A connection that waits for a worker gets one in this one's place.
      const size_t live = workers_.size() - retired_.size();
      if (tasks_.size() > idle_workers_ + finishing_.load() &&
          live < settings_.max_workers + off_workers_) {
        StartWorker();
      }
      return true;
    }
    if (of_address == 0) waits_of_address_.erase(e->address);
  }
  Log(waits >= kMaxWaitsOnOthersPerAddress
          ? StringPrintf("%zu requests from %s wait on other servers: another is told to come "
                         "back later",
                         waits, platform::FormatIPv4(e->address).c_str())
          : StringPrintf("%zu requests wait on other servers: another is told to come back later",
                         settings_.max_workers));
  return false;
}

void Server::OtherServerWaitEnds(Entry* e) {
  std::lock_guard lock(mu_);
  --off_workers_;
  const auto it = waits_of_address_.find(e->address);
  if (it != waits_of_address_.end() && --it->second == 0) waits_of_address_.erase(it);
}

void Server::NoDescriptors(int error) {
  const int64_t now = platform::MonotonicMs();
  // Connections closing give their descriptors first, those closing longest.
  closing_.EndFirst(kAcceptBurst);
  if (!out_of_descriptors_) {
    out_of_descriptors_ = true;
    pause_ms_ = kFirstAcceptPauseMs;
  } else {
    pause_ms_ = std::min(pause_ms_ * 2, kLongestAcceptPauseMs);
  }
  // Descriptors that come and go make short spells of success: one line
  // for a shortage until it has been over for a while.
  if (now >= shortage_quiet_until_ms_) {
    Log(StringPrintf("Error %d from accept: no descriptor free, new connections wait", error));
    recovery_logged_ = false;
  }
  shortage_quiet_until_ms_ = now + int64_t{kLogQuietSeconds} * 1000;
  resume_ms_ = now + pause_ms_;
  SetListenerArmed(false);
}

void Server::AcceptSome() {
  using S = platform::TcpListener::AcceptStatus;
  for (int i = 0; i < kAcceptBurst && resume_ms_ == 0; ++i) {
    const bool room = queued_.empty() && queued_again_.empty() && HasRoom();
    if (!room && !Queueing()) return;
    platform::TcpListener::AcceptResult r = listener_.Accept(0);
    if (r.status == S::kAccepted) {
      if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        if (!recovery_logged_) Log("Accepting connections again");
        recovery_logged_ = true;
      }
      if (room) {
        Add(std::move(r.socket), r.peer);
      } else {
        Queue(std::move(r.socket), r.peer);
      }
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

// The server's own backlog: at the total, while the listen backlog fills, or
// while connections are left unused (a crowd at work: each new client must
// be told from it at once), or while the queue holds some already, new
// connections are taken and wait here, unserved and uncounted, for room; at
// most QueueBound of them. Those
// of an address whose connection went unused lately (a crowd that comes
// again as soon as it is cut, or opens connections and leaves them unused),
// or that holds connections already, wait behind the others, so a new
// client is served at the next room made whatever the crowd keeps queued.
// A client that used its last connection and comes again is new.
// Once the queue is full of others, new ones wait in the listen backlog.
bool Server::Queueing() {
  if (queued_.size() >= QueueBound()) return false;
  if (!queued_.empty() || !queued_again_.empty()) return true;
  const std::optional<platform::TcpListener::Backlog> b = listener_.backlog();
  if (!b || b->waiting == 0) return false;
  ForgetUnused(platform::MonotonicMs());
  return b->waiting * kQueueAtBacklogPart >= b->size || !unused_lately_.empty();
}

// Queues a connection taken at the total. With the queue full, one of an
// address that is no new client is turned away at once, and one of a new
// client takes the place of the one of such an address queued last.
void Server::Queue(platform::Socket socket, uint32_t address) {
  // An address that holds connections already waits behind the others too.
  const bool again = !NewClient(address);
  const size_t queued = queued_.size() + queued_again_.size();
  if (queued >= QueueBound()) {
    LogQuietly(queue_quiet_until_ms_,
               StringPrintf("%zu new connections wait for room: further ones of addresses "
                            "that left connections unused lately are turned away",
                            queued));
    if (again || queued_again_.empty()) {
      TurnAway(std::move(socket), address);
      return;
    }
    TurnAway(std::move(queued_again_.back().socket), queued_again_.back().address);
    queued_again_.pop_back();
  }
  (again ? queued_again_ : queued_)
      .push_back({std::move(socket), address, platform::MonotonicMs()});
}

// Serves queued connections while there is room, those of other addresses
// first.
void Server::TakeQueued() {
  while (!Stopping() && (!queued_.empty() || !queued_again_.empty())) {
    // The look for room drops the new clients that have gone and moves
    // those that are no longer new behind the others (FirstNewClient),
    // which may empty the new clients' queue: the queue is chosen after it.
    if (!HasRoom()) return;
    std::deque<Queued>& q = queued_.empty() ? queued_again_ : queued_;
    if (q.empty()) return;
    Queued next = std::move(q.front());
    q.pop_front();
    if (LeftTheQueue(next)) {
      NoteUnused(next.address);
      continue;
    }
    Add(std::move(next.socket), next.address);
  }
}

// Whether the client of a queued connection has gone: a session's is not
// begun, and a request's only if it sent something before it went.
bool Server::LeftTheQueue(const Queued& q) const {
  pollfd p{q.socket.fd(), POLLIN | POLLRDHUP, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  return !settings_.wait_for_data || !(p.revents & POLLIN) || (p.revents & POLLERR);
}

// A client that holds no connection and left none unused lately.
bool Server::NewClient(uint32_t address) {
  const auto holds = per_address_.find(address);
  return !UnusedLately(address) &&
         (holds == per_address_.end() || holds->second.open.load(std::memory_order_relaxed) == 0);
}

// Drops the connections at the head of the new clients' queue whose
// clients have gone, and moves those whose addresses have since taken a
// connection or left one unused behind the others (at the head there: they
// have waited longest), so that its head is a new client as it stands now.
void Server::FirstNewClient() {
  while (!queued_.empty()) {
    Queued& q = queued_.front();
    if (LeftTheQueue(q)) {
      NoteUnused(q.address);
    } else if (!NewClient(q.address)) {
      queued_again_.push_front(std::move(q));
    } else {
      return;
    }
    queued_.pop_front();
  }
}

// A connection that finds no room even in the queue, or of an address at its
// bound with none of its own to make room, is told its protocol's temporary
// refusal, if it has one, and closed once what its client sent is read, so
// that the close does not reset the connection before the answer is read.
void Server::TurnAway(platform::Socket socket, uint32_t address) {
  NoteUnused(address);
  const std::string& answer = settings_.turned_away_answer;
  if (answer.empty()) return;
  // A connection's send buffer takes a short answer whole.
  (void)::send(socket.fd(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  platform::ShutdownSend(socket.fd());
  // What its client sent, and sends on (a request that came after the
  // answer), is read and dropped until it closes, for a short while, as for
  // any answered connection: a close now would reset the answer away.
  Drain(socket.Release(), kTurnedAwayDrainSeconds);
}

void Server::NoteUnused(uint32_t address) {
  const int64_t now = platform::MonotonicMs();
  ForgetUnused(now);
  unused_lately_[address] = now;
  unused_order_.emplace_back(now, address);
}

bool Server::UnusedLately(uint32_t address) {
  ForgetUnused(platform::MonotonicMs());
  return unused_lately_.count(address) != 0;
}

void Server::ForgetUnused(int64_t now) {
  while (!unused_order_.empty() && (now - unused_order_.front().first >= kUnusedLatelyMs ||
                                    unused_order_.size() >= kMaxUnusedLately)) {
    const auto [when, address] = unused_order_.front();
    unused_order_.pop_front();
    const auto it = unused_lately_.find(address);
    if (it != unused_lately_.end() && it->second == when) unused_lately_.erase(it);
  }
}

void Server::Add(platform::Socket socket, uint32_t address) {
  {
    AddressCount& count = per_address_[address];
    const size_t from_address = count.open.load(std::memory_order_relaxed);
    if (settings_.max_per_address > 0 && from_address >= settings_.max_per_address) {
      // Per address: room is made among the address's own connections only.
      const std::string why = StringPrintf("%zu connections from %s open", from_address,
                                           platform::FormatIPv4(address).c_str());
      if (!CloseToMakeRoom(count.closable, true, why)) {
        LogQuietly(refused_quiet_until_ms_,
                   StringPrintf("%zu connections from %s open, none of them idle: further ones "
                                "are turned away",
                                from_address, platform::FormatIPv4(address).c_str()));
        if (count.entries == 0) per_address_.erase(address);
        TurnAway(std::move(socket), address);
        return;
      }
    } else if (const size_t open = open_.load(std::memory_order_relaxed);
               open >= settings_.max_connections) {
      // Total: HasRoom found one that may go (unless a session's wait ended
      // since: then the new one is taken beyond the bound).
      CloseToMakeRoom(closable_, false, StringPrintf("%zu connections open", open));
    }
  }
  // Looked up again: where no worker at all can be had, the connection
  // closed to make room is finished at once, and the record of its address
  // goes with its last connection.
  AddressCount& count = per_address_[address];
  auto e = std::make_unique<Entry>();
  e->fd = socket.fd();
  e->address = address;
  e->of_address = &count;
  e->since_ms = platform::MonotonicMs();
  e->connection = factory_(std::move(socket));
  if (!e->connection) {
    if (count.entries == 0) per_address_.erase(address);
    return;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  unheard_.fetch_add(1, std::memory_order_relaxed);
  count.open.fetch_add(1, std::memory_order_relaxed);
  ++count.entries;
  Entry* raw = e.release();
  if (!settings_.wait_for_data) {
    Dispatch(raw, Action::kServe);  // the server speaks first
  } else if (const Arrived arrived = WhatArrived(raw->connection->fd());
             arrived != Arrived::kNothing) {
    Heard(raw);
    // One whose client has gone already (reset, or closed with nothing sent
    // while it waited in the backlog) holds no place while its turn reads
    // what is left.
    if (arrived == Arrived::kGone) Uncount(raw);
    Dispatch(raw, Action::kServe);
  } else {
    StartWaiting(raw, 0);
  }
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
        case Watch::kConnection:
          Event(static_cast<Entry*>(w), events[i].events);
          break;
        case Watch::kClosing:
          closing_.Read();
          break;
      }
    }
    TakeDone();
    TakeWoken();
    TakeClosing();
    ReapWorkers();
    Expire(platform::MonotonicMs());
    TakeQueued();
    if (accept && !Stopping()) AcceptSome();
  }
  Shutdown();
}

void Server::Shutdown() {
  SetListenerArmed(false);
  queued_.clear();
  queued_again_.clear();
  // Drains end now; closes handed over from here on are not drained.
  TakeClosing();
  closing_.EndAll();
  while (!deadlines_.empty()) {
    Entry* e = deadlines_.begin()->second;
    StopWaiting(e);
    Dispatch(e, Action::kAbandon);
  }
  // Those waiting for a turn are given up.
  for (Entry* e : std::exchange(awaiting_wake_, {})) {
    StopWaiting(e);
    e->state = State::kInTransaction;
    Dispatch(e, Action::kAbandon);
  }
  // What was put off is served once more now.
  while (!resting_.empty()) {
    Entry* e = resting_.begin()->second;
    Unrest(e);
    e->stop_served = true;
    Dispatch(e, Action::kServe);
  }
  // Connections in service finish; those that would wait again are given up.
  while (busy_ > 0) {
    epoll_event events[kEpollBatch];
    const int n = ::epoll_wait(epoll_, events, kEpollBatch, kReactorSliceMs);
    if (n > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
      wake_sent_.store(false, std::memory_order_release);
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

ServeStep WaitForRestOfRequest(const RequestReader& reader, size_t also_held) {
  return ServeStep::WaitForRest(reader.deadline_ms() + 1, reader.received() + also_held);
}

ConnectionFactory ServeOnce(std::function<void(platform::Socket)> serve,
                            const std::atomic<bool>* stop) {
  auto shared = std::make_shared<std::function<void(platform::Socket)>>(std::move(serve));
  return [shared, stop](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
    return std::make_unique<OnceConnection>(std::move(socket), shared, stop);
  };
}

ConnectionFactory ServeHttpRequest(std::function<ProcessReadOptions()> options,
                                   std::function<void(platform::Socket, const std::string*)> serve,
                                   const std::atomic<bool>* stop) {
  auto shared_options = std::make_shared<const HttpOnceConnection::Options>(std::move(options));
  auto shared_serve = std::make_shared<const HttpOnceConnection::Handler>(std::move(serve));
  return [shared_options, shared_serve,
          stop](platform::Socket socket) -> std::unique_ptr<ServedConnection> {
    return std::make_unique<HttpOnceConnection>(std::move(socket), shared_options, shared_serve,
                                                stop);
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

WaitingForRequest::WaitingForRequest(int fd) {
  if (!t_server || !t_entry || fd < 0) return;
  t_server->SessionWaits(t_entry, fd);
  registered_ = true;
}

WaitingForRequest::~WaitingForRequest() {
  if (registered_ && t_server && t_entry) t_server->SessionWaitEnds(t_entry);
}

ConnectionWake CurrentConnectionWake() {
  if (t_calling_wake) {
    return [wake = *t_calling_wake] {
      {
        std::lock_guard lock(wake->mu);
        wake->woken = true;
      }
      wake->woken_cv.notify_all();
    };
  }
  if (t_server && t_entry) return t_server->WakeOf(t_entry);
  return {};
}

namespace {
// A wait on another server is under way on this thread (WaitingOnOtherServer).
thread_local bool t_waits_on_other_server = false;
}  // namespace

WaitingOnOtherServer::WaitingOnOtherServer() {
  if (t_waits_on_other_server) return;  // within another: its room is this one's
  outer_ = true;
  t_waits_on_other_server = true;
  if (t_server && t_entry) {
    allowed_ = t_server->OtherServerWaitBegins(t_entry);
    if (!allowed_) return;
    counted_ = true;
  }
  aside_.emplace();
  if (aside_->fits()) return;
  aside_.reset();
  allowed_ = false;
  if (counted_) t_server->OtherServerWaitEnds(t_entry);
  counted_ = false;
}

WaitingOnOtherServer::~WaitingOnOtherServer() {
  aside_.reset();
  if (counted_ && t_server && t_entry) t_server->OtherServerWaitEnds(t_entry);
  if (outer_) t_waits_on_other_server = false;
}

void ServeOnCallingThread(ServedConnection& connection, const std::atomic<bool>* stop,
                          int idle_seconds,
                          const std::function<void(std::chrono::milliseconds)>& pause) {
  auto wake = std::make_shared<CallingWake>();
  std::shared_ptr<CallingWake>* const outer = std::exchange(t_calling_wake, &wake);
  struct Restore {
    std::shared_ptr<CallingWake>* outer;
    ~Restore() { t_calling_wake = outer; }
  } restore{outer};
  for (ServeStep step = connection.Serve(); step.kind != ServeStep::kDone;
       step = connection.Serve()) {
    if (step.kind == ServeStep::kAwaitWake) {
      // Woken, or given up as the program stops.
      std::unique_lock lock(wake->mu);
      while (!wake->woken && !(stop && stop->load())) {
        wake->woken_cv.wait_for(lock, std::chrono::milliseconds(kReactorSliceMs));
      }
      if (!wake->woken) {
        lock.unlock();
        connection.Abandon();
        return;
      }
      wake->woken = false;
      continue;
    }
    if (step.kind == ServeStep::kResumeLater) {
      if (pause) {
        pause(step.delay);
      } else {
        platform::SleepFor(step.delay, stop);
      }
      if (stop && stop->load()) {
        // Served once more, as the program stops, and given up.
        if (connection.Serve().kind != ServeStep::kDone) connection.Abandon();
        return;
      }
      continue;
    }
    // Waits for data until the connection's own deadline (its Serve then
    // ends it) or the idle time.
    const bool own = step.deadline_ms != 0;
    const int64_t until =
        own ? step.deadline_ms : platform::MonotonicMs() + int64_t{idle_seconds} * 1000;
    const Connection watched = Connection::Borrow(connection.fd());
    const platform::WaitResult w = WaitReadableUntil(watched, until, stop);
    if (w == platform::WaitResult::kTimeout && (!own || (stop && stop->load()))) {
      connection.Abandon();
      return;
    }
  }
}

ConnectionServerHost GatewayServerHost() {
  ConnectionServerHost host;
  host.stop = &Gateway().stop;
  host.log = [](std::string_view routine, std::string_view text) { WriteDebugLog(routine, text); };
  return host;
}

ConnectionServerSettings WebServerSettings(std::string_view routine, const SettingReader& setting,
                                           bool tls) {
  ConnectionServerSettings s;
  if (!tls) s.turned_away_answer = BusyHttpAnswer(std::chrono::seconds(kNoRoomRetrySeconds));
  s.routine = routine;
  s.max_connections =
      BoundSetting("WebMaxConnections", setting("WebMaxConnections"), kDefaultMaxWebConnections);
  s.max_per_address =
      BoundSetting("WebMaxConnectionsPerAddress", setting("WebMaxConnectionsPerAddress"),
                   kDefaultMaxWebConnectionsPerAddress);
  s.max_workers = BoundSetting("WebThreadCount", setting("WebThreadCount"), kDefaultWebThreadCount);
  s.wait_for_data = true;
  s.idle_seconds = kProcessReadTimeoutSeconds;
  return s;
}

int WebRequestDeadline(const SettingReader& setting) {
  return static_cast<int>(
      std::min<size_t>(BoundSetting("WebRequestDeadline", setting("WebRequestDeadline"),
                                    kDefaultRequestDeadlineSeconds),
                       1000000));
}

ConnectionServerSettings SessionServerSettings(std::string_view routine, size_t max_sessions,
                                               size_t per_address, int idle_seconds) {
  ConnectionServerSettings s;
  s.routine = routine;
  s.max_connections = max_sessions;
  s.max_per_address = per_address;
  s.max_workers = max_sessions;
  s.wait_for_data = false;
  s.idle_seconds = idle_seconds;
  return s;
}

size_t BoundSetting(std::string_view key, std::string_view text, size_t fallback) {
  const long value = CheckedNumberSetting(key, text, NumberReading::Range(0, 1000000),
                                          static_cast<long>(fallback));
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace gw
