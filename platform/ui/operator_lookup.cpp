#include "platform/ui/operator_lookup.h"

#include <string_view>
#include <vector>

#include "platform/sulmo/sulmo_api.h"

namespace platform::ui {
namespace {

class OperatorDialog : public Dialog {
 public:
  OperatorDialog(Host& host, std::vector<std::string> operators)
      : Dialog(host, "Operator Settings") {
    Control& list = Add(ControlKind::kList, "operator", "Operator:");
    list.style = ListStyle::kBox;
    list.columns = {"Country", "Operator", "APN"};
    list.items = std::move(operators);
    Add(ControlKind::kButton, "ok", "OK").is_default = true;
    Add(ControlKind::kButton, "cancel", "Cancel");
  }
  void OnOk() override {
    const size_t picked = (*this)["operator"].Selection();
    End(picked == Control::npos ? 0 : static_cast<int>(picked) + 1);
  }

 protected:
  void OnDialogEvent(const std::string& id, Event event) override {
    if (id == "operator" && event == Event::kDoubleClicked) OnOk();
  }
};

struct HostOwner : OperatorSettingsOwner {
  Host* host = nullptr;
};

int ChooseOnHost(OperatorSettingsOwner* owner, const char* const* operators, int count) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.emplace_back(operators[i] ? operators[i] : "");
  OperatorDialog dialog(*static_cast<HostOwner*>(owner)->host, std::move(items));
  return dialog.host().RunDialog(dialog) - 1;
}

}  // namespace

bool OperatorSettingsAvailable() {
  return OperatorSettingsListAvailable() != 0;
}

bool LookUpOperatorSettings(Host& host, OperatorSettings& out) {
  HostOwner owner;
  owner.choose = ChooseOnHost;
  owner.host = &host;
  char apn[SULMO_OPERATOR_FIELD_SIZE] = {}, login[SULMO_OPERATOR_FIELD_SIZE] = {},
       password[SULMO_OPERATOR_FIELD_SIZE] = {}, gateway[SULMO_OPERATOR_FIELD_SIZE] = {},
       server[SULMO_OPERATOR_FIELD_SIZE] = {};
  if (!ChooseOperatorSettings(&owner, apn, login, password, gateway, server)) return false;
  out = {apn, login, password, gateway, server};
  return true;
}

bool LookUpOperatorInto(Form& form, const OperatorFieldIds& ids) {
  OperatorSettings o;
  if (!LookUpOperatorSettings(form.host(), o)) return false;
  form[ids.apn].text = o.apn;
  form[ids.login].text = o.login;
  form[ids.password].text = o.password;
  form[ids.wap_gateway].text = o.wap_gateway;
  form[ids.server].text = o.server;
  form[ids.use_dial].checked = true;
  return true;
}

}  // namespace platform::ui
