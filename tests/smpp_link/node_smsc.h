// The SMSC for the SMPP link tests: tests/peers/smsc.js (the server side of
// the npm package smpp) as a child process on 127.0.0.1, driven by JSON
// commands on its stdin; every event line it prints is kept.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace smpp_link_test {

inline std::string UriDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One PDU the SMSC received: "PDU <sid> <command> key=value ...".
struct PeerPdu {
  int session = 0;
  std::string command;
  std::map<std::string, std::string> fields;
  std::string Text(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : UriDecode(it->second);
  }
};

class NodeSmsc {
 public:
  ~NodeSmsc() {
    if (to_child_ >= 0) close(to_child_);  // the script ends when stdin closes
    if (pid_ > 0) {
      for (int i = 0; i < 300 && pid_ > 0; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) close(from_child_);
  }

  // Starts node; "" or what is missing.
  std::string Start() {
    const std::filesystem::path dir = GW_PEERS_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "smpp")) {
      return "the npm package smpp is missing under " + dir.string() + "; run scripts/peers.sh";
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    const std::string script = (dir / "smsc.js").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { ReadLines(); });
    std::string listen;
    if (!WaitLine([&](const std::string& l) {
          if (l.rfind("LISTEN ", 0) != 0) return false;
          listen = l;
          return true;
        })) {
      return "node did not start the SMSC (is node installed?)";
    }
    port_ = static_cast<uint16_t>(std::stoi(listen.substr(7)));
    return {};
  }

  uint16_t port() const { return port_; }

  // Sends a command and waits until the SMSC has carried it out.
  bool Command(const std::string& json) {
    size_t acks = CountLines([](const std::string& l) { return l.rfind("OK ", 0) == 0; });
    const std::string line = json + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return Wait([&] {
      return CountLines([](const std::string& l) { return l.rfind("OK ", 0) == 0; }) > acks;
    });
  }

  std::vector<PeerPdu> Pdus(const std::string& command) {
    std::vector<PeerPdu> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      if (l.rfind("PDU ", 0) != 0) continue;
      PeerPdu p;
      size_t pos = 4, sp = l.find(' ', pos);
      p.session = std::stoi(l.substr(pos, sp - pos));
      pos = sp + 1;
      sp = l.find(' ', pos);
      p.command = l.substr(pos, sp - pos);
      if (p.command != command) continue;
      while (sp != std::string::npos) {
        pos = sp + 1;
        sp = l.find(' ', pos);
        const std::string kv = l.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        const size_t eq = kv.find('=');
        if (eq != std::string::npos) p.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  size_t Count(const std::string& command) { return Pdus(command).size(); }
  size_t Sessions() {
    return CountLines([](const std::string& l) { return l.rfind("SESSION ", 0) == 0; });
  }

  static bool Wait(const std::function<bool()>& cond,
                   std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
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
    return Wait([&] { return CountLines(match) > 0; }, std::chrono::seconds(20));
  }
  void ReadLines() {
    std::string partial;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(from_child_, buf, sizeof buf);
      if (n <= 0) return;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace smpp_link_test
