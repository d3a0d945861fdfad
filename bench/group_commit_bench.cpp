// Creating queue files with their group commit: how many a second from 1 to
// 32 writer threads, and how many files one sync covers on average. The
// directory is a temporary one on the file system of the temporary
// directory (which should be a disk, not tmpfs, for the figures to mean
// anything).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/group_commit.h"
#include "core/spool.h"
#include "platform/os/test_dir.h"

namespace {

platform::TempDir& Dir() {
  static platform::TempDir dir;
  return dir;
}

void BM_CreateQueueFile(benchmark::State& state) {
  const std::string dir = Dir().path() + "/";
  const gw::GroupCommitCounts before = gw::GetGroupCommitCounts();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        gw::CreateUniqueFile(dir, "req", "[SMS]\r\nPhoneNumber=447700900001\r\nData=bench\r\n"));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const gw::GroupCommitCounts after = gw::GetGroupCommitCounts();
    const double syncs = static_cast<double>(after.directory_syncs - before.directory_syncs);
    if (syncs > 0) {
      state.counters["files_per_dir_sync"] =
          static_cast<double>(after.files - before.files) / syncs;
    }
  }
}
BENCHMARK(BM_CreateQueueFile)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
