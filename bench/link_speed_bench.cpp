// The gateway's main road against Kannel 1.4.5, alternately, on one machine
// and against one SMSC sink (bench/smpp_sink.h), with the same load and the
// same SMSC side: bind kind, window and number of connections.
//
// Scenarios (each run checks that no message was lost or duplicated at the
// SMSC and, for gorvans, that its queue is empty at the end):
//   http     N single-part messages by HTTP GET from C clients: gorvans one
//            request per connection, Kannel's sendsms with keep-alive
//            clients. Accepted and delivered messages per second, CPU time
//            per message (gorvans; bearerbox + smsbox). Kannel runs once
//            per store kind asked for (--kannel-stores).
//   drain    gorvans only: N queue files waiting in Q when the gateway
//            starts, delivered by its SMPP link.
//   smpp     gorvans only: ten client binds to the gateway's SMPP server
//            submit N messages (window 100 each) that go on to the sink.
//   latency  both (Kannel with the first store kind): 100 messages per
//            second for LATENCY_N messages; request sent -> submit_sm at the
//            sink, p50 and p99.
//   soak     gorvans only (run it alone): SOAK_N messages by HTTP, the
//            gateway's resident memory sampled every second.
//   ceiling  the sink alone: ten binds of this program's own client.
// Rounds alternate the order of the gateways; the table gives medians.
//
// Usage: link_speed_bench [--rounds R] [--n N] [--clients C] [--latency-n N]
//          [--soak-n N] [--scenarios http,drain,smpp,latency,ceiling,soak]
//          [--bind transceiver|transmitter] [--window W] [--connections K]
//          [--kannel-stores none,file,spool] [--kannel-core 'key = value']
//          [--kannel-smsc 'key = value'] [--bin DIR] [--on-load CMD]
//          [--no-kannel] [--no-gorvans] [--no-sync]
// --bind, --window and --connections set the SMSC side of both gateways
// (default: one transceiver bind, window 100). --kannel-core and
// --kannel-smsc add a line to Kannel's core or smsc group (repeatable).
// --no-gorvans runs only the Kannels of the http and latency scenarios (a
// study of the comparator's settings).
// --bin DIR runs gorvans and its libraries from DIR (another build's out/).
// --on-load CMD runs a shell command a second into each HTTP run, %p
// replaced by the gateway's process id (bearerbox for Kannel), %n by its
// name: 'timeout 3 strace -c -f -p %p -o /tmp/%n.strace'.
// --no-sync runs gorvans with its fsync and fdatasync calls turned into
// no-ops (bench/no_sync_preload.cpp): not durable, a diagnostic of what the
// syncs cost on the machine.
// Needs the Debian package kannel for the comparison (bearerbox, smsbox).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/smpp_sink.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"
#include "tests/support/gateway_process.h"

namespace {

// Whether gorvans runs with its syncs turned off (--no-sync).
bool g_no_sync = false;

// The SMPP side, the same for both gateways: bind kind, window and
// connections to the sink.
struct SmscSide {
  bool transceiver = true;
  size_t window = 100;
  size_t connections = 1;
};
SmscSide g_smsc;

// gorvans as ProgramProcess names it: this build's, or another build's
// (--bin DIR, its out/ directory), named relative to this build's.
std::string g_gorvans = "gorvans";

// A shell command run once the HTTP load has run for a second (--on-load),
// with %p replaced by the gateway's process id (gorvans; bearerbox for
// Kannel) and %n by its name: perf, strace and the like.
std::string g_on_load;

// Lines added to Kannel's core and smsc groups (--kannel-core,
// --kannel-smsc), for trying its settings.
std::vector<std::string> g_kannel_core, g_kannel_smsc;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::ConnectLoopback;
using bench::CountFiles;
using bench::CpuSeconds;
using bench::LoadAverage;
using bench::Median;
using bench::NowNs;
using bench::Percentile;
using bench::RssKb;
using bench::SmppSink;

// ---------------------------------------------------------------------------
// HTTP clients

bool SendAll(int fd, const std::string& data) {
  return bench::SendAll(fd, data.data(), data.size());
}

// One GET on a connection of its own (HTTP/1.0); true for a 200 answer that
// carries a MessageID.
bool OneShotGet(uint16_t port, const std::string& target) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = false;
  if (SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    std::string answer;
    char buf[4096];
    while (answer.size() < 65536) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    ok = answer.rfind("HTTP/1.", 0) == 0 && answer.compare(9, 3, "200") == 0 &&
         answer.find("MessageID=") != std::string::npos;
  }
  ::close(fd);
  return ok;
}

// The whole answer (head and body) to a GET on a connection of its own; ""
// when the connection fails.
std::string HttpGetText(uint16_t port, const std::string& target) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  std::string answer;
  if (SendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    while (answer.size() < 1 << 20 && bench::ReceiveMore(fd, answer)) {
    }
  }
  ::close(fd);
  return answer;
}

