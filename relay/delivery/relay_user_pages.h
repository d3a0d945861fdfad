// The relay's self-service pages under /USER: a relay user logs in with HTTP
// Basic authentication (phone number or alias, and the password) and can see
// the account, change phone number, alias, password and full name, look up
// the phone settings of the operators that serve the number's prefix, have
// them sent to the phone over the air, and send a test SMS or MMS to the
// phone. Messages go out through the gateway's web interface as the internal
// account, always to the logged-in user's own phone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"

namespace gw {

inline constexpr const char* kUserDirectory = "PLENKOUSER";
inline constexpr const char* kUserRealm = "PLENKO User Settings";
// Lines of the phone-settings pages may be this long.
inline constexpr size_t kPhonePageLineMax = 4096;
// Longest request sent to the gateway for the settings.
inline constexpr size_t kOtaRequestMax = 4096;

// Duplicate guards of the test messages: false when the phone equals the
// last request's (without regard to case); otherwise remembered, true.
bool IsNewTestSMSRequest(std::string_view phone);
bool IsNewTestMMSRequest(std::string_view phone);

// The query sent to the gateway for the settings of the request's query
// (from its '?'): the phone is the user's own, whatever the form says, and of
// the form's fields only the settings named (the keys of the user's
// operators) go with it, each encoded anew. The gateway takes the request
// from its internal account: a field of the user's making must not reach it
// as a parameter of its own (another recipient, a text, a sender).
std::string OtaGatewayQuery(std::string_view query, std::string_view phone,
                            const std::vector<std::string>& settings);

// Serves one /USER request completely; peer is the client's address. The
// answer to a wrong code for a new phone number is not sent but left in
// put_off with its pause.
void ProcessRelayUserRequest(Connection& connection, std::string_view request,
                             const std::string& peer, PutOffAnswer& put_off);

// Judges the log-in of a /USER request by its header block (head), as
// ProcessRelayUserRequest does, before its body is read back: true when it
// is answered so (put_off: waiting for its turn, or a refusal's answer);
// false when the whole request is to be served (its log-in right, or no
// name and password to judge).
bool JudgeRelayUserLogIn(std::string_view head, std::string_view peer, PutOffAnswer& put_off);

}  // namespace gw
