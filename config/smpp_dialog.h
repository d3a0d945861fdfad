// The SMPP link dialog and its advanced settings: they read a link's
// settings from its pending-change list or its section, test the connection
// through the SMPP library before they accept, and hand back the link name
// with the settings that differ from the settings file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_shared.h"

namespace gorvan {

// What the connection test needs of the SMPP library.
struct SmppTestOps {
  std::function<int(int socket, const std::string& host, int port)> connect;  // 0 connected
  std::function<int(int socket, void* ssl, int version, int command, const std::string& user,
                    const std::string& password, const std::string& system_type)>
      bind;  // 0 bound
  std::function<void(int socket, void* ssl, int version)> unbind;
  std::function<std::string(int status)> error_text;
};

// The advanced keys, in the order they are read and handed back.
extern const char* const kSmppAdvancedKeys[17];

class SmppDialog : public platform::ui::Dialog {
 public:
  // buffer: empty (a new link), the page's entry, or "TEST:" and the entry;
  // entries: the SMSC page's list.
  SmppDialog(ConfigProgram& program, SmppTestOps ops, std::string buffer,
             std::vector<std::string> entries);
  void OnInit() override;
  void OnOk() override;
  // The accepted text, valid after a result of 1.
  const std::string& result_text() const { return buffer_; }
  const std::string& advanced_text() const { return advanced_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  std::string Value(const std::string& pending, const std::string& section, const char* key) const;
  void UpdateEnabling();
  bool RunTest(const std::string& host, int port, bool transceiver, bool receive_only);
  bool TestOne(const std::string& host, int port, const std::string& port_setting, bool receiver,
               bool transceiver);
  std::string Advanced(const char* key) const;
  ConfigProgram& program_;
  SmppTestOps ops_;
  std::string buffer_;
  std::vector<std::string> entries_;
  std::string opened_name_;
  std::string advanced_;
  bool test_ = false;
};

class SmppAdvancedDialog : public platform::ui::Dialog {
 public:
  SmppAdvancedDialog(const ConfigProgram& program, std::string text);
  void OnInit() override;
  void OnOk() override;
  const std::string& text() const { return text_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  const ConfigProgram& program_;
  std::string text_;
};

}  // namespace gorvan
