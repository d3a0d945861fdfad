#include "web/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/account_record.h"
#include "core/address_lists.h"
#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_content.h"
#include "core/password_scramble.h"
#include "core/strings.h"
#include "core/template.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/whole_number.h"
#include "web/admin_accounts.h"
#include "web/relay_users.h"
#include "web/submission.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ProcessAdminRequest";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// HTML escaping of a value put into a page; single quotes too, so that a
// value stays inside an attribute whichever quotes the template uses.
std::string EscapeValue(std::string_view value) {
  std::string escaped = HtmlEscape(value);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\'') {
      out += "&#39;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Replaces the first occurrence of from (without regard to case).
void ReplaceFirstNoCase(std::string& line, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  const size_t at = FindTextNoCase(line, from);
  if (at != std::string::npos) line.replace(at, from.size(), to);
}

bool HasTag(std::string_view line, std::string_view tag) {
  return FindTemplateTag(line, tag) != std::string::npos;
}

// Fills every tag of the line in one pass; values are escaped first, so an
// inserted value is never scanned for tags.
void FillTags(std::string& line, const AdminPage::Values& a, const AdminPage::Values* b) {
  std::vector<std::string> escaped;
  std::vector<TagValue> tags;
  escaped.reserve(a.size() + (b ? b->size() : 0));
  for (const AdminPage::Values* values : {b, &a}) {
    if (!values) continue;
    for (const auto& [tag, value] : *values) {
      if (!HasTag(line, tag)) continue;
      escaped.push_back(EscapeValue(value));
    }
  }
  size_t i = 0;
  for (const AdminPage::Values* values : {b, &a}) {
    if (!values) continue;
    for (const auto& [tag, value] : *values) {
      if (!HasTag(line, tag)) continue;
      tags.push_back(TagValue{tag, escaped[i++], TagStyle::kPlain});
    }
  }
  if (!tags.empty()) ReplaceTags(line, tags);
}

// The path of a name below the program directory, each piece matched without
// regard to case against what exists.
std::string ResolveNoCase(std::string_view relative) {
  return platform::ResolvePathNoCase(platform::GetProgramDirectory(), relative);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The fields "name=value" of a query or a form body.
struct Field {
  std::string_view name;
  std::string_view value;
};

std::vector<Field> SplitFields(std::string_view text) {
  std::vector<Field> fields;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('&', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(i, end - i);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      fields.push_back(Field{SkipWhitespace(piece.substr(0, eq)), piece.substr(eq + 1)});
    }
    i = end + 1;
  }
  return fields;
}

// The request's file below the directory: the target without its first
// segment; nullopt when a piece would climb out of the directory.
std::optional<std::string> SiteFilePath(std::string_view directory, std::string_view target) {
  const size_t second = target.find('/', 1);
  std::string rest(second == std::string_view::npos ? std::string_view() : target.substr(second));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  size_t i = 0;
  while (i <= rest.size()) {
    size_t slash = rest.find('/', i);
    if (slash == std::string::npos) slash = rest.size();
    const std::string_view piece = std::string_view(rest).substr(i, slash - i);
    if (piece == "..") return std::nullopt;
    i = slash + 1;
  }
  return std::string(directory) + rest;
}

void GatewayLog(std::string_view name, std::string_view text) {
  WriteDebugLog(name, text);
}

std::string AdminIndexPage() {
  AdminPage page("INDEX.HTM", "/ADMIN", "/ADMIN", "");
  return page.Render().value_or("HTTP/1.0 404 File Not Found\r\n\r\n");
}

// The index form; nullopt when the request ends without an answer.
std::optional<std::string> ProcessAdminRequestPostIndex(const WebRequest& request) {
  WriteDebugLog("ProcessAdminRequestPostIndex", "Debug");
  std::optional<std::string> select = ExactParameter(request, "AdminSelectOption", 1023, false);
  if (!select || select->empty()) {
    select = ExactParameter(request, "AdminSelectOption.x", 1023, false);
  }
  if (select && !select->empty()) {
    WriteDebugLog("ProcessAdminRequestPostIndex", "AdminSelectOption=" + *select);
    const std::string option = FormValue(request, "AdminOption", 1023);
    WriteDebugLog("ProcessAdminRequestPostIndex", "AdminOption=" + option);
    if (option == "Users") return SendRelayUserList(GatewayRelayUserSite(), 0, "", "");
    if (option == "SMSUsers") return SendSmsAccountList(0, "", "");
    // The password change is offered by the form but has no page.
    if (option == "ChgPass") return std::nullopt;
  }
  return AdminIndexPage();
}

}  // namespace

