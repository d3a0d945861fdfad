// The gateway's SMS accounts as the administration pages (/ADMIN/SMSUSERS)
// and the provisioning interface edit them: the account file held open for
// one operation, the checks every value passes before it is stored, the
// account's inbound routing entry, credit balance and directory, and the
// list, form and delete pages with their form handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_record.h"
#include "core/quota.h"
#include "platform/sulmo/sulmo_api.h"
#include "web/request_params.h"

namespace gw {

// Web options codes: the menu a web user of the account gets.
inline constexpr uint8_t kWebOptionsAdvanced = 176;
inline constexpr uint8_t kWebOptionsTextOnly = 177;
inline constexpr uint8_t kWebOptionsSmsMms = 178;
inline constexpr uint8_t kWebOptionsSmsWapMm = 179;
inline constexpr uint8_t kWebOptionsSmsMmsWapMm = 180;

// Accounts are listed in groups of this many once there are at least
// kAccountGroupThreshold of them.
inline constexpr size_t kAccountsPerGroup = 1000;
inline constexpr size_t kAccountGroupThreshold = 1100;
// Longest text fields of the form.
inline constexpr size_t kAccountFormTextMax = 249;
inline constexpr size_t kForcedSenderFormMax = 19;
inline constexpr size_t kRestrictIpFormMax = 49;
// ThrottleSpeed is read wider than the record holds: a longer value is
// refused, never cut to another limit.
inline constexpr size_t kThrottleSpeedFormMax = 100;
inline constexpr size_t kRecipientAddressesMax = 32767;
// Most credits added at once: what a balance can hold.
inline constexpr uint32_t kCreditsToAddMax = INT32_MAX;
inline constexpr std::string_view kCreditsToAddName = "Credits to add";
inline constexpr const char* kInboundRoutingSection = "Inbound SMS Routing";
// The first year whose statistics the form shows.
inline constexpr int kFirstStatisticsYear = 2000;

// The account file, open for one operation and closed again.
class AccountFile {
 public:
  static std::optional<AccountFile> Open(bool write);
  ~AccountFile();
  AccountFile(AccountFile&& other) noexcept;
  AccountFile& operator=(AccountFile&& other) noexcept;
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;

  std::optional<SmsAccountRecord> Find(std::string_view name) const;
  size_t Count() const;
  // The index-th account in name order.
  bool Get(size_t index, SmsAccountRecord& out) const;
  bool Add(const SmsAccountRecord& record);
  bool Delete(std::string_view name);

 private:
  explicit AccountFile(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// An account's fields as text and numbers.
struct SmsAccount {
  std::string name;
  std::string password;
  std::string full_name;
  bool web_login = false;
  bool smpp_login = false;
  bool smtp_login = false;
  uint32_t messages_per_day = 0;  // 0 and 0: the defaults
  uint32_t messages_per_month = 0;
  std::string restrict_ip;
  std::string forced_sender;
  std::string throttle_speed;
  uint8_t web_options = 0;  // 0: no choice stored
};

SmsAccount AccountFromRecord(const SmsAccountRecord& record);
// The record of an account that passed CheckAccount (all other bytes zero).
SmsAccountRecord RecordFromAccount(const SmsAccount& account);

// "" when every field fits its place in the account file and the name can be
// a key of the settings file; otherwise the reason, for the page or the
// provisioning answer. Nothing is cut silently: a cut name would be another
// account, a cut password another password.
std::string CheckAccount(const SmsAccount& account);
// "" when the ThrottleSpeed given on the form or to the provisioning interface
// reads as a limit or as none (ThrottleSpeedText), which then takes its
// stored form. Otherwise the reason, naming the field, and the text is left
// as it was.
std::string CheckThrottleSpeed(std::string& speed);
// "" when the addresses can be stored as the account's routing entry.
std::string CheckRecipientAddresses(std::string_view addresses);

// The web options code of a posted code ("176" to "180"), 0 for any other.
uint8_t WebOptionsFromCode(uint32_t code);
// The code of a name of the provisioning interface ("Advanced" or "All",
// "TextOnly" or "Text", "SMSMMS", "SMSWAPMM", "SMSMMSWAPMM", without regard
// to case); nullopt for any other.
std::optional<uint8_t> WebOptionsFromName(std::string_view name);

// The settings file the gateway writes: the one named at start-up, else
// GORVAN.INI in the program directory.
std::string GatewayIniPath();
// The account's [Inbound SMS Routing] value.
std::string InboundRouting(std::string_view name);
// Writes it, or removes the key when addresses is empty; false when the file
// could not be written.
bool SetInboundRouting(std::string_view name, std::string_view addresses);

// Whether USERS/<name>/SMS.CTR exists (nothing is created).
bool HasCreditFile(std::string_view name);
// Creates an empty credit file or deletes it when its existence differs.
void SetCreditBalance(std::string_view name, bool enabled);
// Adds credits, creating the credit file first when there is none; the new
// balance.
int32_t AddCredits(std::string_view name, uint32_t credits);

// Removes USERS/<name> with everything in it.
void RemoveAccountDirectory(std::string_view name);
// Moves USERS/<from> to USERS/<to>; left as it is when that fails.
void MoveAccountDirectory(std::string_view from, std::string_view to);

// The accounts a list page shows: count, and the index-th one in name order.
using AccountAt = std::function<bool(size_t index, SmsAccountRecord& out)>;

// The list page (SMSUSERS.HTM). group: the position of the shown group;
// without one, the group that holds the selected name (else the first).
std::string SmsAccountListPage(size_t count, const AccountAt& at, std::optional<size_t> group,
                               std::string_view selected, std::string_view error);
// The same with the accounts of the account file (none when it cannot be
// opened).
std::string SendSmsAccountList(std::optional<size_t> group, std::string_view selected,
                               std::string_view error);

// What the account form shows.
struct SmsAccountForm {
  size_t group = 0;
  std::string old_name;
  SmsAccount account;  // account.name is the new name
  std::string recipient_addresses;
  bool credit_balance = false;
  // The account's own limits as posted, shown as typed in place of the
  // account's numbers (nullopt when they were not posted: the account's
  // limits, or the defaults it follows, are shown).
  std::optional<std::string> messages_per_day_text;
  std::optional<std::string> messages_per_month_text;
  // Credits to add as posted, shown again when the form is refused.
  std::string credits_to_add;
};
// The form page (NEWSMSUSER.HTM) with the account's statistics.
std::string SendSmsAccountForm(const SmsAccountForm& form, std::string_view error);

// The "@@UserStatsEntry@@" lines of one year's day counters: a line per day
// with messages, and after each month with messages its total.
std::vector<std::string> StatisticsEntries(int year, const DayCounters& counters);

// The form handler of /ADMIN/SMSUSERS: the whole answer.
std::string ProcessAdminRequestPostSMSUsers(const WebRequest& request);

}  // namespace gw
