// Accept rate of the programs' web listeners: 32 concurrent clients
// (WEB_ACCEPT_BENCH_CLIENTS) each send one request per connection, with
// "Connection: close", for WEB_ACCEPT_BENCH_SECONDS (default 5) against
//   - gorvans: its web menu (the connection frame and little else; without
//     menu files in the program directory the answer is an error page);
//   - gorvans: a text SMS submission (a queue file per request);
//   - plenko: a page its web server answers from memory.
// Reports requests answered per second, failures, the most threads the
// program had while the load ran, and the program's CPU time (all threads)
// per thousand requests, both read from /proc. WEB_ACCEPT_BENCH_BIN
// names another directory to take gorvans and plenko from, so the same
// load can measure an older build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/shared_memory.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t EnvCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  const size_t n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n ? n : fallback;
}

// The program as ProgramProcess names it: from the build, or from
// WEB_ACCEPT_BENCH_BIN.
std::string Program(const std::string& name) {
  const char* other = std::getenv("WEB_ACCEPT_BENCH_BIN");
  if (!other || !*other) return name;
  return fs::relative(fs::path(other) / name, testing_support::OutputDirectory()).string();
}

// One request on a fresh connection; true when the answer's status line
// begins with want.
bool RequestOne(uint16_t port, const std::string& request, const std::string& want) {
  constexpr int kWaitMs = 30000;
  std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, kWaitMs);
  if (!s || !platform::SendAll(s->fd(), request, kWaitMs)) return false;
  std::string answer;
  char buf[4096];
  long n;
  while ((n = platform::Receive(s->fd(), buf, sizeof buf, kWaitMs)) > 0) {
    if (answer.size() < 256) answer.append(buf, static_cast<size_t>(n));
  }
  return n == 0 && answer.rfind(want, 0) == 0;
}

struct Target {
  const char* program;
  const char* ini;          // the settings file
  const char* section;      // its main section
  const char* status_area;  // for the stop request
  std::string (*request)(size_t i);
  const char* want;
};

std::string MenuRequest(size_t) {
  return "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string SubmitRequest(size_t i) {
  return "GET /?PhoneNumber=4477" + std::to_string(10000000 + i % 1000) +
         "&Sender=Bench&Text=bench+" + std::to_string(i) +
         " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string RelayRequest(size_t) {
  return "GET /SIGNUP HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

void RunLoad(benchmark::State& state, const Target& target) {
  const size_t clients = EnvCount("WEB_ACCEPT_BENCH_CLIENTS", 32);
  const auto length = std::chrono::seconds(EnvCount("WEB_ACCEPT_BENCH_SECONDS", 5));
  for (auto _ : state) {
    platform::TempDir dir;
    const uint16_t port = testing_support::FreePort();
    // The relay's mail listener on a port of its own, not 25.
    testing_support::WriteFile(dir.file(target.ini),
                               std::string("[") + target.section +
                                   "]\r\nWebPort=" + std::to_string(port) +
                                   "\r\nMaxQDirEntries=10000000\r\nSMTPPort=" +
                                   std::to_string(testing_support::FreePort()) + "\r\n");
    fs::create_directories(dir.file("Q"));
    const std::string prefix = "gwacceptbench" + std::to_string(getpid()) + "_";
    testing_support::ProgramProcess program(Program(target.program), dir.path(), prefix);
    if (!program.Start() ||
        !testing_support::WaitFor([&] { return testing_support::PortOpen(port); })) {
      state.SkipWithError("the program did not start");
      return;
    }
    std::atomic<size_t> next{0}, answered{0}, failed{0};
    std::atomic<bool> done{false};
    size_t most_threads = 0;
    const double cpu_before = testing_support::ProcessCpuSeconds(program.pid());
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (!done.load()) {
          const size_t i = next++;
          (RequestOne(port, target.request(i), target.want) ? answered : failed)++;
        }
      });
    }
    while (std::chrono::steady_clock::now() - start < length) {
      most_threads = std::max(most_threads, testing_support::ProcessThreads(program.pid()));
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    for (std::thread& t : threads) t.join();
    const double cpu = testing_support::ProcessCpuSeconds(program.pid()) - cpu_before;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["answered_per_s"] = static_cast<double>(answered.load()) / seconds;
    state.counters["answered"] = static_cast<double>(answered.load());
    state.counters["failed"] = static_cast<double>(failed.load());
    state.counters["most_threads"] = static_cast<double>(most_threads);
    state.counters["cpu_ms_per_1k"] =
        answered.load() ? cpu * 1e6 / static_cast<double>(answered.load()) : 0.0;
    if (failed.load() != 0) state.SkipWithError("requests failed");

    setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
    if (auto area = platform::SharedMemory::Open(target.status_area, 512)) area->data()[0] = 1;
    unsetenv("TIRZEL_SHM_PREFIX");
    int code = 0;
    program.WaitExit(&code, 60s);
  }
}

void BM_GatewayMenuPage(benchmark::State& state) {
  RunLoad(state,
          {"gorvans", "GORVAN.INI", "GORVAN", "TIRZEL_GORVAN_ShMem", MenuRequest, "HTTP/1.0 "});
}
BENCHMARK(BM_GatewayMenuPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_GatewayTextSubmission(benchmark::State& state) {
  RunLoad(state, {"gorvans", "GORVAN.INI", "GORVAN", "TIRZEL_GORVAN_ShMem", SubmitRequest,
                  "HTTP/1.0 200"});
}
BENCHMARK(BM_GatewayTextSubmission)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_RelayPage(benchmark::State& state) {
  RunLoad(state,
          {"plenko", "PLENKO.INI", "PLENKO", "TIRZEL_PLENKO_ShMem", RelayRequest, "HTTP/1."});
}
BENCHMARK(BM_RelayPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
