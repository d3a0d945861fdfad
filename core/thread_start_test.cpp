#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/thread_frame.h"

namespace gw {
namespace {

// Records the running-thread count at its destruction.
struct Held {
  explicit Held(std::atomic<int32_t>& seen) : seen(seen) {}
  ~Held() { seen.store(DefaultRunningThreadCount().load()); }
  std::atomic<int32_t>& seen;
};

// A program waits for the running-thread count to reach zero and then frees
// its globals and ends: what a thread's body holds (a listener, a lock file)
// must be gone by then, so it is destroyed while the thread still counts.
TEST(StartGatewayThread, WhatTheBodyHoldsIsDestroyedBeforeTheThreadIsCountedOut) {
  std::atomic<int32_t>& running = DefaultRunningThreadCount();
  const int32_t before = running.load();
  std::atomic<int32_t> seen{-1};
  // The body's copy is the only one.
  ASSERT_TRUE(StartGatewayThread([held = std::make_shared<Held>(seen)] {}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((running.load() != before || seen.load() == -1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(running.load(), before);
  EXPECT_EQ(seen.load(), before + 1);
}

}  // namespace
}  // namespace gw
