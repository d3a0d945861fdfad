// The web interface's submission road: reading a request's parameters and
// cutting the message (no I/O), and whole text submissions over HTTP on the
// loopback (request, authentication off, queue file, SMSWEB line, answer).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/traffic_log.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "web/listener.h"
#include "web/sms_submit.h"
#include "web/submission.h"

namespace {

// A program directory of its own for the run, with empty settings files.
class BenchInstance {
 public:
  BenchInstance() {
    platform::SetProgramDirectoryForTesting(dir_.path());
    ::setenv(platform::kProgramDirEnv, dir_.path().c_str(), 1);
    for (const char* name : {"GORVAN.INI", "PLENKO.INI"}) {
      std::FILE* f = std::fopen(dir_.file(name).c_str(), "w");
      if (f) std::fclose(f);
    }
    gw::SetIniFiles(dir_.file("GORVAN.INI"), dir_.file("PLENKO.INI"));
    gw::GatewayState& g = gw::Gateway();
    g.settings.log_directory = dir_.path() + "/";
    g.settings.max_qdir_entries = 10000;
    gw::SetTrafficLogConsole(nullptr);
  }
  ~BenchInstance() {
    gw::CloseTrafficLogs();
    gw::SetIniFiles("", "");
    platform::SetProgramDirectoryForTesting("");
    ::unsetenv(platform::kProgramDirEnv);
  }
  const platform::TempDir& dir() const { return dir_; }

 private:
  platform::TempDir dir_;
};

const char kRequest[] =
    "GET /?Phone=%2B447700900123,%2B447700900124&Text=Your+code+is+4711.+It+expires+in+10+"
    "minutes.&Sender=Shop&Receipt=Yes HTTP/1.0\r\nHost: gw\r\nUser-Agent: bench\r\n\r\n";

void BM_ReadAndPlan(benchmark::State& state) {
  BenchInstance instance;
  const gw::WebRequest request(kRequest);
  const gw::Submitter who{"", "", "127.0.0.1", false};
  for (auto _ : state) {
    gw::Submission s;
    std::string error = gw::ReadSubmission(request, who, s);
    gw::SmsPlan plan = gw::PlanSmsMessage(s, {});
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ReadAndPlan);

void BM_SubmitOverHttp(benchmark::State& state) {
  BenchInstance instance;
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  gw::Gateway().stop.store(false);
  std::thread accept_thread([&] { gw::ThreadListenForConnections(*listener); });
  const uint16_t port = listener->port();
  char buffer[8192];
  for (auto _ : state) {
    auto client = platform::ConnectTcp("127.0.0.1", port, 5000);
    if (!client || !platform::SendAll(client->fd(), kRequest, 5000)) {
      state.SkipWithError("request failed");
      break;
    }
    size_t got = 0;
    long n;
    while ((n = platform::Receive(client->fd(), buffer, sizeof buffer, 5000)) > 0) got += n;
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  gw::Gateway().stop.store(true);
  listener->Close();
  accept_thread.join();
  // Connection threads finish on their own; wait for them before the
  // directory goes.
  while (gw::Gateway().running_threads().load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gw::Gateway().stop.store(false);
}
BENCHMARK(BM_SubmitOverHttp)->UseRealTime();

}  // namespace
