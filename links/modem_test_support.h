// Tests of the modem link: the modem's end of a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace gw::testing_support {

// The modem's end of a pseudo-terminal, answering each command line with
// what answer() gives.
class PtyModem {
 public:
  explicit PtyModem(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::ptsname(master_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PtyModem() {
    done_ = true;
    thread_.join();
    ::close(master_);
  }
  const std::string& slave() const { return slave_; }
  void Send(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    std::string line;
    while (!done_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          received_.push_back(buf[i]);
        }
        // A command ends with CR, a message body with Ctrl-Z (kept in it).
        if (buf[i] == '\x1A') line.push_back(buf[i]);
        if (buf[i] != '\r' && buf[i] != '\x1A') {
          line.push_back(buf[i]);
          continue;
        }
        Send(answer_(line));
        line.clear();
      }
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int master_ = -1;
  std::string slave_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string received_;
};

}  // namespace gw::testing_support
