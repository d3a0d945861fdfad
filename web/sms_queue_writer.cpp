#include "web/sms_queue_writer.h"

#include "core/strings.h"
#include "web/submission.h"

namespace gw {
namespace {

void Optional(SpoolText& t, std::string_view key, std::string_view value) {
  if (!value.empty()) t.Key(key, value);
}

void Flag(SpoolText& t, std::string_view key, bool on) {
  if (on) t.Key(key, "Yes");
}

void Flags(SpoolText& t, const SmsQueueFields& f) {
  Flag(t, "ReplyRequested", f.reply_requested);
  Flag(t, "ReceiptRequested", f.receipt_requested);
  Flag(t, "ReceiptDelivered", f.receipt_delivered);
  Flag(t, "ReceiptFailed", f.receipt_failed);
  Flag(t, "ReceiptIntransit", f.receipt_intransit);
  Optional(t, "ReceiptMessageID", f.receipt_message_id);
  Optional(t, "RouteToLocalUser", f.route_to_local_user);
}

void Options(SpoolText& t, const SmsQueueFields& f) {
  Optional(t, "Validity", f.validity);
  Optional(t, "ServiceType", f.service_type);
  Optional(t, "BillingInfo", f.billing_info);
  Optional(t, "SMSCRoute", f.smsc_route);
  Optional(t, "SMPPOptions", f.smpp_options);
}

void Message(SpoolText& t, const SmsQueueFields& f) {
  t.EscapedKey("Data", f.data);
  Optional(t, "UDH", f.udh);
  t.Key("pid", StringPrintf("%02X", f.pid));
  t.Key("dcs", StringPrintf("%02X", f.dcs));
  t.Key("Binary", f.binary ? "1" : "0");
}

}  // namespace

std::string_view CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string SmsQueueFileText(const SmsQueueFields& f, QueueKeyOrder order,
                             const WebRequest* request,
                             const std::vector<std::string>* extra_names) {
  SpoolText t;
  t.Section("SMS");
  Optional(t, "SubmitUser", f.submit_user);
  t.Key("SubmittedBy", f.submitted_by);
  switch (order) {
    case QueueKeyOrder::kSingle:
      Optional(t, "Sender", f.sender);
      Flags(t, f);
      Options(t, f);
      Message(t, f);
      t.Key("PhoneNumber", f.phone_number);
      break;
    case QueueKeyOrder::kParts:
      t.Key("PhoneNumber", f.phone_number);
      Optional(t, "Sender", f.sender);
      Flags(t, f);
      Options(t, f);
      Message(t, f);
      break;
    case QueueKeyOrder::kUcs2Parts:
      t.Key("PhoneNumber", f.phone_number);
      Optional(t, "Sender", f.sender);
      Options(t, f);
      Flags(t, f);
      Message(t, f);
      break;
  }
  if (request && extra_names) WriteExtraHttpArgs(t, *request, *extra_names);
  return t.str();
}

}  // namespace gw
