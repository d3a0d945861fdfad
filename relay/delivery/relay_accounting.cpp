#include "relay/delivery/relay_accounting.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/alerts.h"
#include "core/http_client.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr size_t kLimitSettingMax = 500;
constexpr size_t kRecipientCut = 499;
constexpr size_t kMessageIdCut = 249;
constexpr std::string_view kDenyType = "/TYPE=DENY";
constexpr std::string_view kVaspType = "/TYPE=VASP:";

using platform::StartsWithNoCase;

bool IsInternal(std::string_view account) {
  return platform::EqualsNoCase(account, kInternalSystemAccount);
}

std::string_view VaspName(std::string_view account) {
  return IsVASPAccount(account) ? account.substr(5) : account;
}

// A default limit: 0, empty or no number mean unlimited.
uint32_t LimitSetting(const std::string& value) {
  const unsigned long v = std::strtoul(value.c_str(), nullptr, 10);
  return v == 0 || v > kNoLimit ? kNoLimit : static_cast<uint32_t>(v);
}

struct QuotaTexts {
  const char* daily;
  const char* monthly;
};
constexpr QuotaTexts kGatewayTexts{
    "Account %s:  message quota exceeded.  Account can send no more than %d messages per day.",
    "Account %s:  message quota exceeded.  Account can send no more than %d messages per month."};
constexpr QuotaTexts kUserTexts{
    "MMS Account %s:  message quota exceeded.  Account can generate no more than %d messages per "
    "day.",
    "MMS Account %s:  message quota exceeded.  Account can generate no more than %d messages per "
    "month."};
constexpr QuotaTexts kVaspTexts{
    "VASP Account %s:  message quota exceeded.  Account can generate no more than %d messages per "
    "day.",
    "VASP Account %s:  message quota exceeded.  Account can generate no more than %d messages per "
    "month."};

// The day-counter check and charge of one quota file. A file that cannot be
// opened allows the messages.
bool CheckQuotaFile(const std::string& path, std::string_view account, uint32_t daily,
                    uint32_t monthly, uint32_t count, bool check_only, const QuotaTexts& texts,
                    std::string& message, const std::function<void(const std::string&)>& alert) {
  // Without limits a check has nothing to refuse: the file is left to the
  // charge, so that a submission opens its sender's file once, not twice.
  if (check_only && daily == kNoLimit && monthly == kNoLimit) return true;
  const platform::LocalTime today = platform::LocalNow();
  const int d = DayNumber(today.year, today.month, today.day);
  std::optional<CounterFile> file = OpenCounterFile(
      path, check_only, platform::FileDisposition::kOpenAlways, kQuotaOpenDeadlineMs);
  if (!file || d < 1) return true;
  DayCounters counters = ReadDayCounters(*file);
  const uint64_t today_count = counters[d - 1];
  const uint64_t month_count = MonthTotal(counters, today.year, today.month);
  const std::string name(account);
  bool allowed = true;
  if (daily != kNoLimit && today_count + count > daily) {
    message = StringPrintf(texts.daily, name.c_str(), static_cast<int>(daily));
    allowed = false;
  } else if (monthly != kNoLimit && month_count + count > monthly) {
    message = StringPrintf(texts.monthly, name.c_str(), static_cast<int>(monthly));
    allowed = false;
  }
  if (allowed && !check_only) {
    counters[d - 1] += count;
    WriteDayCounters(*file, counters);
  }
  file->Close();
  if (!allowed && alert) alert(message);
  return allowed;
}

std::string YearFile(const std::string& dir, std::string_view prefix) {
  return dir + std::string(prefix) + StringPrintf("%d.QTA", platform::LocalNow().year);
}

std::string ProgramSubDirectory(const char* root, std::string_view name, bool create) {
  const std::string base = ProgramDirectory() + root;
  if (create) platform::EnsureDirectory(base);
  std::string safe = SafeFileName(name);
  if (const std::optional<std::string> existing = platform::FindNameNoCase(base, safe)) {
    safe = *existing;
  }
  const std::string dir = base + "/" + safe + "/";
  if (create) platform::EnsureDirectory(dir);
  return dir;
}

std::string SeparatorFor(std::string_view base) {
  return base.find('?') != std::string_view::npos ? "&" : "?";
}

