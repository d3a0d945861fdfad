#include "links/local_delivery.h"

#include "core/address_lists.h"
#include "core/gateway_state.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "links/two_way.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

// Whether the account file has the account with the SMPP or SMTP login
// right.
bool IsLoginAccount(std::string_view name) {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return false;
  SmsAccountRecord record{};
  const std::string key(name);
  const bool found = SMSFindUserRecord(handle, key.c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  return found && (record.EnableSmppLogin != 0 || record.EnableSmtpLogin != 0);
}

std::string Hex2(uint8_t v) {
  return StringPrintf("%02X", static_cast<unsigned>(v));
}

}  // namespace

bool FindLocalUserRoute(std::string_view recipient, std::string_view route_to_local_user,
                        std::string& account) {
  if (!route_to_local_user.empty() && IsLoginAccount(route_to_local_user)) {
    account = std::string(route_to_local_user);
    return true;
  }
  const std::string& ini = Gateway().ini_path;
  if (ini.empty()) return false;
  size_t best = 0;
  bool found = false;
  for (const auto& [name, patterns] : platform::GetProfileSection(ini, kInboundRoutingSection)) {
    size_t pos = 0;
    while (pos <= patterns.size()) {
      while (pos < patterns.size() && patterns[pos] == ' ') ++pos;
      size_t end = patterns.find(',', pos);
      if (end == std::string::npos) end = patterns.size();
      std::string_view pattern(patterns.data() + pos, end - pos);
      if (!pattern.empty() && (!found || pattern.size() > best) &&
          MatchWildcard(pattern, recipient)) {
        found = true;
        best = pattern.size();
        account = name;
      }
      pos = end + 1;
    }
  }
  return found;
}

bool IsDeliverableRecipient(std::string_view recipient, std::string_view route_to_local_user) {
  if (HasDialableDigits(recipient)) return true;
  std::string account;
  return !recipient.empty() && FindLocalUserRoute(recipient, route_to_local_user, account);
}

std::string FormatMailboxEntry(const QueuedSms& sms) {
  SpoolText t;
  t.Section("SMS");
  if (!sms.link_name.empty()) t.Key("ModemName", sms.link_name);
  if (!sms.sender.empty()) t.Key("Sender", sms.sender);
  t.Key("PhoneNumber", sms.recipient);
  t.EscapedKey("Data", sms.data);
  if (!sms.udh.empty()) t.Key("UDH", sms.udh);
  t.Key("pid", Hex2(sms.pid));
  t.Key("dcs", Hex2(sms.dcs));
  t.Key("Binary", sms.binary ? "1" : "0");
  if (sms.flags & kFlagReplyPath) t.Key("ReplyRequested", "Yes");
  WriteReceiptKeys(t, sms.flags, sms.receipt_message_id);
  if (!sms.service_type.empty()) t.Key("ServiceType", sms.service_type);
  if (!sms.billing_info.empty()) t.Key("BillingInfo", sms.billing_info);
  if (!sms.smpp_options.empty()) t.Key("SMPPOptions", sms.smpp_options);
  return t.str();
}

std::optional<std::string> DeliverToLocalUser(const QueuedSms& sms, std::string_view account,
                                              std::string_view queue_file_name) {
  const std::string mailbox = AccountDirectory(account, AccountDirCreate::kAll) + "Q/";
  if (!platform::EnsureDirectory(mailbox)) return std::nullopt;
  std::optional<std::string> path = CreateUniqueFile(mailbox, "req", FormatMailboxEntry(sms));
  if (!path) return std::nullopt;

  const std::string entry_name = path->substr(path->find_last_of('/') + 1);
  MessageDetails details;
  details.binary = sms.binary;
  details.pid = sms.pid;
  details.dcs = sms.dcs;
  details.udh = sms.udh;
  details.data = sms.data;
  details.sender = sms.sender;
  WriteUserSmsLog(account, "SMSReceive", sms.recipient, sms.sender, entry_name,
                  sms.binary ? "Binary" : "Text", details);
  details.submit_user = sms.submit_user;
  WriteSmsOutLog(queue_file_name, sms.submitted_by, sms.recipient,
                 StringPrintf("OK -- LocalUser:%s", std::string(account).c_str()), details);
  return path;
}

}  // namespace gw
