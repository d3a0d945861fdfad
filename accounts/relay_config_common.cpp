#include "accounts/relay_config_common.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "accounts/relay_service.h"
#include "core/ssl_library.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw::accounts {

std::string RelayConfigContext::Directory() const {
  size_t slash = ini_path.rfind('/');
  return slash == std::string::npos ? std::string() : ini_path.substr(0, slash + 1);
}

std::string RelayConfigContext::GetIn(std::string_view section, std::string_view key,
                                      std::string_view def) const {
  return platform::GetProfileString(ini_path, section, key, def);
}

long RelayConfigContext::GetInt(std::string_view key, long def) const {
  return platform::GetProfileInt(ini_path, kRelaySection, key, def);
}

std::shared_ptr<RelayConfigContext> DefaultRelayConfigContext() {
  auto c = std::make_shared<RelayConfigContext>();
  c->ini_path = platform::ProgramPath("PLENKO.INI");
  c->gateway_ini_path = platform::ProgramPath("GORVAN.INI");
  const SslLibrary& ssl = LoadSslLibrary();
  c->server_cert_present = ssl.available && ssl.sslServerCertExists && ssl.sslServerCertExists();
  c->service.is_active = [] { return ::IsPlenkoServiceActive() == 1; };
  c->service.install = [] { ::InstallPlenkoService(); };
  c->service.stop = [] { ::StopPlenkoService(); };
  c->service.remove = [] { ::RemovePlenkoService(); };
  c->service.restart = [] { ::RestartPlenkoService(); };
  c->resolve = [](std::string_view name) { return platform::ResolveIPv4(name); };
  c->host_name = [] { return platform::MachineHostName(); };
  c->mail_accounts = [] {
    std::vector<std::string> names;
    void* handle = nullptr;
    if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return names;
    const int count = SMSGetRecordCount(handle);
    for (int i = 0; i < count; ++i) {
      SmsAccountRecord r{};
      if (SMSGetUserRecord(handle, i, &r) && r.EnableSmtpLogin) {
        names.emplace_back(r.name, strnlen(r.name, sizeof r.name));
      }
    }
    SMSCloseUserFile(handle);
    return names;
  };
  c->status_area = []() -> std::optional<std::vector<uint8_t>> {
    auto area = OpenRelayStatusArea();
    if (!area) return std::nullopt;
    return std::vector<uint8_t>(area->data(), area->data() + std::min<size_t>(area->size(), 8));
  };
  return c;
}

RelayPage::RelayPage(platform::ui::PropertySheet& sheet,
                     std::shared_ptr<RelayConfigContext> context, std::string title)
    : Page(sheet, std::move(title)), context_(std::move(context)) {}

void RelayPage::Changed() {
  if (initialising_) return;
  changed_ = true;
  MarkChanged();
}

Answer RelayPage::Box(std::string text, Icon icon, Buttons buttons) const {
  return RelayBox(host(), std::move(text), icon, buttons);
}

void RelayPage::SetListRows(const char* list_name, std::vector<std::string> rows) {
  auto& list = (*this)[list_name];
  std::vector<size_t> keep;
  for (size_t i : list.selected) {
    if (i < rows.size()) keep.push_back(i);
  }
  list.items = std::move(rows);
  list.selected = std::move(keep);
}

bool RelayPage::DeleteSelectedRows(const char* list_name, std::string_view one,
                                   std::string_view many,
                                   const std::function<void(size_t row)>& remove) {
  auto& list = (*this)[list_name];
  const size_t n = list.selected.size();
  if (n == 0) return false;
  const std::string question = n == 1 ? "Delete " + std::string(one) + "?"
                                      : "Delete " + std::to_string(n) + " " + std::string(many) + "?";
  if (Box(question, Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) return false;
  const std::vector<size_t> rows = list.selected;
  for (size_t k = rows.size(); k-- > 0;) remove(rows[k]);
  list.selected.clear();
  return true;
}

Answer RelayBox(platform::ui::Host& host, std::string text, Icon icon, Buttons buttons) {
  platform::ui::MessageBoxSpec msg_box;
  msg_box.text = std::move(text);
  msg_box.caption = kRelayConfigCaption;
  msg_box.icon = icon;
  msg_box.buttons = buttons;
  return host.MessageBox(msg_box);
}

bool WriteSettings(platform::ui::Host& host, const RelayConfigContext& context,
                   const std::vector<SettingWrite>& writes) {
  for (const auto& w : writes) {
    if (w.value && w.value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      RelayBox(host,
               "The setting " + w.key + " cannot be saved: its value must not contain line breaks.",
               Icon::kError);
      return false;
    }
  }
  for (const auto& w : writes) {
    const std::string& path = w.file.empty() ? context.ini_path : w.file;
    std::optional<std::string_view> value;
    if (w.value) value = *w.value;
    if (!platform::WriteProfileString(path, w.section, w.key, value)) {
      RelayBox(host, "The setting " + w.key + " could not be written to " + path + ".",
               Icon::kError);
      return false;
    }
  }
  return true;
}

bool IsTrueRelaySetting(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == 'Y' || text[0] == 'y' || text[0] == '1') return true;
  return platform::EqualsNoCase(text, "TRUE");
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool RefuseLineBreak(platform::ui::Form& form, std::string_view id) {
  if (!HasLineBreak(form[id].text)) return false;
  form.Focus(id);
  RelayBox(form.host(),
           "The setting " + form.FieldName(id) +
               " cannot be saved: its value must not contain line breaks.",
           Icon::kError);
  return true;
}

bool RefuseRelayField(platform::ui::Form& form, std::string_view id, std::string_view problem) {
  return platform::ui::RefuseField(form, id, problem, kRelayConfigCaption);
}

bool ReadRelayNumber(platform::ui::Form& form, std::string_view id,
                     const platform::ui::NumberRule& rule, std::optional<long>* value) {
  return platform::ui::ReadNumberField(form, id, rule, kRelayConfigCaption, value);
}

int RelayConfigPageCount(const RelayConfigContext& context) {
  return IsTrueRelaySetting(context.Get("EnableVASP", "Yes")) ? 4 : 2;
}

}  // namespace gw::accounts
