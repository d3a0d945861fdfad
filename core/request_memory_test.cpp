#include "core/request_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/connection_server.h"

namespace gw {
namespace {

// What a client brought: turns that ended at ms with bytes held; judged at
// at_ms, whether it brings less than the floor lately.
struct RateCase {
  const char* name;
  std::vector<std::pair<int64_t, size_t>> turns;
  int64_t at_ms;
  bool below_floor;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

class RecentRateTest : public ::testing::TestWithParam<RateCase> {};

// A request's rate is what its client brought over its last window: bytes
// sent early do not stand for a client that brings next to nothing now.
TEST_P(RecentRateTest, BytesSentEarlyDoNotStandForWhatComesNow) {
  const RateCase& c = GetParam();
  RecentRate rate;
  rate.Begin(0);
  size_t held = 0;
  for (const auto& [ms, bytes] : c.turns) {
    rate.Saw(ms, bytes);
    held = bytes;
  }
  EXPECT_EQ(rate.PerSecond(c.at_ms, held) < kFloorBytesPerSecond, c.below_floor)
      << rate.PerSecond(c.at_ms, held);
}

// A client that sends its first bytes, then per_second bytes each second
// from from_ms to to_ms.
std::vector<std::pair<int64_t, size_t>> Trickle(size_t first, int64_t from_ms, int64_t to_ms,
                                                size_t per_second = 300) {
  std::vector<std::pair<int64_t, size_t>> turns{{0, first}};
  for (int64_t ms = from_ms; ms <= to_ms; ms += 1000) {
    turns.emplace_back(ms, turns.back().second + per_second);
  }
  return turns;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RecentRateTest,
    ::testing::Values(
        // Younger than a window: what it brought since it began.
        RateCase{"YoungWithAGoodStart", {{0, 64 << 10}}, 1500, false},
        RateCase{"YoungWithOneByte", {{0, 1}}, 1500, true},
        // 64 KB at once, then nothing: below once a window has passed.
        RateCase{"StoppedAfterAGoodStart", {{0, 64 << 10}}, kRateWindowMs, true},
        // 64 KB at once, then 100 bytes a second: below within two windows,
        // however long the average since its start stays above.
        RateCase{"TricklesBelowAfterAGoodStart", Trickle(64 << 10, 1000, 4000, 100), 4500, true},
        // 300 bytes a second after 64 KB, and after a pause.
        RateCase{"TricklesAboveAfterAGoodStart", Trickle(64 << 10, 1000, 9000), 9500, false},
        RateCase{"TricklesAboveAfterAPause", Trickle(64 << 10, 30000, 34000), 34500, false}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// The time a request was not read for memory does not count to its rate.
TEST(RecentRateTest, TheTimeHeldBackDoesNotCount) {
  RecentRate rate;
  rate.Begin(0);
  rate.Saw(0, 1000);
  rate.Saw(1000, 2000);
  // Held back from 1000 to 61000, then read at once.
  rate.Skip(60000);
  rate.Saw(61000, 3000);
  EXPECT_GE(rate.PerSecond(61500, 3000), 1000.0);
  EXPECT_EQ(rate.PerSecond(61000 + kRateWindowMs, 3000), 0.0);
}

// Memory that reservations gave back is lent only while the requests let in
// could each still be read to its end in turn.
TEST(RequestMemoryTest, WhatReservationsGaveBackIsLentOnlyWhileTheyCanEndInTurn) {
  RequestMemory memory(100);
  RequestMemory::Reservation a, b, c;
  ASSERT_TRUE(memory.Reserve(0, 40, &a));
  ASSERT_TRUE(memory.Reserve(0, 45, &b));
  // Both give back what their clients do not bring soon: a may still take
  // 35, b 40.
  memory.Recount(&a, 40, 5, 40);
  memory.Recount(&b, 45, 5, 45);
  EXPECT_EQ(memory.held(), 10u);
  // A request without a reservation may take what leaves them an order to
  // end in: a's rest, then b's once a has given back its own.
  EXPECT_FALSE(memory.MayTake(60));
  EXPECT_TRUE(memory.MayTake(55));
  memory.Change(0, 55);
  // b may not take 5 more (neither could end then), a may take all it
  // needs, b all once a has ended.
  EXPECT_FALSE(memory.Grow(&b, 5, 10, 45));
  EXPECT_TRUE(memory.Grow(&a, 5, 40, 40));
  EXPECT_FALSE(memory.Grow(&b, 5, 6, 45));
  memory.EndReservation(a, 40, 0);
  EXPECT_TRUE(memory.Grow(&b, 5, 45, 45));
  // A reservation of a request's whole size is taken whenever it fits: it
  // may end first.
  memory.Recount(&b, 45, 5, 45);
  EXPECT_FALSE(memory.MayTake(10));
  EXPECT_TRUE(memory.Reserve(0, 40, &c));
  memory.EndReservation(c, 40, 0);
  memory.EndReservation(b, 5, 0);
  memory.Change(55, 0);
  EXPECT_EQ(memory.held(), 0u);
  EXPECT_EQ(memory.reservations(), 0u);
}

// Turns that take memory on many threads at once, beside reservations that
// come and go, never hold together more than the bound: each turn's look and
// take are one step.
TEST(RequestMemoryTest, TurnsTakenAtOnceNeverPassTheBound) {
  constexpr size_t kBound = 100;
  RequestMemory memory(kBound);
  std::atomic<size_t> most{0};
  const auto saw = [&] {
    size_t held = memory.held();
    size_t before = most.load();
    while (held > before && !most.compare_exchange_weak(before, held)) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 2 == 0) {
          if (!memory.Take(40)) continue;
          saw();
          memory.Change(40, 0);
        } else {
          RequestMemory::Reservation r;
          if (!memory.Reserve(0, 30, &r)) continue;
          saw();
          memory.EndReservation(r, 30, 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), kBound);
  EXPECT_EQ(memory.held(), 0u);
  EXPECT_EQ(memory.reservations(), 0u);
}

// A server that ends removes its wake-up while other threads give bytes
// back: once RemoveListener has returned, the wake-up is never called (its
// server, and its descriptor, are gone then).
TEST(RequestMemoryTest, AListenerIsNotCalledOnceRemoved) {
  RequestMemory memory(100);
  constexpr int kListeners = 3000;
  std::vector<std::atomic<bool>> removed(kListeners);
  std::atomic<int> called_after{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> freeing;
  for (int t = 0; t < 3; ++t) {
    freeing.emplace_back([&] {
      while (!done.load()) {
        memory.Change(0, 1);
        memory.Change(1, 0);
      }
    });
  }
  for (int i = 0; i < kListeners; ++i) {
    const int id = memory.AddListener([&, i] {
      if (removed[static_cast<size_t>(i)].load()) ++called_after;
    });
    std::this_thread::yield();
    memory.RemoveListener(id);
    removed[static_cast<size_t>(i)] = true;
  }
  done = true;
  for (std::thread& t : freeing) t.join();
  EXPECT_EQ(called_after.load(), 0);
}

// ---- A model of a server reading posts under the rule ----

// A post: its announced size (Content-Length, the head included), the bytes
// its client sends at once at start_ms, and its rate after them (bytes a
// second; kLineSpeed: all at once); the listener it goes to (two share the
// process's memory).
struct Post {
  size_t size;
  size_t first;
  double per_second;
  int64_t start_ms;
  int listener = 0;
};

constexpr double kLineSpeed = 1e12;
constexpr size_t kMB = size_t{1} << 20;
// What a connection's first turn reads, whatever memory holds.
constexpr size_t kTurn = RequestReader::kReadStepBytes + 4096;

// What became of the posts: when each was whole (-1: not by the end), how
// many were told there is no room, and the most the account held.
struct Outcome {
  std::vector<int64_t> done_ms;
  int told = 0;
  size_t most_held = 0;
};

// Two servers read the posts within a bound of bound bytes in steps of
// 10 ms until end_ms, as the connection server does: a connection's first
// bytes are read at once; then, whenever its client has sent more and the
// rule lets it, turns of a step's bytes (up to 20 a step); it is held back
// when the rule does not, and read again as the rule resumes it; a whole
// request's bytes are freed. Its requests are web requests (a hold limit
// counted beside others).
Outcome Serve(const std::vector<Post>& posts, size_t bound, int64_t end_ms) {
  constexpr int64_t kStepMs = 10;
  RequestMemory memory(bound);
  MemoryRule first(memory), second(memory);
  MemoryRule* const rules[] = {&first, &second};
  struct Connection {
    MemoryHold h;
    size_t read = 0;
    bool begun = false;
    bool over = false;
  };
  std::vector<Connection> connections(posts.size());
  Outcome out;
  out.done_ms.assign(posts.size(), -1);
  const auto turn_ended = [&](size_t i, int64_t now) {
    Connection& c = connections[i];
    ServeStep step =
        ServeStep::WaitForRest(now + 300000, c.read, posts[i].size,
                               std::min(kTurn, posts[i].size - std::min(c.read, posts[i].size)));
    step.hold_limit = std::chrono::seconds(kWebHoldSeconds);
    step.hold_while_alone = true;
    rules[posts[i].listener]->TurnEnded(c.h, step, true, c.begun, now);
    c.begun = true;
  };
  for (int64_t now = 0; now <= end_ms; now += kStepMs) {
    // Each step begins with another connection, so that none is first for
    // good.
    for (size_t k = 0; k < connections.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(now / kStepMs)) % connections.size();
      Connection& c = connections[i];
      const Post& p = posts[i];
      MemoryRule& rule = *rules[p.listener];
      if (c.over || now < p.start_ms || c.h.held_back) continue;
      const double came = static_cast<double>(p.first) +
                          p.per_second * static_cast<double>(now - p.start_ms) / 1000.0;
      const size_t sent = came >= static_cast<double>(p.size) ? p.size : static_cast<size_t>(came);
      for (int turns = 0; turns < 20 && sent > c.read; ++turns) {
        if (c.begun && !rule.StartsReading(c.h, true, now)) {
          rule.HoldBack(c.h, now);
          break;
        }
        c.read += std::min(sent - c.read, kTurn);
        turn_ended(i, now);
        if (c.read == p.size) {
          rule.Count(c.h, 0);
          c.over = true;
          out.done_ms[i] = now;
          break;
        }
        if (!rule.MayRead(c.h, true, now)) {
          rule.HoldBack(c.h, now);
          break;
        }
      }
    }
    for (MemoryRule* rule : rules) {
      rule->TakeBackUnused(now, [](MemoryHold&) { return true; });
      for (MemoryHold* h : rule->PastHoldLimit(now, 0)) {
        for (Connection& c : connections) {
          if (&c.h != h) continue;
          rule->Count(c.h, 0);
          c.over = true;
          ++out.told;
        }
      }
      rule->ResumeHeldBack(now, [](MemoryHold&, int64_t) {});
    }
    out.most_held = std::max(out.most_held, memory.held());
  }
  return out;
}

std::vector<Post> Crowd(int n, Post p) {
  return std::vector<Post>(static_cast<size_t>(n), p);
}

// Uploads of others from start_ms: 1 MB and 12 MB at line speed, 512 KB at
// 50 KB a second.
std::vector<Post> Uploads(int64_t start_ms, int listener = 0) {
  return {{kMB, kMB, kLineSpeed, start_ms, listener},
          {12 * kMB, 12 * kMB, kLineSpeed, start_ms, listener},
          {512 << 10, 0, 50 << 10, start_ms, listener}};
}

// A crowd of one address that announces 16 MB a post and stops after 64 KB,
// or trickles just above the floor, holds what it really holds while others
// wait: uploads of others that come while it holds are whole as soon as
// they are alone, and the crowd is neither cut nor told.
TEST(MemoryRuleModelTest, ACrowdThatAnnouncesMuchAndBringsLittleHoldsOthersUpNoLonger) {
  constexpr size_t kBound = 256 * kMB;
  const Outcome alone = Serve(Uploads(0), kBound, 20000);
  // The crowd on one listener, the uploads on the same or on another: the
  // crowd gives back what it does not use whichever listener others wait
  // on, also when it fits the bound itself (sixteen stalled posts) and none
  // waits on its own listener.
  for (const auto& [name, crowd, listener] :
       {std::tuple{"stalled", Crowd(20, {16 * kMB, 64 << 10, 0, 0}), 0},
        std::tuple{"trickling at 350 B/s", Crowd(16, {16 * kMB, 1024, 350, 0}), 0},
        std::tuple{"stalled, others on another listener", Crowd(20, {16 * kMB, 64 << 10, 0, 0}), 1},
        std::tuple{"sixteen stalled, others on another listener",
                   Crowd(16, {16 * kMB, 64 << 10, 0, 0}), 1},
        std::tuple{"trickling at 350 B/s, others on another listener",
                   Crowd(16, {16 * kMB, 1024, 350, 0}), 1}}) {
    SCOPED_TRACE(name);
    std::vector<Post> posts = crowd;
    const int64_t start = 10000;
    for (const Post& p : Uploads(start, listener)) posts.push_back(p);
    const Outcome beside = Serve(posts, kBound, 60000);
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = crowd.size() + i;
      ASSERT_GE(beside.done_ms[at], 0) << "upload " << i;
      EXPECT_LE(beside.done_ms[at] - start, alone.done_ms[i] + 500) << "upload " << i;
    }
    for (size_t i = 0; i < crowd.size(); ++i) EXPECT_EQ(beside.done_ms[i], -1);
    EXPECT_EQ(beside.told, 0);
    EXPECT_LE(beside.most_held, kBound + posts.size() * kTurn);
  }
}

// Posts beyond the bound together (64 of 15 MB, four times the bound) are
// all read to their ends, none told, within the bound: at line speed, as
// phones at 1 MB a second, and as phones beside a crowd that trickles. What
// reservations give back while others wait never leaves those let in
// waiting on each other.
TEST(MemoryRuleModelTest, PostsBeyondTheBoundAreAllReadToTheirEnds) {
  constexpr size_t kBound = 256 * kMB;
  const Post line{15 * kMB, 64 << 10, kLineSpeed, 0};
  const Post phone{15 * kMB, 64 << 10, double(kMB), 0};
  const Post slow_phone{15 * kMB, 64 << 10, 300 << 10, 0};
  std::vector<Post> beside_crowd = Crowd(16, {16 * kMB, 1024, 350, 0});
  for (const Post& p : Crowd(48, phone)) beside_crowd.push_back(p);
  for (const auto& [name, posts, from] :
       {std::tuple{"at line speed", Crowd(64, line), size_t{0}},
        std::tuple{"at 1 MB/s", Crowd(64, phone), size_t{0}},
        std::tuple{"at 300 KB/s", Crowd(64, slow_phone), size_t{0}},
        std::tuple{"at 1 MB/s beside a trickling crowd", beside_crowd, size_t{16}}}) {
    SCOPED_TRACE(name);
    const Outcome out = Serve(posts, kBound, 280000);
    for (size_t i = from; i < posts.size(); ++i) EXPECT_GE(out.done_ms[i], 0) << "post " << i;
    EXPECT_EQ(out.told, 0);
    EXPECT_LE(out.most_held, kBound + posts.size() * kTurn);
  }
}

}  // namespace
}  // namespace gw
