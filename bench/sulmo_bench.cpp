// Throughput of the SMSC message-id store, which runs once per submitted
// message and once per receipt.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "platform/sulmo/sulmo_api.h"

namespace {

platform::TempDir& BenchDir() {
  static platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  return dir;
}

std::atomic<long> g_next_key{0};

void BM_MessageIdAdd(benchmark::State& state) {
  BenchDir();
  for (auto _ : state) {
    std::string key = "smsc-" + std::to_string(g_next_key++);
    benchmark::DoNotOptimize(
        SMSCMessageIdAdd("SMPP - Bench", key.c_str(), "0000ABCD", "account", "+4411", "+4422"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageIdAdd)->Threads(1)->Threads(4)->UseRealTime();

void BM_MessageIdGet(benchmark::State& state) {
  BenchDir();
  constexpr int kKeys = 10000;
  if (state.thread_index() == 0) {
    for (int i = 0; i < kKeys; ++i) {
      std::string key = "get-" + std::to_string(i);
      SMSCMessageIdAdd("SMPP - Bench", key.c_str(), "0000ABCD", "account", "+4411", "+4422");
    }
  }
  char gw[64], account[64], sender[64], recipient[64];
  int i = 0;
  for (auto _ : state) {
    std::string key = "get-" + std::to_string(i++ % kKeys);
    benchmark::DoNotOptimize(SMSCMessageIdGet("SMPP - Bench", key.c_str(), gw, sizeof gw, account,
                                              sizeof account, sender, sizeof sender, recipient,
                                              sizeof recipient));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageIdGet)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
