// The 2-Way page: whether received SMS and MMS are processed, the table of
// 2-way commands ([GORVAN] ReceiveSMSCommand1, 2, ...), the character set of
// the text handed on, and the directory of received MMS.
#pragma once

#include "config/config_shared.h"

namespace gorvan {

// A stored command entry in its current form: an entry with fewer than two
// TABs had blanks where TABs are now.
std::string ConvertOldCommandEntry(std::string entry);

class TwoWayPage : public ConfigPage {
 public:
  TwoWayPage(platform::ui::PropertySheet& sheet, ConfigProgram& program);
  void OnCreate() override;

 protected:
  bool Save() override;
  void OnEvent(const std::string& id, platform::ui::Event event) override;

 private:
  void EnableGroups();
  std::string MmsInDir() const;
  void FillMmsDir();
  void EditCommand();
  void AddCommand();
  void ClearFields();
  size_t editing_ = platform::ui::Control::npos;
};

}  // namespace gorvan
