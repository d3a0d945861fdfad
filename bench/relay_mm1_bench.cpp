// The relay's MM1 road under load: phones (C concurrent clients) post
// m-send-req of about 100 bytes to relay users, as a WAP gateway hands them
// on, and wait for each m-send-conf.
//
// Each run starts plenko and gorvans afresh in a temporary program
// directory: the relay stores every message and queues its notification for
// the gateway (two binary SMS segments in Q/), and the gateway sends those
// through one SMPP link to a sink of this program (bench/smpp_sink.h), so
// its queue does not grow. The sender is one relay user (the phone
// +4470000001, by Basic authentication); the recipients are 200 other relay
// users. Before the load, 50 messages warm the programs up.
//
// Two modes of the clients: "close" sends one request per connection
// ("Connection: close"), "keepalive" keeps one HTTP/1.1 connection per
// client. For each run: m-send-conf per second (answers with status Ok),
// p50 and p99 of request sent to answer read, plenko's CPU time (all
// threads) per message, and a check that every message answered Ok is in
// the store (its .MMS and .INI) and that the sender's quota file counted
// each recipient once.
//
// With "--recipients smslink" each message goes instead to a recipient
// reached by an SMS with a link ("+447" and ten digits of the message's
// number, "/TYPE=SMS::smslink"): the relay writes the message into its
// MMS-to-SMS store and hands the SMS to the gateway's web interface, here a
// stand-in of this program that answers 200 at once and keeps what it was
// sent; no gorvans runs. The check then is that each message answered Ok
// had its SMS handed over once, that every SMS handed over names a message
// whose files and record are in the store (its .HDR and .INI under the code
// the SMS gives), and that no SMS is left owed once the relay stopped.
//
// Rounds repeat every (binaries, mode, clients) run, alternating the order
// of the binaries; the closing table gives the medians, and with several
// builds each one's rate over the first one's, the medians' and round by
// round.
//
// Usage: relay_mm1_bench [--clients 1,16,32] [--seconds 10] [--rounds 3]
//          [--modes close,keepalive] [--recipients users|smslink]
//          [--bin LABEL=DIR]... [--on-load CMD] [--text BYTES]
//   --text      the size of the message's text part (about 30 bytes by
//               default); a large one (300000: a photo's size) goes beyond
//               what a request keeps in memory while it arrives.
//   --bin       programs (plenko, gorvans and their libraries) from DIR
//               instead of this build's output directory; give it twice to
//               compare two builds (say before=... after=...).
//   --on-load   a shell command run once the load has run for a second, with
//               %p replaced by plenko's process id (perf, strace ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "bench/bench_support.h"
#include "bench/program_runs.h"
#include "bench/smpp_sink.h"
#include "core/base64.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Bin;
using bench::ConnectLoopback;
using bench::CountFiles;
using bench::LoadAverage;
using bench::Median;
using bench::ParseBin;
using bench::ParseList;
using bench::Percentile;
using bench::ProgramPath;
using bench::StopByStatusArea;

constexpr const char* kSender = "+4470000001";
constexpr const char* kPassword = "pw";
constexpr size_t kRecipients = 200;
constexpr size_t kWarmUp = 50;

// Whom the messages go to: relay users, or recipients reached by an SMS
// with a link.
enum class Recipients { kUsers, kSmsLink };

std::string RecipientNumber(size_t i) {
  return "+4471" + std::to_string(100000 + i % kRecipients);
}

// The SMS-link recipient of message i: one of its own for every message.
std::string SmsLinkNumber(size_t i) {
  char number[32];
  std::snprintf(number, sizeof number, "+447%010zu", i % 10000000000u);
  return number;
}

// ---------------------------------------------------------------------------
// The phone's request

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::string Text(const std::string& text) {
  return text + std::string(1, '\0');
}

// The size of the text part (--text); 0: a short text.
size_t g_text_bytes = 0;

