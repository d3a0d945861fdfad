#include "web/submission.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/address_lists.h"
#include "core/codepage.h"
#include "core/connection_server.h"
#include "core/debug_log.h"
#include "core/file_lines.h"
#include "core/gsm7.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/link_section_name.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/text_encoding.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/program_dir.h"
#include "platform/os/socket.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
// Room for the text in UTF-8 after its conversion from a code page (every
// byte of the longest text taken may become several).
constexpr size_t kConvertedTextRoom = 4 * (kSubmissionTextMax + 1);

bool IsHexText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Case-insensitive index of the list files of one directory.
class ListFiles {
 public:
  explicit ListFiles(std::string dir) : dir_(std::move(dir)) {
    for (const platform::DirEntry& e : platform::ListDirectory(dir_, "*.TXT")) {
      if (!e.is_directory) names_.emplace(Upper(e.name), e.name);
    }
  }
  // The path of entry + ".TXT", or "" when there is no such file.
  std::string Find(std::string_view entry) const {
    if (names_.empty()) return {};
    auto it = names_.find(Upper(std::string(entry) + ".TXT"));
    return it == names_.end() ? std::string() : platform::JoinPath(dir_, it->second);
  }

 private:
  static std::string Upper(std::string s) {
    for (char& c : s) c = CharToUpper(c);
    return s;
  }
  std::string dir_;
  std::map<std::string, std::string> names_;
};

std::string DistributionListDirectory(std::string_view account) {
  std::string dir = platform::ProgramPath(kDistributionListDirectory);
  if (account.empty()) return dir;
  // The account's directory as it is spelled on disk; one that is not there
  // holds no lists.
  std::optional<std::string> found = platform::FindNameNoCase(dir, SafeFileName(account));
  return found ? platform::JoinPath(dir, *found) : std::string();
}

void SkipUtf8Bom(int fd) {
  unsigned char bom[3];
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (::read(fd, bom, 3) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) return;
  ::lseek(fd, start, SEEK_SET);
}

void AddRecipient(std::string number, std::vector<std::string>& list) {
  if (!IsDottedIPv4Address(number)) CleanPhoneNumber(number);
  if (!number.empty()) list.push_back(std::move(number));
}

void AppendListFile(const std::string& path, std::vector<std::string>& list) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  SkipUtf8Bom(fd);
  std::string line;
  while (list.size() <= kSubmissionRecipientsMax &&
         ReadFileLine(fd, line, kDistributionLineMax + 1)) {
    CutAtSpace(line);
    AddRecipient(line, list);
  }
  ::close(fd);
}

bool IsEntrySeparator(char c) {
  return c == ',' || c == ';' || static_cast<unsigned char>(c) <= 0x20;
}

bool KnownSmscRoute(std::string_view route) {
  for (unsigned n = 1;; ++n) {
    std::string link = GatewayIniString("GORVAN", StringPrintf("Modem%u", n), "", 100);
    if (link.empty()) return false;
    if (platform::EqualsNoCase(link, route)) return true;
    std::string route_name = GatewayIniString(LinkNameToSectionName(link), "RouteName", "", 100);
    if (!route_name.empty() && platform::EqualsNoCase(route_name, route)) return true;
  }
}