// A persistent HTTP/1.1 connection; Get is true for a 2xx answer.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(uint16_t port) : port_(port) {}
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Get(const std::string& target) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = ConnectLoopback(port_);
      if (fd_ < 0) return false;
      int status = 0;
      if (SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
          ReadAnswer(status)) {
        return status >= 200 && status < 300;
      }
      ::close(fd_);
      fd_ = -1;
      buffer_.clear();
    }
    return false;
  }

 private:
  bool Fill() { return bench::ReceiveMore(fd_, buffer_); }
  bool ReadAnswer(int& status) {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const std::string head = buffer_.substr(0, head_end);
    if (head.size() < 12) return false;
    status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t cl = lower.find("content-length:");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) {
      if (!Fill()) return false;
    }
    const bool closes = lower.find("connection: close") != std::string::npos;
    buffer_.erase(0, head_end + 4 + length);
    if (closes) {
      ::close(fd_);
      fd_ = -1;
      buffer_.clear();
    }
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string Recipient(size_t i) {
  return "4477" + std::to_string(10000000 + i % 1000);
}

// ---------------------------------------------------------------------------
// SMPP client (the server road and the sink's ceiling)

void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t Be32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

std::string Pdu(uint32_t command, uint32_t sequence, const std::string& body) {
  std::string pdu;
  PutBe32(pdu, static_cast<uint32_t>(16 + body.size()));
  PutBe32(pdu, command);
  PutBe32(pdu, 0);
  PutBe32(pdu, sequence);
  return pdu + body;
}

std::string CString(const std::string& s) {
  return s + std::string(1, '\0');
}

std::string SubmitSmBody(const std::string& recipient, const std::string& text) {
  std::string b = CString("");                         // service_type
  b += std::string("\x01\x01", 2) + CString("Bench");  // source
  b += std::string("\x01\x01", 2) + CString(recipient);
  b += std::string("\x00\x00\x00", 3);      // esm_class, protocol_id, priority
  b += CString("") + CString("");           // schedule, validity
  b += std::string("\x00\x00\x00\x00", 4);  // registered, replace, data_coding, default id
  b.push_back(static_cast<char>(text.size()));
  return b + text;
}

// Binds as transmitter and submits the messages [first, last) keeping up to
// window outstanding. The number of submit_sm_resp with status 0.
size_t SmppSubmitAll(uint16_t port, const std::string& system_id, const std::string& password,
                     size_t first, size_t last, size_t window) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  uint32_t sequence = 1;
  std::string bind = CString(system_id) + CString(password) + CString("") + "\x34" +
                     std::string("\x00\x00", 2) + CString("");
  std::string in;
  auto read_pdu = [&](std::string& pdu) {
    char buf[65536];
    while (in.size() < 4 || in.size() < Be32(in.data())) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    const uint32_t len = Be32(in.data());
    if (len < 16) return false;
    pdu = in.substr(0, len);
    in.erase(0, len);
    return true;
  };
  std::string pdu;
  if (!SendAll(fd, Pdu(0x00000002, sequence++, bind)) || !read_pdu(pdu) ||
      Be32(pdu.data() + 8) != 0) {
    ::close(fd);
    return 0;
  }
  size_t ok = 0, sent = first, answered = 0;
  const size_t total = last - first;
  std::string batch;
  while (answered < total) {
    batch.clear();
    while (sent < last && sent - first - answered < window) {
      batch += Pdu(0x00000004, sequence++,
                   SubmitSmBody(Recipient(sent), "ls" + std::to_string(sent) + " bench"));
      ++sent;
    }
    if (!batch.empty() && !SendAll(fd, batch)) break;
    // One answer at least, then every answer already here, before the
    // window is filled again (as an asynchronous client does).
    if (!read_pdu(pdu)) break;
    bool more = true;
    while (more) {
      const uint32_t command = Be32(pdu.data() + 4);
      if (command == 0x80000004) {
        ++answered;
        if (Be32(pdu.data() + 8) == 0) ++ok;
      } else if (command == 0x00000015) {
        SendAll(fd, Pdu(0x80000015, Be32(pdu.data() + 12), ""));
      }
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      more = in.size() >= 16 && in.size() >= Be32(in.data()) && read_pdu(pdu);
    }
  }
  SendAll(fd, Pdu(0x00000006, sequence++, ""));
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------
// The gateways

struct RunResult {
  bool ok = false;
  std::string note;
  double accepted_per_s = 0;
  double delivered_per_s = 0;
  double cpu_us_per_msg = 0;
  std::vector<double> latencies_ms;
  size_t lost = 0, duplicates = 0, queue_left = 0;
  std::vector<long> rss_kb;
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual std::string name() const = 0;
  // Starts with its link bound to the sink; false when it did not.
  virtual bool Start(SmppSink& sink) = 0;
  virtual void Stop() = 0;
  virtual std::vector<pid_t> pids() const = 0;
  // One message on the HTTP road from one client.
  virtual std::function<bool(size_t)> Client() = 0;
  // Queue files left (gorvans only).
  virtual size_t QueueLeft() const { return 0; }
};

