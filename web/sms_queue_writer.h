// The text of the outbound SMS request files that the web interface queues:
// "[SMS]" and one key=value line per key, in the order of the writer that a
// message kind uses. Every value goes through SpoolText, so no request value
// can add a line of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/spool.h"
#include "web/request_params.h"

namespace gw {

// Longest Data text of a single message.
inline constexpr size_t kSingleMessageDataMax = 1023;

// The orders of the keys after "[SMS]":
//  kSingle:    SubmitUser, SubmittedBy, Sender, flags, options, message,
//              PhoneNumber, extra parameters
//  kParts:     SubmitUser, SubmittedBy, PhoneNumber, Sender, flags, options,
//              message, extra parameters
//  kUcs2Parts: SubmitUser, SubmittedBy, PhoneNumber, Sender, options, flags,
//              message, extra parameters
// where flags are ReplyRequested, ReceiptRequested, ReceiptDelivered,
// ReceiptFailed, ReceiptIntransit, ReceiptMessageID and RouteToLocalUser;
// options are Validity, ServiceType, BillingInfo, SMSCRoute and SMPPOptions;
// and the message is Data, UDH, pid, dcs and Binary.
enum class QueueKeyOrder { kSingle, kParts, kUcs2Parts };

// The values of one queue file. Texts are written when not empty, flags as
// "Yes" when set; SubmittedBy, PhoneNumber, Data, pid, dcs and Binary always.
struct SmsQueueFields {
  std::string submit_user;
  std::string submitted_by;
  std::string phone_number;
  std::string sender;
  bool reply_requested = false;
  bool receipt_requested = false;
  bool receipt_delivered = false;
  bool receipt_failed = false;
  bool receipt_intransit = false;
  std::string receipt_message_id;
  std::string route_to_local_user;
  std::string validity;
  std::string service_type;
  std::string billing_info;
  std::string smsc_route;
  std::string smpp_options;
  std::string data;  // written with its line breaks escaped
  std::string udh;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
};

// The file's text. The extra parameters (WriteExtraHttpArgs) come last when
// request and names are given.
std::string SmsQueueFileText(const SmsQueueFields& fields, QueueKeyOrder order,
                             const WebRequest* request = nullptr,
                             const std::vector<std::string>* extra_names = nullptr);

// The text cut to at most max_bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t max_bytes);

}  // namespace gw
