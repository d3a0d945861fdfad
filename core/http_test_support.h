// Test support for the HTTP code: outside peer programs started on 127.0.0.1
// (Python's http.server, openssl s_server, tinyproxy), the SSL library bound
// from the build's output directory, connected socket pairs and captured log
// lines. For tests only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/gateway_state.h"
#include "core/ssl_library.h"
#include "platform/os/process.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"

namespace gw::testing {

// Waits for pred with a real-time deadline; true when it came true.
inline bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A port reserved for this test process.
using ::testing_support::FreePort;

// Directory of the peer scripts, found from this file's place in the tree.
inline std::string PeerScriptDir() {
  return (std::filesystem::path(GW_SOURCE_DIR) / "tests" / "peers").string();
}

// An outside program that the test started; it is ended (by its process id)
// when the object goes.
class PeerProcess {
 public:
  PeerProcess(const std::string& command_line, const std::string& output_path)
      : output_path_(output_path) {
    child_ = platform::ChildProcess::Start(command_line, {output_path, true});
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return child_.has_value(); }
  bool running() {
    return child_ && child_->Wait(0).state == platform::ChildProcess::State::kStillRunning;
  }
  std::string output() const { return ReadWholeFile(output_path_); }
  void Stop() {
    if (!child_) return;
    if (child_->Wait(0).state == platform::ChildProcess::State::kStillRunning) {
      ::kill(child_->pid(), SIGTERM);
      if (child_->Wait(5000).state == platform::ChildProcess::State::kStillRunning) {
        ::kill(child_->pid(), SIGKILL);
        child_->Wait(5000);
      }
    }
    child_.reset();
  }

 private:
  std::string output_path_;
  std::optional<platform::ChildProcess> child_;
};

// Waits until something accepts connections on 127.0.0.1:port.
inline bool WaitForListener(uint16_t port, PeerProcess& peer) {
  auto listening = [&] { return platform::ConnectTcp("127.0.0.1", port, 1000).has_value(); };
  WaitUntil([&] { return !peer.running() || listening(); });
  return peer.running() && listening();
}

// Python's http.server with the handler script of tests/peers.
class HttpPeer {
 public:
  // tls: certificate and key files, or empty for plain HTTP. busy_file:
  // while it exists, the gateway's submission page "/" answers 503;
  // as_file: while it exists, "/" is answered as the path it holds (such as
  // "/trickle": a byte a second; "/stall"; "/late/40": after 40 seconds;
  // "/after" and a file's path: once that file is gone; "/hold" and a
  // file's path: the same, but only while the client still waits).
  explicit HttpPeer(const platform::TempDir& dir, const std::string& name = "http",
                    std::pair<std::string, std::string> tls = {}, const std::string& busy_file = {},
                    const std::string& as_file = {})
      : port_file_(dir.file(name + ".port")),
        log_file_(dir.file(name + ".requests")),
        served_file_(dir.file(name + ".served")) {
    std::string cmd = "python3 " + PeerScriptDir() + "/http_peer.py " + port_file_ + " --port " +
                      std::to_string(FreePort()) + " --log " + log_file_ + " --served " +
                      served_file_;
    if (!tls.first.empty()) cmd += " --tls " + tls.first + " " + tls.second;
    if (!busy_file.empty()) cmd += " --busy " + busy_file;
    if (!as_file.empty()) cmd += " --as " + as_file;
    peer_.emplace(cmd, dir.file(name + ".out"));
    if (!peer_->started()) return;
    WaitUntil([&] { return !peer_->running() || !ReadWholeFile(port_file_).empty(); });
    std::string text = ReadWholeFile(port_file_);
    if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
  }
  // 0 when the peer did not start; the test then fails with output().
  uint16_t port() const { return port_; }
  std::string output() const { return peer_ ? peer_->output() : "python3 did not start"; }
  // The request lines and headers received so far.
  std::string requests() const { return ReadWholeFile(log_file_); }
  // The request lines of the "/hold" requests served ("served GET ...") and
  // dropped because their client had gone ("dropped GET ..."), a line each.
  std::string served() const { return ReadWholeFile(served_file_); }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string port_file_;
  std::string log_file_;
  std::string served_file_;
  std::optional<PeerProcess> peer_;
  uint16_t port_ = 0;
};

// Makes a self-signed certificate and key with the openssl program; the two
// file paths, or empty ones when that fails.
inline std::pair<std::string, std::string> MakeCertificate(const platform::TempDir& dir) {
  std::string cert = dir.file("peer.crt");
  std::string key = dir.file("peer.key");
  auto p = platform::ChildProcess::Start(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + key +
          " -out " + cert,
      {dir.file("openssl-req.out"), true});
  if (!p || p->Wait(60000).state != platform::ChildProcess::State::kExited) return {};
  if (ReadWholeFile(cert).empty() || ReadWholeFile(key).empty()) return {};
  return {cert, key};
}

// The SSL library bound from the build's output directory, copied into a
// program directory of the test's own (where it keeps its certificate files),
// and installed in the gateway state as a started library.
class SslEnvironment {
 public:
  SslEnvironment() {
    std::error_code ec;
    const std::string lib = std::string(GW_OUT_DIR) + "/libkemblat.so";
    std::filesystem::copy_file(lib, dir_.file("libkemblat.so"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    // The library keeps process-wide objects that its own statics point to;
    // unloading it at exit would show them to the leak checker as lost.
    ::dlopen(dir_.file("libkemblat.so").c_str(), RTLD_NOW | RTLD_NODELETE);
    const SslLibrary& ssl = LoadSslLibrary();
    Gateway().ssl = &ssl;
    Gateway().ssl_available = ssl.available;
  }
  bool available() const { return Gateway().ssl_available; }
  const SslLibrary* library() const { return Gateway().ssl; }
  const std::string& program_dir() const { return dir_.path(); }

 private:
  platform::TempDir dir_;
};

// A TCP connection over 127.0.0.1: both ends.
struct SocketPair {
  platform::Socket client;
  platform::Socket server;
};

inline SocketPair ConnectedPair() {
  SocketPair pair;
  auto listener = platform::TcpListener::Listen("127.0.0.1", FreePort());
  if (!listener) return pair;
  auto client = platform::ConnectTcp("127.0.0.1", listener->port(), 5000);
  if (!client) return pair;
  auto accepted = listener->Accept(5000);
  if (accepted.status != platform::TcpListener::AcceptStatus::kAccepted) return pair;
  pair.client = std::move(*client);
  pair.server = std::move(accepted.socket);
  return pair;
}

// Collects what the debug log echoes to the error stream while it lives.
class CapturedLog {
 public:
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  ~CapturedLog() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // Ends the capture and returns the text.
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace gw::testing
