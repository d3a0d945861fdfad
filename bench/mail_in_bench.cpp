// The relay's mail-in road under load: C concurrent mail clients each keep
// one SMTP session and send mails of a given size to a local recipient
// (system-user@relay.test), one after another, each waiting for the relay's
// "250" before the next. The relay writes each accepted mail, synced, to
// PLENKOIN/ before it answers.
//
// Each run starts plenko afresh in a temporary program directory. For each
// run: mails accepted per second, p50 and p99 of the DATA's end sent to its
// answer read, and plenko's CPU time per mail. Rounds repeat every
// (binaries, size, clients) run, alternating the order of the binaries; the
// closing table gives the medians.
//
// Usage: mail_in_bench [--clients 1,8] [--sizes 2000,1000000] [--seconds 5]
//          [--rounds 3] [--bin LABEL=DIR]...
//   --bin   plenko and its libraries from DIR instead of this build's
//           output directory; give it twice to compare two builds.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_support.h"
#include "bench/program_runs.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Bin;
using bench::ConnectLoopback;
using bench::LoadAverage;
using bench::Median;
using bench::ParseBin;
using bench::ParseList;
using bench::Percentile;
using bench::ProgramPath;
using bench::StopByStatusArea;

constexpr size_t kWarmUp = 20;




// A mail of about size bytes, in lines of 998 characters.
std::string Mail(size_t size) {
  std::string text = "Subject: bench\r\nFrom: <a@outside.example>\r\n\r\n";
  while (text.size() < size) {
    text.append(std::min<size_t>(998, size - text.size() + 1), 'm');
    text += "\r\n";
  }
  return text + ".\r\n";
}

