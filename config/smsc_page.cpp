#include "config/smsc_page.h"

#include "core/gateway_service.h"
#include "core/gateway_settings.h"
#include "core/link_section_name.h"
#include "core/quota.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace gorvan {

namespace {

constexpr size_t kEntryMax = 32768;
constexpr unsigned kModemKeysRead = 201;

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string ModemKey(unsigned n) { return "Modem" + std::to_string(n); }

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('\t')); }

}  // namespace

LinkType LinkTypeOf(std::string_view entry) {
  if (StartsNoCase(entry, "SMPP - ")) return LinkType::kSmpp;
  if (StartsNoCase(entry, "HTTP - ")) return LinkType::kHttp;
  if (StartsNoCase(entry, "UCP - ")) return LinkType::kUcp;
  if (StartsNoCase(entry, "CIMD - ")) return LinkType::kCimd;
  return LinkType::kModem;
}

SmscPage::SmscPage(platform::ui::PropertySheet& sheet, ConfigProgram& program, LinkDialogs dialogs)
    : ConfigPage(sheet, program, program.smpp_bound ? "SMSC" : "Modems"), dialogs_(std::move(dialogs)) {
  Add(ControlKind::kLabel, "list.label", "SMSC Connections:");
  // One column, the link name: an entry's pending changes (passwords among
  // them) sit behind its tab and are never shown.
  Add(ControlKind::kList, "list").columns = {""};
  Add(ControlKind::kLabel, "none",
      "No SMSC connections are currently defined.  Please select the button below to define an "
      "SMS-compatible modem or direct SMSC connection.");
  Add(ControlKind::kButton, "properties", "&Properties");
  Add(ControlKind::kButton, "test", "&Test");
  Add(ControlKind::kButton, "remove", "&Remove");
  Add(ControlKind::kButton, "add", "&Add");
  Add(ControlKind::kButton, "stats", "&Stats");
  // What acts on a link waits for one to be selected.
  for (const char* id : {"properties", "test", "remove", "stats"}) (*this)[id].acts_on = "list";
}

void SmscPage::OnCreate() {
  auto& l = (*this)["list"];
  for (unsigned n = 1;; ++n) {
    std::string v = program_.Get(ModemKey(n), {}, kEntryMax);
    if (v.empty()) {
      if (n >= kModemKeysRead) break;
      continue;
    }
    l.items.push_back(std::move(v));
  }
  l.SelectOnly(0);
  UpdateVisibility();
}

void SmscPage::UpdateVisibility() {
  bool any = !(*this)["list"].items.empty();
  Show({"list.label", "list", "remove", "test", "properties", "stats"}, any);
  Show({"none"}, !any);
}

bool SmscPage::RequireSelection() {
  if ((*this)["list"].Selection() != platform::ui::Control::npos) return true;
  program_.Box("No connection selected", Icon::kError);
  return false;
}

void SmscPage::OnEvent(const std::string& id, Event event) {
  if (event == Event::kDoubleClicked && id == "list") return Properties();
  if (event != Event::kClicked) return;
  if (id == "add") AddLink();
  if (id == "properties") Properties();
  if (id == "test") Test();
  if (id == "remove") RemoveLink();
  if (id == "stats") Stats();
}

namespace {

class SmscTypeDialog : public platform::ui::Dialog {
 public:
  SmscTypeDialog(platform::ui::Host& host, bool ucp, bool cimd) : Dialog(host, "SMSC Connection Type") {
    auto& l = Add(ControlKind::kList, "type");
    l.style = platform::ui::ListStyle::kRadio;
    // In the order of the result codes; the hidden ones stay out.
    entries_ = {{"GSM Phone or Modem", LinkType::kModem},
                {"SMPP over TCP/IP", LinkType::kSmpp},
                {"HTTP over TCP/IP", LinkType::kHttp}};
    if (ucp) entries_.push_back({"UCP/EMI over TCP/IP", LinkType::kUcp});
    if (cimd) entries_.push_back({"CIMD2 over TCP/IP", LinkType::kCimd});
    for (auto& e : entries_) l.items.push_back(e.first);
    l.SelectOnly(0);
    Add(ControlKind::kButton, "ok", "OK").is_default = true;
    Add(ControlKind::kButton, "cancel", "Cancel");
  }
  std::optional<LinkType> chosen() const {
    size_t i = (*this)["type"].Selection();
    if (result() == 0 || i >= entries_.size()) return std::nullopt;
    return entries_[i].second;
  }

 private:
  std::vector<std::pair<std::string, LinkType>> entries_;
};

}  // namespace

std::optional<LinkType> SmscPage::SelectSmscType() {
  if (!program_.smpp_bound) return LinkType::kModem;
  SmscTypeDialog d(host(), program_.ucp_bound, program_.cimd_bound);
  host().RunDialog(d);
  return d.chosen();
}

void SmscPage::AddLink() {
  auto type = SelectSmscType();
  if (!type || !dialogs_.run) return;
  auto text = dialogs_.run(*type, std::string(), (*this)["list"].items);
  if (!text || text->empty()) return;
  auto& l = (*this)["list"];
  l.items.push_back(*text);
  l.SelectOnly(l.items.size() - 1);
  UpdateVisibility();
  Changed();
}

void SmscPage::ReplaceIfDifferent(size_t index, const std::optional<std::string>& text) {
  auto& l = (*this)["list"];
  if (!text || text->empty() || index >= l.items.size()) return;
  if (platform::EqualsNoCase(*text, l.items[index])) return;
  l.items[index] = *text;
  l.SelectOnly(index);
  Changed();
}

