#include "relay/delivery/relay_user_pages.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/mm1_auth.h"
#include "relay/delivery/mms_retrieve.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/relay_signup.h"
#include "web/admin.h"
#include "web/relay_users.h"

namespace gw {
namespace {

constexpr size_t kUserFieldMax = 250;
constexpr size_t kTestFieldMax = 1000;
// Longest value of an operator setting taken.
constexpr size_t kOperatorValueMax = 4095;
constexpr const char* kUserPagesLog = "ProcessUserRequest";
// What a test message whose request the gateway has not answered yet is told.
constexpr const char* kTestSmsOnItsWay = "SMS Message on its way to the SMS Gateway";
constexpr const char* kTestMmsOnItsWay = "MMS Message on its way to the SMS Gateway";

using platform::StartsWithNoCase;

// The logged-in user: the record of the phone, the alias the user logged in
// with (or the record's), and the password given at login.
struct Login {
  RelayUser user;
  std::string alias;
  std::string password;
};

std::optional<Login> LogIn(std::string_view request) {
  std::string name;
  std::string password;
  GetBasicCredentials(request, name, password);
  // An account without a password is not open to everybody.
  if (name.empty() || password.empty()) return std::nullopt;
  Login login;
  if (std::optional<RelayUser> user = FindRelayUser(name)) {
    login.user = *user;
    login.alias = user->alias;
  } else if (std::optional<std::string> owner = FindRelayAlias(name)) {
    std::optional<RelayUser> owner_user = FindRelayUser(*owner);
    if (!owner_user) return std::nullopt;
    login.user = *owner_user;
    login.alias = name;
  } else {
    return std::nullopt;
  }
  // A phone the relay made on its own (from its MSISDN header) holds the
  // no-login password, which nobody may log in with.
  if (!platform::EqualsNoCase(password, login.user.password) ||
      platform::EqualsNoCase(password, kNoLoginPassword)) {
    return std::nullopt;
  }
  login.password = password;
  return login;
}

std::string AuthRequired() {
  return "HTTP/1.0 401 Auth Required\r\n"
         "WWW-Authenticate: Basic realm=\"" +
         std::string(kUserRealm) +
         "\"\r\n"
         "Content-Type: text/html\r\n"
         "\r\n"
         "<HTML><BODY>\r\n"
         "Forgot your password?  Click <A HREF=\"/password\">here</A>.\r\n"
         "</BODY></HTML>\r\n";
}

std::string PagePath(std::string_view name) {
  return std::string(kUserDirectory) + "/" + std::string(name);
}

RelayPageValues CommonValues(const Login& login) {
  RelayPageValues values = RelaySettingValues();
  values.push_back({"@@PhoneNumber@@", login.user.phone_number});
  values.push_back({"@@Password@@", login.password});
  return values;
}

std::string IndexPage(const Login& login, std::string_view error) {
  RelayPageValues values = CommonValues(login);
  values.push_back({"@@UserName@@", login.alias});
  values.push_back(
      {"@@FullName@@", login.user.full_name.empty() ? login.alias : login.user.full_name});
  values.push_back({"@@TestMMSURL@@", GetTestMMSURL()});
  return RenderRelayPage(PagePath("INDEX.HTM"), "/USER", error, values)
      .value_or(kSignupPageNotFound);
}

struct EditForm {
  std::string old_phone;
  std::string new_phone;
  std::string alias;
  std::string password;
  std::string full_name;
};

std::string EditPage(const Login& login, const EditForm& form, std::string_view error) {
  RelayPageValues values = RelaySettingValues();
  values.push_back({"@@PhoneNumber@@", login.user.phone_number});
  values.push_back({"@@OldPhoneNumber@@", form.old_phone});
  values.push_back({"@@NewPhoneNumber@@", form.new_phone});
  values.push_back({"@@Alias@@", form.alias});
  values.push_back({"@@Password@@", form.password});
  values.push_back({"@@FullName@@", form.full_name});
  return RenderRelayPage(PagePath("EDITACCOUNT.HTM"), "/USER/EDIT", error, values)
      .value_or("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

// ---- Operators ----

struct Operator {
  std::string section;
  std::vector<std::pair<std::string, std::string>> settings;  // every key, in file order

  std::string Value(std::string_view key, std::string_view def) const {
    for (const auto& [k, v] : settings) {
      if (platform::EqualsNoCase(k, key)) return v;
    }
    return std::string(def);
  }
};

// The operators of Operators.ini whose section name's part before the first
// '-' begins the phone number.
std::vector<Operator> OperatorsFor(std::string_view phone) {
  const std::string path = RelayPagePath(std::string(kUserDirectory) + "/Operators.ini");
  std::vector<Operator> operators;
  for (const std::string& section : platform::GetProfileSectionNames(path)) {
    std::string prefix = section.substr(0, section.find('-'));
    TrimTrailingWhitespace(prefix);
    if (prefix.empty() || !StartsWithNoCase(phone, prefix)) continue;
    Operator op;
    op.section = section;
    for (const std::string& key : platform::GetProfileKeys(path, section)) {
      op.settings.emplace_back(
          key, platform::GetProfileString(path, section, key, "", kOperatorValueMax + 1));
    }
    operators.push_back(std::move(op));
  }
  return operators;
}

// A value the user fills in: "@@" and the text shown up to the next "@@".
std::optional<std::string> UserFilledText(std::string_view value) {
  if (value.substr(0, 2) != "@@") return std::nullopt;
  const std::string_view rest = value.substr(2);
  return std::string(rest.substr(0, rest.find("@@")));
}

std::vector<RelayPageLine> SettingsBlock(const std::vector<Operator>& operators,
                                         const std::vector<std::string>& block) {
  std::vector<RelayPageLine> out;
  for (const Operator& op : operators) {
    const RelayPageValues names = {{"@@OperatorCountry@@", op.Value("Country", "")},
                                   {"@@OperatorName@@", op.Value("Operator", "")}};
    for (const std::string& line : block) {
      const bool hidden = FindTextNoCase(line, "@@IncludeOTAHidden@@") != std::string::npos;
      const bool visible = FindTextNoCase(line, "@@IncludeOTAVisible@@") != std::string::npos;
      if (!hidden && !visible) {
        out.push_back({line, names});
        continue;
      }
      for (const auto& [key, value] : op.settings) {
        const std::optional<std::string> filled = UserFilledText(value);
        if (hidden == filled.has_value()) continue;
        RelayPageValues values = names;
        values.push_back({"@@IncludeOTAHidden@@", ""});
        values.push_back({"@@IncludeOTAVisible@@", ""});
        values.push_back({"@@OTANAME@@", key});
        values.push_back({"@@OTAVALUE@@", filled ? *filled : value});
        out.push_back({line, std::move(values)});
      }
    }
  }
  return out;
}

std::vector<RelayPageLine> ManualBlock(const std::vector<Operator>& operators,
                                       const std::vector<std::string>& block) {
  std::vector<RelayPageLine> out;
  for (const Operator& op : operators) {
    if (!platform::EqualsNoCase(op.Value("OTA_BEARER", "GPRS"), "GPRS")) continue;
    const RelayPageValues values = {
        {"@@OperatorCountry@@", op.Value("Country", "")},
        {"@@OperatorName@@", op.Value("Operator", "")},
        {"@@OperatorAPN@@", op.Value("OTA_GPRS_ACCESSPOINTNAME", "(blank)")},
        {"@@OperatorUserName@@", op.Value("OTA_PPP_AUTHNAME", "(blank)")},
        {"@@OperatorPassword@@", op.Value("OTA_PPP_AUTHSECRET", "(blank)")},
        {"@@OperatorWAPGW@@", op.Value("OTA_PROXY", "")}};
    for (const std::string& line : block) out.push_back({line, values});
  }
  return out;
}

std::string PhonePage(const Login& login, bool manual, std::string_view error) {
  RelayPageValues values = CommonValues(login);
  values.push_back({"@@UserName@@", login.alias});
  values.push_back({"@@UserNameURL@@", login.alias, true});
  values.push_back({"@@PhoneNumberURL@@", login.user.phone_number, true});
  values.push_back({"@@PasswordURL@@", login.password, true});
  const std::vector<Operator> operators = OperatorsFor(login.user.phone_number);
  const RelayPageBlock block = [&](const std::vector<std::string>& lines) {
    return manual ? ManualBlock(operators, lines) : SettingsBlock(operators, lines);
  };
  return RenderRelayPage(PagePath(manual ? "PHONESETTINGSMANUAL.HTM" : "PHONESETTINGS.HTM"),
                         "/USER/PHONE", error, values, kPhonePageLineMax, "OperatorList", block)
      .value_or(kSignupPageNotFound);
}

// ---- Posts ----

LastPhoneGuard g_last_test_sms;
LastPhoneGuard g_last_test_mms;

std::string TestSms(const Login& login, const WebRequest& request, const std::string& peer) {
  const std::string& phone = login.user.phone_number;
  if (!IsNewTestSMSRequest(phone)) return IndexPage(login, "Duplicate request ignored");
  std::string text = FormValue(request, "TestSMS", kTestFieldMax);
  if (text.empty()) text = StringPrintf("Hello %s, this is a test message.", login.alias.c_str());
  const GatewayRequestOutcome sent = SendGatewayRequest(
      "?PhoneNumber=" + EncodeQueryValue(phone) + "&Text=" + EncodeQueryValue(text), kUserPagesLog);
  if (sent == GatewayRequestOutcome::kNotTaken) {
    return IndexPage(login, "Internal Error - Unable to connect to SMS Gateway to send message");
  }
  WriteRelayLog("MMSTestSMS", peer, "", phone, "", "");
  return IndexPage(
      login, sent == GatewayRequestOutcome::kTaken ? "SMS Message Submitted" : kTestSmsOnItsWay);
}

std::string TestMms(const Login& login, const WebRequest& request, const std::string& peer) {
  const std::string& phone = login.user.phone_number;
  if (!IsNewTestMMSRequest(phone)) return IndexPage(login, "Duplicate request ignored");
  const std::string url = FormValue(request, "TestMMSURL", kTestFieldMax);
  // The gateway fetches the URL: only the configured test message or one of
  // the relay's own stored messages, never whatever the form was made to say.
  // Fetched from this machine, a stored message names its recipient for the
  // relay to check, as it does for a phone.
  const std::string configured = GetTestMMSURL();
  const bool allowed =
      !url.empty() &&
      (url == configured || (IsOwnStoredMessageUrl(url) && !RetrievalRecipient(url).empty()));
  if (!allowed) {
    if (!url.empty()) WriteDebugLogRelay("ProcessUserRequest", "Test MMS URL refused: " + url);
    return IndexPage(login, "Internal Error - MMSURL not configured");
  }
  const GatewayRequestOutcome sent = SendGatewayRequest(
      "?PhoneNumber=" + EncodeQueryValue(phone) + "&MMSURL=" + EncodeQueryValue(url),
      kUserPagesLog);
  if (sent == GatewayRequestOutcome::kNotTaken) {
    return IndexPage(login,
                     "Internal Error - Unable to connect to SMS Gateway to send MMS message");
  }
  WriteRelayLog("MMSTestMMS", peer, "", phone, "", "");
  return IndexPage(
      login, sent == GatewayRequestOutcome::kTaken ? "MMS Message Submitted" : kTestMmsOnItsWay);
}

std::string IndexPost(const Login& login, const WebRequest& request, const std::string& peer) {
  if (FormButton(request, "UserExit")) {
    const std::string url = GetCancelRedirectURL();
    if (!url.empty()) {
      if (std::optional<std::string> redirect = RelayRedirect(url)) return *redirect;
    }
    return IndexPage(login, "");
  }
  const std::string option = FormValue(request, "UserOption", kUserFieldMax);
  if (platform::EqualsNoCase(option, "UserEdit")) {
    EditForm form;
    form.old_phone = login.user.phone_number;
    form.new_phone = login.user.phone_number;
    form.alias = login.user.alias;
    form.password = login.user.password;
    form.full_name = login.user.full_name;
    return EditPage(login, form, "");
  }
  if (platform::EqualsNoCase(option, "UserPhone")) return PhonePage(login, false, "");
  if (platform::EqualsNoCase(option, "UserTestSMS")) return TestSms(login, request, peer);
  if (platform::EqualsNoCase(option, "UserTestMMS")) return TestMms(login, request, peer);
  return IndexPage(login, "");
}

std::string EditPost(const Login& login, const WebRequest& request, const std::string& peer,
                     std::chrono::milliseconds& pause) {
  if (FormButton(request, "EditUserCancel") || !FormButton(request, "SaveUser")) {
    return IndexPage(login, "");
  }
  // Only the logged-in user's own account is edited, whatever the form's old
  // number says.
  const RelayUser& old = login.user;
  EditForm form;
  form.old_phone = old.phone_number;
  form.new_phone = FormValue(request, "NewPhoneNumber", kUserFieldMax);
  form.alias = FormValue(request, "Alias", kUserFieldMax);
  form.password = FormValue(request, "Password", kUserFieldMax);
  form.full_name = FormValue(request, "FullName", kUserFieldMax);
  const std::string confirm = FormValue(request, "ConfirmPassword", kUserFieldMax);
  if (form.new_phone.empty() || form.alias.empty()) {
    return EditPage(login, form, "Phone number and alias names are required");
  }
  if (!platform::EqualsNoCase(form.password, confirm)) {
    form.password.clear();
    return EditPage(login, form, "Password fields do not match");
  }
  const bool renumbered = !platform::EqualsNoCase(form.new_phone, old.phone_number);
  if (renumbered && !IsInternationalNumber(form.new_phone)) {
    return EditPage(login, form, kPhoneFormatError);
  }
  const accounts::RelayUserChange change;
  if (renumbered && FindRelayUser(form.new_phone)) {
    return EditPage(login, form, "Phone number already defined");
  }
  if (!platform::EqualsNoCase(form.alias, old.alias)) {
    if (IsDigitStringRelay(form.alias)) return EditPage(login, form, kNumberAliasError);
    if (std::optional<std::string> owner = FindRelayAlias(form.alias)) {
      return EditPage(
          login, form,
          StringPrintf("Alias %s already in use by %s", form.alias.c_str(), owner->c_str()));
    }
  }
  // A new number is the user's only with the code sent to it, as at sign-up:
  // messages to the number, and the sender of the user's own, follow it.
  if (renumbered) {
    const std::string code = FormValue(request, "AuthCode", kSignupFieldMax);
    if (code.empty()) {
      SendSignupAuthCode(peer, form.new_phone);
      return EditPage(login, form,
                      StringPrintf("An authorisation code was sent to %s.  Please enter it to "
                                   "change your phone number",
                                   form.new_phone.c_str()));
    }
    if (!CheckSignupAuthCode(form.new_phone, code, pause)) {
      return EditPage(login, form, kBadAuthCode);
    }
  }
  RelayUser user = old;  // the account's own message limits stay
  user.phone_number = form.new_phone;
  user.alias = form.alias;
  user.full_name = form.full_name;
  if (!form.password.empty()) user.password = form.password;
  if (std::string invalid = CheckRelayUser(user); !invalid.empty()) {
    return EditPage(login, form, invalid);
  }
  // The new record first: a failure leaves the old account as it was.
  if (!StoreRelayUser(user)) {
    return EditPage(login, form, "Internal Error - Unable to save the account");
  }
  if (!old.alias.empty() && !platform::EqualsNoCase(old.alias, user.alias)) {
    PlenkoDeleteAlias(old.alias.c_str());
  }
  if (renumbered) {
    PlenkoDeleteUser(old.phone_number.c_str());
    ForgetSignupAuthCode(user.phone_number);
  }
  const std::string location = UserPagesLocation(GetHostHeader(request.text()));
  return RelayRedirect(location).value_or(IndexPage(login, ""));
}

std::string OtaPost(const Login& login, std::string_view request) {
  const std::string_view target = RelayRequestPath(request, false);
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return PhonePage(login, false, "");
  std::vector<std::string> settings;
  for (const Operator& op : OperatorsFor(login.user.phone_number)) {
    for (const auto& setting : op.settings) settings.push_back(setting.first);
  }
  std::string query = OtaGatewayQuery(target.substr(q), login.user.phone_number, settings);
  const size_t room = kOtaRequestMax - std::min(kOtaRequestMax, GatewayRequestBase().size());
  if (query.size() > room) query.resize(room);
  // Settings still on their way when the gateway has not answered yet: the
  // page says so either way.
  if (SendGatewayRequest(query, kUserPagesLog) == GatewayRequestOutcome::kNotTaken) {
    return PhonePage(login, false,
                     "Internal Error - Unable to connect to SMS Gateway to send settings");
  }
  return RenderRelayPage(PagePath("PHONESETTINGSOTA.HTM"), "/USER/PHONE", "", CommonValues(login))
      .value_or(kSignupPageNotFound);
}

}  // namespace

bool IsNewTestSMSRequest(std::string_view phone) {
  return g_last_test_sms.IsNew(phone);
}

bool IsNewTestMMSRequest(std::string_view phone) {
  return g_last_test_mms.IsNew(phone);
}

std::string OtaGatewayQuery(std::string_view query, std::string_view phone,
                            const std::vector<std::string>& settings) {
  if (!query.empty() && query[0] == '?') query.remove_prefix(1);
  std::string out = "?PhoneNumber=" + EncodeQueryValue(phone);
  size_t i = 0;
  while (i < query.size()) {
    size_t end = query.find('&', i);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view field = query.substr(i, end - i);
    i = end + 1;
    const size_t eq = field.find('=');
    const std::string name = DecodeUrlValue(field.substr(0, eq));
    const std::string_view bare = TrimTrailingWhitespace(SkipWhitespace(name));
    if (bare.empty() || platform::EqualsNoCase(bare, "PhoneNumber") ||
        platform::EqualsNoCase(bare, "Phone")) {
      continue;
    }
    const bool setting = std::any_of(settings.begin(), settings.end(), [&](const std::string& s) {
      return platform::EqualsNoCase(s, bare);
    });
    if (!setting) continue;
    const std::string value =
        eq == std::string_view::npos ? std::string() : DecodeUrlValue(field.substr(eq + 1));
    out += "&" + EncodeQueryValue(bare) + "=" + EncodeQueryValue(value);
  }
  return out;
}

bool JudgeRelayUserLogIn(std::string_view head, std::string_view peer, PutOffAnswer& put_off) {
  std::string name;
  std::string password;
  GetBasicCredentials(head, name, password);
  // Without both the page itself asks for them.
  if (name.empty() || password.empty()) return false;
  if (!RelayLoginTurn(peer, name, password, put_off)) return true;
  if (LogIn(head)) return false;
  put_off = RefusedLoginAnswer("ProcessUserRequest", peer, name, password, AuthRequired());
  return true;
}

void ProcessRelayUserRequest(Connection& connection, std::string_view request,
                             const std::string& peer, PutOffAnswer& put_off) {
  const std::optional<Login> login = LogIn(request);
  std::string name;
  std::string password;
  GetBasicCredentials(request, name, password);
  // A log-in waits out the delay of its client's refused log-ins before it
  // is answered, whether it fits or not.
  if (!name.empty() && !password.empty() && !RelayLoginTurn(peer, name, password, put_off)) return;
  if (!login) {
    // A name and password that do not fit are answered only after the
    // delay of the client's refusals, to slow down guessing.
    if (name.empty() || password.empty()) {
      SendData(connection, AuthRequired());
    } else {
      put_off = RefusedLoginAnswer("ProcessUserRequest", peer, name, password, AuthRequired());
    }
    return;
  }
  RelayRefusedLogins().Accept(peer, name);
  const std::string_view target = RelayRequestPath(request, false);
  const bool post = StartsWithNoCase(request, "POST ");
  const WebRequest web_request{std::string(request)};
  std::string answer;
  if (StartsWithNoCase(target, "/USER/PHONE/OTA")) {
    answer = OtaPost(*login, request);
  } else if (platform::EqualsNoCase(target, "/USER/EDIT")) {
    if (post) {
      std::chrono::milliseconds pause{0};
      answer = EditPost(*login, web_request, peer, pause);
      if (pause.count() > 0) {
        put_off = {pause, std::move(answer)};
        return;
      }
    } else {
      answer = IndexPage(*login, "");
    }
  } else if (platform::EqualsNoCase(target, "/USER/PHONE/MANUAL")) {
    answer = PhonePage(*login, true, "");
  } else if (platform::EqualsNoCase(target, "/USER/PHONE")) {
    const bool exit = post && FormButton(web_request, "UserPhoneExit");
    answer = exit ? IndexPage(*login, "") : PhonePage(*login, false, "");
  } else if (platform::EqualsNoCase(target, "/USER")) {
    answer = post ? IndexPost(*login, web_request, peer) : IndexPage(*login, "");
  } else {
    SendRelayPageFile(connection, kUserDirectory, target);
    return;
  }
  SendData(connection, answer);
}

}  // namespace gw
