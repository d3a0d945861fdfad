#include "platform/os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/os/clock.h"

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Deadline of a wait; kWaitForever (any negative time) means none.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : forever_(timeout_ms < 0),
        end_(SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0))) {}
  // Milliseconds left, as poll takes them (-1 for no limit).
  int Remaining() const {
    if (forever_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - SteadyClock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

 private:
  bool forever_;
  SteadyClock::time_point end_;
};

WaitResult WaitFor(int fd, short events, int timeout_ms) {
  Deadline deadline(timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, deadline.Remaining());
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (rc == 0) return WaitResult::kTimeout;
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return WaitResult::kError;
    }
    // An error or hang-up is "ready" as well: the next call reports it.
    return WaitResult::kReady;
  }
}

bool MakeAddress(std::string_view address, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  if (address.empty()) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  auto parsed = ParseIPv4(address);
  if (!parsed) return false;
  out->sin_addr.s_addr = *parsed;
  return true;
}

void SetReuseAddress(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
}

// One connect attempt to one address; a connected, blocking socket or nothing.
std::optional<Socket> ConnectOnce(uint32_t address, uint16_t port, int timeout_ms,
                                  std::string_view local_address, uint16_t local_port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::nullopt;
  if (!local_address.empty() || local_port != 0) {
    sockaddr_in local{};
    if (!MakeAddress(local_address, local_port, &local)) {
      errno = EINVAL;
      return std::nullopt;
    }
    if (local_port != 0) SetReuseAddress(s.fd());
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return std::nullopt;
    }
  }
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = address;
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    WaitResult w = WaitWritable(s.fd(), timeout_ms);
    if (w == WaitResult::kTimeout) {
      errno = ETIMEDOUT;
      return std::nullopt;
    }
    if (w == WaitResult::kError) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::nullopt;
    if (err != 0) {
      errno = err;
      return std::nullopt;
    }
  }
  if (::fcntl(s.fd(), F_SETFL, flags) != 0) return std::nullopt;
  return s;
}

}  // namespace

// ---- Socket ----

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  Close();
}

int Socket::Release() {
  return std::exchange(fd_, -1);
}

int Socket::Close() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

// ---- addresses ----

std::optional<uint32_t> ParseIPv4(std::string_view dotted) {
  // inet_pton wants a terminated string of the address alone.
  if (dotted.empty() || dotted.size() > 15) return std::nullopt;
  std::string text(dotted);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  std::array<uint8_t, 16> address{};
  if (::inet_pton(AF_INET6, terminated.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::string FormatIPv4(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a, buf, sizeof(buf))) return {};
  return buf;
}

bool IsHostOnlyAddress(uint32_t address) {
  const uint32_t host = ntohl(address);
  return (host >> 24) == 127 || (host >> 16) == 0xA9FE || (host >> 24) == 0;
}

namespace {

// Calls each for every address of this host's interfaces of the family
// (AF_INET or AF_INET6) until it returns true; true when one did.
template <typename Each>
bool AnyInterfaceAddress(int family, Each each) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == family) found = each(i->ifa_addr);
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool IsThisHostAddress(uint32_t address) {
  if (IsHostOnlyAddress(address)) return true;
  return AnyInterfaceAddress(AF_INET, [address](const sockaddr* a) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == address;
  });
}

bool IsThisHostAddress6(const std::array<uint8_t, 16>& address) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin())) {
    uint32_t v4 = 0;
    std::memcpy(&v4, address.data() + 12, sizeof v4);
    return IsThisHostAddress(v4);
  }
  // :: and ::1: the first fifteen octets zero, the last 0 or 1.
  if (std::all_of(address.begin(), address.begin() + 15, [](uint8_t o) { return o == 0; }) &&
      address[15] <= 1) {
    return true;
  }
  if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return AnyInterfaceAddress(AF_INET6, [&address](const sockaddr* a) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return std::memcmp(in6->sin6_addr.s6_addr, address.data(), address.size()) == 0;
  });
}

bool IsLocalAddress(std::string_view dotted) {
  if (dotted.empty()) return false;
  return AnyInterfaceAddress(AF_INET, [dotted](const sockaddr* a) {
    return FormatIPv4(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == dotted;
  });
}

std::string MachineHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return std::string(name);
}

std::vector<uint32_t> ResolveIPv4(std::string_view host) {
  if (auto a = ParseIPv4(host)) return {*a};
  std::vector<uint32_t> out;
  if (host.empty() || host.find('\0') != std::string_view::npos) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family != AF_INET || !r->ai_addr) continue;
    uint32_t a = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// ---- listener ----

std::optional<TcpListener> TcpListener::Listen(std::string_view address, uint16_t port, int backlog,
                                               Error* error) {
  auto fail = [error](Step step) {
    if (error) *error = Error{step, errno};
    return std::nullopt;
  };
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(Step::kSocket);
  SetReuseAddress(s.fd());
  sockaddr_in local{};
  if (!MakeAddress(address, port, &local)) {
    errno = EADDRNOTAVAIL;
    return fail(Step::kBind);
  }
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return fail(Step::kBind);
  }
  if (::listen(s.fd(), backlog) != 0) return fail(Step::kListen);
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Step::kListen);
  return TcpListener(std::move(s));
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : socket_(std::move(other.socket_)), closed_(other.closed_.load()) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    socket_ = std::move(other.socket_);
    closed_ = other.closed_.load();
  }
  return *this;
}