class Gorvans : public Gateway {
 public:
  explicit Gorvans(bool smpp_server = false) : smpp_server_(smpp_server) {}
  std::string name() const override { return "gorvans"; }
  const platform::TempDir& dir() const { return dir_; }
  uint16_t smpp_port() const { return smpp_port_; }

  // Writes the settings; queue files may be added before Start.
  void Prepare(uint16_t sink_port) {
    web_port_ = testing_support::FreePort();
    smpp_port_ = testing_support::FreePort();
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(sink_port);
    std::string ini =
        "[GORVAN]\r\nWebPort=" + std::to_string(web_port_) + "\r\nModem1=" + link + "\r\n";
    if (smpp_server_) ini += "SMPPPort=" + std::to_string(smpp_port_) + "\r\n";
    ini += "[" + link + "]\r\nWindowSize=" + std::to_string(g_smsc.window) + "\r\n";
    if (g_smsc.transceiver) ini += "ReceiveSingleConnection=Yes\r\n";
    if (g_smsc.connections > 1) ini += "ThreadCount=" + std::to_string(g_smsc.connections) + "\r\n";
    testing_support::WriteFile(dir_.file("GORVAN.INI"), ini);
    fs::create_directories(dir_.file("Q"));
    // The pages the build ships (html/, with the result page's template), as
    // an installed gateway has them.
    std::error_code ec;
    fs::copy(
        fs::path(testing_support::OutputDirectory()) / fs::path(g_gorvans).parent_path() / "html",
        dir_.file("html"), fs::copy_options::recursive, ec);
    if (ec)
      fs::copy(fs::path(testing_support::OutputDirectory()) / "html", dir_.file("html"),
               fs::copy_options::recursive, ec);
    if (smpp_server_) AddAccount("bench", "bench");
    prepared_ = true;
  }

  bool Start(SmppSink& sink) override {
    if (!prepared_) Prepare(sink.port());
    const size_t binds = sink.binds();
    process_ = std::make_unique<testing_support::ProgramProcess>(g_gorvans, dir_.path(), prefix_);
    if (g_no_sync) process_->SetEnv("LD_PRELOAD", GW_NO_SYNC_PRELOAD);
    return process_->Start() && testing_support::WaitFor(
                                    [&] {
                                      return sink.binds() >= binds + g_smsc.connections &&
                                             testing_support::PortOpen(web_port_);
                                    },
                                    60s);
  }

  void Stop() override {
    if (!process_) return;
    testing_support::RequestGatewayStop(prefix_);
    int code = 0;
    if (!process_->WaitExit(&code, 120s)) process_->Kill(SIGKILL);
    process_.reset();
    // What the gateway reported as an event (a queue file it could not
    // write, say) goes with the run's figures.
    std::ifstream events(dir_.file("EVENTLOG.LOG"));
    for (std::string line; std::getline(events, line);) {
      if (line.find("rror") != std::string::npos)
        std::fprintf(stderr, "  gorvans event: %s\n", line.c_str());
    }
  }

  std::vector<pid_t> pids() const override {
    return process_ ? std::vector<pid_t>{process_->pid()} : std::vector<pid_t>{};
  }

  std::function<bool(size_t)> Client() override {
    const uint16_t port = web_port_;
    return [port](size_t i) {
      return OneShotGet(port, "/?PhoneNumber=" + Recipient(i) + "&Sender=Bench&Text=ls" +
                                  std::to_string(i) + "+bench");
    };
  }

  size_t QueueLeft() const override { return CountFiles(dir_.file("Q"), ".req"); }
  size_t LockFiles() const { return CountFiles(dir_.path(), ".lock"); }

 private:
  void AddAccount(const char* name, const char* password) {
    setenv("TIRZEL_PROGRAM_DIR", dir_.path().c_str(), 1);
    void* h = nullptr;
    if (SMSOpenUserFile(&h, SMS_USER_FILE_READ_WRITE)) {
      SmsAccountRecord r{};
      std::snprintf(r.name, sizeof r.name, "%s", name);
      std::snprintf(r.password, sizeof r.password, "%s", password);
      r.EnableSmppLogin = 1;
      SMSAddUser(h, &r);
      SMSCloseUserFile(h);
    }
    unsetenv("TIRZEL_PROGRAM_DIR");
  }

  bool smpp_server_;
  bool prepared_ = false;
  const platform::TempDir& dir_ = bench::RunDirectory();
  std::string prefix_ = "gwlinkspeed" + std::to_string(getpid()) + "_";
  uint16_t web_port_ = 0;
  uint16_t smpp_port_ = 0;
  std::unique_ptr<testing_support::ProgramProcess> process_;
};

// How Kannel keeps the messages it has accepted: in memory only, or also in
// its store (one file it appends to, or one file per message in a spool
// directory). Neither store syncs what it writes (see bench/README.md): a
// message survives a crash of bearerbox, not one of the machine.
enum class KannelStore { kNone, kFile, kSpool };

