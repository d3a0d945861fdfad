#include "tests/support/push_catcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

PushCatcher::PushCatcher(uint8_t host) {
  address_ = "127.29." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(host);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2948);
  inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

PushCatcher::~PushCatcher() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<uint8_t> PushCatcher::Next(uint16_t* source_port, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  std::vector<uint8_t> buf(70000);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (source_port) *source_port = ntohs(from.sin_port);
  return buf;
}

}  // namespace testing_support
