// End-to-end throughput from HTTP to the SMSC: gorvans with its web port and
// one SMPP link (window 10) to the npm smpp server on 127.0.0.1. N messages
// (HTTP_BENCH_N, default 20000) are submitted by 32 concurrent HTTP clients;
// the run lasts until the SMSC has acknowledged every one and the queue is
// empty. Reports messages per second accepted over HTTP, messages per second
// delivered to the SMSC, and whether any was lost. Needs node and
// tests/peers/node_modules.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/smpp_link/node_smsc.h"
#include "tests/support/gateway_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One HTTP/1.0 request; true when the gateway accepted the message.
bool Submit(uint16_t port, size_t n) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string request = "GET /?PhoneNumber=44770" + std::to_string(1000000 + n) +
                                "&Text=bench+message+" + std::to_string(n) +
                                "&Sender=Bench HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[2048];
      ssize_t got;
      while ((got = read(fd, buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(got));
    }
  }
  close(fd);
  return answer.find("MessageID=") != std::string::npos;
}

size_t QueueFileCount(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    n += e.path().extension() == ".req";
  }
  return n;
}

void BM_HttpToSmsc(benchmark::State& state) {
  const char* env = std::getenv("HTTP_BENCH_N");
  const size_t n = env ? std::strtoul(env, nullptr, 10) : 20000;
  constexpr int kClients = 32;
  for (auto _ : state) {
    smpp_link_test::NodeSmsc smsc;
    const std::string failure = smsc.Start();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    platform::TempDir dir;
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
    const uint16_t web_port = testing_support::FreePort();
    testing_support::WriteFile(dir.file("GORVAN.INI"),
                               "[GORVAN]\r\nWebPort=" + std::to_string(web_port) +
                                   "\r\nModem1=" + link + "\r\n[" + link +
                                   "]\r\nKeepAlive=0\r\nWindowSize=10\r\n");
    fs::create_directories(dir.file("Q"));
    const std::string prefix = "gwhttpbench" + std::to_string(getpid()) + "_";
    testing_support::ProgramProcess gw("gorvans", dir.path(), prefix);
    if (!gw.Start() || !testing_support::WaitFor([&] { return testing_support::PortOpen(web_port); }) ||
        !smpp_link_test::NodeSmsc::Wait([&] { return smsc.Sessions() > 0; })) {
      state.SkipWithError("gorvans did not start or bind to the SMSC");
      return;
    }
    std::atomic<size_t> next{0}, accepted{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) accepted += Submit(web_port, i) ? 1 : 0;
      });
    }
    for (auto& t : clients) t.join();
    const double accept_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool done = smpp_link_test::NodeSmsc::Wait(
        [&] {
          std::this_thread::sleep_for(200ms);
          return QueueFileCount(dir.file("Q")) == 0 && smsc.Count("submit_sm") >= accepted.load();
        },
        std::chrono::minutes(30));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t submits = smsc.Count("submit_sm");
    state.SetIterationTime(seconds);
    state.counters["submitted"] = static_cast<double>(n);
    state.counters["accepted"] = static_cast<double>(accepted.load());
    state.counters["at_smsc"] = static_cast<double>(submits);
    state.counters["lost"] = static_cast<double>(accepted.load() > submits ? accepted.load() - submits : 0);
    state.counters["accepted_per_s"] = static_cast<double>(accepted.load()) / accept_seconds;
    state.counters["delivered_per_s"] = static_cast<double>(submits) / seconds;
    if (!done) state.SkipWithError("not every accepted message reached the SMSC");

    setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
    if (auto area = platform::SharedMemory::Open("TIRZEL_GORVAN_ShMem", 512)) area->data()[0] = 1;
    unsetenv("TIRZEL_SHM_PREFIX");
    int code = 0;
    gw.WaitExit(&code, 60s);
  }
}
BENCHMARK(BM_HttpToSmsc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
