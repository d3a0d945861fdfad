#include "relay/delivery/deliver_message.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/alerts.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/process.h"
#include "platform/os/profile.h"
#include "relay/core/message_status.h"
#include "relay/core/mms_text_file.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr const char* kLogName = "DeliverMMSMessage";
constexpr size_t kRoutingValueMax = 249;
constexpr size_t kEntryTextMax = 1023;
constexpr size_t kShortCodeMax = 249;
constexpr size_t kReportRecipientMax = 249;
constexpr size_t kCallbackMax = 499;
constexpr int kCallbackWaitMs = 300 * 1000;
constexpr int64_t kSettingsRefreshSeconds = 60;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldDeliveryReport = 0x86;

DeliveryClassHandlers& Handlers() {
  static DeliveryClassHandlers handlers;
  return handlers;
}

using platform::StartsWithNoCase;

// CR, LF and NUL dropped, so that no value can start a header line of its own.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

void RefreshSettings() {
  static std::atomic<int64_t> last_refresh{0};
  const int64_t now = platform::UnixSeconds(platform::Now());
  if (now - last_refresh.load() <= kSettingsRefreshSeconds) return;
  std::fprintf(stderr, "Scanning INI...\r\n");
  last_refresh.store(now);
  const bool wap_push = IsTrueSetting(RelayIniString("PLENKO", "WAPPushToExternalUsers", "No", 50));
  bool& setting = Relay().settings.wap_push_to_external_users;
  if (setting != wap_push) setting = wap_push;
}

std::string MessageHostName(std::string_view sender) {
  std::string host = RelayUrlHostName();
  const std::string key(CutAtTypeNoCase(sender));
  if (!key.empty()) {
    const std::string over =
        RelayIniString("HostNameSenderOverride", key, "", kRelayHostNameMax + 1);
    if (!over.empty()) host = over;
  }
  return host;
}

void Reject(MmsDelivery& d, std::string* error_text, std::string text, const char* log_name) {
  if (text.size() > kEntryTextMax) text.resize(kEntryTextMax);
  if (error_text) *error_text = text;
  WriteDebugLogRelay(log_name, text);
  d.error = true;
}

// The hand-off of the whole message to the gateway's inbound MMS directory;
// false when it could not be stored there (nothing is left then).
bool HandToMmsIn(const MmsDelivery& d) {
  const std::string dir = GetMmsInDirectory();
  std::string header_path;
  for (int tries = 0; tries < kMaxUniqueFileTries; ++tries) {
    header_path = dir + StringPrintf("%08xa.hdr", NextMessageIdRelay());
    struct stat st {};
    if (::stat(header_path.c_str(), &st) != 0) break;
  }
  DumpPacketRelay(kLogName, d.pdu);
  const std::vector<std::string> none;
  const std::string_view sender = d.sender.empty() ? d.account : d.sender;
  if (!StoreMMSMessageToFile(d.pdu, sender, d.recipients ? *d.recipients : none, header_path)) {
    WriteDebugLogRelay(kLogName, "Error storing " + header_path);
    return false;
  }
  ExecReceiveMMSCallback(header_path);

  std::vector<uint8_t> field;
  if (!FindMmsHeader(d.pdu, kFieldDeliveryReport, field, 8) || field.size() < 2 ||
      field[1] != 0x80 || !d.recipients) {
    return true;
  }
  // The reports of a VASP's message go by the route that takes its reports,
  // whatever sender address it named, or nowhere.
  std::string report_to(d.sender);
  if (IsVASPAccount(d.account) && !RouteReportRecipient(report_to, d.account)) return true;
  const bool by_mail = IsPlainMailAddress(report_to);
  const std::string report_dir = ProgramDirectory() + (by_mail ? "PLENKOOUT/" : "PLENKOIN/");
  platform::EnsureDirectory(report_dir);
  std::string domain = RelayIniString("PLENKO", "DomainName", "", 250);
  if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", "unknown", 250);
  std::string system_user = RelayIniString("PLENKO", "SystemUser1", "", 250);
  if (system_user.empty()) system_user = "system-user";
  for (const std::string& entry : *d.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only) continue;
    const std::string recipient(CutAtTypeNoCase(parts.address.substr(0, kReportRecipientMax)));
    if (recipient.empty()) continue;
    CreateUniqueFile(
        report_dir, "RFC",
        FormatMmsInDeliveryReport(report_to, recipient, d.message_id, domain, system_user));
  }
  return true;
}