// A WSP uintvar.
std::string Uintvar(size_t n) {
  std::string out(1, static_cast<char>(n & 0x7F));
  while (n >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (n & 0x7F)));
  return out;
}

// An m-send-req of one text part, about 100 bytes (or --text bytes more).
std::string SendReq(size_t i, Recipients to) {
  std::string body = "Hello from the bench, message " + std::to_string(i);
  if (g_text_bytes > body.size()) body.resize(g_text_bytes, 't');
  const std::string recipient =
      to == Recipients::kSmsLink ? SmsLinkNumber(i) + "/TYPE=SMS::smslink" : RecipientNumber(i);
  std::string pdu = Bytes({0x8C, 0x80, 0x98}) + Text("b" + std::to_string(i)) +
                    Bytes({0x8D, 0x92, 0x89, 0x01, 0x81, 0x97}) + Text(recipient) + Bytes({0x96}) +
                    Text("Bench") + Bytes({0x84, 0xA3});
  pdu += Bytes({0x01, 0x01}) + Uintvar(body.size()) + Bytes({0x83}) + body;
  return pdu;
}

std::string PostRequest(size_t i, bool keep_alive, Recipients to) {
  const std::string pdu = SendReq(i, to);
  static const std::string credentials =
      gw::EncodeBase64Buffer(std::string(kSender) + ":" + kPassword);
  return "POST /mms HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + credentials +
         "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(pdu.size()) + "\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
         "\r\n" + pdu;
}

// One client's connection: a fresh one per request, or one kept alive.
class Mm1Client {
 public:
  Mm1Client(uint16_t port, bool keep_alive, Recipients to)
      : port_(port), keep_alive_(keep_alive), to_(to) {}
  ~Mm1Client() { Drop(); }

  // Posts message i; true for an m-send-conf with status Ok.
  bool Submit(size_t i) {
    const std::string request = PostRequest(i, keep_alive_, to_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = ConnectLoopback(port_);
      if (fd_ < 0) return false;
      std::string body;
      bool closes = !keep_alive_;
      if (bench::SendAll(fd_, request.data(), request.size()) && ReadAnswer(body, closes)) {
        if (closes) Drop();
        // 0x92 0x80: X-Mms-Response-Status Ok.
        return body.size() >= 2 && body[0] == '\x8C' && body[1] == '\x81' &&
               body.find(std::string("\x92\x80", 2)) != std::string::npos;
      }
      Drop();
      // A kept-alive connection the server closed meanwhile is tried again.
      if (!keep_alive_) return false;
    }
    return false;
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }
  bool Fill() { return bench::ReceiveMore(fd_, buffer_); }
  bool ReadAnswer(std::string& body, bool& closes) {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buffer_.substr(0, head_end);
    if (head.size() < 12 || head.compare(9, 3, "200") != 0) return false;
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const size_t cl = head.find("content-length:");
    if (cl == std::string::npos) return false;
    const size_t length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) {
      if (!Fill()) return false;
    }
    body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    if (head.find("connection: close") != std::string::npos) closes = true;
    return true;
  }

  uint16_t port_;
  bool keep_alive_;
  Recipients to_;
  int fd_ = -1;
  std::string buffer_;
};

// ---------------------------------------------------------------------------
// The gateway's web interface, as the relay hands it an SMS with a link: a
// stand-in that answers every request 200 at once and keeps the number and
// the text of each.

std::string DecodeQueryValue(std::string_view v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '+') {
      out += ' ';
    } else if (v[k] == '%' && k + 2 < v.size() &&
               std::isxdigit(static_cast<unsigned char>(v[k + 1])) &&
               std::isxdigit(static_cast<unsigned char>(v[k + 2]))) {
      out += static_cast<char>(std::stoi(std::string(v.substr(k + 1, 2)), nullptr, 16));
      k += 2;
    } else {
      out += v[k];
    }
  }
  return out;
}

