// Test support of the inbound MMS tests: MMS PDUs built field by field, and a
// small HTTP server on 127.0.0.1 that answers each request as the test says
// and keeps what it received.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_message.h"
#include "platform/os/socket.h"
#include "tests/support/free_port.h"

namespace gw::testing_support {

using Pdu = std::vector<uint8_t>;

inline void Append(Pdu& pdu, std::initializer_list<uint8_t> bytes) {
  pdu.insert(pdu.end(), bytes);
}
inline void AppendText(Pdu& pdu, std::string_view text) {
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}
inline void AppendField(Pdu& pdu, uint8_t code, std::string_view text) {
  pdu.push_back(code);
  AppendText(pdu, text);
}

// One body part: its content-type and header octets, then its data.
struct Part {
  Pdu headers;
  std::string data;
};

// Content type application/vnd.wap.multipart.related, then the parts.
inline void AppendMultipart(Pdu& pdu, const std::vector<Part>& parts) {
  Append(pdu, {0x84, 0xB3});
  pdu.push_back(static_cast<uint8_t>(parts.size()));
  for (const Part& part : parts) {
    pdu.push_back(static_cast<uint8_t>(part.headers.size()));
    pdu.push_back(static_cast<uint8_t>(part.data.size()));
    pdu.insert(pdu.end(), part.headers.begin(), part.headers.end());
    pdu.insert(pdu.end(), part.data.begin(), part.data.end());
  }
}

inline std::string AsString(const Pdu& pdu) {
  return std::string(pdu.begin(), pdu.end());
}

// An HTTP server answering every request with respond(request).
class TestHttpServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  explicit TestHttpServer(Responder respond) : respond_(std::move(respond)) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", ::testing_support::FreePort());
    if (!listener) return;
    listener_ = std::make_unique<platform::TcpListener>(std::move(*listener));
    thread_ = std::thread([this] { Run(); });
  }
  ~TestHttpServer() {
    stop_.store(true);
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return listener_ ? listener_->port() : 0; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_.load()) {
      platform::TcpListener::AcceptResult r = listener_->Accept(100);
      if (r.status == platform::TcpListener::AcceptStatus::kClosed) return;
      if (r.status != platform::TcpListener::AcceptStatus::kAccepted) continue;
      const std::string request = ReadRequest(r.socket.fd());
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      const std::string answer = respond_(request);
      size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(r.socket.fd(), answer.data() + sent, answer.size() - sent,
                                 MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
  }

  // The header block, then as many bytes as its Content-length says.
  static std::string ReadRequest(int fd) {
    std::string request;
    size_t expected = std::string::npos;
    char buffer[4096];
    while (request.size() < expected) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (expected == std::string::npos && end != std::string::npos) {
        expected = end + 4 + HeaderBlockContentLength(std::string_view(request).substr(0, end + 2));
      }
    }
    return request;
  }

  Responder respond_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

inline std::string HttpAnswer(std::string_view status, std::string_view type,
                              std::string_view body) {
  std::string answer = "HTTP/1.0 " + std::string(status) + "\r\n";
  if (!type.empty()) answer += "Content-Type: " + std::string(type) + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace gw::testing_support
