// The HTTP link dialog: server, proxy, credentials, the URL templates and
// their presets, sender handling and routing; its test opens the connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config_shared.h"

namespace gorvan {

// Opens a TCP connection for the test; the socket, or -1.
using HttpConnect = std::function<int(const std::string& host, unsigned port)>;

// Connects as the HTTP link test does: the host cut to 249 characters and
// at a "#<digits>" suffix, a dotted address directly, a name through its
// addresses in turn.
int ConnectLinkHost(const std::string& host, unsigned port);

class HttpDialog : public platform::ui::Dialog {
 public:
  HttpDialog(ConfigProgram& program, std::string buffer, std::vector<std::string> entries,
             HttpConnect connect = ConnectLinkHost);
  void OnInit() override;
  void OnOk() override;
  const std::string& result_text() const { return buffer_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void ApplyPreset(size_t index);
  bool Test(const std::string& host, unsigned port);
  ConfigProgram& program_;
  std::string buffer_;
  std::vector<std::string> entries_;
  HttpConnect connect_;
  std::string opened_name_;
  bool test_ = false;
};

}  // namespace gorvan
