// The UCP/EMI message centre of the tests: tests/ucp_link/fake_ucp_smsc.py
// as a child process on 127.0.0.1 on a free port, driven by JSON commands on
// its stdin; every event line it prints is kept. Its event lines have the
// form of the SMPP peer's ("PDU <session> <name> key=value ..."), so they are
// read with the same PeerPdu. GW_UCP_PEER_DIR names the folder of the script.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/node_smsc.h"

namespace testing_support {

class UcpPeer {
 public:
  static constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(30);

  UcpPeer() = default;
  UcpPeer(const UcpPeer&) = delete;
  UcpPeer& operator=(const UcpPeer&) = delete;

  ~UcpPeer() {
    if (to_child_ >= 0) close(to_child_);  // the script ends when stdin closes
    if (pid_ > 0) {
      for (int i = 0; i < 300 && pid_ > 0; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  // Starts python3 with the script; "" or what went wrong.
  std::string Start() {
    int in[2], out[2];
    if (pipe(in) != 0) return "pipe failed";
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    const std::string script = std::string(GW_UCP_PEER_DIR) + "/fake_ucp_smsc.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", "-u", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) return "fork failed";
    reader_ = std::thread([this] { ReadLines(); });
    std::string listen;
    if (!WaitLine([&](const std::string& l) {
          if (l.rfind("LISTEN ", 0) != 0) return false;
          listen = l;
          return true;
        })) {
      return "the UCP peer did not start (is python3 installed?)";
    }
    port_ = static_cast<uint16_t>(std::stoi(listen.substr(7)));
    return {};
  }

  uint16_t port() const { return port_; }

  // Sends a command and waits until the peer has carried it out.
  bool Command(const std::string& json) {
    const size_t acks = CountLines([](const std::string& l) { return l.rfind("OK ", 0) == 0; });
    const std::string line = json + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return Wait([&] {
      return CountLines([](const std::string& l) { return l.rfind("OK ", 0) == 0; }) > acks;
    });
  }

  // Every event of that name so far.
  std::vector<PeerPdu> Events(const std::string& name) {
    std::vector<PeerPdu> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      PeerPdu p;
      if (PeerPdu::Parse(l, p) && p.command == name) out.push_back(std::move(p));
    }
    return out;
  }
  size_t Count(const std::string& name) { return Events(name).size(); }
  size_t Sessions() {
    return CountLines([](const std::string& l) { return l.rfind("SESSION ", 0) == 0; });
  }
  size_t Closed() {
    return CountLines([](const std::string& l) { return l.rfind("CLOSE ", 0) == 0; });
  }
  // Waits for the first event of that name after the first `after` ones.
  std::optional<PeerPdu> WaitEvent(const std::string& name, size_t after = 0) {
    std::optional<PeerPdu> found;
    Wait([&] {
      std::vector<PeerPdu> all = Events(name);
      if (all.size() <= after) return false;
      found = all[after];
      return true;
    });
    return found;
  }
  // Every line, for failure messages.
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

  static bool Wait(const std::function<bool()>& cond,
                   std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

 private:
  size_t CountLines(const std::function<bool(const std::string&)>& match) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }

  bool WaitLine(const std::function<bool(const std::string&)>& match) {
    std::unique_lock<std::mutex> lock(mu_);
    bool matched = false;
    cv_.wait_for(lock, kDeadline, [&] {
      for (const std::string& l : lines_) {
        if (match(l)) {
          matched = true;
          return true;
        }
      }
      return eof_;
    });
    return matched;
  }

  void ReadLines() {
    std::string partial;
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = read(from_child_, buf.data(), buf.size());
      if (n <= 0) break;
      partial.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0, nl;
      {
        std::lock_guard<std::mutex> lock(mu_);
        while ((nl = partial.find('\n', start)) != std::string::npos) {
          lines_.push_back(partial.substr(start, nl - start));
          start = nl + 1;
        }
      }
      partial.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace testing_support
