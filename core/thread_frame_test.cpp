#include "core/thread_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace gw {
namespace {

TEST(ThreadTable, ThirtyTwoThreadsNeverShareASlot) {
  ThreadTable table;
  constexpr int kThreads = 32;
  std::vector<uint32_t> claimed(kThreads), looked_up(kThreads);
  std::latch all_registered(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      claimed[i] = table.Register();
      // Every thread holds its slot until all have claimed one.
      all_registered.arrive_and_wait();
      looked_up[i] = table.Slot();
      table.Unregister();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(looked_up, claimed);
  std::set<uint32_t> distinct(claimed.begin(), claimed.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*distinct.begin(), 1u);
  EXPECT_EQ(*distinct.rbegin(), static_cast<uint32_t>(kThreads));  // the first free slots
}

TEST(ThreadTable, FullTableGivesSlotZero) {
  ThreadTable table;
  for (size_t i = 1; i <= kThreadTableSize; ++i) ASSERT_EQ(table.Register(), i);
  EXPECT_EQ(table.Register(), 0u);
  uint32_t other_slot = 99, other_lookup = 99;
  std::thread([&] {
    other_slot = table.Register();
    other_lookup = table.Slot();
  }).join();
  EXPECT_EQ(other_slot, 0u);
  EXPECT_EQ(other_lookup, 0u);
}

TEST(ThreadTable, FreedSlotIsReusedAndClearForgetsEveryone) {
  ThreadTable table;
  EXPECT_EQ(table.Slot(), 0u);
  EXPECT_EQ(table.Unregister(), 0u);  // nothing to free
  uint32_t first = 0, first_freed = 0;
  std::thread([&] {
    first = table.Register();
    first_freed = table.Unregister();
  }).join();
  ASSERT_EQ(first, 1u);
  EXPECT_EQ(first_freed, 1u);
  EXPECT_EQ(table.Register(), 1u);  // this thread now takes the freed slot
  EXPECT_EQ(table.Slot(), 1u);
  table.Clear();
  EXPECT_EQ(table.Slot(), 0u);
  std::thread([&] { first = table.Register(); }).join();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(table.Slot(), 0u);  // slot 1 belongs to the other thread now
}

TEST(ThreadFrame, CountsInRegistersAndUndoesBoth) {
  ThreadTable table;
  std::atomic<int32_t> running{0};
  constexpr int kThreads = 8;
  std::latch inside(kThreads + 1);
  std::latch leave(1);
  std::vector<uint32_t> slots(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ThreadFrame frame(table, running);
      slots[i] = frame.slot();
      inside.count_down();
      leave.wait();
    });
  }
  inside.arrive_and_wait();
  EXPECT_EQ(running.load(), kThreads);
  leave.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(std::set<uint32_t>(slots.begin(), slots.end()).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(table.Register(), 1u);  // every slot was given back
}

TEST(ThreadFrame, DefaultInstancesServeTheFreeFunctions) {
  const int32_t before = DefaultRunningThreadCount().load();
  {
    ThreadFrame frame;
    EXPECT_NE(frame.slot(), 0u);
    EXPECT_EQ(GetThreadSlot(), frame.slot());
    EXPECT_EQ(DefaultRunningThreadCount().load(), before + 1);
  }
  EXPECT_EQ(GetThreadSlot(), 0u);
  EXPECT_EQ(DefaultRunningThreadCount().load(), before);
  uint32_t slot = RegisterThreadSlot();
  EXPECT_EQ(GetThreadSlot(), slot);
  EXPECT_EQ(UnregisterThreadSlot(), slot);
}

}  // namespace
}  // namespace gw
