#include "web/web_auth.h"

#include <algorithm>
#include <cstring>

#include "core/address_lists.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

// A text field of a record, ending inside its width.
template <size_t N>
std::string_view Field(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace

WebIdentity AuthenticateWebUser(const WebCredentials& credentials, std::string_view peer,
                                bool web_auth, const AccountLookup& lookup,
                                const std::function<bool(std::string_view)>& is_local_address) {
  WebIdentity id;
  if (!web_auth) {
    id.accepted = true;
    return id;
  }
  if (platform::EqualsNoCase(credentials.user, kInternalUser) &&
      platform::EqualsNoCase(credentials.password, kInternalPassword) && is_local_address(peer)) {
    id.accepted = true;
    id.account = kInternalUser;
    return id;
  }
  // A name with a NUL would be cut short by the account file; no account has
  // one.
  if (credentials.user.empty() || credentials.user.find('\0') != std::string::npos) return id;
  SmsAccountRecord record{};
  if (!lookup(credentials.user, record)) return id;
  id.web_options = record.web_menu_option;
  if (record.web_login_disabled) return id;
  const std::string_view name = Field(record.name);
  if (!platform::EqualsNoCase(credentials.user, name) ||
      !platform::EqualsNoCase(credentials.password, Field(record.password))) {
    return id;
  }
  const std::string_view restrict = Field(record.RestrictIPAddress);
  if (!restrict.empty() && !IsAddressInPatternList(peer, restrict, PatternListRules::kWeb)) {
    return id;
  }
  id.accepted = true;
  // The account as the file spells it, so that every later step (queue
  // sub-directory, logs, quota files) meets the same name.
  id.account = std::string(name);
  id.forced_sender = std::string(Field(record.ForcedSenderAddress));
  return id;
}

RefusedLogins& WebRefusedLogins() {
  static RefusedLogins refused;
  return refused;
}

std::string AuthorizationRequiredPage(std::string_view realm) {
  std::string page = "HTTP/1.0 401 Authorization Required\r\n";
  page += "WWW-Authenticate: Basic realm=\"";
  // The realm comes from a setting; it must not end the header early.
  for (char c : realm) {
    if (c != '"' && c != '\r' && c != '\n' && c != '\0') page.push_back(c);
  }
  page +=
      "\"\r\n"
      "\r\n"
      "<HTML>\r\n"
      "<HEAD>\r\n"
      "<TITLE>Authorization failed</TITLE>\r\n"
      "</HEAD>\r\n"
      "<BODY>\r\n"
      "<PRE>\r\n"
      "Invalid username and password, or your web browser does not support authentication.\r\n"
      "</PRE>\r\n"
      "</BODY>\r\n"
      "</HTML>\r\n";
  return page;
}

}  // namespace gw
