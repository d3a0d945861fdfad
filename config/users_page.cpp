#include "config/users_page.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/account_record.h"
#include "core/password_scramble.h"
#include "core/quota.h"
#include "core/spool.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"

namespace gorvan {

namespace {

constexpr const char* kRouting = "Inbound SMS Routing";
constexpr size_t kRoutingSize = 32768;
struct MenuOption {
  unsigned char code;
  const char* text;
};
constexpr MenuOption kMenuOptions[] = {{0xB0, "All Options Enabled"},
                                       {0xB1, "Text SMS Only"},
                                       {0xB2, "SMS, MMS Only"},
                                       {0xB3, "SMS, WAP Multimedia Only"},
                                       {0xB4, "SMS, MMS, WAP MM Only"}};

template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string QuotaPath(std::string_view account, int year) {
  return gw::AccountDirectory(account, gw::AccountDirCreate::kNone) + std::to_string(year) + ".QTA";
}

bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

void GetAccountDayAndMonthCounts(std::string_view account, uint32_t& today, uint32_t& month) {
  today = month = 0;
  const auto now = platform::LocalNow();
  std::ifstream in(QuotaPath(account, now.year), std::ios::binary);
  if (!in) return;
  std::string bytes(gw::kDayCounterFileSize, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  gw::DayCounters c = gw::ParseDayCounters(bytes);
  // Day numbers count from 1; the counters from 0.
  today = c[gw::DayNumber(now.year, now.month, now.day) - 1];
  int first = gw::DayNumber(now.year, now.month, 1) - 1;
  int last = (now.month == 12 ? (now.year % 4 == 0 ? 366 : 365)
                              : gw::DayNumber(now.year, now.month + 1, 1) - 1);
  for (int d = first; d < last; ++d) month += c[d];
}

AccountFile::AccountFile() {
  if (!SMSOpenUserFile(&handle_, SMS_USER_FILE_READ_WRITE)) handle_ = nullptr;
}
AccountFile::~AccountFile() {
  if (handle_) SMSCloseUserFile(handle_);
}
int AccountFile::Count() const { return handle_ ? SMSGetRecordCount(handle_) : 0; }
bool AccountFile::Get(int index, SmsAccountRecord& out) const {
  std::memset(&out, 0, sizeof out);
  return handle_ && SMSGetUserRecord(handle_, index, &out);
}
bool AccountFile::Find(const std::string& name, SmsAccountRecord& out) const {
  std::memset(&out, 0, sizeof out);
  return handle_ && SMSFindUserRecord(handle_, name.c_str(), &out);
}

UsersPage::UsersPage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "SMS Users") {
  auto& users = Add(ControlKind::kList, "users");
  users.multi_select = true;
  users.columns = {"User Name", "Full Name"};
  Add(ControlKind::kButton, "add", "Add");
  Add(ControlKind::kButton, "edit", "Edit");
  Add(ControlKind::kButton, "delete", "Delete");
  Add(ControlKind::kButton, "stats", "Stats");
  for (const char* id : {"edit", "delete", "stats"}) (*this)[id].acts_on = "users";
  Add(ControlKind::kCheck, "limits", "Enable message sending limits on user accounts");
  Add(ControlKind::kText, "per_day", "Max Messages per Day:");
  Add(ControlKind::kText, "per_month", "Max Messages per Month:");
  Add(ControlKind::kCheck, "queues", "Separate outbound message queues for each user");
  Add(ControlKind::kText, "threshold", "User Queue Size Threshold:");
  Group("limits.group", {"limits", "per_day", "per_month"}, "Default Limits");
  Group("queues.group", {"queues", "threshold"}, "Outbound Queues");
}

void UsersPage::OnCreate() {
  initialising_ = true;
  accounts_ = std::make_unique<AccountFile>();
  // An old single web account becomes the first account.
  std::string old_user = program_.Get("WebUserName", "", 51);
  if (accounts_->Count() == 0 && !old_user.empty() && accounts_->handle()) {
    SmsAccountRecord r{};
    CopyField(r.name, old_user);
    CopyField(r.password, gw::UnscramblePassword(gw::kPasswordScrambleKey, program_.Get("WebPass", "", 500)));
    CopyField(r.full_name, old_user);
    SMSAddUser(accounts_->handle(), &r);
    if (accounts_->Count() > 0) {
      program_.Delete("WebUserName");
      program_.Delete("WebPass");
    }
  }
  Reload();
  (*this)["users"].SelectOnly(0);
  auto& self = *this;
  self["per_day"].text = program_.Get("DefaultMsgLimitPerDay", "", 500);
  self["per_month"].text = program_.Get("DefaultMsgLimitPerMonth", "", 500);
  self["limits"].checked = !self["per_day"].text.empty() && !self["per_month"].text.empty();
  self["queues"].checked = IsTrueSettingConfig(program_.Get("SeparateUserQueues", "", 500));
  unsigned threshold = ParseNumberField(program_.Get("UserQueueThreshold", "", 500));
  self["threshold"].text = std::to_string(threshold ? threshold : 10);
  EnableLimits();
  initialising_ = false;
}

void UsersPage::Reload() {
  if (!accounts_) return;
  auto& list = (*this)["users"];
  list.items.clear();
  names_.clear();
  SmsAccountRecord r;
  for (int i = 0, n = accounts_->Count(); i < n; ++i) {
    if (!accounts_->Get(i, r)) continue;
    names_.push_back(r.name);
    list.items.push_back(std::string(r.name) + "\t" + r.full_name);
  }
  std::erase_if(list.selected, [&](size_t s) { return s >= list.items.size(); });
}

void UsersPage::EnableLimits() {
  bool limits = (*this)["limits"].checked;
  EnableWithLabel("per_day", limits);
  EnableWithLabel("per_month", limits);
  EnableWithLabel("threshold", (*this)["queues"].checked);
}

void UsersPage::OnEvent(const std::string& id, Event event) {
  if (event == Event::kChanged && (id == "per_day" || id == "per_month" || id == "threshold")) {
    Changed();
    return;
  }
  if (event == Event::kDoubleClicked && id == "users") return EditUser();
  if (event != Event::kClicked) return;
  if (id == "limits" || id == "queues") {
    EnableLimits();
    Changed();
  }
  if (id == "add") AddUser();
  if (id == "edit") EditUser();
  if (id == "delete") DeleteUsers();
  if (id == "stats") Stats();
}

void UsersPage::AddUser() {
  if (!accounts_ || !accounts_->handle()) return;
  SmsAccountRecord empty{};
  EditUserDialog d(program_, *accounts_, empty);
  if (host().RunDialog(d) != 1) return;
  SMSAddUser(accounts_->handle(), &d.record());
  Reload();
}

void UsersPage::EditUser() {
  size_t i = (*this)["users"].Selection();
  if (!accounts_ || i >= names_.size()) return;
  SmsAccountRecord old;
  if (!accounts_->Find(names_[i], old)) return;
  EditUserDialog d(program_, *accounts_, old);
  if (host().RunDialog(d) != 1) return;
  const SmsAccountRecord& now = d.record();
  if (!platform::EqualsNoCase(old.name, now.name)) {
    SMSDeleteUser(accounts_->handle(), old.name);
    std::error_code ec;
    std::string from = gw::AccountDirectory(old.name, gw::AccountDirCreate::kNone);
    std::string to = gw::AccountDirectory(now.name, gw::AccountDirCreate::kNone);
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, to, ec);  // failure not reported
    program_.Write(kRouting, old.name, std::nullopt);
  }
  SMSAddUser(accounts_->handle(), &now);
  Reload();
}

void UsersPage::DeleteUsers() {
  auto& list = (*this)["users"];
  if (!accounts_ || list.selected.empty()) return;
  const size_t n = list.selected.size();
  std::string question = n == 1 ? "Delete User?" : "Delete " + std::to_string(n) + " users?";
  if (program_.Box(question, Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) return;
  for (size_t i : std::vector<size_t>(list.selected)) {
    if (i >= names_.size()) continue;
    const std::string name = names_[i];
    SMSDeleteUser(accounts_->handle(), name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(gw::AccountDirectory(name, gw::AccountDirCreate::kNone), ec);
    program_.Write(kRouting, name, std::nullopt);
  }
  list.selected.clear();
  Reload();
}

void UsersPage::Stats() {
  size_t i = (*this)["users"].Selection();
  if (i >= names_.size()) return;
  const std::string name = names_[i];
  ShowStatisticsDialog(host(), DayCounterStatistics([&](int year) { return QuotaPath(name, year); },
                                                    platform::LocalNow().year));
}

bool UsersPage::ReadNumbers(Numbers* numbers) {
  auto& self = *this;
  Numbers read;
  if (self["limits"].checked &&
      (!program_.ReadNumber(*this, "per_day", kMessageLimitRule, &read.day) ||
       !program_.ReadNumber(*this, "per_month", kMessageLimitRule, &read.month))) {
    return false;
  }
  if (self["queues"].checked && !program_.ReadNumber(*this, "threshold", {}, &read.threshold)) {
    return false;
  }
  if (numbers) *numbers = read;
  return true;
}

bool UsersPage::Save() {
  auto& self = *this;
  const bool limits = self["limits"].checked, queues = self["queues"].checked;
  Numbers numbers;
  if (!ReadNumbers(&numbers)) return false;
  const auto& [day, month, threshold] = numbers;
  // A number that reads as 0 deletes its key.
  auto text = [](const std::optional<long>& n) { return n.value_or(0) ? std::to_string(*n) : ""; };
  bool ok = true;
  if (limits) {
    ok = program_.PutOrDelete("DefaultMsgLimitPerDay", text(day)) &&
         program_.PutOrDelete("DefaultMsgLimitPerMonth", text(month));
  } else {
    ok = program_.Delete("DefaultMsgLimitPerDay") && program_.Delete("DefaultMsgLimitPerMonth");
  }
  if (!ok) return false;
  if (queues) {
    return program_.Put("SeparateUserQueues", "Yes") &&
           program_.PutOrDelete("UserQueueThreshold", text(threshold));
  }
  return program_.Delete("SeparateUserQueues");
}

// ---- Edit User ----

EditUserDialog::EditUserDialog(const ConfigProgram& program, const AccountFile& accounts,
                               const SmsAccountRecord& record)
    : Dialog(*program.host, "Edit User"), program_(program), accounts_(accounts), record_(record) {
  record_.name[sizeof record_.name - 1] = '\0';
  old_name_ = record_.name;
  Add(ControlKind::kText, "name", "User Name:").max_length = 50;
  Add(ControlKind::kPassword, "password", "Password:").max_length = 50;
  Add(ControlKind::kText, "full_name", "Full Name:").max_length = 100;
  Add(ControlKind::kCheck, "web_login", "Enable Web Login for this user");
  Add(ControlKind::kList, "menu", "Web Menu Options:");
  Add(ControlKind::kCheck, "smpp_login", "Enable SMPP Login for this user");
  Add(ControlKind::kCheck, "route", "Route received messages to user via SMPP");
  Add(ControlKind::kText, "route_to", "Recipient address(es) to route to this user:");
  Add(ControlKind::kCheck, "speed", "Limit speed of receiving messages for this account");
  // As long as typed: what the account cannot hold is refused on OK, never
  // cut to another limit.
  Add(ControlKind::kText, "speed_text", "# Messages/# Seconds:");
  Add(ControlKind::kCheck, "smtp_login", "Enable SMTP Login for this user");
  Add(ControlKind::kCheck, "default_limits", "Use Default Message Sending Limits for this user");
  Add(ControlKind::kText, "per_day", "Max messages per day:");
  Add(ControlKind::kText, "per_month", "Max messages per month:");
  Add(ControlKind::kLabel, "today");
  Add(ControlKind::kLabel, "this_month");
  Add(ControlKind::kCheck, "credit", "Enable Credit Balance");
  Add(ControlKind::kLabel, "balance");
  Add(ControlKind::kText, "credits_add", "Credits to add:");
  Add(ControlKind::kText, "ip", "Restrict to IP Address(es):").max_length = 49;
  Add(ControlKind::kText, "sender", "Forced Sender Address:").max_length = 50;
  Group("account.group", {"name", "password", "full_name"}, "Account");
  Group(
      "login.group",
      {"web_login", "menu", "smpp_login", "route", "route_to", "speed", "speed_text", "smtp_login"},
      "Log-in");
  Group("limits.group", {"default_limits", "per_day", "today", "per_month", "this_month"},
        "Message Sending Limits");
  Group("credit.group", {"credit", "balance", "credits_add"}, "Credit");
  Group("restrict.group", {"ip", "sender"}, "Restrictions");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void EditUserDialog::OnInit() {
  auto& self = *this;
  const SmsAccountRecord& r = record_;
  self["name"].text = r.name;
  self["password"].text = std::string(r.password, strnlen(r.password, sizeof r.password));
  self["full_name"].text = std::string(r.full_name, strnlen(r.full_name, sizeof r.full_name));
  self["web_login"].checked = r.web_login_disabled == 0;
  self["smpp_login"].checked = r.EnableSmppLogin != 0;
  self["smtp_login"].checked = r.EnableSmtpLogin != 0;
  if (r.EnableSmppLogin) {
    std::string routing = program_.Get(kRouting, old_name_, "", kRoutingSize);
    self["route"].checked = !routing.empty();
    self["route_to"].text = routing;
    std::string speed(r.ThrottleSpeed, strnlen(r.ThrottleSpeed, sizeof r.ThrottleSpeed));
    if (StartsWithDigit(speed)) {
      self["speed"].checked = true;
      self["speed_text"].text = speed;
    }
  }
  const uint32_t day = platform::ReadLe32(r.messages_per_day), month = platform::ReadLe32(r.messages_per_month);
  self["default_limits"].checked = !(day && month);
  const std::string def_day = program_.Get("DefaultMsgLimitPerDay", "", 500);
  const std::string def_month = program_.Get("DefaultMsgLimitPerMonth", "", 500);
  if (def_day.empty() || def_month.empty()) {
    self["default_limits"].checked = true;
    self["default_limits"].enabled = false;
  }
  self["per_day"].text = day ? std::to_string(day) : def_day;
  self["per_month"].text = month ? std::to_string(month) : def_month;
  uint32_t today = 0, this_month = 0;
  if (!old_name_.empty()) GetAccountDayAndMonthCounts(old_name_, today, this_month);
  self["today"].label = today ? std::to_string(today) + " today" : "";
  self["this_month"].label = this_month ? std::to_string(this_month) + " this month" : "";
  if (!old_name_.empty() && gw::CreditFileExists(old_name_)) {
    self["credit"].checked = true;
    self["balance"].label = std::to_string(gw::CheckCredit(old_name_, nullptr, 0, true)) + " credits";
  }
  self["ip"].text = std::string(r.RestrictIPAddress, strnlen(r.RestrictIPAddress, 49));
  self["sender"].text = std::string(r.ForcedSenderAddress, strnlen(r.ForcedSenderAddress, 50));
  auto& menu = self["menu"];
  size_t chosen = 0;
  for (size_t i = 0; i < std::size(kMenuOptions); ++i) {
    menu.items.push_back(kMenuOptions[i].text);
    if (kMenuOptions[i].code == r.web_menu_option) chosen = i;
  }
  menu.SelectOnly(chosen);
  UpdateEnabling();
}

void EditUserDialog::UpdateEnabling() {
  auto& self = *this;
  self["menu"].enabled = self["web_login"].checked;
  const bool smpp = self["smpp_login"].checked;
  self["route"].enabled = smpp;
  self["route_to"].enabled = smpp && self["route"].checked;
  self["speed"].enabled = smpp;
  self["speed_text"].enabled = smpp && self["speed"].checked;
  const bool own_limits = !self["default_limits"].checked;
  self["per_day"].enabled = own_limits;
  self["per_month"].enabled = own_limits;
  self["credits_add"].enabled = self["credit"].checked;
  self["balance"].enabled = self["credit"].checked;
}

void EditUserDialog::OnDialogEvent(const std::string&, Event event) {
  if (event == Event::kClicked) UpdateEnabling();
}

void EditUserDialog::OnOk() {
  auto& self = *this;
  const std::string name = self["name"].text;
  if (name.empty()) {
    program_.Refuse(*this, "name", "Field is required!");
    return;
  }
  // The name is the account's key in [Inbound SMS Routing] and a column of
  // the page's list: one that could not be written as a key, or that would
  // split the list's columns, is refused before anything of the user is
  // stored.
  const bool control = std::any_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (control || name.find('=') != std::string::npos || name.front() == ';' ||
      name.front() == '[') {
    program_.Refuse(*this, "name",
                    "must not contain '=' or control characters, nor begin with ';' or '['.");
    return;
  }
  SmsAccountRecord found;
  if (!platform::EqualsNoCase(name, old_name_) && accounts_.Find(name, found)) {
    Focus("name");
    program_.Box("User " + name + " is already defined.", Icon::kError);
    return;
  }
  std::optional<long> per_day, per_month, credits_add;
  if (!self["default_limits"].checked &&
      (!program_.ReadNumber(*this, "per_day", kMessageLimitRule, &per_day) ||
       !program_.ReadNumber(*this, "per_month", kMessageLimitRule, &per_month))) {
    return;
  }
  if (self["credit"].checked && !program_.ReadNumber(*this, "credits_add", {}, &credits_add))
    return;
  const bool smpp = self["smpp_login"].checked;
  // A speed limit that the gateway cannot read is refused, not dropped: the
  // account would lose the limit it was given. Empty is no limit.
  std::optional<std::string> speed;
  if (smpp && self["speed"].checked) {
    speed = gw::ThrottleSpeedText(self["speed_text"].text);
    if (!speed) {
      program_.Refuse(*this, "speed_text", "Enter " + std::string(gw::kThrottleSpeedRule));
      return;
    }
  }
  const std::string routing = self["route_to"].text;
  if (smpp && self["route"].checked &&
      routing.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    program_.Box("The setting " + name + " cannot be saved: its value must not contain line breaks.",
                 Icon::kError);
    return;
  }
  SmsAccountRecord r{};
  CopyField(r.name, name);
  CopyField(r.password, self["password"].text);
  CopyField(r.full_name, self["full_name"].text);
  r.web_login_disabled = self["web_login"].checked ? 0 : 1;
  r.EnableSmppLogin = smpp ? 1 : 0;
  r.EnableSmtpLogin = self["smtp_login"].checked ? 1 : 0;
  if (!self["default_limits"].checked) {
    platform::WriteLe32(r.messages_per_day, static_cast<uint32_t>(per_day.value_or(0)));
    platform::WriteLe32(r.messages_per_month, static_cast<uint32_t>(per_month.value_or(0)));
  }
  const std::string credit_account = old_name_.empty() ? name : old_name_;
  if (self["credit"].checked) {
    gw::EnableCreditLimit(credit_account);
    if (const long add = credits_add.value_or(0)) {
      gw::CheckCredit(credit_account, nullptr, -static_cast<int32_t>(add), false);
    }
  } else {
    gw::DisableCreditLimit(credit_account);
  }
  CopyField(r.RestrictIPAddress, self["ip"].text.substr(0, 49));
  CopyField(r.ForcedSenderAddress, self["sender"].text.substr(0, 50));
  size_t m = self["menu"].Selection();
  r.web_menu_option = kMenuOptions[m < std::size(kMenuOptions) ? m : 0].code;
  if (speed) CopyField(r.ThrottleSpeed, *speed);
  record_ = r;
  program_.Write(kRouting, name,
                 smpp && self["route"].checked && !routing.empty()
                     ? std::optional<std::string_view>(routing)
                     : std::nullopt);
  End(1);
}

}  // namespace gorvan
