// The SMS Users page: the gateway's accounts in the account file (changed at
// once), their credit counters and statistics, and the default limits and
// per-user queues of [GORVAN] (written on apply).
#pragma once

#include <cstdint>

#include "config/config_shared.h"
#include "platform/sulmo/sulmo_api.h"

namespace gorvan {

// Today's count and this month's count of the account's quota file.
void GetAccountDayAndMonthCounts(std::string_view account, uint32_t& today, uint32_t& month);

// The account file, open for reading and writing while it lives.
class AccountFile {
 public:
  AccountFile();
  ~AccountFile();
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;
  void* handle() const { return handle_; }
  int Count() const;
  bool Get(int index, SmsAccountRecord& out) const;
  bool Find(const std::string& name, SmsAccountRecord& out) const;

 private:
  void* handle_ = nullptr;
};

class UsersPage : public ConfigPage {
 public:
  UsersPage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnCreate() override;
  void OnSetActive() override { Reload(); }
  void OnDestroy() override { accounts_.reset(); }

 protected:
  bool Validate() override { return ReadNumbers(nullptr); }
  bool Save() override;
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  struct Numbers {
    std::optional<long> day, month, threshold;
  };
  // Checks the default limits and the queue threshold and reads them into
  // *numbers (when given); false after a refusal.
  bool ReadNumbers(Numbers* numbers);
  void Reload();
  void EnableLimits();
  void EditUser();
  void AddUser();
  void DeleteUsers();
  void Stats();
  std::unique_ptr<AccountFile> accounts_;
  std::vector<std::string> names_;  // of the list's entries
};

// "Edit User": one account's record and its side settings.
class EditUserDialog : public platform::ui::Dialog {
 public:
  EditUserDialog(const ConfigProgram& program, const AccountFile& accounts, const SmsAccountRecord& record);
  void OnInit() override;
  void OnOk() override;
  const SmsAccountRecord& record() const { return record_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  const ConfigProgram& program_;
  const AccountFile& accounts_;
  SmsAccountRecord record_;
  std::string old_name_;
};

}  // namespace gorvan
