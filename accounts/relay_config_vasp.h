// The relay's VASP accounts page ("PLENKO VASP"): the inbound VASP accounts
// of the "VASPIN" store, each with its directory VASPIN/<account>/ holding
// its VASP.INI, its counters and its optional credit file MMS.CTR; the
// "VASP Account" dialog; and the credit-file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_config_common.h"
#include "accounts/relay_config_users.h"

namespace gw::accounts {

inline constexpr const char* kMm7SchemaBase =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
inline constexpr const char* kDefaultMm7Version = "5.3.0";
inline constexpr const char* kDefaultMm7Schema = "REL-5-MM7-1-2";
extern const std::vector<std::string> kMm7Versions;
extern const std::vector<std::string> kMm7Schemas;

// What AdjustVaspCredit returns for the internal account and for an account
// without a credit file (or one that cannot be opened in time).
inline constexpr int32_t kVaspCreditInternal = 1000;
inline constexpr int32_t kVaspCreditNoLimit = 1001;

inline constexpr const char* kCustomSchema = "(Custom)";

// Fills the version and schema lists with the stored values selected: a
// version that is not listed is added; a schema that is not the namespace
// base followed by a listed name adds and selects "(Custom)".
void SelectVersionAndSchema(platform::ui::Control& version, platform::ui::Control& schema,
                            const std::string& stored_version, const std::string& stored_schema);
// The MM7Schema value for the selected name: nullopt (deleted) for the
// default, the namespace for another listed name; false for "(Custom)",
// whose key stays as it is.
bool SchemaSetting(const std::string& selected, std::optional<std::string>& value);

// VASPIN/<account>/ (the name made safe), with a trailing '/'.
std::string VaspInDirectoryOf(const RelayConfigContext& context, std::string_view account);
// The balance minus amount, written back unless check_only; message (when
// given) gets "VASP Account %s:  credit limit exceeded." when it is negative.
int32_t AdjustVaspCredit(const RelayConfigContext& context, std::string_view account,
                         std::string* message, int32_t amount, bool check_only);
// Creates the credit file when missing (an existing balance is kept).
bool CreateVaspCreditFile(const RelayConfigContext& context, std::string_view account);
bool DeleteVaspCreditFile(const RelayConfigContext& context, std::string_view account);
bool HasVaspCreditFile(const RelayConfigContext& context, std::string_view account);

// The outbound routes (directories VASPOUT/*) whose [VASP] Protocol is
// protocol, in directory order.
std::vector<std::string> RoutesWithProtocol(const RelayConfigContext& context,
                                            std::string_view protocol);

class VaspAccountDialog : public platform::ui::Dialog {
 public:
  // mail_accounts: the gateway accounts that may log in by mail.
  VaspAccountDialog(platform::ui::Host& host, const RelayConfigContext& context, RecordBytes record,
                    IndexFile* store, std::vector<std::string> mail_accounts);
  void OnInit() override;
  void OnOk() override;
  const RecordBytes& record() const { return record_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void EnableControls();
  const RelayConfigContext& context_;
  RecordBytes original_;
  RecordBytes record_;
  IndexFile* store_;
  std::vector<std::string> mail_accounts_;
};

class RelayVaspPage : public RelayPage {
 public:
  RelayVaspPage(platform::ui::PropertySheet& sheet, std::shared_ptr<RelayConfigContext> context);
  ~RelayVaspPage() override;
  void OnCreate() override;
  void OnSetActive() override;
  bool OnApply() override;
  void OnDestroy() override { CloseStore(); }

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void Refresh();
  void CloseStore();
  bool ReadRow(size_t row, RecordBytes& record);
  void Edit(bool add);
  void DeleteAccounts();
  void ShowStats();
  IndexFile store_{-1, -1, 0, 0};
  bool open_ = false;
};

}  // namespace gw::accounts
