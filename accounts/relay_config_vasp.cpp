#include "accounts/relay_config_vasp.h"

#include <unistd.h>

#include <filesystem>

#include "accounts/relay_accounts.h"
#include "core/quota.h"
#include "core/spool.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace gw::accounts {

const std::vector<std::string> kMm7Versions = {
    "5.2.0",  "5.3.0", "5.4.0", "5.5.0", "5.6.0", "5.7.0", "5.8.0", "5.9.0", "5.10.0",
    "5.11.0", "6.0.0", "6.1.0", "6.2.0", "6.3.0", "6.4.0", "6.5.0", "6.6.0", "6.7.0"};
const std::vector<std::string> kMm7Schemas = {
    "REL-5-MM7-1-0", "REL-5-MM7-1-1", "REL-5-MM7-1-2", "REL-5-MM7-1-3", "REL-5-MM7-1-4",
    "REL-5-MM7-1-5", "REL-6-MM7-1-0", "REL-6-MM7-1-1", "REL-6-MM7-1-2", "REL-6-MM7-1-3"};

namespace {

constexpr int64_t kCreditOpenMs = 2000;
constexpr const char* kCreditFile = "MMS.CTR";
constexpr const char* kDefaultAckRoute = "(Default)";
enum Routing : size_t { kStandard, kMmsIn, kViaMm7, kEmail, kLocalUser };
const std::vector<std::string> kRoutingOptions = {
    "Standard MMS Delivery", "Receive to MMS-IN Directory", "Route via MM7",
    "Forward to E-Mail Address", "Route to Local User"};

std::string CreditPath(const RelayConfigContext& c, std::string_view account) {
  return VaspInDirectoryOf(c, account) + kCreditFile;
}

}  // namespace

void SelectVersionAndSchema(Control& version, Control& schema, const std::string& stored_version,
                            const std::string& stored_schema) {
  version.items = kMm7Versions;
  size_t at = version.FindItem(stored_version);
  if (at == Control::npos) at = version.AddItem(stored_version);
  version.SelectOnly(at);
  schema.items = kMm7Schemas;
  const std::string& s = stored_schema;
  at = Control::npos;
  if (StartsWithNoCase(s, kMm7SchemaBase)) {
    for (size_t i = 0; i < kMm7Schemas.size(); ++i) {
      const std::string& n = kMm7Schemas[i];
      if (s.size() >= n.size() && platform::EqualsNoCase(s.substr(s.size() - n.size()), n)) at = i;
    }
  }
  if (at == Control::npos) at = schema.AddItem(kCustomSchema);
  schema.SelectOnly(at);
}

bool SchemaSetting(const std::string& selected, std::optional<std::string>& value) {
  value.reset();
  if (selected == kCustomSchema) return false;
  if (!selected.empty() && selected != kDefaultMm7Schema) value = kMm7SchemaBase + selected;
  return true;
}

std::string VaspInDirectoryOf(const RelayConfigContext& context, std::string_view account) {
  return context.Directory() + "VASPIN/" + SafeFileName(account) + "/";
}

bool HasVaspCreditFile(const RelayConfigContext& context, std::string_view account) {
  return ::access(CreditPath(context, account).c_str(), F_OK) == 0;
}

int32_t AdjustVaspCredit(const RelayConfigContext& context, std::string_view account,
                         std::string* message, int32_t amount, bool check_only) {
  if (platform::EqualsNoCase(account, kInternalSystemAccount)) return kVaspCreditInternal;
  platform::EnsureDirectory(context.Directory() + "VASPIN");
  platform::EnsureDirectory(VaspInDirectoryOf(context, account));
  auto file = OpenCounterFile(CreditPath(context, account), check_only,
                              platform::FileDisposition::kOpenExisting, kCreditOpenMs);
  if (!file) return kVaspCreditNoLimit;
  const int32_t left = ChargeCreditFile(*file, amount, check_only);
  file->Close();
  if (left < 0 && message) {
    *message = "VASP Account " + std::string(account) + ":  credit limit exceeded.";
  }
  return left;
}

bool CreateVaspCreditFile(const RelayConfigContext& context, std::string_view account) {
  platform::EnsureDirectory(context.Directory() + "VASPIN");
  platform::EnsureDirectory(VaspInDirectoryOf(context, account));
  auto file = OpenCounterFile(CreditPath(context, account), false,
                              platform::FileDisposition::kOpenAlways, kCreditOpenMs);
  if (!file) return false;
  file->Close();
  return true;
}