void AddParam(std::string& url, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  url += '&';
  url += name;
  url += '=';
  url += UrlEncodeValue(value);
}

void Cut(std::string& s, size_t max) {
  if (s.size() > max) s.resize(max);
}

// Fetches the URL; the whole answer, or nullopt when the request failed.
std::optional<std::string> Fetch(const std::string& url) {
  UrlResponse response;
  if (!RetrieveURL(url, "", response, RelayUrlClient())) return std::nullopt;
  return response.data;
}

}  // namespace

bool IsVASPAccount(std::string_view name) {
  return StartsWithNoCase(name, "VASP:");
}

std::string VaspInDirectory(std::string_view account, bool create) {
  return ProgramSubDirectory("VASPIN", VaspName(account), create);
}

// ---- Limits ----

void GetSMSAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  daily = LimitSetting(GatewayIniString("GORVAN", "DefaultMsgLimitPerDay", "", kLimitSettingMax));
  monthly =
      LimitSetting(GatewayIniString("GORVAN", "DefaultMsgLimitPerMonth", "", kLimitSettingMax));
  if (daily == kNoLimit || monthly == kNoLimit) return;
  ApplyAccountMessageLimits(account, daily, monthly);
}

void GetMMSAccountLimits(std::string_view user, uint32_t& daily, uint32_t& monthly,
                         RelayUserLookup* users) {
  daily = LimitSetting(RelayIniString("PLENKO", "DefaultMsgLimitPerDay", "", kLimitSettingMax));
  monthly = LimitSetting(RelayIniString("PLENKO", "DefaultMsgLimitPerMonth", "", kLimitSettingMax));
  if (daily == kNoLimit || monthly == kNoLimit || user.empty()) return;
  RelayUserLookup::Record record;
  if (!FindRelayUserRecord(users, user, record)) return;
  if (uint32_t v = accounts::GetU32Field(record.data(), accounts::relay_user::kMessagesPerDay)) {
    daily = v;
  }
  if (uint32_t v = accounts::GetU32Field(record.data(), accounts::relay_user::kMessagesPerMonth)) {
    monthly = v;
  }
}

bool GetVASPAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  daily = monthly = kNoLimit;
  const std::string name(VaspName(account));
  if (name.empty()) return false;
  std::vector<uint8_t> record(VASP_ACCOUNT_RECORD_SIZE, 0);
  if (!VASPFindUserRecord(name.c_str(), record.data())) return false;
  if (uint32_t v = accounts::GetU32Field(record.data(), accounts::vasp_account::kMessagesPerDay)) {
    daily = v;
  }
  if (uint32_t v =
          accounts::GetU32Field(record.data(), accounts::vasp_account::kMessagesPerMonth)) {
    monthly = v;
  }
  return true;
}

bool GetVASPAccountSender(std::string_view account, std::string& address, bool& forced) {
  address.clear();
  forced = false;
  const std::string name(VaspName(account));
  if (name.empty()) return false;
  std::vector<uint8_t> record(VASP_ACCOUNT_RECORD_SIZE, 0);
  if (!VASPFindUserRecord(name.c_str(), record.data())) return false;
  address = accounts::GetTextField(record.data(), accounts::vasp_account::kSenderAddress);
  forced = record[accounts::vasp_account::kSenderOverrideBlocked.offset] != 0;
  return true;
}

// ---- Quotas ----

bool CheckSMSAccountQuota(std::string_view account, uint32_t count, bool check_only,
                          std::string& message) {
  if (IsInternal(account) || account.empty()) return true;
  uint32_t daily = kNoLimit;
  uint32_t monthly = kNoLimit;
  GetSMSAccountLimits(account, daily, monthly);
  const std::string path = YearFile(AccountDirectory(account, AccountDirCreate::kAll), "");
  return CheckQuotaFile(
      path, account, daily, monthly, count, check_only, kGatewayTexts, message,
      [&](const std::string& text) { ReportQuotaErrorOncePerDay(account, text); });
}

bool CheckMMSQuota(std::string_view account, uint32_t count, bool check_only,
                   std::string& message) {
  return CheckMMSQuota(account, count, check_only, message, nullptr);
}