std::string TwoDigitStamp(const platform::LocalTime& t) {
  return StringPrintf("%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour, t.minute);
}

// Turns the submission into the receipt for an earlier message; false when
// the message-id store does not know the id.
bool MakeReceipt(Submission& s) {
  char report_id[100] = {0};
  char local_user[100] = {0};
  char recipient[150] = {0};
  char sender[150] = {0};
  long long submitted = 0;
  s.local_user.copy(local_user, sizeof local_user - 1);
  if (SMSCMessageIdGet2("HTTP", s.receipt_message_id.c_str(), report_id, sizeof report_id,
                        local_user, sizeof local_user, recipient, sizeof recipient, sender,
                        sizeof sender, &submitted) == 0) {
    return false;
  }
  s.binary = false;
  s.pid = 0;
  s.dcs = 0;
  if (!s.receipt_delivered && !s.receipt_failed && !s.receipt_intransit) {
    s.receipt_delivered = true;
  }
  const std::string id = report_id[0] ? report_id : "unknown";
  const char* status = s.receipt_delivered   ? "DELIVRD"
                       : s.receipt_intransit ? "ENROUTE"
                                             : "REJECTD";
  const unsigned error = (s.receipt_delivered || s.receipt_intransit) ? 0 : 999;
  const platform::LocalTime submit_time =
      platform::ToLocalTime(platform::SystemTime{} + std::chrono::seconds(submitted));
  s.text = StringPrintf("id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X",
                        id.c_str(), s.receipt_delivered ? 1 : 0, TwoDigitStamp(submit_time).c_str(),
                        TwoDigitStamp(platform::LocalNow()).c_str(), status, error);
  if (report_id[0]) s.receipt_message_id = report_id;
  s.local_user = local_user;
  if (sender[0]) s.sender = sender;
  s.recipients.clear();
  LoadDistributionList({}, recipient[0] ? recipient : "unknown", s.recipients);
  return true;
}

// The text of a binary message with a UDH that is not hexadecimal: encoded as
// UCS-2 or as packed septets after the header.
void EncodeTextForUdh(Submission& s) {
  if (UTF8StringRequiresUnicodeEncoding(s.text)) {
    s.dcs = Ucs2Dcs(s.dcs);
    WriteDebugLog(kLogName, "SMS message must be submitted with Unicode");
    WriteDebugLog(kLogName, s.text);
    std::u16string units;
    Utf8ToUcs2(s.text, units, kMaxTextUnits);
    s.text = UnitsToHex(units);
  } else {
    std::vector<uint8_t> septets(kMaxCountedSeptets);
    septets.resize(Utf8ToGsm(s.text, septets));
    s.text = PackSeptetsToHex(septets, s.udh.size() / 2);
    s.udh_text_septets = std::move(septets);
  }
}

}  // namespace

void LoadDistributionList(std::string_view account, std::string_view text,
                          std::vector<std::string>& list) {
  const std::string dir = DistributionListDirectory(account);
  const ListFiles files(dir);
  size_t i = 0;
  while (i < text.size() && list.size() <= kSubmissionRecipientsMax) {
    while (i < text.size() && IsEntrySeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsEntrySeparator(text[i])) ++i;
    if (i == start) continue;
    std::string_view entry = text.substr(start, std::min(i - start, kRecipientEntryMax));
    std::string path = dir.empty() ? std::string() : files.Find(entry);
    if (!path.empty()) {
      AppendListFile(path, list);
    } else {
      AddRecipient(std::string(entry), list);
    }
  }
}

void WriteExtraHttpArgs(SpoolText& file, const WebRequest& request,
                        const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    std::string value = RequestValue(request, name, kParameterValueMax);
    if (!value.empty()) file.Key(name, value);
  }
}

UrlClientContext UrlClientFor(const Submitter& who) {
  UrlClientContext context = GatewayUrlClient();
  context.outside_requester = IsOutsideRequester(who.peer);
  context.until_ms = who.fetches_until_ms;
  context.requester_fd = who.connection_fd;
  return context;
}