AdminSettings ReadAdminSettings() {
  AdminSettings s;
  s.user = GatewayIniString("GORVAN", "AdminUser", "", kAdminSettingMax + 1);
  s.password = UnscramblePassword(
      kPasswordScrambleKey,
      GatewayIniString("GORVAN", "AdminPassword", "", 2 * kScrambledPasswordMax + 1));
  s.delete_password = GatewayIniString("GORVAN", "AdminPasswordDelete", "", kAdminSettingMax + 1);
  s.modify_password = GatewayIniString("GORVAN", "AdminPasswordModify", "", kAdminSettingMax + 1);
  s.address_list = GatewayIniString("GORVAN", "AdminIPAddressList", "", kAdminAddressListMax + 1);
  return s;
}

bool AdminAddressListAllows(std::string_view list, std::string_view address) {
  std::string compact;
  for (char c : list.substr(0, kAdminAddressListMax)) {
    if (c != ' ' && c != '\t') compact.push_back(c);
  }
  bool any = false;
  size_t i = 0;
  while (i <= compact.size()) {
    size_t end = compact.find_first_of(",;", i);
    if (end == std::string::npos) end = compact.size();
    const std::string_view pattern = std::string_view(compact).substr(i, end - i);
    if (!pattern.empty()) {
      any = true;
      if (AddressMatchesPattern(pattern, address)) return true;
    }
    i = end + 1;
  }
  return !any;
}

bool IsAdminAddressAllowed(std::string_view address) {
  return AdminAddressListAllows(ReadAdminSettings().address_list, address);
}

bool IsAdministrator(const WebCredentials& credentials, const AdminSettings& settings) {
  if (settings.user.empty() || !platform::EqualsNoCase(credentials.user, settings.user)) {
    return false;
  }
  for (const std::string* password :
       {&settings.password, &settings.delete_password, &settings.modify_password}) {
    if (!password->empty() && platform::EqualsNoCase(credentials.password, *password)) return true;
  }
  return false;
}

WebCredentials AdminCredentials(const WebRequest& request) {
  WebCredentials c;
  GetBasicCredentials(request.text(), c.user, c.password);
  return c;
}

bool PassesExtraPassword(const WebRequest& request, std::string_view extra_password) {
  return extra_password.empty() ||
         platform::EqualsNoCase(AdminCredentials(request).password, extra_password);
}

std::string AdminAuthRequired(std::string_view realm) {
  return "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"" + std::string(realm) +
         "\"\r\n\r\n";
}

std::string AdminAddressRefusedPage(std::string_view address) {
  return "HTTP/1.0 403 Forbidden\r\n"
         "Content-Type: text/html\r\n"
         "\r\n"
         "<HTML><HEAD><TITLE>\r\n"
         "Connection not allowed\r\n"
         "</TITLE></HEAD><BODY>\r\n"
         "ERROR:  Connection not allowed from " +
         EscapeValue(address) +
         ".\r\n"
         "</BODY></HTML>\r\n";
}

std::optional<std::string> AdminAccessRefusal(const WebRequest& request, const std::string& peer,
                                              const AdminSettings& settings,
                                              bool administrator_needed) {
  if (!AdminAddressListAllows(settings.address_list, peer)) {
    WriteDebugLog(kLogName, StringPrintf("Connection not allowed from %s...\n", peer.c_str()));
    return AdminAddressRefusedPage(peer);
  }
  if (administrator_needed && !IsAdministrator(AdminCredentials(request), settings)) {
    return AdminAuthRequired(kAdminRealm);
  }
  return std::nullopt;
}

std::optional<PutOffAnswer> AdminLogInRefusal(std::string_view request, std::string_view peer,
                                              const AdminSettings& settings, std::string_view realm,
                                              const LogInRefusals& refusals) {
  WebCredentials credentials;
  GetBasicCredentials(request, credentials.user, credentials.password);
  // Without a name or a password it is no guess: no administrator's log-in
  // is made of one.
  if (credentials.user.empty() || credentials.password.empty()) {
    return PutOffAnswer{{}, AdminAuthRequired(realm)};
  }
  // Right or wrong, it is checked only in its turn, once the delay of the
  // client's refusals is over.
  const std::chrono::milliseconds wait =
      refusals.refused.Wait(peer, credentials.user, credentials.password);
  if (wait.count() > 0) return PutOffAnswer::Again(wait, credentials.user, credentials.password);
  if (IsAdministrator(credentials, settings)) {
    refusals.refused.Accept(peer, credentials.user);
    return std::nullopt;
  }
  const RefusedLogins::Refusal refusal =
      refusals.refused.Refuse(peer, credentials.user, credentials.password);
  refusals.log(kLogName, RefusedLoginLine(peer, refusal));
  return PutOffAnswer{refusal.delay, AdminAuthRequired(realm)};
}

