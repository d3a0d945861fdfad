#include "web/wap_push.h"

#include <vector>

#include "core/accounting.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/mms_content.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/text_encoding.h"
#include "core/traffic_log.h"
#include "core/wbxml.h"
#include "platform/os/dir_list.h"
#include "web/sms_queue_writer.h"

namespace gw {
namespace {

constexpr std::string_view kSlContentType = "application/vnd.wap.slc";
constexpr std::string_view kSiContentType = "application/vnd.wap.sic";
constexpr std::string_view kBookmarkContentType = "application/x-wap-prov.browser-bookmarks";

struct PrefixToken {
  std::string_view prefix;
  uint8_t sl;
  uint8_t si;
};
constexpr PrefixToken kUrlPrefixes[] = {
    {"http://www.", 0x0A, 0x0D},
    {"http://", 0x09, 0x0C},
    {"https://www.", 0x0C, 0x0F},
    {"https://", 0x0B, 0x0E},
};
constexpr uint8_t kSlUrlWhole = 0x08;
constexpr uint8_t kSiUrlWhole = 0x0B;

struct ActionToken {
  std::string_view name;
  uint8_t token;
};
constexpr ActionToken kSlActions[] = {
    {"execute-low", 0x05}, {"execute-high", 0x06}, {"cache", 0x07}};
constexpr ActionToken kSiActions[] = {{"signal-none", 0x05},   {"signal-low", 0x06},
                                      {"signal-medium", 0x07}, {"signal-high", 0x08},
                                      {"delete", 0x09}};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

void AppendOctet(std::string& hex, uint8_t octet) {
  hex += NibbleToHex(octet >> 4);
  hex += NibbleToHex(octet & 0x0F);
}

// The text's bytes up to its first NUL.
void AppendBytes(std::string& hex, std::string_view text) {
  for (char c : text.substr(0, text.find('\0'))) AppendOctet(hex, static_cast<uint8_t>(c));
}

// An inline string: 03, the bytes, 00.
void AppendInline(std::string& hex, std::string_view text) {
  hex += "03";
  AppendBytes(hex, text);
  hex += "00";
}

// The attribute token of the URL's prefix and the inline rest of the URL.
void AppendUrl(std::string& hex, std::string_view url, bool si) {
  for (const PrefixToken& p : kUrlPrefixes) {
    if (StartsWithNoCase(url, p.prefix)) {
      AppendOctet(hex, si ? p.si : p.sl);
      AppendInline(hex, url.substr(p.prefix.size()));
      return;
    }
  }
  AppendOctet(hex, si ? kSiUrlWhole : kSlUrlWhole);
  AppendInline(hex, url);
}

template <size_t N>
void AppendAction(std::string& hex, std::string_view action, const ActionToken (&table)[N]) {
  for (const ActionToken& a : table) {
    if (platform::EqualsNoCase(action, a.name)) {
      AppendOctet(hex, a.token);
      return;
    }
  }
}

std::string TransactionStart(uint8_t transaction_id) {
  std::string hex;
  AppendOctet(hex, transaction_id);
  hex += "06";
  return hex;
}

// What differs between the kinds of push on their way to the recipients.
struct Delivery {
  const WapPushMessage* message = nullptr;
  std::string_view port_element;
  std::string_view udh;
  const char* type_word = "";
  bool by_ip_and_proxy = false;  // SI and SL: UDP to IP recipients, push proxy queue
};

// Push parts are binary and carry no protocol identifier of the user's.
SmsQueueFields CommonFields(const Submission& s) {
  SmsQueueFields f = CommonQueueFields(s);
  f.pid = 0;
  f.binary = true;
  return f;
}

bool IsIpRecipient(const std::string& recipient) {
  std::string copy = recipient;
  return IsDottedIPv4Address(copy);
}

// A file for the relay's push proxy queue; true when it was written.
bool QueueForPushProxy(const std::string& recipient, const WapPushMessage& m) {
  const std::string directory = ProgramDirectory() + kPushProxyQueueDirectory + "/";
  if (!platform::EnsureDirectory(directory)) return false;
  SpoolText t;
  t.Section("WAPPUSH");
  t.Key("PhoneNumber", recipient);
  t.Key("ContentType", m.content_type);
  t.Key("Data", std::string_view(m.hex).substr(m.document_offset));
  return CreateUniqueFile(directory, "req", t.str()).has_value();
}

SubmitOutcome Deliver(const WebRequest& request, const Submission& s,
                      const WapPushSettings& settings, const Delivery& d) {
  SubmitOutcome outcome;
  const std::string& hex = d.message->hex;
  const std::string& account = s.who.account;
  const uint8_t dcs = settings.delivery.binary_dcs;

  // A text of at most 133 octets goes whole; a longer one in parts of 128
  // octets (the request's values keep that below 255 parts).
  const bool whole = settings.sms.send_long_messages_as_is || hex.size() <= kWapWholeHexMax;
  const std::vector<std::string_view> parts =
      whole ? std::vector<std::string_view>{std::string_view(hex).substr(0, kWapSingleHexMax)}
            : CutHex(hex, kPushPartHex);
  const uint32_t count = static_cast<uint32_t>(parts.size());

  if (!account.empty()) {
    const uint32_t admitted = static_cast<uint32_t>(s.recipients.size()) * count;
    std::string reason;
    AccountingMessage m;
    m.account = account;
    m.submit_ip = s.who.peer;
    m.sender = s.sender;
    m.binary = true;
    m.dcs = dcs;
    m.udh_hex = d.udh;
    m.data = hex;
    if (!AdmitAccountMessages(account, m, s.recipients, admitted, reason)) {
      outcome.refused = true;
      outcome.reason = reason;
      return outcome;
    }
  }

  const std::string sub = settings.sms.separate_user_queues ? account : std::string();
  const std::vector<uint8_t> octets = d.by_ip_and_proxy ? PushHexToBytes(hex) : std::vector<uint8_t>();
  SmsQueueFields fields = CommonFields(s);
  fields.dcs = dcs;
  uint32_t charged = 0;
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    if (d.by_ip_and_proxy && IsIpRecipient(recipient)) {
      WriteSmsWebLog(s.who.peer, account, recipient, "WAPPush");
      SendPushDatagram(recipient, octets, settings.delivery.transport);
      continue;
    }
    if (d.by_ip_and_proxy && !settings.push_proxy_url.empty()) {
      if (!QueueForPushProxy(recipient, *d.message)) {
        outcome.not_queued.Add(recipient);
        continue;
      }
      RecordProxyPush(s, recipient, "WAPPush", d.message->content_type, dcs, hex, dcs, kWapPushUdh);
      if (!account.empty()) ++charged;
      continue;
    }

    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t reference = count > 1 ? NextFreeConcatReference(directory, recipient) : 0;
    fields.phone_number = recipient;
    for (uint32_t k = 0; k < count; ++k) {
      fields.data = std::string(parts[k]);
      fields.udh = count == 1 ? std::string(d.udh)
                              : PushPartUdh(d.port_element, reference, count, k + 1);
      const std::string text =
          SmsQueueFileText(fields, QueueKeyOrder::kParts, &request, &settings.sms.extra_http_args);
      const std::optional<std::string> path =
          count == 1 ? CreateUniqueFile(directory, "req", text)
                     : CreateSegmentQueueFile(directory, recipient, reference, count, k + 1, text);
      if (!path) {  // that part is neither sent nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name(FileBaseName(*path));
      outcome.answers.push_back(
          RecordQueuedBinaryPart(s, recipient, name, d.type_word, d.type_word, dcs, fields));
      if (!account.empty()) ++charged;
    }
  }
  if (!account.empty() && charged > 0) {
    ChargeAccountMessages(account, charged);
  }
  return outcome;
}

}  // namespace

std::string WapPushUrl(std::string_view url) {
  std::string out(url);
  if (out.find("://") == std::string::npos) out.insert(0, "http://");
  if (out.size() > kWapValueMax) out.resize(kWapValueMax);
  return out;
}

WapPushMessage BuildServiceLoading(uint8_t transaction_id, std::string_view url,
                                   std::string_view action, std::string_view initiator_uri,
                                   std::string_view push_flag) {
  WapPushMessage m;
  m.content_type = kSlContentType;
  m.hex = TransactionStart(transaction_id);
  BuildPushHeaders(m.hex, "B0", initiator_uri, push_flag);
  m.document_offset = m.hex.size();
  m.hex += "02066A0085";
  AppendUrl(m.hex, url, false);
  AppendAction(m.hex, action, kSlActions);
  m.hex += "01";
  return m;
}

WapPushMessage BuildServiceIndication(uint8_t transaction_id, const ServiceIndication& si,
                                      std::string_view initiator_uri,
                                      std::string_view push_flag) {
  WapPushMessage m;
  m.content_type = kSiContentType;
  m.hex = TransactionStart(transaction_id);
  BuildPushHeaders(m.hex, HasEightBitChars(si.text) ? "03AE81EA" : "AE", initiator_uri, push_flag);
  m.document_offset = m.hex.size();
  m.hex += "02056A0045C6";
  AppendUrl(m.hex, si.url, true);
  if (!si.id.empty()) {
    m.hex += "11";
    AppendInline(m.hex, si.id);
  }
  AppendAction(m.hex, si.action, kSiActions);
  std::vector<uint8_t> dates;
  AppendWbxmlDate(dates, 0x10, si.expires);
  AppendWbxmlDate(dates, 0x0A, si.created);
  m.hex += PushBytesToHex(dates);
  m.hex += "01";
  AppendInline(m.hex, si.text);
  m.hex += "0101";
  return m;
}

WapPushMessage BuildBookmark(uint8_t transaction_id, std::string_view name, std::string_view url) {
  WapPushMessage m;
  m.content_type = kBookmarkContentType;
  m.hex = TransactionStart(transaction_id);
  // Headers of 45 octets: the content type in the general form (length quote,
  // 43 octets: the type's name, its NUL and the charset UTF-8).
  m.hex += "2D1F2B";
  AppendBytes(m.hex, kBookmarkContentType);
  m.hex += "0081EA";
  m.document_offset = m.hex.size();
  m.hex += "01016A0045C67F01";
  m.hex += "871511";
  AppendInline(m.hex, name);
  m.hex += "01";
  m.hex += "871711";
  AppendInline(m.hex, url);
  m.hex += "01";
  m.hex += "0101";
  return m;
}

WapPushSettings WapPushSettings::FromGateway() {
  WapPushSettings s;
  s.sms = SmsSettings::FromGateway();
  s.delivery = PushDeliverySettings::FromGateway();
  s.push_proxy_url = GetPushProxyGatewayURL();
  return s;
}

SubmitOutcome SubmitWapPush(const WebRequest& request, const Submission& s,
                            const WapPushSettings& settings) {
  const std::string url = WapPushUrl(RequestValue(request, "WAPURL", kWapValueMax));
  const std::string initiator = RequestValue(request, "WAPPushInitiatorURI", kWapPushInitiatorMax);
  const std::string flag = RequestValue(request, "WAPPushFlag", kWapPushFlagMax);
  const uint8_t transaction_id = NextConcatReference();
  WapPushMessage message;
  if (RequestParameterGiven(request, "WAPSL")) {
    message = BuildServiceLoading(transaction_id, url,
                                  RequestValue(request, "WAPSLACTION", kWapValueMax), initiator,
                                  flag);
  } else {
    ServiceIndication si;
    si.url = url;
    si.text = s.text;
    si.id = RequestValue(request, "WAPSIID", kWapValueMax);
    si.action = RequestValue(request, "WAPSIACTION", kWapValueMax);
    si.expires = RequestValue(request, "WAPSIEXPIRES", kWapValueMax);
    si.created = RequestValue(request, "WAPSICREATED", kWapValueMax);
    message = BuildServiceIndication(transaction_id, si, initiator, flag);
  }
  Delivery d;
  d.message = &message;
  d.port_element = kWapPushPortElement;
  d.udh = kWapPushUdh;
  d.type_word = "WAPPush";
  d.by_ip_and_proxy = true;
  return Deliver(request, s, settings, d);
}

SubmitOutcome SubmitWapBookmark(const WebRequest& request, const Submission& s,
                                const WapPushSettings& settings) {
  const std::string url = WapPushUrl(RequestValue(request, "WAPBookmark", kWapValueMax));
  const WapPushMessage message = BuildBookmark(NextConcatReference(), s.text, url);
  Delivery d;
  d.message = &message;
  d.port_element = kBookmarkPortElement;
  d.udh = kBookmarkUdh;
  d.type_word = "WAPBookmark";
  return Deliver(request, s, settings, d);
}

}  // namespace gw
