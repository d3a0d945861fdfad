// Text and binary message submission: how a message is encoded (GSM 7-bit
// or UCS-2) and split into concatenated parts, the account's admission
// (quota, accounting, credit), one queue file per recipient and part with its
// logs and answer line, and the charge for what was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/accounting.h"
#include "core/sms_segments.h"
#include "web/sms_queue_writer.h"
#include "web/submission.h"

namespace gw {

// The settings that shape a message.
struct SmsSettings {
  bool send_long_messages_as_is = false;
  bool alt_long_text = false;
  uint8_t long_text_dcs = 0;
  bool separate_user_queues = false;
  std::vector<std::string> extra_http_args;
  // From the gateway's settings.
  static SmsSettings FromGateway();
};

enum class SmsPath { kSingle, kUcs2, kLong7Bit, kLongBinary };

// A message cut into what each recipient's files carry.
struct SmsPlan {
  SmsPath path = SmsPath::kSingle;
  std::string error;  // set when the message cannot be sent this way
  QueueKeyOrder order = QueueKeyOrder::kSingle;
  const char* type_word = "Text";
  uint8_t dcs = 0;
  bool file_binary = false;
  // Data of each part; one entry for a message that is not split.
  std::vector<std::string> data;
  // True when every part carries a concatenation header.
  bool concatenated = false;
  // The user's own header elements kept behind the concatenation element
  // (hexadecimal), or the request's UDH of a message that is not split.
  std::string udh;
  // What the admission checks are told.
  bool admit_binary = false;
  std::string admit_udh;
  std::string admit_data;

  size_t parts() const { return data.size(); }
  // The UDH of part index (from 0) under the concatenation reference.
  std::string PartUdh(uint8_t reference, size_t index) const;
};

// Whether the account may send count messages to the recipients: its quota,
// the accounting service, then its credit, all checked without charging.
// False with the reason when one of them refuses.
bool AdmitAccountMessages(const std::string& account, const AccountingMessage& message,
                          const std::vector<std::string>& recipients, uint32_t count,
                          std::string& reason);
// Charges the account for count messages written: credit, then quota.
void ChargeAccountMessages(const std::string& account, uint32_t count);

// A binary part of the submission written as the queue file name: its SMSWEB
// line (web_type) and, for an account, its log line (account_type) and
// accounting notification. The answer line of the part.
std::string RecordQueuedBinaryPart(const Submission& submission, const std::string& recipient,
                                   const std::string& name, std::string_view web_type,
                                   std::string_view account_type, uint8_t dcs,
                                   const SmsQueueFields& fields);
// A push of hex octets handed to the push proxy for the recipient: its SMSWEB
// line and, for an account, its "WAPPush" log line (with log_udh and log_dcs
// as the details) and its accounting notification under accounting_udh.
void RecordProxyPush(const Submission& submission, const std::string& recipient,
                     std::string_view type_word, std::string_view log_udh, uint8_t log_dcs,
                     std::string_view hex, uint8_t dcs, std::string_view accounting_udh);

// The queue-file keys every file of the submission shares (account,
// sender, receipt requests, validity, route and options).
SmsQueueFields CommonQueueFields(const Submission& submission);

// Chooses the path and cuts the message. The text gets the Greek capitals
// that look like Latin letters replaced first.
SmsPlan PlanSmsMessage(Submission& submission, const SmsSettings& settings);

// The queue files of a submission that could not be written (a full disk,
// a failing device): nothing of theirs is sent, logged or charged, and the
// answer says so.
struct NotQueued {
  std::vector<std::string> recipients;  // each once, in the order of the files
  std::string reason;                   // why the first file failed
  // Notes the recipient of a file just refused; the reason is taken from
  // errno.
  void Add(const std::string& recipient);
  bool empty() const { return recipients.empty(); }
};

// What a submission came to.
struct SubmitOutcome {
  std::string invalid;   // the message cannot be sent: "Invalid Parameter"
  bool refused = false;  // quota, accounting or credit said no
  std::string reason;
  // "MessageID=<file name>, Recipient=<recipient>", one per file written.
  std::vector<std::string> answers;
  NotQueued not_queued;
};

// Runs the submission of a text or binary message: admission for an
// account, then the files, logs and answers, then the charge for the files
// written.
SubmitOutcome SubmitSmsMessage(const WebRequest& request, Submission& submission,
                               const SmsSettings& settings);

// The answer to a refusal by quota, accounting or credit (403, or 200 for a
// browser).
std::string QuotaExceededPage(bool browser, std::string_view reason);

// The answer to a submission of which some or all files could not be
// written (500, or 200 for a browser): the recipients not queued, the
// reason, and the answer lines of the files that were written.
std::string NotQueuedPage(bool browser, const NotQueued& not_queued,
                          const std::vector<std::string>& answers);

}  // namespace gw
