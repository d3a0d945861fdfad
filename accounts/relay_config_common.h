// What the relay's configuration pages share: the context they work in (the
// relay's settings file, the relay service, the SSL and name-lookup
// services), the page protocol (per-page changed flag answered to the
// sibling query, message boxes captioned "Tirzel PLENKO") and settings
// writes that are checked whole before the first one is made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_record.h"
#include "platform/ui/ui_model.h"

namespace gw::accounts {

// The UI names every relay configuration page and dialog uses.
using platform::ui::Answer;
using platform::ui::Buttons;
using platform::ui::Control;
using platform::ui::ControlKind;
using platform::ui::Event;
using platform::ui::Icon;
using platform::ui::ParseNumberField;

inline constexpr const char* kRelayConfigCaption = "Tirzel PLENKO";
inline constexpr const char* kRelaySection = "PLENKO";
// The sibling query by which pages report unsaved changes.
inline constexpr int kRelayQueryChanged = 2038;

// The relay service as the pages control it; members may be empty.
struct RelayServiceCalls {
  std::function<bool()> is_active;
  std::function<void()> install;  // reconfigures or creates, and starts
  std::function<void()> stop;
  std::function<void()> remove;
  // Stops the relay and starts it again the way it ran: the service, or a
  // relay started by hand as such (detached).
  std::function<void()> restart;
};

struct RelayConfigContext {
  std::string ini_path;          // PLENKO.INI
  std::string gateway_ini_path;  // GORVAN.INI beside it
  // The HTTPS port is offered when the SSL library loads and a server
  // certificate exists.
  bool server_cert_present = false;
  RelayServiceCalls service;
  // Addresses of a host name (the host's own, for the address list).
  std::function<std::vector<uint32_t>(std::string_view)> resolve;
  // This host's name; empty when unknown.
  std::function<std::string()> host_name;
  // The gateway accounts that may log in by mail (SMTP and POP3).
  std::function<std::vector<std::string>()> mail_accounts;
  // The first bytes of the running relay's status area; nullopt when the
  // relay is not running.
  std::function<std::optional<std::vector<uint8_t>>()> status_area;

  // The directory of the settings file, with a trailing '/'.
  std::string Directory() const;
  std::string GetIn(std::string_view section, std::string_view key,
                    std::string_view def = {}) const;
  std::string Get(std::string_view key, std::string_view def = {}) const {
    return GetIn(kRelaySection, key, def);
  }
  // The decimal number at the start of the value; def when missing or empty.
  long GetInt(std::string_view key, long def) const;
};

// The context of the running host program: PLENKO.INI and GORVAN.INI in the
// program directory, the relay service of this library, the SSL library and
// the system's resolver and status area.
std::shared_ptr<RelayConfigContext> DefaultRelayConfigContext();

// One key to write (value nullopt: delete the key); file empty: PLENKO.INI.
struct SettingWrite {
  std::string section;
  std::string key;
  std::optional<std::string> value;
  std::string file;
};

class RelayPage : public platform::ui::Page {
 public:
  RelayPage(platform::ui::PropertySheet& sheet, std::shared_ptr<RelayConfigContext> context,
            std::string title);
  int OnQuerySiblings(int param) override { return param == kRelayQueryChanged && changed_; }
  bool changed() const { return changed_; }

 protected:
  // A user change after the page was filled.
  void Changed();
  void ClearChanged() { changed_ = false; }
  platform::ui::Answer Box(std::string text, platform::ui::Icon icon,
                           platform::ui::Buttons buttons = platform::ui::Buttons::kOk) const;
  // Asks "Delete <one>?" for one selected row of the named list, "Delete <n>
  // <many>?" for more; on Yes calls remove for each selected row from the
  // last one up, so that positions above stay valid while records go, and
  // clears the selection. False when nothing was selected or the user said no.
  // Shows rows in the named list, keeping the selected positions that still
  // exist.
  void SetListRows(const char* list_name, std::vector<std::string> rows);
  bool DeleteSelectedRows(const char* list_name, std::string_view one, std::string_view many,
                          const std::function<void(size_t row)>& remove);
  std::shared_ptr<RelayConfigContext> context_;
  bool initialising_ = false;

 private:
  bool changed_ = false;
};

// A message box captioned "Tirzel PLENKO".
platform::ui::Answer RelayBox(platform::ui::Host& host, std::string text, platform::ui::Icon icon,
                              platform::ui::Buttons buttons = platform::ui::Buttons::kOk);

// Writes every entry in order after checking all of them: a value with CR,
// LF or NUL refuses the whole set with an error box naming the setting, and
// nothing is written. A write the file refuses is reported the same way.
bool WriteSettings(platform::ui::Host& host, const RelayConfigContext& context,
                   const std::vector<SettingWrite>& writes);

// Number of relay pages (4 when [PLENKO] EnableVASP, default "Yes", is
// true, else 2), and appending them to a sheet.
int RelayConfigPageCount(const RelayConfigContext& context);
void AddRelayConfigPages(platform::ui::PropertySheet& sheet,
                         std::shared_ptr<RelayConfigContext> context);

// 1 when text begins with 'Y', 'y' or '1' or equals "TRUE" (any case).
bool IsTrueRelaySetting(std::string_view text);
// True when the text holds a CR, LF or NUL.
bool HasLineBreak(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Refuses a field holding a line break: the focus goes to it, an error box
// names it (its label without the colon), and true.
bool RefuseLineBreak(platform::ui::Form& form, std::string_view id);
// Refuses what a field holds: the focus goes to it and an error box
// captioned "Tirzel PLENKO" names it ("<field>: <problem>"). Always false.
bool RefuseRelayField(platform::ui::Form& form, std::string_view id, std::string_view problem);
// A message limit (a day, a month) of a user or a VASP account, or a default
// of them: what the account holds (0 to kMessageLimitMax, which is no limit).
inline constexpr platform::ui::NumberRule kMessageLimitRule{0, kMessageLimitMax};
// Reads the whole number typed into a field (empty: nullopt), refusing one
// out of the rule's range; false after a refusal.
bool ReadRelayNumber(platform::ui::Form& form, std::string_view id,
                     const platform::ui::NumberRule& rule, std::optional<long>* value);

}  // namespace gw::accounts

extern "C" {
__attribute__((visibility("default"))) int PlenkoConfigGetNumberOfPropertySheetPages(void);
// sheet is a platform::ui::PropertySheet; the second argument is unused.
__attribute__((visibility("default"))) void PlenkoConfigAddPropertySheetPages(void* sheet,
                                                                              void* unused);
}
