// The common step of every message submission on the web interface: the
// recipients (with distribution lists), the text or data, the user data
// header, pid and dcs, the sender and the optional keys that every message
// type shares, the receipt for an earlier message, and the choice of the
// message type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/spool.h"
#include "web/request_params.h"

namespace gw {

// Bounds of the submission's values (longer input is cut, but for the text:
// a longer text is refused).
inline constexpr size_t kRecipientEntryMax = 100;
// Most recipients of one submission, after its lists are expanded: a short
// request that names a big list many times would otherwise make one
// connection hold recipients beyond any memory.
inline constexpr size_t kSubmissionRecipientsMax = 1000000;
inline constexpr size_t kSubmissionTextMax = 8191;
inline constexpr size_t kUdhMax = 499;
inline constexpr size_t kSenderMax = 149;
inline constexpr size_t kValidityMax = 49;
inline constexpr size_t kServiceTypeMax = 99;
inline constexpr size_t kBillingInfoMax = 99;
inline constexpr size_t kSmscRouteMax = 99;
inline constexpr size_t kReceiptMessageIdMax = 99;
inline constexpr size_t kLocalUserMax = 99;
inline constexpr size_t kContinueUrlMax = 1023;
inline constexpr size_t kSmppOptionsMax = 499;
inline constexpr size_t kSmppOptionValueMax = 1023;
inline constexpr size_t kDistributionLineMax = 249;
inline constexpr const char* kDistributionListDirectory = "DLists";
inline constexpr const char* kDefaultContinueUrl = "javascript:history.back()";

// How long the fetches of the URLs that one request names may take in all:
// its requester (a person at a browser, or an application) waits for the
// answer meanwhile.
inline constexpr int kRequestFetchSeconds = 30;

// Who submits.
struct Submitter {
  std::string account;        // empty for an anonymous request
  std::string forced_sender;  // the account's forced sender list
  std::string peer;           // the peer's dotted address
  bool browser = false;       // the User-agent holds "Mozilla"
  // The requester's connection, which waits for the answer: once it has
  // been reset or has failed (platform::PeerHasGone), a fetch for the
  // request is given up; a requester that only ended its sending side still
  // waits. -1: none.
  int connection_fd = -1;
  // The time of the program's clock (platform::MonotonicMs) by which the
  // fetches for the request are over (kRequestFetchSeconds after it came);
  // 0: none of its own.
  int64_t fetches_until_ms = 0;
};

// What URLs named in the request are fetched with: the gateway's client,
// within the request's time and given up once the requester has surely gone
// (its connection reset or failed); for
// a requester that is not on this machine (its address is none of the
// host's own, the same test that admits the internal account), logged in or
// not, an outside requester's, which never reaches this host's own services.
UrlClientContext UrlClientFor(const Submitter& who);

// What fetching a URL for a requester gave: the content, never empty, and
// its type; none when it was not fetched (the requester left meanwhile, or
// it was empty: there is nothing to send), with not_allowed when the URL
// may not be fetched for them, or busy when it was not tried because the
// port has no room for another wait on another server (WaitingOnOtherServer):
// the request is told to come back later (UnfetchedUrlPage).
struct FetchedUrl {
  std::optional<std::string> body;
  std::string content_type = {};
  bool not_allowed = false;
  bool busy = false;
};
// Fetches a URL that the request names, for its requester (UrlClientFor).
// Why it was not fetched is logged.
FetchedUrl FetchForRequester(std::string_view url, const Submitter& who);
// Fetches a URL of the gateway's own making (a message it stored for the
// request) with the gateway's client, for the requester who waits: within
// kRequestFetchSeconds of its start, given up once they have gone.
FetchedUrl FetchOwnUrlForRequester(std::string_view url, const Submitter& who);

struct Submission {
  std::vector<std::string> recipients;
  std::string text;  // UTF-8 text, or hexadecimal data when binary
  bool binary = false;
  std::string udh;  // hexadecimal
  // A text given with a UDH and sent as septets packed behind it: those
  // septets (text holds them packed), for cutting the message into parts.
  std::vector<uint8_t> udh_text_septets;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string sender;
  std::string validity;
  std::string service_type;
  std::string billing_info;
  std::string smsc_route;
  bool reply_requested = false;
  bool receipt_requested = false;
  bool receipt_delivered = false;
  bool receipt_failed = false;
  bool receipt_intransit = false;
  std::string receipt_message_id;
  std::string local_user;
  bool view_only = false;
  std::string continue_url = kDefaultContinueUrl;
  int code_page = 0;
  std::string smpp_options;
  Submitter who;
};

// Reads and checks the common parameters into out. Returns "" when they are
// usable, else the error text for the "Invalid Parameter" page.
std::string ReadSubmission(const WebRequest& request, const Submitter& who, Submission& out);

// Expands a recipient text: entries split at ',', ';' and bytes at or below
// 0x20; an entry that names a list file (entry + ".TXT" in the account's
// directory of DLists, or in DLists itself without an account) gives the
// first word of each of its lines; any other entry is itself a recipient.
// Recipients other than dotted IPv4 addresses are cleaned to '+' and digits;
// empty ones are dropped. The expansion stops as soon as the list holds more
// than kSubmissionRecipientsMax recipients.
void LoadDistributionList(std::string_view account, std::string_view text,
                          std::vector<std::string>& list);

// For each name of the list whose request parameter has a non-empty value,
// the line name=value (value decoded, at most 8191 bytes).
void WriteExtraHttpArgs(SpoolText& file, const WebRequest& request,
                        const std::vector<std::string>& names);

// The message types of a submission, in the order they are tried.
enum class SubmissionType {
  kRingTone,
  kPicture,
  kEms,
  kVoiceMail,
  kWapPush,
  kMms,
  kMmsNotification,
  kWapBookmark,
  kOtaSettings,
  kOtaBrowser,
  kSyncMl,
  kImps,
  kOmaProvisioning,
  kTextOrBinary,
};
SubmissionType ChooseSubmissionType(const WebRequest& request);
// A short name of the type for answers and logs ("ring tone", "MMS" ...).
std::string_view SubmissionTypeName(SubmissionType type);

// The common headers of generated pages: content type and no caching, then
// the empty line.
std::string PageHead(std::string_view status_line);
// The error page of a submission whose parameters are unusable (status 400,
// or 200 for a browser); the error text is shown HTML-escaped.
std::string InvalidParameterPage(bool browser, std::string_view error);
// The answer to a submission that names a URL the gateway may not fetch for
// its requester (UrlResponse::not_allowed): the invalid-parameter page, whose
// text says that the URL is not allowed. The refusal is logged.
std::string UrlNotAllowedPage(bool browser, std::string_view url);
// The answer to a submission that names a URL the gateway could not fetch
// (no connection, no answer, an answer other than 2xx...): status 400, or
// 200 for a browser, with the URL named. Logged with the URL's credentials
// masked; the reason is RetrieveURL's log line before it.
std::string UnableToFetchUrlPage(bool browser, std::string_view url);
// The answer to a request whose URL was not fetched: UrlNotAllowedPage,
// the server's busy answer (503 with Retry-After) when the fetch found no
// room to wait, else UnableToFetchUrlPage.
std::string UnfetchedUrlPage(bool browser, std::string_view url, const FetchedUrl& fetched);
// The answer to a request of a kind that this gateway does not serve (501,
// or 200 for a browser).
std::string NotAvailablePage(bool browser, std::string_view what);
// HTML escaping of &, <, > and ".
std::string HtmlEscape(std::string_view text);

}  // namespace gw