// The account's own routing; true when it settled the message: handed off
// whole, or store_failed set when that failed.
bool ApplyAccountRouting(MmsDelivery& d) {
  const std::string& value = d.mms_routing;
  std::vector<std::string>& list = *d.recipients;
  if (StartsWithNoCase(value, "localuser:")) return false;
  if (value.find('@') != std::string::npos) {
    if (list.empty()) list.emplace_back();
    list[0] = "TO: " + value;
    for (size_t i = 1; i < list.size(); ++i) list[i].clear();
    return false;
  }
  if (platform::EqualsNoCase(value, "~MMSIN")) {
    if (!HandToMmsIn(d)) d.store_failed = true;
    return true;
  }
  for (std::string& entry : list) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.address.empty()) continue;
    entry = std::string(parts.prefix) + std::string(CutAtTypeNoCase(parts.address)) +
            "/TYPE=VASP:" + value;
  }
  return false;
}

// Classifies one entry (not listed only), rewriting it where needed.
void ClassifyEntry(MmsDelivery& d, std::string& entry, std::string* error_text) {
  RecipientEntryParts parts = SplitRecipientEntry(entry);
  if (parts.address.empty()) return;
  ++d.recipient_count;
  const std::string prefix(parts.prefix);
  std::string address(parts.address.substr(0, kEntryTextMax));
  if (ApplyShortCode(address)) entry = prefix + address;
  parts = SplitRecipientEntry(entry);
  const std::string_view addr = parts.address;

  const size_t type_at = FindTypeSuffixNoCase(addr);
  if (type_at != std::string_view::npos) {
    const std::string_view word = addr.substr(type_at + kTypeSuffix.size());
    switch (ClassifyRecipientAddress(addr)) {
      case RecipientClass::kPhone:
        WriteDebugLogRelay(kLogName, "Found Phone Recip");
        d.has_phone = true;
        break;
      case RecipientClass::kWapPush:
        WriteDebugLogRelay(kLogName, "Found WAP Push Recip");
        d.has_wap_push = true;
        if (d.wap_template.empty() && word.size() > 4 && word[4] == ':') {
          d.wap_template = std::string(word.substr(5));
        }
        break;
      case RecipientClass::kSms:
        WriteDebugLogRelay(kLogName, "Found SMS Recip");
        d.has_sms = true;
        break;
      case RecipientClass::kRoute:
        WriteDebugLogRelay(kLogName, "Found VASP Recip - " + std::string(word.substr(5)));
        d.has_route = true;
        break;
      case RecipientClass::kDenied:
        Reject(d, error_text, "Unsupported Recipient: " + std::string(addr.substr(0, type_at)),
               "ThreadProcessConnection");
        break;
      default:
        Reject(d, error_text, "Invalid Recipient: " + std::string(addr), "ThreadProcessConnection");
        break;
    }
    return;
  }
  if (addr.find('@') == std::string_view::npos) {
    Reject(d, error_text, "Invalid Recipient: " + std::string(addr), kLogName);
    return;
  }
  std::string route;
  if (!CheckOutboundRouting(d.RoutingSender(), addr.substr(0, kEntryTextMax), {}, false, true,
                            route)) {
    WriteDebugLogRelay(kLogName, "Found E-Mail Recip");
    d.has_email = true;
    return;
  }
  // The route words of the table itself, as their protocols.
  std::string protocol = route;
  if (!platform::EqualsNoCase(route, "Direct") && !platform::EqualsNoCase(route, "WAPPush") &&
      !platform::EqualsNoCase(route, "BlockMessage")) {
    protocol = OutboundRouteProtocol(route);
  }
  if (platform::EqualsNoCase(protocol, "Direct") || platform::EqualsNoCase(protocol, "WAPPush")) {
    WriteDebugLogRelay(kLogName, "Found E-Mail Recip");
    d.has_email = true;
    return;
  }
  if (platform::EqualsNoCase(protocol, "BlockMessage")) {
    Reject(d, error_text, "Unsupported Recipient: " + std::string(addr), "ThreadProcessConnection");
    return;
  }
  entry = prefix + ExtractEMailAddress(CutAtType(addr)) + "/TYPE=VASP:" + route;
  WriteDebugLogRelay(kLogName, "Found VASP Recip - " + route);
  d.has_route = true;
}

}  // namespace

