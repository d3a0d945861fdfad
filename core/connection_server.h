// Serving the connections of one listening socket with a bounded number of
// threads. The listener's own thread accepts and watches the connections
// (epoll); a pool of workers, started as work comes and ended after a quiet
// minute, runs the program's handler (Serve) for a connection once it has
// something to do. Serve never waits for its client: it does what has come,
// and the step it returns says what the connection is while it waits without
// a worker. Graceful closes of the workers are finished by the listener's
// thread (core/closing_sockets.h), so a peer that never closes holds no
// worker either.
//
// What a connection is, and whether it may be closed to make room for others:
// for another of its address, and at the total, where new clients wait and
// so every wait on a peer is short:
//                                              for its address    at the total
//   silent          accepted, nothing          after              after
//                   received yet               kSilentGraceMs     kSilentGraceMs
//   idle            between requests; a        yes                once idle for
//                   session with no                               kStressSilenceMs
//                   transaction open
//   arriving        a request (or a            below the floor    below the floor
//                   handshake) under way       after              after
//                                              kFloorGraceMs      kStressGraceMs,
//                                                                 while none is
//                                                                 silent
//   in transaction  a session                  never              once silent for
//                   mid-transaction                               kStressSilenceMs
//   dropping        a request refused already  yes                yes
//                   whose rest is read and
//                   dropped
//   served          on a worker                never              never
//   put off         waiting out a delay        never              never
//   awaiting wake   a request whole, waiting   never              never
//                   for its turn
//
// The rules, each with one name in the code:
//   Total (max_connections): a new connection takes the place of one that may
//     be closed, whatever its address: the one silent longest; else the
//     request under way longest below the floor; else one dropping a refused
//     request's rest; else, while no connection is silent (a silent one goes
//     first, once it may; a new client waits for that no longer than
//     kSilentGraceMs, see Queue), the request under way longest below the
//     floor for kStressGraceMs, the one idle longest once idle
//     kStressSilenceMs, and the session mid-transaction silent longest.
//     With none, new connections wait in the listen backlog until one may
//     go or one ends; one whose client has gone (reset, or closed with
//     nothing left to read) holds no place while its end is read; one whose
//     client ended its sending side after a request holds its place while
//     the request is served. So at the total every wait on a peer is short:
//     a session that sends its next command within a second, or a client
//     that keeps sending its request, stays; a crowd that holds its
//     connections open without using them gives them up within seconds.
//   Queue (as many as max_connections, at least a listen backlog's worth:
//     platform::kDefaultListenBacklog): at the total, once a quarter of the
//     listen backlog is used or while connections of some address went
//     unused in the last ten seconds (see below), the server takes new
//     connections from it at once, so the system never drops a handshake
//     for a full backlog; they wait unserved in its own queue for room.
//     Those of an address that holds connections already, or that left one
//     unused in the last ten seconds (closed to make room at the total,
//     turned away from a full queue, gone while queued, or ended before its
//     client said anything: a crowd that comes again as soon as it is cut,
//     or that opens connections and leaves them), wait behind the others,
//     as they come and again when they are first in line; so a new client
//     is served at the next room made. A new client that has waited
//     kSilentGraceMs no longer waits for silent connections to go. With the
//     queue full, a newcomer of such an address is turned away at once (told
//     turned_away_answer and closed), and one of a new client takes the
//     place of the one of such an address queued last, which is turned away;
//     once new clients fill it, new connections wait in the listen backlog.
//   Per address (max_per_address): a new connection of an address at its
//     bound takes the place of that address's own connection that may go, by
//     the same order, idle ones also while others are silent, and at last the
//     one silent longest of any age; with none, the new one is turned away
//     as soon as it is accepted (told turned_away_answer and closed).
//   Bodies (core/body_spool.h): no request holds more than a small part
//     of itself in memory while it arrives; the rest goes to a file of its
//     own, within a bound on disk for the process. A stalled or slow
//     request thus holds its connection place and what it sent on disk,
//     which the rules above govern.
//   Put off (max_put_off, max_put_off_per_address): a connection waits out a
//     delay without a worker; one whose peer closes meanwhile is dropped
//     (also one whose client only ended its sending side: it cannot be told
//     from a client that gave up on its answer). One that finds no room to
//     wait is told, as its protocol tells a client to come back later,
//     instead of the answer it put off (Busy); but an answer put off (a
//     log-in refused) takes the place of a request that only waits for its
//     turn (AwaitTurn), of its address first, which is told so. A connection
//     served after its delay keeps its place until its turn is done, so one
//     that waits again always finds room.
//   Woken (ServeStep::AwaitWake): a connection waits for its turn at
//     something shared without a worker, as one served (never closed to make
//     room); one whose client is gone meanwhile (a reset) is given up.
//   Waits on other servers (WaitingOnOtherServer): a handler that waits on
//     another server holds its connection and its thread, but no place
//     among max_workers: another worker serves the other connections
//     meanwhile. Such waits are bounded per client address
//     (kMaxWaitsOnOthersPerAddress) and to max_workers in all, so the
//     threads of a server are twice max_workers at most; one beyond is
//     refused at once, and its handler tells its client to come back later.
//   Idle time (idle_seconds): a silent or idle connection is given up after
//     this long; a connection with a deadline of its own is served again then.
//
// Every worker runs inside the thread frame (counted in the running-thread
// count, a thread slot of its own for the debug log). ServeConnections
// returns once the listener is closed or the stop flag is set and every
// connection that was being served is done; connections that were waiting
// are given up, and those put off are served once more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/body_spool.h"
#include "core/http_server.h"
#include "core/thread_frame.h"
#include "platform/os/socket.h"

