// Delivery of queued messages to the gateway's own accounts: the message is
// not sent to an SMSC but written into the account's mailbox USERS/<account>/Q,
// from where the account's SMPP session or the relay's POP3 server fetches it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "links/queue_file.h"

namespace gw {

inline constexpr const char* kInboundRoutingSection = "Inbound SMS Routing";

// The local account that takes a message for the recipient, if any:
// RouteToLocalUser when it names an account of the account file that may log
// in over SMPP or SMTP; else the account of the longest pattern of
// [Inbound SMS Routing] (account=pattern,pattern,...) that matches the
// recipient (of equally long ones the first).
bool FindLocalUserRoute(std::string_view recipient, std::string_view route_to_local_user,
                        std::string& account);

// Whether a message to the recipient can go anywhere: a number with a digit
// (what a link sends to once CleanPhoneNumber has run), or an address that
// FindLocalUserRoute gives to a local account as it stands. The queue engine
// drops a message without recipient unsent, and a link would send one
// without digits to an empty address.
bool IsDeliverableRecipient(std::string_view recipient, std::string_view route_to_local_user);

// The mailbox entry of the message: [SMS], ModemName (the link a received
// message came in on, when set), Sender (when set), PhoneNumber,
// Data (line breaks escaped), UDH (when set), pid and dcs as two hexadecimal
// digits, Binary=1 or 0, the request flags, the receipt keys of a receipt, and
// ServiceType, BillingInfo and SMPPOptions when set.
std::string FormatMailboxEntry(const QueuedSms& sms);

// Writes the message into the account's mailbox and logs it in the account's
// log and in SMSOUT (queue_file_name names the file in the outbound queue).
// The path of the mailbox entry, or nullopt when it cannot be created.
std::optional<std::string> DeliverToLocalUser(const QueuedSms& sms, std::string_view account,
                                              std::string_view queue_file_name);

}  // namespace gw
