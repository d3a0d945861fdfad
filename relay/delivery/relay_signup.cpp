#include "relay/delivery/relay_signup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "accounts/relay_accounts.h"
#include "core/file_lines.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_admin_pages.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/sms_recipients.h"
#include "web/admin.h"
#include "web/relay_users.h"
#include "web/submission.h"

namespace gw {
namespace {

constexpr const char* kSignupLog = "ProcessSignupRequest";
// Most bytes of a template read.
constexpr size_t kTemplateMax = 1 << 20;

using platform::StartsWithNoCase;

bool HasMarker(std::string_view line, std::string_view marker) {
  return FindTextNoCase(line, marker) != std::string::npos;
}

// HTML escaping of a value, single quotes included, so that a value stays
// inside an attribute whichever quotes the template uses.
std::string EscapePageValue(std::string_view value) {
  std::string out;
  for (char c : HtmlEscape(value)) {
    if (c == '\'') {
      out += "&#39;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ReadTemplateLines(std::string_view file) {
  const std::string path = RelayPagePath(file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  size_t total = 0;
  while (total < kTemplateMax && ReadFileLine(fd, line, kRelayTemplateLineMax + 1)) {
    total += line.size() + 2;
    lines.push_back(std::move(line));
    line.clear();
  }
  ::close(fd);
  return lines;
}

// Fills every tag of the line in one pass: inserted values are never scanned
// again.
void FillLine(std::string& line, const RelayPageValues& page, const RelayPageValues* extra,
              size_t line_max) {
  std::vector<std::string> escaped;
  std::vector<TagValue> tags;
  const size_t count = page.size() + (extra ? extra->size() : 0);
  escaped.reserve(count);
  tags.reserve(count);
  // A block's own values come first, so that they win over the page's.
  for (const RelayPageValues* values : {extra, &page}) {
    if (!values) continue;
    for (const RelayPageValue& v : *values) {
      escaped.push_back(v.url ? EncodeQueryValue(v.value) : EscapePageValue(v.value));
      tags.push_back(TagValue{v.tag, escaped.back(), TagStyle::kPlainCaseForms});
    }
  }
  ReplaceTags(line, tags, line_max + 1);
}

RelayPageValues WithSettings(RelayPageValues values) {
  RelayPageValues all = RelaySettingValues();
  all.insert(all.end(), values.begin(), values.end());
  return all;
}

std::string Page(std::string_view name, std::string_view url, std::string_view error,
                 RelayPageValues values) {
  return RenderRelayPage(std::string(kSignupDirectory) + "/" + std::string(name), url, error,
                         WithSettings(std::move(values)))
      .value_or(kSignupPageNotFound);
}

// ---- The four sign-up pages ----

std::string IndexPage(std::string_view phone, std::string_view error) {
  return Page("INDEX.HTM", "/SIGNUP", error, {{"@@PhoneNumber@@", std::string(phone)}});
}

std::string AuthCodePage(std::string_view phone, std::string_view error) {
  return Page("AUTHCODE.HTM", "/SIGNUP/AUTHCODE", error, {{"@@PhoneNumber@@", std::string(phone)}});
}

struct SignupAccount {
  std::string phone;
  std::string code;
  std::string alias;
  std::string password;
  std::string full_name;
};

RelayPageValues AccountValues(const SignupAccount& a) {
  return {{"@@PhoneNumber@@", a.phone},
          {"@@AuthCode@@", a.code},
          {"@@EMailAlias@@", a.alias},
          {"@@Password@@", a.password},
          {"@@FullName@@", a.full_name}};
}

std::string AccountPage(const SignupAccount& a, std::string_view error) {
  return Page("ACCOUNT.HTM", "/SIGNUP/ACCOUNT", error, AccountValues(a));
}

std::string SuccessPage(const SignupAccount& a) {
  return Page("SUCCESS.HTM", "/SIGNUP/SUCCESS", "", AccountValues(a));
}

bool CodeMatches(std::string_view phone, std::string_view code, std::chrono::milliseconds& pause) {
  return CheckSignupAuthCode(phone, code, pause);
}

// Where a cancel button may send the browser: the address the operator set
// as CancelRedirectURL (which the pages put into the form), or a path on
// this relay. Anything else would let a link to our pages send a user on
// to any site with our name on the way.
bool IsCancelTarget(std::string_view url) {
  if (url == GetCancelRedirectURL()) return true;
  // "//host" and "/\host" name another host to a browser, and browsers
  // read '\' as '/'.
  return url.starts_with('/') && !url.starts_with("//") && url.find('\\') == std::string_view::npos;
}

// The redirect of a cancel button to the form's CancelRedirect; nullopt
// without one, or when it may not be followed.
std::optional<std::string> CancelRedirect(const WebRequest& request) {
  const std::string url = FormValue(request, "CancelRedirect", kSignupLongFieldMax);
  if (url.empty()) return std::nullopt;
  if (!IsCancelTarget(url)) {
    WriteDebugLogRelay(kSignupLog, "Cancel redirect refused: " + url);
    return std::nullopt;
  }
  return RelayRedirect(url);
}

std::string CancelAnswer(const WebRequest& request, const std::string& otherwise) {
  return CancelRedirect(request).value_or(otherwise);
}

std::string PhonePost(const WebRequest& request, const std::string& peer) {
  if (FormButton(request, "SignUpCancel")) return CancelAnswer(request, IndexPage("", ""));
  const std::string phone = FormValue(request, "PhoneNumber", kSignupFieldMax);
  if (phone.empty()) return IndexPage("", "Please enter your phone number");
  if (!IsInternationalNumber(phone)) return IndexPage(phone, kPhoneFormatError);
  if (FindRelayUser(phone))
    return IndexPage(phone, "Phone number is already registered to this system");
  SendSignupAuthCode(peer, phone);
  return AuthCodePage(phone, "");
}

std::string AuthCodePost(const WebRequest& request, std::chrono::milliseconds& pause) {
  const std::string phone = FormValue(request, "PhoneNumber", kSignupFieldMax);
  if (FormButton(request, "SignUpCancel")) return IndexPage(phone, "");
  const std::string code = FormValue(request, "AuthCode", kSignupFieldMax);
  if (code.empty()) return AuthCodePage(phone, "Please enter your authorisation code");
  if (!CodeMatches(phone, code, pause)) return AuthCodePage(phone, kBadAuthCode);
  SignupAccount a;
  a.phone = phone;
  a.code = code;
  return AccountPage(a, "");
}

std::string AccountPost(const WebRequest& request, const std::string& peer,
                        std::chrono::milliseconds& pause) {
  SignupAccount a;
  a.phone = FormValue(request, "PhoneNumber", kSignupFieldMax);
  a.code = FormValue(request, "AuthCode", kSignupFieldMax);
  a.alias = FormValue(request, "EMailAlias", kSignupFieldMax);
  a.full_name = FormValue(request, "FullName", kSignupFieldMax);
  a.password = FormValue(request, "Password1", kSignupLongFieldMax);
  const std::string confirm = FormValue(request, "Password2", kSignupLongFieldMax);
  const bool differ = !platform::EqualsNoCase(a.password, confirm);
  if (differ) a.password.clear();
  if (FormButton(request, "SignUpCancel")) return AuthCodePage(a.phone, "");
  if (!CodeMatches(a.phone, a.code, pause)) return AuthCodePage(a.phone, kBadAuthCode);
  if (differ) return AccountPage(a, "Password fields do not match.");
  if (a.password.empty()) return AccountPage(a, "Password is required");
  if (a.alias.empty()) return AccountPage(a, "MMS E-Mail Account name is required");
  if (IsDigitStringRelay(a.alias)) return AccountPage(a, kNumberAliasError);
  const accounts::RelayUserChange change;
  if (std::optional<std::string> owner = FindRelayAlias(a.alias);
      owner && !platform::EqualsNoCase(*owner, a.phone)) {
    return AccountPage(a, StringPrintf("E-Mail Account %s is already in use", a.alias.c_str()));
  }
  // A sign-up never replaces an account: the code alone does not prove that
  // whoever posts it owns the account of the number.
  if (FindRelayUser(a.phone)) {
    return AccountPage(a, "Phone number is already registered to this system");
  }
  RelayUser user;
  user.phone_number = a.phone;
  user.alias = a.alias;
  user.password = a.password;
  user.full_name = a.full_name;
  if (std::string invalid = CheckRelayUser(user); !invalid.empty()) {
    return AccountPage(a, invalid);
  }
  StoreRelayUser(user);
  ForgetSignupAuthCode(a.phone);
  WriteRelayLog("MMSCreatedUserAccount", peer, "", a.phone, "", "");
  return SuccessPage(a);
}

std::string SuccessPost(const WebRequest& request) {
  const std::string location = UserPagesLocation(GetHostHeader(request.text()));
  return RelayRedirect(location).value_or(IndexPage("", ""));
}

// ---- Password recovery ----

std::string PasswordPage(std::string_view name, std::string_view phone, std::string_view error) {
  return Page(name, "/PASSWORD", error, {{"@@PhoneNumber@@", std::string(phone)}});
}

std::string RecoverPassword(const WebRequest& request, std::string_view error) {
  const std::string phone = FormValue(request, "PhoneNumber", kSignupFieldMax);
  if (error.empty() && FormButton(request, "RecoverPassword") && !phone.empty()) {
    const std::optional<RelayUser> user = FindRelayUser(phone);
    if (!user) return PasswordPage("PASSWORD.HTM", phone, "Phone number not defined to system");
    std::string text = RelayIniString("PLENKO", "SMSPasswordTemplate", "", kSignupSmsTextMax);
    if (text.empty()) text = kDefaultPasswordTemplate;
    const std::string title = GetSystemTitle();
    const TagValue tags[] = {{"@@SystemTitle@@", title},
                             {"@@UserName@@", user->alias},
                             {"@@Password@@", user->password}};
    ReplaceTags(text, tags, kSignupSmsTextMax);
    const std::string query =
        "?PhoneNumber=" + EncodeQueryValue(user->phone_number) + "&Text=" + EncodeQueryValue(text);
    // A gateway that has not answered yet has the SMS on its way all the same.
    if (SendGatewayRequest(query, "RecoverPasswordPage") == GatewayRequestOutcome::kNotTaken) {
      return PasswordPage("PASSWORD.HTM", phone,
                          "Internal Error - Unable to connect to SMS Gateway to send message");
    }
    return PasswordPage("PASSWORDSENT.HTM", phone, "");
  }
  if (error.empty() && FormButton(request, "RecoverPasswordCancel")) {
    if (std::optional<std::string> redirect = CancelRedirect(request)) return *redirect;
  }
  return PasswordPage("PASSWORD.HTM", phone, error);
}

LastPhoneGuard g_last_auth_request;

}  // namespace

std::optional<std::string> RenderRelayPage(std::string_view file, std::string_view url,
                                           std::string_view error, const RelayPageValues& values,
                                           size_t line_max, std::string_view block_name,
                                           const RelayPageBlock& block) {
  const std::optional<std::vector<std::string>> lines = ReadTemplateLines(file);
  if (!lines) return std::nullopt;
  RelayPageValues page = {{"@@PostURL@@", std::string(url)},
                          {"@@QuitURL@@", std::string(url)},
                          {"@@ErrorMessage@@", std::string(error)}};
  page.insert(page.end(), values.begin(), values.end());
  const std::string begin_block = "@@Begin" + std::string(block_name) + "@@";
  const std::string end_block = "@@End" + std::string(block_name) + "@@";
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  bool crlf = true;
  auto put = [&](std::string line, const RelayPageValues* extra) {
    FillLine(line, page, extra, line_max);
    out += line;
    if (crlf) out += "\r\n";
  };
  for (size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    if (HasMarker(line, "@@BeginNoCrlf@@")) {
      crlf = false;
    } else if (HasMarker(line, "@@EndNoCrlf@@")) {
      crlf = true;
    } else if (HasMarker(line, "@@EndIfError@@")) {
      // the end of a block that was shown
    } else if (HasMarker(line, "@@BeginIfError@@")) {
      if (error.empty()) {
        while (i + 1 < lines->size() && !HasMarker((*lines)[i + 1], "@@EndIfError@@")) ++i;
        ++i;  // the end marker
      }
    } else if (!block_name.empty() && HasMarker(line, begin_block)) {
      std::vector<std::string> inner;
      while (i + 1 < lines->size() && !HasMarker((*lines)[i + 1], end_block)) {
        inner.push_back((*lines)[++i]);
      }
      ++i;  // the end marker
      if (!block) continue;
      for (RelayPageLine& made : block(inner)) put(std::move(made.text), &made.values);
    } else {
      put(line, nullptr);
    }
  }
  return out;
}

std::string RelayPagePath(std::string_view relative) {
  return platform::ResolvePathNoCase(platform::GetProgramDirectory(), relative);
}

RelayPageValues RelaySettingValues() {
  return {{"@@SystemTitle@@", GetSystemTitle()},
          {"@@CancelRedirectURL@@", GetCancelRedirectURL()},
          {"@@MMSDomain@@", GetDomainName()},
          {"@@MMSHostName@@", GetHostName()},
          {"@@MMSWAPGatewayIP@@", GetWapGatewayIP()}};
}

void SendRelayPageFile(Connection& connection, std::string_view directory,
                       std::string_view target) {
  SendSiteFile(connection, directory, target, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n",
               kSignupLog, RelayPageLog);
}

std::optional<std::string> RelayRedirect(std::string_view location) {
  for (char c : location) {
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  }
  return "HTTP/1.0 302 Redirect\r\nLocation: " + std::string(location) + "\r\n\r\n";
}

std::string UserPagesLocation(std::string_view host) {
  return "http://" + std::string(host) + "/USER";
}

std::string EncodeQueryValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    const unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += StringPrintf("%%%02X", b);
    }
  }
  return out;
}

std::string GatewayRequestBase() {
  std::string address = GatewayIniString("GORVAN", "IPAddress", "", 100);
  TrimTrailingWhitespace(address);
  if (address.empty()) address = "127.0.0.1";
  long port = SettingNumber(GatewayIniString("GORVAN", "WebPort", "8800", 20));
  if (port <= 0 || port > 65535) port = 8800;
  return StringPrintf("http://internalsys:zulk@%s:%ld/", address.c_str(), port);
}

GatewayRequestOutcome SendGatewayRequest(std::string_view query, std::string_view log_name) {
  return SendGatewayUrlWithin(GatewayRequestBase() + std::string(query), log_name);
}

namespace {

// The pending codes, by phone number in lower case.
class SignupCodes {
 public:
  std::string Issue(std::string_view phone) {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = platform::MonotonicMs();
    Entry& e = codes_[Key(phone)];
    if (e.code.empty() || now - e.issued_ms > kSignupCodeLifetimeMs) {
      e = Entry{RandomCode(), now, 0};
      Trim(now);
    }
    return e.code;
  }
  // 1 when it matches, 0 when it does not, -1 when the phone has no code.
  int Check(std::string_view phone, std::string_view code, bool& voided) {
    voided = false;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = codes_.find(Key(phone));
    if (it == codes_.end() ||
        platform::MonotonicMs() - it->second.issued_ms > kSignupCodeLifetimeMs) {
      return -1;
    }
    if (!code.empty() && platform::EqualsNoCase(code, it->second.code)) return 1;
    if (++it->second.wrong >= kSignupCodeTriesMax) {
      codes_.erase(it);
      voided = true;
    }
    return 0;
  }
  void Forget(std::string_view phone) {
    std::lock_guard<std::mutex> lock(mu_);
    codes_.erase(Key(phone));
  }