// One client's SMTP session.
class MailClient {
 public:
  explicit MailClient(uint16_t port) : fd_(ConnectLoopback(port)) {
    ok_ = fd_ >= 0 && Reply() == 220 && Command("EHLO bench\r\n") == 250;
  }
  ~MailClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one mail; true once the relay accepted it (latency of its end in
  // *ms).
  bool Send(const std::string& mail, double* ms) {
    if (!ok_ || Command("MAIL FROM:<a@outside.example>\r\n") != 250 ||
        Command("RCPT TO:<system-user@relay.test>\r\n") != 250 || Command("DATA\r\n") != 354) {
      return ok_ = false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool accepted = Command(mail) == 250;
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return accepted;
  }

 private:
  int Command(const std::string& text) {
    if (!bench::SendAll(fd_, text.data(), text.size())) return 0;
    return Reply();
  }
  // The code of the next reply (its last line "ddd ...").
  int Reply() {
    for (;;) {
      const size_t eol = buffer_.find("\r\n");
      if (eol == std::string::npos) {
        if (!bench::ReceiveMore(fd_, buffer_)) return 0;
        continue;
      }
      const std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      if (line.size() >= 4 && line[3] == '-') continue;
      return std::atoi(line.c_str());
    }
  }

  int fd_;
  bool ok_ = false;
  std::string buffer_;
};

struct RunResult {
  bool ok = false;
  std::string note;
  double mails_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_us_per_mail = 0;
};

RunResult RunOnce(const Bin& bin, size_t clients, size_t size, std::chrono::seconds length) {
  RunResult result;
  const platform::TempDir& dir = bench::RunDirectory();
  const uint16_t smtp = testing_support::FreePort();
  const uint16_t web = testing_support::FreePort();
  testing_support::WriteFile(dir.file("PLENKO.INI"),
                             "[PLENKO]\r\nWebPort=" + std::to_string(web) +
                                 "\r\nHostName=127.0.0.1\r\nIPAddress=127.0.0.1\r\nDomainName="
                                 "relay.test\r\nSMTPPort=" +
                                 std::to_string(smtp) + "\r\n");
  const std::string prefix = "gwmailin" + std::to_string(getpid()) + "_";
  testing_support::ProgramProcess relay(ProgramPath(bin, "plenko"), dir.path(), prefix);
  if (!relay.Start() ||
      !testing_support::WaitFor([&] { return testing_support::PortOpen(smtp); }, 60s)) {
    result.note = "plenko did not start";
    return result;
  }
  const std::string mail = Mail(size);
  {
    MailClient warm(smtp);
    double ms = 0;
    for (size_t i = 0; i < kWarmUp; ++i) warm.Send(mail, &ms);
  }
  std::atomic<size_t> accepted{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(clients);
  const double cpu_before = testing_support::ProcessCpuSeconds(relay.pid());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      MailClient client(smtp);
      while (!done.load()) {
        double ms = 0;
        if (client.Send(mail, &ms)) {
          latencies[c].push_back(ms);
          ++accepted;
        } else {
          ++failed;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  done = true;
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = testing_support::ProcessCpuSeconds(relay.pid()) - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  result.mails_per_s = static_cast<double>(accepted.load()) / seconds;
  result.p50_ms = Percentile(all, 0.50);
  result.p99_ms = Percentile(all, 0.99);
  result.cpu_us_per_mail = accepted.load() ? cpu * 1e6 / static_cast<double>(accepted.load()) : 0.0;
  StopByStatusArea(relay, prefix, "TIRZEL_PLENKO_ShMem");
  if (failed.load()) result.note = std::to_string(failed.load()) + " sessions failed";
  result.ok = result.note.empty();
  return result;
}


}  // namespace

int main(int argc, char** argv) {
  bench::RunDirectories::Get();
  std::vector<size_t> client_counts = {1, 8};
  std::vector<size_t> sizes = {2000, 1000000};
  std::vector<Bin> bins;
  size_t seconds = 5;
  size_t rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--clients") {
      client_counts = ParseList(v), ++i;
    } else if (a == "--sizes") {
      sizes = ParseList(v), ++i;
    } else if (a == "--seconds") {
      seconds = std::strtoul(v, nullptr, 10), ++i;
    } else if (a == "--rounds") {
      rounds = std::strtoul(v, nullptr, 10), ++i;
    } else if (a == "--bin") {
      bins.push_back(ParseBin(v)), ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--clients 1,8] [--sizes 2000,1000000] [--seconds 5] [--rounds 3] "
                   "[--bin LABEL=DIR]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (bins.empty()) bins.push_back({"this build", ""});
  std::map<std::tuple<std::string, size_t, size_t>, std::vector<RunResult>> runs;
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<Bin> order = bins;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (size_t size : sizes) {
      for (size_t clients : client_counts) {
        for (const Bin& bin : order) {
          const RunResult r = RunOnce(bin, clients, size, std::chrono::seconds(seconds));
          std::printf(
              "round %zu %-10s %8zu B %3zu clients: %8.1f mails/s p50 %6.2f ms p99 %6.2f "
              "ms cpu %7.0f us/mail load %.1f %s\n",
              round + 1, bin.label.c_str(), size, clients, r.mails_per_s, r.p50_ms, r.p99_ms,
              r.cpu_us_per_mail, LoadAverage(), r.note.c_str());
          std::fflush(stdout);
          runs[{bin.label, size, clients}].push_back(r);
        }
      }
    }
  }
  std::printf("\n| build | mail bytes | clients | mails/s | p50 ms | p99 ms | cpu us/mail |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (size_t size : sizes) {
    for (size_t clients : client_counts) {
      for (const Bin& bin : bins) {
        std::vector<double> rate, p50, p99, cpu;
        for (const RunResult& r : runs[{bin.label, size, clients}]) {
          rate.push_back(r.mails_per_s);
          p50.push_back(r.p50_ms);
          p99.push_back(r.p99_ms);
          cpu.push_back(r.cpu_us_per_mail);
        }
        std::printf("| %s | %zu | %zu | %.1f | %.2f | %.2f | %.0f |\n", bin.label.c_str(), size,
                    clients, Median(rate), Median(p50), Median(p99), Median(cpu));
      }
    }
  }
  return 0;
}
