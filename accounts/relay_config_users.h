// The relay users page ("PLENKO Users"): the list of the relay's users with
// add, edit, delete, find and statistics, the user dialog, and the default
// sending limits ([PLENKO] DefaultMsgLimitPerDay, DefaultMsgLimitPerMonth).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_config_common.h"

namespace gw::accounts {

using RecordBytes = std::vector<uint8_t>;

// The day counters of a relay user for today and for this month (the
// user's "<phone>-<year>.QTA"); zeros when there is no file.
struct UserCounts {
  uint64_t today = 0;
  uint64_t month = 0;
};
UserCounts ReadUserCounts(const std::string& counter_path);
// A relay user's counter file of a year.
std::string RelayUserQuotaPath(std::string_view phone_number, int year);

// The "User Statistics" dialog over the day counters of this year and the
// years before (counter_path names a year's file), the last line selected.
void ShowUserStatistics(platform::ui::Host& host,
                        const std::function<std::string(int year)>& counter_path);

// "Edit User": edits a copy of a user record; after OK record() is the new
// record.
class RelayUserDialog : public platform::ui::Dialog {
 public:
  RelayUserDialog(platform::ui::Host& host, const RelayConfigContext& context, RecordBytes record,
                  IndexFile* users, IndexFile* aliases);
  void OnInit() override;
  void OnOk() override;
  const RecordBytes& record() const { return record_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void EnableLimits();
  const RelayConfigContext& context_;
  RecordBytes original_;
  RecordBytes record_;
  IndexFile* users_;
  IndexFile* aliases_;
};

class RelayUsersPage : public RelayPage {
 public:
  RelayUsersPage(platform::ui::PropertySheet& sheet, std::shared_ptr<RelayConfigContext> context);
  ~RelayUsersPage() override;
  void OnCreate() override;
  void OnSetActive() override { Refresh(); }
  bool OnValidate() override;
  bool OnApply() override;
  void OnDestroy() override { CloseStores(); }

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void Refresh();
  void CloseStores();
  bool ReadRow(size_t row, RecordBytes& record);
  void EditUser();
  void AddUser();
  void DeleteUsers();
  void FindUser();
  void ShowStats();
  void RemoveUserFiles(const RecordBytes& record);
  IndexFile users_{-1, -1, 0, 0};
  IndexFile aliases_{-1, -1, 0, 0};
  bool users_open_ = false;
  bool aliases_open_ = false;
};

}  // namespace gw::accounts