// The value of name in the query of a request line; "" when absent.
std::string QueryValue(std::string_view line, std::string_view name) {
  const size_t q = line.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = line.substr(q + 1, line.find(' ', q) - q - 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return DecodeQueryValue(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

class StandInGateway {
 public:
  struct Sms {
    std::string number;
    std::string text;
  };

  ~StandInGateway() { Stop(); }

  bool Start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    port_ = ntohs(a.sin_port);
    // More than the relay's handovers that run at once for the clients.
    for (int t = 0; t < 64; ++t) workers_.emplace_back([this] { Serve(); });
    return true;
  }
  void Stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    ::close(listener_);
    listener_ = -1;
  }
  uint16_t port() const { return port_; }
  // What it was sent since the last call.
  std::vector<Sms> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(sent_, {});
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
             bench::ReceiveMore(fd, request)) {
      }
      const std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back({QueryValue(line, "PhoneNumber"), QueryValue(line, "Text")});
      }
      static const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nOK";
      bench::SendAll(fd, answer.data(), answer.size());
      ::shutdown(fd, SHUT_WR);
      char drain[256];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<Sms> sent_;
};

// What the relay did with the SMS of the messages answered Ok (the numbers
// of the messages in answered): "" when each went once and names a message
// whose files and record are in the store, else what was wrong.
std::string CheckSmsLinks(const std::vector<StandInGateway::Sms>& sent,
                          const std::vector<size_t>& answered, const std::string& store) {
  std::map<std::string, size_t> times;
  size_t without_files = 0;
  for (const StandInGateway::Sms& sms : sent) {
    ++times[sms.number];
    // "... enter code number NNNN."
    const size_t at = sms.text.rfind("code number ");
    const std::string code = at == std::string::npos ? "" : sms.text.substr(at + 12, 4);
    const std::string base =
        store + "/" + code.substr(0, 2) + "/" + code.substr(2) + "/" +
        (sms.number.size() > 6 ? sms.number.substr(sms.number.size() - 6) : sms.number);
    if (code.size() != 4 || !fs::exists(base + ".HDR") || !fs::exists(base + ".INI")) {
      ++without_files;
    }
  }
  size_t missing = 0, twice = 0;
  for (size_t i : answered) {
    const auto it = times.find(SmsLinkNumber(i));
    if (it == times.end()) ++missing;
  }
  for (const auto& [number, n] : times) twice += n > 1;
  std::ostringstream note;
  if (missing) note << missing << " answered without their SMS; ";
  if (twice) note << twice << " SMS handed over twice; ";
  if (without_files) note << without_files << " SMS name no message in the store; ";
  return note.str();
}

// ---------------------------------------------------------------------------
// The programs




bool AddRelayUser(const std::string& number, const std::string& password) {
  std::vector<uint8_t> record(RELAY_USER_RECORD_SIZE, 0);
  std::snprintf(reinterpret_cast<char*>(record.data()), 51, "%s", number.c_str());
  std::snprintf(reinterpret_cast<char*>(record.data()) + 102, 51, "%s", password.c_str());
  return PlenkoAddUser(record.data()) != 0;
}

struct RunResult {
  bool ok = false;
  std::string note;
  double confs_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us_per_msg = 0;
  size_t answered = 0;
};