std::string ReadSubmission(const WebRequest& request, const Submitter& who, Submission& s) {
  s = Submission{};
  s.who = who;
  std::string error;
  auto fail = [&error](std::string text) {
    if (error.empty()) error = std::move(text);
  };

  // 1. Recipients.
  const size_t phone_max = std::max<size_t>(request.text().size(), 8192);
  std::string phone = RequestValue(request, "Phone", phone_max);
  if (phone.empty()) phone = RequestValue(request, "PhoneNumber", phone_max);
  LoadDistributionList(who.account, phone, s.recipients);
  WriteDebugLog("Debug", StringPrintf("%zu recipient entries", s.recipients.size()));

  // 2, 3. Text or data, header, pid and dcs.
  // One byte beyond the bound is read, so that a longer text is refused
  // rather than sent cut as if it were whole.
  s.text = RequestValue(request, "Text", kSubmissionTextMax + 1);
  if (s.text.empty()) {
    s.text = RequestValue(request, "Data", kSubmissionTextMax + 1);
    s.binary = true;
  }
  s.udh = RequestValue(request, "UDH", kUdhMax);
  s.pid = static_cast<uint8_t>(ParseHexNumber(RequestValue(request, "pid", 20)));
  s.dcs = static_cast<uint8_t>(ParseHexNumber(RequestValue(request, "dcs", 20)));
  if (!s.udh.empty()) s.binary = true;

  // 4. Sender, held to the account's forced senders.
  s.sender = RequestValue(request, "Sender", kSenderMax);
  if (!who.forced_sender.empty() && !IsInCommaList(s.sender, who.forced_sender)) {
    s.sender = who.forced_sender.substr(0, who.forced_sender.find(','));
  }

  // 5. The optional keys.
  s.validity = RequestValue(request, "Validity", kValidityMax);
  s.service_type = RequestValue(request, "ServiceType", kServiceTypeMax);
  s.billing_info = RequestValue(request, "BillingInfo", kBillingInfoMax);
  s.smsc_route = RequestValue(request, "SMSCRoute", kSmscRouteMax);
  s.reply_requested = IsTrueSetting(RequestValue(request, "ReplyRequested", 20));
  std::string receipt = RequestValue(request, "Receipt", 20);
  if (receipt.empty()) receipt = RequestValue(request, "ReceiptRequested", 20);
  if (receipt.empty()) receipt = GatewayIniString("GORVAN", "ReceiptRequested", "", 20);
  s.receipt_requested = IsTrueSetting(receipt);
  s.receipt_delivered = IsTrueSetting(RequestValue(request, "ReceiptDelivered", 20));
  s.receipt_failed = IsTrueSetting(RequestValue(request, "ReceiptFailed", 20));
  s.receipt_intransit = IsTrueSetting(RequestValue(request, "ReceiptIntransit", 20));
  s.receipt_message_id = RequestValue(request, "ReceiptMessageId", kReceiptMessageIdMax);
  s.local_user = RequestValue(request, "LocalUser", kLocalUserMax);
  s.view_only = RequestParameterGiven(request, "OTA_SUBMIT_VIEWXML");

  // 6. Where the result page continues.
  std::string url = RequestValue(request, "ContinueURL", kContinueUrlMax);
  if (url.empty()) url = kDefaultContinueUrl;
  if (url.find("://") == std::string::npos &&
      FindTextNoCase(url, "javascript:") == std::string::npos) {
    url = "http://" + url;
  }
  s.continue_url = url.substr(0, kContinueUrlMax);

  // 7. The text's character set.
  std::string charset = RequestValue(request, "charset", 100);
  if (!charset.empty() && !platform::EqualsNoCase(charset, "utf-8")) {
    s.code_page = CharsetToCodePage(charset);
    if (s.code_page != 0) CodePageToUtf8(s.text, kConvertedTextRoom, s.code_page);
  }
  if (s.text.size() > kSubmissionTextMax) {
    const std::string text = StringPrintf(
        "Message too long (Text/Data may hold at most %zu bytes).", kSubmissionTextMax);
    WriteDebugLog(kLogName, StringPrintf("Refused from %s: ", who.peer.c_str()) + text);
    fail(text);
  }

  // 8. A receipt for an earlier message.
  if (!s.receipt_message_id.empty() && !MakeReceipt(s)) {
    fail("ReceiptMessageId not found in our local database");
  }
  // 9. Recipients.
  if (s.recipients.empty() && !s.view_only) fail("Invalid format for telephone number.");
  if (s.recipients.size() > kSubmissionRecipientsMax) {
    const std::string text = StringPrintf("Too many recipients (at most %zu in one submission).",
                                          kSubmissionRecipientsMax);
    WriteDebugLog(kLogName, StringPrintf("Refused from %s: ", who.peer.c_str()) + text);
    fail(text);
  }
  // 10. The SMSC route must name a link.
  if (error.empty() && !s.smsc_route.empty() && !KnownSmscRoute(s.smsc_route)) {
    fail("Unknown smscRoute=" + s.smsc_route);
  }
  // 11. SMPP options.
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name =
        GetRequestParameterName(request, "SMPPOption_", n, kSmppOptionsMax);
    if (!name) break;
    std::string pair = (s.smpp_options.empty() ? "" : "; ") + *name + "=" +
                       RequestValue(request, *name, kSmppOptionValueMax);
    s.smpp_options += pair;
    if (s.smpp_options.size() >= kSmppOptionsMax) {
      s.smpp_options.resize(kSmppOptionsMax);
      break;
    }
  }
  // 12, 13. Header and binary data must be hexadecimal.
  if (error.empty() && !s.udh.empty() && !IsHexText(s.udh)) {
    fail("Invalid format for UDH (hexadecimal digit characters only).");
  }
  if (error.empty() && s.binary && !IsHexText(s.text)) {
    if (!s.udh.empty()) {
      EncodeTextForUdh(s);
    } else {
      fail(
          "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
          "characters only).");
    }
  }
  return error;
}

