// The relay's sign-up pages (/SIGNUP) and password recovery (/PASSWORD), and
// what the self-service pages (/USER) share with them: the page templates
// with their @@ tags, the five setting tags, the files of the page
// directories, and SMS sent through the gateway's web interface.
//
// Sign-up runs over four pages: the phone number; an authorisation code sent
// to that phone by SMS (never stored: every post computes it again from the
// number); the account details; the confirmation. Every page carries the
// values it needs in its form.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "relay/delivery/sms_handover.h"

namespace gw {

inline constexpr const char* kSignupDirectory = "PLENKOSIGNUP";
inline constexpr const char* kSignupPageNotFound = "HTTP/1.0 404 File Not Found\r\n\r\n";
// Longest template line read, and longest line sent by most pages.
inline constexpr size_t kRelayTemplateLineMax = 999;
inline constexpr size_t kRelayPageLineMax = 1024;
// Longest value taken of most form fields, and of the long ones (passwords of
// the sign-up, redirect addresses, texts).
inline constexpr size_t kSignupFieldMax = 250;
inline constexpr size_t kSignupLongFieldMax = 1000;
// Longest SMS text built from a template.
inline constexpr size_t kSignupSmsTextMax = 1024;

inline constexpr const char* kDefaultAuthCodeTemplate =
    "Your authorization code for @@SystemTitle@@ sign-up is @@AUTHCODE@@";
inline constexpr const char* kDefaultPasswordTemplate =
    "@@SystemTitle@@ Login -- Username: @@UserName@@  Password: @@Password@@";

// ---- Page templates ----

// One value of a page: the tag (such as "@@PhoneNumber@@", found as written,
// in lower or in upper case) and its value, put in HTML-escaped (quotes of
// both kinds included) or, with url, percent-encoded (EncodeQueryValue).
struct RelayPageValue {
  std::string tag;
  std::string value;
  bool url = false;
};
using RelayPageValues = std::vector<RelayPageValue>;

// A line that a repeated block puts out, with the values only it has.
struct RelayPageLine {
  std::string text;
  RelayPageValues values;
};
// Makes the lines of a block ("@@Begin<name>@@" ... "@@End<name>@@") from
// the template lines between the markers.
using RelayPageBlock = std::function<std::vector<RelayPageLine>(const std::vector<std::string>&)>;

// A page from its template (a path below the program directory such as
// "PLENKOSIGNUP/INDEX.HTM", each piece matched without regard to case):
// "HTTP/1.0 200 OK", "Content-Type: text/html" and the page, or nullopt when
// the template cannot be read. Every line is sent with CR LF and its tags
// filled ("@@PostURL@@" and "@@QuitURL@@" by url, "@@ErrorMessage@@" by
// error, then the values), cut to line_max characters, except that:
// - "@@BeginNoCrlf@@" and "@@EndNoCrlf@@" lines are dropped and switch the
//   line ends off and on again;
// - an "@@EndIfError@@" line is dropped; a "@@BeginIfError@@" line is dropped
//   and, without an error, every line up to and including the next
//   "@@EndIfError@@" line too;
// - with a block name, the block's lines are replaced by what block makes of
//   them (left out without a block function).
std::optional<std::string> RenderRelayPage(std::string_view file, std::string_view url,
                                           std::string_view error, const RelayPageValues& values,
                                           size_t line_max = kRelayPageLineMax,
                                           std::string_view block_name = {},
                                           const RelayPageBlock& block = {});

// The path of a file below the program directory (such as
// "PLENKOUSER/Operators.ini"), each piece matched without regard to case.
std::string RelayPagePath(std::string_view relative);

// The tags every sign-up and user page has: @@SystemTitle@@,
// @@CancelRedirectURL@@, @@MMSDomain@@, @@MMSHostName@@, @@MMSWAPGatewayIP@@.
RelayPageValues RelaySettingValues();

// Serves a file of a page directory (the target without its first segment);
// "Not found:  %s" is logged under "ProcessSignupRequest".
void SendRelayPageFile(Connection& connection, std::string_view directory, std::string_view target);

// "HTTP/1.0 302 Redirect" to the address; nullopt for an address that holds
// a byte at or below 0x20 (it would end the header).
std::optional<std::string> RelayRedirect(std::string_view location);
// The address of the user pages: "http://", the host and "/USER". No user
// name or password goes into it: a URL ends up in histories and logs, and a
// browser that signed in on this site sends its stored credentials to the
// plain address again (one that names a user without a password makes it drop
// them), while a new user is asked to sign in.
std::string UserPagesLocation(std::string_view host);

// ---- The gateway's web interface ----

// Every byte but letters, digits and "-._~" as '%' and two hexadecimal
// digits: a value that cannot end or split a request line or a query.
std::string EncodeQueryValue(std::string_view value);
// "http://internalsys:zulk@<address>:<port>/" with the gateway's [GORVAN]
// IPAddress (empty: 127.0.0.1) and WebPort (absent or 0: 8800).
std::string GatewayRequestBase();
// Sends the query ("?PhoneNumber=...") to the gateway as the internal
// account, for a person who waits for the page (SendGatewayUrlWithin: a
// failure is logged under log_name, with what came; no answer within
// kSmsHandoverAnswerWait leaves the request on its way).
GatewayRequestOutcome SendGatewayRequest(std::string_view query, std::string_view log_name);

// The phone number of the last request of one kind (process-wide, shared by
// the connection threads): a request for the same phone twice in a row is a
// duplicate.
class LastPhoneGuard {
 public:
  // False when the phone equals the last one (without regard to case);
  // otherwise it is remembered and the answer is true.
  bool IsNew(std::string_view phone);
  // Lets the next request for the phone through when it was the last one.
  void Forget(std::string_view phone);

