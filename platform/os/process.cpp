#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/os/file_mode.h"

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the background reaper looks at children that outlived their wait.
constexpr auto kReapInterval = std::chrono::milliseconds(250);
// Step of the wait where the kernel offers no process descriptors.
constexpr auto kWaitStep = std::chrono::milliseconds(10);

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Children that outlived the wait for them, reaped by one thread as they end.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.push_back(pid);
    if (!thread_.joinable()) {
      // The thread must never take a signal meant for the program's own
      // signal handling, so it starts with every signal blocked.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        // Without a thread the children are still swept at the next Add.
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    SweepLocked();
    cv_.notify_one();
  }

  ~Reaper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Reaper() = default;

  void SweepLocked() {
    auto done = [](pid_t pid) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      return r == pid || (r < 0 && errno == ECHILD);
    };
    pids_.erase(std::remove_if(pids_.begin(), pids_.end(), done), pids_.end());
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (pids_.empty()) {
        cv_.wait(lock, [this] { return stop_ || !pids_.empty(); });
        continue;
      }
      SweepLocked();
      cv_.wait_for(lock, kReapInterval, [this] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool stop_ = false;
  std::thread thread_;
};

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  const size_t n = s.size();
  if (n == 0) return out;
  size_t i = 0;

  // The program: to the closing quote, or to the first blank.
  std::string program;
  if (s[0] == '"') {
    for (i = 1; i < n && s[i] != '"'; ++i) program += s[i];
    if (i < n) ++i;  // the closing quote
  } else {
    for (; i < n && !IsBlank(s[i]); ++i) program += s[i];
  }
  out.push_back(std::move(program));
  while (i < n && IsBlank(s[i])) ++i;
  if (i >= n) return out;

  std::string arg;
  size_t backslashes = 0;  // run of backslashes just copied
  int quotes = 0;          // 1 inside a quoted part
  while (i < n) {
    char c = s[i];
    if (IsBlank(c) && quotes == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      backslashes = 0;
      while (i < n && IsBlank(s[i])) ++i;
      if (i >= n) return out;
      continue;
    }
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c != '"') {
      arg += c;
      backslashes = 0;
      ++i;
      continue;
    }
    if (backslashes % 2 == 0) {
      arg.resize(arg.size() - backslashes / 2);
      ++quotes;
    } else {
      arg.resize(arg.size() - backslashes / 2 - 1);
      arg += '"';
    }
    backslashes = 0;
    // Quotes in a row: every third (the opening one counted) is a literal.
    for (++i; i < n && s[i] == '"'; ++i) {
      if (++quotes == 3) {
        arg += '"';
        quotes = 0;
      }
    }
    if (quotes == 2) quotes = 0;
  }
  out.push_back(std::move(arg));
  return out;
}

std::optional<ChildProcess> ChildProcess::Start(std::string_view command_line,
                                                const ProcessOptions& options) {
  std::vector<std::string> args = SplitCommandLine(command_line);
  if (args.empty() || args[0].empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (!options.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions.fa, STDOUT_FILENO, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, kPrivateFileMode);
    if (options.redirect_stderr) {
      posix_spawn_file_actions_adddup2(&actions.fa, STDOUT_FILENO, STDERR_FILENO);
    }
  }
  if (options.detach) {
    posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.work_dir.empty() && ::access(options.work_dir.c_str(), X_OK) == 0) {
    posix_spawn_file_actions_addchdir_np(&actions.fa, options.work_dir.c_str());
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened without close-on-exec (a listening socket, say) must
  // not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, STDERR_FILENO + 1);
#endif

  // The child starts with no signal blocked and none ignored, whatever this
  // program does with them.
  SpawnAttr attr;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (options.own_group && !options.detach) posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                               (options.detach ? POSIX_SPAWN_SETSID : 0) |
                               (options.own_group && !options.detach ? POSIX_SPAWN_SETPGROUP : 0));

  pid_t pid = -1;
  const bool search = args[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ)
                  : ::posix_spawn(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  return ChildProcess(pid, OpenProcessDescriptor(pid));
}

ChildProcess::WaitResult ChildProcess::Wait(int timeout_ms) {
  WaitResult result;
  if (reaped_) return {State::kExited, exit_code_};
  if (pid_ <= 0) return result;

  const bool forever = timeout_ms < 0;
  const auto end = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };

  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, (forever && pidfd_ < 0) ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return result;  // not our child any more
    }
    if (!forever && remaining_ms() == 0) {
      result.state = State::kStillRunning;
      return result;
    }
    if (pidfd_ >= 0) {
      // The descriptor becomes readable when the child ends.
      pollfd p{pidfd_, POLLIN, 0};
      int rc = ::poll(&p, 1, forever ? -1 : remaining_ms());
      if (rc < 0 && errno != EINTR) return result;
    } else {
      std::this_thread::sleep_for(
          std::min<SteadyClock::duration>(kWaitStep, std::chrono::milliseconds(remaining_ms())));
    }
  }
  reaped_ = true;
  exit_code_ = ExitCodeOf(status);
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  return {State::kExited, exit_code_};
}

void ChildProcess::Abandon() {
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) Reaper::Get().Add(pid_);
  pid_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Abandon();
}

}  // namespace platform
