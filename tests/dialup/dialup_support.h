// What the dial-up tests share: a pseudo-terminal pair made by socat (one
// end the modem's line as the dialler sees it, the other the line the modem
// emulator answers on), a network namespace for the answering side, and the
// check for the kernel's PPP support.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gateway_process.h"
#include "tests/support/line_peer.h"

namespace dialup_test {

// Why pppd cannot run here; "" when it can. pppd needs root and the
// kernel's PPP driver (/dev/ppp).
inline std::string PppUnavailable() {
  if (::geteuid() != 0) return "pppd needs root";
  const int fd = ::open("/dev/ppp", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return "this kernel has no PPP support (/dev/ppp cannot be opened): the pppd pair cannot "
           "bring a link up on this machine";
  }
  ::close(fd);
  return "";
}

// A child process ended with SIGTERM when the guard goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // Starts argv; stdin and stdout go to fd when it is not -1, else to
  // /dev/null; stderr stays ours.
  bool Start(const std::vector<std::string>& argv, int fd = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int io = fd >= 0 ? fd : ::open("/dev/null", O_RDWR);
      ::dup2(io, 0);
      ::dup2(io, 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  // Waits for the end; the exit code, 128 + signal, or -1 when the
  // deadline passed.
  int Wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(10)) == -1 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Two pseudo-terminals joined by socat: modem() is the line the dialler
// opens, line() the one the modem emulator answers on.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir) {
    const std::string tag = std::to_string(::getpid());
    modem_ = dir + "/modem" + tag;
    line_ = dir + "/line" + tag;
    socat_.Start({"socat", "pty,raw,echo=0,link=" + modem_, "pty,raw,echo=0,link=" + line_});
    ready_ = testing_support::WaitFor(
        [&] { return std::filesystem::exists(modem_) && std::filesystem::exists(line_); });
  }
  bool ready() const { return ready_; }
  const std::string& modem() const { return modem_; }
  const std::string& line() const { return line_; }

 private:
  Child socat_;
  std::string modem_;
  std::string line_;
  bool ready_ = false;
};

// A network namespace of the test's own, removed with the guard.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {
    ok_ =
        std::system(("ip netns add " + name_ + " && ip netns exec " + name_ + " ip link set lo up")
                        .c_str()) == 0;
  }
  ~NetNamespace() {
    if (ok_) std::system(("ip netns del " + name_).c_str());
  }
  bool ok() const { return ok_; }
  // argv run inside the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace dialup_test

namespace dialup_test {

// Kannel's WAP gateway (bearerbox and wapbox) started by
// tests/dialup/kannel_peer.py with the test's own configuration; WSP over
// WTP on UDP port 9201 of address ("*": every address). prefix runs it
// elsewhere (inside a network namespace).
class Kannel : public testing_support::LinePeer {
 public:
  std::string Start(const std::string& dir, const std::string& address,
                    std::vector<std::string> prefix = {}) {
    const std::string admin = std::to_string(testing_support::FreePort());
    std::string wapbox = std::to_string(testing_support::FreePort());
    while (wapbox == admin) wapbox = std::to_string(testing_support::FreePort());
    std::vector<std::string> argv = std::move(prefix);
    for (const std::string& a :
         {std::string("/usr/bin/python3"),
          std::string(GW_SOURCE_DIR "/tests/dialup/kannel_peer.py"), dir, address, admin, wapbox}) {
      argv.push_back(a);
    }
    return StartListening(argv,
                          "kannel's bearerbox and wapbox did not start (Debian package "
                          "kannel; their logs are in " +
                              dir + ")");
  }
};

}  // namespace dialup_test
