// Peer programs of the tests (an SMSC, a modem, a client written in node or
// Python) run as child processes: commands go to their stdin one line each,
// and every line they print is kept as an event line for the test to wait
// for and read.
//
// The peers share one event-line form, "PDU <session> <name> key=value ...",
// with string values URI-encoded and buffers in hex (PeerPdu), plus lines of
// their own: "LISTEN <port>" once listening, "OK ..." after a command,
// "SESSION ..." and "CLOSE ..." for connections.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// Undoes the %XX escapes of event lines.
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

// One event line "PDU <sid> <command> key=value ...".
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

// A child process driven through its stdin, its stdout kept line by line.
class LinePeer {
 public:
  using Match = std::function<bool(const std::string&)>;
  static constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(30);

  LinePeer() = default;
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // The peer ends when its stdin closes; one that does not within 3 seconds
  // is killed.
  ~LinePeer() {
    if (to_child_ >= 0) close(to_child_);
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

  // Starts argv (the program found on PATH); "" or what went wrong.
  std::string Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0) return "pipe failed";
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (pid_ < 0) return "fork failed";
    reader_ = std::thread([this] { ReadLines(); });
    return {};
  }

  // Starts argv and waits for its "LISTEN <port>" line; "" or what went
  // wrong (not_started when the line never came).
  std::string StartListening(const std::vector<std::string>& argv, const std::string& not_started) {
    std::string error = Start(argv);
    if (!error.empty()) return error;
    std::string listen;
    if (!WaitLine(
            [&](const std::string& l) {
              if (l.rfind("LISTEN ", 0) != 0) return false;
              listen = l;
              return true;
            },
            kDeadline)) {
      return not_started;
    }
    port_ = static_cast<uint16_t>(std::stoi(listen.substr(7)));
    return {};
  }

  uint16_t port() const { return port_; }

  // Writes one line to the peer's stdin.
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Sends a command and waits until the peer acknowledges it with one more
  // line starting with ack than before.
  bool Command(const std::string& line, const std::string& ack = "OK ") {
    auto is_ack = [&](const std::string& l) { return l.rfind(ack, 0) == 0; };
    const size_t acks = CountLines(is_ack);
    if (!Send(line)) return false;
    return Wait([&] { return CountLines(is_ack) > acks; });
  }

  // Event lines so far that match.
  size_t CountLines(const Match& match) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const std::string& l : lines_) n += match(l) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Every line, for failure messages.
  std::string AllLines() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }

  // Every PDU event of that name so far.
  std::vector<PeerPdu> Pdus(const std::string& name) {
    std::vector<PeerPdu> out;
    for (const std::string& l : Lines()) {
      PeerPdu p;
      if (PeerPdu::Parse(l, p) && p.command == name) out.push_back(std::move(p));
    }
    return out;
  }
  size_t Count(const std::string& name) { return Pdus(name).size(); }
  size_t Sessions() { return CountLines(StartsWith("SESSION ")); }
  size_t Closed() { return CountLines(StartsWith("CLOSE ")); }

  // Waits for the first line not taken yet that matches, and takes it.
  bool WaitLine(const Match& match, std::chrono::milliseconds deadline = kDeadline) {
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

  // The next PDU event of that name not taken yet.
  std::optional<PeerPdu> WaitPdu(const std::string& name) {
    std::optional<PeerPdu> found;
    WaitLine([&](const std::string& l) {
      PeerPdu p;
      if (!PeerPdu::Parse(l, p) || p.command != name) return false;
      found = std::move(p);
      return true;
    });
    return found;
  }
  bool WaitClose() { return WaitLine(StartsWith("CLOSE ")); }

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

  static Match StartsWith(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& l) { return l.rfind(prefix, 0) == 0; };
  }

 private:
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
