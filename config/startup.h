// The configuration program from start to end: its command line, the pages
// of its sheet in their order, the sheet's cancel question and the questions
// asked when the sheet closes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_shared.h"
#include "config/smsc_page.h"

namespace gorvan {

struct CommandLine {
  bool quiet = false;
  bool install = false;
  bool remove = false;  // never together with install
  // An argument that is none of the switches: the program shows
  // kUsageText and changes nothing.
  std::string unknown;
};

// Each argument must be one switch as a whole, in any case.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// What the program prints for an argument it does not know.
extern const char* const kUsageText;

// Installs or removes the services as the command line asks; false when it
// asks for neither (the program goes on to its sheet).
bool RunServiceCommand(ConfigProgram& program, const CommandLine& command);

// The relay library's page adder: loads the library by name and binds its
// PlenkoConfigAddPropertySheetPages; the library stays loaded while the
// function lives. Empty when the library or the entry point is missing.
std::function<void(platform::ui::PropertySheet&)> BindRelayPages(std::string_view library);

// Fills the sheet with the program's pages in their order (the relay's pages
// after the 2-Way page); the cancel query asks before unsaved changes are
// dropped, and the sheet's timer offers the gateway's restart about a second
// after an apply of changes, whichever page applied them.
void BuildSheet(ConfigProgram& program, platform::ui::PropertySheet& sheet, LinkDialogs dialogs);

// Reads the settings the sheet needs, shows the sheet until it closes and
// asks the closing questions (restart, activation).
void RunSheet(ConfigProgram& program, LinkDialogs dialogs);

// A host for the command-line mode: boxes go to the standard error stream
// and get their default answer; there are no dialogs and no sheet.
class ConsoleHost : public platform::ui::Host {
 public:
  platform::ui::Answer MessageBox(const platform::ui::MessageBoxSpec& msg_box) override;
  int RunDialog(platform::ui::Dialog&) override { return 0; }
  bool RunSheet(platform::ui::PropertySheet&) override { return false; }
};

}  // namespace gorvan
