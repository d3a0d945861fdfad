#include "web/admin_accounts.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/account_directory.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "web/admin.h"

namespace gw {
namespace {

constexpr const char* kPostLog = "ProcessAdminRequestPostSMSUsers";
constexpr const char* kAccountsUrl = "/ADMIN/SMSUSERS";

std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

void CopyText(char* field, size_t width, std::string_view value) {
  const size_t n = std::min(value.size(), width - 1);
  std::memcpy(field, value.data(), n);
}

std::string CheckText(std::string_view what, std::string_view value, size_t max) {
  if (value.size() > max)
    return StringPrintf("%.*s is longer than %zu characters", static_cast<int>(what.size()),
                        what.data(), max);
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return std::string(what) + " may not hold line breaks or control characters";
    }
  }
  return {};
}

bool NameIsFolded(std::string_view a, std::string_view b) {
  return platform::EqualsNoCase(a, b);
}

// The part of a list entry before " - " (the full name behind it).
std::string CutAtDash(std::string value) {
  const size_t dash = value.find(" - ");
  if (dash != std::string::npos) value.resize(dash);
  return value;
}

std::string AccountDisplay(const SmsAccountRecord& r) {
  std::string line = Text(r.name, sizeof r.name);
  const std::string full = Text(r.full_name, sizeof r.full_name);
  if (!full.empty()) line += " - " + full;
  return line;
}

uint32_t DefaultLimit(const char* key) {
  return ParseDecimal(GatewayIniString("GORVAN", key, "", 100));
}

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

struct TagCode {
  const char* tag;
  uint8_t code;
};
constexpr TagCode kWebOptionTags[] = {
    {"@@SelectedIfSMSWebOptionsAdvanced@@", kWebOptionsAdvanced},
    {"@@SelectedIfSMSWebOptionsTextOnly@@", kWebOptionsTextOnly},
    {"@@SelectedIfSMSWebOptionsSMSMMS@@", kWebOptionsSmsMms},
    {"@@SelectedIfSMSWebOptionsSMSWAPMM@@", kWebOptionsSmsWapMm},
    {"@@SelectedIfSMSWebOptionsSMSMMSWAPMM@@", kWebOptionsSmsMmsWapMm},
};

std::string DeletePage(const WebRequest& request, size_t group, std::string_view error) {
  AdminPage page("DELSMSUSER.HTM", kAccountsUrl, kAccountsUrl, error);
  std::vector<AdminPage::Item> items;
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> v =
        ExactParameter(request, "DefinedSMSUsers", kAccountFormTextMax, false, n);
    if (!v) break;
    std::string name = CutAtDash(*v);
    if (!name.empty()) items.push_back({{{"@@SMSUsersToDelete@@", name}}, false});
  }
  page.Repeat("@@SMSUsersToDelete@@", std::move(items));
  page.Set("@@SMSUserGroupTop@@", std::to_string(group));
  return page.Render().value_or(kAdminNotFound);
}

// The form as posted, for showing it again.
SmsAccountForm PostedForm(const WebRequest& request, size_t group) {
  SmsAccountForm f;
  f.group = group;
  f.old_name = FormValue(request, "OldUserName", kAccountFormTextMax);
  SmsAccount& a = f.account;
  a.name = FormValue(request, "NewUserName", kAccountFormTextMax);
  a.password = FormValue(request, "Password", kAccountFormTextMax);
  a.full_name = FormValue(request, "FullName", kAccountFormTextMax);
  a.forced_sender = FormValue(request, "ForcedSenderAddress", kForcedSenderFormMax);
  a.restrict_ip = FormValue(request, "RestrictIPAddress", kRestrictIpFormMax);
  a.throttle_speed = FormValue(request, "ThrottleSpeed", kThrottleSpeedFormMax);
  a.web_login = IsTrueSetting(FormValue(request, "EnableWebLogin", 100));
  a.smpp_login = IsTrueSetting(FormValue(request, "EnableSmppLogin", 100));
  a.smtp_login = IsTrueSetting(FormValue(request, "EnableSmtpLogin", 100));
  a.web_options = WebOptionsFromCode(ParseDecimal(FormValue(request, "WebOptions", 100)));
  // The account's own limits are read when the defaults box is not ticked
  // (ReadCounts); ticked, both are 0.
  if (FormValue(request, "MessageLimitDefault", 100).empty()) {
    f.messages_per_day_text = FormValue(request, "MessageLimitPerDay", kCountFormMax);
    f.messages_per_month_text = FormValue(request, "MessageLimitPerMonth", kCountFormMax);
  }
  f.recipient_addresses = FormValue(request, "RecipientAddresses", kRecipientAddressesMax);
  f.credit_balance = IsTrueSetting(FormValue(request, "EnableCreditBalance", 100));
  f.credits_to_add = FormValue(request, "CreditsToAdd", kCountFormMax);
  return f;
}

