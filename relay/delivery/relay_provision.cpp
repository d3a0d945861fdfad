#include "relay/delivery/relay_provision.h"

#include <cstdint>
#include <optional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_server.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "relay/delivery/relay_admin_pages.h"
#include "web/relay_users.h"

namespace gw {
namespace {

constexpr const char* kAnswerHead =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

std::string Answer(std::string_view error) {
  if (error.empty()) return std::string(kAnswerHead) + "OK\r\n";
  // The reason may quote what the caller sent: it stays on its one line.
  std::string line(error);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return std::string(kAnswerHead) + "ERROR\r\n" + line + "\r\n";
}

struct Provision {
  std::string action;
  RelayUser user;
  // "" or the reason that refuses a limit: one that is no whole number in
  // range is never stored as another limit (0 would mean the defaults).
  std::string invalid_limits;
};

Provision ReadParameters(const WebRequest& request) {
  auto text = [&](std::string_view name) {
    return ExactParameter(request, name, kProvisionValueMax, true).value_or(std::string());
  };
  Provision p;
  p.action = text("AdminAction");
  p.user.phone_number = text("PhoneNumber");
  p.user.alias = text("Name");
  p.user.password = text("Password");
  p.user.full_name = text("FullName");
  auto count = [&](std::string_view name) {
    return ExactParameter(request, name, kCountFormMax, true).value_or(std::string());
  };
  p.invalid_limits = CheckMessageLimit(kMessagesPerDayName, count("MaxMsgsPerDay"), p.user.messages_per_day);
  if (p.invalid_limits.empty()) {
    p.invalid_limits = CheckMessageLimit(kMessagesPerMonthName, count("MaxMsgsPerMonth"), p.user.messages_per_month);
  }
  return p;
}

std::string Modify(const RelayUser& user) {
  const accounts::RelayUserChange change;
  if (std::string taken = CheckProvisionedAlias(user.alias, user.phone_number); !taken.empty()) {
    return taken;
  }
  if (std::string invalid = CheckRelayUser(user); !invalid.empty()) return invalid;
  const std::optional<RelayUser> old = FindRelayUser(user.phone_number);
  if (old && !old->alias.empty() && !platform::EqualsNoCase(old->alias, user.alias)) {
    PlenkoDeleteAlias(old->alias.c_str());
  }
  return StoreRelayUser(user) ? "" : "Error modifying user";
}

}  // namespace

std::string ProvisionRelayUser(std::string_view request, const AdminSettings& settings) {
  const WebRequest web_request{std::string(request)};
  const Provision p = ReadParameters(web_request);
  const std::string& phone = p.user.phone_number;
  std::string error;
  if (platform::EqualsNoCase(p.action, "Add")) {
    error = p.invalid_limits.empty() ? AddProvisionedRelayUser(p.user) : p.invalid_limits;
  } else if (platform::EqualsNoCase(p.action, "Modify")) {
    if (phone.empty()) {
      error = "No PhoneNumber specified";
    } else if (!PassesExtraPassword(web_request, settings.modify_password)) {
      return AdminAuthRequired(kRelayAdminModifyRealm);
    } else if (!p.invalid_limits.empty()) {
      error = p.invalid_limits;
    } else {
      error = Modify(p.user);
    }
  } else if (platform::EqualsNoCase(p.action, "Delete")) {
    if (!PassesExtraPassword(web_request, settings.delete_password)) {
      return AdminAuthRequired(kRelayAdminDeleteRealm);
    }
    error = DeleteProvisionedRelayUser(phone);
  } else {
    error = "Unsupported request";
  }
  return Answer(error);
}

void ProcessRelayProvisionRequest(Connection& connection, std::string_view request,
                                  const std::string& peer, PutOffAnswer& put_off) {
  const AdminSettings settings = ReadRelayAdminSettings();
  if (std::optional<PutOffAnswer> refused = CheckRelayAdminAccess(request, peer, settings)) {
    AnswerOrPutOff(connection, std::move(*refused), put_off);
    return;
  }
  SendData(connection, ProvisionRelayUser(request, settings));
}

}  // namespace gw
