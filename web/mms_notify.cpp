#include "web/mms_notify.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>

#include "core/accounting.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/http_client.h"
#include "core/http_message.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/traffic_log.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "web/sms_queue_writer.h"
#include "web/sms_submit.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";
constexpr const char* kTypeWord = "SendMMS";
constexpr const char* kPushProxyDirectory = "OUTPPGQ";

constexpr uint8_t kFieldContentLocation = 0x83;
constexpr uint8_t kFieldExpiry = 0x88;
constexpr uint8_t kFieldFrom = 0x89;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldVersion = 0x8D;
constexpr uint8_t kFieldMessageSize = 0x8E;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint8_t kFieldTransactionId = 0x98;
constexpr uint8_t kNotificationInd = 0x82;
constexpr uint8_t kRetrieveConf = 0x84;
constexpr uint8_t kVersion10 = 0x90;
constexpr uint8_t kClassPersonal = 0x80;
constexpr uint8_t kAddressPresent = 0x80;
// Value length 5, relative token, Long-integer 604800 seconds (7 days).
constexpr uint8_t kSevenDayExpiry[] = {0x05, 0x81, 0x03, 0x09, 0x3A, 0x80};
constexpr std::string_view kProtectedContentType = "application/vnd.sem.mms.protected";
constexpr size_t kConvertImagesMax = 250;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// A WSP Value-length: one octet up to 30, else the length quote and a uintvar.
void AppendValueLength(std::vector<uint8_t>& out, size_t length) {
  if (length <= 30) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

bool CopyHeader(const std::vector<uint8_t>& message, uint8_t field, std::vector<uint8_t>& out) {
  if (message.empty()) return false;
  std::vector<uint8_t> header;
  if (!FindMmsHeader(message, field, header, kMmsCopiedHeaderMax)) return false;
  out.insert(out.end(), header.begin(), header.end());
  return true;
}

MmsOutcome BadRequest(bool browser, std::vector<std::string> lines) {
  MmsOutcome o;
  o.page = MmsErrorPage(browser, "HTTP/1.0 400 Bad Request", lines);
  return o;
}

bool IsIpRecipient(const std::string& recipient) {
  std::string copy = recipient;
  return IsDottedIPv4Address(copy);
}

// The relay's push proxy queue file of one recipient; true when written.
bool QueueForPushProxy(const std::string& recipient, std::string_view notification_hex) {
  const std::string directory = ProgramDirectory() + kPushProxyDirectory + "/";
  if (!platform::EnsureDirectory(directory)) return false;
  SpoolText t;
  t.Section("WAPPUSH");
  t.Key("PhoneNumber", recipient);
  t.Key("ContentType", kMmsContentType);
  t.Key("XWapApplicationId", kMmsApplicationId);
  t.Key("Data", notification_hex);
  return CreateUniqueFile(directory, "req", t.str()).has_value();
}

// The host characters a request line may carry.
std::string HostCharacters(std::string_view host) {
  std::string out;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']') out += c;
  }
  return out;
}

}  // namespace

std::string MmsErrorPage(bool browser, std::string_view status_line,
                         const std::vector<std::string>& lines) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : status_line);
  for (const std::string& line : lines) page += line + "\r\n";
  return page;
}

MmsNotifySettings MmsNotifySettings::FromGateway() {
  const GatewayState& g = Gateway();
  MmsNotifySettings s;
  s.nokia3510_compatible = g.settings.nokia3510_compatible;
  s.short_notification = g.settings.short_mms_notification;
  s.no_subject = g.settings.mms_notification_no_subject;
  s.no_sender = g.settings.mms_notification_no_sender;
  s.header_max_size = g.settings.mms_notification_header_max_size > 0
                          ? static_cast<uint32_t>(g.settings.mms_notification_header_max_size)
                          : 0;
  s.convert_images =
      IsTrueSetting(RelayIniString("PLENKO", "ConvertImages", "", kConvertImagesMax + 1));
  s.binary_dcs = g.settings.binary_dcs;
  s.send_long_messages_as_is = g.settings.send_long_messages_as_is;
  s.separate_user_queues = g.settings.separate_user_queues;
  s.extra_http_args = g.tables.extra_http_args;
  s.push_proxy_url = GetPushProxyGatewayURL();
  return s;
}

