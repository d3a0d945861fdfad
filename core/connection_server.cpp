#include "core/connection_server.h"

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
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/gateway_state.h"
#include "core/http_server.h"
#include "core/socket_close.h"
#include "core/strings.h"
#include "core/unusable_setting.h"
#include "platform/os/clock.h"
#include "platform/os/memory.h"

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
// Connections that completed a request rank behind every one that did not
// when room is made: their rank is the time they began to wait plus this.
constexpr int64_t kServedRank = int64_t{1} << 52;
// Bytes of requests let go after which the free pages of the process go back
// to the system.
constexpr size_t kReturnMemoryAfterBytes = size_t{16} << 20;
constexpr size_t kReturnMemoryWhenNoneHeld = size_t{4} << 20;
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
      reader_.emplace(options_);
    }
    Connection connection = Connection::Borrow(socket_.fd());
    const RequestReader::State state = reader_->Step(connection);
    if (state == RequestReader::State::kMore) {
      return ServeStep::WaitForRest(reader_->deadline_ms() + 1, reader_->held_bytes());
    }
    std::string request = std::move(reader_->request());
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

// The connections of one client address.
struct AddressCount {
  std::atomic<size_t> open{0};   // counted in its bound
  std::atomic<size_t> fresh{0};  // counted, not known to have completed a request
  // The listener's thread:
  size_t entries = 0;  // alive, counted or not
  size_t held = 0;     // bytes its unfinished requests take
  Ranked room;         // its waiting connections, by rank
  // Under the server's lock: its sessions waiting for their next request on
  // a worker, by rank.
  Ranked sessions;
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
  bool waiting = false;       // registered with epoll, in waiting_ and its room
  bool own_deadline = false;  // the wait ends with Serve rather than Abandon
  bool served_any = false;    // completed a request once (waiting ones)
  // Not known to have completed a request yet (AddressCount::fresh).
  std::atomic<bool> fresh{true};
  int64_t deadline_ms = 0;
  int64_t since_ms = 0;  // waiting for a complete request since
  // Bytes its unfinished request takes, as its last turn told (counted
  // while it waits and while a worker reads more of it).
  size_t held = 0;
  // While a worker reads more of it: as many bytes again, which its buffer
  // may take on top while it grows (Server::growing_).
  size_t growing = 0;
  Ranked::iterator in_waiting;  // by deadline
  Ranked::iterator in_room;     // in its address's room
  Ranked::iterator in_rest;     // while put off
  // Under the server's lock: a session that waits for its next request on
  // a worker (WaitingForRequest).
  int session_fd = -1;
  int session_waits = 0;
  Ranked::iterator in_sessions;  // in its address's sessions
};

// Where a connection stands when room is to be made: the lowest goes first.
int64_t Rank(const Entry& e) {
  return e.served_any ? e.since_ms + kServedRank : e.since_ms;
}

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
    // Request buffers come and go by the megabyte, made on one thread and
    // freed on another.
    platform::ReturnLargeBlocks();
  }
  ~Server() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Run();
  bool TakeClose(int fd) override;
  void WillClose(int fd) override;
  // A session of a worker begins and ends to wait for its next request.
  void SessionWaits(Entry* e, int fd);
  void SessionWaitEnds(Entry* e);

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
  void Add(platform::Socket socket, uint32_t address);
  bool HasRoom();
  Entry* PickIn(AddressCount& a, bool* session);
  static Entry* PickLongestWaiting(AddressCount& a, bool* session);
  Entry* PickToMakeRoom(bool* session);
  bool Protected(const Entry& e, bool session) const;
  enum class Room { kMade, kNone, kNewcomerGoes };
  Room MakeRoom(AddressCount& newcomer, bool own, const std::string& why, int64_t& quiet_until_ms);
  void NotFresh(Entry* e);
  void SetHeld(Entry* e, size_t bytes);
  void Grown(Entry* e);
  void KeepHeldBytesBound();
  void ReturnMemory();
  void ClosedToMakeRoom(Entry* e, const std::string& why, int64_t& quiet_until_ms);
  void Uncount(Entry* e);
  bool Quiet(int64_t& quiet_until_ms);
  void StartWaiting(Entry* e, int64_t deadline_ms = 0);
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
  std::atomic<size_t> open_{0};  // entries counted in the bounds
  size_t busy_ = 0;              // entries queued for or held by a worker
  Ranked waiting_;               // by deadline
  size_t held_ = 0;              // bytes unfinished requests take (Entry::held)
  size_t growing_ = 0;           // and may take on top while read (Entry::growing)
  size_t released_ = 0;          // of them, let go since memory was last given back
  std::unordered_map<uint32_t, AddressCount> per_address_;
  std::list<Closing*> closing_;  // by deadline
  Ranked resting_;               // by the time to resume
  bool out_of_descriptors_ = false;
  int64_t quiet_until_ms_ = 0;  // a new shortage is logged from then on
  bool recovery_logged_ = true;
  int pause_ms_ = 0;
  int64_t resume_ms_ = 0;
  int64_t put_off_quiet_until_ms_ = 0;   // a full delay queue is logged from then on
  int64_t refused_quiet_until_ms_ = 0;   // so is a client beyond its bound
  int64_t room_quiet_until_ms_ = 0;      // and a connection closed to make room
  int64_t own_room_quiet_until_ms_ = 0;  // or closed for one of its own address
  int64_t newcomer_quiet_until_ms_ = 0;  // a new connection closed at the bound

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
  std::atomic<bool> full_{false};  // the listener waits for room
};