SubmissionType ChooseSubmissionType(const WebRequest& r) {
  auto given = [&r](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&r](std::string_view n) { return RequestParameterGiven(r, n); });
  };
  auto found = [&r](std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(),
                       [&r](std::string_view n) { return HasRequestParameter(r, n); });
  };
  if (given({"RingToneDataText", "RingToneDataFile", "RingToneDataURL"})) {
    return SubmissionType::kRingTone;
  }
  if (given({"PictureMessageDataText", "PictureMessageDataFile", "PictureMessageDataURL"})) {
    return SubmissionType::kPicture;
  }
  if (given({"EMSText"})) return SubmissionType::kEms;
  if (given({"VoiceMail"})) return SubmissionType::kVoiceMail;
  if (given({"WAPURL"})) return SubmissionType::kWapPush;
  if (found({"MMSText", "MMSImageFile", "MMSFile[]", "MMSFile"})) return SubmissionType::kMms;
  if (given({"MMSURL"})) return SubmissionType::kMmsNotification;
  if (given({"WAPBookmark"})) return SubmissionType::kWapBookmark;
  if (found({"OTA", "OTASyncML", "OTAOMA", "OMAOTA", "OTAXMLSettings", "OTABookmark"})) {
    return SubmissionType::kOtaSettings;
  }
  if (found({"OTA_BEARER", "OTA_NAME", "OTA_URL", "OTA_MMSURL"})) {
    return SubmissionType::kOtaBrowser;
  }
  if (found({"OTASYNCML_NAME", "OTASYNCML_HOSTADDR"})) return SubmissionType::kSyncMl;
  if (found({"OTAIMPS_NAME", "OTAIMPS_HOSTADDR"})) return SubmissionType::kImps;
  if (found({"OTAOMA_BOOTSTRAP_NAME", "OTAOMA_NAPDEF_NAME", "OTAOMA_PXLOGICAL_NAME"})) {
    return SubmissionType::kOmaProvisioning;
  }
  return SubmissionType::kTextOrBinary;
}

std::string_view SubmissionTypeName(SubmissionType type) {
  switch (type) {
    case SubmissionType::kRingTone:
      return "Ring tone messages";
    case SubmissionType::kPicture:
      return "Picture messages";
    case SubmissionType::kEms:
      return "EMS messages";
    case SubmissionType::kVoiceMail:
      return "Voice mail indications";
    case SubmissionType::kWapPush:
      return "WAP push messages";
    case SubmissionType::kMms:
      return "MMS messages";
    case SubmissionType::kMmsNotification:
      return "MMS notifications";
    case SubmissionType::kWapBookmark:
      return "WAP bookmarks";
    case SubmissionType::kOtaSettings:
      return "OTA settings";
    case SubmissionType::kOtaBrowser:
      return "OTA browser settings";
    case SubmissionType::kSyncMl:
      return "SyncML settings";
    case SubmissionType::kImps:
      return "IMPS settings";
    case SubmissionType::kOmaProvisioning:
      return "OMA provisioning";
    case SubmissionType::kTextOrBinary:
      return "Text messages";
  }
  return "This request";
}