const char* StoreName(KannelStore store) {
  switch (store) {
    case KannelStore::kFile:
      return "file";
    case KannelStore::kSpool:
      return "spool";
    case KannelStore::kNone:
      break;
  }
  return "none";
}

// Kannel 1.4.5 from its Debian package at its best on this road: bearerbox
// with the SMPP connections of g_smsc to the sink (max-pending-submits = the
// window), log level 4 in its log files and on the console (-v 4, as
// Debian's service starts it), and smsbox's sendsms. One connection does
// best here: two cost more CPU per message and deliver no more.
class Kannel : public Gateway {
 public:
  explicit Kannel(KannelStore store = KannelStore::kNone) : store_(store) {}
  std::string name() const override {
    return store_ == KannelStore::kNone ? "kannel" : std::string("kannel+") + StoreName(store_);
  }

  static bool Installed() {
    return ::access("/usr/sbin/bearerbox", X_OK) == 0 && ::access("/usr/sbin/smsbox", X_OK) == 0;
  }

  bool Start(SmppSink& sink) override {
    const uint16_t admin = testing_support::FreePort();
    const uint16_t box = testing_support::FreePort();
    sendsms_port_ = testing_support::FreePort();
    const std::string d = dir_.path();
    std::ostringstream c;
    c << "group = core\nadmin-port = " << admin
      << "\nadmin-password = bench\nstatus-password = bench\nadmin-allow-ip = \"127.0.0.1\"\n"
      << "smsbox-port = " << box << "\nbox-allow-ip = \"127.0.0.1\"\nlog-file = \"" << d
      << "/bearerbox.log\"\nlog-level = 4\ndlr-storage = internal\n";
    if (store_ == KannelStore::kFile) {
      c << "store-type = file\nstore-location = \"" << d << "/kannel.store\"\n";
    } else if (store_ == KannelStore::kSpool) {
      fs::create_directories(d + "/kannel.spool");
      c << "store-type = spool\nstore-location = \"" << d << "/kannel.spool\"\n";
    }
    for (const std::string& line : g_kannel_core) c << line << "\n";
    for (size_t i = 0; i < g_smsc.connections; ++i) {
      c << "\ngroup = smsc\nsmsc = smpp\nsmsc-id = sink\nhost = 127.0.0.1\nport = " << sink.port()
        << "\nreceive-port = 0\nsmsc-username = kannel\nsmsc-password = bench\n"
        << "system-type = \"\"\ntransceiver-mode = " << (g_smsc.transceiver ? "true" : "false")
        << "\nmax-pending-submits = " << g_smsc.window
        << "\nenquire-link-interval = 58\nlog-level = 4\n";
      for (const std::string& line : g_kannel_smsc) c << line << "\n";
    }
    c << "\ngroup = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " << box
      << "\nsendsms-port = " << sendsms_port_ << "\nlog-file = \"" << d
      << "/smsbox.log\"\nlog-level = 4\n\n"
      << "group = sendsms-user\nusername = bench\npassword = bench\nmax-messages = 1\n"
      << "concatenation = false\n";
    testing_support::WriteFile(dir_.file("kannel.conf"), c.str());
    const size_t binds = sink.binds();
    bearerbox_ = Spawn("/usr/sbin/bearerbox", dir_.file("bearerbox.out"));
    if (!testing_support::WaitFor([&] { return sink.binds() >= binds + g_smsc.connections; },
                                  30s)) {
      return false;
    }
    smsbox_ = Spawn("/usr/sbin/smsbox", dir_.file("smsbox.out"));
    // Ready once bearerbox reports smsbox connected and every SMSC
    // connection online (before that, sendsms may refuse what it gets).
    return testing_support::WaitFor(
        [&] {
          const std::string status = HttpGetText(admin, "/status.txt?password=bench");
          size_t online = 0;
          for (size_t at = status.find("(online "); at != std::string::npos;
               at = status.find("(online ", at + 1)) {
            ++online;
          }
          return status.find("smsbox:") != std::string::npos && online >= g_smsc.connections &&
                 testing_support::PortOpen(sendsms_port_);
        },
        30s);
  }