std::optional<PutOffAnswer> AdminAccessAnswer(const WebRequest& request, const std::string& peer,
                                              const AdminSettings& settings,
                                              bool administrator_needed) {
  if (std::optional<std::string> refused = AdminAccessRefusal(request, peer, settings, false)) {
    return PutOffAnswer{{}, std::move(*refused)};
  }
  if (!administrator_needed) return std::nullopt;
  static const LogInRefusals refusals{
      WebRefusedLogins(),
      [](std::string_view routine, std::string_view text) { WriteDebugLog(routine, text); }};
  return AdminLogInRefusal(request.text(), peer, settings, kAdminRealm, refusals);
}

void AnswerOrPutOff(Connection& connection, PutOffAnswer answer, PutOffAnswer& put_off) {
  if (answer.again || answer.delay.count() > 0) {
    put_off = std::move(answer);
  } else {
    SendData(connection, answer.answer);
  }
}

std::string ContentTypeForExtension(std::string_view extension) {
  if (extension.find('/') != std::string_view::npos) return std::string(extension);
  std::string ext(extension);
  if (ext.empty() || ext[0] != '.') ext.insert(0, 1, '.');
  if (platform::EqualsNoCase(ext, ".dm")) return "application/vnd.oma.drm.message";
  return ContentTypeFromFileName("file" + ext);
}

int CompareStringsNoCase(std::string_view a, std::string_view b) {
  const int c = platform::CompareNoCase(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<std::string> ExactParameter(const WebRequest& request, std::string_view name,
                                          size_t max_len, bool query, unsigned n) {
  if (n == 0) n = 1;
  std::vector<std::string_view> texts;
  if (query) {
    const std::string_view target = RequestTarget(request.text());
    const size_t q = target.find('?');
    if (q != std::string_view::npos) texts.push_back(target.substr(q + 1));
  }
  std::string_view body = request.body();
  body = body.substr(0, body.find('\0'));
  texts.push_back(body);
  for (std::string_view text : texts) {
    for (const Field& f : SplitFields(text)) {
      if (!platform::EqualsNoCase(DecodeUrlValue(f.name), name)) continue;
      if (--n != 0) continue;
      std::string value = DecodeUrlValue(f.value, max_len);
      TrimTrailingWhitespace(value);
      return value;
    }
  }
  return std::nullopt;
}

std::string FormValue(const WebRequest& request, std::string_view name, size_t max_len) {
  return ExactParameter(request, name, max_len, false).value_or(std::string());
}

bool FormButton(const WebRequest& request, std::string_view name) {
  return !FormValue(request, name, 100).empty() ||
         !FormValue(request, std::string(name) + ".x", 100).empty();
}

uint32_t ParseDecimal(std::string_view text) {
  text = SkipSpaces(text);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(value);
}

std::string CheckCount(std::string_view what, std::string_view text, uint32_t max,
                       uint32_t& value) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) {
    value = 0;
    return {};
  }
  const std::optional<long> n = platform::ParseWholeNumber(text);
  if (!n || *n > static_cast<long>(max)) {
    return std::string(what) + " must be a whole number from 0 to " + std::to_string(max);
  }
  value = static_cast<uint32_t>(*n);
  return {};
}

std::string CheckMessageLimit(std::string_view what, std::string_view text, uint32_t& value) {
  return CheckCount(what, text, kMessageLimitMax, value);
}

AdminPage::AdminPage(std::string file, std::string_view post_url, std::string_view quit_url,
                     std::string_view error)
    : file_(std::move(file)) {
  Set("@@PostURL@@", std::string(post_url));
  Set("@@QuitURL@@", std::string(quit_url));
  Set("@@ErrorMessage@@", std::string(error));
  Condition("Error", !error.empty());
}

void AdminPage::Set(std::string_view tag, std::string value) {
  values_.emplace_back(std::string(tag), std::move(value));
}

void AdminPage::Condition(std::string_view name, bool shown) {
  conditions_.emplace_back(std::string(name), shown);
}

void AdminPage::Repeat(std::string_view tag, std::vector<Item> items, std::string_view select_from,
                       std::string_view select_to) {
  repeated_.push_back(Repeated{std::string(tag), std::move(items), std::string(select_from),
                               std::string(select_to)});
}