RunResult RunOnce(const Bin& bin, bench::SmppSink& sink, StandInGateway& stand_in, Recipients to,
                  size_t clients, bool keep_alive, std::chrono::seconds length,
                  const std::string& on_load) {
  RunResult result;
  const bool sms_link = to == Recipients::kSmsLink;
  const platform::TempDir& dir = bench::RunDirectory();
  const uint16_t relay_port = testing_support::FreePort();
  const uint16_t gateway_port = sms_link ? stand_in.port() : testing_support::FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(sink.port());
  testing_support::WriteFile(
      dir.file("GORVAN.INI"),
      "[GORVAN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway_port) +
          "\r\nModem1=" + link + "\r\n[" + link + "]\r\nWindowSize=100\r\n");
  if (sms_link) {
    testing_support::WriteFile(dir.file("VASPOUT/smslink/VASP.INI"), "[VASP]\r\nProtocol=SMS\r\n");
    stand_in.Take();
  }
  testing_support::WriteFile(dir.file("PLENKO.INI"),
                             "[PLENKO]\r\nWebPort=" + std::to_string(relay_port) +
                                 "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\nSMTPPort=" +
                                 std::to_string(testing_support::FreePort()) + "\r\n");
  fs::create_directories(dir.file("Q"));
  setenv("TIRZEL_PROGRAM_DIR", dir.path().c_str(), 1);
  bool users = AddRelayUser(kSender, kPassword);
  for (size_t i = 0; i < kRecipients && users && !sms_link; ++i) {
    users = AddRelayUser(RecipientNumber(i), "r");
  }
  unsetenv("TIRZEL_PROGRAM_DIR");
  if (!users) {
    result.note = "relay users could not be added";
    return result;
  }

  const std::string prefix = "gwrelaymm1" + std::to_string(getpid()) + "_";
  testing_support::ProgramProcess gateway(ProgramPath(bin, "gorvans"), dir.path(), prefix);
  testing_support::ProgramProcess relay(ProgramPath(bin, "plenko"), dir.path(), prefix);
  const size_t binds = sink.binds();
  if (!sms_link &&
      (!gateway.Start() ||
       !testing_support::WaitFor(
           [&] { return sink.binds() > binds && testing_support::PortOpen(gateway_port); }, 60s))) {
    result.note = "gorvans did not start";
    return result;
  }
  auto stop_gateway = [&] {
    if (!sms_link) StopByStatusArea(gateway, prefix, "TIRZEL_GORVAN_ShMem");
  };
  if (!relay.Start() ||
      !testing_support::WaitFor([&] { return testing_support::PortOpen(relay_port); }, 60s)) {
    result.note = "plenko did not start";
    stop_gateway();
    return result;
  }

  std::vector<size_t> warm_answered;
  {
    Mm1Client warm(relay_port, true, to);
    for (size_t i = 0; i < kWarmUp; ++i) {
      if (warm.Submit(1000000000 + i)) warm_answered.push_back(1000000000 + i);
    }
  }

  std::atomic<size_t> next{0}, answered{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::vector<size_t>> answered_numbers(clients);
  const double cpu_before = testing_support::ProcessCpuSeconds(relay.pid());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Mm1Client client(relay_port, keep_alive, to);
      while (!done.load()) {
        const size_t i = next++;
        const auto t0 = std::chrono::steady_clock::now();
        if (client.Submit(i)) {
          latencies[c].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count());
          answered_numbers[c].push_back(i);
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  std::thread tool;
  if (!on_load.empty()) {
    tool = std::thread([&] {
      std::this_thread::sleep_for(1s);
      std::string command = on_load;
      for (size_t at; (at = command.find("%p")) != std::string::npos;) {
        command.replace(at, 2, std::to_string(relay.pid()));
      }
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "on-load command failed\n");
    });
  }
  std::this_thread::sleep_for(length);
  done = true;
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = testing_support::ProcessCpuSeconds(relay.pid()) - cpu_before;
  if (tool.joinable()) tool.join();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  result.answered = answered.load();
  result.confs_per_s = static_cast<double>(result.answered) / seconds;
  result.p50_ms = Percentile(all, 0.50);
  result.p99_ms = Percentile(all, 0.99);
  result.cpu_us_per_msg = result.answered ? cpu * 1e6 / static_cast<double>(result.answered) : 0.0;

  StopByStatusArea(relay, prefix, "TIRZEL_PLENKO_ShMem");
  stop_gateway();

  // Every answered message is in the store (or has its SMS handed over and
  // the store's files it names), and the sender's quota file counted each
  // one (warm-up included).
  std::ostringstream note;
  const size_t expected = result.answered + warm_answered.size();
  if (sms_link) {
    std::vector<size_t> all_answered = warm_answered;
    for (const auto& numbers : answered_numbers) {
      all_answered.insert(all_answered.end(), numbers.begin(), numbers.end());
    }
    note << CheckSmsLinks(stand_in.Take(), all_answered, dir.file("MMSSMS"));
    const size_t owed = CountFiles(dir.file("SMSHANDOVER"), ".sms");
    if (owed) note << owed << " SMS left owed; ";
  } else {
    const size_t stored = CountFiles(dir.file("PLENKODATA"), ".mms");
    const size_t status = CountFiles(dir.file("PLENKODATA"), ".ini");
    if (stored < expected || status < expected) {
      note << "stored " << stored << "/" << status << " of " << expected << "; ";
    }
  }
  std::string quota_path;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path().filename().string().find("-20") != std::string::npos &&
        e.path().extension() == ".QTA" && e.path().filename().string().rfind(kSender, 0) == 0) {
      quota_path = e.path().string();
    }
  }
  uint64_t counted = 0;
  if (!quota_path.empty()) {
    const std::string bytes = testing_support::ReadFile(quota_path);
    for (size_t k = 0; k + 4 <= bytes.size(); k += 4) {
      counted += static_cast<uint8_t>(bytes[k]) | static_cast<uint8_t>(bytes[k + 1]) << 8 |
                 static_cast<uint8_t>(bytes[k + 2]) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[k + 3])) << 24;
    }
  }
  if (failed.load()) note << failed.load() << " failed; ";
  if (counted != expected) note << "quota counted " << counted << " of " << expected << "; ";
  result.note = note.str();
  result.ok = result.note.empty();
  return result;
}


}  // namespace