std::string HtmlEscape(std::string_view text) {
  std::string out = "@@Value@@";
  ReplaceTagHtml(out, "@@Value@@", text);
  return out;
}

std::string PageHead(std::string_view status_line) {
  std::string head(status_line);
  head +=
      "\r\n"
      "Content-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
      "\r\n";
  return head;
}

std::string InvalidParameterPage(bool browser, std::string_view error) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 400 Bad Request");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Invalid Parameter\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error:  Invalid Parameter\r\n"
      "</H1>\r\n";
  page += HtmlEscape(error);
  page += "\r\n</BODY></HTML>\r\n";
  return page;
}

namespace {

// A URL as logs and refusals show it: credentials masked, and nothing of it
// ends a line.
std::string ShownUrl(std::string_view url) {
  std::string shown = MaskCredentials(url);
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  return shown;
}

// The fetch of FetchForRequester and FetchOwnUrlForRequester, with why a URL
// gave nothing logged.
FetchedUrl FetchWith(std::string_view url, const UrlClientContext& client) {
  UrlResponse response;
  FetchedUrl fetched;
  // The server the URL names may take its time: the port's worker serves
  // others meanwhile, within the port's bounds on such waits.
  const WaitingOnOtherServer waiting;
  if (!waiting.allowed()) {
    WriteDebugLog(kLogName,
                  "No room to wait for another server: the request is told to come "
                  "back later: " +
                      ShownUrl(url));
    fetched.busy = true;
    return fetched;
  }
  const bool ok = RetrieveURL(url, "", response, client);
  fetched.not_allowed = response.not_allowed;
  if (response.requester_gone) {
    WriteDebugLog(kLogName,
                  "The requester has gone while a URL was fetched for it: nothing of "
                  "the request is sent");
  } else if (response.out_of_time) {
    WriteDebugLog(kLogName, StringPrintf("The URLs of a request are fetched within %d seconds",
                                         kRequestFetchSeconds));
  } else if (ok && response.body_length == 0) {
    WriteDebugLog(kLogName, "No content at URL: " + ShownUrl(url));
  } else if (ok) {
    fetched.body = std::string(response.body());
    fetched.content_type = response.content_type;
  }
  return fetched;
}

}  // namespace

FetchedUrl FetchForRequester(std::string_view url, const Submitter& who) {
  return FetchWith(url, UrlClientFor(who));
}

FetchedUrl FetchOwnUrlForRequester(std::string_view url, const Submitter& who) {
  UrlClientContext client = GatewayUrlClient();
  client.until_ms = platform::MonotonicMs() + int64_t{kRequestFetchSeconds} * 1000;
  client.requester_fd = who.connection_fd;
  return FetchWith(url, client);
}

std::string UrlNotAllowedPage(bool browser, std::string_view url) {
  const std::string shown = ShownUrl(url);
  WriteDebugLog(kLogName, "URL not allowed for this request: " + shown);
  return InvalidParameterPage(browser, "URL not allowed: " + shown);
}

std::string UnableToFetchUrlPage(bool browser, std::string_view url) {
  WriteDebugLog(kLogName, "Unable to fetch URL: " + ShownUrl(url));
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 400 Bad Request");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Invalid URL\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error: Unable to fetch URL:\r\n"
      "</H1>\r\n";
  page += HtmlEscape(url);
  page += "\r\n</BODY></HTML>\r\n";
  return page;
}

std::string UnfetchedUrlPage(bool browser, std::string_view url, const FetchedUrl& fetched) {
  if (fetched.not_allowed) return UrlNotAllowedPage(browser, url);
  if (fetched.busy) return BusyHttpAnswer(std::chrono::seconds(kNoRoomRetrySeconds));
  return UnableToFetchUrlPage(browser, url);
}

std::string NotAvailablePage(bool browser, std::string_view what) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : "HTTP/1.0 501 Not Implemented");
  page +=
      "<HTML><HEAD><TITLE>\r\n"
      "Not Available\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error:  Not Available\r\n"
      "</H1>\r\n";
  page += HtmlEscape(what);
  page += " are not available on this gateway.\r\n</BODY></HTML>\r\n";
  return page;
}

}  // namespace gw
