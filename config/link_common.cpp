#include "config/link_common.h"

#include "core/link_section_name.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/sulmo/sulmo_api.h"

namespace gorvan {

namespace {

constexpr size_t kRouteListMax = 5000;

std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) out += gw::CharToUpper(c);
  return out;
}

}  // namespace

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

LinkSection::LinkSection(const std::string& ini, const std::string& link) {
  for (auto& [k, v] : platform::GetProfileSection(ini, gw::LinkNameToSectionName(link))) {
    std::string value = v;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values_.emplace(Upper(k), value);
  }
}

std::string LinkSection::Get(std::string_view key) const {
  auto it = values_.find(Upper(key));
  return it == values_.end() ? std::string() : it->second;
}

void AppendIfChanged(std::string& out, const LinkSection& section, std::string_view key,
                     std::string_view value, std::string_view absent) {
  std::string stored = section.Get(key);
  if (stored.empty() && !absent.empty()) stored = absent;
  if (platform::EqualsNoCase(stored, value)) return;
  out += '\t';
  out += key;
  out += '=';
  out += value;
}

void AppendRoutes(std::string& out, const LinkSection& section, const std::vector<std::string>& routes) {
  for (size_t n = 1; n <= kLinkRoutesMax; ++n) {
    const std::string key = "Route" + std::to_string(n);
    AppendIfChanged(out, section, key, n <= routes.size() ? routes[n - 1] : std::string());
  }
}

std::string UniqueLinkName(std::string_view prefix, std::string& host, unsigned port,
                           const std::string& opened_name, const std::vector<std::string>& entries) {
  auto name_of = [&] { return std::string(prefix) + host + ":" + std::to_string(port); };
  std::string name = name_of();
  if (platform::EqualsNoCase(name, opened_name)) return name;
  auto clashes = [&] {
    for (const auto& e : entries) {
      if (platform::EqualsNoCase(std::string_view(e).substr(0, e.find('\t')), name)) return true;
    }
    return false;
  };
  for (unsigned counter = 2; clashes(); ++counter) {
    host = host.substr(0, host.find('#')) + "#" + std::to_string(counter);
    name = name_of();
  }
  return name;
}

void AddRouteControls(platform::ui::Form& form) {
  form.Add(ControlKind::kCheck, "any_traffic", "Support any outbound message traffic").checked = true;
  form.Add(ControlKind::kText, "route_text", "Preferred SMSC Connection for:");
  form.Add(ControlKind::kButton, "route_add", "&Add");
  form.Add(ControlKind::kList, "routes").columns = {""};
  form.Add(ControlKind::kButton, "route_remove", "&Remove").acts_on = "routes";
  form.Group("routes.group", {"any_traffic", "route_text", "route_add", "routes", "route_remove"},
             "Outbound Message Routing");
}

void RouteButton(platform::ui::Form& form, const ConfigProgram& program, const std::string& id) {
  auto& routes = form["routes"];
  if (id == "route_add") {
    const std::string text = form["route_text"].text;
    if (text.empty()) return;
    // A route goes into the pending-change list as it is typed.
    if (!FieldsClean(form, program)) return;
    if (routes.items.size() >= kRouteListMax) {
      program.Box("Maximum entries in list", platform::ui::Icon::kError);
      return;
    }
    size_t at = routes.FindItem(text);
    if (at == Control::npos) {
      routes.items.push_back(text);
      at = routes.items.size() - 1;
    }
    routes.SelectOnly(at);
    form["route_text"].text.clear();
  } else if (id == "route_remove") {
    size_t i = routes.Selection();
    if (i == Control::npos) return;
    routes.RemoveItem(i);
    routes.SelectOnly(i > 0 ? i - 1 : 0);
  }
}

void LoadRoutes(platform::ui::Form& form, const std::function<std::string(const std::string&)>& value) {
  form["any_traffic"].checked = !IsTrueSettingConfig(value("RoutePrefOnly"));
  for (size_t n = 1; n <= kLinkRoutesMax; ++n) {
    std::string route = value("Route" + std::to_string(n));
    if (route.empty()) break;
    form["routes"].items.push_back(route);
  }
}

bool TakeTestPrefix(std::string& entry) {
  if (!StartsNoCase(entry, "TEST:")) return false;
  entry.erase(0, 5);
  return true;
}

std::optional<std::vector<std::string>> GatewayUserNames() {
  void* handle = nullptr;
  if (!SMSOpenUserFile(&handle, SMS_USER_FILE_READ)) return std::nullopt;
  std::vector<std::string> names;
  SmsAccountRecord r;
  for (int i = 0; SMSGetUserRecord(handle, i, &r); ++i) names.push_back(r.name);
  SMSCloseUserFile(handle);
  return names;
}

void FillRouteLocal(platform::ui::Form& form) {
  auto& accounts = form["route_local"];
  accounts.items = {kDisabled};
  if (auto names = GatewayUserNames()) {
    accounts.items.insert(accounts.items.end(), names->begin(), names->end());
  }
  accounts.SelectOnly(0);
}

void AppendRouteSettings(std::string& out, const LinkSection& section, const platform::ui::Form& form) {
  AppendIfChanged(out, section, "RoutePrefOnly", form["any_traffic"].checked ? "" : "Yes");
  AppendRoutes(out, section, form["routes"].items);
}

bool CheckLinkAddress(platform::ui::Form& form, const ConfigProgram& program, std::string& host,
                      unsigned& port) {
  if (!FieldsClean(form, program)) return false;
  host = form["host"].text;
  if (host.empty()) return program.Refuse(form, "host", "Field is required");
  bool refused = false;
  port = ReadPortField(form, program, "port", true, &refused);
  return !refused;
}

bool FieldsClean(platform::ui::Form& form, const ConfigProgram& program) {
  for (const auto& c : form.controls()) {
    if (c->kind != ControlKind::kText && c->kind != ControlKind::kPassword) continue;
    if (c->text.find_first_of(std::string_view("\t\r\n\0", 4)) != std::string::npos) {
      return program.Refuse(form, c->id, "must not contain tabs or line breaks.");
    }
  }
  return true;
}

unsigned ReadPortField(platform::ui::Form& form, const ConfigProgram& program, std::string_view id,
                       bool required, bool* refused) {
  platform::ui::NumberRule rule = platform::ui::kPortRule;
  rule.required = required;
  std::optional<long> port;
  *refused = !program.ReadNumber(form, id, rule, &port);
  return port ? static_cast<unsigned>(*port) : 0;
}

}  // namespace gorvan