 private:
  struct Entry {
    std::string code;
    int64_t issued_ms = 0;
    unsigned wrong = 0;
  };
  static std::string Key(std::string_view phone) {
    std::string key(phone);
    for (char& c : key) c = CharToLower(c);
    return key;
  }
  // Characters that cannot be taken for one another: no 0/O, 1/I.
  static std::string RandomCode() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static_assert(sizeof(kAlphabet) - 1 == 32);
    unsigned char bytes[kSignupCodeLength] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        abort();  // no random source: never hand out a guessable code
      }
    }
    std::string code;
    for (unsigned char b : bytes) code.push_back(kAlphabet[b & 31]);
    return code;
  }
  void Trim(int64_t now) {
    if (codes_.size() <= kSignupCodesMax) return;
    for (auto it = codes_.begin(); it != codes_.end();) {
      it = now - it->second.issued_ms > kSignupCodeLifetimeMs ? codes_.erase(it) : std::next(it);
    }
    while (codes_.size() > kSignupCodesMax) {
      auto oldest = std::min_element(
          codes_.begin(), codes_.end(),
          [](const auto& a, const auto& b) { return a.second.issued_ms < b.second.issued_ms; });
      codes_.erase(oldest);
    }
  }

  std::mutex mu_;
  std::map<std::string, Entry> codes_;
};

