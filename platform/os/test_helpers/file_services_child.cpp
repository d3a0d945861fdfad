// A second process for the share-mode and profile tests. The first argument
// names what it does:
//   claim DIR COUNT ID THREADS GO
//       waits for the file GO, then, with THREADS threads, claims the files
//       f0000.. of DIR until none reads "free"; a claimed "free" file is
//       rewritten to "taken ID" and its name printed
//   hold PATH claim|read|keep RELEASE
//       opens PATH (claim, read, or a claim with delete on close), prints
//       "held" (or "failed <errno>"), and waits for the file RELEASE
//   ini-write PATH SECTION PREFIX COUNT GO
//       waits for GO, then writes PREFIX<n>=<n> for n below COUNT; exit code 1
//       when a write fails
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/profile.h"
#include "platform/os/share_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

bool WaitForFile(const std::string& path) {
  auto end = Clock::now() + kDeadline;
  while (access(path.c_str(), F_OK) != 0) {
    if (Clock::now() > end) return false;
    usleep(1000);
  }
  return true;
}

std::string FileName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "f%04d", n);
  return name;
}

int Claim(const std::string& dir, int count, const std::string& id, int threads,
          const std::string& go) {
  if (!WaitForFile(go)) return 2;
  std::mutex out_mu;
  bool failed = false;
  auto worker = [&] {
    auto end = Clock::now() + kDeadline;
    std::vector<bool> done(static_cast<size_t>(count), false);
    int left = count;
    while (left > 0 && Clock::now() < end) {
      for (int n = 0; n < count; ++n) {
        if (done[static_cast<size_t>(n)]) continue;
        auto file = platform::ShareFile::OpenClaim(dir + "/" + FileName(n));
        if (!file) continue;  // someone else holds it: try again on the next pass
        auto content = file->ReadWhole(1024);
        if (content && *content == "free") {
          std::this_thread::yield();  // widen the window a double claim would need
          std::string mark = "taken " + id;
          bool written = file->Truncate(0) && file->Seek(0) && file->Write(mark);
          std::lock_guard<std::mutex> lock(out_mu);
          if (!written) failed = true;
          std::printf("%s\n", FileName(n).c_str());
        }
        done[static_cast<size_t>(n)] = true;
        --left;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  return failed ? 1 : 0;
}

int Hold(const std::string& path, const std::string& how, const std::string& release) {
  std::optional<platform::ShareFile> file;
  if (how == "claim") {
    file = platform::ShareFile::OpenClaim(path);
  } else if (how == "read") {
    file = platform::ShareFile::OpenRead(path);
  } else {
    file = platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                     platform::FileDisposition::kOpenAlways, true);
  }
  if (!file) {
    std::printf("failed %d\n", errno);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  return WaitForFile(release) ? 0 : 2;
}

int IniWrite(const std::string& path, const std::string& section, const std::string& prefix,
             int count, const std::string& go) {
  if (!WaitForFile(go)) return 2;
  int rc = 0;
  for (int n = 0; n < count; ++n) {
    if (!platform::WriteProfileString(path, section, prefix + std::to_string(n), std::to_string(n)))
      rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "claim" && argc == 7)
    return Claim(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), argv[6]);
  if (mode == "hold" && argc == 5) return Hold(argv[2], argv[3], argv[4]);
  if (mode == "ini-write" && argc == 7)
    return IniWrite(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
  return 64;
}
