// End-to-end throughput of one SMPP link: gorvans with one link (window 10
// and window 1) against the npm smpp server on 127.0.0.1. N queue files
// (SMPP_BENCH_N, default 10000) are dropped into Q/ at once; the run lasts
// until the SMSC has acknowledged all N and the queue is empty. Reports
// messages per second and the gateway's CPU time per message (from
// /proc/<pid>/stat). Needs node and tests/peers/node_modules.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/spool.h"
#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/node_smsc.h"
#include "tests/support/gateway_process.h"
#include "web/sms_queue_writer.h"

namespace {

namespace fs = std::filesystem;
using bench::CpuSeconds;
using namespace std::chrono_literals;

size_t QueueFileCount(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".req";
  return n;
}

void BM_SmppLinkThroughput(benchmark::State& state) {
  const long window = state.range(0);
  const char* env = std::getenv("SMPP_BENCH_N");
  const size_t n = env ? std::strtoul(env, nullptr, 10) : 10000;
  for (auto _ : state) {
    testing_support::NodeSmsc smsc;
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
            link + "]\r\nKeepAlive=0\r\nWindowSize=" + std::to_string(window) + "\r\n");
    fs::create_directories(dir.file("Q"));
    fs::create_directories(dir.file("STAGE"));
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.phone_number = "447700900001";
    f.sender = "4470000";
    f.data = "benchmark message";
    const std::string content = gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle);
    std::vector<std::string> staged;
    for (size_t i = 0; i < n; ++i) {
      auto path = gw::CreateUniqueFile(dir.file("STAGE/"), ".req", content);
      if (path) staged.push_back(*path);
    }
    const std::string prefix = "gwsmppbench" + std::to_string(getpid()) + "_";
    testing_support::ProgramProcess gw("gorvans", dir.path(), prefix);
    if (!gw.Start() || !testing_support::NodeSmsc::Wait([&] { return smsc.Sessions() > 0; })) {
      state.SkipWithError("gorvans did not bind to the SMSC");
      return;
    }
    const double cpu_before = CpuSeconds(gw.pid());
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& p : staged) {
      fs::rename(p, dir.file("Q/") + fs::path(p).filename().string());
    }
    const bool done = testing_support::NodeSmsc::Wait(
        [&] {
          std::this_thread::sleep_for(40ms);
          return QueueFileCount(dir.file("Q")) == 0;
        },
        std::chrono::minutes(30));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds(gw.pid()) - cpu_before;
    const size_t submits = smsc.Count("submit_sm");
    state.SetIterationTime(seconds);
    state.counters["messages"] = static_cast<double>(staged.size());
    state.counters["submits_seen"] = static_cast<double>(submits);
    state.counters["msgs_per_s"] = static_cast<double>(staged.size()) / seconds;
    state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(staged.size());
    if (!done) state.SkipWithError("the queue did not empty");

    setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
    if (auto area = platform::SharedMemory::Open("TIRZEL_GORVAN_ShMem", 512)) area->data()[0] = 1;
    unsetenv("TIRZEL_SHM_PREFIX");
    int code = 0;
    gw.WaitExit(&code, 60s);
  }
}
BENCHMARK(BM_SmppLinkThroughput)
    ->ArgName("window")
    ->Arg(10)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
