// The outbound queue engine alone: link threads claim, parse and delete queue
// files through a link kind that sends nothing. Items are queue files.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "links/link_kinds.h"
#include "links/queue_engine.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "platform/os/test_dir.h"

namespace {

class NullLink : public gw::LinkSender {
 public:
  std::string Open() override { return ""; }
  gw::SendResult Send(const gw::OutboundMessage&) override { return {}; }
  bool EndOfPass(bool link_failed) override {
    std::this_thread::yield();
    return !link_failed;
  }
};

// A program directory with GORVAN.INI naming `links` links of one kind.
class Setup {
 public:
  explicit Setup(int links) {
    platform::SetProgramDirectoryForTesting(dir_.path());
    ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    std::string ini = "[GORVAN]\r\n";
    for (int i = 1; i <= links; ++i) ini += gw::StringPrintf("Modem%d=UCP - L%d\r\n", i, i);
    const std::string path = dir_.file("GORVAN.INI");
    FILE* f = ::fopen(path.c_str(), "wb");
    ::fwrite(ini.data(), 1, ini.size(), f);
    ::fclose(f);
    gw::SetIniFiles(path, dir_.file("PLENKO.INI"));
    gw::Gateway().ini_path = path;
    gw::Gateway().settings = gw::GatewaySettings{};
    gw::Gateway().settings.log_directory = dir_.path() + "/";
    gw::SetTrafficLogConsole(nullptr);
    gw::CloseTrafficLogs();
    gw::RegisterLinkSender(gw::LinkKind::kUcp,
                           [](const gw::LinkSettings&) { return std::make_unique<NullLink>(); });
    queue_ = gw::GetQueueDirectory();
  }
  ~Setup() {
    gw::RegisterLinkSender(gw::LinkKind::kUcp, nullptr);
    gw::CloseTrafficLogs();
    gw::SetIniFiles("", "");
    platform::SetProgramDirectoryForTesting("");
    ::unsetenv(platform::kProgramDirEnv);
  }

  void Fill(int files) {
    for (int i = 0; i < files; ++i) {
      gw::CreateUniqueFile(queue_, "req",
                           "[SMS]\r\nPhoneNumber=4477009" + std::to_string(i) +
                               "\r\nSender=Shop\r\nSubmitUser=alice\r\nData=Meet me at 10:30 in "
                               "room 4, bring the report.\r\npid=00\r\ndcs=00\r\nBinary=0\r\n");
    }
  }
  bool Empty() const { return platform::ListDirectory(queue_, "*.REQ").empty(); }

 private:
  platform::TempDir dir_;
  std::string queue_;
};

// range(0): links, range(1): threads per link.
void BM_ClaimParseDelete(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const int threads_per_link = static_cast<int>(state.range(1));
  constexpr int kFiles = 2000;
  Setup setup(links);
  for (auto _ : state) {
    state.PauseTiming();
    setup.Fill(kFiles);
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int l = 1; l <= links; ++l) {
      for (int t = 0; t < threads_per_link; ++t) threads.emplace_back(gw::ThreadProcessModem, l);
    }
    while (!setup.Empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Stopping waits for the threads' pause between connections: not timed.
    state.PauseTiming();
    gw::Gateway().stop.store(true);
    for (std::thread& t : threads) t.join();
    gw::Gateway().stop.store(false);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ClaimParseDelete)
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Every routine echoes its debug lines to the error stream; keep them off
  // the terminal.
  if (!::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