bool DeleteVaspCreditFile(const RelayConfigContext& context, std::string_view account) {
  return ::unlink(CreditPath(context, account).c_str()) == 0;
}

std::vector<std::string> RoutesWithProtocol(const RelayConfigContext& context,
                                            std::string_view protocol) {
  std::vector<std::string> routes;
  const std::string base = context.Directory() + "VASPOUT";
  for (const auto& e : platform::ListDirectory(base, "*")) {
    if (!e.is_directory || e.name.empty() || e.name[0] == '.') continue;
    const std::string p =
        platform::GetProfileString(base + "/" + e.name + "/VASP.INI", "VASP", "Protocol", "");
    if (platform::EqualsNoCase(p, protocol)) routes.push_back(e.name);
  }
  return routes;
}

// ---- the dialog ----

VaspAccountDialog::VaspAccountDialog(platform::ui::Host& host, const RelayConfigContext& context,
                                     RecordBytes record, IndexFile* store,
                                     std::vector<std::string> mail_accounts)
    : Dialog(host, "VASP Account"),
      context_(context),
      original_(record),
      record_(std::move(record)),
      store_(store),
      mail_accounts_(std::move(mail_accounts)) {
  original_.resize(VASP_ACCOUNT_RECORD_SIZE);
  record_.resize(VASP_ACCOUNT_RECORD_SIZE);
  using namespace vasp_account;
  Add(ControlKind::kText, "name", "Account Name:").max_length = kName.size - 1;
  Add(ControlKind::kLabel, "name.note",
      "(Note:  Specify IP address as name if account does not require a login.)");
  Add(ControlKind::kPassword, "password", "Password:").max_length = kPassword.size - 1;
  Add(ControlKind::kText, "description", "Account Description:").max_length = kDescription.size - 1;
  Add(ControlKind::kText, "ip", "IP Address Restrictions:");
  Add(ControlKind::kCheck, "mm7", "MM7");
  Add(ControlKind::kCheck, "mm4", "MM4 (SMTP)");
  Add(ControlKind::kCheck, "mm1", "MM1 (EAIF)");
  Add(ControlKind::kText, "sender", "VASP Sender Address:");
  Add(ControlKind::kCheck, "override", "Allow Sender Address Override");
  Add(ControlKind::kList, "ack_route", "MM4 Ack Routing:");
  Add(ControlKind::kList, "version", "3GPP MMS Version:");
  Add(ControlKind::kList, "schema", "MM7 Schema:");
  Add(ControlKind::kCheck, "strip", "Remove White Space from MM7 XML");
  Add(ControlKind::kList, "routing", "PLENKO Routing for Received Messages:").items =
      kRoutingOptions;
  Add(ControlKind::kList, "mm7_route");
  Add(ControlKind::kText, "email", "E-Mail Address:");
  Add(ControlKind::kList, "local_user");
  Add(ControlKind::kCheck, "credit", "Enable Credit Balance");
  Add(ControlKind::kLabel, "balance");
  Add(ControlKind::kText, "credits_add", "Credits to add:");
  Add(ControlKind::kCheck, "limits", "Enable Message Sending Limits for this account");
  Add(ControlKind::kText, "day_limit", "Max messages per day:");
  Add(ControlKind::kLabel, "today");
  Add(ControlKind::kText, "month_limit", "Max messages per month:");
  Add(ControlKind::kLabel, "this_month");
  Add(ControlKind::kButton, "ok", "OK").is_default = true;
  Add(ControlKind::kButton, "cancel", "Cancel");
}

