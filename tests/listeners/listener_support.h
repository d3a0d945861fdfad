// What the process tests of the listeners share: the programs they start in
// a program directory of their own, and the clients of other addresses that
// ask them something.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace listener_test {

using namespace std::chrono_literals;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::Occurrences;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Where each program keeps its settings and debug log, and how it stops.
struct ProgramKind {
  const char* program;
  const char* ini;
  const char* section;
  const char* debug_log;
};

constexpr ProgramKind kGateway{"gorvans", "GORVAN.INI", "GORVAN", "SMSDEBUG.LOG"};
constexpr ProgramKind kRelay{"plenko", "PLENKO.INI", "PLENKO", "PLENKODEBUG.LOG"};

// A program of its own in a program directory of its own.
class ProgramFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_support::CloseAll(idle_);
    if (program_ && program_->Running()) {
      program_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(program_->WaitExit(&code, 60s));
      // A program that ends by a fault says why on its error stream.
      EXPECT_EQ(code, 0) << Tail(program_->Output());
    }
    if (HasFailure() && program_) {
      std::printf("--- debug log (end)\n%s\n", Tail(ReadFile(dir_.file(kind_.debug_log))).c_str());
    }
  }

  static std::string Tail(const std::string& text) {
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }

  // Starts the program with its web port and the extra settings.
  void Start(const ProgramKind& kind, const std::string& extra, unsigned long file_limit = 0) {
    kind_ = kind;
    port_ = FreePort();
    // The extra settings come first: of two equal keys the first counts.
    // The relay's mail listener goes on a free port rather than 25.
    WriteFile(dir_.file(kind.ini), std::string("[") + kind.section + "]\r\n" + extra +
                                       "Debug=Yes\r\nWebPort=" + std::to_string(port_) +
                                       "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    program_ = std::make_unique<ProgramProcess>(kind.program, dir_.path(), prefix_);
    if (file_limit != 0) program_->SetOpenFileLimit(file_limit);
    for (const auto& [name, value] : env_) program_->SetEnv(name, value);
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << program_->Output();
  }

  // Every debug line goes to the error stream as well (the relay's shared
  // HTTP routines write there only): what the program printed.
  std::string DebugLog() const { return program_->Output(); }

  // A certificate in the program directory, made with the SSL library.
  void MakeServerCertificate() {
    ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  }

  // curl's answer to a plain GET of the web port.
  std::string Get(const std::string& target, const std::string& options = "") const {
    return Curl(options + " 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwlisten" + std::to_string(getpid()) + "_" +
                        std::to_string(reinterpret_cast<uintptr_t>(this)) + "_";
  ProgramKind kind_{};
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> program_;
  std::vector<int> idle_;
  // The environment the program starts with beyond the test's own.
  std::map<std::string, std::string> env_;
};

// The request bodies a program holds on disk: the files it has open in its
// program directory's TEMP/ (they have no name there) and what they hold.
struct BodyFiles {
  size_t files = 0;
  size_t bytes = 0;
};
inline BodyFiles OpenBodyFiles(pid_t pid, const std::string& program_dir) {
  BodyFiles b;
  const std::string temp = program_dir + "/TEMP/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || target.rfind(temp, 0) != 0) continue;
    ++b.files;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) b.bytes += static_cast<size_t>(st.st_size);
  }
  return b;
}

// Whether the program directory's TEMP/ has no file of a body in it.
inline bool NoBodyFileNamed(const std::string& program_dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(program_dir + "/TEMP", ec)) {
    if (e.path().extension() == ".body") return false;
  }
  return true;
}

// Raises this process's own descriptor limit to its hard limit: the tests
// below hold some 800 connections at once.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs a script of the given interpreter, written into dir; what it printed.
inline std::string RunScript(const platform::TempDir& dir, const std::string& name,
                             const std::string& interpreter, const std::string& text) {
  WriteFile(dir.file(name), text);
  return testing_support::RunCommand(interpreter + " " + dir.file(name) + " 2>&1");
}

