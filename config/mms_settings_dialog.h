// "MMS Settings" of a link: how the gateway fetches the MMS messages
// announced on it (server URL, an optional dedicated GPRS connection) and
// where received MMS go. Written to the link's section when OK is pressed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "config/config_shared.h"

namespace gorvan {

// What the dialog needs of the modem-sharing and dial-up library. The
// library counts as there when dial, hang_up, allocate and release are set;
// the others are optional.
struct WspOps {
  std::function<void*(const std::string& modem, unsigned wait_ms)> allocate;
  std::function<void(void* handle)> release;
  std::function<int(const std::string& connection, const std::string& apn, const std::string& user,
                    const std::string& password, const std::string& gateway)>
      dial;  // 0 up, 1 no gateway, else an error code
  std::function<void(const std::string& connection)> hang_up;
  std::function<std::string(unsigned code)> error_string;
  std::function<std::pair<std::string, std::string>(const std::string& connection)> user_password;
  std::function<std::string(const std::string& connection)> modem_name;
  std::function<int(const std::string& modem, const std::string& apn, int define)> cid_for_apn;
  std::function<int(const std::string& modem, const std::string& apn)> update_init_strings;
  bool loaded() const { return dial && hang_up && allocate && release; }
};

// The operations of the library when it can be loaded; empty otherwise.
WspOps WspOpsFromLibrary();

class MmsSettingsDialog : public platform::ui::Dialog {
 public:
  MmsSettingsDialog(ConfigProgram& program, std::string link, WspOps ops = WspOpsFromLibrary());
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
