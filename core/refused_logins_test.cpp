#include "core/refused_logins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/clock.h"

namespace gw {
namespace {

using std::chrono::milliseconds;

// A password not tried before: every refusal of one counts.
std::string NewPassword() {
  static unsigned n = 0;
  return "guess" + std::to_string(++n);
}

unsigned Refused(RefusedLogins& refused, std::string_view client, std::string_view user) {
  return refused.Refuse(client, user, NewPassword()).count;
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
    EXPECT_EQ(refused.Refuse("10.0.0.9", "bob", NewPassword()).delay, milliseconds(i * 1000));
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
  EXPECT_EQ(refused.Refuse("10.0.0.9", "BOB", NewPassword()).delay, milliseconds(6000));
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
      for (int i = 0; i < 1000; ++i) {
        big.Refuse(std::to_string(t) + "." + std::to_string(i), "x", "y");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(big.size(), 100u);

  // Turns of log-ins of accounts never refused are bounded too: past the
  // bound a log-in goes unheld rather than be kept; a turn that ends (or
  // outlives its lease) makes room.
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins turns(2);
  EXPECT_EQ(turns.Wait("a", "u", "p1"), milliseconds(0));
  EXPECT_EQ(turns.Wait("b", "u", "p1"), milliseconds(0));
  EXPECT_EQ(turns.Wait("c", "u", "p1"), milliseconds(0));
  EXPECT_EQ(turns.Wait("c", "u", "p2"), milliseconds(0));
  EXPECT_EQ(turns.Wait("a", "u", "p2"), milliseconds(kLoginTurnPollMs));
  turns.Accept("a", "u");
  EXPECT_EQ(turns.Wait("c", "u", "p1"), milliseconds(0));
  EXPECT_EQ(turns.Wait("c", "u", "p2"), milliseconds(kLoginTurnPollMs));
  clock.Advance(milliseconds(kLoginTurnLeaseMs));
  EXPECT_EQ(turns.Wait("d", "u", "p1"), milliseconds(0));
  EXPECT_EQ(turns.Wait("d", "u", "p2"), milliseconds(kLoginTurnPollMs));
}

// While the delay of an account's refusals from a client runs, no log-in
// of the account from it is checked, right or wrong, on any connection; once
// it is over, one log-in at a time has the turn. The client's log-ins of
// other accounts go on meanwhile.
TEST(RefusedLogins, LoginsWaitForTheEndOfTheirAccountsDelay) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  // A client never refused: log-ins alike (one client's requests sent at
  // once) are all checked now; one of another password waits for their
  // answer, on however many connections it comes, from the first; other
  // accounts and clients do not.
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "other"), milliseconds(kLoginTurnPollMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "third"), milliseconds(kLoginTurnPollMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "carol", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.2", "bob", "other"), milliseconds(0));
  refused.Accept("10.0.0.1", "bob");
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "other"), milliseconds(0));

  // A typo: the next log-in of bob waits the second out, whichever
  // connection it comes on; carol from the same client, and bob from
  // another, do not.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", NewPassword()).delay, milliseconds(1000));
  clock.Advance(milliseconds(300));
  EXPECT_EQ(refused.Wait("10.0.0.1", "Bob", "pw"), milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.1", "carol", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.2", "bob", "other"), milliseconds(0));

  // Then one log-in of bob has the turn; one that comes meanwhile looks
  // again shortly, until the first is answered.
  clock.Advance(milliseconds(700));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw2"), milliseconds(kLoginTurnPollMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "carol", "pw"), milliseconds(0));
  // The first was a guess again: both wait two seconds more.
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", NewPassword()).delay, milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(2000));
  clock.Advance(milliseconds(2000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(0));
  // A turn whose log-in never ends is given up after its lease.
  EXPECT_GT(refused.Wait("10.0.0.1", "bob", "pw2").count(), 0);
  clock.Advance(milliseconds(kLoginTurnLeaseMs));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(0));
  // bob logs in: his run is over, and the client's with it.
  refused.Accept("10.0.0.1", "BOB");
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.size(), 0u);
}

// A client that guesses at three accounts (more than one password each, or
// one password tried at several) guesses across accounts: from then on it
// is held as a whole, each refusal waiting as many seconds as
// the client's run has refusals, and no log-in of any account is checked
// before that, one at a time. A log-in of one of the accounts ends only that
// account's part of the run.
TEST(RefusedLogins, AGuesserAcrossAccountsIsHeldAsAWhole) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice", "Summer1").delay, milliseconds(1000));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice", "Winter1").delay, milliseconds(2000));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", "Summer1").delay, milliseconds(1000));
  // Two accounts: the others of the address are not held yet.
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Refuse("10.0.0.1", "carol", "Summer1").delay, milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave", "pw"), milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.2", "dave", "pw"), milliseconds(0));
  clock.Advance(milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "dave", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("10.0.0.1", "erin", "pw"), milliseconds(kLoginTurnPollMs));
  // dave's log-in frees the turn; the run goes on.
  refused.Accept("10.0.0.1", "dave");
  EXPECT_EQ(refused.Count("10.0.0.1"), 4u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "erin", "Summer1").delay, milliseconds(5000));
  // However many accounts it tries: the run keeps the last few apart and
  // counts the others together.
  for (unsigned i = 6; i <= 40; ++i) {
    clock.Advance(milliseconds(100000));
    EXPECT_EQ(refused.Wait("10.0.0.1", "user" + std::to_string(i), "pw"), milliseconds(0));
    EXPECT_EQ(refused.Refuse("10.0.0.1", "user" + std::to_string(i), "Summer1").count, i);
  }
  // A mistyping user of the address logs in: the guesses stay.
  refused.Accept("10.0.0.1", "user40");
  EXPECT_EQ(refused.Count("10.0.0.1"), 39u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice", NewPassword()).count, 40u);
}