inline std::string PeersDir() {
  return GW_PEERS_DIR;
}

// What a client from 127.0.0.2 gets: a status line, a greeting, a bind
// response, each from a peer program nobody here wrote.
inline std::string AskHttp(uint16_t port, const std::string& options, const std::string& scheme,
                           const std::string& path) {
  return testing_support::Curl("--max-time 5 --interface 127.0.0.2 " + options + " '" + scheme +
                               "://127.0.0.1:" + std::to_string(port) + path + "'");
}

// A mail session from source to system-user@relay.test that has sent DATA
// and had its answer, ready for a message that never ends; nullopt when the
// relay did not take it so far.
inline std::optional<platform::Socket> OpenMailData(uint16_t port, const std::string& source) {
  std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, 20000, source);
  if (!s) return std::nullopt;
  char buf[512];
  auto reply = [&] { return platform::Receive(s->fd(), buf, sizeof buf, 20000) > 0; };
  bool ok = reply();
  for (const char* line : {"EHLO x\r\n", "MAIL FROM:<a@outside.example>\r\n",
                           "RCPT TO:<system-user@relay.test>\r\n", "DATA\r\n"}) {
    ok = ok && platform::SendAll(s->fd(), line, 20000) && reply();
  }
  if (!ok) return std::nullopt;
  return s;
}

inline std::string AskSmtp(const platform::TempDir& dir, uint16_t port) {
  return RunScript(dir, "ask_smtp.py", "/usr/bin/python3",
                   "import smtplib\n"
                   "s = smtplib.SMTP('127.0.0.1', " +
                       std::to_string(port) +
                       ", source_address=('127.0.0.2', 0), timeout=5)\n"
                       "print('EHLO', s.ehlo()[0])\n"
                       "s.quit()\n");
}

inline std::string AskPop3(const platform::TempDir& dir, uint16_t port) {
  return RunScript(dir, "ask_pop3.py", "/usr/bin/python3",
                   "import poplib, socket\n"
                   "class FromOther(poplib.POP3):\n"
                   "    def _create_socket(self, timeout):\n"
                   "        return socket.create_connection((self.host, self.port), timeout,\n"
                   "                                        source_address=('127.0.0.2', 0))\n"
                   "p = FromOther('127.0.0.1', " +
                       std::to_string(port) +
                       ", timeout=5)\n"
                       "print('GREETING', p.getwelcome().decode())\n"
                       "p.quit()\n");
}

inline std::string AskSmpp(const platform::TempDir& dir, uint16_t port) {
  return RunScript(
      dir, "ask_smpp.js", "node",
      "const smpp = require('" + PeersDir() +
          "/node_modules/smpp');\n"
          "const s = smpp.connect({host: '127.0.0.1', port: " +
          std::to_string(port) +
          ", localAddress: '127.0.0.2'});\n"
          "setTimeout(() => { console.log('TIMEOUT'); process.exit(1); }, 5000);\n"
          "s.on('error', (e) => { console.log('ERROR ' + e.message); process.exit(1); });\n"
          "s.bind_transceiver({system_id: 'alice', password: 'pw'}, (pdu) => {\n"
          "  console.log('BIND ' + pdu.command_status); process.exit(0); });\n");
}

// What a connection of a crowd does: it sends the lines one at a time, the
// first once the server has spoken (server_first) or at once, each further
// one once the reply to the one before has come; then it stays silent, or
// sends one byte every trickle (0: silent), the first after first_byte (0:
// after trickle).
struct CrowdScript {
  std::vector<std::string> lines;
  std::chrono::milliseconds trickle{0};
  std::chrono::milliseconds first_byte{0};
};

struct CrowdOptions {
  std::vector<CrowdScript> scripts;  // the connections of the i-th address
                                     // follow scripts[i % scripts.size()]
  bool server_first = false;
  // An address whose connection was closed opens another 100 to 300 ms
  // later whatever the listen backlog holds, as clients that try again do
  // (its first one it opens while the backlog has room).
  bool come_again = false;
  // Each connection is reset by its client after a tenth of this to all of
  // it (0: never), and its address comes again as above: a crowd that
  // connects, closes and comes again on its own as well.
  std::chrono::milliseconds hang_up{0};
};

