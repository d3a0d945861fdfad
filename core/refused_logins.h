// Refused log-ins counted per client address and account, for the delay
// that grows with each refusal in a row. One client's guesses never slow
// another client down, and the table stays bounded however many addresses a
// client uses: when it is full the client refused longest ago is forgotten.
//
// A run of refusals is kept per account (its name without regard to case)
// of each address: while the delay of an account's run runs, no log-in of
// that account from the address is answered, right or wrong: a log-in that
// comes meanwhile, on any connection, waits until the delay ends (Wait) and
// is checked then, one at a time. One at a time holds from an account's
// first log-in from the address on: while one is checked, another with
// another password waits for its answer; log-ins alike (one client's
// requests sent at once) are checked together. So a client gets no more
// guesses by opening more connections, nor by giving up on the answers and
// trying again at once; one who mistyped is answered once the delay of the typo is
// over; and the other users behind the same address (a NAT, a WAP gateway)
// log in as ever beside a client that keeps trying a stale password.
//
// A client that repeats a password refused for the account lately (a phone
// or mail client that keeps the one it has stored) learns nothing new from
// its refusal: a repeat is answered after the account's delay as it stands,
// and counts neither for the account's run nor for the address's. What a
// guesser does counts: each new password tried at an account, and one
// password tried at several accounts. Refused passwords are kept only as
// digests keyed with a secret of the process, a few per account.
//
// An address guesses across accounts, and is held as a whole, once
// kRefusedLoginAccountsHeld accounts of its run are guessed at (refused more
// than one password, or one refused for another account of the run too), or
// once its run names kRefusedLoginAnyAccountsHeld accounts of any kind (new
// accounts tried one password each). Several stale clients of their own
// accounts behind one address (a NAT, an office firewall) are not. While
// held as a whole, each refusal waits as many seconds as the address has
// refusals in its run, and no log-in of the address, of any account, is
// checked before that delay is over, one at a time. This host's own
// addresses (platform::IsLocalAddress: the programs' own requests to each
// other) are never held as a whole, only per account.
//
// An accepted log-in ends the run of its own account from that address (a
// user who mistyped): its refusals no longer count for the address either.
// The refusals of other accounts stay; a run is forgotten once the address
// has had no refusal for kRefusedLoginQuietMs and its delay is over.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gw {

// Clients whose refusals are remembered at once.
inline constexpr size_t kRefusedLoginClientsMax = 4096;
// Characters of a user name kept to compare with a later log-in.
inline constexpr size_t kRefusedLoginUserKept = 64;
// Accounts whose runs an address keeps apart; refusals of further accounts
// are counted together, for the address only.
inline constexpr size_t kRefusedLoginAccountsKept = 8;
// Accounts guessed at in an address's run from which the address is held
// as a whole (see above).
inline constexpr size_t kRefusedLoginAccountsHeld = 3;
// Accounts of any kind in an address's run from which it is held as a
// whole.
inline constexpr size_t kRefusedLoginAnyAccountsHeld = kRefusedLoginAccountsKept;
// Refused passwords an account of a run keeps (as digests) to tell a repeat.
inline constexpr size_t kRefusedLoginPasswordsKept = 4;
// A run of refusals is forgotten after this long without one.
inline constexpr int64_t kRefusedLoginQuietMs = 10 * 60 * 1000;
// Longest delay before a refusal is answered, in seconds.
inline constexpr unsigned kMaxRefusalDelaySeconds = 100;
// A log-in checked in a client's turn has the turn to itself until it is
// refused or accepted, or this long.
inline constexpr int64_t kLoginTurnLeaseMs = 2000;
// While another log-in of the client has the turn, one that waits looks
// again after this long.
inline constexpr int64_t kLoginTurnPollMs = 100;

// The delay before a refusal is answered: one second per refusal in a row
// (refusals, as Refuse counts them; a repeat is not counted), at most
// kMaxRefusalDelaySeconds. So one address gets a few guesses a second at
// first and fewer and fewer after.
std::chrono::seconds RefusalDelay(unsigned refusals);

class RefusedLogins {
 public:
  // Whether an address is this host's own (never held as a whole).
  using IsThisHost = std::function<bool(std::string_view address)>;
  // is_this_host: platform::IsLocalAddress when empty.
  explicit RefusedLogins(size_t max_clients = kRefusedLoginClientsMax,
                         IsThisHost is_this_host = {});
  RefusedLogins(const RefusedLogins&) = delete;
  RefusedLogins& operator=(const RefusedLogins&) = delete;

