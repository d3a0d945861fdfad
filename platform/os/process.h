// Outside programs: started without a shell from one command line, split into
// arguments by the rules Windows programs use, with their output going to a
// file the caller names. A child that outlives the wait for it keeps running;
// it is reaped in the background once it ends, so no zombies pile up.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line into arguments. The first (the program) runs to the
// next blank or tab, or, when it starts with a quote, to the next quote. For
// the rest: blanks and tabs separate arguments outside quotes; a quote opens
// or closes a quoted part and is dropped; 2n backslashes before a quote stand
// for n backslashes, 2n+1 for n backslashes and a literal quote; other
// backslashes stand for themselves; inside a quoted part, two quotes in a row
// give one literal quote and end the part.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

struct ProcessOptions {
  // File that receives the child's standard output, created or truncated;
  // empty: the child shares ours.
  std::string output_path;
  // Also send standard error to output_path.
  bool redirect_stderr = true;
  // A session of its own, standard input from /dev/null: a program that is
  // to run on without us (a service started by hand).
  bool detach = false;
  // A process group of its own, led by the child, so that the caller can
  // stop it together with every program it started (kill with -pid).
  bool own_group = false;
  // The child's working directory, when not empty and it can be entered.
  std::string work_dir{};
};

class ChildProcess {
 public:
  enum class State { kExited, kStillRunning, kFailed };
  struct WaitResult {
    State state = State::kFailed;
    // Exit code when kExited; a child ended by a signal gives 128 + signal.
    int exit_code = 0;
  };

  // Starts the program named by the first argument of the command line (a
  // name without '/' is looked up in PATH) with the program's environment.
  // nullopt when it cannot be started (errno tells why: ENOENT for a missing
  // program, or the error of opening the output file).
  static std::optional<ChildProcess> Start(std::string_view command_line,
                                           const ProcessOptions& options = {});

  // Waits up to timeout_ms (negative: without limit) for the child to end.
  // kStillRunning leaves it running. Once kExited has been reported, later
  // calls report the same.
  WaitResult Wait(int timeout_ms);

  pid_t pid() const { return pid_; }

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is left running and reaped in the background.
  ~ChildProcess();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void Abandon();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 where the kernel offers no process descriptors
  bool reaped_ = false;
  int exit_code_ = 0;
};

}  // namespace platform
