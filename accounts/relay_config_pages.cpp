// The relay pages in the configuration program's sheet, and the two entry
// points by which the program asks for them.
#include "accounts/relay_config_common.h"
#include "accounts/relay_config_general.h"
#include "accounts/relay_config_route.h"
#include "accounts/relay_config_routing.h"
#include "accounts/relay_config_users.h"
#include "accounts/relay_config_vasp.h"

namespace gw::accounts {

void AddRelayConfigPages(platform::ui::PropertySheet& sheet,
                         std::shared_ptr<RelayConfigContext> context) {
  sheet.AddPage(std::make_unique<RelayGeneralPage>(sheet, context));
  sheet.AddPage(std::make_unique<RelayUsersPage>(sheet, context));
  if (RelayConfigPageCount(*context) > 2) {
    sheet.AddPage(std::make_unique<RelayVaspPage>(sheet, context));
    sheet.AddPage(std::make_unique<RelayRoutingPage>(sheet, context, DefaultRouteDialogRunner()));
  }
}

}  // namespace gw::accounts

extern "C" int PlenkoConfigGetNumberOfPropertySheetPages(void) {
  try {
    return gw::accounts::RelayConfigPageCount(*gw::accounts::DefaultRelayConfigContext());
  } catch (...) {
    return 0;
  }
}

extern "C" void PlenkoConfigAddPropertySheetPages(void* sheet, void* /*unused*/) {
  if (!sheet) return;
  try {
    gw::accounts::AddRelayConfigPages(*static_cast<platform::ui::PropertySheet*>(sheet),
                                      gw::accounts::DefaultRelayConfigContext());
  } catch (...) {
  }
}
