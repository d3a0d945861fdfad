#include "accounts/relay_config_users.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "accounts/relay_accounts.h"
#include "core/day_counter_statistics.h"
#include "core/quota.h"
#include "core/spool.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"

namespace gw::accounts {

namespace {

constexpr size_t kFindTextMax = 49;

std::string Row(const RecordBytes& r) {
  return GetTextField(r.data(), relay_user::kPhoneNumber) + "\t" +
         GetTextField(r.data(), relay_user::kAlias);
}

class FindDialog : public platform::ui::Dialog {
 public:
  explicit FindDialog(platform::ui::Host& host) : Dialog(host, "Find Alias or Phone Number") {
    Add(ControlKind::kText, "alias", "Alias:").max_length = kFindTextMax;
    Add(ControlKind::kButton, "ok", "OK").is_default = true;
    Add(ControlKind::kButton, "cancel", "Cancel");
  }
  void OnOk() override {
    if ((*this)["alias"].text.empty()) {
      RefuseRelayField(*this, "alias", "Field is required!");
      return;
    }
    End(1);
  }
};

}  // namespace

std::string RelayUserQuotaPath(std::string_view phone_number, int year) {
  return RelayUserDirectory(platform::GetProgramDirectory(), phone_number, false) +
         SafeFileName(phone_number) + "-" + std::to_string(year) + ".QTA";
}

UserCounts ReadUserCounts(const std::string& counter_path) {
  UserCounts counts;
  std::ifstream in(counter_path, std::ios::binary);
  if (!in) return counts;
  std::string bytes(kDayCounterFileSize, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  const DayCounters counters = ParseDayCounters(bytes);
  const platform::LocalTime now = platform::LocalNow();
  const int day = DayNumber(now.year, now.month, now.day);
  if (day >= 1 && day <= static_cast<int>(kDayCounterCount)) counts.today = counters[day - 1];
  counts.month = MonthTotal(counters, now.year, now.month);
  return counts;
}

void ShowUserStatistics(platform::ui::Host& host,
                        const std::function<std::string(int year)>& counter_path) {
  platform::ui::ShowStatisticsDialog(host, "User Statistics",
                                     DayCounterStatistics(counter_path, platform::LocalNow().year));
}

// ---- Edit User ----

RelayUserDialog::RelayUserDialog(platform::ui::Host& host, const RelayConfigContext& context,
                                 RecordBytes record, IndexFile* users, IndexFile* aliases)
    : Dialog(host, "Edit User"),
      context_(context),
      original_(record),
      record_(std::move(record)),
      users_(users),
      aliases_(aliases) {
  record_.resize(RELAY_USER_RECORD_SIZE);
  original_.resize(RELAY_USER_RECORD_SIZE);
  Add(ControlKind::kText, "phone", "Phone Number:").max_length = relay_user::kPhoneNumber.size - 1;
  Add(ControlKind::kText, "alias", "Alias:").max_length = relay_user::kAlias.size - 1;
  Add(ControlKind::kPassword, "password", "Password:").max_length = relay_user::kPassword.size - 1;
  Add(ControlKind::kText, "full_name", "Full Name:").max_length = relay_user::kFullName.size - 1;
  Add(ControlKind::kCheck, "use_defaults", "Use Default Message Sending Limits for this user");
  Add(ControlKind::kText, "day_limit", "Max messages per day:");
  Add(ControlKind::kLabel, "today");
  Add(ControlKind::kText, "month_limit", "Max messages per month:");
  Add(ControlKind::kLabel, "this_month");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void RelayUserDialog::OnInit() {
  auto& self = *this;
  const uint8_t* r = original_.data();
  const std::string phone = GetTextField(r, relay_user::kPhoneNumber);
  self["phone"].text = phone;
  self["alias"].text = GetTextField(r, relay_user::kAlias);
  self["password"].text = GetTextField(r, relay_user::kPassword);
  self["full_name"].text = GetTextField(r, relay_user::kFullName);
  const std::string def_day = context_.Get("DefaultMsgLimitPerDay");
  const std::string def_month = context_.Get("DefaultMsgLimitPerMonth");
  const uint32_t day = GetU32Field(r, relay_user::kMessagesPerDay);
  const uint32_t month = GetU32Field(r, relay_user::kMessagesPerMonth);
  const bool no_defaults = def_day.empty() || def_month.empty();
  self["use_defaults"].checked = no_defaults || day == 0 || month == 0;
  self["use_defaults"].enabled = !no_defaults;
  self["day_limit"].text = day ? std::to_string(day) : def_day;
  self["month_limit"].text = month ? std::to_string(month) : def_month;
  UserCounts counts;
  if (!phone.empty()) {
    counts = ReadUserCounts(RelayUserQuotaPath(phone, platform::LocalNow().year));
  }
  self["today"].label = counts.today ? std::to_string(counts.today) + " today" : std::string();
  self["this_month"].label =
      counts.month ? std::to_string(counts.month) + " this month" : std::string();
  EnableLimits();
}

void RelayUserDialog::EnableLimits() {
  Enable({"day_limit", "month_limit"}, !(*this)["use_defaults"].checked);
}

void RelayUserDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event == Event::kClicked && id == "use_defaults") EnableLimits();
}

void RelayUserDialog::OnOk() {
  auto& self = *this;
  for (const char* id : {"phone", "alias", "password", "full_name"}) {
    if (RefuseLineBreak(*this, id)) return;
  }
  std::optional<long> day, month;
  if (!self["use_defaults"].checked && (!ReadRelayNumber(*this, "day_limit", kMessageLimitRule, &day) ||
                                        !ReadRelayNumber(*this, "month_limit", kMessageLimitRule, &month))) {
    return;
  }
  RecordBytes r(RELAY_USER_RECORD_SIZE, 0);
  SetTextField(r.data(), relay_user::kPhoneNumber, self["phone"].text);
  SetTextField(r.data(), relay_user::kAlias, self["alias"].text);
  SetTextField(r.data(), relay_user::kPassword, self["password"].text);
  SetTextField(r.data(), relay_user::kFullName, self["full_name"].text);
  if (!self["use_defaults"].checked) {
    SetU32Field(r.data(), relay_user::kMessagesPerDay, static_cast<uint32_t>(day.value_or(0)));
    SetU32Field(r.data(), relay_user::kMessagesPerMonth, static_cast<uint32_t>(month.value_or(0)));
  }
  const std::string imsi = GetTextField(original_.data(), relay_user::kImsi);
  if (!imsi.empty()) SetTextField(r.data(), relay_user::kImsi, imsi);

  const std::string phone = GetTextField(r.data(), relay_user::kPhoneNumber);
  const std::string alias = GetTextField(r.data(), relay_user::kAlias);
  if (phone.empty()) {
    RefuseRelayField(*this, "phone", "Field is required!");
    return;
  }
  RecordBytes found(RELAY_USER_RECORD_SIZE);
  if (!platform::EqualsNoCase(phone, GetTextField(original_.data(), relay_user::kPhoneNumber)) &&
      users_ && IndexFileFindRecord(users_, phone.c_str(), found.data())) {
    Focus("phone");
    RelayBox(host(), "Phone Number " + phone + " is already defined.", Icon::kError);
    return;
  }
  RecordBytes alias_record(RELAY_ALIAS_RECORD_SIZE);
  if (!alias.empty() &&
      !platform::EqualsNoCase(alias, GetTextField(original_.data(), relay_user::kAlias)) &&
      aliases_ && IndexFileFindRecord(aliases_, alias.c_str(), alias_record.data())) {
    Focus("alias");
    RelayBox(host(),
             "Alias " + alias + " is already defined for phone number " +
                 GetTextField(alias_record.data(), relay_alias::kPhoneNumber) + ".",
             Icon::kError);
    return;
  }
  record_ = std::move(r);
  End(1);
}

// ---- the page ----

RelayUsersPage::RelayUsersPage(platform::ui::PropertySheet& sheet,
                               std::shared_ptr<RelayConfigContext> context)
    : RelayPage(sheet, std::move(context), "PLENKO Users") {
  auto& users = Add(ControlKind::kList, "users");
  users.multi_select = true;
  users.columns = {"Phone Number", "Alias"};
  Add(ControlKind::kButton, "edit", "Edit");
  Add(ControlKind::kButton, "add", "Add");
  Add(ControlKind::kButton, "delete", "Delete");
  Add(ControlKind::kButton, "find", "Find");
  Add(ControlKind::kButton, "stats", "Stats");
  for (const char* id : {"edit", "delete", "stats"}) (*this)[id].acts_on = "users";
  Add(ControlKind::kCheck, "limits", "Enable message sending limits on user accounts");
  Add(ControlKind::kText, "day_limit", "Max Messages per Day:");
  Add(ControlKind::kText, "month_limit", "Max Messages per Month:");
}

RelayUsersPage::~RelayUsersPage() {
  CloseStores();
}

void RelayUsersPage::CloseStores() {
  if (users_open_) IndexFileClose(&users_);
  if (aliases_open_) IndexFileClose(&aliases_);
  users_open_ = aliases_open_ = false;
}

void RelayUsersPage::OnCreate() {
  initialising_ = true;
  users_open_ = OpenStore(Store::kRelayUsers, &users_, INDEX_FILE_READ_WRITE);
  aliases_open_ = OpenStore(Store::kRelayAliases, &aliases_, INDEX_FILE_READ_WRITE);
  auto& self = *this;
  self["day_limit"].text = context_->Get("DefaultMsgLimitPerDay");
  self["month_limit"].text = context_->Get("DefaultMsgLimitPerMonth");
  self["limits"].checked = !self["day_limit"].text.empty() && !self["month_limit"].text.empty();
  Enable({"day_limit", "month_limit"}, self["limits"].checked);
  Refresh();
  initialising_ = false;
}

bool RelayUsersPage::ReadRow(size_t row, RecordBytes& record) {
  record.assign(RELAY_USER_RECORD_SIZE, 0);
  return users_open_ && IndexFileGetRecord(&users_, static_cast<unsigned>(row), record.data());
}

void RelayUsersPage::Refresh() {
  std::vector<std::string> rows;
  if (users_open_) {
    const int count = IndexFileGetRecordCount(&users_);
    RecordBytes r;
    for (int i = 0; i < count; ++i) {
      if (ReadRow(static_cast<size_t>(i), r)) rows.push_back(Row(r));
    }
  }
  SetListRows("users", std::move(rows));
}

void RelayUsersPage::OnEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kChanged) {
    if (id == "day_limit" || id == "month_limit") Changed();
    return;
  }
  if (event == Event::kDoubleClicked && id == "users") {
    EditUser();
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "limits") {
    Enable({"day_limit", "month_limit"}, self["limits"].checked);
    Changed();
  } else if (id == "edit") {
    EditUser();
  } else if (id == "add") {
    AddUser();
  } else if (id == "delete") {
    DeleteUsers();
  } else if (id == "find") {
    FindUser();
  } else if (id == "stats") {
    ShowStats();
  }
}

