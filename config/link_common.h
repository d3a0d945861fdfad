// What the link dialogs share: a link section read once, the pending-change
// list of the settings that differ from it, names made unique among the SMSC
// page's entries, and the preferred-routes list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_shared.h"

namespace gorvan {

inline constexpr size_t kLinkEntryMax = 32768;
// A keep-alive interval in seconds: 0 (none) to a day.
inline constexpr platform::ui::NumberRule kKeepAliveRule{0, 86400};
inline constexpr size_t kLinkRoutesMax = 10000;
// The first entry of the "route_local" list: no local user gets the messages.
inline constexpr const char* kDisabled = "(disabled)";

bool StartsNoCase(std::string_view text, std::string_view prefix);

// A link's section, keys folded to upper case, the first of two kept.
class LinkSection {
 public:
  LinkSection() = default;
  LinkSection(const std::string& ini, const std::string& link);
  std::string Get(std::string_view key) const;

 private:
  std::map<std::string, std::string> values_;
};

// Appends TAB key=value when value differs, without regard to case, from
// the stored one (absent: the stored value when the key is missing).
void AppendIfChanged(std::string& out, const LinkSection& section, std::string_view key,
                     std::string_view value, std::string_view absent = {});
// Route1 ... Route10000 against the list.
void AppendRoutes(std::string& out, const LinkSection& section, const std::vector<std::string>& routes);

// "<prefix><host>:<port>"; when it is not the name the dialog was opened
// with and another entry has it, "#2", "#3", ... goes after the host (host
// is changed with it).
std::string UniqueLinkName(std::string_view prefix, std::string& host, unsigned port,
                           const std::string& opened_name, const std::vector<std::string>& entries);

// Takes a leading "TEST:" (any case) off a dialog's entry, by which the SMSC
// page asks for a connection test; true when it was there.
bool TakeTestPrefix(std::string& entry);

// The gateway's user accounts by name, in file order; nullopt when the user
// file does not open.
std::optional<std::vector<std::string>> GatewayUserNames();
// "route_local": kDisabled and then the user accounts, kDisabled selected.
void FillRouteLocal(platform::ui::Form& form);

// The controls of the preferred routes: "any_traffic", "route_text",
// "route_add", "routes", "route_remove".
void AddRouteControls(platform::ui::Form& form);
// Handles a click on route_add or route_remove.
void RouteButton(platform::ui::Form& form, const ConfigProgram& program, const std::string& id);
// Appends RoutePrefOnly and Route1, Route2, ... from the route controls.
void AppendRouteSettings(std::string& out, const LinkSection& section, const platform::ui::Form& form);
// Reads RoutePrefOnly and Route1, Route2, ... through value.
void LoadRoutes(platform::ui::Form& form, const std::function<std::string(const std::string&)>& value);

// False, after a message naming the field (which takes the focus), when a
// text field holds a TAB, CR, LF or NUL: those would break the
// pending-change list apart into other keys.
bool FieldsClean(platform::ui::Form& form, const ConfigProgram& program);

// The start of a link dialog's OK: text fields clean (FieldsClean), the
// "host" field given ("Field is required") and the "port" field a valid
// port (ReadPortField). Fills host and port; false after the message.
bool CheckLinkAddress(platform::ui::Form& form, const ConfigProgram& program, std::string& host,
                      unsigned& port);

// The port typed into the field id of a link dialog: "Field is required"
// (when required) or "Invalid Port Number" name the field and put the focus
// on it. 0 when the field is empty and not required, and after a refusal
// (*refused set).
unsigned ReadPortField(platform::ui::Form& form, const ConfigProgram& program, std::string_view id,
                       bool required, bool* refused);

}  // namespace gorvan
