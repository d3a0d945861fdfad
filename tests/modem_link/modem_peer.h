// fake_gsm_modem.py (in this directory) run as a child process on a
// pseudo-terminal: the test modem of the modem tests. GW_MODEM_PEER_DIR
// names the directory of the script.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gateway_process.h"

namespace testing_support {

// How long the modem is given to confirm a command of the test.
inline constexpr std::chrono::seconds kModemPeerDeadline{40};

// fake_gsm_modem.py as a child process, fed JSON commands on stdin.
class ModemPeer {
 public:
  ~ModemPeer() {
    if (to_child_ >= 0) close(to_child_);  // the script ends when stdin closes
    if (pid_ > 0) {
      if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  std::string Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    const std::string script = std::string(GW_MODEM_PEER_DIR) + "/fake_gsm_modem.py";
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
    if (!WaitFor([&] { return !Starting("PTY ").empty(); },
                 std::chrono::seconds(20))) {
      return "the modem did not start (is python3 installed?)";
    }
    device_ = Starting("PTY ")[0];
    return "";
  }

  const std::string& device() const { return device_; }

  bool Command(const std::string& json, const std::string& name) {
    const size_t acks = Starting("OK " + name).size();
    const std::string line = json + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return WaitFor([&] { return Starting("OK " + name).size() > acks; }, kModemPeerDeadline);
  }

  // The rest of every line that starts with the prefix.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void ReadLines() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string device_;
};

}  // namespace testing_support
