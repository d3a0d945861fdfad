// The relay's general page ("PLENKO"): ports, names, mail, conversion,
// notification retries and the relay service switch; and the dialog of the
// senders allowed to send e-mail to SMS/MMS ([AuthEMail], [AuthEMailSMS]).
#pragma once

#include "accounts/relay_config_common.h"

namespace gw::accounts {

inline constexpr const char* kAllAddresses = "(all available)";

class RelayGeneralPage : public RelayPage {
 public:
  RelayGeneralPage(platform::ui::PropertySheet& sheet, std::shared_ptr<RelayConfigContext> context);
  void OnCreate() override;
  void OnSetActive() override;
  bool OnKillActive() override { return Validate(); }
  bool OnValidate() override { return Validate(); }
  bool OnApply() override;
  int timer_ms() const override { return 1000; }
  void OnTimer() override;

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  bool Validate();
  bool ConvertersPresent() const;
  void EnableGroups();
  std::string stored_ip_;
  bool converters_ = false;
  bool web_port_warned_ = false;
  bool smtp_port_warned_ = false;
};

// The authorised-senders dialog; OK writes both sections.
class AuthorisedSendersDialog : public platform::ui::Dialog {
 public:
  AuthorisedSendersDialog(platform::ui::Host& host, const RelayConfigContext& context);
  void OnInit() override;
  void OnOk() override;

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void AddEntry(const std::string& list);
  void RemoveEntry(const std::string& list);
  const RelayConfigContext& context_;
};

}  // namespace gw::accounts
