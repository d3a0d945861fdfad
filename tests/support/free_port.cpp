#include "tests/support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace testing_support {

namespace {

// The kernel's range of ports for outgoing connections; any connect on the
// machine may take one of them at any moment.
std::pair<unsigned, unsigned> EphemeralPorts() {
  unsigned lo = 32768, hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned a = 0, b = 0;
  if (in >> a >> b && a > 0 && a <= b && b <= 65535) {
    lo = a;
    hi = b;
  }
  return {lo, hi};
}

// Whether nothing holds port on any local address, for TCP and UDP alike.
// The probe goes without SO_REUSEADDR, so a port whose earlier connections
// still lie in TIME_WAIT counts as held: a peer that binds without that
// option (a script's server, a raw socket of a test) binds the port handed
// out, as the programs do.
bool Bindable(uint16_t port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

uint16_t FreePort() {
  // A port from the kernel's ephemeral range can be taken by any outgoing
  // connection between this pick and the program's bind, and a test polling
  // such a port can even connect to itself. So ports come from below (or
  // above) that range, and each is reserved across the test processes of the
  // machine by a lock on a file of its own, held until this process ends.
  const auto [eph_lo, eph_hi] = EphemeralPorts();
  unsigned lo = 20000, hi = eph_lo > lo + 1000 ? eph_lo - 1 : 0;
  if (hi == 0) {
    lo = eph_hi + 1;
    hi = 65535;
  }
  if (lo > hi) return 0;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string dir = "/tmp/tirzel-test-ports";
  mkdir(dir.c_str(), 01777);
  chmod(dir.c_str(), 01777);
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  const unsigned span = hi - lo + 1;
  const unsigned start = random() % span;
  for (unsigned i = 0; i < span; ++i) {
    const uint16_t port = static_cast<uint16_t>(lo + (start + i) % span);
    const std::string name = dir + "/" + std::to_string(port);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      close(fd);
      continue;
    }
    return port;  // fd stays open: the reservation lasts as long as this process
  }
  return 0;
}

}  // namespace testing_support
