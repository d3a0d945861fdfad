// The SMSC for SMPP tests: tests/peers/smsc.js (the server side of the npm
// package smpp) as a child process on 127.0.0.1 on a free port, driven by
// JSON commands on its stdin; every event line it prints is kept.
//
// Two ways to read what it received: by count (Pdus, Count, Sessions: every
// line so far) and in turn (WaitPdu, WaitClose: the first matching line not
// taken yet, which is then taken). GW_PEERS_DIR names the folder holding
// smsc.js and node_modules; the test's build defines it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Undoes the %XX escapes of the SMSC's event lines.
inline std::string UriDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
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
  std::map<std::string, std::string> fields;  // strings URI-encoded, buffers hex

  std::string Text(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : UriDecode(it->second);
  }
  // A numeric field; -1 when absent or not a number.
  long Number(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) return -1;
    try {
      return std::stol(it->second);
    } catch (...) {
      return -1;
    }
  }
  // A buffer field (given in hex) as its bytes.
  std::string Bytes(const std::string& key) const {
    auto it = fields.find(key);
    std::string out;
    if (it == fields.end()) return out;
    for (size_t i = 0; i + 1 < it->second.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(it->second.substr(i, 2), nullptr, 16)));
    }
    return out;
  }

  // Parses an event line; false when it is not a PDU line.
  static bool Parse(const std::string& line, PeerPdu& p) {
    if (line.rfind("PDU ", 0) != 0) return false;
    size_t pos = 4;
    auto next = [&]() {
      const size_t sp = line.find(' ', pos);
      std::string token = line.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
      pos = sp == std::string::npos ? line.size() : sp + 1;
      return token;
    };
    try {
      p.session = std::stoi(next());
    } catch (...) {
      return false;
    }
    p.command = next();
    while (pos < line.size()) {
      const std::string kv = next();
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) p.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return true;
  }
};

class NodeSmsc {
 public:
  static constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(30);

  NodeSmsc() = default;
  NodeSmsc(const NodeSmsc&) = delete;
  NodeSmsc& operator=(const NodeSmsc&) = delete;

  ~NodeSmsc() {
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

  // Starts node; "" or what is missing.
  std::string Start() {
    const std::filesystem::path dir = GW_PEERS_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "smpp")) {
      return "the npm package smpp is missing under " + dir.string() + "; run scripts/peers.sh";
    }
    int in[2], out[2];
    if (pipe(in) != 0) return "pipe failed";
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    const std::string script = (dir / "smsc.js").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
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
      return "node did not start the SMSC (is node installed?)";
    }
    port_ = static_cast<uint16_t>(std::stoi(listen.substr(7)));
    return {};
  }

  uint16_t port() const { return port_; }

  // Sends a command and waits until the SMSC has carried it out.
  bool Command(const std::string& json) {
    const size_t acks = CountLines(IsAck);
    const std::string line = json + "\n";
    if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return Wait([&] { return CountLines(IsAck) > acks; });
  }

  // Every PDU of that command received so far.
  std::vector<PeerPdu> Pdus(const std::string& command) {
    std::vector<PeerPdu> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines_) {
      PeerPdu p;
      if (PeerPdu::Parse(l, p) && p.command == command) out.push_back(std::move(p));
    }
    return out;
  }
  size_t Count(const std::string& command) { return Pdus(command).size(); }
  size_t Sessions() {
    return CountLines([](const std::string& l) { return l.rfind("SESSION ", 0) == 0; });
  }
  // Event lines so far that match.
  size_t CountLines(const std::function<bool(const std::string&)>& match) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }

  // Waits for the first line not taken yet that matches, and takes it.
  bool WaitLine(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock<std::mutex> lock(mu_);
    bool matched = false;
    cv_.wait_for(lock, deadline, [&] {
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_[i] && match(lines_[i])) {
          taken_[i] = true;
          matched = true;
          return true;
        }
      }
      return eof_;
    });
    return matched;
  }

  // The next received PDU of that command (after those already taken).
  std::optional<PeerPdu> WaitPdu(const std::string& command) {
    std::optional<PeerPdu> found;
    WaitLine([&](const std::string& l) {
      PeerPdu p;
      if (!PeerPdu::Parse(l, p) || p.command != command) return false;
      found = std::move(p);
      return true;
    });
    return found;
  }

  bool WaitClose() {
    return WaitLine([](const std::string& l) { return l.rfind("CLOSE ", 0) == 0; });
  }

  // Waits until cond() is true or the deadline passes; the final value.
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
  static bool IsAck(const std::string& l) { return l.rfind("OK ", 0) == 0; }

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
          taken_.push_back(false);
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
  std::vector<bool> taken_;
  bool eof_ = false;
};

}  // namespace testing_support
