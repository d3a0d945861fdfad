// The outbound route dialog ("MMS Outbound Routing"): a route's record, its
// [Outbound MMS Routing] line and its VASPOUT/<route>/VASP.INI ([VASP] and,
// for SMS routes, [MMSSMS]).
#pragma once

#include <functional>
#include <string>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_config_common.h"
#include "accounts/relay_config_routing.h"

namespace gw::accounts {

inline constexpr const char* kDefaultSmsText =
    "Multimedia message from @@PhoneNumber@@.  To view, go to @@Server@@ and enter code number "
    "@@Code@@.";

// True when every byte of text has a place in the GSM 7-bit default
// alphabet as the SMS notification sends it.
bool IsGsmText(std::string_view text);

// Where a route's server is tested: the host, its port and whether TLS is
// used, from the server text ("http://" and "https://" URLs, host[:port]);
// default_port applies without a port (443 with TLS).
struct ServerAddress {
  std::string host;
  unsigned port = 0;
  bool tls = false;
};
ServerAddress ParseServerAddress(std::string_view server, unsigned default_port);

// Connects to the server from the relay's test address (and negotiates TLS
// when asked and the SSL library is there); empty when it answered, else
// the error text.
std::string TestServerConnection(const RelayConfigContext& context, const ServerAddress& server);

class RouteDialog : public platform::ui::Dialog {
 public:
  // server_test empty: TestServerConnection.
  RouteDialog(platform::ui::Host& host, const RelayConfigContext& context, RecordBytes record,
              IndexFile* store, std::function<std::string(const ServerAddress&)> server_test = {});
  void OnInit() override;
  void OnOk() override;
  const RecordBytes& record() const { return record_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void ShowForProtocol();
  std::string GeneratedUrl(const std::string& port) const;
  const RelayConfigContext& context_;
  RecordBytes original_;
  RecordBytes record_;
  IndexFile* store_;
  std::function<std::string(const ServerAddress&)> server_test_;
};

// The routing page's dialog runner over RouteDialog.
RouteDialogRunner DefaultRouteDialogRunner();

}  // namespace gw::accounts