SignupCodes& Codes() {
  static SignupCodes codes;
  return codes;
}

}  // namespace

std::string MakeSignupAuthCode(std::string_view phone) {
  return Codes().Issue(phone);
}

bool CheckSignupAuthCode(std::string_view phone, std::string_view code,
                         std::chrono::milliseconds& pause) {
  bool voided = false;
  const int result = Codes().Check(phone, code, voided);
  if (result == 1) return true;
  if (result == 0) {
    // Guessing takes time; a code guessed at too often is given up.
    pause = kWrongSignupCodePause;
    if (voided) {
      g_last_auth_request.Forget(phone);
      WriteDebugLogRelay(kSignupLog, StringPrintf("Authorisation code for %.*s given up after %u "
                                                  "wrong entries",
                                                  static_cast<int>(phone.size()), phone.data(),
                                                  kSignupCodeTriesMax));
    }
  }
  return false;
}

void ForgetSignupAuthCode(std::string_view phone) {
  Codes().Forget(phone);
}

void LastPhoneGuard::Forget(std::string_view phone) {
  std::lock_guard<std::mutex> lock(lock_);
  if (platform::EqualsNoCase(phone, last_)) last_.clear();
}

bool LastPhoneGuard::IsNew(std::string_view phone) {
  std::lock_guard<std::mutex> lock(lock_);
  if (platform::EqualsNoCase(phone, last_)) return false;
  last_ = std::string(phone);
  return true;
}

