// Creating queue files with their group commit: how many a second from 1 to
// 32 writer threads, and how many files one sync covers on average. The
// directory is a temporary one on the file system of the temporary
// directory (which should be a disk, not tmpfs, for the figures to mean
// anything).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// Process CPU (user and system) in microseconds.
double ProcessCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Thread 0 notes the process's CPU at the start and sets the CPU per file at
// the end (all threads run between the two barriers of the benchmark).
class CpuPerFile {
 public:
  explicit CpuPerFile(benchmark::State& state) : state_(state) {
    if (state_.thread_index() == 0) start_ = ProcessCpuUs();
  }
  ~CpuPerFile() {
    if (state_.thread_index() != 0 || state_.iterations() == 0) return;
    state_.counters["cpu_us_per_file"] =
        (ProcessCpuUs() - start_) / static_cast<double>(state_.iterations() * state_.threads());
  }

 private:
  benchmark::State& state_;
  double start_ = 0;
};

constexpr std::string_view kContent =
    "[SMS]\r\nPhoneNumber=447700900001\r\nData=bench message of an ordinary length\r\n";

// A queue file's whole life on the main road: made, synced and named, then
// claimed and removed as a link does once it is sent (into the spare files).
void BM_QueueFileLife(benchmark::State& state) {
  static std::once_flag spares;
  std::call_once(spares, [] { gw::KeepSpareFiles(Dir().path() + "/", "bench"); });
  const std::string dir = Dir().path() + "/life/";
  if (state.thread_index() == 0) std::filesystem::create_directories(dir);
  CpuPerFile cpu(state);
  for (auto _ : state) {
    std::optional<platform::ShareFile> file = gw::CreateUniqueFileClaimed(dir, "req", kContent);
    if (!file) {
      state.SkipWithError("no queue file");
      break;
    }
    gw::RemoveSettledQueueFile(*file);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueFileLife)->Threads(32)->UseRealTime();

// The least a durable file per message costs on this disk, without the
// spool: a new unnamed file written and its data synced, named, its directory
// synced by each writer itself, then removed. With sync false nothing is
// synced: the file system's own cost.
void RawFileLife(benchmark::State& state, bool sync) {
  const std::string dir = Dir().path() + (sync ? "/raw-synced" : "/raw");
  if (state.thread_index() == 0) std::filesystem::create_directories(dir);
  static std::atomic<uint64_t> next{0};
  CpuPerFile cpu(state);
  for (auto _ : state) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string name = dir + "/" + std::to_string(next++) + ".req";
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const bool ok = fd >= 0 && dir_fd >= 0 &&
                    ::write(fd, kContent.data(), kContent.size()) ==
                        static_cast<ssize_t>(kContent.size()) &&
                    (!sync || ::fdatasync(fd) == 0) &&
                    ::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
                    (!sync || ::fsync(dir_fd) == 0);
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
    ::unlink(name.c_str());
    if (!ok) {
      state.SkipWithError("raw file life failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_RawDurableFileLife(benchmark::State& state) { RawFileLife(state, true); }
void BM_RawUnsyncedFileLife(benchmark::State& state) { RawFileLife(state, false); }
BENCHMARK(BM_RawDurableFileLife)->Threads(32)->UseRealTime();
BENCHMARK(BM_RawUnsyncedFileLife)->Threads(32)->UseRealTime();

// What grouping many messages into one synced write would cost instead: each
// writer appends its message to one shared log, waits for a sync of the log
// that began after its append (one writer syncs for all who wait), then
// makes, names and removes its file without syncing it.
class SharedLog {
 public:
  explicit SharedLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~SharedLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Append(std::string_view text) {
    std::unique_lock lock(mu_);
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const uint64_t need = written_ = ++appended_;
    while (synced_ < need) {
      if (syncing_) {
        cv_.wait(lock);
        continue;
      }
      syncing_ = true;
      const uint64_t upto = written_;
      lock.unlock();
      const bool ok = ::fdatasync(fd_) == 0;
      lock.lock();
      syncing_ = false;
      if (ok) synced_ = upto;
      cv_.notify_all();
      if (!ok) return false;
    }
    return true;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t appended_ = 0, written_ = 0, synced_ = 0;
  bool syncing_ = false;
};

void BM_LoggedFileLife(benchmark::State& state) {
  static SharedLog log(Dir().path() + "/shared.log");
  const std::string dir = Dir().path() + "/logged";
  if (state.thread_index() == 0) std::filesystem::create_directories(dir);
  static std::atomic<uint64_t> next{0};
  CpuPerFile cpu(state);
  for (auto _ : state) {
    const std::string name = dir + "/" + std::to_string(next++) + ".req";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const bool ok = log.Append(kContent) && fd >= 0 &&
                    ::write(fd, kContent.data(), kContent.size()) ==
                        static_cast<ssize_t>(kContent.size()) &&
                    ::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(name.c_str());
    if (!ok) {
      state.SkipWithError("logged file life failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggedFileLife)->Threads(32)->UseRealTime();

}  // namespace
