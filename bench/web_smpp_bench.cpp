// End-to-end throughput from the web port to the SMSC: gorvans with one SMPP
// link (window 10) to the npm smpp server on 127.0.0.1; N text messages
// (WEB_SMPP_BENCH_N, default 20000) are submitted by HTTP GET from 32
// concurrent clients (WEB_SMPP_BENCH_CLIENTS), one connection per request.
// Reports messages per second accepted (200 answers with a MessageID),
// messages per second delivered (until the gateway has logged an SMSOUT "OK"
// line for every message, that is, the SMSC acknowledged all), and the
// counts that show none was lost: distinct texts the SMSC received and
// SMSOUT OK lines. Needs node and tests/peers/node_modules.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::NodeSmsc;

size_t EnvCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  const size_t n = v ? std::strtoul(v, nullptr, 10) : 0;
  return n ? n : fallback;
}

// One GET on a fresh connection; true when the answer is 200 with a
// MessageID.
bool SubmitOne(uint16_t port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    while (sent == request.size() && answer.size() < 65536) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    ok = answer.rfind("HTTP/1.0 200", 0) == 0 && answer.find("MessageID=") != std::string::npos;
  }
  close(fd);
  return ok;
}

size_t CountInLogs(const std::string& dir, const std::string& prefix, const std::string& needle) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
    const std::string log = testing_support::ReadFile(e.path());
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
  }
  return n;
}

void BM_WebToSmppThroughput(benchmark::State& state) {
  const size_t n = EnvCount("WEB_SMPP_BENCH_N", 20000);
  const size_t clients = EnvCount("WEB_SMPP_BENCH_CLIENTS", 32);
  for (auto _ : state) {
    NodeSmsc smsc;
    const std::string failure = smsc.Start();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    platform::TempDir dir;
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
    const uint16_t web_port = testing_support::FreePort();
    testing_support::WriteFile(
        dir.file("GORVAN.INI"),
        "[GORVAN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + link + "\r\n[" +
            link + "]\r\nKeepAlive=0\r\nWindowSize=10\r\n");
    fs::create_directories(dir.file("Q"));
    const std::string prefix = "gwwebsmppbench" + std::to_string(getpid()) + "_";
    testing_support::ProgramProcess gw("gorvans", dir.path(), prefix);
    if (!gw.Start() ||
        !NodeSmsc::Wait([&] { return smsc.Sessions() > 0 && testing_support::PortOpen(web_port); })) {
      state.SkipWithError("gorvans did not start or bind to the SMSC");
      return;
    }

    std::atomic<size_t> next{0}, accepted{0}, refused{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) {
          const std::string target = "/?PhoneNumber=4477" + std::to_string(10000000 + i % 1000) +
                                     "&Sender=Bench&Text=bench+" + std::to_string(i);
          (SubmitOne(web_port, target) ? accepted : refused)++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const double accept_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string ok_line = "OK -- " + link;
    size_t ok_lines = 0;
    const bool done = NodeSmsc::Wait(
        [&] {
          std::this_thread::sleep_for(200ms);
          ok_lines = CountInLogs(dir.path(), "SMSOUT", ok_line);
          return ok_lines >= accepted.load();
        },
        std::chrono::minutes(30));
    const double deliver_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::set<std::string> texts;
    const std::vector<testing_support::PeerPdu> submits = smsc.Pdus("submit_sm");
    for (const auto& p : submits) texts.insert(p.Bytes("short_message"));

    state.SetIterationTime(deliver_seconds);
    state.counters["messages"] = static_cast<double>(n);
    state.counters["accepted"] = static_cast<double>(accepted.load());
    state.counters["refused"] = static_cast<double>(refused.load());
    state.counters["accepted_per_s"] = static_cast<double>(accepted.load()) / accept_seconds;
    state.counters["delivered_per_s"] = static_cast<double>(ok_lines) / deliver_seconds;
    state.counters["submit_sm"] = static_cast<double>(submits.size());
    state.counters["distinct_texts"] = static_cast<double>(texts.size());
    state.counters["smsout_ok"] = static_cast<double>(ok_lines);
    if (!done) {
      state.SkipWithError("the SMSC did not acknowledge every accepted message");
    } else if (accepted.load() != n || texts.size() != n || ok_lines != n) {
      state.SkipWithError("messages were refused or lost");
    }

    setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
    if (auto area = platform::SharedMemory::Open("TIRZEL_GORVAN_ShMem", 512)) area->data()[0] = 1;
    unsetenv("TIRZEL_SHM_PREFIX");
    int code = 0;
    gw.WaitExit(&code, 60s);
  }
}
BENCHMARK(BM_WebToSmppThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
