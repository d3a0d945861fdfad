// Intake of received messages: every message or delivery receipt that comes
// in on an SMSC link (SMPP, UCP and CIMD receive callbacks, the modem's
// receive paths) is stored by WriteInboundMessage as an SMS-IN file for the
// inbound workers, or, when the link says so, handed straight back to the
// outbound queue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gw {

// Longest values taken from the extra parameters of a received message.
inline constexpr size_t kExtraValueMax = 99;
inline constexpr size_t kKeptSmppOptionsMax = 499;

// What the extra parameters ("name=value;name=value", as the SMPP library
// passes them) carry for the gateway: ServiceType and RouteToLocalUser (first
// occurrence of each, key without regard to case, blanks after '=' skipped,
// value up to ';'), and the "SMPPOption_<name>=<value>" items whose name has
// a non-empty entry in [SMPPOptions], joined as
// "SMPPOption_<name>=<value>; ..." (at most 499 characters).
struct ExtraParameters {
  std::string service_type;
  std::string route_to_local_user;
  std::string validity;
  std::string smpp_options;
};
ExtraParameters ParseExtraParameters(std::string_view extra);

// Stores one received message, whole and on stable storage (file and
// directory entry) before this returns, so the link may answer for it. The
// link name may be empty (no link); pid and dcs are used as bytes; flags are
// MessageFlag bits. False when it could not be stored (the caller has already
// written its SMSIN line): the link should let the message centre try again.
bool WriteInboundMessage(std::string_view link_name, std::string_view sender,
                         std::string_view recipient, std::string_view udh_hex,
                         std::string_view data, int pid, int dcs, uint32_t flags, bool binary,
                         std::string_view receipt_message_id, std::string_view extra_parameters);

}  // namespace gw