// Many addresses, 127.0.1.1 onwards (250 of each third octet), that each
// keep one connection open: whenever the server closes one, its address
// opens another. Each connection follows its script (CrowdScript). What
// the server sends is read and dropped. They connect first (and, unless
// they come again at once, every time) while the listen backlog has room:
// beyond it the system would drop their handshakes (or complete them with
// cookies for connections the server never sees), and they would hold
// nothing.
class AddressCrowd {
 public:
  AddressCrowd(uint16_t port, size_t n, std::vector<std::string> script = {},
               bool server_first = false,
               std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
      : AddressCrowd(port, n, CrowdOptions{{{std::move(script), trickle}}, server_first}) {}
  AddressCrowd(uint16_t port, size_t n, CrowdOptions options)
      : port_(port), options_(std::move(options)) {
    RaiseDescriptorLimit();
    for (size_t i = 0; i < n; ++i) {
      in_addr a{};
      a.s_addr = htonl((127u << 24) | ((1u + static_cast<uint32_t>(i / 250)) << 8) |
                       (1u + static_cast<uint32_t>(i % 250)));
      addresses_.push_back(a);
    }
    clients_.assign(n, Client{});
    thread_ = std::thread([this] { Run(); });
  }
  ~AddressCrowd() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  // Connections opened so far, of them those that went through their
  // script, those the crowd closed itself (hang_up) and those the server
  // closed.
  size_t opened() const { return opened_; }
  size_t scripted() const { return scripted_; }
  size_t hung_up() const { return hung_up_; }
  size_t cut() const { return cut_; }

 private:
  struct Client {
    int fd = -1;
    const CrowdScript* script = nullptr;
    size_t next = 0;  // the script's next line
    std::string reply;
    std::chrono::steady_clock::time_point next_byte;
    std::chrono::steady_clock::time_point again;    // opens another then
    std::chrono::steady_clock::time_point hang_up;  // resets this one then
  };
  int Open(size_t i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = addresses_[i];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Closed with a reset: their many ports are not held in TIME_WAIT.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes on its own
    ++opened_;
    return fd;
  }
  // Sends the script's next line, or goes on to trickle.
  void Next(Client& c) {
    const CrowdScript& script = *c.script;
    if (c.next < script.lines.size()) {
      const std::string& line = script.lines[c.next++];
      if (send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
      if (c.next == script.lines.size()) ++scripted_;
    }
    c.next_byte = std::chrono::steady_clock::now() +
                  (script.first_byte.count() > 0 ? script.first_byte : script.trickle);
  }
  void Run() {
    std::vector<pollfd> polled(clients_.size());
    std::minstd_rand random(static_cast<unsigned>(port_));
    while (!stop_) {
      long room = 50 - testing_support::ListenBacklog(port_);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        // Once cut, an address that comes again does not look at the backlog.
        const bool again = c.again.time_since_epoch().count() != 0;
        if (c.fd < 0 && (again ? now >= c.again : room > 0)) {
          c = Client{};
          c.script = &options_.scripts[i % options_.scripts.size()];
          c.fd = Open(i);
          --room;
          if (options_.hang_up.count() > 0) {
            const auto most = options_.hang_up.count();
            c.hang_up =
                now + std::chrono::milliseconds(most / 10 + random() % (most - most / 10 + 1));
          }
          if (c.fd >= 0 && !options_.server_first) Next(c);
        } else if (c.fd >= 0 && c.hang_up.time_since_epoch().count() != 0 && now >= c.hang_up) {
          close(c.fd);  // with a reset (SO_LINGER 0)
          c.fd = -1;
          ++hung_up_;
          c.again = now + std::chrono::milliseconds(100 + static_cast<int>(random() % 201));
        } else if (c.fd >= 0 && c.script->trickle.count() > 0 && c.next == c.script->lines.size() &&
                   c.next_byte.time_since_epoch().count() != 0 && now >= c.next_byte) {
          send(c.fd, "a", 1, MSG_NOSIGNAL);
          c.next_byte = now + c.script->trickle;
        }
        polled[i] = {c.fd, POLLIN, 0};
      }
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (polled[i].revents == 0 || c.fd < 0) continue;
        char buf[512];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          // A whole reply (its last line not a continued one) lets the
          // next line go.
          c.reply.append(buf, static_cast<size_t>(n));
          if (c.reply.size() >= 2 && c.reply.back() == '\n') {
            const size_t start = c.reply.rfind('\n', c.reply.size() - 2);
            const std::string last = c.reply.substr(start == std::string::npos ? 0 : start + 1);
            c.reply.clear();
            if (last.size() < 4 || last[3] != '-') Next(c);
          }
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        close(c.fd);  // closed by the server: the address comes again
        c.fd = -1;
        ++cut_;
        if (options_.come_again) {
          c.again = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(100 + static_cast<int>(random() % 201));
        }
      }
    }
  }
  const uint16_t port_;
  const CrowdOptions options_;
  std::vector<in_addr> addresses_;
  std::vector<Client> clients_;
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> scripted_{0};
  std::atomic<size_t> hung_up_{0};
  std::atomic<size_t> cut_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener of a program, and how a client of another address asks it
// something and what the answer begins with.
struct CrowdCase {
  const char* name;
  ProgramKind program;
  const char* port_key;
  std::string (*ask)(const platform::TempDir& dir, uint16_t port);
  const char* answer;
};

inline void PrintTo(const CrowdCase& c, std::ostream* os) {
  *os << c.name;
}

// The web ports of both programs, the relay's SMTP and POP3 ports.
inline std::vector<CrowdCase> kCrowds() {
  return {
      {"GatewayWeb", kGateway, "WebPort",
       [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "", "http", "/"); },
       "HTTP/1.0 "},
      {"RelayWeb", kRelay, "WebPort",
       [](const platform::TempDir&, uint16_t p) { return AskHttp(p, "", "http", "/SIGNUP"); },
       "HTTP/1."},
      {"RelaySmtp", kRelay, "SMTPPort", AskSmtp, "EHLO 250"},
      {"RelayPop3", kRelay, "POP3Port", AskPop3, "GREETING +OK"},
  };
}

