// Serving the connections of one listening socket with a bounded number of
// threads. The listener's own thread accepts and watches the connections
// (epoll); a pool of worker threads, started as work comes and ended after a
// quiet minute, runs the program's handler for a connection once it has
// something to do:
//   - a server whose client speaks first (HTTP, SMPP) hands a connection to a
//     worker only once its first bytes have arrived; until then it costs no
//     thread, and one that stays silent for the idle time is closed;
//   - a handler never waits for a client's bytes on a worker: it reads what
//     has come and gives the connection back until more comes (a request,
//     or a TLS handshake, under way), so slow clients hold no worker, and
//     a worker gets to run a request only once it is whole;
//   - a server that speaks first (SMTP, POP3) hands it over at once; a
//     session then holds its worker until it ends, so the worker bound is the
//     bound on sessions;
//   - a handler may give a kept-alive connection back between requests; it
//     waits again without a thread;
//   - a handler may put its answer off (the delay before a refused log-in
//     or a refused retrieval is answered); the connection waits out the
//     delay without a thread. At most max_put_off connections wait so at
//     once; beyond, one that asks to wait is given up at once, which sends
//     its answer without the delay.
// At most max_per_address connections from one client address are open at
// once: beyond, a new one from that address makes room by closing that
// address's own connection that has waited longest (for its first request,
// or idle after one; in service or put off never), so that an address can
// crowd out only itself; it is closed as soon as it is accepted only when
// all of its address's connections are being served.
// At most max_connections connections are open at once in all: a new one
// then makes room by closing a connection of the address that holds the
// most, among those that wait for data (or, for a session, for its next
// command, WaitingForRequest), so that many connections of some addresses
// cannot push out the few of another. When that address would not hold more
// than the new connection's with it, and the connection that would go is a
// client still sending its first request or a session, the new connection
// is the newest of an address that holds the most: it is closed itself as
// soon as it is accepted (a kept-alive web client idle between requests
// still goes). Of the address that makes room, those that never completed a
// request go first, oldest first; a client that completed requests is
// closed only when none of those is left, the one idle longest first. Of
// addresses that hold as many, one that never completed a request goes
// first, the one that came last; else the one idle longest. Connections in
// service and answers put off are never closed so; when nothing can make
// room, new connections wait in the listen backlog.
// The memory that unfinished requests take is bounded too (max_held_bytes),
// counting those a worker reads more of (twice: a growing buffer is copied
// into a larger one): beyond, waiting ones of the address whose requests
// take the most go, the one waiting longest first; the process gives the
// memory of requests back to the system as they go.
// Closes to make room and new connections closed at a bound are logged
// (again only after a quiet minute). When accept finds no descriptor free, the
// server logs it once (again only after a quiet minute) and pauses
// accepting, growing the pause up to a second, and tries again at once when
// one of its connections closes. Graceful
// closes (CloseSocketGracefully) of the workers are finished by the
// listener's thread, so a peer that never closes holds no worker either.
//
// Every worker runs inside the thread frame (counted in the running-thread
// count, a thread slot of its own for the debug log). ServeConnections
// returns once the listener is closed or the stop flag is set and every
// connection that was being served is done; connections that were waiting
// are given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/thread_frame.h"
#include "platform/os/socket.h"

namespace gw {

// What a connection asks for when Serve returns.
struct ServeStep {
  enum Kind {
    kDone,         // finished and closed
    kWaitForData,  // open: Serve runs again when more data comes
    kResumeLater,  // Serve runs again after delay, without a worker meanwhile
                   // (at once when the program stops)
  };
  Kind kind = kDone;
  std::chrono::milliseconds delay{0};
  // kWaitForData: 0 for the idle rule (a connection that stays silent for
  // the idle time is given up); else Serve runs again at this time of the
  // program's clock (platform::MonotonicMs) if nothing came, to end the wait
  // itself.
  int64_t deadline_ms = 0;
  // The connection completed a request in this turn: it waits for the next.
  bool served = false;
  // kWaitForData: bytes the connection's unfinished request takes (its
  // buffer's size, not only what arrived); they count until its next turn
  // ends.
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
  // when more comes, or at deadline_ms; it takes held bytes meanwhile.
  static ServeStep WaitForRest(int64_t deadline_ms, size_t held = 0) {
    ServeStep s;
    s.kind = kWaitForData;
    s.deadline_ms = deadline_ms;
    s.held = held;
    return s;
  }
  static ServeStep ResumeAfter(std::chrono::milliseconds d) {
    ServeStep s;
    s.kind = kResumeLater;
    s.delay = d;
    return s;
  }
};

// An answer that a connection sends only after a delay (the answer to a
// refused log-in or retrieval, to slow down guessing): its Serve returns
// ServeStep::ResumeAfter(delay) and sends the answer when it runs again, and
// Abandon sends it at once. An empty answer: none.
struct PutOffAnswer {
  std::chrono::milliseconds delay{0};
  std::string answer;
  bool pending() const { return !answer.empty(); }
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
  // long, the program stops, the listener closes, too many wait out a
  // delay, or room is made for others, its socket then shut down already):
  // ends and closes it, sending an answer it put off first.
  virtual void Abandon() = 0;
};

// While alive, the connection that the calling worker serves waits for its
// next request (a session's next command, an SMPP bind) on socket fd: to
// make room for new connections, its server may give it up meanwhile by
// shutting fd down, which ends the wait as the peer's close would. fd must
// stay open while it lives. The first wait of a connection counts as one
// that never completed a request. Does nothing on a thread that serves no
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

using ConnectionFactory = std::function<std::unique_ptr<ServedConnection>(platform::Socket)>;

// A handler that serves a connection in one go and closes it. A connection
// given up before it was served is closed gracefully.
ConnectionFactory ServeOnce(std::function<void(platform::Socket)> serve,
                            const std::atomic<bool>* stop);

// A plain HTTP connection that carries one request, read as ProcessRead
// reads it (with the options that options() gives once its first bytes have
// come) in steps that hold no worker: serve then runs on a worker with the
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
// Bytes that the unfinished requests of a listener's connections take at once.
inline constexpr size_t kDefaultMaxHeldBytes = size_t{256} << 20;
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
  // Bytes that unfinished requests take at once, waiting or being read.
  size_t max_held_bytes = kDefaultMaxHeldBytes;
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
// delays and its waits for data here (the program's clock; they end early
// when *stop is set, which gives the connection up). A wait for the next
// request gives it up after idle_seconds.
void ServeOnCallingThread(ServedConnection& connection, const std::atomic<bool>* stop,
                          int idle_seconds = 180);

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
// seconds is closed.
ConnectionServerSettings WebServerSettings(std::string_view routine, const SettingReader& setting);
// The deadline of a whole HTTP request from its first byte, in seconds:
// WebRequestDeadline (default 300).
int WebRequestDeadline(const SettingReader& setting);
// A listener whose sessions hold a worker each, at most max_sessions at once
// (also the bound on open connections), per_address of them from one
// address (0: no bound); the server speaks first, so a session starts at
// once.
ConnectionServerSettings SessionServerSettings(std::string_view routine, size_t max_sessions,
                                               size_t per_address);

}  // namespace gw