RecipientEntryParts SplitRecipientEntry(std::string_view entry) {
  struct Prefix {
    std::string_view text;
    RecipientField field;
    bool listed_only;
  };
  static constexpr Prefix kPrefixes[] = {
      {"D-TO: ", RecipientField::kTo, true},  {"D-CC: ", RecipientField::kCc, true},
      {"BCC: ", RecipientField::kBcc, false}, {"TO: ", RecipientField::kTo, false},
      {"CC: ", RecipientField::kCc, false},
  };
  RecipientEntryParts parts;
  size_t n = 0;
  for (const Prefix& p : kPrefixes) {
    if (StartsWithNoCase(entry, p.text)) {
      parts.field = p.field;
      parts.listed_only = p.listed_only;
      n = p.text.size();
      while (n < entry.size() && entry[n] == ' ') ++n;
      break;
    }
  }
  parts.prefix = entry.substr(0, n);
  parts.address = entry.substr(n);
  return parts;
}

RecipientClass ClassifyRecipientAddress(std::string_view address) {
  if (address.empty()) return RecipientClass::kIgnored;
  const size_t p = FindTypeSuffixNoCase(address);
  if (p == std::string_view::npos) {
    return address.find('@') != std::string_view::npos ? RecipientClass::kEmail
                                                       : RecipientClass::kInvalid;
  }
  const std::string_view word = address.substr(p + kTypeSuffix.size());
  if (StartsWithNoCase(word, "PLMN")) return RecipientClass::kPhone;
  if (StartsWithNoCase(word, "WAPP")) return RecipientClass::kWapPush;
  if (StartsWithNoCase(word, "SMS")) return RecipientClass::kSms;
  if (StartsWithNoCase(word, "VASP:")) return RecipientClass::kRoute;
  if (StartsWithNoCase(word, "DENY")) return RecipientClass::kDenied;
  return RecipientClass::kInvalid;
}

std::optional<std::string_view> FindExtraParameter(const ExtraParameters* params,
                                                   std::string_view key) {
  std::optional<std::string_view> found;
  if (!params) return found;
  for (const std::string& p : *params) {
    const std::string_view entry(p);
    if (entry.size() > key.size() && entry[key.size()] == '=' &&
        platform::EqualsNoCase(entry.substr(0, key.size()), key)) {
      found = entry.substr(key.size() + 1);
    }
  }
  return found;
}

void SetDeliveryClassHandlers(DeliveryClassHandlers handlers) {
  Handlers() = std::move(handlers);
}

const DeliveryClassHandlers& GetDeliveryClassHandlers() {
  return Handlers();
}

RelayDeliveryServices MakeRelayDeliveryServices() {
  RelayDeliveryServices s;
  s.accounting_event = [](std::string_view type, std::string_view from, std::string_view to,
                          std::string_view reference, uint64_t size, std::string_view route) {
    MMSAccountingEvent(type, from, to, reference,
                       static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)), route, {});
  };
  s.pre_authorize = [](std::string_view type, std::string_view from, std::string_view to,
                       uint64_t size) {
    const std::string recipients(to);
    std::string reason;
    return MMSPreAuthorize(type, from, recipients.empty() ? nullptr : &recipients, 1,
                           static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)), {},
                           reason);
  };
  s.route_recipient = [](std::string& address, std::string_view submitter) {
    return RouteReportRecipient(address, submitter);
  };
  s.within_quota = [](std::string_view account) {
    std::string message;
    return CheckMMSQuota(account, 1, true, message);
  };
  s.deliver = [](const RelayDeliveryServices::Delivery& d, std::string* failure) {
    std::vector<std::string> recipients = {d.recipient};
    MmsDelivery delivery;
    delivery.recipients = &recipients;
    delivery.account = d.account;
    delivery.sender = d.sender;
    delivery.message_number = d.message_id;
    delivery.store_path = d.message_path;
    delivery.message_id = d.original_message_id;
    delivery.pdu = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.pdu.data()),
                                            d.pdu.size());
    delivery.sms_handover_waited = true;
    delivery.report_submitter = d.submitter;
    // Delivered only when it reached its recipient: a conversion to an SMS
    // link whose SMS the gateway did not take is to be tried again.
    std::string error;
    const bool delivered = DeliverMMSMessage(delivery, &error) == 1;
    if (failure) *failure = delivered ? delivery.sms_failure : error;
    return delivered && delivery.sms_not_handed == 0;
  };
  return s;
}

