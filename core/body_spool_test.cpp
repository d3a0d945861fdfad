#include "core/body_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

class BodySpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBodySpoolPlace(dir_.path(), "gorvans"); }
  platform::TempDir dir_;
};

// A body keeps its first bytes in memory and the rest on disk, counted in
// the bound while it lives; it reads back as it came, and its end (or a
// clear) gives its disk back.
TEST_F(BodySpoolTest, WhatGoesBeyondMemoryIsOnDiskUntilTheBodyEnds) {
  BodyDisk disk(1 << 20);
  std::string sent;
  {
    BodySpool body(disk, 1000);
    for (int i = 0; i < 50; ++i) {
      const std::string piece(100 + i, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(body.Append(piece));
      sent += piece;
    }
    EXPECT_EQ(body.head(), sent.substr(0, 1000));
    EXPECT_TRUE(body.on_disk());
    EXPECT_EQ(disk.held(), sent.size() - 1000);
    std::string back;
    ASSERT_TRUE(body.ReadAll(back));
    EXPECT_EQ(back, sent);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
  EXPECT_EQ(disk.held(), 0u);
}

// A body that would pass the bound keeps nothing more, and gives back what
// it held; a body beside it within what is left is kept.
TEST_F(BodySpoolTest, ABodyPastTheBoundKeepsNothingMore) {
  BodyDisk disk(10000);
  BodySpool first(disk, 100);
  BodySpool second(disk, 100);
  ASSERT_TRUE(first.Append(std::string(6100, 'a')));
  EXPECT_EQ(disk.held(), 6000u);
  EXPECT_FALSE(second.Append(std::string(5000, 'b')));
  EXPECT_TRUE(second.no_room());
  EXPECT_FALSE(second.Append("c"));
  EXPECT_EQ(disk.held(), 6000u);
  BodySpool third(disk, 100);
  EXPECT_TRUE(third.Append(std::string(4100, 'c')));
  EXPECT_EQ(disk.held(), 10000u);
}

// A start removes this program's leftovers (files named with its prefix),
// never another program's or anything else in the directory.
TEST_F(BodySpoolTest, LeftoversOfThisProgramAloneAreRemovedAtStart) {
  const std::vector<std::string> own = {"gorvans-12-0.body", "gorvans-99-7.body"};
  const std::vector<std::string> others = {"plenko-12-0.body", "OTA1.TMP", "gorvans.TMP"};
  for (const auto& names : {own, others}) {
    for (const std::string& name : names) {
      std::FILE* f = std::fopen((dir_.path() + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  RemoveBodySpoolLeftovers();
  for (const std::string& name : own) EXPECT_FALSE(std::filesystem::exists(dir_.file(name)));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(dir_.file(name)));
}

// Finished bodies take their turn at the gate first come first: one that
// does not fit waits for room, and a smaller one behind it waits behind it;
// one larger than the bound goes when it is alone.
TEST(BodyGateTest, FinishedBodiesWaitTheirTurnFirstComeFirst) {
  BodyGate gate(100);
  BodyGate::Ticket first = gate.Enter(70);
  std::atomic<int> order{0};
  std::atomic<int> large_at{0};
  std::atomic<int> small_at{0};
  std::thread large([&] {
    BodyGate::Ticket t = gate.Enter(150);
    large_at = ++order;
  });
  // The large one is in line before the small one comes.
  while (gate.waiting() != 1) std::this_thread::yield();
  std::thread small([&] {
    BodyGate::Ticket t = gate.Enter(10);
    small_at = ++order;
  });
  while (gate.waiting() != 2) std::this_thread::yield();
  EXPECT_EQ(order.load(), 0);  // 10 would fit, but waits its turn
  first.Release();
  large.join();
  small.join();
  EXPECT_EQ(large_at.load(), 1);
  EXPECT_EQ(small_at.load(), 2);
  EXPECT_EQ(gate.held(), 0u);
}

// A caller that waits for its turn without a thread keeps its place in
// line: bodies that come after it, on threads or without, wait behind it
// though they would fit; it is told once its turn has come, and finds its
// bytes let through. A place given up lets those behind it go.
TEST(BodyGateTest, APlaceInLineKeepsItsTurnWithoutAThread) {
  BodyGate gate(100);
  BodyGate::Ticket first = gate.Enter(70);
  std::atomic<int> woken{0};
  BodyGate::Place place;
  BodyGate::Ticket mine;
  EXPECT_FALSE(gate.TryEnter(
      50, place, [&] { ++woken; }, mine));
  EXPECT_TRUE(place.queued());
  // One of 10 would fit, but comes after it.
  BodyGate::Place later;
  BodyGate::Ticket later_ticket;
  EXPECT_FALSE(gate.TryEnter(
      10, later, [] {}, later_ticket));
  std::atomic<bool> entered{false};
  std::thread on_thread([&] {
    BodyGate::Ticket t = gate.Enter(10);
    entered = true;
  });
  while (gate.waiting() != 3) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0);
  first.Release();
  // Its turn came: 50 let through for it, and the 10 behind it as well.
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(gate.TryEnter(
      50, place, [&] { ++woken; }, mine));
  EXPECT_EQ(mine.bytes(), 50u);
  EXPECT_FALSE(place.queued());
  on_thread.join();
  EXPECT_TRUE(entered.load());
  // A turn that came and was never taken is given back with its place.
  later.Leave();
  EXPECT_EQ(gate.held(), 50u);

  // A place given up before its turn lets the one behind it go.
  BodyGate::Ticket big = gate.Enter(40);
  BodyGate::Place gives_up;
  BodyGate::Ticket unused;
  EXPECT_FALSE(gate.TryEnter(
      60, gives_up, [] {}, unused));
  std::atomic<int> behind_woken{0};
  BodyGate::Place behind;
  BodyGate::Ticket behind_ticket;
  EXPECT_FALSE(gate.TryEnter(
      5, behind, [&] { ++behind_woken; }, behind_ticket));
  gives_up.Leave();
  EXPECT_EQ(behind_woken.load(), 1);
  EXPECT_TRUE(gate.TryEnter(
      5, behind, [] {}, behind_ticket));
  EXPECT_EQ(gate.waiting(), 0u);
  mine.Release();
  big.Release();
  behind_ticket.Release();
  EXPECT_EQ(gate.held(), 0u);
}

TEST(BodyGateTest, ABodySteppedAsideLetsOthersThroughWithinItsOwnBound) {
  BodyGate gate(100, 50);
  BodyGate::Ticket waiting = gate.Enter(40);
  BodyGate::Ticket large = gate.Enter(60);
  std::atomic<bool> through{false};
  std::thread next([&] {
    BodyGate::Ticket t = gate.Enter(30);
    through = true;
  });
  while (gate.waiting() != 1) std::this_thread::yield();
  EXPECT_FALSE(through.load());
  {
    // The request of 40 waits on another server: the one in line goes in
    // its place.
    const BodyGate::Serving serving(waiting);
    const BodyGate::Aside aside;
    EXPECT_TRUE(aside.fits());
    next.join();
    EXPECT_TRUE(through.load());
    EXPECT_EQ(gate.aside(), 40u);
    EXPECT_EQ(gate.held(), 60u);
    // Nested, it does nothing more.
    const BodyGate::Aside again;
    EXPECT_TRUE(again.fits());
    EXPECT_EQ(gate.aside(), 40u);
  }
  // Back at once, beyond the bound if it must.
  EXPECT_EQ(gate.aside(), 0u);
  EXPECT_EQ(gate.held(), 100u);
  {
    // 60 do not fit in the room for waiting bodies: nothing changes.
    const BodyGate::Serving serving(large);
    const BodyGate::Aside aside;
    EXPECT_FALSE(aside.fits());
    EXPECT_EQ(gate.aside(), 0u);
    EXPECT_EQ(gate.held(), 100u);
  }
  {
    // Released while aside, it leaves the room for waiting bodies.
    const BodyGate::Serving serving(waiting);
    EXPECT_TRUE(waiting.StepAside());
    waiting.Release();
    EXPECT_EQ(gate.aside(), 0u);
  }
  large.Release();
  EXPECT_EQ(gate.held(), 0u);
  // A thread that serves no ticket steps nothing aside, and fits.
  const BodyGate::Aside none;
  EXPECT_TRUE(none.fits());
}

}  // namespace
}  // namespace gw
