#include "accounts/relay_config_routing.h"

#include <cstdio>
#include <filesystem>

#include "accounts/relay_accounts.h"
#include "core/spool.h"
#include "platform/os/dir_list.h"

namespace gw::accounts {

std::string RouteDirectory(const RelayConfigContext& context, std::string_view route) {
  return context.Directory() + "VASPOUT/" + SafeFileName(route) + "/";
}

RelayRoutingPage::RelayRoutingPage(platform::ui::PropertySheet& sheet,
                                   std::shared_ptr<RelayConfigContext> context,
                                   RouteDialogRunner dialog)
    : RelayPage(sheet, std::move(context), "PLENKO Routing"), dialog_(std::move(dialog)) {
  Add(ControlKind::kList, "default_route", "Default Route:");
  auto& routes = Add(ControlKind::kList, "routes", "Additional Routes:");
  routes.multi_select = true;
  routes.columns = {"Route Name", "Description"};
  Add(ControlKind::kButton, "stats", "Stats");
  Add(ControlKind::kButton, "edit", "Edit");
  Add(ControlKind::kButton, "add", "Add");
  Add(ControlKind::kButton, "delete", "Delete");
  for (const char* id : {"stats", "edit", "delete"}) (*this)[id].acts_on = "routes";
  Enable({"edit", "add"}, static_cast<bool>(dialog_));
}

RelayRoutingPage::~RelayRoutingPage() {
  CloseStore();
}

void RelayRoutingPage::CloseStore() {
  if (open_) IndexFileClose(&routes_);
  open_ = false;
}

bool RelayRoutingPage::ReadRow(size_t row, RecordBytes& record) {
  record.assign(VASP_ROUTE_RECORD_SIZE, 0);
  return open_ && IndexFileGetRecord(&routes_, static_cast<unsigned>(row), record.data());
}

void RelayRoutingPage::OnCreate() {
  initialising_ = true;
  open_ = OpenStore(Store::kVaspRoutes, &routes_, INDEX_FILE_READ_WRITE);
  Refresh();
  auto& list = (*this)["default_route"];
  const std::string route = context_->Get("DefaultOutboundRoute");
  size_t at = 0;
  if (!route.empty()) {
    if (platform::EqualsNoCase(route, "BlockMessage")) {
      at = 2;
    } else {
      size_t i = list.FindItem(route);
      at = i != Control::npos && i >= 3 ? i : 0;
    }
  } else if (IsTrueRelaySetting(context_->Get("WAPPushToExternalUsers"))) {
    at = 1;
  }
  list.SelectOnly(at);
  stored_choice_ = list.SelectedText();
  initialising_ = false;
}

void RelayRoutingPage::Refresh() {
  auto& choice = (*this)["default_route"];
  const std::string chosen = choice.SelectedText();
  std::vector<std::string> entries = {kDirectDelivery, kConvertToWapPush, kBlockMessage};
  std::vector<std::string> rows;
  if (open_) {
    const int count = IndexFileGetRecordCount(&routes_);
    RecordBytes r;
    for (int i = 0; i < count; ++i) {
      if (!ReadRow(static_cast<size_t>(i), r)) continue;
      const std::string name = GetTextField(r.data(), vasp_route::kName);
      entries.push_back(name);
      rows.push_back(name + "\t" + GetTextField(r.data(), vasp_route::kDescription));
    }
  }
  choice.items = std::move(entries);
  size_t at = chosen.empty() ? Control::npos : choice.FindItem(chosen);
  choice.SelectOnly(at == Control::npos ? 0 : at);
  SetListRows("routes", std::move(rows));
}

void RelayRoutingPage::OnEvent(const std::string& id, Event event) {
  if (event == Event::kSelected && id == "default_route") {
    if ((*this)["default_route"].SelectedText() != stored_choice_) Changed();
    return;
  }
  if (event == Event::kDoubleClicked && id == "routes") {
    if (dialog_) EditRoute();
    return;
  }
  if (event != Event::kClicked) return;
  if (id == "edit") EditRoute();
  if (id == "add") AddRoute();
  if (id == "delete") DeleteRoutes();
  if (id == "stats") ShowStats();
}

void RelayRoutingPage::EditRoute() {
  const size_t row = (*this)["routes"].Selection();
  RecordBytes old;
  if (!dialog_ || row == Control::npos || !ReadRow(row, old)) return;
  RecordBytes now = old;
  if (!dialog_(host(), *context_, now, &routes_)) return;
  now.resize(VASP_ROUTE_RECORD_SIZE);
  const std::string old_name = GetTextField(old.data(), vasp_route::kName);
  const std::string name = GetTextField(now.data(), vasp_route::kName);
  if (!platform::EqualsNoCase(old_name, name)) {
    IndexFileDeleteRecord(&routes_, old_name.c_str());
    std::string from = RouteDirectory(*context_, old_name);
    std::string to = RouteDirectory(*context_, name);
    from.pop_back();
    to.pop_back();
    std::error_code ec;
    std::filesystem::rename(from, to, ec);  // a failure leaves the old directory
  }
  IndexFileInsertRecord(&routes_, now.data());
  Refresh();
}

void RelayRoutingPage::AddRoute() {
  if (!dialog_) return;
  RecordBytes now(VASP_ROUTE_RECORD_SIZE, 0);
  if (!dialog_(host(), *context_, now, &routes_)) return;
  now.resize(VASP_ROUTE_RECORD_SIZE);
  IndexFileInsertRecord(&routes_, now.data());
  Refresh();
}

void RelayRoutingPage::DeleteRoutes() {
  const bool deleted = DeleteSelectedRows("routes", "Account", "accounts", [this](size_t row) {
    RecordBytes r;
    if (!ReadRow(row, r)) return;
    const std::string name = GetTextField(r.data(), vasp_route::kName);
    IndexFileDeleteRecord(&routes_, name.c_str());
    if (name.empty()) return;
    WriteSettings(host(), *context_, {{kOutboundRoutingSection, name, std::nullopt, {}}});
    std::error_code ec;
    std::filesystem::remove_all(RouteDirectory(*context_, name), ec);
  });
  if (deleted) Refresh();
}

void RelayRoutingPage::ShowStats() {
  const size_t row = (*this)["routes"].Selection();
  RecordBytes r;
  if (row == Control::npos || !ReadRow(row, r)) return;
  const std::string dir = RouteDirectory(*context_, GetTextField(r.data(), vasp_route::kName));
  ShowUserStatistics(host(), [&](int year) { return dir + std::to_string(year) + ".QTA"; });
}

bool RelayRoutingPage::OnApply() {
  const auto& choice = (*this)["default_route"];
  const size_t at = choice.Selection();
  std::optional<std::string> route, wap_push;
  if (at == 1) {
    wap_push = "Yes";
  } else if (at == 2) {
    route = "BlockMessage";
  } else if (at != Control::npos && at >= 3) {
    route = choice.items[at];
  }
  std::vector<SettingWrite> w = {{kRelaySection, "DefaultOutboundRoute", route, {}},
                                 {kRelaySection, "WAPPushToExternalUsers", wap_push, {}},
                                 {kRelaySection, "SMSLinkToExternalUsers", std::nullopt, {}}};
  if (!WriteSettings(host(), *context_, w)) return false;
  stored_choice_ = choice.SelectedText();
  ClearChanged();
  return true;
}

}  // namespace gw::accounts