TcpListener::AcceptResult TcpListener::Accept(int timeout_ms) {
  AcceptResult result;
  if (closed_.load() || !socket_.valid()) return result;
  Deadline deadline(timeout_ms);
  // Without time to wait, the socket (which does not block) is asked at once.
  bool ask = timeout_ms == 0;
  for (;;) {
    if (!ask) {
      pollfd p{socket_.fd(), POLLIN, 0};
      int rc = ::poll(&p, 1, deadline.Remaining());
      if (closed_.load()) return result;
      if (rc < 0) {
        if (errno == EINTR) continue;
        return result;
      }
      if (rc == 0) {
        result.status = AcceptStatus::kTimeout;
        return result;
      }
      // A listener that was shut down reports a hang-up.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return result;
    }
    ask = false;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    int fd =
        ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd >= 0) {
      result.status = AcceptStatus::kAccepted;
      result.socket = Socket(fd);
      if (peer.sin_family == AF_INET) result.peer = peer.sin_addr.s_addr;
      return result;
    }
    const int error = errno;
    if (closed_.load() || error == EINVAL || error == EBADF) return result;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      // The connection went away before it was taken; wait on.
      if (deadline.Remaining() != 0) continue;
      result.status = AcceptStatus::kTimeout;
      return result;
    }
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      const int left = deadline.Remaining();
      const int pause = left < 0 ? kNoDescriptorPauseMs : std::min(left, kNoDescriptorPauseMs);
      if (pause > 0) ::poll(nullptr, 0, pause);
      errno = error;
      result.status = AcceptStatus::kNoDescriptors;
      return result;
    }
    errno = error;
    result.status = AcceptStatus::kFailed;
    return result;
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  if (socket_.valid()) ::shutdown(socket_.fd(), SHUT_RDWR);
}

uint16_t TcpListener::port() const {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

std::optional<TcpListener::Backlog> TcpListener::backlog() const {
  // For a listening socket the system reports its accept queue this way.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return Backlog{info.tcpi_unacked, info.tcpi_sacked};
}

// ---- connections ----

std::optional<Socket> ConnectTcp(std::string_view host, uint16_t port, int timeout_ms,
                                 std::string_view local_address, uint16_t local_port) {
  std::vector<uint32_t> addresses = ResolveIPv4(host);
  if (addresses.empty()) {
    errno = EHOSTUNREACH;
    return std::nullopt;
  }
  const size_t n = addresses.size();
  const size_t first = static_cast<size_t>(MonotonicMs()) % n;
  int last_error = EHOSTUNREACH;
  for (size_t i = 0; i < n; ++i) {
    auto s = ConnectOnce(addresses[(first + i) % n], port, timeout_ms, local_address, local_port);
    if (s) return s;
    last_error = errno;
  }
  errno = last_error;
  return std::nullopt;
}

WaitResult WaitReadable(int fd, int timeout_ms) {
  return WaitFor(fd, POLLIN, timeout_ms);
}
WaitResult WaitWritable(int fd, int timeout_ms) {
  return WaitFor(fd, POLLOUT, timeout_ms);
}

bool SendAll(int fd, const void* data, size_t size, int timeout_ms) {
  const auto* p = static_cast<const char*>(data);
  Deadline deadline(timeout_ms);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int left = deadline.Remaining();
    if (left == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    WaitResult w = WaitWritable(fd, left);
    if (w == WaitResult::kTimeout) {
      errno = ETIMEDOUT;
      return false;
    }
    if (w == WaitResult::kError) return false;
  }
  return true;
}

long Receive(int fd, void* buffer, size_t size, int timeout_ms) {
  if (size == 0) return 0;
  Deadline deadline(timeout_ms);
  for (;;) {
    // What is waiting already is read without a wait first.
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (deadline.Remaining() == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    WaitResult w = WaitReadable(fd, deadline.Remaining());
    if (w == WaitResult::kTimeout) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (w == WaitResult::kError) return -1;
  }
}

long ReceiveWaiting(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

std::string GetPeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return FormatIPv4(in->sin_addr.s_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) return buf;
  }
  return {};
}

bool HasPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

bool PeerHasGone(int fd) {
  if (fd < 0) return false;
  // POLLERR and POLLHUP are reported whatever is asked for: a reset sets
  // both, and POLLHUP stays once a read has taken the error.
  pollfd p{fd, 0, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

std::optional<size_t> PendingBytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) return std::nullopt;
  return static_cast<size_t>(pending);
}

bool ShutdownSend(int fd) {
  return ::shutdown(fd, SHUT_WR) == 0;
}

bool ShutdownBoth(int fd) {
  return ::shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace platform