uint32_t AnnouncedMessageSize(bool was_fetched, size_t fetched_size,
                              const MmsNotifySettings& settings) {
  if (!was_fetched) {
    return settings.header_max_size != 0 ? settings.header_max_size : kMmsDefaultAnnouncedSize;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(fetched_size, UINT32_MAX));
  if (settings.header_max_size != 0) return std::min(settings.header_max_size, n);
  if (settings.convert_images) return std::min(n, kMmsDefaultAnnouncedSize);
  return n;
}

std::vector<uint8_t> BuildMmsNotification(const MmsNotificationInput& in,
                                          const MmsNotifySettings& settings) {
  const std::vector<uint8_t>& message = in.fetched;
  std::vector<uint8_t> out = {kFieldMessageType, kNotificationInd};
  if (!CopyHeader(message, kFieldTransactionId, out)) {
    out.push_back(kFieldTransactionId);
    AppendText(out, StringPrintf("%08X", in.transaction_number));
  }
  if (!in.was_fetched || !CopyHeader(message, kFieldVersion, out)) {
    out.push_back(kFieldVersion);
    out.push_back(kVersion10);
  }
  if (!settings.short_notification && !settings.no_sender) {
    const std::string_view from = UpToNul(in.from).substr(0, kMmsNotifyTextMax);
    if (!from.empty()) {
      std::vector<uint8_t> value = {kAddressPresent};
      WriteWspTextValue(value, from);
      out.push_back(kFieldFrom);
      AppendValueLength(out, value.size());
      out.insert(out.end(), value.begin(), value.end());
    } else {
      CopyHeader(message, kFieldFrom, out);
    }
  }
  if (!settings.short_notification && !settings.no_subject) {
    const std::string_view subject = UpToNul(in.subject).substr(0, kMmsNotifyTextMax);
    if (!subject.empty()) {
      out.push_back(kFieldSubject);
      WriteWspTextValue(out, subject);
    } else if (!CopyHeader(message, kFieldSubject, out)) {
      out.push_back(kFieldSubject);
      AppendText(out, "(no subject)");
    }
  }
  if (!CopyHeader(message, kFieldMessageClass, out)) {
    out.push_back(kFieldMessageClass);
    out.push_back(kClassPersonal);
  }
  out.push_back(kFieldMessageSize);
  EncodeWspLongInteger(AnnouncedMessageSize(in.was_fetched, message.size(), settings), out);
  if (!CopyHeader(message, kFieldExpiry, out)) {
    out.push_back(kFieldExpiry);
    out.insert(out.end(), std::begin(kSevenDayExpiry), std::end(kSevenDayExpiry));
  }
  // The location takes what room is left; the URL's own limit keeps it whole.
  out.push_back(kFieldContentLocation);
  std::string_view url = UpToNul(in.url);
  const size_t room =
      kMmsNotificationMax > out.size() + 1 ? kMmsNotificationMax - out.size() - 1 : 0;
  AppendText(out, url.substr(0, room));
  return out;
}

std::string BuildMmsPushHex(uint8_t transaction_id, bool nokia3510_compatible,
                            const std::vector<uint8_t>& notification, size_t* document_offset) {
  // Header block: the content type (as text, or its well-known code), then
  // X-Wap-Application-Id x-wap-application:mms.ua.
  std::string hex = PushBytesToHex(std::vector<uint8_t>{transaction_id, 0x06});
  if (nokia3510_compatible) {
    hex += PushBytesToHex(std::vector<uint8_t>{static_cast<uint8_t>(kMmsContentType.size() + 3)});
    hex += PushBytesToHex(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(kMmsContentType.data()), kMmsContentType.size()));
    hex += "00";
  } else {
    hex += "03BE";
  }
  hex += "AF84";
  if (document_offset) *document_offset = hex.size();
  hex += PushBytesToHex(notification);
  return hex;
}

std::string MmsNotificationUrl(std::string_view value) {
  std::string url(UpToNul(value).substr(0, kMmsUrlMax));
  if (url.find("://") == std::string::npos) {
    url = "http://" + url.substr(0, kMmsUrlWithoutSchemeMax);
  }
  TrimTrailingWhitespace(url);
  return url;
}

