// The relay's routing page ("PLENKO Routing"): the default route for
// recipients that are neither the relay's users nor claimed by a route
// ([PLENKO] DefaultOutboundRoute, WAPPushToExternalUsers), and the list of
// outbound routes with their records, VASPOUT/<route>/ directories and
// [Outbound MMS Routing] lines kept consistent.
#pragma once

#include <functional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_config_common.h"
#include "accounts/relay_config_users.h"

namespace gw::accounts {

inline constexpr const char* kDirectDelivery = "Direct Delivery (internal PLENKO)";
inline constexpr const char* kConvertToWapPush = "Convert MMS to Multimedia WAP Push";
inline constexpr const char* kBlockMessage = "Block/Reject Message";
inline constexpr const char* kOutboundRoutingSection = "Outbound MMS Routing";

// The directory of an outbound route (its name made safe), with a trailing
// '/'.
std::string RouteDirectory(const RelayConfigContext& context, std::string_view route);

// Runs the route dialog on a route record (empty for a new route) with the
// open route store; true after OK with the new record in place.
using RouteDialogRunner =
    std::function<bool(platform::ui::Host&, const RelayConfigContext&, RecordBytes&, IndexFile*)>;

class RelayRoutingPage : public RelayPage {
 public:
  // Without a dialog runner routes can be deleted but not added or edited.
  RelayRoutingPage(platform::ui::PropertySheet& sheet, std::shared_ptr<RelayConfigContext> context,
                   RouteDialogRunner dialog);
  ~RelayRoutingPage() override;
  void OnCreate() override;
  void OnSetActive() override { Refresh(); }
  bool OnApply() override;
  void OnDestroy() override { CloseStore(); }

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void Refresh();
  void CloseStore();
  bool ReadRow(size_t row, RecordBytes& record);
  void EditRoute();
  void AddRoute();
  void DeleteRoutes();
  void ShowStats();
  RouteDialogRunner dialog_;
  IndexFile routes_{-1, -1, 0, 0};
  bool open_ = false;
  std::string stored_choice_;
};

}  // namespace gw::accounts