  void Stop() override {
    for (pid_t* p : {&smsbox_, &bearerbox_}) {
      if (*p <= 0) continue;
      ::kill(*p, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(*p, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      if (::waitpid(*p, &status, WNOHANG) == 0) {
        ::kill(*p, SIGKILL);
        ::waitpid(*p, &status, 0);
      }
      *p = -1;
    }
  }

  std::vector<pid_t> pids() const override { return {bearerbox_, smsbox_}; }

  std::function<bool(size_t)> Client() override {
    auto client = std::make_shared<KeepAliveClient>(sendsms_port_);
    return [client](size_t i) {
      return client->Get("/cgi-bin/sendsms?username=bench&password=bench&from=Bench&to=" +
                         Recipient(i) + "&text=ls" + std::to_string(i) + "+bench");
    };
  }

 private:
  pid_t Spawn(const char* program, const std::string& output) {
    const std::string conf = dir_.file("kannel.conf");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // -v 4: only panics on the console, as Debian's service starts the
      // boxes; without it every PDU is dumped there in debug lines.
      ::execl(program, program, "-v", "4", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  KannelStore store_;
  const platform::TempDir& dir_ = bench::RunDirectory();
  uint16_t sendsms_port_ = 0;
  pid_t bearerbox_ = -1;
  pid_t smsbox_ = -1;
};

double CpuOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (pid_t p : pids) s += CpuSeconds(p);
  return s;
}

// Waits until the sink has n distinct messages, or nothing new arrived for a
// minute. Whether all came.
bool WaitDelivered(SmppSink& sink, size_t n) {
  size_t last = sink.distinct();
  auto progress = std::chrono::steady_clock::now();
  while (sink.distinct() < n) {
    std::this_thread::sleep_for(5ms);
    const size_t now = sink.distinct();
    if (now != last) {
      last = now;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > 60s) {
      return false;
    }
  }
  return true;
}

int64_t LastArrival(const SmppSink& sink, size_t n) {
  int64_t last = 0;
  for (size_t i = 0; i < n; ++i) last = std::max(last, sink.arrival_ns(i));
  return last;
}

void Settle(RunResult& r, SmppSink& sink, size_t n, Gateway& g) {
  // Late copies would show here as duplicates; a file is removed just after
  // its answer comes in.
  std::this_thread::sleep_for(500ms);
  testing_support::WaitFor([&] { return g.QueueLeft() == 0; }, 10s);
  r.lost = n - std::min(n, sink.distinct());
  r.duplicates = sink.duplicates();
  r.queue_left = g.QueueLeft();
  r.ok = r.lost == 0 && r.duplicates == 0 && r.queue_left == 0 && sink.unknown() == 0;
  if (!r.ok && r.note.empty()) r.note = "lost, duplicated or left in the queue";
}

// ---------------------------------------------------------------------------
// Scenarios

// Expects n messages at the sink and starts the gateway; false (noted in r)
// when it did not start.
bool StartRun(Gateway& g, SmppSink& sink, size_t n, RunResult& r) {
  sink.Reset(n);
  if (g.Start(sink)) return true;
  r.note = "did not start";
  g.Stop();
  return false;
}

RunResult RunHttp(Gateway& g, SmppSink& sink, size_t n, size_t clients,
                  std::vector<long>* rss = nullptr) {
  RunResult r;
  if (!StartRun(g, sink, n, r)) return r;
  const double cpu_before = CpuOf(g.pids());
  std::atomic<size_t> next{0}, accepted{0};
  std::atomic<bool> sampling{true};
  std::thread sampler;
  if (rss) {
    const pid_t pid = g.pids().front();
    sampler = std::thread([&, pid] {
      while (sampling.load()) {
        rss->push_back(RssKb(pid));
        for (int i = 0; i < 20 && sampling.load(); ++i) std::this_thread::sleep_for(50ms);
      }
    });
  }
  const int64_t start = NowNs();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::function<bool(size_t)> client = g.Client();
      for (size_t i = next++; i < n; i = next++) {
        if (client(i)) ++accepted;
      }
    });
  }
  std::thread tool;
  if (!g_on_load.empty()) {
    tool = std::thread([&] {
      std::this_thread::sleep_for(1s);
      std::string command = g_on_load;
      for (size_t at; (at = command.find("%p")) != std::string::npos;) {
        command.replace(at, 2, std::to_string(g.pids().front()));
      }
      for (size_t at; (at = command.find("%n")) != std::string::npos;) {
        command.replace(at, 2, g.name());
      }
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "on-load command failed\n");
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t accepted_at = NowNs();
  const bool all = WaitDelivered(sink, n);
  const int64_t delivered_at = all ? LastArrival(sink, n) : NowNs();
  const double cpu = CpuOf(g.pids()) - cpu_before;
  if (tool.joinable()) tool.join();
  sampling = false;
  if (sampler.joinable()) sampler.join();
  r.accepted_per_s = static_cast<double>(accepted.load()) * 1e9 / double(accepted_at - start);
  r.delivered_per_s = static_cast<double>(sink.distinct()) * 1e9 / double(delivered_at - start);
  r.cpu_us_per_msg = cpu * 1e6 / static_cast<double>(n);
  if (accepted.load() != n) r.note = std::to_string(n - accepted.load()) + " refused";
  Settle(r, sink, n, g);
  g.Stop();
  return r;
}

RunResult RunLatency(Gateway& g, SmppSink& sink, size_t n) {
  RunResult r;
  if (!StartRun(g, sink, n, r)) return r;
  std::vector<int64_t> sent(n, 0);
  std::atomic<size_t> next{0}, accepted{0};
  const int64_t t0 = NowNs() + 100'000'000;
  const int64_t step = 10'000'000;  // 100 per second
  std::vector<std::thread> threads;
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&] {
      std::function<bool(size_t)> client = g.Client();
      for (size_t i = next++; i < n; i = next++) {
        const int64_t due = t0 + static_cast<int64_t>(i) * step;
        const int64_t wait = due - NowNs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        sent[i] = NowNs();
        if (client(i)) ++accepted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  WaitDelivered(sink, n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t a = sink.arrival_ns(i);
    if (a) r.latencies_ms.push_back(static_cast<double>(a - sent[i]) / 1e6);
  }
  Settle(r, sink, n, g);
  g.Stop();
  return r;
}

// Queue files for messages [0, n) in dir, named as the gateway names them.
void StageQueueFiles(const std::string& dir, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08zX.req", i + 0x10000000);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out << "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSender=Bench\r\nData=ls" << i
        << " bench\r\npid=00\r\ndcs=00\r\nBinary=0\r\nPhoneNumber=" << Recipient(i) << "\r\n";
  }
}

RunResult RunDrain(SmppSink& sink, size_t n) {
  RunResult r;
  Gorvans g;
  g.Prepare(sink.port());
  StageQueueFiles(g.dir().file("Q"), n);
  sink.Reset(n);
  const size_t binds = sink.binds();
  std::thread starter([&] { r.ok = g.Start(sink); });
  // From the bind on: the link's own pace.
  testing_support::WaitFor([&] { return sink.binds() > binds; }, 60s);
  const int64_t start = NowNs();
  const double cpu_before = 0;
  starter.join();
  if (!r.ok) {
    r.note = "did not start";
    g.Stop();
    return r;
  }
  const bool all = WaitDelivered(sink, n);
  const int64_t end = all ? LastArrival(sink, n) : NowNs();
  testing_support::WaitFor([&] { return g.QueueLeft() == 0; }, 60s);
  r.delivered_per_s = static_cast<double>(sink.distinct()) * 1e9 / double(end - start);
  r.cpu_us_per_msg = (CpuOf(g.pids()) - cpu_before) * 1e6 / static_cast<double>(n);
  Settle(r, sink, n, g);
  g.Stop();
  return r;
}

RunResult RunSmppServer(SmppSink& sink, size_t n, size_t binds) {
  RunResult r;
  Gorvans g(true);
  sink.Reset(n);
  if (!g.Start(sink) ||
      !testing_support::WaitFor([&] { return testing_support::PortOpen(g.smpp_port()); }, 30s)) {
    r.note = "did not start";
    g.Stop();
    return r;
  }
  const double cpu_before = CpuOf(g.pids());
  std::atomic<size_t> ok{0};
  const int64_t start = NowNs();
  std::vector<std::thread> threads;
  for (size_t b = 0; b < binds; ++b) {
    threads.emplace_back([&, b] {
      ok += SmppSubmitAll(g.smpp_port(), "bench", "bench", n * b / binds, n * (b + 1) / binds, 100);
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t accepted_at = NowNs();
  const bool all = WaitDelivered(sink, n);
  const int64_t end = all ? LastArrival(sink, n) : NowNs();
  r.accepted_per_s = static_cast<double>(ok.load()) * 1e9 / double(accepted_at - start);
  r.delivered_per_s = static_cast<double>(sink.distinct()) * 1e9 / double(end - start);
  r.cpu_us_per_msg = (CpuOf(g.pids()) - cpu_before) * 1e6 / static_cast<double>(n);
  if (ok.load() != n) r.note = std::to_string(n - ok.load()) + " refused";
  testing_support::WaitFor([&] { return g.QueueLeft() == 0; }, 60s);
  Settle(r, sink, n, g);
  g.Stop();
  return r;
}

RunResult RunCeiling(SmppSink& sink, size_t n, size_t binds) {
  RunResult r;
  sink.Reset(n);
  const int64_t start = NowNs();
  std::vector<std::thread> threads;
  for (size_t b = 0; b < binds; ++b) {
    threads.emplace_back([&, b] {
      SmppSubmitAll(sink.port(), "ceiling", "x", n * b / binds, n * (b + 1) / binds, 100);
    });
  }
  for (std::thread& t : threads) t.join();
  r.delivered_per_s = static_cast<double>(sink.distinct()) * 1e9 / double(NowNs() - start);
  r.lost = n - sink.distinct();
  r.ok = r.lost == 0 && sink.duplicates() == 0;
  return r;
}

// ---------------------------------------------------------------------------

std::string Fmt(double v, int digits = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

void PrintRun(const std::string& what, const RunResult& r) {
  std::printf("  %-22s %s accepted/s=%s delivered/s=%s cpu_us/msg=%s lost=%zu dup=%zu left=%zu %s",
              what.c_str(), r.ok ? "ok  " : "FAIL", Fmt(r.accepted_per_s).c_str(),
              Fmt(r.delivered_per_s).c_str(), Fmt(r.cpu_us_per_msg, 1).c_str(), r.lost,
              r.duplicates, r.queue_left, r.note.c_str());
  if (!r.latencies_ms.empty()) {
    std::printf(" p50=%sms p99=%sms max=%sms", Fmt(Percentile(r.latencies_ms, 0.5), 2).c_str(),
                Fmt(Percentile(r.latencies_ms, 0.99), 2).c_str(),
                Fmt(Percentile(r.latencies_ms, 1.0), 2).c_str());
  }
  std::printf("  (load %.1f, disk sync %s ms)\n", LoadAverage(),
              Fmt(bench::RunDirectories::Get().sync_ms(), 2).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything makes a temporary directory or starts a program.
  bench::RunDirectories::Get();
  size_t rounds = 3, n = 20000, clients = 32, latency_n = 1000, soak_n = 1000000;
  std::string scenarios = "http,drain,smpp,latency,ceiling";
  bool kannel = true, ours = true;
  std::vector<KannelStore> stores = {KannelStore::kNone, KannelStore::kFile};
  size_t drain_n = 100000, smpp_n = 100000;
  const std::map<std::string, size_t*> counts = {{"--rounds", &rounds},
                                                 {"--n", &n},
                                                 {"--clients", &clients},
                                                 {"--latency-n", &latency_n},
                                                 {"--drain-n", &drain_n},
                                                 {"--smpp-n", &smpp_n},
                                                 {"--soak-n", &soak_n},
                                                 {"--window", &g_smsc.window},
                                                 {"--connections", &g_smsc.connections}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (auto it = counts.find(a); it != counts.end()) {
      *it->second = std::stoul(value);
      ++i;
    } else if (a == "--scenarios") {
      scenarios = value;
      ++i;
    } else if (a == "--bind" && (value == "transceiver" || value == "transmitter")) {
      g_smsc.transceiver = value == "transceiver";
      ++i;
    } else if (a == "--kannel-stores") {
      stores.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (item == "none") {
          stores.push_back(KannelStore::kNone);
        } else if (item == "file") {
          stores.push_back(KannelStore::kFile);
        } else if (item == "spool") {
          stores.push_back(KannelStore::kSpool);
        } else {
          std::fprintf(stderr, "unknown Kannel store %s\n", item.c_str());
          return 2;
        }
      }
      ++i;
    } else if (a == "--kannel-core" && i + 1 < argc) {
      g_kannel_core.push_back(value);
      ++i;
    } else if (a == "--kannel-smsc" && i + 1 < argc) {
      g_kannel_smsc.push_back(value);
      ++i;
    } else if (a == "--bin" && i + 1 < argc) {
      g_gorvans = fs::relative(fs::absolute(value) / "gorvans", testing_support::OutputDirectory())
                      .string();
      ++i;
    } else if (a == "--on-load" && i + 1 < argc) {
      g_on_load = value;
      ++i;
    } else if (a == "--no-kannel") {
      kannel = false;
    } else if (a == "--no-gorvans") {
      ours = false;
    } else if (a == "--no-sync") {
      g_no_sync = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (g_smsc.connections == 0) g_smsc.connections = 1;
  auto wants = [&](const std::string& s) {
    return ("," + scenarios + ",").find("," + s + ",") != std::string::npos;
  };
  if (kannel && !Kannel::Installed()) {
    std::fprintf(stderr, "Kannel is not installed (apt-get install kannel); running without it\n");
    kannel = false;
  }
  if (!kannel || stores.empty()) {
    kannel = false;
    stores.clear();
  }
  ::signal(SIGPIPE, SIG_IGN);
  SmppSink sink;
  if (!sink.Start()) {
    std::fprintf(stderr, "the sink cannot listen\n");
    return 1;
  }
  std::string store_names;
  for (KannelStore store : stores)
    store_names += std::string(store_names.empty() ? "" : ",") + StoreName(store);
  std::printf(
      "link_speed_bench: rounds=%zu n=%zu clients=%zu drain_n=%zu smpp_n=%zu "
      "latency_n=%zu, %u cores, load %.1f\n"
      "SMSC side: %s bind, window %zu, %zu connection(s); Kannel stores: %s; run directories "
      "under %s; %s\n",
      rounds, n, clients, drain_n, smpp_n, latency_n, std::thread::hardware_concurrency(),
      LoadAverage(), g_smsc.transceiver ? "transceiver" : "transmitter", g_smsc.window,
      g_smsc.connections, store_names.empty() ? "-" : store_names.c_str(),
      fs::temp_directory_path().parent_path().string().c_str(), g_gorvans.c_str());
  if (g_no_sync) {
    std::printf("gorvans runs with fsync and fdatasync turned off: nothing it answers is durable\n");
  }

  std::map<std::string, std::vector<double>> figures;
  bool all_ok = true;
  auto keep = [&](const std::string& key, const RunResult& r) {
    PrintRun(key, r);
    all_ok = all_ok && r.ok;
    figures[key + ".accepted"].push_back(r.accepted_per_s);
    figures[key + ".delivered"].push_back(r.delivered_per_s);
    figures[key + ".cpu"].push_back(r.cpu_us_per_msg);
    if (!r.latencies_ms.empty()) {
      figures[key + ".p50"].push_back(Percentile(r.latencies_ms, 0.5));
      figures[key + ".p99"].push_back(Percentile(r.latencies_ms, 0.99));
    }
  };

  for (size_t round = 0; round < rounds; ++round) {
    std::printf("round %zu\n", round + 1);
    const bool ours_first = round % 2 == 0;
    // gorvans and each Kannel in the round's order: gorvans first, then the
    // Kannels; or the Kannels in the opposite order, then gorvans.
    auto both = [&](const std::string& scenario, const std::vector<KannelStore>& kannels,
                    const std::function<RunResult(Gateway&)>& run) {
      auto run_ours = [&] {
        if (!ours) return;
        Gorvans g;
        keep(scenario + ".gorvans", run(g));
      };
      auto theirs = [&](KannelStore store) {
        Kannel k(store);
        keep(scenario + "." + k.name(), run(k));
      };
      if (ours_first) {
        run_ours();
        for (KannelStore store : kannels) theirs(store);
      } else {
        for (auto it = kannels.rbegin(); it != kannels.rend(); ++it) theirs(*it);
        run_ours();
      }
    };
    if (wants("http")) {
      both("http", stores, [&](Gateway& g) { return RunHttp(g, sink, n, clients); });
    }
    if (wants("drain")) keep("drain.gorvans", RunDrain(sink, drain_n));
    if (wants("smpp")) keep("smpp.gorvans", RunSmppServer(sink, smpp_n, 10));
    if (wants("latency")) {
      const std::vector<KannelStore> first(stores.begin(),
                                           stores.begin() + (stores.empty() ? 0 : 1));
      both("latency", first, [&](Gateway& g) { return RunLatency(g, sink, latency_n); });
    }
    if (wants("ceiling")) keep("ceiling.sink", RunCeiling(sink, 200000, 10));
  }

  if (wants("soak")) {
    Gorvans g;
    std::vector<long> rss;
    RunResult r = RunHttp(g, sink, soak_n, clients, &rss);
    keep("soak.gorvans", r);
    if (!rss.empty()) {
      std::printf("  soak RSS (KB) every second: first=%ld", rss.front());
      for (int q = 1; q <= 4; ++q) std::printf(" %d%%=%ld", q * 25, rss[(rss.size() - 1) * q / 4]);
      std::printf(" max=%ld samples=%zu\n", *std::max_element(rss.begin(), rss.end()), rss.size());
    }
  }

  // One column of figures and ratios per Kannel.
  std::vector<std::string> kannels;
  for (KannelStore store : stores) kannels.push_back(Kannel(store).name());
  auto med = [&](const std::string& key) { return Median(figures[key]); };
  std::printf("\nmedians over %zu rounds (messages per second unless noted)\n", rounds);
  std::printf("%-34s %12s", "target", "gorvans");
  for (const std::string& k : kannels) std::printf(" %12s %8s", k.c_str(), "ratio");
  std::printf("\n");
  // A figure of gorvans and of each Kannel on the same scenario.
  auto figure_row = [&](const std::string& label, const std::string& scenario,
                        const std::string& what) {
    const double ours = med(scenario + ".gorvans." + what);
    std::printf("%-34s %12s", label.c_str(),
                ours > 0 ? Fmt(ours, ours < 100 ? 2 : 0).c_str() : "-");
    for (const std::string& k : kannels) {
      const double theirs = med(scenario + "." + k + "." + what);
      std::printf(" %12s %8s", theirs > 0 ? Fmt(theirs, theirs < 100 ? 2 : 0).c_str() : "-",
                  theirs > 0 && ours > 0 ? Fmt(ours / theirs, 2).c_str() : "-");
    }
    std::printf("\n");
  };
  if (wants("http")) {
    figure_row("http accepted", "http", "accepted");
    figure_row("http delivered", "http", "delivered");
    figure_row("cpu us per message (http)", "http", "cpu");
  }
  // gorvans' other roads against each Kannel's HTTP delivered rate.
  auto against_http = [&](const std::string& label, double ours) {
    std::printf("%-34s %12s", label.c_str(), Fmt(ours).c_str());
    for (const std::string& k : kannels) {
      const double theirs = med("http." + k + ".delivered");
      std::printf(" %12s %8s", theirs > 0 ? Fmt(theirs).c_str() : "-",
                  theirs > 0 ? Fmt(ours / theirs, 2).c_str() : "-");
    }
    std::printf("\n");
  };
  if (wants("drain"))
    against_http("link drain vs kannel http deliv.", med("drain.gorvans.delivered"));
  if (wants("smpp"))
    against_http("smpp server vs kannel http deliv.", med("smpp.gorvans.delivered"));
  if (wants("latency")) {
    figure_row("latency p50 ms @100/s", "latency", "p50");
    figure_row("latency p99 ms @100/s", "latency", "p99");
  }
  if (wants("ceiling")) {
    std::printf("%-34s %12s\n", "sink ceiling (10 binds)",
                Fmt(med("ceiling.sink.delivered")).c_str());
  }
  sink.Stop();
  return all_ok ? 0 : 1;
}
