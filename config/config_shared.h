// What every page and dialog of the configuration program shares: the
// program-wide state filled at start-up, the settings file access, the page
// protocol (changed flag, sibling query, apply) and the small text routines.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "core/account_record.h"
#include "core/day_counter_statistics.h"
#include "platform/service/service_control.h"
#include "platform/ui/ui_model.h"

namespace gw {
struct SslLibrary;
}

namespace gorvan {

using platform::ui::ParseNumberField;

inline constexpr const char* kProgramTitle = "Tirzel Messaging Gateway v7.3.2";
// An account's message limit (a day, a month) or a default of them: what
// the account holds (0 to kMessageLimitMax, which is no limit).
inline constexpr platform::ui::NumberRule kMessageLimitRule{0, gw::kMessageLimitMax};
inline constexpr const char* kMainSection = "GORVAN";
// The sibling query by which pages report unsaved changes.
inline constexpr int kQueryChanged = 2038;

// 1 when text begins with 'Y', 'y' or '1' or equals "TRUE" (any case).
int IsTrueSettingConfig(std::string_view text);
// Position of the first match, letters compared upper-cased; npos when absent
// or when the pattern is empty.
size_t FindSubstringNoCase(std::string_view text, std::string_view pattern);
// The value of key in a pending-change list (a link name followed by TAB and
// Key=Value entries); keys compare without regard to case. out is cleared
// first; false without a list or when the key is not there.
bool FindPendingValue(const std::string* list, std::string_view key, std::string& out);
// Validate and normalise a dotted IPv4 address in place ("192.168.001.010 "
// becomes "192.168.1.10", missing parts 0); the pattern form also takes "*"
// for a whole number. False leaves the text as it was.
bool ParseDottedAddress(std::string& text);
bool ParseAddressPattern(std::string& text);

// The relay service's control routines, bound from the relay library for one
// use; members are empty when the library or the entry point is missing.
// start runs a relay that is no service detached, as a person starts it;
// restart starts it again the way it ran.
struct RelayServiceOps {
  std::function<int()> is_active, is_installed, install, remove, stop, start;
  std::function<void()> restart;
};

// Program-wide state, one instance, filled at start-up.
struct ConfigProgram {
  platform::ui::Host* host = nullptr;
  std::string program_dir;  // without a trailing '/'
  std::string ini_path;     // GORVAN.INI
  bool relay_bound = false;
  bool smpp_bound = false;
  bool ucp_bound = false;
  bool cimd_bound = false;
  bool ssl_available = false;
  bool server_cert_present = false;
  const gw::SslLibrary* ssl = nullptr;
  bool old_modem_handler = false;
  bool quiet = false;
  int changed = 0;          // shared by all pages
  int changes_applied = 0;  // set by an apply while changed
  // How the gateway service is reached (tests point it at a fake manager).
  platform::ServiceOptions service;
  // Binds the relay's service routines for one use.
  std::function<RelayServiceOps()> relay_service;
  // Appends the relay's pages, bound from the relay library; empty: none.
  std::function<void(platform::ui::PropertySheet&)> add_relay_pages;
  // Name lookup (tests replace it); empty: the resolver.
  std::function<std::vector<uint32_t>(std::string_view)> resolve;

  std::vector<uint32_t> Resolve(std::string_view host_name) const;
  RelayServiceOps Relay() const { return relay_service ? relay_service() : RelayServiceOps{}; }

  std::string Path(std::string_view name) const;
  // GORVAN.INI. size > 0 cuts the value to size - 1 characters.
  std::string Get(std::string_view section, std::string_view key, std::string_view def = {},
                  size_t size = 0) const;
  std::string Get(std::string_view key, std::string_view def = {}, size_t size = 0) const {
    return Get(kMainSection, key, def, size);
  }
  // Writes key=value (nullopt deletes the key) into file (GORVAN.INI when
  // empty). A value with a line break or NUL, or a file that cannot be
  // written, is refused: an error box says which setting, and false.
  bool Write(std::string_view section, std::string_view key, std::optional<std::string_view> value,
             const std::string& file = {}) const;
  bool Put(std::string_view key, std::string_view value) const {
    return Write(kMainSection, key, value);
  }
  bool Delete(std::string_view key) const { return Write(kMainSection, key, std::nullopt); }
  // The value, or a deletion when it is empty.
  bool PutOrDelete(std::string_view key, std::string_view value) const {
    return Write(kMainSection, key,
                 value.empty() ? std::nullopt : std::optional<std::string_view>(value));
  }
  bool PutYesNo(std::string_view key, bool yes) const { return Put(key, yes ? "Yes" : "No"); }

  // A message box with the program title as caption.
  platform::ui::Answer Box(std::string text, platform::ui::Icon icon,
                           platform::ui::Buttons buttons = platform::ui::Buttons::kOk,
                           platform::ui::Answer default_answer = platform::ui::Answer::kOk,
                           std::string caption = kProgramTitle) const;
  // Refuses what a field of form holds: the focus goes to it and an error
  // box names it ("<field>: <problem>"). Always false.
  bool Refuse(platform::ui::Form& form, std::string_view id, std::string_view problem) const;
  // Reads the whole number typed into a field (empty: nullopt), refusing
  // one out of the rule's range; false after a refusal.
  bool ReadNumber(platform::ui::Form& form, std::string_view id,
                  const platform::ui::NumberRule& rule, std::optional<long>* value) const;
  // The service options with messages shown as boxes.
  platform::ServiceOptions ServiceWithBoxes() const;
};

// A page of the sheet that follows the program's page protocol.
class ConfigPage : public platform::ui::Page {
 public:
  ConfigPage(platform::ui::PropertySheet& sheet, ConfigProgram& program, std::string title,
             bool apply_sets_applied = true);
  int OnQuerySiblings(int param) override;
  bool OnValidate() override;
  bool OnApply() override;

 protected:
  // Checks the page's fields (after FieldsClean), writing nothing; false
  // after a refusal keeps the sheet on the page.
  virtual bool Validate() { return true; }
  // Writes the page's settings once Validate accepted them; false keeps the
  // sheet on the page.
  virtual bool Save() { return true; }
  // A user change: the sheet learns of it and the shared flag is set (not
  // while the page fills its own fields).
  void Changed();
  // Enables a control and its label (the control id followed by ".label").
  void EnableWithLabel(std::string_view id, bool enabled);
  ConfigProgram& program_;
  bool initialising_ = false;

 private:
  bool apply_sets_applied_;
};

// The UI names every page and dialog of the configuration program uses.
using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Control;
using platform::ui::ControlKind;
using platform::ui::Event;
using platform::ui::Icon;

// The day-counter statistics lines live in core (the relay's pages use them
// too).
using gw::DayCounterStatistics;
// The "Statistics" dialog showing those lines with the last one selected.
void ShowStatisticsDialog(platform::ui::Host& host, std::vector<std::string> lines);

}  // namespace gorvan
