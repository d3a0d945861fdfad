// The programs' listeners under hostile load, from the outside: the gateway
// (gorvans) and the relay (plenko) started in a program directory of their
// own and driven over 127.0.0.1 by raw sockets, curl and python's smtplib.
//   - at the descriptor limit (RLIMIT_NOFILE 64) with 200 connections the
//     listener stays near idle, logs once, and serves again once
//     descriptors are free;
//   - 2000 silent connections cost no thread each;
//   - a client that trickles its request is dropped at the request deadline;
//   - refused web log-ins are counted per client address;
//   - the relay's SMTP server holds at most SMTPMaxSessions sessions, the
//     others wait in the backlog until one ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Curl;
using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Where each program keeps its settings and debug log, and how it stops.
struct ProgramKind {
  const char* program;
  const char* ini;
  const char* section;
  const char* debug_log;
};

constexpr ProgramKind kGateway{"gorvans", "GORVAN.INI", "GORVAN", "SMSDEBUG.LOG"};
constexpr ProgramKind kRelay{"plenko", "PLENKO.INI", "PLENKO", "PLENKODEBUG.LOG"};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class ListenerProcessTest : public ::testing::TestWithParam<ProgramKind> {
 protected:
  void TearDown() override {
    testing_support::CloseAll(idle_);
    if (program_ && program_->Running()) {
      program_->Kill(SIGTERM);
      int code = 1;
      EXPECT_TRUE(program_->WaitExit(&code, 60s));
      EXPECT_EQ(code, 0);
    }
    if (HasFailure() && program_) {
      const std::string log = ReadFile(dir_.file(kind_.debug_log));
      std::printf("--- debug log (end)\n%s\n",
                  log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    }
  }

  // Starts the program with its web port and the extra settings.
  void Start(const ProgramKind& kind, const std::string& extra, unsigned long file_limit = 0) {
    kind_ = kind;
    port_ = FreePort();
    // The extra settings come first: of two equal keys the first counts.
    // The relay's mail listener goes on a free port rather than 25.
    WriteFile(dir_.file(kind.ini), std::string("[") + kind.section + "]\r\n" + extra +
                                       "Debug=Yes\r\nWebPort=" + std::to_string(port_) +
                                       "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    program_ = std::make_unique<ProgramProcess>(kind.program, dir_.path(), prefix_);
    if (file_limit != 0) program_->SetOpenFileLimit(file_limit);
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port_); })) << program_->Output();
  }

  // Every debug line goes to the error stream as well (the relay's shared
  // HTTP routines write there only): what the program printed.
  std::string DebugLog() const { return program_->Output(); }

  // curl's answer to a plain GET of the web port.
  std::string Get(const std::string& target, const std::string& options = "") const {
    return Curl(options + " 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
  }

  platform::TempDir dir_;
  std::string prefix_ = "gwlisten" + std::to_string(getpid()) + "_" +
                        std::to_string(reinterpret_cast<uintptr_t>(this)) + "_";
  ProgramKind kind_{};
  uint16_t port_ = 0;
  std::unique_ptr<ProgramProcess> program_;
  std::vector<int> idle_;
};

// With 64 descriptors and 200 connections the listener runs out of
// descriptors: it must not spin on the failing accept, it says so once, and
// once the connections go away it serves as before.
TEST_P(ListenerProcessTest, AtTheDescriptorLimitTheListenerWaitsAndServesAgain) {
  Start(GetParam(), "", 64);
  idle_ = testing_support::OpenSilentConnections(port_, 200);
  ASSERT_EQ(idle_.size(), 200u);
  const pid_t pid = program_->pid();
  ASSERT_TRUE(WaitFor([&] { return Count(DebugLog(), "from accept: no descriptor free") > 0; }))
      << program_->Output();

  // CPU time over three seconds: a spinning listener burns all of it.
  const double before = testing_support::ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(3s);
  const double used = testing_support::ProcessCpuSeconds(pid) - before;
  EXPECT_LT(used, 1.0) << "CPU seconds in 3 s at the descriptor limit";
  EXPECT_EQ(Count(DebugLog(), "from accept: no descriptor free"), 1u);

  // Descriptors free again: requests are served.
  testing_support::CloseAll(idle_);
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    answer = Get("/");
    return answer.rfind("HTTP/1.", 0) == 0;
  })) << answer;
  EXPECT_GE(Count(DebugLog(), "Accepting connections again"), 1u);
}

