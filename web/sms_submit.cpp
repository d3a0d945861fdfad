#include "web/sms_submit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "core/accounting.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/gsm7.h"
#include "core/quota.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/traffic_log.h"
#include "web/request_params.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";

void PlanUcs2(const Submission& s, const SmsSettings& settings, SmsPlan& plan) {
  WriteDebugLog(kLogName, "SMS message must be submitted with Unicode");
  WriteDebugLog(kLogName, s.text);
  std::u16string units;
  Utf8ToUcs2(s.text, units, kMaxTextUnits);
  plan.dcs = Ucs2Dcs(s.dcs);
  plan.file_binary = true;
  plan.admit_binary = false;
  plan.admit_data = s.text;
  std::u16string_view all(units);
  if (settings.send_long_messages_as_is || units.size() <= kSingleUcs2UnitsMax) {
    plan.order = QueueKeyOrder::kParts;
    plan.type_word = "Text";
    plan.udh = s.udh;
    std::u16string_view first = all.substr(0, kSingleUcs2UnitsMax);
    // Cut short between characters, never inside a surrogate pair.
    if (first.size() < all.size() && IsHighSurrogate(first.back())) first.remove_suffix(1);
    plan.data.push_back(UnitsToHex(first));
    return;
  }
  plan.order = QueueKeyOrder::kUcs2Parts;
  plan.type_word = "LongText";
  plan.concatenated = true;
  plan.data = SplitUcs2Parts(all);
}

void PlanLong7Bit(const Submission& s, const SmsSettings& settings, SmsPlan& plan) {
  std::vector<uint8_t> septets(kMaxCountedSeptets);
  septets.resize(Utf8ToGsm(s.text, septets));
  plan.order = QueueKeyOrder::kParts;
  plan.type_word = "LongText";
  plan.dcs = s.dcs == 0 ? settings.long_text_dcs : s.dcs;
  plan.file_binary = true;
  plan.concatenated = true;
  plan.admit_binary = false;
  plan.admit_udh = s.udh;
  plan.admit_data = s.text;
  plan.data = SplitSeptetParts(septets, settings.alt_long_text);
}

void PlanLongBinary(const Submission& s, SmsPlan& plan) {
  plan.order = QueueKeyOrder::kParts;
  plan.type_word = "Binary";
  plan.dcs = s.dcs;
  plan.file_binary = true;
  plan.concatenated = true;
  plan.admit_binary = true;
  plan.admit_udh = s.udh;
  plan.admit_data = s.text;
  if (!KeptHeaderElements(s.udh, plan.udh)) {
    plan.error =
        "Invalid format for UDH (the header leaves no room for data in a message that must be "
        "split into parts).";
    return;
  }
  if (!s.udh_text_septets.empty()) {
    // A text packed behind the request's header: its septets are packed
    // again behind each part's header, whose fill bits differ; cutting the
    // packed octets would shift every septet of the parts.
    plan.data = SplitSeptetPartsBehindHeader(s.udh_text_septets, plan.udh.size());
  } else {
    plan.data = SplitBinaryParts(s.text, plan.udh.size(), IsUcs2Dcs(static_cast<uint8_t>(s.dcs)));
  }
  if (plan.data.size() > kMaxConcatParts) {
    // The part numbers of the concatenation element would wrap and parts
    // would overwrite each other's files.
    plan.error =
        StringPrintf("Message too long (the data needs %zu parts, at most %zu are possible).",
                     plan.data.size(), kMaxConcatParts);
    plan.data.clear();
  }
}

void PlanSingle(const Submission& s, SmsPlan& plan) {
  plan.order = QueueKeyOrder::kSingle;
  plan.type_word = s.binary ? "Binary" : "Text";
  plan.dcs = s.dcs;
  plan.file_binary = s.binary;
  plan.udh = s.udh;
  plan.data.emplace_back(CutUtf8(s.text, kSingleMessageDataMax));
  plan.admit_binary = s.binary;
  plan.admit_udh = s.udh;
  plan.admit_data = s.text;
}

std::string QueueSubDirectory(const Submission& s, const SmsSettings& settings) {
  return settings.separate_user_queues ? s.who.account : std::string();
}

}  // namespace

SmsQueueFields CommonQueueFields(const Submission& s) {
  SmsQueueFields f;
  f.submit_user = s.who.account;
  f.submitted_by = s.who.peer;
  f.sender = s.sender;
  f.reply_requested = s.reply_requested;
  f.receipt_requested = s.receipt_requested;
  f.receipt_delivered = s.receipt_delivered;
  f.receipt_failed = s.receipt_failed;
  f.receipt_intransit = s.receipt_intransit;
  f.receipt_message_id = s.receipt_message_id;
  f.route_to_local_user = s.local_user;
  f.validity = s.validity;
  f.service_type = s.service_type;
  f.billing_info = s.billing_info;
  f.smsc_route = s.smsc_route;
  f.smpp_options = s.smpp_options;
  f.pid = s.pid;
  return f;
}