// A client that repeats a password refused for its account lately learns
// nothing from the refusal: the repeat counts neither for the account nor
// for the address, and stale clients of several accounts behind one address
// do not get it held as a whole. A guesser's tries count: new passwords at
// an account, one password at several accounts, and new accounts beyond
// what stale clients are.
TEST(RefusedLogins, ARepeatOfARefusedPasswordIsNoGuess) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  struct Try {
    const char* user;
    const char* password;
    unsigned count;  // the account's refusals in a row (the address's when held)
  };
  // n stale clients of their own accounts, each trying its password three
  // times.
  const auto stale = [](unsigned n) {
    static const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank", "gina"};
    static const char* const kPasswords[] = {"a1", "b2", "c3", "d4", "e5", "f6", "g7"};
    std::vector<Try> tries;
    for (int round = 0; round < 3; ++round) {
      for (unsigned k = 0; k < n; ++k) tries.push_back({kUsers[k], kPasswords[k], 1});
    }
    return tries;
  };
  struct Case {
    const char* name;
    std::vector<Try> tries;
    bool held;  // the address held as a whole after the tries
  } cases[] = {
      {"one stale client", stale(1), false},
      {"three stale clients", stale(3), false},
      {"five stale clients", stale(5), false},
      {"seven stale clients", stale(7), false},
      {"new passwords at one account",
       {{"bob", "g1", 1}, {"bob", "g2", 2}, {"bob", "g3", 3}, {"BOB", "g4", 4}},
       false},
      {"repeats between new passwords",
       {{"bob", "g1", 1}, {"bob", "g1", 1}, {"bob", "g2", 2}, {"bob", "g1", 2}, {"bob", "g3", 3}},
       false},
      {"a password refused before the last few is new again",
       {{"bob", "g1", 1},
        {"bob", "g2", 2},
        {"bob", "g3", 3},
        {"bob", "g4", 4},
        {"bob", "g5", 5},
        {"bob", "g1", 6},
        {"bob", "g5", 6}},
       false},
      {"the same password from another client's account is new",
       {{"bob", "old", 1}, {"carol", "old", 1}, {"bob", "old", 1}},
       false},
      {"one password at three accounts",
       {{"alice", "Summer1", 1}, {"bob", "Summer1", 1}, {"carol", "Summer1", 3}},
       true},
      {"two guessed accounts and a stale one",
       {{"alice", "g1", 1}, {"alice", "g2", 2}, {"bob", "g1", 1}, {"carol", "old", 1}},
       false},
      {"three guessed accounts",
       {{"alice", "g1", 1},
        {"alice", "g2", 2},
        {"bob", "h1", 1},
        {"bob", "h2", 2},
        {"carol", "k1", 1},
        {"carol", "k2", 6}},
       true},
      {"new accounts one password each",
       {{"u1", "p1", 1},
        {"u2", "p2", 1},
        {"u3", "p3", 1},
        {"u4", "p4", 1},
        {"u5", "p5", 1},
        {"u6", "p6", 1},
        {"u7", "p7", 1},
        {"u8", "p8", 8}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
    for (const Try& t : c.tries) {
      const RefusedLogins::Refusal r = refused.Refuse("10.0.0.1", t.user, t.password);
      EXPECT_EQ(r.count, t.count) << t.user << " " << t.password;
      EXPECT_EQ(r.delay, milliseconds(int64_t{t.count} * 1000)) << t.user << " " << t.password;
    }
    EXPECT_EQ(refused.Wait("10.0.0.1", "right", "pw") > milliseconds(0), c.held);
    // Another address is a client of its own.
    EXPECT_EQ(refused.Refuse("10.0.0.2", c.tries[0].user, c.tries[0].password).count, 1u);
  }
}

// A repeat waits out its own account's delay, and the next log-in of that
// account waits for it; it holds no other account of the address, not even
// one held as a whole for a guesser there.
TEST(RefusedLogins, ARepeatHoldsOnlyItsOwnAccount) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  EXPECT_EQ(refused.Refuse("10.0.0.1", "stale", "old").delay, milliseconds(1000));
  clock.Advance(milliseconds(5000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "stale", "pw"), milliseconds(0));
  EXPECT_TRUE(refused.Refuse("10.0.0.1", "stale", "old").repeat);
  EXPECT_EQ(refused.Wait("10.0.0.1", "stale", "pw"), milliseconds(1000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "right", "pw"), milliseconds(0));
  // A sprayer at the same address: held as a whole for 4 seconds.
  for (const char* user : {"u1", "u2", "u3"}) refused.Refuse("10.0.0.1", user, "Summer1");
  EXPECT_EQ(refused.Wait("10.0.0.1", "right", "pw"), milliseconds(4000));
  clock.Advance(milliseconds(4000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "stale", "pw"), milliseconds(0));
  const RefusedLogins::Refusal r = refused.Refuse("10.0.0.1", "stale", "old");
  EXPECT_TRUE(r.repeat);
  EXPECT_EQ(r.count, 4u);  // the address's, not one more
  EXPECT_EQ(refused.Wait("10.0.0.1", "right", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Count("10.0.0.1"), 4u);
}

// This host's own addresses are the programs' own requests to each other:
// they are held per account only, however many accounts are refused.
TEST(RefusedLogins, ThisHostIsNeverHeldAsAWhole) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;  // platform::IsLocalAddress
  for (const char* user : {"alice", "bob", "carol", "dave", "erin"}) {
    EXPECT_EQ(refused.Refuse("127.0.0.1", user, NewPassword()).delay, milliseconds(1000)) << user;
  }
  EXPECT_EQ(refused.Wait("127.0.0.1", "internalsys", "pw"), milliseconds(0));
  EXPECT_EQ(refused.Wait("127.0.0.1", "alice", "pw"), milliseconds(1000));
  EXPECT_EQ(refused.Refuse("127.0.0.1", "alice", NewPassword()).delay, milliseconds(2000));
  // Another address of the loopback network is a client like any other.
  for (const char* user : {"alice", "bob", "carol"}) refused.Refuse("127.0.0.5", user, "Summer1");
  EXPECT_EQ(refused.Wait("127.0.0.5", "internalsys", "pw"), milliseconds(3000));
}