void RelayUsersPage::RemoveUserFiles(const RecordBytes& record) {
  const std::string phone = GetTextField(record.data(), relay_user::kPhoneNumber);
  if (phone.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(RelayUserDirectory(platform::GetProgramDirectory(), phone, false),
                              ec);
}

void RelayUsersPage::EditUser() {
  const size_t row = (*this)["users"].Selection();
  if (row == Control::npos) return;
  RecordBytes old;
  if (!ReadRow(row, old)) return;
  RelayUserDialog dialog(host(), *context_, old, &users_, &aliases_);
  if (host().RunDialog(dialog) != 1) return;
  RecordBytes now = dialog.record();
  const std::string old_phone = GetTextField(old.data(), relay_user::kPhoneNumber);
  const std::string old_alias = GetTextField(old.data(), relay_user::kAlias);
  const std::string phone = GetTextField(now.data(), relay_user::kPhoneNumber);
  const std::string alias = GetTextField(now.data(), relay_user::kAlias);
  if (!platform::EqualsNoCase(phone, old_phone)) {
    IndexFileDeleteRecord(&users_, old_phone.c_str());
    RemoveUserFiles(old);
    WriteUserChangeLog(kUserDeleted, old.data());
  }
  if (!old_alias.empty() && !platform::EqualsNoCase(old_alias, alias)) {
    IndexFileDeleteRecord(&aliases_, old_alias.c_str());
  }
  RecordBytes found(RELAY_USER_RECORD_SIZE);
  const bool existed = IndexFileFindRecord(&users_, phone.c_str(), found.data()) != 0;
  IndexFileInsertRecord(&users_, now.data());
  WriteUserChangeLog(existed ? kUserModified : kUserAdded, now.data());
  if (!alias.empty()) {
    RecordBytes a(RELAY_ALIAS_RECORD_SIZE, 0);
    SetTextField(a.data(), relay_alias::kAlias, alias);
    SetTextField(a.data(), relay_alias::kPhoneNumber, phone);
    IndexFileInsertRecord(&aliases_, a.data());
  }
  Refresh();
}

void RelayUsersPage::AddUser() {
  RelayUserDialog dialog(host(), *context_, RecordBytes(RELAY_USER_RECORD_SIZE, 0), &users_,
                         &aliases_);
  if (host().RunDialog(dialog) != 1) return;
  RecordBytes now = dialog.record();
  IndexFileInsertRecord(&users_, now.data());
  const std::string alias = GetTextField(now.data(), relay_user::kAlias);
  if (!alias.empty()) {
    RecordBytes a(RELAY_ALIAS_RECORD_SIZE, 0);
    SetTextField(a.data(), relay_alias::kAlias, alias);
    SetTextField(a.data(), relay_alias::kPhoneNumber,
                 GetTextField(now.data(), relay_user::kPhoneNumber));
    IndexFileInsertRecord(&aliases_, a.data());
  }
  WriteUserChangeLog(kUserAdded, now.data());
  Refresh();
}

void RelayUsersPage::DeleteUsers() {
  const bool deleted = DeleteSelectedRows("users", "User", "users", [this](size_t row) {
    RecordBytes r;
    if (!ReadRow(row, r)) return;
    const std::string phone = GetTextField(r.data(), relay_user::kPhoneNumber);
    IndexFileDeleteRecord(&users_, phone.c_str());
    RemoveUserFiles(r);
    const std::string alias = GetTextField(r.data(), relay_user::kAlias);
    if (!alias.empty()) IndexFileDeleteRecord(&aliases_, alias.c_str());
    WriteUserChangeLog(kUserDeleted, r.data());
  });
  if (deleted) Refresh();
}

void RelayUsersPage::FindUser() {
  FindDialog dialog(host());
  if (host().RunDialog(dialog) != 1) return;
  std::string search = dialog["alias"].text;
  RecordBytes a(RELAY_ALIAS_RECORD_SIZE);
  if (aliases_open_ && IndexFileFindRecord(&aliases_, search.c_str(), a.data())) {
    search = GetTextField(a.data(), relay_alias::kPhoneNumber);
  }
  RecordBytes r(RELAY_USER_RECORD_SIZE);
  const int at = users_open_ ? IndexFileFindFirstRecord(&users_, search.c_str(), r.data()) : -1;
  if (at < 0) {
    Box("Not found", Icon::kInformation);
    return;
  }
  Refresh();
  (*this)["users"].SelectOnly(static_cast<size_t>(at));
}

void RelayUsersPage::ShowStats() {
  const size_t row = (*this)["users"].Selection();
  RecordBytes r;
  if (row == Control::npos || !ReadRow(row, r)) return;
  const std::string phone = GetTextField(r.data(), relay_user::kPhoneNumber);
  ShowUserStatistics(host(), [&](int year) { return RelayUserQuotaPath(phone, year); });
}

bool RelayUsersPage::OnValidate() {
  std::optional<long> unused;
  for (const char* id : {"day_limit", "month_limit"}) {
    if ((*this)["limits"].checked && !ReadRelayNumber(*this, id, kMessageLimitRule, &unused)) return false;
  }
  return true;
}

bool RelayUsersPage::OnApply() {
  auto& self = *this;
  std::vector<SettingWrite> w;
  for (auto [key, id] : {std::pair{"DefaultMsgLimitPerDay", "day_limit"},
                         std::pair{"DefaultMsgLimitPerMonth", "month_limit"}}) {
    std::optional<long> n;
    if (self["limits"].checked && !ReadRelayNumber(*this, id, kMessageLimitRule, &n)) return false;
    w.push_back(
        {kRelaySection, key, n.value_or(0) ? std::optional(std::to_string(*n)) : std::nullopt, {}});
  }
  if (!WriteSettings(host(), *context_, w)) return false;
  ClearChanged();
  return true;
}

}  // namespace gw::accounts
