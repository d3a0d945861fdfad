#include "web/relay_users.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "accounts/relay_accounts.h"
#include "core/debug_log.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/share_file.h"
#include "web/admin.h"
#include "web/admin_accounts.h"

namespace gw {
namespace {

constexpr const char* kPostLog = "ProcessAdminRequestPostUsers";
constexpr const char* kUsersUrl = "/ADMIN/USERS";
constexpr size_t kStoreTextMax = kRelayUserTextMax;

using Record = std::array<unsigned char, RELAY_USER_RECORD_SIZE>;

RelayUser UserFromRecord(const Record& r) {
  namespace f = accounts::relay_user;
  RelayUser u;
  u.phone_number = accounts::GetTextField(r.data(), f::kPhoneNumber);
  u.alias = accounts::GetTextField(r.data(), f::kAlias);
  u.password = accounts::GetTextField(r.data(), f::kPassword);
  u.full_name = accounts::GetTextField(r.data(), f::kFullName);
  u.messages_per_day = accounts::GetU32Field(r.data(), f::kMessagesPerDay);
  u.messages_per_month = accounts::GetU32Field(r.data(), f::kMessagesPerMonth);
  return u;
}

// The user's fields written into the record; its other fields stay.
void PutUser(Record& r, const RelayUser& u) {
  namespace f = accounts::relay_user;
  accounts::SetTextField(r.data(), f::kPhoneNumber, u.phone_number);
  accounts::SetTextField(r.data(), f::kAlias, u.alias);
  accounts::SetTextField(r.data(), f::kPassword, u.password);
  accounts::SetTextField(r.data(), f::kFullName, u.full_name);
  accounts::SetU32Field(r.data(), f::kMessagesPerDay, u.messages_per_day);
  accounts::SetU32Field(r.data(), f::kMessagesPerMonth, u.messages_per_month);
}

// Writes the record and the user's alias when it has one.
bool WriteUser(Record& r, const RelayUser& user) {
  PutUser(r, user);
  if (!PlenkoAddUser(r.data())) return false;
  if (!user.alias.empty()) PlenkoAddAlias(user.alias.c_str(), user.phone_number.c_str());
  return true;
}

// The part of a list entry before " - " (the full name behind it).
std::string CutAtDash(std::string value) {
  const size_t dash = value.find(" - ");
  if (dash != std::string::npos) value.resize(dash);
  return value;
}

uint32_t DefaultLimit(const char* key) {
  return ParseDecimal(RelayIniString("PLENKO", key, "", 100));
}

// The user's directory without creating anything.
std::string ExistingUserDirectory(std::string_view phone_number) {
  return accounts::RelayUserDirectory(platform::GetProgramDirectory(), phone_number, false);
}

std::string UserDisplay(const RelayUser& u) {
  return u.full_name.empty() ? u.phone_number : u.phone_number + " - " + u.full_name;
}

// The users in key order, read through one open store.
class UserList {
 public:
  UserList() {
    if (PlenkoOpenUserFile(&file_, INDEX_FILE_READ)) {
      open_ = true;
      const int n = PlenkoGetUserCount();
      count_ = n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  ~UserList() {
    if (open_) PlenkoCloseUserFile(&file_);
  }
  UserList(const UserList&) = delete;
  UserList& operator=(const UserList&) = delete;

  size_t count() const { return count_; }
  std::optional<RelayUser> At(size_t position) {
    Record r{};
    if (!open_ || position > UINT32_MAX ||
        !PlenkoGetUserRecord(&file_, static_cast<unsigned>(position), r.data())) {
      return std::nullopt;
    }
    return UserFromRecord(r);
  }

 private:
  IndexFile file_{-1, -1, 0, 0};
  bool open_ = false;
  size_t count_ = 0;
};

// A template of the site's directory.
std::string SiteTemplate(const RelayUserSite& site, std::string_view name) {
  return site.directory + "/" + std::string(name);
}

RelayUserForm PostedForm(const WebRequest& request, size_t group) {
  RelayUserForm f;
  f.group = group;
  f.old_phone_number = FormValue(request, "OldPhoneNumber", kAccountFormTextMax);
  RelayUser& u = f.user;
  u.phone_number = FormValue(request, "NewPhoneNumber", kAccountFormTextMax);
  u.alias = FormValue(request, "Alias", kAccountFormTextMax);
  u.password = FormValue(request, "Password", kAccountFormTextMax);
  u.full_name = FormValue(request, "FullName", kAccountFormTextMax);
  // The user's own limits are read when the defaults box is not ticked
  // (ReadLimits); ticked, both are 0.
  if (FormValue(request, "MessageLimitDefault", 100).empty()) {
    f.messages_per_day_text = FormValue(request, "MessageLimitPerDay", kCountFormMax);
    f.messages_per_month_text = FormValue(request, "MessageLimitPerMonth", kCountFormMax);
  }
  return f;
}

// The posted limits into the user; "" or the reason that refuses one.
std::string ReadLimits(RelayUserForm& form) {
  std::string invalid;
  if (form.messages_per_day_text) {
    invalid = CheckMessageLimit(kMessagesPerDayName, *form.messages_per_day_text, form.user.messages_per_day);
  }
  if (invalid.empty() && form.messages_per_month_text) {
    invalid = CheckMessageLimit(kMessagesPerMonthName, *form.messages_per_month_text, form.user.messages_per_month);
  }
  return invalid;
}

std::string SaveUser(const RelayUserSite& site, const WebRequest& request, size_t group) {
  const accounts::RelayUserChange change;
  RelayUserForm form = PostedForm(request, group);
  RelayUser& u = form.user;
  const std::string confirm = FormValue(request, "ConfirmPassword", kAccountFormTextMax);
  if (u.phone_number.empty() || u.alias.empty()) {
    return SendRelayUserForm(site, form, "Phone number and alias names are required");
  }
  if (!platform::EqualsNoCase(u.password, confirm)) {
    u.password.clear();
    return SendRelayUserForm(site, form, "Password fields do not match");
  }
  std::string invalid = ReadLimits(form);
  if (invalid.empty()) invalid = CheckRelayUser(u);
  if (!invalid.empty()) return SendRelayUserForm(site, form, invalid);
  const bool has_old = !form.old_phone_number.empty();
  const bool renumbered =
      !has_old || !platform::EqualsNoCase(form.old_phone_number, u.phone_number);
  if (renumbered && FindRelayUser(u.phone_number)) {
    return SendRelayUserForm(site, form, "Phone number already defined");
  }
  std::optional<RelayUser> old;
  if (has_old) old = FindRelayUser(form.old_phone_number);
  const std::string old_alias = old ? old->alias : std::string();
  if (!has_old || !platform::EqualsNoCase(u.alias, old_alias)) {
    if (std::optional<std::string> owner = FindRelayAlias(u.alias)) {
      return SendRelayUserForm(
          site, form,
          StringPrintf("Alias %s already in use by %s", u.alias.c_str(), owner->c_str()));
    }
  }
  if (has_old && !PassesExtraPassword(request, site.settings.modify_password)) {
    return AdminAuthRequired(site.modify_realm);
  }
  // The new record first: should it fail, the old user stays as it was.
  if (StoreRelayUser(u) && has_old) {
    if (renumbered) {
      if (form.old_phone_number.size() <= kStoreTextMax) {
        PlenkoDeleteUser(form.old_phone_number.c_str());
      }
      RemoveRelayUserDirectory(form.old_phone_number);
    }
    if (!old_alias.empty() && !platform::EqualsNoCase(old_alias, u.alias)) {
      PlenkoDeleteAlias(old_alias.c_str());
    }
  }
  return SendRelayUserList(site, std::nullopt, u.phone_number, "");
}

void Log(const RelayUserSite& site, std::string_view name, std::string_view text) {
  if (site.log) site.log(name, text);
}

std::string FormOf(const RelayUserSite& site, const RelayUser& user, size_t group) {
  RelayUserForm form;
  form.group = group;
  form.user = user;
  form.old_phone_number = user.phone_number;
  return SendRelayUserForm(site, form, "");
}

}  // namespace

std::optional<RelayUser> FindRelayUser(std::string_view phone_number) {
  if (phone_number.empty() || phone_number.size() > kStoreTextMax) return std::nullopt;
  Record r{};
  if (!PlenkoFindUserRecord(std::string(phone_number).c_str(), r.data())) return std::nullopt;
  return UserFromRecord(r);
}

std::optional<std::string> FindRelayAlias(std::string_view alias) {
  if (alias.empty() || alias.size() > kStoreTextMax) return std::nullopt;
  char phone[RELAY_ALIAS_RECORD_SIZE] = {};
  if (!PlenkoFindAlias(std::string(alias).c_str(), phone)) return std::nullopt;
  return std::string(phone);
}

std::string CheckRelayUser(const RelayUser& user) {
  struct Width {
    const char* what;
    const std::string* value;
    size_t max;
  };
  const Width widths[] = {
      {"Phone number", &user.phone_number, kStoreTextMax},
      {"Alias", &user.alias, kStoreTextMax},
      {"Password", &user.password, kStoreTextMax},
      {"Full name", &user.full_name, accounts::relay_user::kFullName.size - 1},
  };
  for (const Width& w : widths) {
    if (w.value->size() > w.max) {
      return StringPrintf("%s is longer than %zu characters", w.what, w.max);
    }
    // A line break in a stored value would split the lines of the files and
    // requests the value goes into.
    for (char c : *w.value) {
      if (static_cast<unsigned char>(c) < 0x20) {
        return StringPrintf("%s holds control characters", w.what);
      }
    }
  }
  return {};
}

bool StoreRelayUser(const RelayUser& user) {
  if (!CheckRelayUser(user).empty() || user.phone_number.empty()) return false;
  Record r{};
  return WriteUser(r, user);
}

bool UpdateRelayUser(const RelayUser& user) {
  if (!CheckRelayUser(user).empty() || user.phone_number.empty()) return false;
  Record r{};
  if (!PlenkoFindUserRecord(user.phone_number.c_str(), r.data())) r = Record{};
  return WriteUser(r, user);
}

std::string AddProvisionedRelayUser(const RelayUser& user) {
  if (user.phone_number.empty()) return "No PhoneNumber specified";
  const accounts::RelayUserChange change;
  if (FindRelayUser(user.phone_number)) {
    return StringPrintf("PhoneNumber %s already defined", user.phone_number.c_str());
  }
  if (!user.alias.empty() && FindRelayAlias(user.alias)) {
    return StringPrintf("Name %s already defined", user.alias.c_str());
  }
  if (std::string invalid = CheckRelayUser(user); !invalid.empty()) return invalid;
  return StoreRelayUser(user) ? "" : "Error adding user";
}

std::string CheckProvisionedAlias(std::string_view alias, std::string_view phone_number) {
  if (alias.empty()) return {};
  const std::optional<std::string> owner = FindRelayAlias(alias);
  if (owner && !platform::EqualsNoCase(*owner, phone_number)) {
    return "Name " + std::string(alias) + " already defined";
  }
  return {};
}

std::string DeleteProvisionedRelayUser(std::string_view phone_number) {
  if (phone_number.empty()) return "No PhoneNumber specified";
  if (!FindRelayUser(phone_number)) {
    return "User " + std::string(phone_number) + " not found";
  }
  return DeleteRelayUser(phone_number) ? "" : "Error deleting user";
}

bool DeleteRelayUser(std::string_view phone_number) {
  if (phone_number.empty() || phone_number.size() > kStoreTextMax) return false;
  const accounts::RelayUserChange change;
  const std::optional<RelayUser> user = FindRelayUser(phone_number);
  if (user && !user->alias.empty()) PlenkoDeleteAlias(user->alias.c_str());
  const bool deleted = PlenkoDeleteUser(std::string(phone_number).c_str()) != 0;
  RemoveRelayUserDirectory(phone_number);
  return deleted;
}

void RemoveRelayUserDirectory(std::string_view phone_number) {
  std::string dir = ExistingUserDirectory(phone_number);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

RelayUserSite GatewayRelayUserSite() {
  RelayUserSite site;
  site.settings = ReadAdminSettings();
  site.log = [](std::string_view name, std::string_view text) { WriteDebugLog(name, text); };
  return site;
}

std::string GetRelayUserDirectory(std::string_view phone_number) {
  return accounts::RelayUserDirectory(platform::GetProgramDirectory(), phone_number, true);
}

std::string SendRelayUserList(const RelayUserSite& site, std::optional<size_t> group,
                              std::string_view selected, std::string_view error) {
  AdminPage page(SiteTemplate(site, "USERS.HTM"), kUsersUrl, "/ADMIN", error);
  UserList users;
  const size_t count = users.count();
  auto number_at = [&](size_t i) {
    std::optional<RelayUser> u = users.At(i);
    return u ? u->phone_number : std::string();
  };
  std::vector<AdminPage::Item> groups;
  size_t shown = group.value_or(0);
  if (count < kAccountGroupThreshold) {
    groups.push_back({{{"@@UserGroupTop@@", "0"}, {"@@UserGroupText@@", "All Users"}}, false});
  } else {
    for (size_t top = 0; top < count; top += kAccountsPerGroup) {
      const std::string first = number_at(top);
      const std::string last = number_at(std::min(top + kAccountsPerGroup, count) - 1);
      if (!group && !selected.empty() && CompareStringsNoCase(first, selected) <= 0 &&
          CompareStringsNoCase(selected, last) <= 0) {
        shown = top;
      }
      groups.push_back({{{"@@UserGroupTop@@", std::to_string(top)},
                         {"@@UserGroupText@@", "User " + first + " - " + last}},
                        false});
    }
  }
  for (AdminPage::Item& item : groups) {
    item.selected = item.values[0].second == std::to_string(shown);
  }
  page.Repeat("@@UserGroupText@@", std::move(groups), "<OPTION VALUE=", "<OPTION SELECTED VALUE=");
  const size_t per_page = count < kAccountGroupThreshold ? count : kAccountsPerGroup;
  std::vector<AdminPage::Item> lines;
  for (size_t i = shown; i < count && i - shown < per_page; ++i) {
    std::optional<RelayUser> u = users.At(i);
    if (!u) break;
    const bool is_selected = !selected.empty() && platform::EqualsNoCase(u->phone_number, selected);
    lines.push_back({{{"@@DefinedUsers@@", UserDisplay(*u)}}, is_selected});
  }
  page.Repeat("@@DefinedUsers@@", std::move(lines), "<OPTION>", "<OPTION SELECTED>");
  page.Set("@@UserGroupTop@@", std::to_string(shown));
  return page.Render().value_or(site.not_found);
}

std::string SendRelayUserDeletePage(const RelayUserSite& site, const WebRequest& request,
                                    size_t group, std::string_view error) {
  AdminPage page(SiteTemplate(site, "DELUSER.HTM"), kUsersUrl, kUsersUrl, error);
  std::vector<AdminPage::Item> items;
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> v =
        ExactParameter(request, "DefinedUsers", kAccountFormTextMax, false, n);
    if (!v) break;
    std::string number = CutAtDash(*v);
    if (!number.empty()) items.push_back({{{"@@UsersToDelete@@", number}}, false});
  }
  page.Repeat("@@UsersToDelete@@", std::move(items));
  page.Set("@@UserGroupTop@@", std::to_string(group));
  return page.Render().value_or(site.not_found);
}

std::string SendRelayUserForm(const RelayUserSite& site, const RelayUserForm& form,
                              std::string_view error) {
  const RelayUser& u = form.user;
  AdminPage page(SiteTemplate(site, "NEWUSER.HTM"), kUsersUrl, kUsersUrl, error);
  const uint32_t default_day = DefaultLimit("DefaultMsgLimitPerDay");
  const uint32_t default_month = DefaultLimit("DefaultMsgLimitPerMonth");
  const bool limits = default_day != 0 && default_month != 0;
  std::string day = std::to_string(u.messages_per_day);
  std::string month = std::to_string(u.messages_per_month);
  bool follows_defaults = false;
  if (form.messages_per_day_text || form.messages_per_month_text) {
    day = form.messages_per_day_text.value_or("");
    month = form.messages_per_month_text.value_or("");
  } else if (limits && (u.messages_per_day == 0 || u.messages_per_month == 0 ||
                        (u.messages_per_day == default_day &&
                         u.messages_per_month == default_month))) {
    follows_defaults = true;
    day = std::to_string(default_day);
    month = std::to_string(default_month);
  }
  page.Set("@@UserGroupTop@@", std::to_string(form.group));
  page.Set("@@OldPhoneNumber@@", form.old_phone_number);
  page.Set("@@NewPhoneNumber@@", u.phone_number);
  page.Set("@@Alias@@", u.alias);
  page.Set("@@Password@@", u.password);
  page.Set("@@FullName@@", u.full_name);
  page.Set("@@DefaultMessageLimitPerDay@@", std::to_string(default_day));
  page.Set("@@DefaultMessageLimitPerMonth@@", std::to_string(default_month));
  page.Set("@@MessageLimitPerDay@@", day);
  page.Set("@@MessageLimitPerMonth@@", month);
  page.Set("@@CheckedIfMessageLimitDefault@@", follows_defaults ? "CHECKED" : "");
  page.Condition("MessageLimitEnabled", limits);

  // A new user's form shows the block's fixed lines; an existing user's only
  // when the user has statistics.
  bool stats_shown = true;
  std::vector<AdminPage::Item> stats;
  if (!form.old_phone_number.empty()) {
    const std::string dir = ExistingUserDirectory(form.old_phone_number);
    const std::string prefix = SafeFileName(form.old_phone_number);
    stats_shown = !platform::ListDirectory(dir, prefix + "-*.QTA").empty();
    const int this_year = platform::LocalNow().year;
    for (int year = kFirstStatisticsYear; stats_shown && year <= this_year; ++year) {
      std::optional<platform::ShareFile> file =
          platform::ShareFile::OpenRead(dir + StringPrintf("%s-%d.QTA", prefix.c_str(), year));
      if (!file) continue;
      const std::optional<std::string> bytes = file->ReadWhole(kDayCounterFileSize);
      if (!bytes) continue;
      for (std::string& e : StatisticsEntries(year, ParseDayCounters(*bytes))) {
        stats.push_back({{{"@@UserStatsEntry@@", std::move(e)}}, false});
      }
    }
  }
  page.Condition("UserStats", stats_shown);
  page.Repeat("@@UserStatsEntry@@", std::move(stats));
  return page.Render().value_or(site.not_found);
}

std::string ProcessAdminRequestPostUsers(const RelayUserSite& site, const WebRequest& request) {
  Log(site, kPostLog, "Debug");
  const size_t group = ParseDecimal(FormValue(request, "UserGroup", 100));
  const AdminSettings& settings = site.settings;
  if (FormButton(request, "ConfirmDeleteUser")) {
    if (!PassesExtraPassword(request, settings.delete_password)) {
      return AdminAuthRequired(site.delete_realm);
    }
    for (unsigned n = 1;; ++n) {
      std::optional<std::string> v =
          ExactParameter(request, "UsersToDelete", kAccountFormTextMax, false, n);
      if (!v) break;
      const std::string number = CutAtDash(*v);
      if (!number.empty()) DeleteRelayUser(number);
    }
    Log(site, kPostLog, "Deleted users");
    return SendRelayUserList(site, group, "", "");
  }
  if (FormButton(request, "DeleteUser")) {
    if (!PassesExtraPassword(request, settings.delete_password)) {
      return AdminAuthRequired(site.delete_realm);
    }
    return SendRelayUserDeletePage(site, request, group, "");
  }
  if (FormButton(request, "EditUserCancel")) {
    return SendRelayUserList(site, std::nullopt,
                             FormValue(request, "OldPhoneNumber", kAccountFormTextMax), "");
  }
  if (FormButton(request, "SaveUser")) return SaveUser(site, request, group);
  if (!FormValue(request, "DefinedUsers", kAccountFormTextMax).empty() &&
      FormButton(request, "EditUser")) {
    if (!PassesExtraPassword(request, settings.modify_password)) {
      return AdminAuthRequired(site.modify_realm);
    }
    const std::string number = CutAtDash(FormValue(request, "DefinedUsers", kAccountFormTextMax));
    if (std::optional<RelayUser> user = FindRelayUser(number)) return FormOf(site, *user, group);
  }
  const std::string find_text = FormValue(request, "FindUserText", kAccountFormTextMax);
  if (FormButton(request, "FindUser") && !find_text.empty()) {
    std::optional<RelayUser> user = FindRelayUser(find_text);
    if (!user) {
      if (std::optional<std::string> owner = FindRelayAlias(find_text))
        user = FindRelayUser(*owner);
    }
    if (user) return FormOf(site, *user, group);
    return SendRelayUserList(site, group, "", StringPrintf("User %s not found", find_text.c_str()));
  }
  if (FormButton(request, "CreateUser")) {
    RelayUserForm form;
    form.group = group;
    return SendRelayUserForm(site, form, "");
  }
  return SendRelayUserList(site, group, "", "");
}

}  // namespace gw