bool IsNewSignupAuthRequest(std::string_view phone) {
  return g_last_auth_request.IsNew(phone);
}

bool SendSignupAuthCodeSMS(const std::string& peer, std::string_view phone,
                           std::string_view text_template) {
  if (!IsNewSignupAuthRequest(phone)) return false;
  if (FindTextNoCase(text_template, "@@AUTHCODE@@") == std::string_view::npos) return false;
  std::string text(text_template);
  ReplaceTag(text, "@@AUTHCODE@@", MakeSignupAuthCode(phone), kSignupSmsTextMax);
  SpoolText file;
  file.Section("SMS")
      .Key("SubmittedBy", "SYSTEM - MMS SignUpAuth")
      .Key("PhoneNumber", phone)
      .Key("Data", text);
  const std::optional<std::string> path = CreateUniqueFile(GetSMSQueueDir(), "req", file.str());
  if (!path) return false;
  WriteRelayLog("MMSSignUpAuth", peer, "", phone, "", std::string(FileBaseName(*path)));
  return true;
}

bool SendSignupAuthCode(const std::string& peer, std::string_view phone) {
  std::string text = RelayIniString("PLENKO", "SMSAuthCodeTemplate", "", kSignupSmsTextMax);
  if (text.empty()) text = kDefaultAuthCodeTemplate;
  ReplaceTag(text, "@@SystemTitle@@", GetSystemTitle(), kSignupSmsTextMax);
  return SendSignupAuthCodeSMS(peer, phone, text);
}