void VaspAccountDialog::OnInit() {
  using namespace vasp_account;
  auto& self = *this;
  const uint8_t* r = original_.data();
  const std::string name = GetTextField(r, kName);
  const bool is_new = name.empty();
  const std::string ini = VaspInDirectoryOf(context_, name) + "VASP.INI";
  auto key = [&](const char* k, const char* def = "") {
    return is_new ? std::string(def) : platform::GetProfileString(ini, "VASP", k, def);
  };
  self["name"].text = name;
  self["password"].text = GetTextField(r, kPassword);
  self["description"].text = GetTextField(r, kDescription);
  self["ip"].text = GetTextField(r, kIpRestrictions);
  self["mm7"].checked = is_new || r[kAllowMm7.offset];
  self["mm4"].checked = is_new || r[kAllowMm4.offset];
  self["mm1"].checked = is_new || r[kAllowMm1.offset];
  self["sender"].text = GetTextField(r, kSenderAddress);
  self["override"].checked = self["sender"].text.empty() || r[kSenderOverrideBlocked.offset] != 1;

  auto& ack = self["ack_route"];
  ack.items = {kDefaultAckRoute};
  for (auto& route : RoutesWithProtocol(context_, "MM4")) ack.items.push_back(route);
  size_t at = ack.FindItem(key("MM4AckRoute"));
  ack.SelectOnly(at == Control::npos ? 0 : at);

  SelectVersionAndSchema(
      self["version"], self["schema"], key("MM7Version", kDefaultMm7Version),
      key("MM7Schema", (std::string(kMm7SchemaBase) + kDefaultMm7Schema).c_str()));
  self["strip"].checked = IsTrueRelaySetting(key("StripWhiteSpace", "No"));

  self["mm7_route"].items = RoutesWithProtocol(context_, "MM7");
  self["local_user"].items = {""};
  for (auto& a : mail_accounts_) self["local_user"].items.push_back(a);
  const std::string routing = key("MMSRouting");
  size_t option = kStandard;
  if (routing.empty()) {
    option = kStandard;
  } else if (routing == "~MMSIN") {
    option = kMmsIn;
  } else if (routing.find('@') != std::string::npos) {
    option = kEmail;
    self["email"].text = routing;
  } else if (StartsWithNoCase(routing, "localuser:")) {
    size_t i = self["local_user"].FindItem(routing.substr(10));
    if (i == Control::npos || i == 0) {
      option = kMmsIn;
    } else {
      option = kLocalUser;
      self["local_user"].SelectOnly(i);
    }
  } else {
    size_t i = self["mm7_route"].FindItem(routing);
    if (i != Control::npos) {
      option = kViaMm7;
      self["mm7_route"].SelectOnly(i);
    }
  }
  self["routing"].SelectOnly(option);

  const bool credit = !is_new && HasVaspCreditFile(context_, name);
  self["credit"].checked = credit;
  self["balance"].label =
      credit ? std::to_string(AdjustVaspCredit(context_, name, nullptr, 0, true)) + " credits" : "";
  const uint32_t day = GetU32Field(r, kMessagesPerDay);
  const uint32_t month = GetU32Field(r, kMessagesPerMonth);
  self["limits"].checked = day || month;
  self["day_limit"].text = day ? std::to_string(day) : "";
  self["month_limit"].text = month ? std::to_string(month) : "";
  UserCounts counts;
  if (!is_new) {
    counts = ReadUserCounts(VaspInDirectoryOf(context_, name) +
                            std::to_string(platform::LocalNow().year) + ".QTA");
  }
  self["today"].label = counts.today ? std::to_string(counts.today) + " today" : "";
  self["this_month"].label = counts.month ? std::to_string(counts.month) + " this month" : "";
  EnableControls();
}

void VaspAccountDialog::EnableControls() {
  auto& self = *this;
  self["ack_route"].enabled = self["mm4"].checked && self["ack_route"].items.size() > 1;
  self["credits_add"].enabled = self["credit"].checked;
  Enable({"day_limit", "month_limit"}, self["limits"].checked);
  const size_t option = self["routing"].Selection();
  self["mm7_route"].enabled = option == kViaMm7 && !self["mm7_route"].items.empty();
  self["email"].enabled = option == kEmail;
  self["local_user"].enabled = option == kLocalUser;
}

void VaspAccountDialog::OnDialogEvent(const std::string& id, Event event) {
  if (event == Event::kClicked || (event == Event::kSelected && id == "routing")) EnableControls();
}

