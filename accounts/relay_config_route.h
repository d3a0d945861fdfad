// The outbound route dialog ("MMS Outbound Routing"): a route's record, its
// [Outbound MMS Routing] line and its VASPOUT/<route>/VASP.INI ([VASP] and,
// for SMS routes, [MMSSMS]).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_config_common.h"
#include "accounts/relay_config_routing.h"
#include "wsp/host/wsp_host.h"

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

// What the route dialog uses of the WSP, dial-up and modem-sharing library
// for the network connection of MM1 routes.
using RouteWspOps = WspDialOps;

// A dotted IPv4 address in canonical form ("010.0.0.1" gives "10.0.0.1");
// nothing when the text is not one.
std::optional<std::string> CanonicalDottedAddress(std::string_view text);

class RouteDialog : public platform::ui::Dialog {
 public:
  // server_test empty: TestServerConnection; wsp absent: WspDialOpsFromLibrary.
  RouteDialog(platform::ui::Host& host, const RelayConfigContext& context, RecordBytes record,
              IndexFile* store, std::function<std::string(const ServerAddress&)> server_test = {},
              std::optional<RouteWspOps> wsp = std::nullopt);
  void OnInit() override;
  void OnOk() override;
  const RecordBytes& record() const { return record_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void ShowForProtocol();
  void OnConnectionChosen();
  void TestConnection();
  void LookUpOperator();
  // The relay's name in the URL of its MMS-to-SMS pages: HostName, or the
  // machine's own name without one, as the relay names it.
  std::string ServerHost() const;
  // "http://", ServerHost() and ":" with the port unless it is empty or 80.
  std::string GeneratedUrl(const std::string& port) const;
  const RelayConfigContext& context_;
  RecordBytes original_;
  RecordBytes record_;
  IndexFile* store_;
  std::function<std::string(const ServerAddress&)> server_test_;
  RouteWspOps wsp_;
  bool operators_ = false;  // operator presets can be offered
};

// The routing page's dialog runner over RouteDialog.
RouteDialogRunner DefaultRouteDialogRunner();

}  // namespace gw::accounts
