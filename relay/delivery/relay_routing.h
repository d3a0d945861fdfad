// Where a recipient of an MMS goes, and the small address routines every
// message road of the relay shares.
//
// Routed recipient form: the address followed by "/TYPE=" and a delivery type:
//   /TYPE=PLMN             a phone served by this relay (stored and notified)
//   /TYPE=WAPP[:template]  a phone reached by WAP push only
//   /TYPE=DENY             blocked
//   /TYPE=SMS::<route>     SMS through the route whose VASP.INI Protocol is SMS
//   /TYPE=VASP:<route>     queued for an outbound route (tied routes joined
//                          by ':', first:second)
//
// The routing table is the [Outbound MMS Routing] section of PLENKO.INI: one
// line per route, "route=pattern,pattern,..." (no blanks trimmed). The route
// is a directory of VASPOUT or one of the words "Direct", "WAPPush",
// "BlockMessage". Phone recipients are matched against every pattern, e-mail
// recipients only against patterns holding '@'. The longest matching pattern
// wins. The section is cached for the process and reloaded when PLENKO.INI
// changes (looked at no more than every 15 seconds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/relay_user_lookup.h"

namespace gw {

struct RelaySettings;

inline constexpr std::string_view kTypeSuffix = "/TYPE=";
// Bounds of the address buffers of the routing routines.
inline constexpr size_t kRoutedRecipientMax = 499;
inline constexpr size_t kEmailAddressMax = 250;
inline constexpr size_t kPatternRunMax = 499;
inline constexpr size_t kRouteNameListMax = 1023;
// The routing table is looked at again after this many seconds.
inline constexpr int64_t kRoutingTableCheckSeconds = 15;
inline constexpr const char* kOutboundRoutingSection = "Outbound MMS Routing";

// ---- The routed form ----

// Offset of the first "/TYPE=" (exact case, or without regard to case).
size_t FindTypeSuffix(std::string_view text);
size_t FindTypeSuffixNoCase(std::string_view text);
// The text before the first "/TYPE=" (exact case / without regard to case).
std::string_view CutAtType(std::string_view text);
std::string_view CutAtTypeNoCase(std::string_view text);
// The text after "/TYPE=" (without regard to case); empty when there is none.
std::string_view RoutedType(std::string_view text);

// ---- RFC 822 address forms ----

// The bare address of an address form: "Joe <joe@x>" -> "joe@x",
// "joe (Joe Bloggs)" -> "joe". At most 250 characters; a control byte ends
// the text.
std::string ExtractEMailAddress(std::string_view text);
// The display name: "Joe <joe@x>" -> "Joe", "joe (Joe Bloggs)" -> "Joe
// Bloggs"; an address without either form is its own display name.
std::string ExtractDisplayName(std::string_view text);

// ---- Phone numbers ----

// The international prefix ('+' and one to three digits) that begins the
// number; "" when it begins without '+' or with no known prefix.
std::string_view FindCountryCodePrefix(std::string_view number);
// 1 for a leading '+', plus the decimal digits that follow up to the first
// other character.
int CountPhoneDigits(std::string_view text);
// Puts the recipient into international form relative to the sender's
// country (short codes and numbers already beginning with '+' stay). The
// result is bounded to kRoutedRecipientMax characters.
void NormalizePhoneNumber(std::string_view sender, std::string& recipient);
void NormalizePhoneNumber(std::string_view sender, std::string& recipient,
                          const RelaySettings& settings);

// ---- Patterns and routes ----

// Wildcard match ('*', '?'; case counts). A '*' moves to the first occurrence
// of the literal run after it (no backtracking); a '*' with an empty run
// after it (at the end, or before another wildcard) matches whatever follows.
bool CheckPatternMatch(std::string_view pattern, std::string_view text);

// Whether the preferred-sender list pins the sender to a route (to the given
// route when route is not empty); the first such route goes to out when given.
bool FindSenderRoute(std::string_view sender, std::string_view route, std::string* out = nullptr);
bool FindSenderRoute(const std::vector<std::string>& preferred_senders, std::string_view sender,
                     std::string_view route, std::string* out);

// The route of a recipient by the routing table (out emptied first). With a
// wanted route the result is true only when that route is chosen (it wins a
// tie); join_ties joins routes of equally long patterns with ':'; use_default
// gives an unmatched phone recipient DefaultOutboundRoute, else "WAPPush"
// when WAPPushToExternalUsers is on. Sender may be empty.
bool CheckOutboundRouting(std::string_view sender, std::string_view recipient,
                          std::string_view wanted_route, bool join_ties, bool use_default,
                          std::string& out_route);
// [VASP] Protocol of VASPOUT/<route>/VASP.INI; "" when the route names no
// directory there.
std::string OutboundRouteProtocol(std::string_view route);
// Forgets the cached routing table (tests, and when the settings file moves).
void ResetRoutingTableCache();

// Rewrites the recipient in place into its routed form, or leaves it as it
// is (e-mail addresses, explicit routes other than PLMN, no route found).
// sender: the submitting account ("VASP:name", a phone number or an address);
// message_sender: the sender given in the message (may be empty);
// routing_sender: overrides the sender for table routing (may be empty);
// size: the message size in bytes (0 = not given);
// users: the request's look-up of relay users, when it has one.
void MMSRoutingCallback(std::string_view sender, std::string& recipient,
                        std::string_view message_sender, std::string_view routing_sender,
                        uint32_t size, RelayUserLookup* users = nullptr);

// Routes the address that a report goes to (the sender of the reported
// message, with or without its "/TYPE=" suffix) and says whether it goes
// anywhere. A mail address stays as it is. A VASP account ("VASP:" and its
// name) takes its reports only through an outbound route that the routing
// service or the routing table gives its address ("VASP:acme/TYPE=VASP:
// route", sent on as the route's kind of report, such as an MM7
// DeliveryReportReq), never as a phone: without such a route it gets none
// (false, logged). Any other address is a phone: its route, else
// "/TYPE=PLMN".
// submitter: the VASP account that submitted the reported message, when
// known (its status file records it): its reports go only through that
// route, whatever sender address the message named, which the routed
// address keeps ("+447700900123/TYPE=VASP:route"); the account's own sender
// address, or none, becomes the account. Without the route a mail address
// stays as it is and anything else gets nothing (false, logged).
bool RouteReportRecipient(std::string& address, std::string_view submitter = {});

// Normalises and routes every entry ("TO:", "CC:", "BCC:" prefixes kept;
// "D-TO:" and "D-CC:" entries and e-mail addresses left alone); a phone
// entry left without a route is marked "/TYPE=PLMN".
void RouteRecipientList(std::string_view sender, std::vector<std::string>& list,
                        std::string_view message_sender, std::string_view routing_sender,
                        uint32_t size, RelayUserLookup* users = nullptr);

// The [IPNotify] address of a phone (the key cut at "/TYPE="); true when one
// is set, copied to out when given.
bool FindIPNotifyAddress(std::string_view phone, std::string* out = nullptr);
// Whether the address (cut at "/TYPE=") is a relay user; always false with
// DisableMMSDirectDelivery. users: as for MMSRoutingCallback.
bool IsLocalRelayUser(std::string_view address, RelayUserLookup* users = nullptr);

}  // namespace gw
