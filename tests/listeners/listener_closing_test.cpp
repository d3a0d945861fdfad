// The web ports of the gateway (gorvans) and the relay (plenko) after their
// answers, from the outside: every answered connection is closed gracefully
// (its end sent, what its client still sends read and dropped until the
// client closes too), and clients that do not close must not make that
// cost the listener its workers.
//   - 4,300 clients of 40 addresses, some 180 a second, each send a
//     request, read nothing and never close: a client of another address is
//     answered throughout, and a client that reads a 1 MB page at 20 KB a
//     second beside them gets all of it;
//   - a client whose request was refused for its size and that streams its
//     body on is read for a bounded amount and then held back until its
//     close, while one that sends a rest below the bound after its answer
//     gets the answer and its end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_server.h"
#include "core/password_scramble.h"
#include "core/socket_close.h"
#include "platform/os/socket.h"
#include "tests/listeners/listener_support.h"
#include "tests/support/gateway_process.h"

namespace {

using namespace listener_test;
using namespace std::chrono_literals;

constexpr int kWaitMs = 30000;
constexpr size_t kPageBytes = size_t{1} << 20;

// A page of each program's web port that needs no more than the request
// below, and a GET of it.
struct PageSite {
  ProgramKind program;
  const char* settings;  // the extra settings it needs
  const char* file;      // where the page lies in the program directory
  const char* path;
  const char* probe;  // what a client of another address asks
};

std::string PageRequest(const PageSite& site) {
  return std::string("GET ") + site.path + " HTTP/1.0\r\nAuthorization: Basic " +
         gw::EncodeBase64String("admin:S3cret") + "\r\n\r\n";
}

void PrintTo(const PageSite& site, std::ostream* os) {
  *os << site.program.program;
}

std::vector<PageSite> kSites() {
  static const std::string gateway_settings =
      "AdminUser=admin\r\nAdminPassword=" +
      gw::ScramblePassword(gw::kPasswordScrambleKey, "S3cret") + "\r\n";
  return {
      {kGateway, gateway_settings.c_str(), "WEBADMIN/BIG.HTM", "/ADMIN/BIG.HTM", "/"},
      {kRelay, "", "PLENKOSIGNUP/BIG.HTM", "/SIGNUP/BIG.HTM", "/SIGNUP"},
  };
}

// Clients of `addresses` addresses (127.0.2.1 onwards) that open `total`
// connections, per_second a second, each of which sends request at once and
// then neither reads nor closes while the crowd lives.
class StayingCrowd {
 public:
  StayingCrowd(uint16_t port, size_t total, size_t addresses, int per_second, std::string request)
      : port_(port),
        total_(total),
        addresses_(addresses),
        per_second_(per_second),
        request_(std::move(request)) {
    RaiseDescriptorLimit();
    thread_ = std::thread([this] { Run(); });
  }
  ~StayingCrowd() {
    stop_ = true;
    thread_.join();
  }
  size_t opened() const { return opened_; }
  bool done() const { return done_; }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total_ && !stop_; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1000000 / per_second_);
      const std::string from = "127.0.2." + std::to_string(1 + i % addresses_);
      std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port_, 5000, from);
      if (!s) continue;
      // Closed with a reset at the end: their ports are not held in TIME_WAIT.
      const linger reset{1, 0};
      setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      send(s->fd(), request_.data(), request_.size(), MSG_NOSIGNAL);
      held_.push_back(std::move(*s));
      ++opened_;
    }
    done_ = true;
  }
  const uint16_t port_;
  const size_t total_;
  const size_t addresses_;
  const int per_second_;
  const std::string request_;
  std::vector<platform::Socket> held_;
  std::atomic<size_t> opened_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a client from 127.0.0.3 that reads the answer to request at
// bytes_per_second got, and whether it ended in order (not with an error).
struct SlowRead {
  size_t bytes = 0;
  bool ended = false;
};

SlowRead ReadSlowly(uint16_t port, const std::string& request, size_t bytes_per_second) {
  SlowRead r;
  std::optional<platform::Socket> s = platform::ConnectTcp("127.0.0.1", port, kWaitMs, "127.0.0.3");
  if (!s || !platform::SendAll(s->fd(), request, kWaitMs)) return r;
  const size_t per_tenth = bytes_per_second / 10;
  std::vector<char> buf(per_tenth);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_until(next);
    next += 100ms;
    size_t this_tenth = 0;
    while (this_tenth < per_tenth) {
      const long n = platform::Receive(s->fd(), buf.data(), per_tenth - this_tenth, kWaitMs);
      if (n <= 0) {
        r.ended = n == 0;
        return r;
      }
      this_tenth += static_cast<size_t>(n);
      r.bytes += static_cast<size_t>(n);
    }
  }
}