// A run is forgotten once the client has had no refusal for the quiet time
// (and its delay is over): its next refusal starts again at one.
TEST(RefusedLogins, ARunIsForgottenAfterQuietMinutes) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  for (const auto& [user, password] : {std::pair{"alice", "Summer1"},
                                       {"bob", "Summer1"},
                                       {"carol", "Summer1"},
                                       {"alice", "Winter1"}}) {
    refused.Refuse("10.0.0.1", user, password);
  }
  clock.Advance(milliseconds(kRefusedLoginQuietMs - 1));
  EXPECT_EQ(refused.Count("10.0.0.1"), 4u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "dave", "Summer1").delay, milliseconds(5000));
  clock.Advance(milliseconds(kRefusedLoginQuietMs - 1));
  EXPECT_EQ(refused.Wait("10.0.0.1", "erin", "pw"), milliseconds(0));
  refused.Accept("10.0.0.1", "erin");
  EXPECT_EQ(refused.Count("10.0.0.1"), 5u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(refused.Count("10.0.0.1"), 0u);
  EXPECT_EQ(refused.Wait("10.0.0.1", "alice", "pw"), milliseconds(0));
  EXPECT_EQ(refused.size(), 0u);
  EXPECT_EQ(refused.Refuse("10.0.0.1", "alice", NewPassword()).delay, milliseconds(1000));
  // A delay longer than the quiet time is waited out all the same.
  RefusedLogins slow(kRefusedLoginClientsMax, [](std::string_view) { return false; });
  const auto an_hour = [](unsigned) { return milliseconds(3600 * 1000); };
  slow.Refuse("10.0.0.1", "bob", NewPassword(), an_hour);
  clock.Advance(milliseconds(kRefusedLoginQuietMs));
  EXPECT_EQ(slow.Wait("10.0.0.1", "bob", "pw"), milliseconds(3600 * 1000 - kRefusedLoginQuietMs));
}

TEST(RefusedLogins, DelaysOfTheirOwn) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  RefusedLogins refused;
  const auto five_more = [](unsigned n) { return milliseconds(int64_t{n + 5} * 1000); };
  EXPECT_EQ(refused.Refuse("10.0.0.1", "bob", NewPassword(), five_more).delay, milliseconds(6000));
  EXPECT_EQ(refused.Wait("10.0.0.1", "bob", "pw"), milliseconds(6000));
}

TEST(RefusedLogins, DelayGrowsBySecondUpToTheMost) {
  EXPECT_EQ(RefusalDelay(1).count(), 1);
  EXPECT_EQ(RefusalDelay(11).count(), 11);  // the eleventh waits 11 seconds
  EXPECT_EQ(RefusalDelay(100).count(), 100);
  EXPECT_EQ(RefusalDelay(150).count(), 100);
}

}  // namespace
}  // namespace gw
