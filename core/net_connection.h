// One connected socket, plain or carrying an SSL session of the SSL library.
// Server and client code read and write through it, so that each routine
// makes the plain-or-SSL choice in one place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/socket.h"

namespace gw {

struct SslLibrary;

// How long one receive of data known to be waiting on a plain socket may
// wait in all.
inline constexpr int kReceiveTimeoutMs = 120000;
// How long one send may take in all before it counts as failed.
inline constexpr int kConnectionSendTimeoutMs = 120000;
// An SSL read asks for at least this many bytes.
inline constexpr size_t kSslMinimumRead = 1024;
// Size of the message buffer handed to the SSL library's handshakes.
inline constexpr size_t kSslMessageSize = 2048;

class Connection {
 public:
  Connection() = default;
  // A connection on a socket, and optionally an SSL session, that the caller
  // owns and closes. The session is used only when ssl is given too. A session
  // that StartClientSsl or AcceptSsl starts later belongs to the connection.
  static Connection Borrow(int fd, void* session = nullptr, const SslLibrary* ssl = nullptr);
  // Takes the socket: it is closed, and a session that this connection
  // started is freed, when the connection ends. ssl is the library that
  // StartClientSsl and AcceptSsl use.
  explicit Connection(platform::Socket socket, const SslLibrary* ssl = nullptr);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void* session() const { return session_; }
  // True when reads and writes go through the SSL library.
  bool UsesSsl() const { return session_ != nullptr && ssl_ != nullptr; }

  // The client side of the handshake; on success the connection owns the new
  // session. message receives the library's text (the reason of a failure,
  // or a notice on success).
  bool StartClientSsl(std::string& message);
  // The server side of the handshake, as StartClientSsl.
  bool AcceptSsl(std::string& message);
  enum class SslStep { kDone, kWait, kFailed };
  // The server side of the handshake in steps that never wait for the peer:
  // kWait asks for another step once the socket is readable, or after
  // *wait_ms (the rest of the handshake's time, when a step fails). kDone
  // and kFailed as AcceptSsl's true and false. With an SSL library that has
  // no steps, the whole handshake runs in the first (and waits).
  SslStep AcceptSslStep(std::string& message, int* wait_ms);

  // Decrypted bytes waiting inside the SSL session; 0 without SSL.
  size_t SslPending() const;
  // Waits up to timeout_ms until there is something to read; data waiting in
  // the SSL session counts as readable at once.
  platform::WaitResult WaitReadable(int timeout_ms) const;
  // Bytes the socket reports waiting; nullopt when the query fails.
  std::optional<size_t> SocketPending() const;
  // Receives up to size bytes of data that is known to be waiting: the count,
  // 0 when the peer closed, -1 on error (errno). Over SSL what waits on the
  // socket may be part of a record only, or a record without data: the rest
  // is waited for until the program's clock (platform::MonotonicMs) reaches
  // until_ms or *stop is set (stop may be null), and then -1 with errno
  // ETIMEDOUT; no wait holds inside an SSL library whose reads never wait
  // (ReadsWithoutWait). Every caller names its own bound: a peer that stops
  // inside a record holds the reader no longer than its own time-out.
  long Receive(void* buffer, size_t size, int64_t until_ms, const std::atomic<bool>* stop);
  // Whether ReceiveWaiting and PeekWaiting work here: without SSL, or with
  // an SSL library that reads without a wait.
  bool ReadsWithoutWait() const;
  // Receives up to size bytes that have arrived, without a wait: the count,
  // 0 when the peer closed, -1 on error (errno EAGAIN when nothing has come,
  // EINVAL where ReadsWithoutWait is false).
  long ReceiveWaiting(void* buffer, size_t size);
  // The same, leaving the bytes to be received (over SSL: of one record at
  // most).
  long PeekWaiting(void* buffer, size_t size);
  // Sends all of data; false on error or a short write.
  bool Send(std::string_view data);

  // Ends the connection now: frees a session that it started and closes the
  // socket when it owns it (a borrowed socket is only forgotten).
  void Close();

 private:
  void FreeOwned();

  long ReadWithoutWait(void* buffer, size_t size, bool peek);

  int fd_ = -1;
  void* session_ = nullptr;
  void* handshake_ = nullptr;  // a session whose handshake runs in steps
  const SslLibrary* ssl_ = nullptr;
  bool owns_socket_ = false;
  bool owns_session_ = false;
};

// Longest real-time wait between looks at the clock and the stop flag.
inline constexpr int kWaitSliceMs = 250;

// Waits until the connection is readable, until the program's clock reaches
// deadline_ms (platform::MonotonicMs) or until *stop is set, whichever comes
// first; kTimeout for the last two. The wait runs in slices of kWaitSliceMs
// so that a moved clock or a stop request is seen promptly.
platform::WaitResult WaitReadableUntil(const Connection& connection, int64_t deadline_ms,
                                       const std::atomic<bool>* stop = nullptr);

// The gateway's view of a socket and a session that the caller owns: reads and
// writes go through the bound SSL library when a session is given and the
// gateway's SSL flags (library started, server certificate present) are not
// both clear.
Connection GatewayConnection(int fd, void* session = nullptr);

// The SSL library the gateway's own client connections use: the bound library
// when it started, else nullptr.
const SslLibrary* GatewayClientSsl();

}  // namespace gw
