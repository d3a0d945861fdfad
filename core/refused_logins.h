// Refused log-ins counted per client address, for the delay that grows with
// each refusal in a row before the refusal is answered. One client's guesses
// never slow another client down, and the table stays bounded however many
// addresses a client uses: when it is full the client refused longest ago is
// forgotten.
//
// An accepted log-in ends a client's run of refusals only when every refusal
// of the run named the account that now logged in (a user who mistyped their
// own password); a client that guesses at other accounts between log-ins of
// its own keeps its count.
#pragma once

#include <chrono>
#include <cstddef>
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

  // Counts a refused log-in of user from client; the client's refusals in a
  // row, this one included.
  unsigned Refuse(std::string_view client, std::string_view user);
  // An accepted log-in of user from client (see above).
  void Accept(std::string_view client, std::string_view user);
  // The client's refusals in a row (0 when none are remembered).
  unsigned Count(std::string_view client) const;
  size_t size() const;
  void Clear();

 private:
  struct Run {
    unsigned count = 0;
    std::string user;    // the account the run's refusals named
    bool mixed = false;  // they named more than one
    std::list<std::string>::iterator age;
  };
  const size_t max_clients_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Run> runs_;
  std::list<std::string> by_age_;  // least recently refused first
};

}  // namespace gw
