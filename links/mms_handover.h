// A received MMS routed on instead of stored: to an e-mail address, posted to
// the MMS relay's web port as a new message of the relay's internal account,
// or to an outbound relay route, queued as a VASPQ entry for the relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// Longest routing value (MMSRouting or an address from the subject).
inline constexpr size_t kMmsRoutingMax = 149;
// Longest To value kept.
inline constexpr size_t kMmsToValueMax = 249;
// Longest subject searched for an embedded sender address.
inline constexpr size_t kEmbedSubjectMax = 499;
// Longest domain added to an embedded address.
inline constexpr size_t kEmbedDomainMax = 99;
// The relay's internal account and its password, as the relay's web port
// knows them.
inline constexpr const char* kRelayInternalAccount = "internalSys";
inline constexpr const char* kRelayInternalPassword = "zulk";

// The routing value as the hand-over takes it: "localuser:<account>" becomes
// <account>@<relay mail domain> when the account exists with its SMTP login
// right and the relay names a domain ([PLENKO] DomainName, else HostName),
// and is emptied otherwise; a value without '@' stays only when
// VASPOUT/<value>/VASP.INI has a [VASP] Protocol.
std::string ResolveMmsRouting(std::string_view routing);

// With [PLENKO] EmbedSenderAddressEnabled on, an address written "(FM: addr)"
// in the message's subject replaces the routing value (a bare name gets
// '@' and EmbedSenderDefaultDomain, else DomainName, when one is set).
void CheckEmbedSenderAddress(std::span<const uint8_t> message, std::string& routing);

// The address with its text after "/TYPE=" (found without regard to case)
// replaced by "VASP:" and the route; unchanged without "/TYPE=".
std::string ReplaceAddressRoute(std::string_view address, std::string_view route);

// Hands the message over: a routing value with '@' goes to
// RouteInboundMMSToEMail; a route name becomes VASPQ/XXXXXXXX.mms (the PDU as
// received) and XXXXXXXX.ini ([Recipients] Recip1, [Routing] SenderAddress).
// True when handed over.
bool RouteInboundMMSToVASP(std::string_view routing, std::string_view to,
                           std::span<const uint8_t> notification,
                           std::span<const uint8_t> message);

// Re-encodes an m-retrieve-conf as an m-send-req to the address and posts it
// to the relay at [PLENKO] IPAddress:WebPort. True only when the relay
// answered with status 200; an answer without a status number is a failure.
bool RouteInboundMMSToEMail(std::string_view address, std::span<const uint8_t> notification,
                            std::span<const uint8_t> message);

}  // namespace gw
