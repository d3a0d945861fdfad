// The relay's plain-text provisioning interface (/PROVISION? on the relay's
// web port): another system adds, changes and deletes relay users with one
// request each. Access as on the administration pages; the answer is
// "OK", or "ERROR" and a line with the reason, with status 200.
//
//   AdminAction      "Add", "Modify" or "Delete" (any case)
//   PhoneNumber      the user's phone number (the key)
//   Name             the user's alias (optional)
//   Password, FullName
//   MaxMsgsPerDay, MaxMsgsPerMonth   whole numbers up to 4294967295; 0,
//                    empty or absent: the defaults. Add and Modify refuse a
//                    value that is none ("Messages a day must be a whole number
//                    from 0 to 4294967295") and write nothing.
//
// Parameters come from the query of the request line, else from a form body;
// a name matches only a whole parameter name.
#pragma once

#include <string>
#include <string_view>

#include "core/net_connection.h"
#include "web/admin.h"

namespace gw {

// Longest value taken of each text parameter.
inline constexpr size_t kProvisionValueMax = 100;

// The answer to a request that passed the access checks: the text/plain
// answer, or a 401 answer when a delete or modify password is required.
std::string ProvisionRelayUser(std::string_view request, const AdminSettings& settings);

// Serves one /PROVISION? request completely; peer is the client's address.
// A refused log-in's answer, or its wait for its turn, is left in put_off.
void ProcessRelayProvisionRequest(Connection& connection, std::string_view request,
                                  const std::string& peer, PutOffAnswer& put_off);

}  // namespace gw
