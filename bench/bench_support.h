// Small helpers that several benchmark programs share: figures of a running
// process from /proc, medians and percentiles, files of a directory tree,
// the runs' program directories, and a loopback TCP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/test_dir.h"

namespace bench {

// utime + stime of the process, in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process in KB.
inline long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Sends all size bytes; false when the connection fails first.
inline bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, p + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends what one receive on fd gives to buffer; false at the end of the
// connection or on an error.
inline bool ReceiveMore(int fd, std::string& buffer) {
  char buf[8192];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer.append(buf, static_cast<size_t>(n));
  return true;
}

// The machine's load average over the last minute.
inline double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// p in [0, 1]: the value at that rank of the sorted values.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Files under dir (recursively) whose name ends in suffix (given in lower
// case), without regard to case.
inline size_t CountFiles(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < suffix.size()) continue;
    std::string tail = name.substr(name.size() - suffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), ::tolower);
    n += tail == suffix;
  }
  return n;
}

// The program directories of a benchmark's runs, all kept until the
// benchmark ends.
//
// On ext4 without a journal, the inodes of files deleted in the last minutes
// are not handed out again, and the search of every new file for a free
// inode walks past them first: right after a run's directory with tens of
// thousands of files is removed, the next run makes its files several times
// slower. So no run's directory is removed before the end, and they are all made
// under a directory marked as the top of a hierarchy, where the file system
// spreads new directories over its inode groups: each run's files land in
// a group that no recent removal left such inodes in.
class RunDirectories {
 public:
  // The one of the process; made before the first run, it points TMPDIR
  // (and so the programs the runs start) at its directory.
  static RunDirectories& Get() {
    static RunDirectories dirs;
    return dirs;
  }
  // A new directory for one run. What the runs before left dirty is
  // written out first (the kept directories' files would otherwise be
  // written back during this run, beside its syncs), and the disk's sync
  // time is measured as the directory is made.
  platform::TempDir& New() {
    ::sync();
    platform::TempDir& dir = dirs_.emplace_back();
    sync_ms_ = MeasureSyncMs(dir.file("sync-probe"));
    return dir;
  }
  // The median time of the disk's syncs, in ms, measured as the last run's
  // directory was made: the roads that sync their files follow it, and on a
  // shared machine it changes by several times within minutes.
  double sync_ms() const { return sync_ms_; }

  ~RunDirectories() {
    dirs_.clear();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }
  RunDirectories(const RunDirectories&) = delete;
  RunDirectories& operator=(const RunDirectories&) = delete;

 private:
  RunDirectories() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gwbench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    base_ = tmpl;
    // Where the flag is unknown (not ext4), directories go where they would.
    const int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_TOPDIR_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    ::setenv("TMPDIR", base_.c_str(), 1);
  }

  // 50 syncs of a small file that grows by each (its data, its inode and
  // the disk's cache flush, as a new queue file's sync).
  static double MeasureSyncMs(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    std::vector<double> ms;
    const std::string line(200, 'x');
    for (int i = 0; i < 50; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      const auto start = std::chrono::steady_clock::now();
      if (::fdatasync(fd) != 0) break;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                       .count());
    }
    ::close(fd);
    ::unlink(path.c_str());
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }

  std::string base_;
  std::deque<platform::TempDir> dirs_;  // a deque: references stay valid
  double sync_ms_ = 0;
};

inline platform::TempDir& RunDirectory() {
  return RunDirectories::Get().New();
}

// A TCP connection to 127.0.0.1:port (no delay, 60 s send and receive
// timeouts); -1 when it fails.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace bench