class ClosingTest : public ProgramFixture, public ::testing::WithParamInterface<PageSite> {
 protected:
  void StartSite() {
    const PageSite& site = GetParam();
    WriteFile(dir_.file(site.file), std::string(kPageBytes, 'p'));
    Start(site.program, std::string("Debug=No\r\n") + site.settings);
  }
};

// 4,300 clients of 40 addresses, about 180 a second, each send a request,
// read nothing and never close. Their closes hold no worker: a client of
// another address is answered throughout (within curl's five seconds), and
// a client that reads the 1 MB page at 20 KB a second meanwhile gets all of
// it and an orderly end.
TEST_P(ClosingTest, ClientsThatStayAfterTheirAnswerLeaveTheListenerFree) {
  StartSite();
  const PageSite& site = GetParam();
  SlowRead slow;
  std::atomic<bool> slow_done{false};
  std::thread slow_reader([&] {
    slow = ReadSlowly(port_, PageRequest(site), 20 << 10);
    slow_done = true;
  });
  StayingCrowd crowd(port_, 4300, 40, 180, "GET /nothing HTTP/1.0\r\n\r\n");
  size_t asked = 0;
  std::vector<std::string> unanswered;
  double longest = 0;
  while (!crowd.done() || !slow_done) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = AskHttp(port_, "", "http", site.probe);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, seconds);
    ++asked;
    if (answer.rfind("HTTP/1.", 0) != 0) {
      unanswered.push_back(std::to_string(crowd.opened()) +
                           " clients: " + (answer.empty() ? "no answer" : answer));
    }
    std::this_thread::sleep_for(500ms);
  }
  slow_reader.join();
  std::printf(
      "%s: beside %zu staying clients, %zu asks of another address, the longest took "
      "%.2f s; the slow reader got %zu bytes\n",
      site.program.program, crowd.opened(), asked, longest, slow.bytes);
  EXPECT_GE(crowd.opened(), 4300u);
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " unanswered, the first at "
                                  << unanswered.front();
  EXPECT_GT(slow.bytes, kPageBytes);  // the page and its header
  EXPECT_TRUE(slow.ended);
}

// After its answer a client sends on: a rest below the bound is read and
// dropped, and the client gets its answer and its end; the body of a
// request refused for its size, streamed on without an end, is read for a
// bounded amount, then held back until the close of the refusal cuts it
// (before, it was read for as long as the close lasted: gigabytes).
TEST_P(ClosingTest, WhatAClientSendsAfterItsAnswerIsReadWithinABound) {
  StartSite();
  struct Rest {
    const char* name;
    const char* request;
    const char* answer;  // what the answer begins with
    size_t bytes;        // sent at most
    bool cut;            // the server cuts it off before
  };
  const Rest rests[] = {
      {"a rest below the bound", "GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.", gw::kMaxDrainBytes / 2,
       false},
      {"a refused body without an end",
       "POST /nothing HTTP/1.0\r\nContent-Length: 100000000000\r\n\r\n", "HTTP/1.1 413 ",
       size_t{1} << 30, true},
  };
  for (const Rest& rest : rests) {
    SCOPED_TRACE(rest.name);
    std::optional<platform::Socket> s =
        platform::ConnectTcp("127.0.0.1", port_, kWaitMs, "127.0.0.4");
    ASSERT_TRUE(s);
    ASSERT_TRUE(platform::SendAll(s->fd(), rest.request, kWaitMs));
    std::string answer;
    bool ended = false;
    std::thread reader([&] {
      char buf[4096];
      long n;
      while ((n = platform::Receive(s->fd(), buf, sizeof buf, kWaitMs)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
      }
      ended = n == 0;
    });
    const std::string chunk(64 << 10, 'r');
    size_t sent = 0;
    int error = 0;
    while (sent < rest.bytes) {
      if (!platform::SendAll(s->fd(), chunk.data(), std::min(chunk.size(), rest.bytes - sent),
                             kWaitMs)) {
        error = errno;
        break;
      }
      sent += std::min(chunk.size(), rest.bytes - sent);
    }
    if (!rest.cut) shutdown(s->fd(), SHUT_WR);  // its client is done: the server's close ends
    reader.join();
    std::printf("%s: %s: %zu bytes sent after the request, error %d\n", GetParam().program.program,
                rest.name, sent, error);
    EXPECT_EQ(answer.rfind(rest.answer, 0), 0u) << answer.substr(0, 200);
    if (rest.cut) {
      EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
      EXPECT_LT(sent, size_t{64} << 20);
    } else {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(sent, rest.bytes);
      EXPECT_TRUE(ended);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WebPorts, ClosingTest, ::testing::ValuesIn(kSites()),
                         [](const ::testing::TestParamInfo<PageSite>& info) {
                           return std::string(info.param.program.program);
                         });

}  // namespace