std::string ComposedMmsRequest(const WebRequest& request, const Submission& s,
                               const std::string& stored_path, const MmsRequestContext& context,
                               const std::vector<std::string>& extra_http_args) {
  const std::string subject = RequestValue(request, "MMSSUBJECT", kMmsNotifyTextMax);
  const std::string from = RequestValue(request, "MMSFROM", kMmsNotifyTextMax);

  std::string host;
  if (!from.empty()) {
    host = RelayIniString("HostNameSenderOverride", from, "", kRelayHostNameMax + 1);
  }
  if (host.empty()) host = RelayUrlHostName();
  long port = std::strtol(RelayIniString("PLENKO", "WebPort", "80", 50).c_str(), nullptr, 10);
  if (port <= 0) port = 80;
  if (port != 80) host += StringPrintf(":%ld", port);

  std::string data_dir = GetRelayDataDirectory();
  while (!data_dir.empty() && data_dir.back() == '/') data_dir.pop_back();
  std::string path = stored_path;
  if (path.compare(0, data_dir.size(), data_dir) == 0) path.erase(0, data_dir.size());
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string message_url = host + path;

  std::string phone = RequestValue(request, "Phone", request.text().size());
  if (phone.empty()) phone = RequestValue(request, "PhoneNumber", request.text().size());

  std::string r = context.ssl && context.server_cert_present ? "GET https://" : "GET http://";
  // Only host characters, so that nothing of the header reads as a parameter.
  r += HostCharacters(GetHostHeader(request.text()));
  r += "/?PhoneNumber=" + UrlEncodeValue(phone) + "&MMSURL=" + UrlEncodeValue(message_url);
  if (!subject.empty()) r += "&MMSSUBJECT=" + UrlEncodeValue(subject);
  if (!from.empty()) r += "&MMSFROM=" + UrlEncodeValue(from);
  if (!s.sender.empty()) r += "&SENDER=" + UrlEncodeValue(s.sender);
  if (!s.validity.empty()) r += "&VALIDITY=" + UrlEncodeValue(s.validity);
  if (s.reply_requested) r += "&ReplyRequested=Yes";
  if (s.receipt_requested) r += "&ReceiptRequested=Yes";
  for (const std::string& name : extra_http_args) {
    if (name.empty()) continue;
    const std::string value = RequestValue(request, name);
    if (!value.empty()) r += "&" + UrlEncodeValue(name) + "=" + UrlEncodeValue(value);
  }
  r += " HTTP/1.0\r\n\r\n";
  return r;
}