// The posted limits into the account and the credits to add; "" or the
// reason that refuses one of them.
std::string ReadCounts(SmsAccountForm& form, uint32_t& credits) {
  SmsAccount& a = form.account;
  std::string invalid;
  if (form.messages_per_day_text) {
    invalid = CheckMessageLimit(kMessagesPerDayName, *form.messages_per_day_text, a.messages_per_day);
  }
  if (invalid.empty() && form.messages_per_month_text) {
    invalid = CheckMessageLimit(kMessagesPerMonthName, *form.messages_per_month_text, a.messages_per_month);
  }
  if (invalid.empty()) {
    invalid = CheckCount(kCreditsToAddName, form.credits_to_add, kCreditsToAddMax, credits);
  }
  return invalid;
}

std::string SaveAccount(const WebRequest& request, size_t group) {
  SmsAccountForm form = PostedForm(request, group);
  SmsAccount& a = form.account;
  const std::string confirm = FormValue(request, "ConfirmPassword", kAccountFormTextMax);
  if (a.name.empty()) return SendSmsAccountForm(form, "User name is required");
  if (!platform::EqualsNoCase(a.password, confirm)) {
    a.password.clear();
    return SendSmsAccountForm(form, "Password fields do not match");
  }
  uint32_t credits = 0;
  std::string invalid = CheckThrottleSpeed(a.throttle_speed);
  if (invalid.empty()) invalid = ReadCounts(form, credits);
  if (invalid.empty()) invalid = CheckAccount(a);
  if (invalid.empty()) invalid = CheckRecipientAddresses(form.recipient_addresses);
  if (!invalid.empty()) return SendSmsAccountForm(form, invalid);
  const bool renamed = form.old_name.empty() || !NameIsFolded(form.old_name, a.name);
  {
    std::optional<AccountFile> file = AccountFile::Open(false);
    if (renamed && file && file->Find(a.name)) {
      return SendSmsAccountForm(form, "User Name already defined");
    }
  }
  if (!form.old_name.empty()) {
    if (!PassesExtraPassword(request, ReadAdminSettings().modify_password)) {
      return AdminAuthRequired(kAdminModifyRealm);
    }
    if (renamed) {
      std::optional<AccountFile> file = AccountFile::Open(true);
      if (file && file->Find(form.old_name)) {
        file->Delete(form.old_name);
        MoveAccountDirectory(form.old_name, a.name);
        SetInboundRouting(form.old_name, "");
      }
    }
  }
  if (std::optional<AccountFile> file = AccountFile::Open(true)) {
    file->Add(RecordFromAccount(a));
  }
  if (!SetInboundRouting(a.name, form.recipient_addresses)) {
    form.old_name = a.name;
    return SendSmsAccountForm(form, "Unable to write the inbound routing entry");
  }
  SetCreditBalance(a.name, form.credit_balance);
  if (form.credit_balance && credits != 0) {
    AddCredits(a.name, credits);
    form.old_name = a.name;
    // The form now shows the account as stored; saved again it adds no more.
    form.messages_per_day_text.reset();
    form.messages_per_month_text.reset();
    form.credits_to_add.clear();
    return SendSmsAccountForm(form, "Credits Updated");
  }
  return SendSmsAccountList(std::nullopt, a.name, "");
}

