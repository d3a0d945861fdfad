// The relay's administration site under /ADMIN on the relay's web port: who
// may use it (the administrator address list and the Basic credentials of
// [PLENKO] AdminUser and its passwords), the index page, the relay user
// pages and the files of the PLENKOADMIN directory. The pages are the
// administration pages of the gateway (web/admin.h, web/relay_users.h) with
// the relay's templates, settings and realms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net_connection.h"
#include "web/admin.h"
#include "web/relay_users.h"

namespace gw {

inline constexpr const char* kRelayAdminDirectory = "PLENKOADMIN";
inline constexpr const char* kRelayAdminRealm = "PLENKO Administration";
inline constexpr const char* kRelayAdminDeleteRealm = "PLENKO Administration Delete User";
inline constexpr const char* kRelayAdminModifyRealm = "PLENKO Administration Modify User";
// The scrambling key of [PLENKO] AdminPassword.
inline constexpr const char* kRelayAdminPasswordKey = "velquor";
// The answer when a user page's template is missing.
inline constexpr const char* kRelayPageNotFound =
    "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// The answer when the index page's template is missing.
inline constexpr const char* kRelayIndexNotFound = "HTTP/1.0 404 File Not Found\r\n\r\n";

// The administrator settings of [PLENKO], read afresh for every request.
AdminSettings ReadRelayAdminSettings();

// The relay's debug log as the pages write to it.
void RelayPageLog(std::string_view name, std::string_view text);

// The access checks of the administration pages and the provisioning
// interface (request: the header block, or the whole request): nullopt when
// the peer's address is allowed and the request carries the administrator's
// credentials; otherwise the answer: the 403 page (logged), or the 401
// answer of the realm "PLENKO Administration", put off by the delay of the
// client's refused log-ins where its credentials are wrong, or the wait for
// its log-in's turn (AdminLogInRefusal, counted in RelayRefusedLogins).
std::optional<PutOffAnswer> CheckRelayAdminAccess(std::string_view request, const std::string& peer,
                                                  const AdminSettings& settings);
// The same checks of a request's head before its body is read back
// (RelayLogInJudge of relay_pages.h).
bool JudgeRelayAdminLogIn(Connection& connection, std::string_view head, std::string_view peer,
                          PutOffAnswer& put_off);

// The relay user pages of the relay's site.
RelayUserSite RelayAdminSite(const AdminSettings& settings);

// Serves one /ADMIN request completely; peer is the client's dotted address.
// A refused log-in's answer, or its wait for its turn, is left in put_off.
void ProcessRelayAdminRequest(Connection& connection, std::string_view request,
                              const std::string& peer, PutOffAnswer& put_off);

// Installs the relay's pages in the web server's page table
// (relay_pages.h): /ADMIN, /PROVISION?, /SIGNUP, /PASSWORD and /USER; the
// other handlers of the table stay as they are.
void InstallRelayPageHandlers();

}  // namespace gw