MmsOutcome SubmitMmsNotification(const WebRequest& request, const Submission& s,
                                 const MmsNotifySettings& settings, bool own_message) {
  const bool browser = s.who.browser;
  const std::string& account = s.who.account;
  const uint8_t reference = NextConcatReference();
  const std::string validate = RequestValue(request, "MMSURLValidate", 20);
  const bool fetch = validate.empty() || IsTrueSetting(validate);

  MmsNotificationInput in;
  in.url = MmsNotificationUrl(RequestValue(request, "MMSURL", kMmsUrlMax));
  in.from = RequestValue(request, "MMSFROM", kMmsNotifyTextMax);
  in.subject = RequestValue(request, "MMSSUBJECT", kMmsNotifyTextMax);
  in.transaction_number = NextMessageId();

  if (fetch) {
    const FetchedUrl fetched =
        own_message ? FetchOwnUrlForRequester(in.url, s.who) : FetchForRequester(in.url, s.who);
    if (!fetched.body) {
      MmsOutcome o;
      o.page = UnfetchedUrlPage(browser, in.url, fetched);
      return o;
    }
    if (!StartsWithNoCase(fetched.content_type, kMmsContentType) &&
        !StartsWithNoCase(fetched.content_type, kProtectedContentType)) {
      WriteDebugLog(kLogName, "Invalid content type for MMS message:  " + fetched.content_type);
      return BadRequest(browser,
                        {"<HTML><HEAD><TITLE>", "Invalid Content Type", "</TITLE></HEAD><BODY><H1>",
                         "Error: Invalid Content Type for URL:", "</H1>",
                         HtmlEscape(fetched.content_type), "</BODY></HTML>"});
    }
    const std::string& body = *fetched.body;
    in.fetched.assign(body.begin(), body.end());
    in.was_fetched = true;
    std::vector<uint8_t> type;
    if (!FindMmsHeader(in.fetched, kFieldMessageType, type, 2) || type.size() != 2 ||
        type[1] != kRetrieveConf) {
      return BadRequest(
          browser,
          {"<HTML><HEAD><TITLE>", "Invalid MMS Content", "</TITLE></HEAD><BODY><H1>",
           "Error: Invalid MMS Content", "</H1>",
           "MMS Message Type missing or invalid (should be m-retrieve-conf)", "</BODY></HTML>"});
    }
    std::vector<uint8_t> version;
    if (!FindMmsHeader(in.fetched, kFieldVersion, version, kMmsCopiedHeaderMax)) {
      return BadRequest(
          browser, {"<HTML><HEAD><TITLE>", "Invalid MMS Content", "</TITLE></HEAD><BODY><H1>",
                    "Invalid MMS Content", "</H1>", "Error: MMS Version header missing or invalid",
                    "</BODY></HTML>"});
    }
  }

  const std::vector<uint8_t> notification = BuildMmsNotification(in, settings);
  size_t document_offset = 0;
  const std::string hex =
      BuildMmsPushHex(reference, settings.nokia3510_compatible, notification, &document_offset);
  const bool whole = settings.send_long_messages_as_is || hex.size() <= kMmsPushWholeHexMax;
  const std::vector<std::string_view> parts =
      whole ? std::vector<std::string_view>{std::string_view(hex).substr(0, kMmsPushSingleHexMax)}
            : CutHex(hex, kPushPartHex);
  const uint32_t count = static_cast<uint32_t>(parts.size());
  const uint8_t dcs = settings.binary_dcs;

  MmsOutcome outcome;
  if (!account.empty()) {
    const uint32_t admitted = static_cast<uint32_t>(s.recipients.size()) * count;
    std::string reason;
    AccountingMessage m;
    m.account = account;
    m.submit_ip = s.who.peer;
    m.sender = s.sender;
    m.binary = true;
    m.dcs = dcs;
    m.udh_hex = kWapPushUdh;
    m.data = hex;
    if (!AdmitAccountMessages(account, m, s.recipients, admitted, reason)) {
      outcome.page = QuotaExceededPage(browser, reason);
      return outcome;
    }
  }

  std::vector<uint8_t> octets = PushHexToBytes(hex);
  if (octets.size() > kMmsDatagramMax) octets.resize(kMmsDatagramMax);
  const std::string_view notification_hex = std::string_view(hex).substr(document_offset);
  const std::string sub = settings.separate_user_queues ? account : std::string();
  SmsQueueFields fields = CommonQueueFields(s);
  fields.pid = 0;
  fields.dcs = dcs;
  fields.binary = true;
  uint32_t charged = 0;
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    if (IsIpRecipient(recipient)) {
      WriteSmsWebLog(s.who.peer, account, recipient, kTypeWord);
      if (!SendPushDatagram(recipient, octets, settings.transport)) {
        WriteDebugLog(kLogName, "MMS notification to " + recipient + " not sent");
      }
      continue;
    }
    if (!settings.push_proxy_url.empty()) {
      if (!QueueForPushProxy(recipient, notification_hex)) {
        outcome.not_queued.Add(recipient);
        continue;
      }
      RecordProxyPush(s, recipient, kTypeWord, kMmsContentType, 0, hex, dcs, kWapPushUdh);
      if (!account.empty()) ++charged;
      continue;
    }
    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t part_reference = count > 1 ? NextFreeConcatReference(directory, recipient) : 0;
    fields.phone_number = recipient;
    for (uint32_t k = 0; k < count; ++k) {
      fields.data = std::string(parts[k]);
      fields.udh = count == 1 ? std::string(kWapPushUdh)
                              : PushPartUdh(kWapPushPortElement, part_reference, count, k + 1);
      const std::string text =
          SmsQueueFileText(fields, QueueKeyOrder::kParts, &request, &settings.extra_http_args);
      const std::optional<std::string> path =
          count == 1
              ? CreateUniqueFile(directory, "req", text)
              : CreateSegmentQueueFile(directory, recipient, part_reference, count, k + 1, text);
      if (!path) {  // that part is neither sent nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name(FileBaseName(*path));
      outcome.answers.push_back(
          RecordQueuedBinaryPart(s, recipient, name, kTypeWord, kTypeWord, dcs, fields));
      if (!account.empty()) ++charged;
    }
  }
  if (!account.empty() && charged > 0) {
    ChargeAccountMessages(account, charged);
  }
  return outcome;
}

}  // namespace gw