int DeliverMMSMessage(MmsDelivery& d, std::string* error_text) {
  if (error_text) error_text->clear();
  if (!d.recipients) return 0;
  RefreshSettings();
  d.host_name = MessageHostName(d.sender);
  if (const auto url_only = FindExtraParameter(d.extra, "MMWAPURLOnly")) {
    d.wap_url_only = IsTrueSetting(*url_only);
  }
  if (IsVASPAccount(d.account)) {
    d.mms_routing = platform::GetProfileString(VaspInDirectory(d.account, false) + "VASP.INI",
                                               "VASP", "MMSRouting", "", kRoutingValueMax + 1);
  }
  if (!d.mms_routing.empty() && ApplyAccountRouting(d)) return d.store_failed ? 0 : 1;

  std::vector<uint8_t> type;
  if (!FindMmsHeader(d.pdu, kFieldMessageType, type, 8) || type.size() < 2) {
    WriteDebugLogRelay(kLogName, "MMS Message Type header is missing");
    return 0;
  }
  switch (type[1]) {
    case 0x86:
      d.report = ReportKind::kDeliveryReport;
      break;
    case 0x87:
      d.report = ReportKind::kReadReport;
      break;
    case 0x80:
    case 0x84:
      d.report = ReportKind::kNone;
      break;
    default:
      WriteDebugLogRelay(kLogName, "MMS Message Type header is invalid");
      return 0;
  }

  for (std::string& entry : *d.recipients) {
    if (SplitRecipientEntry(entry).listed_only) continue;
    ClassifyEntry(d, entry, error_text);
  }
  const bool any = d.has_phone || d.has_email || d.has_wap_push || d.has_sms || d.has_route;
  if (d.error || !any) {
    WriteDebugLogRelay(kLogName, "Invalid recips or no recips");
    return 0;
  }

  const DeliveryClassHandlers& h = Handlers();
  const bool report = d.report != ReportKind::kNone;
  if (d.has_sms && !report && h.sms) h.sms(d);
  // SMS that could not be put on record went nowhere: nor does the rest,
  // and the caller is to try again later.
  if (d.store_failed) return 0;
  if (d.has_wap_push && !report && h.wap_push) h.wap_push(d);
  if (d.has_phone || d.has_wap_push) {
    if (d.report == ReportKind::kDeliveryReport) {
      if (h.delivery_report) h.delivery_report(d);
    } else if (d.report == ReportKind::kReadReport) {
      if (h.read_report) h.read_report(d);
    } else {
      StoreAndNotifyMms(d);
    }
  }
  if (d.has_route && h.route_queue) h.route_queue(d);
  if (d.has_email && !report && h.email && !h.email(d)) d.store_failed = true;
  return d.store_failed ? 0 : 1;
}

int DeliverMMSMessage(std::vector<std::string>& recipients, std::string_view account,
                      std::string_view sender, std::string_view sender_display,
                      std::string_view source, std::string_view submitted_by,
                      uint32_t message_number, std::string_view store_path,
                      std::string_view message_id, bool from_email, std::span<const uint8_t> pdu,
                      const ExtraParameters* extra, std::string* error_text,
                      std::string_view sender_override) {
  MmsDelivery d;
  d.recipients = &recipients;
  d.account = account;
  d.sender = sender;
  d.sender_display = sender_display;
  d.source = source;
  d.submitted_by = submitted_by;
  d.message_number = message_number;
  d.store_path = store_path;
  d.message_id = message_id;
  d.from_email = from_email;
  d.pdu = pdu;
  d.extra = extra;
  d.sender_override = sender_override;
  return DeliverMMSMessage(d, error_text);
}

// ---- Per-recipient bookkeeping ----

void WriteDeliveryLog(const MmsDelivery& d, std::string_view log_type, std::string_view recipient,
                      std::string_view path_field, std::string_view file_field) {
  WriteRelayLog(log_type, d.source, d.account.empty() ? d.sender : d.account, recipient, path_field,
                file_field, static_cast<uint32_t>(d.RecordedSize()));
}

void ChargeDelivery(const MmsDelivery& d, std::string_view recipient, std::string_view path_field,
                    const RelaySmsDetails* sms, std::string_view accounting_type) {
  std::string message;
  const uint32_t size = static_cast<uint32_t>(d.RecordedSize());
  if (d.from_email) {
    CheckMMSQuota(recipient, 1, false, message);
    MMSAccountingEvent(accounting_type.empty() ? "MMSEMail" : accounting_type,
                       d.account.empty() ? d.sender : d.account, recipient, path_field, size, {},
                       IsVASPAccount(d.account) ? d.sender : std::string_view());
    return;
  }
  if (StartsWithNoCase(d.account, "SMS:")) {
    const std::string_view name = d.account.substr(4);
    WriteUserSmsLogRelay(name, "SMSSubmit", recipient, d.source, "unknown", "SendMMS",
                         sms ? *sms : RelaySmsDetails{});
    SMSAccountingEvent("SMSSend", name, recipient, path_field);
    CheckAccountCredit(name, nullptr, 1, false);
    CheckSMSAccountQuota(name, 1, false, message);
    return;
  }
  if (d.account.empty() || StartsWithNoCase(d.account, "internalsys-")) return;
  CheckMMSQuota(d.account, 1, false, message, d.users);
  MMSAccountingEvent(accounting_type.empty() ? "MMSSend" : accounting_type, d.account, recipient,
                     path_field, size, {},
                     IsVASPAccount(d.account) ? d.sender : std::string_view());
}