namespace gw {

// A silent connection may be closed to make room once it has been silent
// this long: a client sends its request, or answers a greeting, within a
// round trip. (At the total a new connection waits about this long at most.)
inline constexpr int64_t kSilentGraceMs = 750;
// A request under way may be closed to make room once it has been under way
// this long and brings fewer bytes a second than kFloorBytesPerSecond
// lately (over its last window of kRateWindowMs or more: RecentRate).
inline constexpr int64_t kFloorGraceMs = 10000;
inline constexpr size_t kFloorBytesPerSecond = 256;
// At the total, where new clients wait: a request under way below the floor
// may go this long after it began; a session mid-transaction once it has
// been silent kStressSilenceMs (a session that sends its next command within
// a second stays).
inline constexpr int64_t kStressGraceMs = 1000;
inline constexpr int64_t kStressSilenceMs = 1500;

// What a connection asks for when Serve returns.
struct ServeStep {
  enum Kind {
    kDone,         // finished and closed
    kWaitForData,  // open: Serve runs again when more data comes
    kResumeLater,  // Serve runs again after delay, without a worker meanwhile
    kAwaitWake,    // Serve runs again once woken (CurrentConnectionWake), without a
                   // worker meanwhile
  };
  // kWaitForData: what the connection is while it waits.
  enum class Waiting {
    kIdle,           // between requests: may be closed to make room
    kArriving,       // a request under way
    kInTransaction,  // a session mid-transaction: not closed for its address
    kDropping,       // a refused request's rest is read and dropped: may go
  };
  Kind kind = kDone;
  Waiting waiting = Waiting::kIdle;
  std::chrono::milliseconds delay{0};
  // kWaitForData: 0 for the idle rule (a connection that stays silent for
  // the idle time is given up); else Serve runs again at this time of the
  // program's clock (platform::MonotonicMs) if nothing came, to end the wait
  // itself.
  int64_t deadline_ms = 0;
  // The connection completed a request in this turn: what follows is a new
  // one.
  bool served = false;
  // Bytes its request has brought so far while it waits (a request kept
  // for later, or arriving): the floor judges its client's rate by them.
  size_t held = 0;

