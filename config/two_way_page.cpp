#include "config/two_way_page.h"

#include "config/link_common.h"
#include "core/codepage.h"
#include "core/file_lines.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace gorvan {

namespace {

constexpr size_t kValueSize = 1024;
constexpr unsigned kCommandKeysRead = 201;
constexpr const char* kDefaultCharset = "(default)";
// Character sets offered, as far as the system knows them.
constexpr const char* kCharsetNames[] = {
    "utf-8",        "utf-7",        "us-ascii",     "iso-8859-1",   "iso-8859-2",   "iso-8859-3",
    "iso-8859-4",   "iso-8859-5",   "iso-8859-6",   "iso-8859-7",   "iso-8859-8",   "iso-8859-9",
    "iso-8859-13",  "iso-8859-15",  "windows-1250", "windows-1251", "windows-1252", "windows-1253",
    "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "windows-874",
    "koi8-r",       "koi8-u",       "ibm866",       "shift_jis",    "big5",         "gb2312",
    "gbk"};

std::string CommandKey(unsigned n) { return "ReceiveSMSCommand" + std::to_string(n); }

std::vector<std::string> SplitTabs(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = s.find('\t', start);
    parts.push_back(s.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

std::string ConvertOldCommandEntry(std::string entry) {
  size_t tabs = std::count(entry.begin(), entry.end(), '\t');
  if (tabs >= 2) return entry;
  size_t blank = entry.rfind(' ');
  if (blank != std::string::npos) entry[blank] = '\t';
  if (tabs == 0) {
    blank = entry.rfind(' ');
    if (blank != std::string::npos) entry[blank] = '\t';
  }
  return entry;
}

TwoWayPage::TwoWayPage(platform::ui::PropertySheet& sheet, ConfigProgram& program)
    : ConfigPage(sheet, program, "2-Way") {
  Add(ControlKind::kCheck, "receive_sms", "Process Received SMS Messages");
  auto& commands = Add(ControlKind::kList, "commands", "Received SMS Command Table");
  commands.sorted = true;
  commands.columns = {"Prefix", "Command", "Response", "Receive Phone Numbers"};
  Add(ControlKind::kButton, "edit", "Edit").acts_on = "commands";
  Add(ControlKind::kButton, "remove", "Remove").acts_on = "commands";
  Add(ControlKind::kButton, "reset", "Reset");
  // The command being typed is part of the table only once "Add" takes it.
  Add(ControlKind::kText, "prefix", "SMS command prefix:").edit_is_change = false;
  Add(ControlKind::kText, "numbers", "Receive phone numbers:").edit_is_change = false;
  auto& command = Add(ControlKind::kText, "command", "Command to execute:");
  command.max_length = 1023;
  command.edit_is_change = false;
  Add(ControlKind::kCheck, "response", "Command returns response text").edit_is_change = false;
  Add(ControlKind::kButton, "add", "Add");
  Add(ControlKind::kLabel, "placeholders",
      "@@SENDER@@ - the sender's phone number, @@SMS@@ - the text without the command prefix, "
      "@@FULLSMS@@ - the complete text");
  Add(ControlKind::kCheck, "receive_mms", "Process received MMS Messages");
  Add(ControlKind::kText, "mms_dir", "MMS Directory:").max_length = 260;
  Add(ControlKind::kList, "charset", "Character Set:");
  Group("sms.group",
        {"receive_sms", "commands", "edit", "remove", "reset", "prefix", "numbers", "command",
         "response", "add", "placeholders", "charset"},
        "Received SMS");
  Group("mms.group", {"receive_mms", "mms_dir"}, "Received MMS");
}

std::string TwoWayPage::MmsInDir() const { return program_.Path("MMS-IN"); }

void TwoWayPage::FillMmsDir() {
  auto& dir = (*this)["mms_dir"];
  if (!dir.text.empty()) return;
  dir.text = MmsInDir();
  platform::EnsureDirectory(dir.text);
}

void TwoWayPage::OnCreate() {
  initialising_ = true;
  auto& self = *this;
  auto& charset = self["charset"];
  charset.items.push_back(kDefaultCharset);
  for (const char* name : kCharsetNames) {
    if (gw::CharsetToCodePage(name) != 0) charset.items.push_back(name);
  }
  std::string stored = program_.Get("ReceiveSMSCharset", "utf-8", kValueSize);
  size_t at = charset.FindItem(stored);
  charset.SelectOnly(at == Control::npos ? 0 : at);
  self["receive_sms"].checked = IsTrueSettingConfig(program_.Get("ReceiveSMS", "No", kValueSize));
  auto& commands = self["commands"];
  for (unsigned n = 1;; ++n) {
    std::string v = program_.Get(CommandKey(n), {}, kValueSize);
    if (v.empty()) {
      if (n >= kCommandKeysRead) break;
      continue;
    }
    commands.AddItem(ConvertOldCommandEntry(std::move(v)));
  }
  commands.SelectOnly(0);
  if (self["receive_sms"].checked) {
    self["receive_mms"].checked = IsTrueSettingConfig(program_.Get("ReceiveMMS", "No", kValueSize));
  }
  self["mms_dir"].text = program_.Get("MMSDir", "", 261);
  if (self["receive_mms"].checked) FillMmsDir();
  EnableGroups();
  initialising_ = false;
}

void TwoWayPage::EnableGroups() {
  bool sms = (*this)["receive_sms"].checked;
  for (const char* id : {"commands", "edit", "remove", "reset", "prefix", "numbers", "command",
                         "response", "add", "receive_mms"}) {
    EnableWithLabel(id, sms);
  }
  EnableWithLabel("mms_dir", sms && (*this)["receive_mms"].checked);
}

void TwoWayPage::ClearFields() {
  auto& self = *this;
  self["prefix"].text.clear();
  self["command"].text.clear();
  self["numbers"].text.clear();
  self["response"].checked = false;
}

void TwoWayPage::OnEvent(const std::string& id, Event event) {
  auto& self = *this;
  if (event == Event::kChanged) {
    if (id == "mms_dir") Changed();
    return;
  }
  if (event == Event::kSelected) {
    if (id == "charset") Changed();
    if (id == "commands") editing_ = Control::npos;
    return;
  }
  if (event == Event::kDoubleClicked && id == "commands") return EditCommand();
  if (event != Event::kClicked) return;
  if (id == "receive_sms") {
    if (!self["receive_sms"].checked) self["receive_mms"].checked = false;
    EnableGroups();
    Changed();
  } else if (id == "receive_mms") {
    if (self["receive_mms"].checked) FillMmsDir();
    EnableGroups();
    Changed();
  } else if (id == "edit") {
    EditCommand();
  } else if (id == "remove") {
    editing_ = Control::npos;
    auto& l = self["commands"];
    size_t i = l.Selection();
    if (i != Control::npos) {
      l.RemoveItem(i);
      l.SelectOnly(i > 0 ? i - 1 : 0);
      Changed();
    }
  } else if (id == "reset") {
    editing_ = Control::npos;
    ClearFields();
  } else if (id == "add") {
    AddCommand();
  }
}

void TwoWayPage::EditCommand() {
  auto& l = (*this)["commands"];
  size_t i = l.Selection();
  ClearFields();
  if (i == Control::npos) return;
  auto parts = SplitTabs(l.items[i]);
  parts.resize(std::max<size_t>(parts.size(), 4));
  (*this)["prefix"].text = parts[0];
  (*this)["command"].text = parts[1];
  (*this)["response"].checked = IsTrueSettingConfig(parts[2]);
  (*this)["numbers"].text = parts[3];
  editing_ = i;
}

void TwoWayPage::AddCommand() {
  auto& self = *this;
  const std::string command = self["command"].text;
  const bool response = self["response"].checked;
  // The prefix, command and numbers are kept TAB-separated in one setting.
  if (!FieldsClean(*this, program_)) return;
  if (command.empty()) {
    program_.Refuse(*this, "command", "Field is required!");
    return;
  }
  const bool mailto = StartsNoCase(command, "mailto:");
  if (!mailto && !response && FindSubstringNoCase(command, "@@SENDER@@") == std::string::npos &&
      FindSubstringNoCase(command, "@@SMS@@") == std::string::npos &&
      FindSubstringNoCase(command, "@@FULLSMS@@") == std::string::npos) {
    program_.Box(
        "You must include one or more of the following replacement strings in the command to be "
        "executed:\r\n\r\n@@SENDER@@ - Will contain the phone number of the sender of the inbound "
        "SMS message\r\n@@SMS@@ - Will contain the text of the SMS message without the command "
        "prefix\r\n@@FULLSMS@@ - Will contain the complete text of the SMS message, including the "
        "command prefix",
        Icon::kError);
    return;
  }
  if (StartsNoCase(command, "http://") || StartsNoCase(command, "https://")) {
    // A URL needs no further check.
  } else if (mailto) {
    std::string relay_host =
        platform::GetProfileString(program_.Path("PLENKO.INI"), "PLENKO", "RelayHost", "", 1024);
    std::string warning;
    if (relay_host.empty()) {
      warning =
          "Warning:  In order to activate the capability to direct received SMS messages to an "
          "e-mail address, an 'SMTP Relay Host' must be defined on the PLENKO page of this "
          "configuration dialog, and the PLENKO service must be activated.";
    } else {
      auto relay = program_.Relay();
      if (!relay.is_active || relay.is_active() == 0) {
        warning =
            "Warning:  In order to activate the capability to direct received SMS messages to an "
            "e-mail address, the PLENKO service must be activated.\r\n\r\nThe PLENKO service may be "
            "configured and activated through the 'PLENKO' page of this configuration dialog.";
      }
    }
    if (!warning.empty() &&
        program_.Box(warning, Icon::kWarning, Buttons::kOkCancel) != Answer::kOk) {
      return;
    }
  } else {
    std::string text = command;
    if (text[0] == '"' && text.find('"', 1) == std::string::npos) text.erase(0, 1);
    std::string file;
    if (!text.empty() && text[0] == '"') {
      file = text.substr(1, text.find('"', 1) - 1);
    } else {
      file = text.substr(0, text.find(' '));
    }
    bool found = gw::RegularFileExists(file);
    if (!found) {
      std::string last = file.substr(file.find_last_of("/\\") + 1);
      if (last.find('.') == std::string::npos) {
        file += ".EXE";
        found = gw::RegularFileExists(file);
      }
    }
    if (!found) {
      program_.Box("Cannot locate program file:  " + file +
                       "\r\n\r\nPlease specify an http://url, or a valid executable file name.",
                   Icon::kError);
      return;
    }
  }
  std::string prefix = self["prefix"].text.empty() ? "*" : self["prefix"].text;
  const std::string numbers = self["numbers"].text;
  auto& l = self["commands"];
  if (editing_ == Control::npos) {
    for (size_t i = 0; i < l.items.size(); ++i) {
      auto parts = SplitTabs(l.items[i]);
      std::string their_numbers = parts.size() > 3 ? parts[3] : std::string();
      if (!platform::EqualsNoCase(parts[0], prefix) || !platform::EqualsNoCase(their_numbers, numbers)) {
        continue;
      }
      if (program_.Box("Replace existing command definition?", Icon::kWarning,
                       Buttons::kYesNoCancel) != Answer::kYes) {
        return;
      }
      l.RemoveItem(i);
      break;
    }
  } else {
    Answer a = program_.Box("Replace existing command definition?", Icon::kWarning,
                            Buttons::kYesNoCancel);
    if (a == Answer::kCancel) return;
    if (a == Answer::kYes && editing_ < l.items.size()) l.RemoveItem(editing_);
    editing_ = Control::npos;
  }
  std::string entry = prefix + "\t" + command + "\t" + (response ? "Yes" : "No");
  if (!numbers.empty()) entry += "\t" + numbers;
  l.SelectOnly(l.AddItem(entry));
  ClearFields();
  Changed();
}

bool TwoWayPage::Save() {
  auto& self = *this;
  const bool sms = self["receive_sms"].checked;
  bool ok = program_.PutYesNo("ReceiveSMS", sms) &&
            program_.PutYesNo("ReceiveMMS", sms && self["receive_mms"].checked);
  const std::string& dir = self["mms_dir"].text;
  ok = ok && program_.PutOrDelete("MMSDir", platform::EqualsNoCase(dir, MmsInDir()) ? "" : dir);
  const auto& items = self["commands"].items;
  bool touched_previous = true;
  for (unsigned n = 1; ok && (n <= kCommandKeysRead || touched_previous || n - 1 < items.size()); ++n) {
    if (n - 1 < items.size()) {
      ok = program_.Put(CommandKey(n), items[n - 1]);
      touched_previous = true;
    } else if (program_.Get(CommandKey(n), "\x01", kValueSize) != "\x01") {
      ok = program_.Delete(CommandKey(n));
      touched_previous = true;
    } else {
      touched_previous = false;
    }
  }
  std::string charset = self["charset"].SelectedText();
  if (charset == kDefaultCharset) charset.clear();
  return ok && program_.PutOrDelete("ReceiveSMSCharset", charset);
}

}  // namespace gorvan