std::string EditAccount(const WebRequest& request, size_t group) {
  if (!PassesExtraPassword(request, ReadAdminSettings().modify_password)) {
    return AdminAuthRequired(kAdminModifyRealm);
  }
  const std::string name = CutAtDash(FormValue(request, "DefinedSMSUsers", kAccountFormTextMax));
  std::optional<SmsAccountRecord> record;
  if (std::optional<AccountFile> file = AccountFile::Open(false)) record = file->Find(name);
  if (!record) return SendSmsAccountList(group, "", "");
  SmsAccountForm form;
  form.group = group;
  form.account = AccountFromRecord(*record);
  form.old_name = form.account.name;
  form.recipient_addresses = InboundRouting(form.account.name);
  form.credit_balance = HasCreditFile(form.account.name);
  return SendSmsAccountForm(form, "");
}

}  // namespace

// ---- Account file ----

std::optional<AccountFile> AccountFile::Open(bool write) {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, write ? SMS_USER_FILE_READ_WRITE : SMS_USER_FILE_READ)) {
    return std::nullopt;
  }
  return AccountFile(handle);
}

AccountFile::~AccountFile() {
  if (handle_) SMSCloseUserFile(handle_);
}

AccountFile::AccountFile(AccountFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = nullptr;
}

AccountFile& AccountFile::operator=(AccountFile&& other) noexcept {
  if (this != &other) {
    if (handle_) SMSCloseUserFile(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

std::optional<SmsAccountRecord> AccountFile::Find(std::string_view name) const {
  if (name.empty() || name.size() >= sizeof(SmsAccountRecord::name)) return std::nullopt;
  SmsAccountRecord r{};
  if (!SMSFindUserRecord(handle_, std::string(name).c_str(), &r)) return std::nullopt;
  return r;
}

size_t AccountFile::Count() const {
  const int n = SMSGetRecordCount(handle_);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool AccountFile::Get(size_t index, SmsAccountRecord& out) const {
  out = SmsAccountRecord{};
  return index <= INT32_MAX && SMSGetUserRecord(handle_, static_cast<int>(index), &out) != 0;
}

bool AccountFile::Add(const SmsAccountRecord& record) {
  return SMSAddUser(handle_, &record) != 0;
}

bool AccountFile::Delete(std::string_view name) {
  if (name.empty() || name.size() >= sizeof(SmsAccountRecord::name)) return false;
  return SMSDeleteUser(handle_, std::string(name).c_str()) != 0;
}

// ---- Fields ----

SmsAccount AccountFromRecord(const SmsAccountRecord& r) {
  SmsAccount a;
  a.name = Text(r.name, sizeof r.name);
  a.password = Text(r.password, sizeof r.password);
  a.full_name = Text(r.full_name, sizeof r.full_name);
  a.web_login = r.web_login_disabled == 0;
  a.smpp_login = r.EnableSmppLogin != 0;
  a.smtp_login = r.EnableSmtpLogin != 0;
  a.messages_per_day = platform::MessagesPerDay(r);
  a.messages_per_month = platform::MessagesPerMonth(r);
  a.restrict_ip = Text(r.RestrictIPAddress, sizeof r.RestrictIPAddress);
  a.forced_sender = Text(r.ForcedSenderAddress, sizeof r.ForcedSenderAddress);
  a.throttle_speed = Text(r.ThrottleSpeed, sizeof r.ThrottleSpeed);
  a.web_options = r.web_menu_option;
  return a;
}

SmsAccountRecord RecordFromAccount(const SmsAccount& a) {
  SmsAccountRecord r{};
  CopyText(r.name, sizeof r.name, a.name);
  CopyText(r.password, sizeof r.password, a.password);
  CopyText(r.full_name, sizeof r.full_name, a.full_name);
  r.web_login_disabled = a.web_login ? 0 : 1;
  r.EnableSmppLogin = a.smpp_login ? 1 : 0;
  r.EnableSmtpLogin = a.smtp_login ? 1 : 0;
  platform::SetMessagesPerDay(r, a.messages_per_day);
  platform::SetMessagesPerMonth(r, a.messages_per_month);
  CopyText(r.RestrictIPAddress, sizeof r.RestrictIPAddress, a.restrict_ip);
  CopyText(r.ForcedSenderAddress, sizeof r.ForcedSenderAddress, a.forced_sender);
  CopyText(r.ThrottleSpeed, sizeof r.ThrottleSpeed, a.throttle_speed);
  r.web_menu_option = a.web_options;
  return r;
}

std::string CheckAccount(const SmsAccount& a) {
  struct Width {
    const char* what;
    const std::string* value;
    size_t max;
  };
  const Width widths[] = {
      {"User name", &a.name, sizeof(SmsAccountRecord::name) - 1},
      {"Password", &a.password, sizeof(SmsAccountRecord::password) - 1},
      {"Full name", &a.full_name, sizeof(SmsAccountRecord::full_name) - 1},
      {"Restricted IP address", &a.restrict_ip, sizeof(SmsAccountRecord::RestrictIPAddress) - 1},
      {"Forced sender address", &a.forced_sender,
       sizeof(SmsAccountRecord::ForcedSenderAddress) - 1},
      {"Throttle speed", &a.throttle_speed, sizeof(SmsAccountRecord::ThrottleSpeed) - 1},
  };
  for (const Width& w : widths) {
    std::string error = CheckText(w.what, *w.value, w.max);
    if (!error.empty()) return error;
  }
  // The name is also a key of the settings file and a directory name.
  const std::string_view name = a.name;
  if (!name.empty() && (name.front() == ' ' || name.front() == ';' || name.front() == '[' ||
                        name.find('=') != std::string_view::npos)) {
    return "User name may not begin with a blank, semicolon or bracket, nor hold an equals sign";
  }
  return {};
}

std::string CheckThrottleSpeed(std::string& speed) {
  std::optional<std::string> stored = ThrottleSpeedText(speed);
  if (!stored) return "Throttle speed must be " + std::string(kThrottleSpeedRule);
  speed = std::move(*stored);
  return {};
}

std::string CheckRecipientAddresses(std::string_view addresses) {
  return CheckText("Recipient addresses", addresses, kRecipientAddressesMax);
}

uint8_t WebOptionsFromCode(uint32_t code) {
  return code >= kWebOptionsAdvanced && code <= kWebOptionsSmsMmsWapMm ? static_cast<uint8_t>(code)
                                                                       : 0;
}

std::optional<uint8_t> WebOptionsFromName(std::string_view name) {
  struct Named {
    const char* name;
    uint8_t code;
  };
  static constexpr Named kNames[] = {
      {"Advanced", kWebOptionsAdvanced},       {"All", kWebOptionsAdvanced},
      {"TextOnly", kWebOptionsTextOnly},       {"Text", kWebOptionsTextOnly},
      {"SMSMMS", kWebOptionsSmsMms},           {"SMSWAPMM", kWebOptionsSmsWapMm},
      {"SMSMMSWAPMM", kWebOptionsSmsMmsWapMm},
  };
  for (const Named& n : kNames) {
    if (platform::EqualsNoCase(name, n.name)) return n.code;
  }
  return std::nullopt;
}

// ---- Routing, credits, directories ----

std::string GatewayIniPath() {
  const std::string& path = Gateway().ini_path;
  return path.empty() ? platform::ProgramPath(kGatewayIniName) : path;
}

std::string InboundRouting(std::string_view name) {
  return GatewayIniString(kInboundRoutingSection, name, "", kRecipientAddressesMax + 1);
}

bool SetInboundRouting(std::string_view name, std::string_view addresses) {
  if (addresses.empty() && InboundRouting(name).empty()) return true;
  std::optional<std::string_view> value;
  if (!addresses.empty()) value = addresses;
  return platform::WriteProfileString(GatewayIniPath(), kInboundRoutingSection, name, value);
}

bool HasCreditFile(std::string_view name) {
  struct stat st {};
  const std::string path = AccountDirectory(name, AccountDirCreate::kNone) + kCreditFileName;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void SetCreditBalance(std::string_view name, bool enabled) {
  if (HasCreditFile(name) == enabled) return;
  if (enabled) {
    EnableCreditLimit(name);
  } else {
    DisableCreditLimit(name);
  }
}

int32_t AddCredits(std::string_view name, uint32_t credits) {
  if (!HasCreditFile(name)) EnableCreditLimit(name);
  const int32_t n = static_cast<int32_t>(std::min<uint32_t>(credits, INT32_MAX));
  return CheckCredit(name, nullptr, -n, false);
}

void RemoveAccountDirectory(std::string_view name) {
  std::string dir = AccountDirectory(name, AccountDirCreate::kNone);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ForgetAccountDirectory(name);
}

void MoveAccountDirectory(std::string_view from, std::string_view to) {
  std::string old_dir = AccountDirectory(from, AccountDirCreate::kNone);
  std::string new_dir = AccountDirectory(to, AccountDirCreate::kNone);
  for (std::string* d : {&old_dir, &new_dir}) {
    while (d->size() > 1 && d->back() == '/') d->pop_back();
  }
  if (old_dir == new_dir) return;
  std::error_code ec;
  std::filesystem::rename(old_dir, new_dir, ec);
  ForgetAccountDirectory(from);
  ForgetAccountDirectory(to);
}

// ---- Pages ----

std::string SmsAccountListPage(size_t count, const AccountAt& at, std::optional<size_t> group,
                               std::string_view selected, std::string_view error) {
  AdminPage page("SMSUSERS.HTM", kAccountsUrl, "/ADMIN", error);
  auto name_at = [&](size_t index) {
    SmsAccountRecord r{};
    return at(index, r) ? Text(r.name, sizeof r.name) : std::string();
  };
  std::vector<AdminPage::Item> groups;
  size_t shown = group.value_or(0);
  if (count < kAccountGroupThreshold) {
    groups.push_back(
        {{{"@@SMSUserGroupTop@@", "0"}, {"@@SMSUserGroupText@@", "All Users"}}, false});
  } else {
    for (size_t top = 0; top < count; top += kAccountsPerGroup) {
      const std::string first = name_at(top);
      const std::string last = name_at(std::min(top + kAccountsPerGroup, count) - 1);
      if (!group && !selected.empty() && CompareStringsNoCase(first, selected) <= 0 &&
          CompareStringsNoCase(selected, last) <= 0) {
        shown = top;
      }
      groups.push_back({{{"@@SMSUserGroupTop@@", std::to_string(top)},
                         {"@@SMSUserGroupText@@", "User " + first + " - " + last}},
                        false});
    }
  }
  for (AdminPage::Item& item : groups) {
    item.selected = item.values[0].second == std::to_string(shown);
  }
  page.Repeat("@@SMSUserGroupText@@", std::move(groups),
              "<OPTION VALUE=", "<OPTION SELECTED VALUE=");
  // One group shows every account (up to kAccountGroupThreshold - 1 of them).
  const size_t per_page = count < kAccountGroupThreshold ? count : kAccountsPerGroup;
  std::vector<AdminPage::Item> accounts;
  for (size_t i = shown; i < count && i - shown < per_page; ++i) {
    SmsAccountRecord r{};
    if (!at(i, r)) break;
    const bool is_selected =
        !selected.empty() && platform::EqualsNoCase(Text(r.name, sizeof r.name), selected);
    accounts.push_back({{{"@@DefinedSMSUsers@@", AccountDisplay(r)}}, is_selected});
  }
  page.Repeat("@@DefinedSMSUsers@@", std::move(accounts), "<OPTION>", "<OPTION SELECTED>");
  page.Set("@@SMSUserGroupTop@@", std::to_string(shown));
  return page.Render().value_or(kAdminNotFound);
}

std::string SendSmsAccountList(std::optional<size_t> group, std::string_view selected,
                               std::string_view error) {
  std::optional<AccountFile> file = AccountFile::Open(false);
  if (!file) return SmsAccountListPage(0, AccountAt(), group, selected, error);
  return SmsAccountListPage(
      file->Count(), [&](size_t i, SmsAccountRecord& r) { return file->Get(i, r); }, group,
      selected, error);
}

std::vector<std::string> StatisticsEntries(int year, const DayCounters& counters) {
  std::vector<std::string> entries;
  const int leap = year % 4 == 0 ? 1 : 0;
  for (int m = 0; m < 12; ++m) {
    const size_t start = static_cast<size_t>(kDaysBefore[m] + (m >= 2 ? leap : 0));
    const size_t end = static_cast<size_t>(kDaysBefore[m + 1] + (m + 1 >= 2 ? leap : 0));
    uint64_t total = 0;
    for (size_t i = start; i < end && i < counters.size(); ++i) {
      if (counters[i] == 0) continue;
      total += counters[i];
      entries.push_back(StringPrintf("%s %zu, %d -- %u messages", kMonthNames[m], i - start + 1,
                                     year, counters[i]));
    }
    if (total != 0) {
      entries.push_back(StringPrintf("TOTAL - %s %d -- %llu messages", kMonthNames[m], year,
                                     static_cast<unsigned long long>(total)));
    }
  }
  return entries;
}

std::string SendSmsAccountForm(const SmsAccountForm& form, std::string_view error) {
  const SmsAccount& a = form.account;
  AdminPage page("NEWSMSUSER.HTM", kAccountsUrl, kAccountsUrl, error);
  const uint32_t default_day = DefaultLimit("DefaultMsgLimitPerDay");
  const uint32_t default_month = DefaultLimit("DefaultMsgLimitPerMonth");
  const bool limits = default_day != 0 && default_month != 0;
  std::string day = std::to_string(a.messages_per_day);
  std::string month = std::to_string(a.messages_per_month);
  bool follows_defaults = false;
  if (form.messages_per_day_text || form.messages_per_month_text) {
    day = form.messages_per_day_text.value_or("");
    month = form.messages_per_month_text.value_or("");
  } else if (limits && (a.messages_per_day == 0 || a.messages_per_month == 0 ||
                        (a.messages_per_day == default_day &&
                         a.messages_per_month == default_month))) {
    follows_defaults = true;
    day = std::to_string(default_day);
    month = std::to_string(default_month);
  }
  const auto checked = [](bool b) { return std::string(b ? "CHECKED" : ""); };
  page.Set("@@SMSUserGroupTop@@", std::to_string(form.group));
  page.Set("@@OldUserName@@", form.old_name);
  page.Set("@@NewUserName@@", a.name);
  page.Set("@@Password@@", a.password);
  page.Set("@@FullName@@", a.full_name);
  page.Set("@@ForcedSenderAddress@@", a.forced_sender);
  page.Set("@@RestrictIPAddress@@", a.restrict_ip);
  page.Set("@@RecipientAddresses@@", form.recipient_addresses);
  page.Set("@@ThrottleSpeed@@", a.throttle_speed);
  page.Set("@@CreditsToAdd@@", form.credits_to_add);
  page.Set("@@DefaultMessageLimitPerDay@@", std::to_string(default_day));
  page.Set("@@DefaultMessageLimitPerMonth@@", std::to_string(default_month));
  page.Set("@@MessageLimitPerDay@@", day);
  page.Set("@@MessageLimitPerMonth@@", month);
  page.Set("@@CheckedIfMessageLimitDefault@@", checked(follows_defaults));
  page.Set("@@CheckedIfEnableWebLogin@@", checked(a.web_login));
  page.Set("@@CheckedIfEnableSmppLogin@@", checked(a.smpp_login));
  page.Set("@@CheckedIfEnableSmtpLogin@@", checked(a.smtp_login));
  page.Set("@@CheckedIfEnableCreditBalance@@", checked(form.credit_balance));
  const uint8_t options = a.web_options == 0 ? kWebOptionsAdvanced : a.web_options;
  for (const TagCode& t : kWebOptionTags) {
    page.Set(t.tag, options == t.code ? "SELECTED" : "");
  }
  std::string balance = "unlimited";
  if (form.credit_balance) {
    const std::string& owner = form.old_name.empty() ? a.name : form.old_name;
    balance = HasCreditFile(owner) ? std::to_string(CheckCredit(owner, nullptr, 0, true)) : "0";
  }
  page.Set("@@CreditBalance@@", balance);
  page.Condition("MessageLimitEnabled", limits);

  std::vector<AdminPage::Item> stats;
  bool has_stats = false;
  if (!form.old_name.empty()) {
    const std::string dir = AccountDirectory(form.old_name, AccountDirCreate::kNone);
    has_stats = !platform::ListDirectory(dir, "*.QTA").empty();
    const int this_year = platform::LocalNow().year;
    for (int year = kFirstStatisticsYear; has_stats && year <= this_year; ++year) {
      std::optional<platform::ShareFile> file =
          platform::ShareFile::OpenRead(dir + StringPrintf("%d.QTA", year));
      if (!file) continue;
      const std::optional<std::string> bytes = file->ReadWhole(kDayCounterFileSize);
      if (!bytes) continue;
      for (std::string& e : StatisticsEntries(year, ParseDayCounters(*bytes))) {
        stats.push_back({{{"@@UserStatsEntry@@", std::move(e)}}, false});
      }
    }
  }
  page.Condition("UserStats", has_stats);
  page.Repeat("@@UserStatsEntry@@", std::move(stats));
  return page.Render().value_or(kAdminNotFound);
}

std::string ProcessAdminRequestPostSMSUsers(const WebRequest& request) {
  WriteDebugLog(kPostLog, "Debug");
  const size_t group = ParseDecimal(FormValue(request, "SMSUserGroup", 100));
  const AdminSettings settings = ReadAdminSettings();
  if (FormButton(request, "ConfirmDeleteSMSUser")) {
    if (!PassesExtraPassword(request, settings.delete_password)) {
      return AdminAuthRequired(kAdminDeleteRealm);
    }
    if (std::optional<AccountFile> file = AccountFile::Open(true)) {
      for (unsigned n = 1;; ++n) {
        std::optional<std::string> v =
            ExactParameter(request, "SMSUsersToDelete", kAccountFormTextMax, false, n);
        if (!v) break;
        const std::string name = CutAtDash(*v);
        if (name.empty()) continue;
        if (file->Delete(name)) RemoveAccountDirectory(name);
      }
    }
    WriteDebugLog(kPostLog, "Deleted users");
    return SendSmsAccountList(group, "", "");
  }
  if (FormButton(request, "DeleteSMSUser")) {
    if (!PassesExtraPassword(request, settings.delete_password)) {
      return AdminAuthRequired(kAdminDeleteRealm);
    }
    return DeletePage(request, group, "");
  }
  if (FormButton(request, "EditSMSUserCancel")) {
    return SendSmsAccountList(std::nullopt, FormValue(request, "OldUserName", kAccountFormTextMax),
                              "");
  }
  if (FormButton(request, "SaveSMSUser")) return SaveAccount(request, group);
  if (!FormValue(request, "DefinedSMSUsers", kAccountFormTextMax).empty() &&
      FormButton(request, "EditSMSUser")) {
    return EditAccount(request, group);
  }
  if (FormButton(request, "CreateSMSUser")) {
    SmsAccountForm form;
    form.group = group;
    form.account.web_login = true;
    form.credit_balance = true;
    return SendSmsAccountForm(form, "");
  }
  return SendSmsAccountList(group, "", "");
}

}  // namespace gw