void VaspAccountDialog::OnOk() {
  using namespace vasp_account;
  auto& self = *this;
  for (const char* id :
       {"name", "password", "description", "ip", "sender", "email", "credits_add"}) {
    if (RefuseLineBreak(*this, id)) return;
  }
  std::optional<long> day, month, credits;
  if (self["limits"].checked && (!ReadRelayNumber(*this, "day_limit", kMessageLimitRule, &day) ||
                                 !ReadRelayNumber(*this, "month_limit", kMessageLimitRule, &month))) {
    return;
  }
  if (self["credit"].checked && !ReadRelayNumber(*this, "credits_add", {}, &credits)) return;
  RecordBytes r(VASP_ACCOUNT_RECORD_SIZE, 0);
  SetTextField(r.data(), kName, self["name"].text);
  SetTextField(r.data(), kPassword, self["password"].text);
  SetTextField(r.data(), kDescription, self["description"].text);
  SetTextField(r.data(), kIpRestrictions, self["ip"].text);
  r[kAllowMm7.offset] = self["mm7"].checked;
  r[kAllowMm4.offset] = self["mm4"].checked;
  r[kAllowMm1.offset] = r[kAllowMm1Copy.offset] = self["mm1"].checked;
  SetTextField(r.data(), kSenderAddress, self["sender"].text);
  r[kSenderOverrideBlocked.offset] = self["override"].checked ? 0 : 1;
  if (self["limits"].checked) {
    SetU32Field(r.data(), kMessagesPerDay, static_cast<uint32_t>(day.value_or(0)));
    SetU32Field(r.data(), kMessagesPerMonth, static_cast<uint32_t>(month.value_or(0)));
  }
  const std::string name = GetTextField(r.data(), kName);
  const std::string old_name = GetTextField(original_.data(), kName);
  if (name.empty()) {
    RefuseRelayField(*this, "name", "Field is required!");
    return;
  }
  RecordBytes found(VASP_ACCOUNT_RECORD_SIZE);
  if (!platform::EqualsNoCase(name, old_name) && store_ &&
      IndexFileFindRecord(store_, name.c_str(), found.data())) {
    Focus("name");
    RelayBox(host(), "User Account " + name + " is already defined.", Icon::kError);
    return;
  }
  const std::string account = old_name.empty() ? name : old_name;
  const std::string ini = VaspInDirectoryOf(context_, account) + "VASP.INI";

  std::optional<std::string> routing;
  switch (self["routing"].Selection()) {
    case kMmsIn:
      routing = "~MMSIN";
      break;
    case kViaMm7:
      if (!self["mm7_route"].SelectedText().empty()) routing = self["mm7_route"].SelectedText();
      break;
    case kEmail:
      if (self["email"].text.find('@') != std::string::npos) routing = self["email"].text;
      break;
    case kLocalUser:
      if (!self["local_user"].SelectedText().empty()) {
        routing = "localuser:" + self["local_user"].SelectedText();
      }
      break;
    default:
      break;
  }
  std::optional<std::string> ack;
  if (self["mm4"].checked && self["ack_route"].Selection() != Control::npos &&
      self["ack_route"].Selection() > 0) {
    ack = self["ack_route"].SelectedText();
  }
  std::optional<std::string> version = self["version"].SelectedText();
  if (*version == kDefaultMm7Version || version->empty()) version.reset();
  std::vector<SettingWrite> w = {{"VASP", "MMSRouting", routing, ini},
                                 {"VASP", "MM4AckRoute", ack, ini},
                                 {"VASP", "MM7Version", version, ini}};
  std::optional<std::string> schema;
  if (SchemaSetting(self["schema"].SelectedText(), schema)) {
    w.push_back({"VASP", "MM7Schema", schema, ini});
  }
  w.push_back({"VASP", "StripWhiteSpace",
               self["strip"].checked ? std::optional<std::string>("Yes") : std::nullopt, ini});

  platform::EnsureDirectory(context_.Directory() + "VASPIN");
  platform::EnsureDirectory(VaspInDirectoryOf(context_, account));
  if (self["credit"].checked) {
    CreateVaspCreditFile(context_, account);
    const long add = credits.value_or(0);
    if (add != 0) {
      AdjustVaspCredit(context_, account, nullptr, -static_cast<int32_t>(add), false);
    }
  } else {
    DeleteVaspCreditFile(context_, account);
  }
  if (!WriteSettings(host(), context_, w)) return;
  record_ = std::move(r);
  End(1);
}

// ---- the page ----

RelayVaspPage::RelayVaspPage(platform::ui::PropertySheet& sheet,
                             std::shared_ptr<RelayConfigContext> context)
    : RelayPage(sheet, std::move(context), "PLENKO VASP") {
  auto& accounts = Add(ControlKind::kList, "accounts");
  accounts.multi_select = true;
  accounts.columns = {"Account Name", "Description"};
  Add(ControlKind::kButton, "edit", "Edit");
  Add(ControlKind::kButton, "add", "Add");
  Add(ControlKind::kButton, "delete", "Delete");
  Add(ControlKind::kButton, "stats", "Stats");
  for (const char* id : {"edit", "delete", "stats"}) (*this)[id].acts_on = "accounts";
  Add(ControlKind::kCheck, "ssl_required", "Require SSL/TLS for all MM7 Connections");
}