  static ServeStep Done() { return {}; }
  // Between requests: the connection waits for its next one (idle rule).
  static ServeStep WaitForData() {
    ServeStep s;
    s.kind = kWaitForData;
    s.served = true;
    return s;
  }
  // A request (or the TLS handshake before it) under way: Serve runs again
  // when more comes, or at deadline_ms; it has brought held bytes so far.
  static ServeStep WaitForRest(int64_t deadline_ms, size_t held = 0) {
    return Waits(Waiting::kArriving, deadline_ms, held);
  }
  // A session mid-transaction waits for its next command (deadline as for
  // WaitForRest; 0: the idle rule).
  static ServeStep WaitInTransaction(int64_t deadline_ms = 0, size_t held = 0) {
    return Waits(Waiting::kInTransaction, deadline_ms, held);
  }
  // A request refused already (too large, no room for it) whose rest is read
  // and dropped to keep the session in step: it may be closed to make room
  // (deadline as for WaitForRest).
  static ServeStep WaitWhileDropping(int64_t deadline_ms, size_t held = 0) {
    return Waits(Waiting::kDropping, deadline_ms, held);
  }
  // Waits for data as waiting says.
  static ServeStep Waits(Waiting waiting, int64_t deadline_ms, size_t held) {
    ServeStep s;
    s.kind = kWaitForData;
    s.waiting = waiting;
    s.deadline_ms = deadline_ms;
    s.held = held;
    return s;
  }
  static ServeStep ResumeAfter(std::chrono::milliseconds d, size_t held = 0) {
    ServeStep s;
    s.kind = kResumeLater;
    s.delay = d;
    s.held = held;
    return s;
  }
  // As ResumeAfter for a request that waits for its turn (a log-in while
  // its client's delay runs) with no answer yet: where there is no other
  // room, it gives its place to an answer put off (see Put off).
  static ServeStep AwaitTurn(std::chrono::milliseconds d, size_t held = 0) {
    ServeStep s = ResumeAfter(d, held);
    s.awaits_turn = true;
    return s;
  }
  // A connection that waits for its turn at something shared (a finished
  // body's at the gate for finished bodies) without a worker: Serve runs
  // again once the wake its turn calls is called, which may be before the
  // step is returned.
  static ServeStep AwaitWake(size_t held = 0) {
    ServeStep s;
    s.kind = kAwaitWake;
    s.held = held;
    return s;
  }
  // kResumeLater: see AwaitTurn.
  bool awaits_turn = false;
};

// What serves a connection waiting for a wake (ServeStep::AwaitWake) again:
// callable from any thread, any number of times; it does nothing once the
// connection has ended.
using ConnectionWake = std::function<void()>;
// The wake of the connection the calling thread serves (a worker of a
// server, or ServeOnCallingThread); empty on a thread that serves none.
ConnectionWake CurrentConnectionWake();

// An answer that a connection sends only after a delay (the answer to a
// refused log-in or retrieval, to slow down guessing): its Serve returns
// ServeStep::ResumeAfter(delay) and sends the answer when it runs again. With
// again set there is no answer yet: the request waits for its turn (a log-in
// while the client's delay runs) and is served anew after the delay.
struct PutOffAnswer {
  std::chrono::milliseconds delay{0};
  std::string answer;
  bool again = false;
  // With again, where its handler tells them: the name and password of the
  // log-in that waits for its turn, so that the turn can be looked at again
  // before the request is read back.
  std::string login_user{};
  std::string login_password{};
  bool pending() const { return again || !answer.empty(); }
  // The request is served again after delay.
  static PutOffAnswer Again(std::chrono::milliseconds delay) { return {delay, {}, true, {}, {}}; }
  static PutOffAnswer Again(std::chrono::milliseconds delay, std::string_view user,
                            std::string_view password) {
    return {delay, {}, true, std::string(user), std::string(password)};
  }
};

// One accepted connection as the program serves it.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // The socket the server watches while the connection waits.
  virtual int fd() const = 0;
  // Runs on a worker when the connection has something to do.
  virtual ServeStep Serve() = 0;
  // Runs on a worker for a waiting connection that is given up (idle too
  // long, the program stops, the listener closes, room is made for others
  // (its socket then shut down already), or its peer went while it was put
  // off): ends and closes it, without an answer it put off.
  virtual void Abandon() = 0;
  // Runs on a worker for a connection that found no room to wait out its
  // delay (ServeStep::ResumeAfter), or gave its place to an answer put off
  // while it waited for its turn: it answers as its protocol tells a client
  // that the server is busy and to come back later, instead of what it put
  // off (the request waiting for its turn is not done, a refusal put off is
  // not told as one), and ends, or goes on (the step it returns, never
  // kResumeLater). By default it is given up (Abandon).
  virtual ServeStep Busy() {
    Abandon();
    return ServeStep::Done();
  }
};

