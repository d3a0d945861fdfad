// "MMS Settings" of a link: how the gateway fetches the MMS messages
// announced on it (server URL, an optional dedicated GPRS connection) and
// where received MMS go. Written to the link's section when OK is pressed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "config/config_shared.h"
#include "wsp/host/wsp_host.h"

namespace gorvan {

// What the dialog needs of the modem-sharing and dial-up library.
using WspOps = gw::WspDialOps;

class MmsSettingsDialog : public platform::ui::Dialog {
 public:
  MmsSettingsDialog(ConfigProgram& program, std::string link,
                    WspOps ops = gw::WspDialOpsFromLibrary());
  void OnInit() override;
  void OnOk() override;

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  void ApplyApnRule();
  void TestConnection();
  ConfigProgram& program_;
  std::string link_;
  WspOps ops_;
  bool wsp_ = false;  // the modem-sharing and dial-up library is there
  bool initialised_ = false;
};

// Runs the dialog for the link; 0 without a name.
int ShowMmsSettingsDialog(ConfigProgram& program, const std::string& link);

}  // namespace gorvan