bool AdmitAccountMessages(const std::string& account, const AccountingMessage& message,
                          const std::vector<std::string>& recipients, uint32_t count,
                          std::string& reason) {
  return CheckMessageQuota(account, reason, count, true) &&
         AccountingPreAuthorizeList(message, recipients, count, &reason) == 0 &&
         CheckCredit(account, &reason, static_cast<int32_t>(count), true) >= 0;
}

void ChargeAccountMessages(const std::string& account, uint32_t count) {
  std::string reason;
  CheckCredit(account, &reason, static_cast<int32_t>(count), false);
  CheckMessageQuota(account, reason, count, false);
}

namespace {

AccountingMessage BinaryAccounting(const Submission& s, uint8_t dcs, std::string_view udh,
                                   std::string_view data) {
  AccountingMessage m;
  m.account = s.who.account;
  m.submit_ip = s.who.peer;
  m.sender = s.sender;
  m.binary = true;
  m.dcs = dcs;
  m.udh_hex = std::string(udh);
  m.data = std::string(data);
  return m;
}

}  // namespace

std::string RecordQueuedBinaryPart(const Submission& s, const std::string& recipient,
                                   const std::string& name, std::string_view web_type,
                                   std::string_view account_type, uint8_t dcs,
                                   const SmsQueueFields& fields) {
  const std::string& account = s.who.account;
  WriteSmsWebLog(s.who.peer, account, name, web_type);
  if (!account.empty()) {
    MessageDetails details;
    details.binary = true;
    details.dcs = dcs;
    details.udh = fields.udh;
    details.data = fields.data;
    details.sender = s.sender;
    WriteUserSmsLog(account, "SMSSubmit", recipient, s.who.peer, name, account_type, details);
    AccountingNotify(BinaryAccounting(s, dcs, fields.udh, fields.data), recipient, name);
  }
  return StringPrintf("MessageID=%s, Recipient=%s", name.c_str(), recipient.c_str());
}

void RecordProxyPush(const Submission& s, const std::string& recipient,
                     std::string_view type_word, std::string_view log_udh, uint8_t log_dcs,
                     std::string_view hex, uint8_t dcs, std::string_view accounting_udh) {
  const std::string& account = s.who.account;
  WriteSmsWebLog(s.who.peer, account, "", type_word);
  if (account.empty()) return;
  MessageDetails details;
  details.binary = true;
  details.dcs = log_dcs;
  details.udh = log_udh;
  details.data = hex;
  details.sender = s.sender;
  WriteUserSmsLog(account, "WAPPush", recipient, s.who.peer, "", type_word, details);
  AccountingNotify(BinaryAccounting(s, dcs, accounting_udh, hex), recipient, "");
}

SmsSettings SmsSettings::FromGateway() {
  const GatewayState& g = Gateway();
  SmsSettings s;
  s.send_long_messages_as_is = g.settings.send_long_messages_as_is;
  s.alt_long_text = g.settings.alt_long_text;
  s.long_text_dcs = g.settings.long_text_dcs;
  s.separate_user_queues = g.settings.separate_user_queues;
  s.extra_http_args = g.tables.extra_http_args;
  return s;
}

std::string SmsPlan::PartUdh(uint8_t reference, size_t index) const {
  if (!concatenated) return udh;
  return ConcatPartUdh(reference, parts(), index + 1, udh);
}

SmsPlan PlanSmsMessage(Submission& s, const SmsSettings& settings) {
  ReplaceGreekLookalikes(s.text, kSubmissionTextMax + 1);
  SmsPlan plan;
  // A text goes in UCS-2 when it needs it, and when its client asked for a
  // UCS-2 coding: the phone reads two octets a character then.
  if (!s.binary && (UTF8StringRequiresUnicodeEncoding(s.text) ||
                    IsUcs2Dcs(static_cast<uint8_t>(s.dcs)))) {
    plan.path = SmsPath::kUcs2;
    PlanUcs2(s, settings, plan);
  } else if (!settings.send_long_messages_as_is && !s.binary &&
             CountGsmSeptets(s.text) > kSingleSeptetsMax) {
    plan.path = SmsPath::kLong7Bit;
    PlanLong7Bit(s, settings, plan);
  } else if (!settings.send_long_messages_as_is && s.binary &&
             s.text.size() + s.udh.size() > kSingleBinaryHexMax) {
    plan.path = SmsPath::kLongBinary;
    PlanLongBinary(s, plan);
  } else {
    plan.path = SmsPath::kSingle;
    PlanSingle(s, plan);
  }
  return plan;
}

