// A scripted TCP peer on 127.0.0.1 for the tests of the relay's protocol
// clients: it accepts one connection, answers it by a script and keeps every
// byte it received.
//   - Line mode (SMTP): sends the first reply, then answers each line (or,
//     after a reply beginning "354", the whole mail text up to CR LF "." CR
//     LF) with the next reply, until the script ends.
//   - HTTP mode: reads one request (header block and Content-Length body)
//     and sends the canned answer.
// Then it reads on until the client closes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw::testing_support {

class ScriptPeer {
 public:
  static ScriptPeer Smtp(std::vector<std::string> replies) {
    return ScriptPeer(std::move(replies), false);
  }
  static ScriptPeer Http(std::string answer) { return ScriptPeer({std::move(answer)}, true); }

  ScriptPeer(ScriptPeer&& other) = delete;
  ~ScriptPeer() { Join(); }

  uint16_t port() const { return port_; }
  // Waits for the peer to finish and gives everything it received.
  const std::string& Received() {
    Join();
    return received_;
  }

 private:
  ScriptPeer(std::vector<std::string> replies, bool http) : replies_(std::move(replies)) {
    auto l = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    if (!l) std::abort();
    listener_ = std::make_unique<platform::TcpListener>(std::move(*l));
    port_ = listener_->port();
    thread_ = std::thread([this, http] { Run(http); });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Reads more bytes; false when the peer closed or 10 seconds passed.
  bool ReadMore(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  static void Send(int fd, const std::string& text) { platform::SendAll(fd, text, 10000); }

  void Run(bool http) {
    auto r = listener_->Accept(10000);
    listener_.reset();  // later connects are refused
    if (r.status != platform::TcpListener::AcceptStatus::kAccepted) return;
    const int fd = r.socket.fd();
    if (http) {
      for (;;) {
        const size_t end = received_.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t length = 0;
          const size_t cl = received_.find("Content-Length: ");
          if (cl != std::string::npos && cl < end)
            length = std::strtoul(&received_[cl + 16], nullptr, 10);
          if (received_.size() >= end + 4 + length) break;
        }
        if (!ReadMore(fd)) return;
      }
      Send(fd, replies_[0]);
      ::shutdown(fd, SHUT_WR);
    } else {
      size_t used = 0;  // bytes of received_ already answered
      Send(fd, replies_[0]);
      for (size_t i = 1; i < replies_.size(); ++i) {
        const bool data = replies_[i - 1].rfind("354", 0) == 0;
        const std::string end = data ? "\r\n.\r\n" : "\r\n";
        size_t pos;
        while ((pos = received_.find(end, used)) == std::string::npos) {
          if (!ReadMore(fd)) return;
        }
        used = pos + end.size();
        Send(fd, replies_[i]);
      }
    }
    while (ReadMore(fd)) {
    }
  }

  std::vector<std::string> replies_;
  std::unique_ptr<platform::TcpListener> listener_;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace gw::testing_support
