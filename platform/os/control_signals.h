// Console control events on Linux: a thread of its own receives SIGINT,
// SIGQUIT, SIGHUP and SIGTERM and hands each to the program's handler as the
// control event it stands for. SIGPIPE is ignored, so that a write to a closed
// connection fails with EPIPE instead of ending the program.
#pragma once

#include <functional>

namespace platform {

// The control events, numbered as the console reports them.
enum class ControlEvent : int {
  kCtrlC = 0,      // SIGINT
  kCtrlBreak = 1,  // SIGQUIT
  kClose = 2,      // SIGHUP
  kLogoff = 5,     // no signal stands for it; for handlers that tell it apart
  kShutdown = 6,   // SIGTERM
};

using ControlHandler = std::function<void(ControlEvent)>;

// Blocks the four signals in the calling thread (threads started afterwards
// inherit that), ignores SIGPIPE and starts the signal thread, which calls
// handler for every signal that arrives. Call it before any other thread is
// started: a thread that already runs keeps the signals unblocked, and a
// signal it receives is not turned into an event. False when it runs already
// or cannot be started (errno tells why).
bool StartControlSignals(ControlHandler handler);

// Stops the signal thread and waits for it (does nothing when called from the
// handler, which runs on that thread). The signals stay blocked, so one
// that arrives afterwards stays pending instead of ending the program.
void StopControlSignals();

// Hands the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) to
// handler, on an alternate stack for the calling thread (a stack overflow
// still reaches it there). The handler runs in signal context: it may use
// async-signal-safe calls only and should end the process. The disposition is
// reset to the default when the handler runs, so a fault inside it ends the
// process the ordinary way. False when a signal could not be set.
// It also readies WriteBacktrace for use in the handler.
bool InstallCrashSignalHandler(void (*handler)(int signal));

// Writes the calling thread's stack to fd, a frame a line (the program or
// library, the offset in it and the address: what a developer resolves to
// source lines). Allocates nothing once InstallCrashSignalHandler has run
// (which loads the unwinder beforehand); the walk still takes the dynamic
// loader's lock, so a handler calls it last.
void WriteBacktrace(int fd);

// A fault handler's bound: once seconds have passed, the process ends with
// exit_code (_exit), whatever the calling thread is doing then, so that a
// step that waits on a lock the faulting thread or another one holds (the
// dynamic loader's, in WriteBacktrace) cannot hang it. It takes SIGALRM
// (which no thread of the programs blocks). Async-signal-safe.
void EndProcessAfter(unsigned seconds, int exit_code);

// The short name of a fault signal ("SIGSEGV"); "signal" for any other.
const char* FaultSignalName(int signal);

}  // namespace platform