void SmscPage::Properties() {
  if (!RequireSelection() || !dialogs_.run) return;
  size_t i = (*this)["list"].Selection();
  const std::string entry = (*this)["list"].items[i];
  ReplaceIfDifferent(i, dialogs_.run(LinkTypeOf(entry), entry, (*this)["list"].items));
}

void SmscPage::Test() {
  if (!RequireSelection()) return;
  auto& l = (*this)["list"];
  size_t i = l.Selection();
  const std::string entry = l.items[i];
  LinkType type = LinkTypeOf(entry);
  if (type != LinkType::kModem) {
    if (dialogs_.run) ReplaceIfDifferent(i, dialogs_.run(type, "TEST:" + entry, l.items));
    return;
  }
  if (!dialogs_.test_modem) return;
  const std::string name = NameOf(entry);
  std::string pin;
  FindPendingValue(&entry, "PIN", pin);
  int result = 0;
  if (dialogs_.allocate_modem) {
    bool taken;
    {
      platform::ui::BusyScope busy(host());
      taken = dialogs_.allocate_modem(name);
    }
    if (!taken) {
      program_.Box("Modem is in use by the TirzelSMS service.\r\n\r\nPlease try again later.",
                   Icon::kError);
      return;
    }
    result = dialogs_.test_modem(name, pin);
    if (dialogs_.release_modem) dialogs_.release_modem(name);
  } else if (gw::IsGatewayServiceActive(program_.service) == 1) {
    if (program_.Box("Service must be temporarily stopped to permit the connection to be "
                     "tested.\r\n\r\nContinue?",
                     Icon::kQuestion, Buttons::kYesNo) != Answer::kYes) {
      return;
    }
    {
      platform::ui::BusyScope busy(host());
      gw::StopGatewayService(program_.ServiceWithBoxes());
    }
    result = dialogs_.test_modem(name, pin);
    platform::ui::BusyScope busy(host());
    gw::StartGatewayService(program_.ServiceWithBoxes());
  } else {
    result = dialogs_.test_modem(name, pin);
  }
  if (result == 0 &&
      program_.Box("Modem is not functioning properly.  It will be removed from the selected list.",
                   Icon::kError, Buttons::kOkCancel) == Answer::kOk) {
    // Written with the next apply; the changed flag is left alone.
    size_t at = l.FindItem(entry);
    if (at != platform::ui::Control::npos) l.RemoveItem(at);
    UpdateVisibility();
  }
}

void SmscPage::RemoveLink() {
  if (!RequireSelection()) return;
  auto& l = (*this)["list"];
  size_t i = l.Selection();
  if (program_.Box("Remove connection from the selected list?", Icon::kQuestion,
                   Buttons::kYesNoCancel, Answer::kOk, l.items[i]) != Answer::kYes) {
    return;
  }
  l.RemoveItem(i);
  if (!l.items.empty()) l.SelectOnly(i < l.items.size() ? i : l.items.size() - 1);
  UpdateVisibility();
  Changed();
}

void SmscPage::Stats() {
  if (!RequireSelection()) return;
  const std::string name = NameOf((*this)["list"].SelectedText());
  const std::string current = gw::GetConnectionCounterPath(name);
  // The path ends in "-<year>.CTR".
  const std::string stem = current.substr(0, current.rfind('-') + 1);
  auto lines = DayCounterStatistics(
      [&](int year) { return stem + std::to_string(year) + ".CTR"; }, platform::LocalNow().year);
  ShowStatisticsDialog(host(), std::move(lines));
}

bool SmscPage::Save() {
  auto& l = (*this)["list"];
  bool ok = true;
  bool found_previous = true;
  for (unsigned n = 1; n <= kModemKeysRead || found_previous || n - 1 < l.items.size(); ++n) {
    const size_t index = n - 1;
    if (index < l.items.size() && !l.items[index].empty()) {
      const std::string& entry = l.items[index];
      const std::string name = NameOf(entry);
      const std::string section = gw::LinkNameToSectionName(name);
      size_t tab = entry.find('\t');
      while (tab != std::string::npos) {
        size_t next = entry.find('\t', tab + 1);
        std::string item = entry.substr(tab + 1, next == std::string::npos ? std::string::npos
                                                                           : next - tab - 1);
        size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
          std::string value = item.substr(eq + 1);
          ok &= program_.Write(section, item.substr(0, eq),
                               value.empty() ? std::nullopt : std::optional<std::string_view>(value));
        }
        tab = next;
      }
      ok &= program_.Put(ModemKey(n), name);
      found_previous = true;
    } else if (!program_.Get(ModemKey(n), {}, kEntryMax).empty()) {
      ok &= program_.Delete(ModemKey(n));
      found_previous = true;
    } else {
      found_previous = false;
    }
  }
  for (auto& entry : l.items) entry = NameOf(entry);
  for (const std::string& section : platform::GetProfileSectionNames(program_.ini_path)) {
    std::string link = gw::SectionNameToLinkName(section);
    std::string_view compare = link;
    if (StartsNoCase(link, "Modem - ")) {
      compare.remove_prefix(8);
    } else if (!StartsNoCase(link, "HTTP - ") && !StartsNoCase(link, "SMPP - ") &&
               !StartsNoCase(link, "UCP - ") && !StartsNoCase(link, "CIMD - ")) {
      continue;
    }
    if (l.FindItem(compare) == platform::ui::Control::npos) {
      platform::DeleteProfileSection(program_.ini_path, section);
    }
  }
  return ok;
}

bool SmscPage::OnKillActive() {
  if (!(*this)["list"].items.empty()) return true;
  return program_.Box("No SMSC connections or modems are defined.  SMS Gateway will be "
                      "inactive.\r\n\r\nContinue?",
                      Icon::kWarning, Buttons::kYesNoCancel) == Answer::kYes;
}

}  // namespace gorvan
