// The administration site under /ADMIN: who may use it (client address and
// the administrator's Basic credentials), the index page, the static files of
// the WEBADMIN directory, and the page machinery that every administration
// page shares: templates read line by line with @@ tags, conditional blocks
// and repeated lines, the whole page built in memory and sent in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "core/refused_logins.h"
#include "web/request_params.h"
#include "web/web_auth.h"

namespace gw {

// The site's templates and files, below the program directory.
inline constexpr const char* kAdminDirectory = "WEBADMIN";
inline constexpr const char* kAdminRealm = "TirzelSMS Administration";
inline constexpr const char* kAdminDeleteRealm = "TirzelSMS Administration Delete User";
inline constexpr const char* kAdminModifyRealm = "TirzelSMS Administration Modify User";
// Longest AdminIPAddressList taken, longest template line, longest path of a
// served file.
inline constexpr size_t kAdminAddressListMax = 1023;
inline constexpr size_t kAdminTemplateLineMax = 999;
inline constexpr size_t kAdminFilePathMax = 261;
// Longest value of an [GORVAN] administrator setting read.
inline constexpr size_t kAdminSettingMax = 249;

inline constexpr const char* kAdminPageHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
inline constexpr const char* kAdminNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";

// The administrator settings of [GORVAN], read afresh for every request.
struct AdminSettings {
  std::string user;             // AdminUser; empty disables the site
  std::string password;         // AdminPassword, unscrambled
  std::string delete_password;  // AdminPasswordDelete, as stored
  std::string modify_password;  // AdminPasswordModify, as stored
  std::string address_list;     // AdminIPAddressList
};
AdminSettings ReadAdminSettings();

// Whether the address may use the site: true when the list holds no pattern,
// else when one of its patterns (separated by ',' or ';', blanks ignored;
// each read by ParseAddressPattern, so "10.1" stands for 10.1.0.0) matches.
bool AdminAddressListAllows(std::string_view list, std::string_view address);
// The same with the list of the settings.
bool IsAdminAddressAllowed(std::string_view address);

// Whether the credentials are the administrator's: the user equals AdminUser
// and the password equals one of the three non-empty passwords, both
// without regard to case. Always false while AdminUser is empty.
bool IsAdministrator(const WebCredentials& credentials, const AdminSettings& settings);
// The Basic credentials of the request (both empty when there are none).
WebCredentials AdminCredentials(const WebRequest& request);
// Whether an extra password (AdminPasswordDelete or AdminPasswordModify) lets
// the request pass: true when it is not set or the request's Basic password
// equals it without regard to case.
bool PassesExtraPassword(const WebRequest& request, std::string_view extra_password);

// The 401 answer with the realm, and the 403 page for a refused address.
std::string AdminAuthRequired(std::string_view realm);
std::string AdminAddressRefusedPage(std::string_view address);

// The refusal of a request to the administration site or the provisioning
// interface by what it tells: the 403 page (logged under
// "ProcessAdminRequest") for a client whose address the settings' list does
// not allow, else, when the administrator's log-in is needed, the 401 for
// Basic credentials that are not the administrator's. nullopt: neither
// refuses it. It counts no refused log-in: a request is answered by
// AdminAccessAnswer first.
std::optional<std::string> AdminAccessRefusal(const WebRequest& request, const std::string& peer,
                                              const AdminSettings& settings,
                                              bool administrator_needed);

// Where a program counts its refused log-ins, and its debug log.
struct LogInRefusals {
  RefusedLogins& refused;
  std::function<void(std::string_view routine, std::string_view text)> log;
};

// The administrator's log-in of a request (request: its header block, or
// the whole request), judged as every log-in of the programs is: nullopt
// when its Basic credentials are the administrator's (the run of the
// account's refused log-ins from peer ends). Else the answer, the 401 of
// realm: at once (a delay of 0) for a request that names no user or no
// password (a browser's first request, before it asks for them), which is
// not counted; after the delay of peer's refused log-ins for credentials
// that are not the administrator's, counted in refusals and logged under
// "ProcessAdminRequest"; or again after the wait while the delay of earlier
// refusals runs or another log-in has the turn (RefusedLogins::Wait).
std::optional<PutOffAnswer> AdminLogInRefusal(std::string_view request, std::string_view peer,
                                              const AdminSettings& settings, std::string_view realm,
                                              const LogInRefusals& refusals);

// What the gateway answers a request to the administration site or the
// provisioning interface that its address or (when administrator_needed)
// its administrator's log-in refuses (AdminAccessRefusal; the log-in
// judged by AdminLogInRefusal, counted in WebRefusedLogins); nullopt: it is
// served.
std::optional<PutOffAnswer> AdminAccessAnswer(const WebRequest& request, const std::string& peer,
                                              const AdminSettings& settings,
                                              bool administrator_needed);

// Sends answer on the connection at once when it neither waits for a
// delay nor for its log-in's turn; else leaves it in put_off.
void AnswerOrPutOff(Connection& connection, PutOffAnswer answer, PutOffAnswer& put_off);

// The content type of a file extension: a value holding '/' is returned as it
// is; otherwise ".dm" is an OMA DRM message and every other extension is
// looked up as the gateway's file names are.
std::string ContentTypeForExtension(std::string_view extension);

// Locale-free comparison without regard to case: -1, 0 or 1.
int CompareStringsNoCase(std::string_view a, std::string_view b);

// The n-th (from 1) parameter whose name equals name, without regard to case:
// with query true the fields of the request target's query first, then the
// fields of the body; the value decoded and cut to max_len bytes, without its
// trailing bytes at or below 0x20. Unlike GetRequestParameter, a name never
// matches inside a longer name ("Name" is not found in "FullName=").
std::optional<std::string> ExactParameter(const WebRequest& request, std::string_view name,
                                          size_t max_len, bool query, unsigned n = 1);
// The value of a form field of the body, "" when absent.
std::string FormValue(const WebRequest& request, std::string_view name, size_t max_len);
// Whether a form button was pressed: its name, or its name with ".x" (image
// buttons), holds a non-empty value in the body.
bool FormButton(const WebRequest& request, std::string_view name);

// The leading decimal number of a text (after blanks), saturated at the
// largest 32-bit value; 0 when there is none.
uint32_t ParseDecimal(std::string_view text);
// A count typed on an administration form or given to the provisioning
// interface (a limit, credits): blanks only give 0, what an empty field has
// always meant; anything else must be a whole number up to max. "" with the
// number in value; otherwise the reason, naming the field ("<what> must be a
// whole number from 0 to <max>"), and value is left as it was. A text that is
// no number, a negative one or one beyond max is never read as another count.
std::string CheckCount(std::string_view what, std::string_view text, uint32_t max,
                       uint32_t& value);
// A message limit (of an account, of a relay user) typed or given: CheckCount
// up to the largest limit an account holds (kMessageLimitMax, no limit).
std::string CheckMessageLimit(std::string_view what, std::string_view text, uint32_t& value);
// Counts are read this wide: a longer text is refused, never cut to another
// number.
inline constexpr size_t kCountFormMax = 100;
// Names of the message limits (of an account, of a relay user) in the
// reasons that refuse them.
inline constexpr std::string_view kMessagesPerDayName = "Messages a day";
inline constexpr std::string_view kMessagesPerMonthName = "Messages a month";

// One administration page from its template in WEBADMIN. Every line is sent
// with its tags replaced (HTML-escaped; tags found without regard to case),
// except that:
// - "@@BeginNoCrlf@@" and "@@EndNoCrlf@@" lines are dropped, and the lines
//   between them are sent without a line end;
// - "@@BeginIf<name>@@" ... "@@EndIf<name>@@" keep the lines between only
//   when the condition <name> is set (the marker lines are never sent); the
//   condition "Error" is set when an error text was given;
// - a line holding a repeated tag is sent once per item, with the item's
//   values; a selected item's line first gets select_from replaced by
//   select_to.
class AdminPage {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Item {
    Values values;
    bool selected = false;
  };

