#include "core/net_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "core/gateway_state.h"
#include "core/ssl_library.h"
#include "platform/os/clock.h"

namespace gw {
namespace {

// Largest piece handed to the SSL library in one call (it takes int lengths).
constexpr size_t kSslMaxPiece = 1 << 20;

}  // namespace

Connection Connection::Borrow(int fd, void* session, const SslLibrary* ssl) {
  Connection c;
  c.fd_ = fd;
  c.ssl_ = ssl;
  c.session_ = ssl ? session : nullptr;
  return c;
}

Connection::Connection(platform::Socket socket, const SslLibrary* ssl)
    : fd_(socket.Release()), ssl_(ssl), owns_socket_(true) {}

Connection::~Connection() {
  FreeOwned();
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      session_(std::exchange(other.session_, nullptr)),
      handshake_(std::exchange(other.handshake_, nullptr)),
      ssl_(other.ssl_),
      owns_socket_(std::exchange(other.owns_socket_, false)),
      owns_session_(std::exchange(other.owns_session_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    FreeOwned();
    fd_ = std::exchange(other.fd_, -1);
    session_ = std::exchange(other.session_, nullptr);
    handshake_ = std::exchange(other.handshake_, nullptr);
    ssl_ = other.ssl_;
    owns_socket_ = std::exchange(other.owns_socket_, false);
    owns_session_ = std::exchange(other.owns_session_, false);
  }
  return *this;
}

void Connection::FreeOwned() {
  if (owns_session_ && session_ && ssl_) ssl_->sslFreeSession(session_);
  if (handshake_ && ssl_) ssl_->sslFreeSession(handshake_);
  handshake_ = nullptr;
  if (owns_socket_ && fd_ >= 0) platform::Socket(fd_).Close();
  owns_session_ = false;
  owns_socket_ = false;
  session_ = nullptr;
  fd_ = -1;
}

void Connection::Close() {
  FreeOwned();
}

bool Connection::StartClientSsl(std::string& message) {
  message.clear();
  if (!ssl_ || !ssl_->sslInitSession || fd_ < 0 || session_) return false;
  std::vector<char> text(kSslMessageSize, '\0');
  void* s = ssl_->sslInitSession(fd_, text.data(), static_cast<int>(text.size()));
  message.assign(text.data());
  if (!s) return false;
  session_ = s;
  owns_session_ = true;
  return true;
}

bool Connection::AcceptSsl(std::string& message) {
  message.clear();
  if (!ssl_ || !ssl_->sslAcceptSession || fd_ < 0 || session_) return false;
  std::vector<char> text(kSslMessageSize, '\0');
  void* s = ssl_->sslAcceptSession(fd_, text.data(), static_cast<int>(text.size()));
  message.assign(text.data());
  if (!s) return false;
  session_ = s;
  owns_session_ = true;
  return true;
}

Connection::SslStep Connection::AcceptSslStep(std::string& message, int* wait_ms) {
  message.clear();
  if (!ssl_ || !ssl_->sslAcceptSessionStep) {
    return AcceptSsl(message) ? SslStep::kDone : SslStep::kFailed;
  }
  if (fd_ < 0 || session_) return SslStep::kFailed;
  std::vector<char> text(kSslMessageSize, '\0');
  int wait = 0;
  const int r = ssl_->sslAcceptSessionStep(fd_, &handshake_, &wait, text.data(),
                                           static_cast<int>(text.size()));
  message.assign(text.data());
  if (r == KEMBLAT_STEP_WAIT && handshake_) {
    *wait_ms = std::max(wait, 1);
    return SslStep::kWait;
  }
  if (r == KEMBLAT_STEP_DONE && handshake_) {
    session_ = std::exchange(handshake_, nullptr);
    owns_session_ = true;
    return SslStep::kDone;
  }
  if (handshake_) ssl_->sslFreeSession(std::exchange(handshake_, nullptr));
  return SslStep::kFailed;
}

size_t Connection::SslPending() const {
  if (!UsesSsl()) return 0;
  int n = ssl_->sslDataPending(session_);
  return n > 0 ? static_cast<size_t>(n) : 0;  // 0 and -1 both mean none
}

platform::WaitResult Connection::WaitReadable(int timeout_ms) const {
  if (SslPending() > 0) return platform::WaitResult::kReady;
  return platform::WaitReadable(fd_, timeout_ms);
}

std::optional<size_t> Connection::SocketPending() const {
  return platform::PendingBytes(fd_);
}

long Connection::Receive(void* buffer, size_t size, int64_t until_ms,
                         const std::atomic<bool>* stop) {
  if (size == 0) return 0;
  if (UsesSsl() && ssl_->sslRecvNoWait) {
    // The session is read without a wait; the waits for the rest of a record
    // are this connection's own, bounded as the caller's.
    for (;;) {
      const long n = ReadWithoutWait(buffer, size, false);
      if (n >= 0 || errno != EAGAIN) return n;
      const platform::WaitResult w = WaitReadableUntil(*this, until_ms, stop);
      if (w == platform::WaitResult::kError) return -1;
      if (w == platform::WaitResult::kTimeout) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  if (UsesSsl()) {
    int n = ssl_->sslRecv(session_, static_cast<char*>(buffer),
                          static_cast<int>(std::min<size_t>(size, INT_MAX)));
    return n < 0 ? -1 : n;
  }
  return platform::Receive(fd_, buffer, size, kReceiveTimeoutMs);
}

bool Connection::ReadsWithoutWait() const {
  return !UsesSsl() || ssl_->sslRecvNoWait != nullptr;
}

long Connection::ReadWithoutWait(void* buffer, size_t size, bool peek) {
  if (!ReadsWithoutWait()) {
    errno = EINVAL;
    return -1;
  }
  if (!UsesSsl()) {
    if (!peek) return platform::ReceiveWaiting(fd_, buffer, size);
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  const int n = ssl_->sslRecvNoWait(session_, static_cast<char*>(buffer),
                                    static_cast<int>(std::min<size_t>(size, INT_MAX)), peek);
  if (n == KEMBLAT_NOTHING_YET) {
    errno = EAGAIN;
    return -1;
  }
  if (n < 0) {
    errno = EIO;
    return -1;
  }
  return n;
}

long Connection::ReceiveWaiting(void* buffer, size_t size) {
  return ReadWithoutWait(buffer, size, false);
}

long Connection::PeekWaiting(void* buffer, size_t size) {
  return ReadWithoutWait(buffer, size, true);
}

bool Connection::Send(std::string_view data) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!UsesSsl()) return platform::SendAll(fd_, data, kConnectionSendTimeoutMs);
  while (!data.empty()) {
    size_t piece = std::min(data.size(), kSslMaxPiece);
    int n = ssl_->sslSend(session_, data.data(), static_cast<int>(piece));
    if (n < 0 || static_cast<size_t>(n) < piece) return false;
    data.remove_prefix(piece);
  }
  return true;
}

platform::WaitResult WaitReadableUntil(const Connection& connection, int64_t deadline_ms,
                                       const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) return platform::WaitResult::kTimeout;
    int64_t left = deadline_ms - platform::MonotonicMs();
    if (left <= 0) return platform::WaitResult::kTimeout;
    int slice = static_cast<int>(std::min<int64_t>(left, kWaitSliceMs));
    platform::WaitResult r = connection.WaitReadable(slice);
    if (r != platform::WaitResult::kTimeout) return r;
  }
}

Connection GatewayConnection(int fd, void* session) {
  const GatewayState& g = Gateway();
  const bool ssl_in_use =
      session != nullptr && g.ssl != nullptr && (g.ssl_available || g.server_cert_present);
  return Connection::Borrow(fd, ssl_in_use ? session : nullptr, ssl_in_use ? g.ssl : nullptr);
}

const SslLibrary* GatewayClientSsl() {
  const GatewayState& g = Gateway();
  return (g.ssl && g.ssl_available) ? g.ssl : nullptr;
}

}  // namespace gw