SubmitOutcome SubmitSmsMessage(const WebRequest& request, Submission& s,
                               const SmsSettings& settings) {
  SubmitOutcome outcome;
  SmsPlan plan = PlanSmsMessage(s, settings);
  if (!plan.error.empty()) {
    outcome.invalid = plan.error;
    return outcome;
  }
  const std::string& account = s.who.account;
  const bool single = plan.path == SmsPath::kSingle;
  if (single) WriteDebugLog(kLogName, "Before message loop");

  // Admission of the whole submission.
  if (!account.empty()) {
    const uint32_t count = static_cast<uint32_t>(s.recipients.size() * plan.parts());
    AccountingMessage message;
    message.account = account;
    message.submit_ip = s.who.peer;
    message.sender = s.sender;
    message.binary = plan.admit_binary;
    message.pid = s.pid;
    message.dcs = plan.dcs;
    message.udh_hex = plan.admit_udh;
    message.data = plan.admit_data;
    std::string reason;
    if (!AdmitAccountMessages(account, message, s.recipients, count, reason)) {
      outcome.refused = true;
      outcome.reason = reason;
      return outcome;
    }
  }

  SmsQueueFields fields = CommonQueueFields(s);
  fields.dcs = plan.dcs;
  fields.binary = plan.file_binary;
  const std::string sub = QueueSubDirectory(s, settings);
  std::string directory;
  if (single) {
    WriteDebugLog(kLogName, "Before message loop");
    directory = GetQueueDirectory(sub, 0);
    WriteDebugLog(kLogName, "Begin message loop");
  }
  const uint32_t batch = std::max<uint32_t>(Gateway().settings.max_qdir_entries, 1);
  uint32_t written = 0;
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    const uint32_t index = static_cast<uint32_t>(i);
    if (!single) {
      directory = GetQueueDirectory(sub, index);
    } else if (i > 0 && index % batch == 0) {
      directory = GetQueueDirectory(sub, index);
    }
    fields.phone_number = recipient;
    const uint8_t reference =
        plan.parts() > 1 ? NextFreeConcatReference(directory, recipient) : uint8_t{0};
    for (size_t part = 0; part < plan.parts(); ++part) {
      fields.data = plan.data[part];
      fields.udh = plan.PartUdh(reference, part);
      const std::string text =
          SmsQueueFileText(fields, plan.order, &request, &settings.extra_http_args);
      std::optional<std::string> path =
          plan.parts() == 1 ? CreateUniqueFile(directory, "req", text)
                            : CreateSegmentQueueFile(directory, recipient, reference,
                                                     static_cast<uint32_t>(plan.parts()),
                                                     static_cast<uint32_t>(part + 1), text);
      if (!path) {  // that recipient's part is not sent, nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name = std::string(FileBaseName(*path));
      WriteSmsWebLog(s.who.peer, account, name, plan.type_word);
      if (!account.empty()) {
        const bool log_binary = single ? s.binary : true;
        const std::string& log_udh = single ? s.udh : fields.udh;
        const std::string& log_data = single ? s.text : fields.data;
        MessageDetails details;
        details.binary = log_binary;
        details.pid = s.pid;
        details.dcs = plan.dcs;
        details.udh = log_udh;
        details.data = log_data;
        details.sender = s.sender;
        WriteUserSmsLog(account, "SMSSubmit", recipient, s.who.peer, name, plan.type_word, details);
        AccountingMessage message;
        message.account = account;
        message.submit_ip = s.who.peer;
        message.sender = s.sender;
        message.binary = log_binary;
        message.pid = s.pid;
        message.dcs = plan.dcs;
        message.udh_hex = log_udh;
        message.data = log_data;
        AccountingNotify(message, recipient, name);
        ++written;
      }
      outcome.answers.push_back(
          StringPrintf("MessageID=%s, Recipient=%s", name.c_str(), recipient.c_str()));
    }
  }
  if (single) WriteDebugLog(kLogName, "End message loop");

  if (!account.empty() && written > 0) ChargeAccountMessages(account, written);
  return outcome;
}

void NotQueued::Add(const std::string& recipient) {
  if (reason.empty()) reason = std::strerror(errno);
  if (recipients.empty() || recipients.back() != recipient) recipients.push_back(recipient);
}

std::string NotQueuedPage(bool browser, const NotQueued& not_queued,
                          const std::vector<std::string>& answers) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 500 Internal Server Error");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Message Not Queued\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error:  Message Not Queued\r\n"
      "</H1>\r\n";
  page += HtmlEscape("Unable to write the queue file: " + not_queued.reason) + "<p>\r\n";
  for (const std::string& recipient : not_queued.recipients) {
    page += HtmlEscape("NotQueued, Recipient=" + recipient) + "<br>\r\n";
  }
  for (const std::string& answer : answers) page += HtmlEscape(answer) + "<br>\r\n";
  page += "</BODY></HTML>\r\n";
  return page;
}

std::string QuotaExceededPage(bool browser, std::string_view reason) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 403 Forbidden");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Message Quota Exceeded\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error:  Message Quota Exceeded\r\n"
      "</H1>\r\n";
  page += HtmlEscape(reason);
  page += "\r\n</BODY></HTML>\r\n";
  return page;
}

}  // namespace gw
