// The SSL/TLS page (server certificate status, generation and the request
// to a certificate authority) and the debug-log switches page.
#pragma once

#include "config/config_shared.h"

namespace gorvan {

class SslPage : public ConfigPage {
 public:
  SslPage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnSetActive() override { UpdateStatus(); }
  void UpdateStatus();

 protected:
  void OnEvent(const std::string& id, platform::ui::Event event) override;
};

// "Generate SSL/TLS Certificate": the identity in SSL.INI [SSL], then the
// certificate and its sign request.
class CertificateDialog : public platform::ui::Dialog {
 public:
  explicit CertificateDialog(const ConfigProgram& program);
  void OnInit() override;
  void OnOk() override;

 private:
  const ConfigProgram& program_;
};

class DebugLogsPage : public ConfigPage {
 public:
  DebugLogsPage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnCreate() override;

 protected:
  bool Save() override;
  void OnEvent(const std::string& id, platform::ui::Event event) override;
  int OnQuerySiblings(int param) override;

 private:
  // Whether the relay's switch differs from its setting as loaded or last
  // applied.
  bool RelaySwitchChanged();
  bool relay_loaded_ = false;
};

}  // namespace gorvan