  // file: the template's name in WEBADMIN; post_url and quit_url fill
  // "@@PostURL@@" and "@@QuitURL@@"; error fills "@@ErrorMessage@@".
  AdminPage(std::string file, std::string_view post_url, std::string_view quit_url,
            std::string_view error);

  void Set(std::string_view tag, std::string value);
  void Condition(std::string_view name, bool shown);
  void Repeat(std::string_view tag, std::vector<Item> items, std::string_view select_from = {},
              std::string_view select_to = {});

  // The whole answer ("HTTP/1.0 200 OK", "Content-Type: text/html", the
  // page); nullopt when the template cannot be read.
  std::optional<std::string> Render() const;

 private:
  struct Repeated {
    std::string tag;
    std::vector<Item> items;
    std::string select_from;
    std::string select_to;
  };

  std::string file_;
  Values values_;
  std::vector<std::pair<std::string, bool>> conditions_;
  std::vector<Repeated> repeated_;
};

// Serves one /ADMIN request completely: address check, administrator log-in,
// then the index page, the SMS account pages, or a file of WEBADMIN. peer is
// the client's dotted address; browser selects the status of error pages. A
// refused log-in's answer, or its wait for its turn, is left in put_off
// (AdminAccessAnswer).
void ProcessAdminRequest(Connection& connection, const WebRequest& request, const std::string& peer,
                         bool browser, PutOffAnswer& put_off);

}  // namespace gw
