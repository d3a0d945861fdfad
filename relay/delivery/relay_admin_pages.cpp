#include "relay/delivery/relay_admin_pages.h"

#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/password_scramble.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/relay_pages.h"
#include "relay/delivery/relay_provision.h"
#include "relay/delivery/relay_signup.h"
#include "relay/delivery/relay_user_pages.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ProcessAdminRequest";
constexpr const char* kIndexLog = "ProcessAdminRequestPostIndex";
// Longest value of a [PLENKO] administrator setting read.
constexpr size_t kSettingMax = 249;
constexpr size_t kScrambledMax = 2 * 249;

using platform::StartsWithNoCase;

std::string PlenkoSetting(std::string_view key, size_t size) {
  return RelayIniString("PLENKO", key, "", size + 1);
}

std::string IndexPage() {
  AdminPage page(std::string(kRelayAdminDirectory) + "/INDEX.HTM", "/ADMIN", "/ADMIN", "");
  return page.Render().value_or(kRelayIndexNotFound);
}

// The index form; nullopt when the request ends without an answer.
std::optional<std::string> PostIndex(const WebRequest& request, const RelayUserSite& site) {
  RelayPageLog(kIndexLog, "Debug");
  if (FormButton(request, "AdminSelectOption")) {
    std::string select = FormValue(request, "AdminSelectOption", 1023);
    if (select.empty()) select = FormValue(request, "AdminSelectOption.x", 1023);
    RelayPageLog(kIndexLog, "AdminSelectOption=" + select);
    const std::string option = FormValue(request, "AdminOption", 1023);
    if (!option.empty()) {
      RelayPageLog(kIndexLog, "AdminOption=" + option);
      if (platform::EqualsNoCase(option, "Users")) return SendRelayUserList(site, 0, "", "");
      // The administrator's password change has no page on the relay.
      if (platform::EqualsNoCase(option, "ChgPass")) return std::nullopt;
    }
  }
  return IndexPage();
}

}  // namespace

AdminSettings ReadRelayAdminSettings() {
  AdminSettings s;
  s.user = PlenkoSetting("AdminUser", kSettingMax);
  s.password =
      UnscramblePassword(kRelayAdminPasswordKey, PlenkoSetting("AdminPassword", kScrambledMax));
  s.delete_password = PlenkoSetting("AdminPasswordDelete", kSettingMax);
  s.modify_password = PlenkoSetting("AdminPasswordModify", kSettingMax);
  s.address_list = PlenkoSetting("AdminIPAddressList", kAdminAddressListMax);
  return s;
}

void RelayPageLog(std::string_view name, std::string_view text) {
  WriteDebugLogRelay(name, text);
}

std::optional<PutOffAnswer> CheckRelayAdminAccess(std::string_view request, const std::string& peer,
                                                  const AdminSettings& settings) {
  if (!IsAdminAddressAllowedRelay(peer)) {
    RelayPageLog(kLogName, StringPrintf("Connection not allowed from %s...\n", peer.c_str()));
    return PutOffAnswer{{}, AdminAddressRefusedPage(peer)};
  }
  static const LogInRefusals refusals{RelayRefusedLogins(), RelayPageLog};
  return AdminLogInRefusal(request, peer, settings, kRelayAdminRealm, refusals);
}

bool JudgeRelayAdminLogIn(Connection& connection, std::string_view head, std::string_view peer,
                          PutOffAnswer& put_off) {
  std::optional<PutOffAnswer> refused =
      CheckRelayAdminAccess(head, std::string(peer), ReadRelayAdminSettings());
  if (!refused) return false;
  AnswerOrPutOff(connection, std::move(*refused), put_off);
  return true;
}

RelayUserSite RelayAdminSite(const AdminSettings& settings) {
  RelayUserSite site;
  site.directory = kRelayAdminDirectory;
  site.not_found = kRelayPageNotFound;
  site.delete_realm = kRelayAdminDeleteRealm;
  site.modify_realm = kRelayAdminModifyRealm;
  site.settings = settings;
  site.log = RelayPageLog;
  return site;
}

void ProcessRelayAdminRequest(Connection& connection, std::string_view request,
                              const std::string& peer, PutOffAnswer& put_off) {
  const AdminSettings settings = ReadRelayAdminSettings();
  if (std::optional<PutOffAnswer> refused = CheckRelayAdminAccess(request, peer, settings)) {
    AnswerOrPutOff(connection, std::move(*refused), put_off);
    return;
  }
  const WebRequest web_request{std::string(request)};
  const bool post = StartsWithNoCase(request, "POST ");
  const std::string_view target = RelayRequestPath(request, false);
  const RelayUserSite site = RelayAdminSite(settings);
  std::optional<std::string> answer;
  if (platform::EqualsNoCase(target, "/ADMIN/USERS")) {
    answer =
        post ? ProcessAdminRequestPostUsers(site, web_request) : SendRelayUserList(site, 0, "", "");
  } else if (platform::EqualsNoCase(target, "/ADMIN")) {
    answer = post ? PostIndex(web_request, site) : IndexPage();
  } else {
    SendSiteFile(connection, kRelayAdminDirectory, target,
                 "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n", kLogName, RelayPageLog);
    return;
  }
  if (answer) SendData(connection, *answer);
}

void InstallRelayPageHandlers() {
  RelayPageHandlers handlers = GetRelayPageHandlers();
  handlers.admin = [](const RelayPageRequest& r) {
    ProcessRelayAdminRequest(r.connection, r.request, std::string(r.peer), r.put_off);
  };
  handlers.provision = [](const RelayPageRequest& r) {
    ProcessRelayProvisionRequest(r.connection, r.request, std::string(r.peer), r.put_off);
  };
  handlers.admin_log_in = JudgeRelayAdminLogIn;
  handlers.signup = [](const RelayPageRequest& r) {
    ProcessRelaySignupRequest(r.connection, r.request, std::string(r.peer), r.put_off);
  };
  handlers.recover_password = [](const RelayPageRequest& r) {
    ProcessRelayPasswordRequest(r.connection, r.request);
  };
  handlers.user = [](const RelayPageRequest& r) {
    ProcessRelayUserRequest(r.connection, r.request, std::string(r.peer), r.put_off);
  };
  handlers.user_log_in = [](Connection&, std::string_view head, std::string_view peer,
                            PutOffAnswer& put_off) {
    return JudgeRelayUserLogIn(head, peer, put_off);
  };
  SetRelayPageHandlers(std::move(handlers));
}

}  // namespace gw