std::optional<std::string> AdminPage::Render() const {
  // A name with a directory is another site's template below the program
  // directory.
  const std::string path = ResolveNoCase(
      file_.find('/') != std::string::npos ? file_ : std::string(kAdminDirectory) + "/" + file_);
  if (!IsRegularFile(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string page = kAdminPageHead;
  bool no_crlf = false;
  // Conditions whose block is open and hidden; a line is sent only when none is.
  std::vector<std::string> hidden;
  std::string line;
  while (ReadFileLine(fd, line, kAdminTemplateLineMax + 1)) {
    if (HasTag(line, "@@BeginNoCrlf@@")) {
      no_crlf = true;
      continue;
    }
    if (HasTag(line, "@@EndNoCrlf@@")) {
      no_crlf = false;
      continue;
    }
    bool marker = false;
    for (const auto& [name, shown] : conditions_) {
      if (HasTag(line, "@@BeginIf" + name + "@@")) {
        if (!shown) hidden.push_back(name);
        marker = true;
        break;
      }
      if (HasTag(line, "@@EndIf" + name + "@@")) {
        for (size_t i = hidden.size(); i-- > 0;) {
          if (hidden[i] == name) {
            hidden.erase(hidden.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
        marker = true;
        break;
      }
    }
    if (marker || !hidden.empty()) continue;
    const char* end = no_crlf ? "" : "\r\n";
    const Repeated* repeat = nullptr;
    for (const Repeated& r : repeated_) {
      if (HasTag(line, r.tag)) {
        repeat = &r;
        break;
      }
    }
    if (!repeat) {
      FillTags(line, values_, nullptr);
      page += line;
      page += end;
      continue;
    }
    for (const Item& item : repeat->items) {
      std::string copy = line;
      if (item.selected) ReplaceFirstNoCase(copy, repeat->select_from, repeat->select_to);
      FillTags(copy, values_, &item.values);
      page += copy;
      page += end;
    }
  }
  ::close(fd);
  return page;
}

void SendSiteFile(Connection& connection, std::string_view directory, std::string_view target,
                  std::string_view not_found_head, std::string_view log_name,
                  const std::function<void(std::string_view, std::string_view)>& log) {
  std::optional<std::string> relative = SiteFilePath(directory, target);
  std::string path;
  if (relative) path = ResolveNoCase(*relative);
  const int fd = (relative && path.size() <= kAdminFilePathMax && IsRegularFile(path))
                     ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                     : -1;
  if (fd < 0) {
    if (log) log(log_name, "Not found:  " + std::string(target));
    SendTextLine(connection, not_found_head);
    return;
  }
  struct stat st {};
  ::fstat(fd, &st);
  const std::string_view base = FileBaseName(path);
  const size_t dot = base.rfind('.');
  const std::string type = dot == std::string_view::npos
                               ? std::string("application/octet-stream")
                               : ContentTypeForExtension(base.substr(dot));
  const std::string header =
      StringPrintf("HTTP/1.0 200 OK\r\nContent-Type: %s\r\nContent-Length: %llu\r\n\r\n",
                   type.c_str(), static_cast<unsigned long long>(st.st_size));
  if (log) log(log_name, header);
  SendAFile(connection, fd, header);
  ::close(fd);
}

void ProcessAdminRequest(Connection& connection, const WebRequest& request, const std::string& peer,
                         [[maybe_unused]] bool browser, PutOffAnswer& put_off) {
  if (std::optional<PutOffAnswer> refused =
          AdminAccessAnswer(request, peer, ReadAdminSettings(), true)) {
    AnswerOrPutOff(connection, std::move(*refused), put_off);
    return;
  }
  const bool post = StartsWithNoCase(request.text(), "POST ");
  const std::string_view target = RequestTarget(request.text());
  std::optional<std::string> answer;
  if (platform::EqualsNoCase(target, "/ADMIN/USERS")) {
    const RelayUserSite site = GatewayRelayUserSite();
    answer =
        post ? ProcessAdminRequestPostUsers(site, request) : SendRelayUserList(site, 0, "", "");
  } else if (platform::EqualsNoCase(target, "/ADMIN/SMSUSERS")) {
    answer = post ? ProcessAdminRequestPostSMSUsers(request) : SendSmsAccountList(0, "", "");
  } else if (platform::EqualsNoCase(target, "/ADMIN")) {
    answer = post ? ProcessAdminRequestPostIndex(request) : AdminIndexPage();
  } else {
    SendSiteFile(connection, kAdminDirectory, target, "HTTP/1.0 404 Not Found\r\n", kLogName,
                 GatewayLog);
    return;
  }
  if (answer) SendData(connection, *answer);
}

}  // namespace gw