// While alive, the connection that the calling worker serves waits for the
// rest of its client's request (an SMPP bind) on socket fd; it counts as a
// request under way that has brought nothing yet, and when it has waited
// longer than the floor allows, its server may give it up to make room by
// shutting fd down, which ends the wait as the peer's close would. fd must
// stay open while it lives. Does nothing on a thread that serves no
// connection of a server.
class WaitingForRequest {
 public:
  explicit WaitingForRequest(int fd);
  ~WaitingForRequest();
  WaitingForRequest(const WaitingForRequest&) = delete;
  WaitingForRequest& operator=(const WaitingForRequest&) = delete;

 private:
  bool registered_ = false;
};

// Waits on another server at once, of one client address: a small number,
// so that no few addresses take them all; in all, as many as the server's
// workers.
inline constexpr size_t kMaxWaitsOnOthersPerAddress = 4;

// While alive, the handler of the connection that the calling worker serves
// waits on another server (a URL its request names, a page of the gateway):
// the worker does not count toward the server's workers, so that another
// serves the other connections meanwhile, and the ticket at the gate for
// finished bodies of the request it serves (BodyGate::Serving) is stepped
// aside. Such waits are bounded per client address
// (kMaxWaitsOnOthersPerAddress) and in all (the server's workers), and the
// bodies stepped aside by the gate's own bound for them: one beyond a bound
// is refused at once (allowed() false), and its handler does not wait but
// answers as its protocol tells a client that the server is busy. So the
// connection is all that a wait on another server costs. On a thread that
// serves no connection of a server it only steps the ticket aside; within
// another, it does nothing.
class WaitingOnOtherServer {
 public:
  WaitingOnOtherServer();
  ~WaitingOnOtherServer();
  WaitingOnOtherServer(const WaitingOnOtherServer&) = delete;
  WaitingOnOtherServer& operator=(const WaitingOnOtherServer&) = delete;
  bool allowed() const { return allowed_; }

 private:
  bool allowed_ = true;
  bool outer_ = false;
  bool counted_ = false;
  std::optional<BodyGate::Aside> aside_;
};

// The step of a web connection whose request reader has more to read: its
// request has brought what the reader received and also_held bytes more (a
// pipeline).
ServeStep WaitForRestOfRequest(const RequestReader& reader, size_t also_held = 0);

using ConnectionFactory = std::function<std::unique_ptr<ServedConnection>(platform::Socket)>;

// A handler that serves a connection in one go and closes it. A connection
// given up before it was served is closed gracefully.
ConnectionFactory ServeOnce(std::function<void(platform::Socket)> serve,
                            const std::atomic<bool>* stop);

// A plain HTTP connection that carries one request, read as ProcessRead
// reads it (with the options that options() gives once its first bytes have
// come) in steps that hold no worker, its turn at the gate for finished
// bodies waited for without one too: serve then runs on a worker with the
// socket and the whole request, or with nullptr when none came whole.
ConnectionFactory ServeHttpRequest(std::function<ProcessReadOptions()> options,
                                   std::function<void(platform::Socket, const std::string*)> serve,
                                   const std::atomic<bool>* stop);

// Defaults of the settings that bound a server.
inline constexpr size_t kDefaultMaxWebConnections = 512;
inline constexpr size_t kDefaultMaxWebConnectionsPerAddress = 64;
inline constexpr size_t kDefaultWebThreadCount = 64;
inline constexpr size_t kDefaultMaxSessions = 256;
inline constexpr size_t kDefaultMaxSessionsPerAddress = 32;
inline constexpr size_t kDefaultMaxPutOffPerAddress = 8;
// Quiet time after which an idle worker ends.
inline constexpr int kWorkerIdleSeconds = 60;
// Pauses of accepting while no descriptor is free.
inline constexpr int kFirstAcceptPauseMs = 100;
inline constexpr int kLongestAcceptPauseMs = 1000;

