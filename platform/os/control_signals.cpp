#include "platform/os/control_signals.h"

#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr int kControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

std::optional<ControlEvent> EventFor(uint32_t signo) {
  switch (signo) {
    case SIGINT:
      return ControlEvent::kCtrlC;
    case SIGQUIT:
      return ControlEvent::kCtrlBreak;
    case SIGHUP:
      return ControlEvent::kClose;
    case SIGTERM:
      return ControlEvent::kShutdown;
    default:
      return std::nullopt;
  }
}

sigset_t ControlSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kControlSignals) sigaddset(&set, s);
  return set;
}

struct SignalThread {
  std::mutex mu;  // guards the members below against concurrent start and stop
  std::thread thread;
  int signal_fd = -1;
  int wake_fd = -1;  // eventfd that tells the thread to end

  // Ends the thread when the program exits without stopping it.
  ~SignalThread() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    Wake();
    thread.join();
  }
  void Wake() const {
    uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
};

SignalThread& State() {
  static SignalThread state;
  return state;
}

void Run(int signal_fd, int wake_fd, const ControlHandler& handler) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) return;  // the descriptor failed
      continue;
    }
    signalfd_siginfo info[8];
    ssize_t n = ::read(signal_fd, info, sizeof(info));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(info[0]); ++i) {
      if (auto event = EventFor(info[i].ssi_signo)) {
        try {
          handler(*event);
        } catch (...) {
          // A handler that throws must not take the signal thread down.
        }
      }
    }
  }
}

}  // namespace

bool InstallCrashSignalHandler(void (*handler)(int signal)) {
  // The first walk of a stack loads the library that unwinds it, which
  // allocates: done here, not in the handler.
  void* frame[1];
  ::backtrace(frame, 1);
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof(alternate_stack);
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  bool ok = true;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
  }
  return ok;
}

void WriteBacktrace(int fd) {
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), fd);
}

namespace {

volatile sig_atomic_t g_end_code = 0;

void EndProcess(int) {
  ::_exit(g_end_code);
}

}  // namespace

void EndProcessAfter(unsigned seconds, int exit_code) {
  g_end_code = exit_code;
  struct sigaction action {};
  action.sa_handler = EndProcess;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  // The calling thread takes it too, should every other one be stuck.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(seconds);
}

const char* FaultSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

bool StartControlSignals(ControlHandler handler) {
  SignalThread& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.thread.joinable() || !handler) {
    errno = st.thread.joinable() ? EBUSY : EINVAL;
    return false;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  sigset_t set = ControlSignalSet();
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return false;
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    ::close(sfd);
    errno = err;
    return false;
  }
  try {
    st.thread = std::thread(Run, sfd, efd, std::move(handler));
  } catch (...) {
    ::close(sfd);
    ::close(efd);
    errno = EAGAIN;
    return false;
  }
  st.signal_fd = sfd;
  st.wake_fd = efd;
  return true;
}

void StopControlSignals() {
  SignalThread& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // The handler itself cannot wait for its own thread to end.
  if (!st.thread.joinable() || st.thread.get_id() == std::this_thread::get_id()) return;
  st.Wake();
  st.thread.join();
  ::close(st.signal_fd);
  ::close(st.wake_fd);
  st.signal_fd = st.wake_fd = -1;
}

}  // namespace platform