bool CheckMMSQuota(std::string_view account, uint32_t count, bool check_only, std::string& message,
                   RelayUserLookup* users) {
  if (IsVASPAccount(account)) return CheckVASPQuota(account, count, check_only, message);
  if (Relay().settings.disable_mms_user_stats || account.empty()) return true;
  uint32_t daily = kNoLimit;
  uint32_t monthly = kNoLimit;
  GetMMSAccountLimits(account, daily, monthly, users);
  const std::string path = YearFile(GetUserDirectoryRelay(account), SafeFileName(account) + "-");
  return CheckQuotaFile(path, account, daily, monthly, count, check_only, kUserTexts, message,
                        [&](const std::string& text) { MMSQuotaAlert(account, text); });
}

bool CheckVASPQuota(std::string_view account, uint32_t count, bool check_only,
                    std::string& message) {
  const std::string_view name = VaspName(account);
  if (name.empty()) return true;
  uint32_t daily = kNoLimit;
  uint32_t monthly = kNoLimit;
  GetVASPAccountLimits(name, daily, monthly);
  const std::string path = YearFile(VaspInDirectory(name, true), "");
  const auto alert = [&](const std::string& text) { ReportVaspQuotaErrorOncePerDay(name, text); };
  const int32_t n = static_cast<int32_t>(std::min<uint32_t>(count, 0x7FFFFFFF));
  // Both limits are looked at before either is charged, so that a message
  // refused by one is neither counted nor debited by the other.
  if (!CheckQuotaFile(path, name, daily, monthly, count, true, kVaspTexts, message, alert) ||
      CheckVaspCredit(name, &message, n, true) < 0) {
    return false;
  }
  if (check_only) return true;
  if (!CheckQuotaFile(path, name, daily, monthly, count, false, kVaspTexts, message, alert)) {
    return false;
  }
  CheckVaspCredit(name, &message, n, false);
  return true;
}

int CountVASPOutMessages(std::string_view route, uint32_t count, bool check_only) {
  if (check_only) return 1;
  const std::string_view name = VaspName(route);
  if (name.empty()) return 1;
  const std::string path = YearFile(ProgramSubDirectory("VASPOUT", name, true), "");
  std::optional<CounterFile> file =
      OpenCounterFile(path, false, platform::FileDisposition::kOpenAlways, kQuotaOpenDeadlineMs);
  if (!file) return 1;
  const platform::LocalTime today = platform::LocalNow();
  const int d = DayNumber(today.year, today.month, today.day);
  DayCounters counters = ReadDayCounters(*file);
  if (d >= 1) {
    counters[d - 1] += count;
    WriteDayCounters(*file, counters);
  }
  return 1;
}

// ---- Credit ----

int32_t CheckAccountCredit(std::string_view account, std::string* message, int32_t count,
                           bool check_only) {
  return CheckCredit(account, message, count, check_only);
}

