#include "core/refused_logins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"

namespace gw {
namespace {

using std::chrono::milliseconds;

unsigned Refused(RefusedLogins& refused, std::string_view client, std::string_view user) {
  return refused.Refuse(client, user).count;
}

TEST(RefusedLogins, CountedPerClientAndEndedByTheRefusedAccount) {
  RefusedLogins refused;
  EXPECT_EQ(Refused(refused, "10.0.0.1", "bob"), 1u);
  EXPECT_EQ(Refused(refused, "10.0.0.1", "bob"), 2u);
  // Another client starts at one whatever the first one did.
  EXPECT_EQ(Refused(refused, "10.0.0.2", "carol"), 1u);
  EXPECT_EQ(refused.Count("10.0.0.1"), 2u);

  // The user who mistyped logs in: the run ends, for that client only.
  refused.Accept("10.0.0.1", "BOB");
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.Count("10.0.0.2"), 1u);
  EXPECT_EQ(Refused(refused, "10.0.0.1", "bob"), 1u);
}

TEST(RefusedLogins, GuessesBetweenOwnLoginsKeepCounting) {
  RefusedLogins refused;
  // Guesses at bob between log-ins to the client's own account.
  for (unsigned i = 1; i <= 5; ++i) {
    EXPECT_EQ(Refused(refused, "10.0.0.9", "bob"), i);
    refused.Accept("10.0.0.9", "mallory");
  }
  // A refusal for its own account in the run does not open a way out.
  EXPECT_EQ(Refused(refused, "10.0.0.9", "mallory"), 6u);
  refused.Accept("10.0.0.9", "mallory");
  EXPECT_EQ(refused.Count("10.0.0.9"), 6u);
  // Nor does a log-in from another address.
  refused.Accept("10.0.0.10", "bob");
  EXPECT_EQ(refused.Count("10.0.0.9"), 6u);
}

TEST(RefusedLogins, TableStaysBoundedDroppingTheLongestQuiet) {
  RefusedLogins refused(3);
  Refused(refused, "a", "u");
  Refused(refused, "b", "u");
  Refused(refused, "c", "u");
  Refused(refused, "a", "u");  // a refused again: b is now the longest quiet
  Refused(refused, "d", "u");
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

// While a client's delay runs, no log-in of it is checked, right or wrong,
// on any connection; once it is over, one log-in at a time has the turn.
TEST(RefusedLogins, LoginsWaitForTheEndOfTheClientsDelay) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  // A client never refused: every log-in now, as many at once as come.
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));

  // A typo: the next log-in waits the second out, whichever connection it
  // comes on; another client does not.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob").delay, milliseconds(1000));
  clock.Advance(milliseconds(300));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.2"), milliseconds(0));

  // Then one log-in has the turn; one that comes meanwhile looks again
  // shortly, until the first is answered.
  clock.Advance(milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(kLoginTurnPollMs));
  // The first was a guess again: both wait two seconds more.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "carol").delay, milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(2000));
  clock.Advance(milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));
  // An accepted log-in of another account ends the turn, not the run.
  refused.Accept("10.0.0.1", "mallory");
  EXPECT_EQ(refused.Count("10.0.0.1"), 2u);
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));
  // A turn whose log-in never ends is given up after its lease.
  EXPECT_GT(refused.Wait("10.0.0.1").count(), 0);
  clock.Advance(milliseconds(kLoginTurnLeaseMs));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(0));
}

TEST(RefusedLogins, DelaysOfTheirOwn) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  const auto five_more = [](unsigned n) { return milliseconds(int64_t{n + 5} * 1000); };
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", five_more).delay, milliseconds(6000));
  EXPECT_EQ(refused.Wait("10.0.0.1"), milliseconds(6000));
}

TEST(RefusedLogins, DelayGrowsBySecondUpToTheMost) {
  EXPECT_EQ(RefusalDelay(1).count(), 1);
  EXPECT_EQ(RefusalDelay(11).count(), 11);  // the eleventh waits 11 seconds
  EXPECT_EQ(RefusalDelay(100).count(), 100);
  EXPECT_EQ(RefusalDelay(150).count(), 100);
}

}  // namespace
}  // namespace gw