void RecordRecipientDelivery(const MmsDelivery& d, std::string_view log_type,
                             std::string_view recipient, std::string_view path_field,
                             std::string_view file_field, const RelaySmsDetails* sms,
                             std::string_view accounting_type) {
  WriteDeliveryLog(d, log_type, recipient, path_field, file_field);
  ChargeDelivery(d, recipient, path_field, sms, accounting_type);
}

// ---- Recipient routines ----

bool ApplyShortCode(std::string& address) {
  const std::string key(CutAtTypeNoCase(address));
  if (key.empty()) return false;
  const std::string value = RelayIniString("ShortCode", key, "", kShortCodeMax + 1);
  if (value.empty()) return false;
  address = value;
  return true;
}

bool IsHomeCountryNumber(std::string_view number) {
  const std::string& code = Relay().settings.msisdn_header_default_country_code;
  return !code.empty() && !number.empty() && number[0] == '+' &&
         StartsWithNoCase(number.substr(1), code);
}

std::string ConvertToLocalNumber(std::string_view number) {
  if (!IsHomeCountryNumber(number)) return std::string(number);
  const RelaySettings& s = Relay().settings;
  return s.msisdn_header_local_prefix +
         std::string(number.substr(1 + s.msisdn_header_default_country_code.size()));
}

void ExecReceiveMMSCallback(const std::string& header_path) {
  std::string callback = GatewayIniString("GORVAN", "ReceiveMMSCallback", "", kCallbackMax + 1);
  if (callback.empty()) return;
  const size_t slash = header_path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? header_path : header_path.substr(slash + 1);
  constexpr const char* kLog = "ExecReceiveMMSCallback";
  if (StartsWithNoCase(callback, "http://") || StartsWithNoCase(callback, "https://")) {
    ReplaceTagUrlEncoded(callback, "@@Filename@@", name);
    WriteDebugLogRelay(kLog, callback);
    UrlResponse response;
    RetrieveURL(callback, "", response, RelayUrlClient());
    return;
  }
  ReplaceTagRelay(callback, "@@Filename@@", name);
  WriteDebugLogRelay(kLog, callback);
  std::optional<platform::ChildProcess> child = platform::ChildProcess::Start(callback);
  if (child) child->Wait(kCallbackWaitMs);
}

std::string FormatMmsInDeliveryReport(std::string_view sender, std::string_view recipient,
                                      std::string_view message_id, std::string_view domain,
                                      std::string_view system_user) {
  const std::string from = OneLine(sender);
  const std::string to = OneLine(recipient);
  const std::string id = OneLine(message_id);
  const std::string dom = OneLine(domain);
  std::string out = "X-Mms-3GPP-MMS-Version: 5.3.0\r\n";
  out += "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  if (IsPlainMailAddress(from)) {
    out += "To: " + from + "\r\n";
  } else {
    out += "X-PLENKO-RCPT-TO: " + from + "\r\n";
    out += "To: " + from + "@" + dom + "\r\n";
  }
  if (!id.empty()) out += "X-Mms-Message-ID: \"" + id + "\"\r\n";
  out += "X-Mms-MM-Status-Code: retrieved\r\n";
  out += "X-Mms-Status: retrieved\r\n";
  out += "X-PLENKO-Auth-User: internalsys\r\n";
  const platform::LocalTime t = platform::ToLocalTime(platform::Now());
  out += "Date: " + FormatRfc822Date(t) + "\r\n";
  out += "Sender: " + OneLine(system_user) + "@" + dom + "\r\n";
  out += "From: " + to + "\r\n";
  out += "Subject: Message Delivered\r\n";
  out += "\r\n";
  out += "The MMS message that you sent to \"" + to + "\" was delivered to the recipient on " +
         FormatLocalDate(t) + " @ " + FormatLocalTime(t);
  return out;
}

}  // namespace gw
