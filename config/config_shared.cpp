#include "config/config_shared.h"

#include <array>
#include <cstdint>
#include <fstream>

#include "config/link_common.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"

namespace gorvan {

int IsTrueSettingConfig(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return 1;
  return platform::EqualsNoCase(text, "TRUE") ? 1 : 0;
}

size_t FindSubstringNoCase(std::string_view text, std::string_view pattern) {
  if (pattern.empty() || pattern.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < pattern.size() && gw::CharToUpper(text[i + j]) == gw::CharToUpper(pattern[j])) ++j;
    if (j == pattern.size()) return i;
  }
  return std::string_view::npos;
}

bool FindPendingValue(const std::string* list, std::string_view key, std::string& out) {
  out.clear();
  if (!list) return false;
  std::string wanted(key.substr(0, 498));
  wanted += '=';
  std::string_view rest(*list);
  while (!rest.empty()) {
    size_t tab = rest.find('\t');
    std::string_view entry = rest.substr(0, tab);
    if (entry.size() >= wanted.size() &&
        platform::EqualsNoCase(entry.substr(0, wanted.size()), wanted)) {
      out = entry.substr(wanted.size());
      return true;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return false;
}

namespace {

bool ParseAddress(std::string& text, bool pattern) {
  std::string trimmed = text;
  gw::TrimTrailingWhitespace(trimmed);
  std::string_view s = gw::SkipSpaces(trimmed);
  std::array<int64_t, 4> parts{0, 0, 0, 0};
  size_t part = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (++part == 4) return false;
    } else if (c >= '0' && c <= '9') {
      // Bounded: anything past 255 fails the range test anyway.
      if (parts[part] < 100000 && parts[part] > -100000) parts[part] = parts[part] * 10 + (c - '0');
    } else if (pattern && c == '*') {
      parts[part] = -1;
    } else {
      break;
    }
  }
  if (i != s.size()) return false;
  std::string out;
  for (size_t p = 0; p < 4; ++p) {
    if (pattern && parts[p] == -1) {
      out += '*';
    } else if (parts[p] < 0 || parts[p] > 255) {
      return false;
    } else {
      out += std::to_string(parts[p]);
    }
    if (p < 3) out += '.';
  }
  text = out;
  return true;
}

}  // namespace

bool ParseDottedAddress(std::string& text) { return ParseAddress(text, false); }
bool ParseAddressPattern(std::string& text) { return ParseAddress(text, true); }

std::vector<uint32_t> ConfigProgram::Resolve(std::string_view host_name) const {
  return resolve ? resolve(host_name) : platform::ResolveIPv4(host_name);
}

std::string ConfigProgram::Path(std::string_view name) const {
  return platform::JoinPath(program_dir, name);
}

std::string ConfigProgram::Get(std::string_view section, std::string_view key,
                               std::string_view def, size_t size) const {
  return platform::GetProfileString(ini_path, section, key, def, size);
}

bool ConfigProgram::Write(std::string_view section, std::string_view key,
                          std::optional<std::string_view> value, const std::string& file) const {
  const std::string& path = file.empty() ? ini_path : file;
  if (value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    Box("The setting " + std::string(key) +
            " cannot be saved: its value must not contain line breaks.",
        Icon::kError);
    return false;
  }
  if (!platform::WriteProfileString(path, section, key, value)) {
    Box("The setting " + std::string(key) + " could not be written to " + path + ".",
        Icon::kError);
    return false;
  }
  return true;
}

Answer ConfigProgram::Box(std::string text, Icon icon, Buttons buttons, Answer default_answer,
                          std::string caption) const {
  platform::ui::MessageBoxSpec msg_box;
  msg_box.text = std::move(text);
  msg_box.caption = std::move(caption);
  msg_box.icon = icon;
  msg_box.buttons = buttons;
  msg_box.default_answer = default_answer;
  return host->MessageBox(msg_box);
}

bool ConfigProgram::Refuse(platform::ui::Form& form, std::string_view id,
                           std::string_view problem) const {
  return platform::ui::RefuseField(form, id, problem, kProgramTitle);
}

bool ConfigProgram::ReadNumber(platform::ui::Form& form, std::string_view id,
                               const platform::ui::NumberRule& rule,
                               std::optional<long>* value) const {
  return platform::ui::ReadNumberField(form, id, rule, kProgramTitle, value);
}

platform::ServiceOptions ConfigProgram::ServiceWithBoxes() const {
  platform::ServiceOptions o = service;
  o.caption = kProgramTitle;
  platform::ui::Host* h = host;
  o.messages = [h](std::string_view caption, std::string_view text) {
    platform::ui::MessageBoxSpec msg_box;
    msg_box.text = std::string(text);
    msg_box.caption = std::string(caption);
    h->MessageBox(msg_box);
  };
  return o;
}

ConfigPage::ConfigPage(platform::ui::PropertySheet& sheet, ConfigProgram& program,
                       std::string title, bool apply_sets_applied)
    : Page(sheet, std::move(title)), program_(program), apply_sets_applied_(apply_sets_applied) {}

int ConfigPage::OnQuerySiblings(int param) {
  return param == kQueryChanged ? program_.changed : 0;
}

bool ConfigPage::OnValidate() {
  // A field that cannot be written stops the page before any of its
  // settings is: the file never holds half of a page.
  return FieldsClean(*this, program_) && Validate();
}

bool ConfigPage::OnApply() {
  if (!OnValidate()) return false;
  if (apply_sets_applied_ && program_.changed) program_.changes_applied = 1;
  return Save();
}

void ConfigPage::Changed() {
  if (initialising_) return;
  program_.changed = 1;
  MarkChanged();
}

void ConfigPage::EnableWithLabel(std::string_view id, bool enabled) {
  if (auto* c = Find(id)) c->enabled = enabled;
  if (auto* l = Find(std::string(id) + ".label")) l->enabled = enabled;
}

namespace {

}  // namespace

void ShowStatisticsDialog(platform::ui::Host& host, std::vector<std::string> lines) {
  platform::ui::ShowStatisticsDialog(host, "Statistics", std::move(lines));
}

}  // namespace gorvan
