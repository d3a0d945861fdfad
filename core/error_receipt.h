// The receipt that reports a queued message the gateway gave up on, shaped
// like an SMSC delivery receipt, addressed back to the message's sender and
// routed to the account that submitted it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/clock.h"

namespace gw {

// Characters of the failed message's data quoted after "text:".
inline constexpr size_t kReceiptTextChars = 19;

// "id:<id> sub:001 dlvrd:000 submit date:YYMMDDhhmm done date:YYMMDDhhmm
// stat:REJECTD err:<low 12 bits of the error, 3 hex digits> text:<first 19
// characters of the data>".
std::string FormatDeliveryErrorReceiptText(std::string_view message_id,
                                           const platform::LocalTime& submitted,
                                           const platform::LocalTime& done, uint32_t error_code,
                                           std::string_view data);

// The receipt's queue file: [SMS] SubmittedBy=Delivery-error-<recipient>,
// RouteToLocalUser=<account> (when not empty), Sender=<recipient>,
// PhoneNumber=<sender>, Data=<receipt text>, Binary=0, ReceiptFailed=Yes,
// ReceiptMessageId=<message id>.
std::string FormatDeliveryErrorReceipt(std::string_view message_id, std::string_view account,
                                       std::string_view sender, std::string_view recipient,
                                       std::string_view receipt_text);

// Queues the receipt for the failed queue file failed_path (its name gives the
// message id, its creation time the submit date) in the queue root. The path
// of the receipt, or nullopt when none could be created.
std::optional<std::string> QueueDeliveryErrorReceipt(const std::string& failed_path,
                                                     std::string_view account,
                                                     std::string_view sender,
                                                     std::string_view recipient,
                                                     uint32_t error_code, std::string_view data);

}  // namespace gw
