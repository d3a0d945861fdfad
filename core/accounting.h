// Accounting callbacks: with SMSAccountingURL set, the gateway asks that URL
// before it accepts a submission (pre-authorisation) and tells it about every
// message it has queued (notification). Both are HTTP GET requests whose
// parameters are appended to the configured URL; the service answers in plain
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// Result when the accounting service refuses without a code of its own or
// cannot be asked: the SMPP throttling error 0x58.
inline constexpr uint32_t kAccountingRefused = 88;
// Most characters of the reason text returned to the submitter.
inline constexpr size_t kRejectReasonMax = 100;
// Reason text when the service gives none.
inline constexpr std::string_view kDefaultRejectReason = "Quota exceeded for account";
// Request URLs are built up to this many characters (the rest is cut).
inline constexpr size_t kAccountingUrlMax = 16383;
// Each recipient of a list is cut to this many characters.
inline constexpr size_t kAccountingRecipientMax = 499;

// What the service is told about a message. Empty texts and zero numbers are
// left out of the request.
struct AccountingMessage {
  std::string_view type = "SMSSend";  // request type, sent as it stands
  std::string_view account;           // the submitting account
  std::string_view submit_ip;         // the submitter's IP address
  std::string_view sender;            // the sender address
  bool binary = false;
  unsigned pid = 0;          // protocol identifier (low 8 bits sent, in hexadecimal)
  unsigned dcs = 0;          // data coding scheme (low 8 bits sent, in hexadecimal)
  std::string_view udh_hex;  // user data header as hexadecimal text
  std::string_view data;     // hexadecimal data of a binary message, else the text
};

// The pre-authorisation request: base_url, '&' or '?', then PreAuth=Yes&Type=,
// From, To, MsgCount (always), SubmitIP, Sender, Binary=1, PID, DCS, UDH and
// Data (binary) or Text, values percent-encoded except the type.
std::string BuildPreAuthorizeUrl(std::string_view base_url, const AccountingMessage& message,
                                 std::string_view recipients, uint32_t message_count);
// The notification request: as above with Type=, From, To, MessageID, SubmitIP
// and the rest, without PreAuth and MsgCount.
std::string BuildNotifyUrl(std::string_view base_url, const AccountingMessage& message,
                           std::string_view recipient, std::string_view message_id);

// Reads the service's answer (searched whole, without regard to case): the
// number after "SMPPErrorCode=" (decimal, or hexadecimal after "0x"); else,
// or when that is 0, 88 when "PreAuth=Deny" is present; else 0. When the
// result is not 0 and reason is given, it receives the text after
// "RejectMessage=" (up to 100 characters and the first control character) or
// the default reason.
uint32_t EvaluatePreAuthorizeAnswer(std::string_view answer, std::string* reason);

// 0 when the submission may go ahead, otherwise the SMPP command status to
// refuse it with. Always 0 without SMSAccountingURL; 88 (reason untouched)
// when the service cannot be reached or answers with a status other than 2xx.
uint32_t AccountingPreAuthorize(const AccountingMessage& message, std::string_view recipient,
                                uint32_t message_count, std::string* reason);
// The same for a list of recipients, joined with ',' (each without leading
// blanks and cut to 499 characters).
uint32_t AccountingPreAuthorizeList(const AccountingMessage& message,
                                    std::span<const std::string> recipients, uint32_t message_count,
                                    std::string* reason);
// Tells the service that a message was queued; the answer and any failure
// are ignored. Does nothing without SMSAccountingURL.
void AccountingNotify(const AccountingMessage& message, std::string_view recipient,
                      std::string_view message_id);

}  // namespace gw
