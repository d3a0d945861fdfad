// The configuration program's front end: a small HTTP server on 127.0.0.1
// that serves the forms of a WebHost to a browser on this machine.
//
// Only the person who started the program may use it: the address it prints
// carries a key ("/?key=<token>"); the first request with that key gets it
// back as a cookie (HttpOnly, SameSite=Strict), and every request without
// the key or the cookie is refused. Posts must carry the form token as well,
// and a post whose Origin (when the browser sends one) is not our own page's
// is refused; peers other than the loopback are refused, and so is a Host
// header other than 127.0.0.1 or localhost with our port (another site's name
// pointed at 127.0.0.1).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/socket.h"
#include "platform/ui/web_ui.h"

namespace gorvan {

// Connections served at once; more are answered 503.
inline constexpr int kFrontEndConnectionsMax = 8;

struct FrontEndRequest {
  std::string method;
  std::string target;  // path and query
  std::string host;    // the Host header
  std::string cookie;  // the Cookie header
  std::string origin;  // the Origin header
  std::string body;
};

// Parses a request's head and body; nullopt when it is not HTTP.
std::optional<FrontEndRequest> ParseFrontEndRequest(const std::string& raw);
// Fields of an application/x-www-form-urlencoded text, decoded.
std::vector<std::pair<std::string, std::string>> ParseFormFields(std::string_view text);

class FrontEndServer {
 public:
  explicit FrontEndServer(platform::ui::WebHost& host);
  ~FrontEndServer();
  FrontEndServer(const FrontEndServer&) = delete;
  FrontEndServer& operator=(const FrontEndServer&) = delete;

  // Serves the file at /manual (set before Start; empty: none).
  void set_manual(std::string path) { manual_ = std::move(path); }
  // Listens on 127.0.0.1:port (0: any free port) and serves until Stop.
  bool Start(uint16_t port);
  void Stop();
  uint16_t port() const { return port_; }
  // The address to open, key included.
  std::string Url() const;
  // The answer to one request from peer (the text of a whole HTTP response).
  std::string Answer(const FrontEndRequest& request, std::string_view peer);

 private:
  void AcceptLoop();
  void Serve(platform::Socket socket);
  platform::ui::WebHost& host_;
  std::string manual_;
  std::optional<platform::TcpListener> listener_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the workers that have finished.
  void Reap();
  std::list<Worker> workers_;
  std::atomic<int> active_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace gorvan