// The first line of what the script printed that begins with prefix.
inline std::string LineOf(const std::string& said, const std::string& prefix) {
  for (size_t at = 0; at < said.size();) {
    const size_t end = std::min(said.find('\n', at), said.size());
    if (said.compare(at, prefix.size(), prefix) == 0) return said.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// The number behind prefix in what the script printed; -1 without it.
inline long NumberOf(const std::string& said, const std::string& prefix) {
  const std::string line = LineOf(said, prefix);
  return line.empty() ? -1 : std::atol(line.c_str() + prefix.size());
}

// A python script that opens a client connection from a source address,
// with TLS when tls is set (the server's certificate is not checked).
inline std::string PythonClient(uint16_t port, bool tls) {
  return "import socket, ssl, threading, time\n"
         "def connect(source, timeout=120):\n"
         "    s = socket.create_connection(('127.0.0.1', " +
         std::to_string(port) + "), timeout, source_address=(source, 0))\n" +
         (tls ? "    context = ssl.create_default_context()\n"
                "    context.check_hostname = False\n"
                "    context.verify_mode = ssl.CERT_NONE\n"
                "    s = context.wrap_socket(s)\n"
              : "") +
         "    return s\n"
         "def status_line(s):\n"
         "    data = b''\n"
         "    while b'\\r\\n' not in data:\n"
         "        b = s.recv(4096)\n"
         "        if not b: break\n"
         "        data += b\n"
         "    return data.split(b'\\r\\n')[0].decode(errors='replace') or 'NOTHING'\n";
}

}  // namespace listener_test
