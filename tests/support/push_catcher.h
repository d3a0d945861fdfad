// A phone's WAP push port: a UDP socket on port 2948 of a loopback address of
// its own (127.29.<from the process id>.<host>), so that tests running side
// by side do not take each other's datagrams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class PushCatcher {
 public:
  explicit PushCatcher(uint8_t host = 48);
  ~PushCatcher();
  PushCatcher(const PushCatcher&) = delete;
  PushCatcher& operator=(const PushCatcher&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }
  // The next datagram and its source port, waiting at most timeout_ms; empty
  // when none came.
  std::vector<uint8_t> Next(uint16_t* source_port, int timeout_ms = 20000);

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace testing_support