// 2000 connections that send nothing wait without a thread each.
TEST_P(ListenerProcessTest, SilentConnectionsDoNotMakeThreads) {
  Start(GetParam(), "WebMaxConnections=2500\r\nWebMaxConnectionsPerAddress=2500\r\n", 4096);
  const pid_t pid = program_->pid();
  const size_t threads_before = testing_support::ProcessThreads(pid);
  const size_t sockets_before = testing_support::ProcessSockets(pid);
  // In batches that fit the listen backlog, each accepted and held before
  // the next comes.
  for (size_t batch = 0; batch < 40; ++batch) {
    std::vector<int> more = testing_support::OpenSilentConnections(port_, 50);
    ASSERT_EQ(more.size(), 50u);
    idle_.insert(idle_.end(), more.begin(), more.end());
    ASSERT_TRUE(WaitFor([&] {
      return testing_support::ProcessSockets(pid) >= sockets_before + idle_.size();
    })) << testing_support::ProcessSockets(pid)
        << " sockets with " << idle_.size() << " connections";
  }
  const size_t threads = testing_support::ProcessThreads(pid);
  EXPECT_LT(threads, threads_before + 16) << threads_before << " threads before";

  // They are live: one of them gets its answer.
  const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(idle_[1000], request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  ASSERT_TRUE(WaitFor([&] {
    char buf[512];
    const ssize_t n = recv(idle_[1000], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    return n == 0;
  })) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
  EXPECT_LT(testing_support::ProcessThreads(pid), threads_before + 16);
}

// A client that sends its request a byte at a time, never pausing long
// enough for the idle rule, is dropped once the request deadline passes.
TEST_P(ListenerProcessTest, TricklingClientIsDroppedAtTheDeadline) {
  Start(GetParam(), "WebRequestDeadline=2\r\n");
  std::vector<int> fds = testing_support::OpenSilentConnections(port_, 1);
  ASSERT_EQ(fds.size(), 1u);
  const int fd = fds[0];
  ASSERT_TRUE(WaitFor([&] { return send(fd, "G", 1, MSG_NOSIGNAL) == 1; }));
  const std::string rest = "ET / HTTP/1.0\r\nX-Slow: " + std::string(200, 'x') + "\r\n\r\n";
  size_t sent = 0;
  bool dropped = false;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!dropped && sent < rest.size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    char b;
    const ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) dropped = true;
    if (!dropped && send(fd, rest.data() + sent, 1, MSG_NOSIGNAL) != 1) dropped = true;
    ++sent;
  }
  close(fd);
  EXPECT_TRUE(dropped) << "the whole request went through in " << sent << " bytes";
  EXPECT_LT(sent, rest.size());
  EXPECT_TRUE(WaitFor([&] { return Count(DebugLog(), "Request not complete within 2 seconds"); }));
  // Others are served as ever.
  EXPECT_EQ(Get("/").rfind("HTTP/1.", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ListenerProcessTest, ::testing::Values(kGateway, kRelay),
                         [](const ::testing::TestParamInfo<ProgramKind>& info) {
                           return std::string(info.param.program);
                         });

using GatewayLoginTest = ListenerProcessTest;

// One address guesses at bob's password between good log-ins of its own
// account: its delay keeps growing. While three more of its guesses wait
// for their answers, another address's first mistyped log-in waits only one
// second, although the gateway has a single worker: answers put off hold
// none.
TEST_F(GatewayLoginTest, RefusedLoginsCountPerClientAddress) {
  ASSERT_TRUE(testing_support::AddGatewayAccount(dir_.path(), "acme", "secret"));
  Start(kGateway, "WebAuth=Yes\r\nWebThreadCount=1\r\n");
  EXPECT_EQ(Get("/?User=bob&Password=guess1").rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_EQ(Get("/?Phone=1&Text=x&User=acme&Password=secret").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(Get("/?User=bob&Password=guess2").rfind("HTTP/1.0 401", 0), 0u);

  std::vector<std::future<std::string>> guesses;
  for (int i = 3; i <= 5; ++i) {
    guesses.push_back(std::async(std::launch::async, [this, i] {
      return Get("/?User=bob&Password=guess" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return Count(DebugLog(), "Refused log-in 5 in a row") == 1; }));
  EXPECT_EQ(Get("/?User=acme&Password=typo", "--interface 127.0.0.2").rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_EQ(guesses.back().wait_for(0s), std::future_status::timeout)
      << "the guesses were answered before the other address";
  for (auto& g : guesses) EXPECT_EQ(g.get().rfind("HTTP/1.0 401", 0), 0u);

  const std::string log = DebugLog();
  EXPECT_EQ(Count(log, "Refused log-in 1 in a row from 127.0.0.1, answered after 1 seconds"), 1u);
  EXPECT_EQ(Count(log, "Refused log-in 2 in a row from 127.0.0.1, answered after 2 seconds"), 1u);
  EXPECT_EQ(Count(log, "Refused log-in 5 in a row from 127.0.0.1, answered after 5 seconds"), 1u);
  EXPECT_EQ(Count(log, "Refused log-in 1 in a row from 127.0.0.2, answered after 1 seconds"), 1u)
      << log;
}

// The relay's SMTP server with room for two sessions: a third client waits
// in the backlog, unanswered, until one of the two ends.
TEST_F(ListenerProcessTest, SmtpSessionsAreBounded) {
  const uint16_t smtp = FreePort();
  Start(kRelay, "SMTPMaxSessions=2\r\nSMTPPort=" + std::to_string(smtp) + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return PortOpen(smtp); })) << program_->Output();
  // PortOpen's own probe connections have come and gone.
  ASSERT_TRUE(WaitFor([&] { return testing_support::ListenBacklog(smtp) == 0; }));

  std::vector<int> clients = testing_support::OpenSilentConnections(smtp, 3);
  ASSERT_EQ(clients.size(), 3u);
  auto greeting = [](int fd) {
    std::string got;
    WaitFor([&] {
      char buf[256];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.find("\r\n") != std::string::npos || n == 0;
    });
    return got;
  };
  EXPECT_EQ(greeting(clients[0]).rfind("220", 0), 0u);
  EXPECT_EQ(greeting(clients[1]).rfind("220", 0), 0u);
  EXPECT_TRUE(WaitFor([&] { return testing_support::ListenBacklog(smtp) == 1; }));
  const std::string quit = "QUIT\r\n";
  ASSERT_EQ(send(clients[0], quit.data(), quit.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(quit.size()));
  EXPECT_EQ(greeting(clients[2]).rfind("220", 0), 0u);
  testing_support::CloseAll(clients);
}

}  // namespace
