// The operator presets' lookup of the configuration dialogs: the settings
// library's ChooseOperatorSettings shows its presets in the dialog "Operator
// Settings" on the dialogs' host, and the pick comes back as the five values
// the dialogs fill in.
#pragma once

#include <string>

#include "platform/ui/ui_model.h"

namespace platform::ui {

struct OperatorSettings {
  std::string apn;
  std::string login;
  std::string password;
  std::string wap_gateway;
  std::string server;  // the MMS server URL
};

// Whether presets can be offered.
bool OperatorSettingsAvailable();

// Lets the user pick an operator; true with its values when one was picked.
bool LookUpOperatorSettings(Host& host, OperatorSettings& out);

}  // namespace platform::ui
