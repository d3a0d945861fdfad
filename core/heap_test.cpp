#include "core/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace gw {
namespace {

bool AllBytes(const void* p, size_t n, unsigned char value) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

TEST(GatewayHeap, ZeroLengthGivesSixtyFourZeroBytes) {
  const int64_t before = GatewayLiveBlockCount();
  void* block = GatewayAlloc(0);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllBytes(block, kHeapSpareBytes, 0));
  std::memset(block, 0x5A, kHeapSpareBytes);  // all 64 are usable (sanitizer builds check)
  EXPECT_EQ(GatewayLiveBlockCount(), before + 1);
  EXPECT_NE(GatewayFree(block), 0);
  EXPECT_EQ(GatewayLiveBlockCount(), before);
}

TEST(GatewayHeap, ReallocKeepsContentAndZeroFillsTheAddedPart) {
  auto* block = static_cast<unsigned char*>(GatewayAlloc(10));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 10 + kHeapSpareBytes);
  auto* grown = static_cast<unsigned char*>(GatewayRealloc(block, 1000));
  ASSERT_NE(grown, nullptr);
  EXPECT_TRUE(AllBytes(grown, 10 + kHeapSpareBytes, 0xAB));
  EXPECT_TRUE(AllBytes(grown + 10 + kHeapSpareBytes, 1000 - 10, 0));
  auto* shrunk = static_cast<unsigned char*>(GatewayRealloc(grown, 5));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(AllBytes(shrunk, 5 + kHeapSpareBytes, 0xAB));
  EXPECT_NE(GatewayFree(shrunk), 0);
}

TEST(GatewayHeap, FailuresReturnNullAndKeepTheOldBlock) {
  const int64_t before = GatewayLiveBlockCount();
  EXPECT_EQ(GatewayAlloc(SIZE_MAX), nullptr);
  EXPECT_EQ(GatewayAlloc(SIZE_MAX - kHeapSpareBytes), nullptr);
  EXPECT_EQ(GatewayRealloc(nullptr, 10), nullptr);
  EXPECT_EQ(GatewayFree(nullptr), 0);
  void* block = GatewayAlloc(4);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  EXPECT_EQ(GatewayRealloc(block, SIZE_MAX - 8), nullptr);
  EXPECT_STREQ(static_cast<char*>(block), "abc");
  GatewayFree(block);
  EXPECT_EQ(GatewayLiveBlockCount(), before);
}

TEST(GatewayHeap, LiveCountStaysRightUnderManyThreads) {
  const int64_t before = GatewayLiveBlockCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        void* b = GatewayAlloc(static_cast<size_t>(i));
        b = GatewayRealloc(b, static_cast<size_t>(i) * 2 + 1);
        GatewayFree(b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(GatewayLiveBlockCount(), before);
}

}  // namespace
}  // namespace gw