 private:
  std::mutex lock_;
  std::string last_;
};

// ---- Sign-up ----

// Authorisation codes: four characters (upper-case letters and digits that
// cannot be mistaken for one another) from the kernel's random source, one
// pending code per phone number, kept in memory for kSignupCodeLifetimeMs.
// Every wrong code entered for a phone counts against its code and is
// answered only after kWrongSignupCodePause; after kSignupCodeTriesMax wrong
// ones the code is void and a new one must be asked for. A code ends when the
// account is made.
inline constexpr size_t kSignupCodeLength = 4;
inline constexpr int64_t kSignupCodeLifetimeMs = 60 * 60 * 1000;
inline constexpr unsigned kSignupCodeTriesMax = 5;
inline constexpr std::chrono::milliseconds kWrongSignupCodePause{5000};
// Most pending codes held; beyond it the oldest goes.
inline constexpr size_t kSignupCodesMax = 10000;

// The phone's pending code, or a new one when it has none.
std::string MakeSignupAuthCode(std::string_view phone);
// Whether the code is the phone's pending code (without regard to case). A
// wrong code counts against it and sets pause to kWrongSignupCodePause, the
// time its answer is put off.
bool CheckSignupAuthCode(std::string_view phone, std::string_view code,
                         std::chrono::milliseconds& pause);
// Ends the phone's code.
void ForgetSignupAuthCode(std::string_view phone);
// False when the phone equals the last one asked for (without regard to
// case); otherwise it is remembered and the answer is true.
bool IsNewSignupAuthRequest(std::string_view phone);
// Queues the code SMS for the phone in the gateway's queue directory and logs
// "MMSSignUpAuth"; nothing when the phone was the last one asked for or the
// text has no "@@AUTHCODE@@". True when a file was queued.
bool SendSignupAuthCodeSMS(const std::string& peer, std::string_view phone,
                           std::string_view text_template);

// The code SMS of [PLENKO] SMSAuthCodeTemplate (or its default) with the
// system title, queued for the phone as SendSignupAuthCodeSMS does.
bool SendSignupAuthCode(const std::string& peer, std::string_view phone);

// A number in the international format the sign-up takes: '+', a first digit
// other than 0, digits only, no longer than a stored number.
bool IsInternationalNumber(std::string_view phone);
inline constexpr const char* kPhoneFormatError =
    "Invalid format for phone number, please use international format "
    "(+CountryCodePhoneNumber).  Examples:  USA - +12025550123,  UK - +447700900123";
inline constexpr const char* kBadAuthCode = "Invalid authorisation code.  Please re-enter";
// Mail to a name that is a phone number reaches that phone's user (an alias
// is looked up first): no user may take such a name as an e-mail account.
inline constexpr const char* kNumberAliasError = "MMS E-Mail Account name cannot be a phone number";

// Serves one /SIGNUP request completely; peer is the client's address. The
// answer to a wrong code is not sent but left in put_off with its pause.
void ProcessRelaySignupRequest(Connection& connection, std::string_view request,
                               const std::string& peer, PutOffAnswer& put_off);

// Serves one /PASSWORD request completely; with an error, the recovery page
// shows it and nothing else is done.
void ProcessRelayPasswordRequest(Connection& connection, std::string_view request,
                                 std::string_view error = {});

}  // namespace gw
