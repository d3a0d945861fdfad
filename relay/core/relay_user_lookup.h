// The relay users' records that one request looks at.
//
// A submission looks at the sender's record when it authenticates, at each
// recipient's when it routes the message (is the number a relay user?), at
// the recipient's again for the MMS version of its notification and at the
// sender's again for its message limits. A RelayUserLookup made for the
// request looks each number up in the store once and keeps the store open
// between its look-ups, so that a request opens the store once instead of
// once per look-up. It lives as long as the request and no longer: the next
// request reads the store anew and sees whatever another program changed in
// between. A record this request writes (PlenkoAddUser) is to be forgotten
// with Forget, so that a later look-up reads it back from the store.
//
// Not shared between threads: one per request, on the request's thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/plenkodll_api.h"

namespace gw {

class RelayUserLookup {
 public:
  using Record = std::array<uint8_t, RELAY_USER_RECORD_SIZE>;

  RelayUserLookup();
  ~RelayUserLookup();
  RelayUserLookup(const RelayUserLookup&) = delete;
  RelayUserLookup& operator=(const RelayUserLookup&) = delete;

  // The record of the phone number (the store's key, without regard to
  // case); nullptr when no relay user has it, when the number is empty or
  // when the store cannot be opened. Valid until the next call of Find or
  // Forget.
  const Record* Find(std::string_view number);
  // Drops what was found for the number: the next Find reads the store.
  void Forget(std::string_view number);
  // Closes the store; a later Find opens it again. What was found is kept.
  void Close();

 private:
  IndexFile file_{-1, -1, 0, 0};
  bool open_ = false;
  // Numbers looked up, with their records (nullopt: no such user).
  std::vector<std::pair<std::string, std::optional<Record>>> found_;
};

// The record of number: through lookup when one is given, else straight from
// the store (PlenkoFindUserRecord). False, with record zeroed, when there is
// no such user.
bool FindRelayUserRecord(RelayUserLookup* lookup, std::string_view number,
                         RelayUserLookup::Record& record);

}  // namespace gw
