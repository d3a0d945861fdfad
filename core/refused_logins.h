// Refused log-ins counted per client address, for the delay that grows with
// each refusal in a row. One client's guesses never slow another client
// down, and the table stays bounded however many addresses a client uses:
// when it is full the client refused longest ago is forgotten.
//
// While a client's delay runs, no log-in of it is answered, right or wrong:
// a log-in that comes meanwhile, on any connection, waits until the delay
// ends (Wait) and is checked then, one at a time. So a client gets no more
// guesses by opening more connections, nor by giving up on the answers and
// trying again at once; and one who mistyped is answered once the delay of
// the typo is over.
//
// An accepted log-in ends a client's run of refusals only when every refusal
// of the run named the account that now logged in (a user who mistyped their
// own password); a client that guesses at other accounts between log-ins of
// its own keeps its count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gw {

// Clients whose refusals are remembered at once.
inline constexpr size_t kRefusedLoginClientsMax = 4096;
// Characters of a user name kept to compare with a later log-in.
inline constexpr size_t kRefusedLoginUserKept = 64;
// Longest delay before a refusal is answered, in seconds.
inline constexpr unsigned kMaxRefusalDelaySeconds = 100;
// A log-in checked in a client's turn has the turn to itself until it is
// refused or accepted, or this long.
inline constexpr int64_t kLoginTurnLeaseMs = 2000;
// While another log-in of the client has the turn, one that waits looks
// again after this long.
inline constexpr int64_t kLoginTurnPollMs = 100;

// The delay before a refusal is answered: one second per refusal in a row
// from the client (refusals, as Refuse counts them), at most
// kMaxRefusalDelaySeconds. So one address gets a few guesses a second at
// first and fewer and fewer after.
std::chrono::seconds RefusalDelay(unsigned refusals);

class RefusedLogins {
 public:
  explicit RefusedLogins(size_t max_clients = kRefusedLoginClientsMax);
  RefusedLogins(const RefusedLogins&) = delete;
  RefusedLogins& operator=(const RefusedLogins&) = delete;

  // How long a log-in of client has to wait before it may be checked and
  // answered: 0 when now (during a run of refusals the client's turn is then
  // this log-in's until Refuse or Accept).
  std::chrono::milliseconds Wait(std::string_view client);

  struct Refusal {
    unsigned count = 0;                 // refusals in a row, this one included
    std::chrono::milliseconds delay{};  // before its answer and the next log-in
  };
  using DelayOf = std::function<std::chrono::milliseconds(unsigned refusals)>;
  // Counts a refused log-in of user from client. Its answer, and the
  // client's next log-in, wait for the delay: RefusalDelay of the count, or
  // what delay_of makes of it.
  Refusal Refuse(std::string_view client, std::string_view user, const DelayOf& delay_of = {});
  // An accepted log-in of user from client (see above).
  void Accept(std::string_view client, std::string_view user);
  // The client's refusals in a row (0 when none are remembered).
  unsigned Count(std::string_view client) const;
  size_t size() const;
  void Clear();

 private:
  struct Run {
    unsigned count = 0;
    std::string user;     // the account the run's refusals named
    bool mixed = false;   // they named more than one
    int64_t next_ms = 0;  // the client's delay runs until then
    int64_t turn_ms = 0;  // a log-in has the client's turn until then
    std::list<std::string>::iterator age;
  };
  const size_t max_clients_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Run> runs_;
  std::list<std::string> by_age_;  // least recently refused first
};

}  // namespace gw
