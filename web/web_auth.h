// Who is asking: the authentication of web requests against the gateway's
// account file, the internal account, and the delay after refused attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/account_record.h"
#include "core/refused_logins.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {

// The internal account that the system's own programs use from this host.
inline constexpr const char* kInternalUser = "internalsys";
inline constexpr const char* kInternalPassword = "zulk";
// Longest user name and password taken from the request parameters.
inline constexpr size_t kCredentialMax = 249;
// Realm of the 401 answer when the relay names no host.
inline constexpr const char* kDefaultRealm = "Tirzel Messaging Gateway";

struct WebCredentials {
  std::string user;
  std::string password;
};

// What authentication hands to the rest of the request.
struct WebIdentity {
  bool accepted = false;
  std::string account;        // empty for an anonymous request
  std::string forced_sender;  // the account's ForcedSenderAddress list
  uint8_t web_options = 0;    // the account's web-menu option byte
};

// Finds an account by name: true with the record filled; false when the
// account file cannot be opened or holds no such name.
// The lookup through the settings library's account file is
// FindAccountRecord (core/account_record.h).
using AccountLookup = std::function<bool(std::string_view name, SmsAccountRecord& record)>;

// The decision for one request. With web_auth off every request runs as
// anonymous. With it on: internalsys/zulk (any case) from a local address is
// the internal account; any other pair must name an account whose web log-in
// is enabled, whose name and password equal the pair without regard to case,
// and whose RestrictIPAddress (when set) admits the peer.
WebIdentity AuthenticateWebUser(const WebCredentials& credentials, std::string_view peer,
                                bool web_auth, const AccountLookup& lookup,
                                const std::function<bool(std::string_view)>& is_local_address);

// The gateway's refused web log-ins, counted per client address and
// account: a refusal that named a user counts, and an accepted log-in of
// that account from the same address starts its count again
// (core/refused_logins.h).
RefusedLogins& WebRefusedLogins();
// A refusal is answered after RefusalDelay (core/refused_logins.h).

// The whole 401 answer: status, WWW-Authenticate with the realm in quotes
// (quotes and line breaks in the realm dropped), empty line, page.
std::string AuthorizationRequiredPage(std::string_view realm);

}  // namespace gw