RelayVaspPage::~RelayVaspPage() {
  CloseStore();
}

void RelayVaspPage::CloseStore() {
  if (open_) IndexFileClose(&store_);
  open_ = false;
}

bool RelayVaspPage::ReadRow(size_t row, RecordBytes& record) {
  record.assign(VASP_ACCOUNT_RECORD_SIZE, 0);
  return open_ && IndexFileGetRecord(&store_, static_cast<unsigned>(row), record.data());
}

void RelayVaspPage::OnCreate() {
  initialising_ = true;
  open_ = OpenStore(Store::kVaspAccounts, &store_, INDEX_FILE_READ_WRITE);
  (*this)["ssl_required"].checked = IsTrueRelaySetting(context_->Get("MM7SSLRequired"));
  OnSetActive();
  initialising_ = false;
}

void RelayVaspPage::OnSetActive() {
  (*this)["ssl_required"].visible = context_->server_cert_present;
  Refresh();
}

void RelayVaspPage::Refresh() {
  std::vector<std::string> rows;
  if (open_) {
    const int count = IndexFileGetRecordCount(&store_);
    RecordBytes r;
    for (int i = 0; i < count; ++i) {
      if (ReadRow(static_cast<size_t>(i), r)) {
        rows.push_back(GetTextField(r.data(), vasp_account::kName) + "\t" +
                       GetTextField(r.data(), vasp_account::kDescription));
      }
    }
  }
  SetListRows("accounts", std::move(rows));
}

void RelayVaspPage::OnEvent(const std::string& id, Event event) {
  if (event == Event::kDoubleClicked && id == "accounts") {
    Edit(false);
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "ssl_required") Changed();
  if (id == "edit") Edit(false);
  if (id == "add") Edit(true);
  if (id == "delete") DeleteAccounts();
  if (id == "stats") ShowStats();
}

void RelayVaspPage::Edit(bool add) {
  RecordBytes old(VASP_ACCOUNT_RECORD_SIZE, 0);
  if (!add) {
    const size_t row = (*this)["accounts"].Selection();
    if (row == Control::npos || !ReadRow(row, old)) return;
  }
  VaspAccountDialog dialog(
      host(), *context_, old, &store_,
      context_->mail_accounts ? context_->mail_accounts() : std::vector<std::string>());
  if (host().RunDialog(dialog) != 1) return;
  RecordBytes now = dialog.record();
  const std::string old_name = GetTextField(old.data(), vasp_account::kName);
  const std::string name = GetTextField(now.data(), vasp_account::kName);
  if (!add && !platform::EqualsNoCase(old_name, name)) {
    IndexFileDeleteRecord(&store_, old_name.c_str());
    std::string from = VaspInDirectoryOf(*context_, old_name);
    std::string to = VaspInDirectoryOf(*context_, name);
    from.pop_back();
    to.pop_back();
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
  }
  IndexFileInsertRecord(&store_, now.data());
  Refresh();
}

void RelayVaspPage::DeleteAccounts() {
  const bool deleted = DeleteSelectedRows("accounts", "Account", "accounts", [this](size_t row) {
    RecordBytes r;
    if (!ReadRow(row, r)) return;
    const std::string name = GetTextField(r.data(), vasp_account::kName);
    IndexFileDeleteRecord(&store_, name.c_str());
    if (name.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(VaspInDirectoryOf(*context_, name), ec);
  });
  if (deleted) Refresh();
}

void RelayVaspPage::ShowStats() {
  const size_t row = (*this)["accounts"].Selection();
  RecordBytes r;
  if (row == Control::npos || !ReadRow(row, r)) return;
  const std::string dir = VaspInDirectoryOf(*context_, GetTextField(r.data(), vasp_account::kName));
  ShowUserStatistics(host(), [&](int year) { return dir + std::to_string(year) + ".QTA"; });
}

bool RelayVaspPage::OnApply() {
  if ((*this)["ssl_required"].visible) {
    if (!WriteSettings(
            host(), *context_,
            {{kRelaySection,
              "MM7SSLRequired",
              (*this)["ssl_required"].checked ? std::optional<std::string>("Yes") : std::nullopt,
              {}}})) {
      return false;
    }
  }
  ClearChanged();
  return true;
}

}  // namespace gw::accounts
