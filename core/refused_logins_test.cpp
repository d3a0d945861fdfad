#include "core/refused_logins.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace gw {
namespace {

TEST(RefusedLogins, CountedPerClientAndEndedByTheRefusedAccount) {
  RefusedLogins refused;
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob"), 1u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob"), 2u);
  // Another client starts at one whatever the first one did.
  EXPECT_EQ(refused.Refuse("10.0.0.2", "carol"), 1u);
  EXPECT_EQ(refused.Count("10.0.0.1"), 2u);

  // The user who mistyped logs in: the run ends, for that client only.
  refused.Accept("10.0.0.1", "BOB");
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.Count("10.0.0.2"), 1u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob"), 1u);
}

TEST(RefusedLogins, GuessesBetweenOwnLoginsKeepCounting) {
  RefusedLogins refused;
  // Guesses at bob between log-ins to the client's own account.
  for (unsigned i = 1; i <= 5; ++i) {
    EXPECT_EQ(refused.Refuse("10.0.0.9", "bob"), i);
    refused.Accept("10.0.0.9", "mallory");
  }
  // A refusal for its own account in the run does not open a way out.
  EXPECT_EQ(refused.Refuse("10.0.0.9", "mallory"), 6u);
  refused.Accept("10.0.0.9", "mallory");
  EXPECT_EQ(refused.Count("10.0.0.9"), 6u);
  // Nor does a log-in from another address.
  refused.Accept("10.0.0.10", "bob");
  EXPECT_EQ(refused.Count("10.0.0.9"), 6u);
}

TEST(RefusedLogins, TableStaysBoundedDroppingTheLongestQuiet) {
  RefusedLogins refused(3);
  refused.Refuse("a", "u");
  refused.Refuse("b", "u");
  refused.Refuse("c", "u");
  refused.Refuse("a", "u");  // a refused again: b is now the longest quiet
  refused.Refuse("d", "u");
  EXPECT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused.Count("b"), 0u);
  EXPECT_EQ(refused.Count("a"), 2u);
  EXPECT_EQ(refused.Count("c"), 1u);
  EXPECT_EQ(refused.Count("d"), 1u);

  // Many addresses at once, from many threads.
  RefusedLogins big(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&big, t] {
      for (int i = 0; i < 1000; ++i) big.Refuse(std::to_string(t) + "." + std::to_string(i), "x");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(big.size(), 100u);
}

TEST(RefusedLogins, DelayGrowsBySecondUpToTheMost) {
  EXPECT_EQ(RefusalDelay(1).count(), 1);
  EXPECT_EQ(RefusalDelay(11).count(), 11);  // the eleventh waits 11 seconds
  EXPECT_EQ(RefusalDelay(100).count(), 100);
  EXPECT_EQ(RefusalDelay(150).count(), 100);
}

}  // namespace
}  // namespace gw
