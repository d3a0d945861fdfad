#include "platform/os/control_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {
namespace {

// Collects the events the signal thread delivers.
class EventSink {
 public:
  ControlHandler Handler() {
    return [this](ControlEvent e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // The next event, or nullopt when none came within the deadline.
  std::optional<ControlEvent> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !events_.empty(); })) {
      return std::nullopt;
    }
    ControlEvent e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ControlEvent> events_;
};

// Each test starts the signal thread before any other thread of its own.
TEST(ControlSignals, SignalsAtTheProcessBecomeControlEvents) {
  EventSink sink;
  ASSERT_TRUE(StartControlSignals(sink.Handler()));
  EXPECT_FALSE(StartControlSignals(sink.Handler())) << "already running";

  struct Case {
    int signal;
    ControlEvent event;
  } cases[] = {
      {SIGINT, ControlEvent::kCtrlC},
      {SIGQUIT, ControlEvent::kCtrlBreak},
      {SIGHUP, ControlEvent::kClose},
      {SIGTERM, ControlEvent::kShutdown},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    auto got = sink.Next();
    ASSERT_TRUE(got) << "no event for signal " << c.signal;
    EXPECT_EQ(*got, c.event) << "signal " << c.signal;
  }

  // A thread started afterwards has the signals blocked, so a signal sent to
  // the process can only reach the signal thread.
  int blocked = 0;
  std::thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) blocked += sigismember(&mask, s);
  }).join();
  EXPECT_EQ(blocked, 4);
  StopControlSignals();
}

TEST(ControlSignals, BrokenPipeIsAnErrorNotTheEnd) {
  EventSink sink;
  ASSERT_TRUE(StartControlSignals(sink.Handler()));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(write(fds[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
  StopControlSignals();
}

TEST(ControlSignals, RestartsAfterStopAndSignalsWaitWhileStopped) {
  EventSink first;
  ASSERT_TRUE(StartControlSignals(first.Handler()));
  StopControlSignals();
  StopControlSignals();  // a second stop does nothing

  // Stopped: the signal stays pending instead of ending the program, and the
  // next signal thread receives it.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EventSink second;
  ASSERT_TRUE(StartControlSignals(second.Handler()));
  auto got = second.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ControlEvent::kShutdown);
  StopControlSignals();
}

}  // namespace
}  // namespace platform
