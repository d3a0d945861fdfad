// The UCP/EMI and CIMD2 link dialogs: one frame, two sets of keys; the test
// connects and logs in through the protocol library.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config_shared.h"

namespace gorvan {

struct LoginTestOps {
  std::function<int(int socket, const std::string& host, int port)> connect;  // 0 connected
  std::function<int(int socket, const std::string& user, const std::string& password)> bind;  // 0 in
  std::function<std::string(int code)> error_text;
};

class UcpCimdDialog : public platform::ui::Dialog {
 public:
  // cimd: the CIMD2 dialog, else the UCP/EMI one.
  UcpCimdDialog(ConfigProgram& program, bool cimd, LoginTestOps ops, std::string buffer,
                std::vector<std::string> entries);
  void OnInit() override;
  void OnOk() override;
  const std::string& result_text() const { return buffer_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  bool Test(const std::string& host, unsigned port, unsigned local_port);
  ConfigProgram& program_;
  bool cimd_;
  LoginTestOps ops_;
  std::string buffer_;
  std::vector<std::string> entries_;
  std::string opened_name_;
  bool test_ = false;
};

}  // namespace gorvan