int main(int argc, char** argv) {
  // Before anything makes a temporary directory or starts a program.
  bench::RunDirectories::Get();
  std::vector<size_t> client_counts = {1, 16, 32};
  std::vector<std::string> modes = {"close", "keepalive"};
  std::vector<Bin> bins;
  Recipients to = Recipients::kUsers;
  size_t seconds = 10;
  size_t rounds = 3;
  std::string on_load;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--clients") {
      client_counts = ParseList(v), ++i;
    } else if (a == "--seconds") {
      seconds = std::strtoul(v, nullptr, 10), ++i;
    } else if (a == "--rounds") {
      rounds = std::strtoul(v, nullptr, 10), ++i;
    } else if (a == "--modes") {
      modes.clear();
      std::stringstream in(v);
      std::string m;
      while (std::getline(in, m, ',')) modes.push_back(m);
      ++i;
    } else if (a == "--bin") {
      bins.push_back(ParseBin(v)), ++i;
    } else if (a == "--on-load") {
      on_load = v, ++i;
    } else if (a == "--recipients" && (std::string(v) == "users" || std::string(v) == "smslink")) {
      to = std::string(v) == "smslink" ? Recipients::kSmsLink : Recipients::kUsers;
      ++i;
    } else if (a == "--text") {
      g_text_bytes = std::strtoul(v, nullptr, 10), ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients 1,16,32] [--seconds 10] [--rounds 3] "
                   "[--modes close,keepalive] [--recipients users|smslink] [--bin LABEL=DIR]... "
                   "[--on-load CMD] [--text BYTES]\n",
                   argv[0]);
      return 2;
    }
  }
  if (bins.empty()) bins.push_back({"this build", ""});

  bench::SmppSink sink;
  if (!sink.Start()) {
    std::fprintf(stderr, "the SMSC sink did not start\n");
    return 1;
  }
  sink.Reset(0);
  StandInGateway stand_in;
  if (to == Recipients::kSmsLink && !stand_in.Start()) {
    std::fprintf(stderr, "the stand-in gateway did not start\n");
    return 1;
  }

  // (bin, mode, clients) -> results of the rounds.
  std::map<std::tuple<size_t, std::string, size_t>, std::vector<RunResult>> results;
  std::vector<double> loads;
  for (size_t round = 0; round < rounds; ++round) {
    for (const std::string& mode : modes) {
      for (size_t clients : client_counts) {
        for (size_t k = 0; k < bins.size(); ++k) {
          const size_t b = (round % 2 == 0) ? k : bins.size() - 1 - k;
          const double load = LoadAverage();
          loads.push_back(load);
          RunResult r = RunOnce(bins[b], sink, stand_in, to, clients, mode == "keepalive",
                                std::chrono::seconds(seconds), on_load);
          std::printf(
              "round %zu  %-12s %-9s %2zu clients: %8.0f conf/s  p50 %7.2f ms  p99 %7.2f ms  "
              "%6.0f us CPU/msg  (load %.1f, disk sync %.2f ms)%s%s\n",
              round + 1, bins[b].label.c_str(), mode.c_str(), clients, r.confs_per_s, r.p50_ms,
              r.p99_ms, r.cpu_us_per_msg, load, bench::RunDirectories::Get().sync_ms(),
              r.ok ? "" : "  ", r.note.c_str());
          std::fflush(stdout);
          results[{b, mode, clients}].push_back(r);
        }
      }
    }
  }

  std::printf("\nMedians of %zu rounds of %zu s (load average %.1f to %.1f):\n\n", rounds, seconds,
              loads.empty() ? 0 : *std::min_element(loads.begin(), loads.end()),
              loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end()));
  std::printf("| build | connections | clients | m-send-conf/s | p50 ms | p99 ms | CPU us/msg |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool all_ok = true;
  for (const auto& [key, runs] : results) {
    const auto& [b, mode, clients] = key;
    std::vector<double> rate, p50, p99, cpu;
    for (const RunResult& r : runs) {
      rate.push_back(r.confs_per_s);
      p50.push_back(r.p50_ms);
      p99.push_back(r.p99_ms);
      cpu.push_back(r.cpu_us_per_msg);
      all_ok = all_ok && r.ok;
    }
    std::printf("| %s | %s | %zu | %.0f | %.1f | %.1f | %.0f |\n", bins[b].label.c_str(),
                mode.c_str(), clients, Median(rate), Median(p50), Median(p99), Median(cpu));
  }
  // Each build's rate over the first build's: of the medians, and of the
  // runs of each round (run side by side, so in the same weather).
  if (bins.size() > 1) {
    std::printf("\n| build / %s | connections | clients | ratio of medians | round by round |\n",
                bins[0].label.c_str());
    std::printf("|---|---|---|---|---|\n");
    for (const auto& [key, runs] : results) {
      const auto& [b, mode, clients] = key;
      if (b == 0) continue;
      const std::vector<RunResult>& first = results.at({0, mode, clients});
      std::vector<double> rate, first_rate;
      std::string rounds_text;
      for (size_t k = 0; k < runs.size() && k < first.size(); ++k) {
        rate.push_back(runs[k].confs_per_s);
        first_rate.push_back(first[k].confs_per_s);
        char one[32];
        std::snprintf(one, sizeof one, "%s%.2f", k ? ", " : "",
                      first[k].confs_per_s > 0 ? runs[k].confs_per_s / first[k].confs_per_s : 0.0);
        rounds_text += one;
      }
      const double base = Median(first_rate);
      std::printf("| %s | %s | %zu | %.2f | %s |\n", bins[b].label.c_str(), mode.c_str(), clients,
                  base > 0 ? Median(rate) / base : 0.0, rounds_text.c_str());
    }
  }
  stand_in.Stop();
  sink.Stop();
  return all_ok ? 0 : 1;
}