  // How long a log-in of user with password from client has to wait before
  // it may be checked and answered: 0 when now. The turn is then this
  // log-in's until Refuse or Accept (or kLoginTurnLeaseMs): meanwhile other
  // log-ins of the account (of any account, while the address is held as a
  // whole) wait, except those of the same name and password, which a client
  // sending several requests at once sends alike. So a client that opens
  // many connections at once gets one guess checked at a time from its very
  // first, before any refusal is counted.
  std::chrono::milliseconds Wait(std::string_view client, std::string_view user,
                                 std::string_view password);

  struct Refusal {
    unsigned count = 0;                 // refusals in a row, this one included
    std::chrono::milliseconds delay{};  // before its answer and the next log-in
    bool repeat = false;                // of a password refused lately: not counted
  };
  using DelayOf = std::function<std::chrono::milliseconds(unsigned refusals)>;
  // Counts a refused log-in of user with password from client, unless it
  // repeats a password refused for the account lately. Its answer, and the
  // next log-in of the account (of the address, when it is held as a whole
  // and the refusal counted) wait for the delay: RefusalDelay of the
  // account's count (of the address's, when held as a whole), or what
  // delay_of makes of it.
  Refusal Refuse(std::string_view client, std::string_view user, std::string_view password,
                 const DelayOf& delay_of = {});
  // An accepted log-in of user from client (see above).
  void Accept(std::string_view client, std::string_view user);
  // The refusals in the client's run, of every account (0 when none are
  // remembered).
  unsigned Count(std::string_view client) const;
  size_t size() const;
  void Clear();

 private:
  // Where log-ins wait: a delay, and the turn of one log-in after it.
  struct Lane {
    int64_t next_ms = 0;   // the delay runs until then
    int64_t turn_ms = 0;   // a log-in has the turn until then
    uint64_t turn_id = 0;  // its name and password (Digest)
  };
  struct Account {
    std::string user;  // folded to lower case, cut to kRefusedLoginUserKept
    unsigned count = 0;  // refusals counted
    Lane lane;
    // Digests of the passwords refused last, the next to be replaced at
    // next_password.
    std::array<uint64_t, kRefusedLoginPasswordsKept> passwords{};
    uint8_t passwords_kept = 0;
    uint8_t next_password = 0;
    bool shared = false;  // a password of it was refused for another account

    bool Knows(uint64_t password) const;
    void Keep(uint64_t password);
    // Refused more than one password, or one tried at another account too.
    bool GuessedAt() const { return count >= 2 || shared; }
  };
  struct Run {
    std::vector<Account> accounts;  // the one refused longest ago first
    unsigned others = 0;            // accounts that made room for later ones
    unsigned others_count = 0;      // their refusals
    bool this_host = false;
    int64_t last_ms = 0;  // the last refusal
    Lane lane;            // the address's, while it is held as a whole
    std::list<std::string>::iterator age;

    Account* Find(std::string_view folded);
    unsigned Count() const;
    // Quiet for kRefusedLoginQuietMs, its delay over: to be forgotten.
    bool Over(int64_t now) const;
    bool HeldAsAWhole() const;
  };
  // The client's run, nullptr when none is remembered (a quiet one is
  // forgotten here). Under mu_.
  Run* Live(std::string_view client, int64_t now);
  void Forget(std::unordered_map<std::string, Run>::iterator it);

  // The password's digest, keyed with key_.
  uint64_t Digest(std::string_view password) const;
  // The turn of lane for the log-in id: 0 when taken, else how long to wait.
  static std::chrono::milliseconds TakeTurn(Lane& lane, uint64_t id, int64_t now);
  // The lane of an account's log-ins while it has none in a run (its turns
  // only); nullptr when the table of them is full. Under mu_.
  Lane* CheckingLane(std::string_view client, std::string_view folded, int64_t now);
  void EndChecking(std::string_view client, std::string_view folded);

  const size_t max_clients_;
  const IsThisHost is_this_host_;
  std::array<uint8_t, 16> key_{};
  mutable std::mutex mu_;
  std::unordered_map<std::string, Run> runs_;
  std::list<std::string> by_age_;  // least recently refused first
  // Turns of accounts without a lane in a run, by client and account; they
  // end with the log-in's Refuse or Accept, or their lease.
  struct Checking {
    Lane lane;
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, Checking> checking_;
  std::list<std::string> checking_by_age_;  // the turn taken longest ago first
};

// The debug log's line of a refused log-in from client: "Refused log-in N in
// a row from ADDRESS, answered after S seconds".
std::string RefusedLoginLine(std::string_view client, const RefusedLogins::Refusal& refusal);

}  // namespace gw