bool IsInternationalNumber(std::string_view phone) {
  if (phone.size() < 2 || phone.size() > kRelayUserTextMax || phone[0] != '+' || phone[1] == '0') {
    return false;
  }
  for (char c : phone.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void ProcessRelaySignupRequest(Connection& connection, std::string_view request,
                               const std::string& peer, PutOffAnswer& put_off) {
  const std::string_view target = RelayRequestPath(request, false);
  const bool post = StartsWithNoCase(request, "POST ");
  using Pause = std::chrono::milliseconds;
  using Handler = std::string (*)(const WebRequest&, const std::string&, Pause&);
  struct Route {
    const char* path;
    Handler post;
  };
  static const Route kRoutes[] = {
      {"/SIGNUP/AUTHCODE", [](const WebRequest& r, const std::string&,
                              Pause& pause) { return AuthCodePost(r, pause); }},
      {"/SIGNUP/ACCOUNT", AccountPost},
      {"/SIGNUP/SUCCESS",
       [](const WebRequest& r, const std::string&, Pause&) { return SuccessPost(r); }},
      {"/SIGNUP",
       [](const WebRequest& r, const std::string& peer, Pause&) { return PhonePost(r, peer); }},
  };
  for (const Route& route : kRoutes) {
    if (!platform::EqualsNoCase(target, route.path)) continue;
    const WebRequest web_request{std::string(request)};
    Pause pause{0};
    std::string answer = post ? route.post(web_request, peer, pause) : IndexPage("", "");
    if (pause.count() > 0) {
      put_off = {pause, std::move(answer)};
    } else {
      SendData(connection, answer);
    }
    return;
  }
  SendRelayPageFile(connection, kSignupDirectory, target);
}

void ProcessRelayPasswordRequest(Connection& connection, std::string_view request,
                                 std::string_view error) {
  const WebRequest web_request{std::string(request)};
  SendData(connection, RecoverPassword(web_request, error));
}

}  // namespace gw
