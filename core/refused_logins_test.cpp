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
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  // Guesses at bob between log-ins to the client's own account: bob's
  // delay keeps growing.
  for (unsigned i = 1; i <= 5; ++i) {
    EXPECT_EQ(refused.Refuse("10.0.0.9", "bob").delay, milliseconds(i * 1000));
    refused.Accept("10.0.0.9", "mallory");
  }
  // A refusal for its own account in the run, then its log-in: only that
  // refusal is forgotten, not the guesses at bob.
  EXPECT_EQ(Refused(refused, "10.0.0.9", "mallory"), 1u);
  refused.Accept("10.0.0.9", "mallory");
  EXPECT_EQ(refused.Count("10.0.0.9"), 5u);
  // Nor does a log-in of bob from another address end them.
  refused.Accept("10.0.0.10", "bob");
  EXPECT_EQ(refused.Count("10.0.0.9"), 5u);
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(refused.Refuse("10.0.0.9", "BOB").delay, milliseconds(6000));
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

// While the delay of an account's refusals from a client runs, no log-in
// of the account from it is checked, right or wrong, on any connection; once
// it is over, one log-in at a time has the turn. The client's log-ins of
// other accounts go on meanwhile.
TEST(RefusedLogins, LoginsWaitForTheEndOfTheirAccountsDelay) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  // A client never refused: every log-in now, as many at once as come.
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(0));

  // A typo: the next log-in of bob waits the second out, whichever
  // connection it comes on; carol from the same client, and bob from
  // another, do not.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob").delay, milliseconds(1000));
  clock.Advance(milliseconds(300));
  EXPECT_EQ(refused.Wait("10.0.0.1", "Bob"), milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.1", "carol"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.2", "bob"), milliseconds(0));

  // Then one log-in of bob has the turn; one that comes meanwhile looks
  // again shortly, until the first is answered.
  clock.Advance(milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(kLoginTurnPollMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "carol"), milliseconds(0));
  // The first was a guess again: both wait two seconds more.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob").delay, milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(2000));
  clock.Advance(milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(0));
  // A turn whose log-in never ends is given up after its lease.
  EXPECT_GT(refused.Wait("10.0.0.1", "bob").count(), 0);
  clock.Advance(milliseconds(kLoginTurnLeaseMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(0));
  // bob logs in: his run is over, and the client's with it.
  refused.Accept("10.0.0.1", "BOB");
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.size(), 0u);
}

// A client whose refusals name three accounts guesses across accounts: from
// then on it is held as a whole, each refusal waiting as many seconds as
// the client's run has refusals, and no log-in of any account is checked
// before that, one at a time. A log-in of one of the accounts ends only that
// account's part of the run.
TEST(RefusedLogins, AGuesserAcrossAccountsIsHeldAsAWhole) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice").delay, milliseconds(1000));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice").delay, milliseconds(2000));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob").delay, milliseconds(1000));
  // Two accounts: the others of the address are not held yet.
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave"), milliseconds(0));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "carol").delay, milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave"), milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.2", "dave"), milliseconds(0));
  clock.Advance(milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "erin"), milliseconds(kLoginTurnPollMs));
  // dave's log-in frees the turn; the run goes on.
  refused.Accept("10.0.0.1", "dave");
  EXPECT_EQ(refused.Count("10.0.0.1"), 4u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "erin").delay, milliseconds(5000));
  // However many accounts it tries: the run keeps the last few apart and
  // counts the others together.
  for (unsigned i = 6; i <= 40; ++i) {
    clock.Advance(milliseconds(100000));
    EXPECT_EQ(refused.Wait("10.0.0.1", "user" + std::to_string(i)), milliseconds(0));
    EXPECT_EQ(refused.Refuse("10.0.0.1", "user" + std::to_string(i)).count, i);
  }
  // A mistyping user of the address logs in: the guesses stay.
  refused.Accept("10.0.0.1", "user40");
  EXPECT_EQ(refused.Count("10.0.0.1"), 39u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice").count, 40u);
}

// This host's own addresses are the programs' own requests to each other:
// they are held per account only, however many accounts are refused.
TEST(RefusedLogins, ThisHostIsNeverHeldAsAWhole) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;  // platform::IsLocalAddress
  for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
    EXPECT_EQ(refused.Refuse("127.0.0.1", user).delay, milliseconds(1000)) << user;
  }
  EXPECT_EQ(refused.Wait("127.0.0.1", "internalsys"), milliseconds(0));
  EXPECT_EQ(refused.Wait("127.0.0.1", "alice"), milliseconds(1000));
  EXPECT_EQ(refused.Refuse("127.0.0.1", "alice").delay, milliseconds(2000));
  // Another address of the loopback network is a client like any other.
  for (const char* user : {"alice", "bob", "carol"}) refused.Refuse("127.0.0.5", user);
  EXPECT_EQ(refused.Wait("127.0.0.5", "internalsys"), milliseconds(3000));
}

// A run is forgotten once the client has had no refusal for the quiet time
// (and its delay is over): its next refusal starts again at one.
TEST(RefusedLogins, ARunIsForgottenAfterQuietMinutes) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  for (const char* user : {"alice", "bob", "carol", "alice"}) refused.Refuse("10.0.0.1", user);
  clock.Advance(milliseconds(kRefusedLoginQuietMs - 1));
  EXPECT_EQ(refused.Count("10.0.0.1"), 4u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "dave").delay, milliseconds(5000));
  clock.Advance(milliseconds(kRefusedLoginQuietMs - 1));
  EXPECT_EQ(refused.Wait("10.0.0.1", "erin"), milliseconds(0));
  refused.Accept("10.0.0.1", "erin");
  EXPECT_EQ(refused.Count("10.0.0.1"), 5u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.Wait("10.0.0.1", "alice"), milliseconds(0));
  EXPECT_EQ(refused.size(), 0u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice").delay, milliseconds(1000));
  // A delay longer than the quiet time is waited out all the same.
  RefusedLogins slow(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  const auto an_hour = [](unsigned) { return milliseconds(3600 * 1000); };
  slow.Refuse("10.0.0.1", "bob", an_hour);
  clock.Advance(milliseconds(kRefusedLoginQuietMs));
  EXPECT_EQ(slow.Wait("10.0.0.1", "bob"), milliseconds(3600 * 1000 - kRefusedLoginQuietMs));
}

TEST(RefusedLogins, DelaysOfTheirOwn) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  const auto five_more = [](unsigned n) { return milliseconds(int64_t{n + 5} * 1000); };
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", five_more).delay, milliseconds(6000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob"), milliseconds(6000));
}

TEST(RefusedLogins, DelayGrowsBySecondUpToTheMost) {
  EXPECT_EQ(RefusalDelay(1).count(), 1);
  EXPECT_EQ(RefusalDelay(11).count(), 11);  // the eleventh waits 11 seconds
  EXPECT_EQ(RefusalDelay(100).count(), 100);
  EXPECT_EQ(RefusalDelay(150).count(), 100);
}

}  // namespace
}  // namespace gw