bool VaspCreditFileExists(std::string_view vasp) {
  struct stat st {};
  const std::string path = VaspInDirectory(vasp, true) + kVaspCreditFileName;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int32_t CheckVaspCredit(std::string_view vasp, std::string* message, int32_t count,
                        bool check_only) {
  const std::string_view name = VaspName(vasp);
  if (IsInternal(name)) return kCreditInternalAccount;
  if (name.empty() || !VaspCreditFileExists(name)) return kCreditNoLimit;
  std::optional<CounterFile> file =
      OpenCounterFile(VaspInDirectory(name, false) + kVaspCreditFileName, check_only,
                      platform::FileDisposition::kOpenExisting, kQuotaOpenDeadlineMs);
  if (!file) return kCreditNoLimit;
  const int32_t result = ChargeCreditFile(*file, count, check_only);
  file->Close();
  if (result < 0 && message) {
    *message = StringPrintf("VASP Account %s:  credit limit exceeded.", std::string(name).c_str());
    ReportVaspQuotaErrorOncePerDay(name, *message);
  }
  return result;
}

// ---- Alerts ----

void MMSQuotaAlert(std::string_view user, std::string_view text) {
  const std::string marker =
      GetUserDirectoryRelay(user) + SafeFileName(user) + "-" + kQuotaAlertMarkerName;
  ReportOncePerDay(marker, kAlertWarning, text);
}

void ReportVaspQuotaErrorOncePerDay(std::string_view account, std::string_view text) {
  ReportOncePerDay(VaspInDirectory(account, true) + kQuotaAlertMarkerName, kAlertWarning, text);
}

// ---- Accounting callbacks ----

std::string BuildMMSPreAuthorizeUrl(std::string_view base, std::string_view type,
                                    std::string_view sender, const std::string* recipients,
                                    uint32_t message_count, uint32_t size,
                                    std::string_view message_sender) {
  std::string url =
      std::string(base) + SeparatorFor(base) + "PreAuth=Yes&Type=" + UrlEncodeValue(type);
  const std::string_view from = CutAtTypeNoCase(message_sender);
  if (IsVASPAccount(sender)) {
    AddParam(url, "From", from);
    AddParam(url, "VASPIN", sender.substr(5));
  } else {
    AddParam(url, "From", sender);
    AddParam(url, "VaspSender", from);
  }
  if (recipients) {
    std::string to;
    std::string routes;
    bool any_route = false;
    std::string_view rest(*recipients);
    bool first = true;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view one = rest.substr(0, comma);
      if (!first) {
        to += ',';
        routes += ',';
      }
      first = false;
      to += CutAtTypeNoCase(one);
      const size_t at = FindTextNoCase(one, kVaspType);
      if (at != std::string_view::npos) {
        routes += one.substr(at + kVaspType.size());
        any_route = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    AddParam(url, "To", to);
    if (any_route) AddParam(url, "VASP", routes);
  }
  url += StringPrintf("&MsgCount=%u", message_count);
  if (size != 0) url += StringPrintf("&Size=%u", size);
  Cut(url, kMmsAccountingUrlMax);
  return url;
}

std::string BuildMMSAccountingEventUrl(std::string_view base, std::string_view type,
                                       std::string_view sender, std::string_view recipient,
                                       std::string_view message_id, uint32_t size,
                                       std::string_view route, std::string_view message_sender) {
  std::string url = std::string(base) + SeparatorFor(base) + "Type=" + UrlEncodeValue(type);
  const std::string_view from = CutAtTypeNoCase(message_sender);
  if (IsVASPAccount(sender)) {
    AddParam(url, "From", from);
    AddParam(url, "VASPIN", sender.substr(5));
    AddParam(url, "VASP", route);
  } else {
    AddParam(url, "From", sender);
    AddParam(url, "VASP", route);
    AddParam(url, "VaspSender", from);
  }
  AddParam(url, "To", CutAtTypeNoCase(recipient).substr(0, kRecipientCut));
  AddParam(url, "MessageID", message_id);
  if (size != 0) url += StringPrintf("&Size=%u", size);
  Cut(url, kMmsAccountingUrlMax);
  return url;
}

bool EvaluateMMSPreAuthorizeAnswer(std::string_view answer, std::string& reason) {
  if (FindTextNoCase(answer, "PreAuth=Deny") == std::string_view::npos) return true;
  reason.clear();
  const size_t at = FindTextEndNoCase(answer, "RejectMessage=");
  if (at != std::string_view::npos) {
    size_t i = at;
    while (i < answer.size() && answer[i] == ' ') ++i;
    while (i < answer.size() && static_cast<unsigned char>(answer[i]) >= 0x20 &&
           reason.size() < kPreAuthReasonMax) {
      reason += answer[i++];
    }
  }
  if (reason.empty()) reason = std::string(kMmsRejectedText);
  return false;
}

bool MMSPreAuthorize(std::string_view type, std::string_view sender, const std::string* recipients,
                     uint32_t message_count, uint32_t size, std::string_view message_sender,
                     std::string& reason) {
  if (recipients) {
    const size_t deny = FindTextNoCase(*recipients, kDenyType);
    if (deny != std::string::npos) {
      reason = std::string(kUnsupportedRecipientText);
      if (recipients->find(',') == std::string::npos) {
        reason += " - " + recipients->substr(0, deny);
      }
      return false;
    }
  }
  const std::string& base = Relay().settings.mms_accounting_url;
  if (base.empty()) return true;
  const std::optional<std::string> answer = Fetch(
      BuildMMSPreAuthorizeUrl(base, type, sender, recipients, message_count, size, message_sender));
  if (!answer) {
    reason = std::string(kMmsRejectedText);
    return false;
  }
  return EvaluateMMSPreAuthorizeAnswer(*answer, reason);
}

bool MMSPreAuthorizeRecipients(std::string_view type, std::string_view sender,
                               const std::vector<std::string>& recipients, uint32_t message_count,
                               uint32_t size, std::string_view message_sender,
                               std::string& reason) {
  std::string joined;
  for (const std::string& entry : recipients) {
    std::string_view e = SkipSpaces(entry);
    if (StartsWithNoCase(e, "TO:") || StartsWithNoCase(e, "CC:")) {
      e.remove_prefix(3);
    } else if (StartsWithNoCase(e, "BCC:")) {
      e.remove_prefix(4);
    }
    e = SkipSpaces(e).substr(0, kRecipientCut);
    const size_t deny = FindTextNoCase(e, kDenyType);
    if (deny != std::string_view::npos) {
      reason = std::string(kUnsupportedRecipientText) + " - " + std::string(e.substr(0, deny));
      return false;
    }
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  if (Relay().settings.mms_accounting_url.empty()) return true;
  return MMSPreAuthorize(type, sender, &joined, message_count, size, message_sender, reason);
}

void MMSAccountingEvent(std::string_view type, std::string_view sender, std::string_view recipient,
                        std::string_view message_id, uint32_t size, std::string_view route,
                        std::string_view message_sender) {
  const std::string& base = Relay().settings.mms_accounting_url;
  if (base.empty()) return;
  Fetch(BuildMMSAccountingEventUrl(base, type, sender, recipient, message_id, size, route,
                                   message_sender));
}

namespace {
void MMSOutEvent(std::string_view type, std::string_view sender, std::string_view recipient,
                 std::string_view message_id, uint32_t size, std::string_view route) {
  if (!Relay().settings.mms_accounting_enable_mms_out) return;
  std::string id(message_id.substr(0, kMessageIdCut));
  const size_t at = id.find('@');
  if (at != std::string::npos && platform::EqualsNoCase(id.substr(at + 1), GetOwnHostName())) {
    id.resize(at);
  }
  MMSAccountingEvent(type, sender, recipient, id, size, route, {});
}
}  // namespace

void MMSOutAccountingEvent(std::string_view sender, std::string_view recipient,
                           std::string_view message_id, uint32_t size, std::string_view route) {
  MMSOutEvent("MMSOut", sender, recipient, message_id, size, route);
}

void MMSOutFailedAccountingEvent(std::string_view sender, std::string_view recipient,
                                 std::string_view message_id, uint32_t size,
                                 std::string_view route) {
  MMSOutEvent("MMSOutFailed", sender, recipient, message_id, size, route);
}

bool SMSPreAuthorize(std::string_view type, std::string_view account, std::string_view recipient,
                     uint32_t message_count, std::string& reason) {
  const std::string& base = Relay().settings.sms_accounting_url;
  if (base.empty()) return true;
  std::string url = base + SeparatorFor(base) + "PreAuth=Yes&Type=" + UrlEncodeValue(type);
  AddParam(url, "From", account);
  AddParam(url, "To", recipient);
  url += StringPrintf("&MsgCount=%u", message_count);
  Cut(url, kSmsAccountingUrlMax);
  const std::optional<std::string> answer = Fetch(url);
  if (answer && FindTextNoCase(*answer, "PreAuth=Deny") == std::string::npos) return true;
  reason = std::string(kSmsPreAuthRejectedText);
  return false;
}

void SMSAccountingEvent(std::string_view type, std::string_view from, std::string_view to,
                        std::string_view message_id) {
  const std::string& base = Relay().settings.sms_accounting_url;
  if (base.empty()) return;
  std::string url = base + SeparatorFor(base) + "Type=" + UrlEncodeValue(type);
  AddParam(url, "From", from);
  AddParam(url, "To", to);
  AddParam(url, "MessageID", message_id);
  Cut(url, kSmsAccountingUrlMax);
  Fetch(url);
}

}  // namespace gw
