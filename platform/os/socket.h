// TCP sockets over IPv4: an owning descriptor, listeners that a thread can wait
// on and another thread can close, connects with a time-out, and bounded sends
// and receives. Waits use poll, so any descriptor number works.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int kDefaultListenBacklog = 100;
inline constexpr int kWaitForever = -1;
// Longest pause of TcpListener::Accept after it found no descriptor free.
inline constexpr int kNoDescriptorPauseMs = 250;

// Owns a socket descriptor and closes it at the end (no graceful shutdown:
// that is for the caller to do first).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the descriptor.
  int Release();
  // Closes the descriptor now; the result of close (0 when none was open).
  int Close();

 private:
  int fd_ = -1;
};

// IPv4 addresses in network byte order, to and from dotted text.
std::optional<uint32_t> ParseIPv4(std::string_view dotted);
std::string FormatIPv4(uint32_t address);
// An IPv6 address in its text form (no brackets, no zone) as 16 octets in
// network order.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);

// True for an IPv4 address (network order) that only reaches this host or its
// own link: loopback (127.0.0.0/8), link-local (169.254.0.0/16) and the
// unspecified block (0.0.0.0/8, which connects to this host).
bool IsHostOnlyAddress(uint32_t address);

// True for an address whose connection would reach this host itself or its
// own link: IsHostOnlyAddress, or an address of one of this host's interfaces
// as they are at the call (read anew each time, so that an address added
// since the start counts).
bool IsThisHostAddress(uint32_t address);
// The same for an IPv6 address (16 octets, network order): loopback (::1),
// unspecified (::), link-local (fe80::/10), an interface's address, and an
// IPv4-mapped address (::ffff:a.b.c.d) by the IPv4 rule.
bool IsThisHostAddress6(const std::array<uint8_t, 16>& address);

// True when the dotted address is one of this host's own IPv4 addresses.
bool IsLocalAddress(std::string_view dotted);

// A listening TCP socket. Close() may be called from any thread: it shuts the
// socket down, which wakes a thread waiting in Accept; the descriptor itself is
// closed by the destructor, so a waiting thread never meets a reused number.
// The listening socket does not block (a connection that the peer reset
// between the wait and the accept is no reason to hang); the sockets it
// accepts do.
class TcpListener {
 public:
  enum class Step { kSocket, kBind, kListen };
  struct Error {
    Step step = Step::kSocket;
    int code = 0;  // errno
  };
  // Binds address:port (empty address: every address; port 0: any free port)
  // with SO_REUSEADDR and listens. On failure *error says which step failed.
  static std::optional<TcpListener> Listen(std::string_view address, uint16_t port,
                                           int backlog = kDefaultListenBacklog,
                                           Error* error = nullptr);

  enum class AcceptStatus {
    kAccepted,       // socket holds the new connection
    kTimeout,        // nothing came in time
    kFailed,         // a connection came but accept failed (errno); worth going on
    kNoDescriptors,  // the process or the system is out of descriptors (errno)
    kClosed,         // the listener was closed or broke; stop accepting
  };
  struct AcceptResult {
    AcceptStatus status = AcceptStatus::kClosed;
    Socket socket;
    uint32_t peer = 0;  // the peer's IPv4 address in network order
  };
  // Waits up to timeout_ms (kWaitForever: no limit) for a connection; 0 only
  // takes one that is waiting. While descriptors are out, the waiting
  // connection cannot be taken and the socket stays readable: Accept then
  // pauses for the rest of its time, at most kNoDescriptorPauseMs, before it
  // reports kNoDescriptors, so that a caller that tries again does not spin.
  AcceptResult Accept(int timeout_ms);

  // Shuts the listener down; Accept then returns kClosed. Safe from any thread.
  void Close();

  // The port the socket is bound to.
  uint16_t port() const;
  int fd() const { return socket_.fd(); }

  // The listen backlog: connections the system has completed that wait to
  // be accepted, and how many it holds before it drops further handshakes.
  struct Backlog {
    size_t waiting = 0;
    size_t size = 0;
  };
  std::optional<Backlog> backlog() const;

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() = default;

 private:
  explicit TcpListener(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
  std::atomic<bool> closed_{false};
};

// The IPv4 addresses of host: a dotted address stands for itself, a name is
// looked up. Empty when it does not resolve.
std::vector<uint32_t> ResolveIPv4(std::string_view host);

// This machine's own name (gethostname); empty when it has none.
std::string MachineHostName();

// Connects to host:port, trying the addresses of a name in turn (starting at a
// rotating one, so that connections spread over them) until one answers; each
// try waits at most timeout_ms. A non-empty local_address or a local_port binds
// the socket before it connects. errno tells why it failed (ETIMEDOUT when no
// answer came in time).
std::optional<Socket> ConnectTcp(std::string_view host, uint16_t port, int timeout_ms,
                                 std::string_view local_address = {}, uint16_t local_port = 0);

enum class WaitResult { kReady, kTimeout, kError };
// Waits until fd is readable (data, end of stream or an error pending) or
// writable. timeout_ms kWaitForever waits without limit; kError sets errno.
WaitResult WaitReadable(int fd, int timeout_ms);
WaitResult WaitWritable(int fd, int timeout_ms);

// Sends all of data within timeout_ms overall. False on failure or time-out
// (errno ETIMEDOUT); a closed peer gives EPIPE, never a signal.
bool SendAll(int fd, const void* data, size_t size, int timeout_ms);
inline bool SendAll(int fd, std::string_view data, int timeout_ms) {
  return SendAll(fd, data.data(), data.size(), timeout_ms);
}

// Receives at most size bytes, waiting up to timeout_ms for the first. Returns
// the count, 0 when the peer closed, -1 on failure or time-out (errno
// ETIMEDOUT).
long Receive(int fd, void* buffer, size_t size, int timeout_ms);
// Receives at most size bytes that are waiting, without a wait: the count, 0
// when the peer closed, -1 on failure (errno EAGAIN when nothing is waiting).
long ReceiveWaiting(int fd, void* buffer, size_t size);

// Dotted address of the connected peer; empty when there is none.
std::string GetPeerAddress(int fd);
// True while the socket has a peer (getpeername succeeds).
bool HasPeer(int fd);
// Whether the peer of a connected socket has surely gone: the connection was
// reset or has failed, so that nobody reads an answer there any more; it
// does not wait. A peer that has only ended its sending side (a half-close:
// the end of the stream, however much is still to be read) may wait for its
// answer and has not gone; neither can a peer that closed both sides be told
// from it until something sent to it fails.
bool PeerHasGone(int fd);
// Bytes waiting to be read (FIONREAD); nullopt when the query fails.
std::optional<size_t> PendingBytes(int fd);
// Shuts down the sending side; the peer sees the end of the stream.
bool ShutdownSend(int fd);
// Shuts down both sides, from any thread: every wait on the socket ends and
// every later read or write fails, while the descriptor stays open.
bool ShutdownBoth(int fd);

}  // namespace platform
