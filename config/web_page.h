// The Web page: the gateway's web and SMPP server ports, web authentication
// and menu, the allowed and blocked client addresses ([IPRestrictions]) and
// the web administrator's account.
#pragma once

#include "config/config_shared.h"

namespace gorvan {

inline constexpr const char* kAllAvailable = "(all available)";

class WebPage : public ConfigPage {
 public:
  WebPage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnCreate() override;
  void OnSetActive() override;

 protected:
  bool Validate() override { return ReadPorts(nullptr); }
  bool Save() override;
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  struct Ports {
    unsigned web = 0, web_ssl = 0, smpp = 0, smpp_ssl = 0;
  };
  // Checks the page's fields and reads its ports into *ports (when given);
  // false after a refusal.
  bool ReadPorts(Ports* ports);
  void AddAddress(const std::string& kind);
  void RemoveAddress(const std::string& kind);
  void EnableSmpp();
  void EnableAdmin();
  std::string stored_ip_;
};

}  // namespace gorvan
