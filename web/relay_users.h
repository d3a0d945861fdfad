// The MMS relay's users as the administration sites edit them: phone
// subscribers with an alias, a password, a full name and message limits, kept
// in the relay account store of plenkodll. The list, form and delete pages
// with their form handler serve two sites: the gateway's (/ADMIN/USERS,
// templates in WEBADMIN, administrator of [GORVAN]) and the relay's own
// (/ADMIN/USERS on the relay's web port, templates in PLENKOADMIN,
// administrator of [PLENKO]). The store operations below are also what the
// relay's provisioning, sign-up and self-service pages use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/net_connection.h"
#include "web/admin.h"
#include "web/request_params.h"

namespace gw {

// Longest text of a store field (phone number, alias, password).
inline constexpr size_t kRelayUserTextMax = 50;

// A relay user's fields as text and numbers.
struct RelayUser {
  std::string phone_number;
  std::string alias;
  std::string password;
  std::string full_name;
  uint32_t messages_per_day = 0;  // 0 and 0: the relay's defaults
  uint32_t messages_per_month = 0;
};

// ---- The store ----

// The stored user of the phone number (without regard to case).
std::optional<RelayUser> FindRelayUser(std::string_view phone_number);
// The phone number that holds the alias; nullopt when no user holds it.
std::optional<std::string> FindRelayAlias(std::string_view alias);

// "" when every field fits its place in the store and holds no control
// character; otherwise the reason for the page. Nothing is cut silently: a
// cut number would be another user.
std::string CheckRelayUser(const RelayUser& user);

// Writes the user as a record built afresh (every field the user does not
// name, such as the IMSI and the recorded MMS version, is zero) and its
// alias when it has one. False when the record could not be written.
bool StoreRelayUser(const RelayUser& user);
// Writes the user's fields into its stored record, keeping the record's other
// fields (the IMSI and the MMS version the relay recorded), or into a new
// record when there is none; and its alias when it has one. False when the
// record could not be written.
bool UpdateRelayUser(const RelayUser& user);
// Deletes the user, its alias and its directory with everything in it. False
// when the store held no such user or refused the deletion.
bool DeleteRelayUser(std::string_view phone_number);

// The steps that the provisioning interfaces of the gateway and the relay
// share; each returns "" or the error text of the answer.
// A new user: "No PhoneNumber specified", "PhoneNumber <n> already defined",
// "Name <alias> already defined", a refused field, "Error adding user".
std::string AddProvisionedRelayUser(const RelayUser& user);
// "Name <alias> already defined" when another number holds the alias.
std::string CheckProvisionedAlias(std::string_view alias, std::string_view phone_number);
// The user deleted with its alias and directory: "No PhoneNumber specified",
// "User <n> not found", "Error deleting user".
std::string DeleteProvisionedRelayUser(std::string_view phone_number);
// Removes the user's directory with everything in it (nothing is created).
void RemoveRelayUserDirectory(std::string_view phone_number);

// The user's directory below the program directory (PLENKOUSERS/, the first
// six characters of the number padded with 'X', characters seven to nine
// padded with 'X', the whole number), every level created.
std::string GetRelayUserDirectory(std::string_view phone_number);

// ---- The pages ----

// What tells the two administration sites apart.
struct RelayUserSite {
  // Directory of the templates below the program directory.
  std::string directory = kAdminDirectory;
  // The answer when a template is missing.
  std::string not_found = kAdminNotFound;
  // Realms of the 401 answers that refuse a deletion or a change.
  std::string delete_realm = kAdminDeleteRealm;
  std::string modify_realm = kAdminModifyRealm;
  // The administrator settings of the request (the extra passwords).
  AdminSettings settings;
  // The site's debug log.
  std::function<void(std::string_view name, std::string_view text)> log;
};
// The gateway's site with its settings read now.
RelayUserSite GatewayRelayUserSite();

// The list page (USERS.HTM). group: the position of the shown group; without
// one, the group that holds the selected number (else the first).
std::string SendRelayUserList(const RelayUserSite& site, std::optional<size_t> group,
                              std::string_view selected, std::string_view error);

// The delete confirmation (DELUSER.HTM) for the users selected in the request.
std::string SendRelayUserDeletePage(const RelayUserSite& site, const WebRequest& request,
                                    size_t group, std::string_view error);

// What the user form shows.
struct RelayUserForm {
  size_t group = 0;
  std::string old_phone_number;
  RelayUser user;  // user.phone_number is the new number
  // The user's own limits as posted, shown as typed in place of the user's
  // numbers (nullopt when they were not posted: the user's limits, or the
  // defaults the user follows, are shown).
  std::optional<std::string> messages_per_day_text;
  std::optional<std::string> messages_per_month_text;
};
// The form page (NEWUSER.HTM) with the user's statistics.
std::string SendRelayUserForm(const RelayUserSite& site, const RelayUserForm& form,
                              std::string_view error);

// The form handler of /ADMIN/USERS: the whole answer.
std::string ProcessAdminRequestPostUsers(const RelayUserSite& site, const WebRequest& request);

// ---- Files of a site ----

// Serves a file of a site's directory below the program directory: the
// request target without its first segment names it (pieces matched without
// regard to case; a ".." piece or a path longer than kAdminFilePathMax is
// not served). Found: "HTTP/1.0 200 OK" with the type from the extension and
// the length, the head logged under log_name. Otherwise "Not found:  " and the
// target are logged and not_found_head is sent with a final CR LF.
void SendSiteFile(Connection& connection, std::string_view directory, std::string_view target,
                  std::string_view not_found_head, std::string_view log_name,
                  const std::function<void(std::string_view, std::string_view)>& log);

}  // namespace gw
