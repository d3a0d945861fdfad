// GSM modem links: the "Modem Connection" dialog that edits one modem link,
// and TestModem, the interactive AT-command test that proves a modem can
// carry SMS.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_shared.h"
#include "platform/serial/serial_port.h"

namespace gorvan {

class ModemDialog : public platform::ui::Dialog {
 public:
  ModemDialog(ConfigProgram& program, std::string buffer);
  void OnInit() override;
  void OnOk() override;
  // The bare name after Cancel; the new entry after OK.
  const std::string& result_text() const { return buffer_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void UpdateEnabling();
  ConfigProgram& program_;
  std::string buffer_;
};

// Names of the free serial ports "COMn:": ports 1 to 20 are always tried,
// then on while they open.
std::vector<std::string> FreeComPorts();

// "Add Modem": the modems of [Modem Devices] and the free COM ports that are
// not links yet; the chosen one is added only when it passes TestModem.
class AddModemDialog : public platform::ui::Dialog {
 public:
  // entries: the SMSC page's list; ports: the free serial ports.
  AddModemDialog(ConfigProgram& program, std::vector<std::string> entries,
                 std::function<std::vector<std::string>()> ports = FreeComPorts);
  void OnInit() override;
  // The new entry: the name, and "\tPIN=" with the PIN when one was typed.
  const std::string& result_text() const { return buffer_; }

 protected:
  void OnDialogEvent(const std::string& id, platform::ui::Event event) override;

 private:
  ConfigProgram& program_;
  std::vector<std::string> entries_;
  std::function<std::vector<std::string>()> ports_;
  std::string buffer_;
};

// Opens the modem and finds a speed at which it answers ATZ with OK
// ("Initialised modem at %u bps" is shown); a "COMn:" port that answers at
// no speed gets one forced reset and one more try. nullopt after a message.
std::optional<platform::SerialPort> ConfigOpenDevice(const ConfigProgram& program, const std::string& name);

// Tests the modem (PIN, initialisation, SMS service, PDU or text mode); 1
// when it passed. Every outcome is shown in a box.
int TestModem(ConfigProgram& program, const std::string& name, const std::string& pin);

}  // namespace gorvan