struct ConnectionServerSettings {
  // Name of the listener in the debug log.
  std::string_view routine;
  // Connections open at once (served, waiting or queued for a worker).
  size_t max_connections = kDefaultMaxWebConnections;
  // Connections open at once from one client address; 0: no bound.
  size_t max_per_address = 0;
  // Workers at once.
  size_t max_workers = kDefaultWebThreadCount;
  // The client speaks first: a connection goes to a worker only once it has
  // data. Otherwise at once.
  bool wait_for_data = true;
  // How long a connection may wait for data before it is given up.
  int idle_seconds = 180;
  // Connections that wait out a delay at once (ServeStep::ResumeAfter); 0:
  // half of max_connections, so that the others can still be served.
  size_t max_put_off = 0;
  // Of them, from one client address.
  size_t max_put_off_per_address = kDefaultMaxPutOffPerAddress;
  // What a connection turned away from a full queue (Queue) is told before
  // it is closed: its protocol's temporary refusal, sent as it stands.
  // Empty: it is closed without a word (a protocol that has none to give
  // before its client has spoken, or one spoken over TLS).
  std::string turned_away_answer;
};

// What a server needs of its program.
struct ConnectionServerHost {
  const std::atomic<bool>* stop = nullptr;
  std::function<void(std::string_view routine, std::string_view text)> log;
  ThreadTable* threads = nullptr;           // nullptr: the default table
  std::atomic<int32_t>* running = nullptr;  // nullptr: the default count
};

// Serves listener until it is closed or *host.stop is set (see above).
void ServeConnections(platform::TcpListener& listener, const ConnectionServerSettings& settings,
                      const ConnectionServerHost& host, const ConnectionFactory& factory);

// Serves connection on the calling thread until it is done, waiting out its
// delays (with pause when given, else a sleep), its waits for a wake and
// its waits for data here
// (the program's clock; they end early when *stop is set, which gives the
// connection up). A wait for the next request gives it up after
// idle_seconds.
void ServeOnCallingThread(ServedConnection& connection, const std::atomic<bool>* stop,
                          int idle_seconds = 180,
                          const std::function<void(std::chrono::milliseconds)>& pause = {});

// The gateway as a host: its stop flag and debug log.
ConnectionServerHost GatewayServerHost();

// A bound read from the setting key: a positive number, else the default (a
// setting of 0 or empty means the default). A value that is no number, below
// 0 or beyond a million is reported under key (CheckedNumberSetting) and
// gives the default.
size_t BoundSetting(std::string_view key, std::string_view text, size_t fallback);

// Reads one key of a program's main section.
using SettingReader = std::function<std::string(std::string_view key)>;

// An HTTP listener: WebMaxConnections connections open at once (default
// 512), WebMaxConnectionsPerAddress of them from one address (default 64),
// WebThreadCount workers (default 64); a connection reaches a worker once
// its request begins, and one that stays silent for ProcessRead's 180
// seconds is closed. A connection turned away is told "503 Service
// Unavailable" with Retry-After, unless the port speaks TLS (nothing can be
// said before its handshake).
ConnectionServerSettings WebServerSettings(std::string_view routine, const SettingReader& setting,
                                           bool tls);
// The deadline of a whole HTTP request from its first byte, in seconds:
// WebRequestDeadline (default 300).
int WebRequestDeadline(const SettingReader& setting);
// A listener of sessions whose server speaks first (the session starts at
// once): max_sessions open at once, per_address of them from one address
// (0: no bound), as many workers as sessions; a session silent or idle for
// idle_seconds is given up.
ConnectionServerSettings SessionServerSettings(std::string_view routine, size_t max_sessions,
                                               size_t per_address, int idle_seconds = 180);

}  // namespace gw
