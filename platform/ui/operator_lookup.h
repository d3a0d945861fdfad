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

// The controls of a dialog that a pick fills, and the box it ticks.
struct OperatorFieldIds {
  const char* apn;
  const char* login;
  const char* password;
  const char* wap_gateway;
  const char* server;
  const char* use_dial;
};
// Lets the user pick an operator on the form's host and fills the form's
// fields with its values, ticking the connection box; true when one was
// picked.
bool LookUpOperatorInto(Form& form, const OperatorFieldIds& ids);

}  // namespace platform::ui