// The server and the connection that a worker serves (WaitingForRequest).
thread_local Server* t_server = nullptr;
thread_local Entry* t_entry = nullptr;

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
  const bool room = HasRoom();
  full_.store(!room, std::memory_order_relaxed);
  SetListenerArmed(!Stopping() && room && resume_ms_ == 0);
}

bool Server::HasRoom() {
  if (open_.load(std::memory_order_relaxed) < settings_.max_connections) return true;
  std::lock_guard lock(mu_);
  bool session = false;
  return PickToMakeRoom(&session) != nullptr;
}

bool Server::Quiet(int64_t& quiet_until_ms) {
  const int64_t now = platform::MonotonicMs();
  const bool log = now >= quiet_until_ms;
  quiet_until_ms = now + int64_t{kShortageLogQuietSeconds} * 1000;
  return !log;
}

void Server::NotFresh(Entry* e) {
  if (e->fresh.exchange(false, std::memory_order_relaxed)) {
    e->of_address->fresh.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Takes the connection out of the bounds; on any thread.
void Server::Uncount(Entry* e) {
  if (!e->counted.exchange(false, std::memory_order_relaxed)) return;
  NotFresh(e);
  open_.fetch_sub(1, std::memory_order_relaxed);
  e->of_address->open.fetch_sub(1, std::memory_order_relaxed);
}

// The connection that this worker serves begins to close: it leaves the
// bounds before its client can see the end and come again.
void Server::WillClose(int fd) {
  if (t_entry && t_entry->fd == fd) Uncount(t_entry);
}

// The connection is closed for another: it leaves the bounds at once, and
// its bytes no longer count (they go with its close).
void Server::ClosedToMakeRoom(Entry* e, const std::string& why, int64_t& quiet_until_ms) {
  Uncount(e);
  SetHeld(e, 0);
  if (Quiet(quiet_until_ms)) return;
  Log(StringPrintf("Connection from %s closed to make room: %s",
                   platform::FormatIPv4(e->address).c_str(), why.c_str()));
}

// The connection of address a to close to make room: of its waiting ones
// and its sessions waiting for their next command, the first by rank (one
// that completed a request, of sessions only while none of the address is
// fresh: a new session may not wait for its first command yet, and then
// ranks before it). nullptr: none may be closed. *session: it is a session
// on a worker. The caller holds mu_.
Entry* Server::PickIn(AddressCount& a, bool* session) {
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  const int64_t waiting = a.room.empty() ? kNone : a.room.begin()->first;
  const int64_t serving = a.sessions.empty() ? kNone : a.sessions.begin()->first;
  const int64_t first = std::min(waiting, serving);
  if (first == kNone) return nullptr;
  if (first >= kServedRank && !settings_.wait_for_data &&
      a.fresh.load(std::memory_order_relaxed) > 0) {
    return nullptr;
  }
  *session = serving < waiting;
  return *session ? a.sessions.begin()->second : a.room.begin()->second;
}

// When a connection of rank r began to wait.
int64_t WaitingSince(int64_t r) {
  return r >= kServedRank ? r - kServedRank : r;
}

// The connection of address a that has waited longest, among its waiting
// ones and its sessions waiting for their next command, whether it completed
// a request or not: at the address's own bound, its clients that just came
// are not cut before those that wait idle. The caller holds mu_.
Entry* Server::PickLongestWaiting(AddressCount& a, bool* session) {
  Entry* best = nullptr;
  int64_t since = std::numeric_limits<int64_t>::max();
  for (const Ranked* ranked : {&a.room, &a.sessions}) {
    for (const auto& [rank, e] : *ranked) {
      if (WaitingSince(rank) >= since) continue;
      since = WaitingSince(rank);
      best = e;
      *session = ranked == &a.sessions;
    }
  }
  return best;
}

// Whether a connection of rank r goes before one of rank than from an
// address holding as many: one that never completed a request first, of
// those the one that came last, so that a client that has waited long is
// not cut for the many that come and go; of clients that completed
// requests, the one idle longest.
bool GoesFirst(int64_t r, int64_t than) {
  const bool fresh = r < kServedRank;
  if (fresh != (than < kServedRank)) return fresh;
  return fresh ? r > than : r < than;
}

// The connection to close to make room for a new one: the one PickIn
// chooses of the address that holds the most connections, so that many
// connections of some addresses cannot push out the few of another. The
// caller holds mu_.
Entry* Server::PickToMakeRoom(bool* session) {
  Entry* best = nullptr;
  size_t best_open = 0;
  int64_t best_rank = 0;
  for (auto& [address, a] : per_address_) {
    const size_t open = a.open.load(std::memory_order_relaxed);
    if (best && open < best_open) continue;
    bool s = false;
    Entry* e = PickIn(a, &s);
    if (!e) continue;
    const int64_t rank = s ? e->in_sessions->first : e->in_room->first;
    if (best && open == best_open && !GoesFirst(rank, best_rank)) continue;
    best = e;
    best_open = open;
    best_rank = rank;
    *session = s;
  }
  return best;
}

// Whether a connection that would make room for a new one of another
// address that holds as many is kept, and the new one goes instead: a client
// still sending its first request, or a session (its client would lose
// it). A kept-alive web client idle between requests goes: it opens a new
// connection for its next request.
bool Server::Protected(const Entry& e, bool session) const {
  return session || !settings_.wait_for_data || e.in_room->first < kServedRank;
}

// Makes room for a new connection of address newcomer: at the address's own
// bound (own), by closing the connection PickLongestWaiting chooses of it;
// else by closing the one PickToMakeRoom chooses, unless that one is
// Protected and its address would not hold more than newcomer's with the
// new connection: the new one is then the newest of an address that holds
// the most, and goes itself (kNewcomerGoes). kNone: nothing may be closed.
Server::Room Server::MakeRoom(AddressCount& newcomer, bool own, const std::string& why,
                              int64_t& quiet_until_ms) {
  bool session = false;
  Entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    e = own ? PickLongestWaiting(newcomer, &session) : PickToMakeRoom(&session);
    if (e && !own && e->of_address != &newcomer && Protected(*e, session) &&
        e->of_address->open.load(std::memory_order_relaxed) <=
            newcomer.open.load(std::memory_order_relaxed) + 1) {
      return Room::kNewcomerGoes;
    }
    if (e && session) {
      // Its worker sees the end of the stream and ends the session; the
      // entry stays until its task is done.
      e->of_address->sessions.erase(e->in_sessions);
      ::shutdown(std::exchange(e->session_fd, -1), SHUT_RDWR);
    }
  }
  if (!e) return Room::kNone;
  if (!session) {
    StopWaiting(e);
    ::shutdown(e->fd, SHUT_RDWR);
  }
  ClosedToMakeRoom(e, why, quiet_until_ms);
  if (!session) Dispatch(e, true);
  return Room::kMade;
}

// A worker no longer reads more of the connection's request.
void Server::Grown(Entry* e) {
  growing_ -= e->growing;
  e->growing = 0;
}

// Counts what a connection's unfinished request takes now.
void Server::SetHeld(Entry* e, size_t bytes) {
  if (bytes < e->held) released_ += e->held - bytes;
  held_ = held_ - e->held + bytes;
  e->of_address->held = e->of_address->held - e->held + bytes;
  e->held = bytes;
}

// While unfinished requests take more bytes than allowed, waiting ones go:
// of the address whose requests take the most, the one that has waited
// longest. Those a worker reads meanwhile count twice (a growing buffer is
// copied into one of up to twice its size), but go only when they wait
// again.
void Server::KeepHeldBytesBound() {
  while (held_ + growing_ > settings_.max_held_bytes) {
    Entry* e = nullptr;
    size_t most = 0;
    for (auto& [address, a] : per_address_) {
      if (a.held <= most) continue;
      auto it = std::find_if(a.room.begin(), a.room.end(),
                             [](const auto& r) { return r.second->held > 0; });
      if (it == a.room.end()) continue;
      e = it->second;
      most = a.held;
    }
    if (!e) return;
    const std::string why = StringPrintf("%zu bytes of unfinished requests held", held_ + growing_);
    StopWaiting(e);
    ::shutdown(e->fd, SHUT_RDWR);
    ClosedToMakeRoom(e, why, room_quiet_until_ms_);
    Dispatch(e, true);
  }
}

// Once many bytes of requests were let go, or some once none is held any
// more, the free pages go back to the system: the threads that freed them
// would keep them otherwise.
void Server::ReturnMemory() {
  if (released_ < (held_ == 0 ? kReturnMemoryWhenNoneHeld : kReturnMemoryAfterBytes)) return;
  released_ = 0;
  platform::ReturnFreePages();
}

void Server::SessionWaits(Entry* e, int fd) {
  {
    std::lock_guard lock(mu_);
    // Its first wait is for its first request: it ranks as a connection
    // that never completed one.
    const bool first = e->session_waits++ == 0;
    if (!first) NotFresh(e);
    const int64_t rank = first ? e->since_ms : platform::MonotonicMs() + kServedRank;
    e->session_fd = fd;
    e->in_sessions = e->of_address->sessions.emplace(rank, e);
  }
  if (full_.load(std::memory_order_relaxed)) Wake();  // room for a connection in the backlog
}

void Server::SessionWaitEnds(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->session_fd < 0) return;  // closed to make room meanwhile
  e->of_address->sessions.erase(e->in_sessions);
  e->session_fd = -1;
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
  for (int i = 0; i < kAcceptBurst && HasRoom() && resume_ms_ == 0; ++i) {
    platform::TcpListener::AcceptResult r = listener_.Accept(0);
    if (r.status == S::kAccepted) {
      if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        if (!recovery_logged_) Log("Accepting connections again");
        recovery_logged_ = true;
      }
      Add(std::move(r.socket), r.peer);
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

void Server::Add(platform::Socket socket, uint32_t address) {
  AddressCount& count = per_address_[address];
  const size_t from_address = count.open.load(std::memory_order_relaxed);
  if (settings_.max_per_address > 0 && from_address >= settings_.max_per_address) {
    // An address at its bound makes room of its own: its connection that
    // has waited longest goes; refused only when all are being served.
    const std::string why = StringPrintf("%zu connections from %s open", from_address,
                                         platform::FormatIPv4(address).c_str());
    if (MakeRoom(count, true, why, own_room_quiet_until_ms_) == Room::kNone) {
      if (!Quiet(refused_quiet_until_ms_)) {
        Log(StringPrintf("%zu connections from %s open and in service: further ones are closed",
                         from_address, platform::FormatIPv4(address).c_str()));
      }
      if (count.entries == 0) per_address_.erase(address);
      return;  // the socket is closed
    }
  } else if (const size_t open = open_.load(std::memory_order_relaxed);
             open >= settings_.max_connections) {
    // Beyond the bound only when nothing could make room (a session that
    // had waited for its next command got busy meanwhile).
    if (MakeRoom(count, false, StringPrintf("%zu connections open", open), room_quiet_until_ms_) ==
        Room::kNewcomerGoes) {
      if (!Quiet(newcomer_quiet_until_ms_)) {
        Log(StringPrintf("%zu connections open: new ones from %s are closed", open,
                         platform::FormatIPv4(address).c_str()));
      }
      if (count.entries == 0) per_address_.erase(address);
      return;  // the socket is closed
    }
  }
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
  count.open.fetch_add(1, std::memory_order_relaxed);
  ++count.entries;
  count.fresh.fetch_add(1, std::memory_order_relaxed);
  Entry* raw = e.release();
  if (settings_.wait_for_data && !HasInput(raw->connection->fd())) {
    StartWaiting(raw);
  } else {
    Dispatch(raw, false);
  }
}

void Server::StartWaiting(Entry* e, int64_t deadline_ms) {
  e->fd = e->connection->fd();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = e;
  if (e->fd < 0 || !e->counted || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    Dispatch(e, true);
    return;
  }
  e->waiting = true;
  e->own_deadline = deadline_ms != 0;
  e->deadline_ms = e->own_deadline
                       ? deadline_ms
                       : platform::MonotonicMs() + int64_t{settings_.idle_seconds} * 1000;
  e->in_waiting = waiting_.emplace(e->deadline_ms, e);
  e->in_room = e->of_address->room.emplace(Rank(*e), e);
}

void Server::StopWaiting(Entry* e) {
  if (!e->waiting) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e->fd, nullptr);
  waiting_.erase(e->in_waiting);
  e->of_address->room.erase(e->in_room);
  e->waiting = false;
}

void Server::Dispatch(Entry* e, bool abandon) {
  ++busy_;
  if (!abandon && e->growing == 0) {
    e->growing = e->held;
    growing_ += e->growing;
  }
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
  t_server = this;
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
    t_entry = t.entry;
    if (t.abandon) {
      t.entry->connection->Abandon();
    } else {
      step = t.entry->connection->Serve();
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
  Uncount(e);
  Grown(e);
  SetHeld(e, 0);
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
    Grown(d.entry);
    SetHeld(d.entry, d.step.held);
    switch (d.step.kind) {
      case ServeStep::kDone:
        Finish(d.entry);
        break;
      case ServeStep::kWaitForData:
        if (Stopping()) {
          Dispatch(d.entry, true);
        } else {
          if (d.step.served) {
            d.entry->served_any = true;
            d.entry->since_ms = platform::MonotonicMs();
            NotFresh(d.entry);
          }
          StartWaiting(d.entry, d.step.deadline_ms);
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
  KeepHeldBytesBound();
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
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    Entry* e = waiting_.begin()->second;
    // A wait of the connection's own ends with its Serve, which ends it.
    const bool own = e->own_deadline;
    StopWaiting(e);
    Dispatch(e, !own);
  }
  while (!closing_.empty() && closing_.front()->deadline_ms <= now) CloseNow(closing_.front());
}

int Server::NextWaitMs(int64_t now) const {
  int64_t next = now + kReactorSliceMs;
  if (!waiting_.empty()) next = std::min(next, waiting_.begin()->first);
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
    KeepHeldBytesBound();  // requests that workers read more of count more
    TakeDone();
    TakeClosing();
    ReapWorkers();
    Expire(platform::MonotonicMs());
    if (accept && !Stopping()) AcceptSome();
    ReturnMemory();
  }
  Shutdown();
}

void Server::Shutdown() {
  SetListenerArmed(false);
  refuse_closes_.store(true, std::memory_order_release);
  TakeClosing();
  while (!closing_.empty()) CloseNow(closing_.front());
  while (!waiting_.empty()) {
    Entry* e = waiting_.begin()->second;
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

void ServeOnCallingThread(ServedConnection& connection, const std::atomic<bool>* stop,
                          int idle_seconds) {
  for (ServeStep step = connection.Serve(); step.kind != ServeStep::kDone;
       step = connection.Serve()) {
    if (step.kind == ServeStep::kResumeLater) {
      platform::SleepFor(step.delay, stop);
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

ConnectionServerSettings WebServerSettings(std::string_view routine, const SettingReader& setting) {
  ConnectionServerSettings s;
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
                                               size_t per_address) {
  ConnectionServerSettings s;
  s.routine = routine;
  s.max_connections = max_sessions;
  s.max_per_address = per_address;
  s.max_workers = max_sessions;
  s.wait_for_data = false;
  return s;
}

size_t BoundSetting(std::string_view key, std::string_view text, size_t fallback) {
  const long value = CheckedNumberSetting(key, text, NumberReading::Range(0, 1000000),
                                          static_cast<long>(fallback));
  return value > 0 ? static_cast<size_t>(value) : fallback;
}

}  // namespace gw
