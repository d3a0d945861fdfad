#include "relay/external/mm7_server.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "accounts/plenkodll_api.h"
#include "accounts/relay_accounts.h"
#include "core/address_lists.h"
#include "core/codepage.h"
#include "core/gateway_settings.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "core/xml_reader.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"
#include "platform/os/socket.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_connection.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mime_multipart.h"
#include "relay/external/mm1_client.h"
#include "relay/external/mm7_client.h"
#include "relay/external/mm7_tracking.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ProcessMM7Request";
constexpr const char* kDraftNamespace =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7";
constexpr const char* kDraftEnvNamespace = "http://schemas.xmlsoap.org/soap/soap-envelope";
constexpr const char* kXsi1999 = "http://www.w3.org/1999/XMLSchema-instance";
constexpr const char* kXsd1999 = "http://www.w3.org/1999/XMLSchema";
constexpr const char* kPapDtd = "http://www.wapforum.org/DTD/pap_2.0.dtd";
constexpr const char* kDefaultRecipientMailbox = "postmaster";
// Attributes looked at in one PAP tag; each look-up walks the tag from its
// start, so a tag with endless attributes must not be walked to its end.
constexpr int kMaxTagAttributes = 64;

std::mutex g_deliver_mutex;
Mm7DeliverFunction g_deliver;

void Log(std::string_view text) {
  WriteDebugLogRelay(kLogName, text);
}

int Deliver(MmsDelivery& d, std::string* error) {
  Mm7DeliverFunction f;
  {
    std::lock_guard<std::mutex> lock(g_deliver_mutex);
    f = g_deliver;
  }
  return f ? f(d, error) : DeliverMMSMessage(d, error);
}

using platform::StartsWithNoCase;

bool HasAt(std::string_view s) {
  return s.find('@') != std::string_view::npos;
}

// The text of an element with its tags stripped and entities decoded.
// The code page of a request's XML document (part: the part with its MIME
// header block, or the document alone): the encoding its declaration names,
// else the charset of the part's Content-Type; 0 for UTF-8 or one unknown.
int XmlCodePage(std::string_view part) {
  const size_t body = FindBodyStart(part);
  const std::string_view head = body == 0 ? std::string_view() : part.substr(0, body);
  const std::string_view document = part.substr(body);
  std::optional<std::string> encoding;
  const size_t start = document.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && document.substr(start, 5) == "<?xml") {
    std::string_view declaration = document.substr(start + 5);
    declaration = declaration.substr(0, declaration.find("?>"));
    const size_t at = FindTextNoCase(declaration, "encoding");
    if (at != std::string_view::npos) {
      size_t p = at + 8;
      while (p < declaration.size() && (declaration[p] == ' ' || declaration[p] == '=')) ++p;
      if (p < declaration.size() && (declaration[p] == '"' || declaration[p] == '\'')) {
        const char quote = declaration[p++];
        const size_t end = declaration.find(quote, p);
        if (end != std::string_view::npos) encoding = std::string(declaration.substr(p, end - p));
      }
    }
  }
  if (!encoding && !head.empty()) {
    encoding = HeaderValueParameter(GetHeaderField(head, "Content-Type:", 1024), "charset", 100);
  }
  const int code_page = encoding ? CharsetToCodePage(*encoding) : 0;
  return code_page == kCodePageUtf8 ? 0 : code_page;
}

// The character data of an element as UTF-8: its tags left out (with the
// blanks behind each), entities decoded, CDATA sections taken as they stand,
// all of it turned from the document's encoding; at most max bytes, never
// part of a character.
std::string ElementText(std::string_view xml, std::string_view name, size_t max) {
  std::string_view content;
  if (!FindXmlElement(name, 0, xml, content)) return {};
  const int code_page = XmlCodePage(xml);
  std::string out;
  auto add = [&](std::string_view raw, bool cdata) {
    std::string text(raw);
    if (code_page != 0) CodePageToUtf8(text, text.size() * 4 + 8, code_page);
    if (!cdata) DecodeXmlEntities(text);
    out += text;
  };
  constexpr std::string_view kCdata = "<![CDATA[";
  size_t i = 0;
  size_t text_from = 0;
  while (i < content.size() && out.size() <= max) {
    if (content[i] != '<') {
      ++i;
      continue;
    }
    add(content.substr(text_from, i - text_from), false);
    if (content.substr(i, kCdata.size()) == kCdata) {
      const size_t end = content.find("]]>", i + kCdata.size());
      const size_t stop = end == std::string_view::npos ? content.size() : end;
      add(content.substr(i + kCdata.size(), stop - i - kCdata.size()), true);
      i = end == std::string_view::npos ? content.size() : end + 3;
    } else {
      const size_t end = content.find('>', i);
      if (end == std::string_view::npos) {
        i = text_from = content.size();
        break;
      }
      i = end + 1;
      while (i < content.size() && static_cast<unsigned char>(content[i]) <= ' ') ++i;
    }
    text_from = i;
  }
  if (text_from < content.size() && out.size() <= max) add(content.substr(text_from), false);
  while (!out.empty() && static_cast<unsigned char>(out.back()) <= ' ') out.pop_back();
  if (out.size() > max) {
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

bool ElementPresent(std::string_view xml, std::string_view name) {
  std::string_view content;
  return FindXmlElement(name, 0, xml, content) && !content.empty();
}

// Whether a tag (its text between '<' and '>') says displayOnly="true".
bool DisplayOnly(std::string_view tag) {
  const size_t at = FindTextNoCase(tag, "displayOnly");
  if (at == std::string::npos) return false;
  size_t p = at + 11;
  while (p < tag.size() && (tag[p] == ' ' || tag[p] == '=' || tag[p] == '"' || tag[p] == '\'')) {
    ++p;
  }
  return StartsWithNoCase(tag.substr(p), "true");
}

// Adds the addresses of one element's content with the prefix.
void AddAddresses(std::string_view content, std::string_view prefix,
                  std::vector<std::string>& list) {
  const bool bcc = prefix == "BCC: ";
  bool display_only = false;
  size_t p = 0;
  while (p < content.size() && list.size() < kMaxMmsRecipients) {
    if (content[p] == '<') {
      const size_t close = content.find('>', p);
      if (close == std::string_view::npos) break;
      display_only = DisplayOnly(content.substr(p + 1, close - p - 1));
      p = close + 1;
      while (p < content.size() && static_cast<unsigned char>(content[p]) <= ' ') ++p;
      continue;
    }
    size_t end = content.find('<', p);
    if (end == std::string_view::npos) end = content.size();
    std::string address(content.substr(p, std::min(end - p, kMm7RecipientAddressMax)));
    p = end;
    TrimTrailingWhitespaceRelay(address);
    if (address.empty()) continue;
    DecodeXmlEntities(address);
    if (display_only && bcc) continue;
    const std::string shown = display_only ? "D-" + std::string(prefix) : std::string(prefix);
    list.push_back(shown + PlmnAddress(address));
  }
}

// Every element of the name in text, one after the other.
template <typename F>
void ForEachElement(std::string_view text, std::string_view name, F f) {
  std::string_view rest = text;
  std::string_view content;
  while (!rest.empty() && FindXmlElement(name, 0, rest, content)) {
    f(content);
    const size_t end = static_cast<size_t>(content.data() - rest.data()) + content.size();
    if (end >= rest.size()) break;
    rest = rest.substr(std::max<size_t>(end, 1));
  }
}

// A WSP Long-integer Date field of the current time.
void AppendDate(std::vector<uint8_t>& pdu) {
  const int64_t seconds = platform::UnixSeconds(platform::Now());
  if (seconds <= 0) return;
  pdu.push_back(0x85);
  EncodeWspLongInteger(static_cast<uint32_t>(seconds), pdu);
}

void AppendText(std::vector<uint8_t>& pdu, uint8_t field, std::string_view text) {
  pdu.push_back(field);
  for (char c : text) {
    if (c != 0) pdu.push_back(static_cast<uint8_t>(c));
  }
  pdu.push_back(0);
}

// Where the tag name that starts at tag ends, by the rule ReadNextXmlTag
// reads it. The next tag is searched from there: a run of '<' read as one
// long name is then passed once, not once per '<'.
size_t NameTokenEnd(std::string_view text, size_t tag) {
  size_t i = tag;
  while (i < text.size() && text[i] != '>' && !(text[i] == '/' && i != tag) &&
         static_cast<unsigned char>(text[i]) > ' ') {
    ++i;
  }
  return std::max(i, tag + 1);
}

// ---- The request's parts ----

struct Parts {
  std::string_view first;   // the XML envelope with its MIME headers
  std::string_view second;  // the message
};

// The boundary-delimited parts of a multipart request; false with error set.
bool SplitMultipart(std::string_view request, Parts& parts, std::string& error) {
  const size_t b = FindTextNoCase(request, "boundary=");
  if (b == std::string::npos) {
    error = "Multipart MIME boundary invalid or missing";
    return false;
  }
  size_t p = b + 9;
  std::string value;
  if (p < request.size() && (request[p] == '"' || request[p] == '\'')) {
    const char quote = request[p++];
    const size_t end = request.find(quote, p);
    const size_t stop = end == std::string_view::npos ? request.size() : end;
    value = std::string(request.substr(p, stop - p));
    p = end == std::string_view::npos ? stop : end + 1;
  } else {
    const size_t start = p;
    while (p < request.size() && static_cast<unsigned char>(request[p]) > ' ' &&
           request[p] != ';') {
      ++p;
    }
    value = std::string(request.substr(start, p - start));
  }
  if (value.size() > kMm7BoundaryMax) value.resize(kMm7BoundaryMax);
  if (value.empty()) {
    error = "Multipart MIME boundary invalid or missing";
    return false;
  }
  const std::string boundary = "--" + value;
  auto skip_line_end = [&](size_t q) {
    if (q < request.size() && request[q] == '\r') ++q;
    if (q < request.size() && request[q] == '\n') ++q;
    return q;
  };
  const size_t rest_at = std::min(p, request.size());
  const size_t first = FindTextNoCase(request.substr(rest_at), boundary);
  if (first == std::string::npos) {
    error = "Invalid MIME boundary";
    return false;
  }
  const size_t first_start = skip_line_end(rest_at + first + boundary.size());
  const size_t first_end_rel = FindTextNoCase(request.substr(first_start), boundary);
  if (first_end_rel == std::string::npos) {
    error = "Closing MIME boundary not found";
    return false;
  }
  const size_t first_end = first_start + first_end_rel;
  const size_t second_start = skip_line_end(first_end + boundary.size());
  if (second_start >= request.size()) {
    error = "Second MIME content part not found";
    return false;
  }
  // The second part may be binary: the first character in either case, the
  // rest exact.
  size_t second_end = std::string::npos;
  const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(boundary[0])));
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(boundary[0])));
  for (size_t q = second_start; q + boundary.size() <= request.size(); ++q) {
    if ((request[q] == lo || request[q] == up) &&
        request.compare(q + 1, boundary.size() - 1, boundary, 1, boundary.size() - 1) == 0) {
      second_end = q;
      break;
    }
  }
  if (second_end == std::string::npos) {
    error = "Closing MIME boundary for second content part not found";
    return false;
  }
  parts.first = request.substr(first_start, first_end - first_start);
  std::string_view second = request.substr(second_start, second_end - second_start);
  // The line break before a boundary belongs to the boundary.
  if (second.size() >= 2 && second.substr(second.size() - 2) == "\r\n") {
    second.remove_suffix(2);
  } else if (!second.empty() && second.back() == '\n') {
    second.remove_suffix(1);
  }
  parts.second = second;
  return true;
}

// A header line of a MIME part's header block.
std::string PartHeader(std::string_view part, std::string_view name, size_t max) {
  size_t body = FindBodyStart(part);
  if (body == 0) body = part.size();
  return GetHeaderField(part.substr(0, body), name, max + 1);
}

// The message fields of a request.
struct MessageFields {
  std::string message_class;
  std::string priority;
  std::string subject;
  std::string delivery_report;
  std::string read_reply;
  std::string vaspid;
};

std::vector<uint8_t> BuildSendReqPdu(const Mm7ServerRequest& r, uint32_t number,
                                     std::string_view message_id, const MessageFields& f,
                                     std::string_view second, bool& ok) {
  ok = true;
  std::vector<uint8_t> pdu = {0x8C, 0x80};
  AppendText(pdu, 0x98, StringPrintf("%08X", number));
  pdu.insert(pdu.end(), {0x8D, 0x90});
  AppendText(pdu, 0x8B, message_id);
  AppendDate(pdu);
  AppendMmsFromField(pdu, PlmnAddress(r.sender));
  if (r.recipients.size() < 10) {
    for (const std::string& e : r.recipients) {
      uint8_t field = 0;
      std::string_view rest;
      if (StartsWithNoCase(e, "TO: ")) {
        field = 0x97;
        rest = std::string_view(e).substr(4);
      } else if (StartsWithNoCase(e, "CC: ")) {
        field = 0x82;
        rest = std::string_view(e).substr(4);
      } else {
        continue;
      }
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      AppendText(pdu, field, rest);
    }
  }
  if (!f.subject.empty()) {
    pdu.push_back(0x96);
    const std::vector<uint8_t> v = EncodedWordsToWspString(f.subject);
    pdu.insert(pdu.end(), v.begin(), v.end());
  }
  const std::string& c = f.message_class;
  if (platform::EqualsNoCase(c, "Personal")) {
    pdu.insert(pdu.end(), {0x8A, 0x80});
  } else if (platform::EqualsNoCase(c, "Advertisement") ||
             platform::EqualsNoCase(c, "Advertizement")) {
    pdu.insert(pdu.end(), {0x8A, 0x81});
  } else if (platform::EqualsNoCase(c, "Informational")) {
    pdu.insert(pdu.end(), {0x8A, 0x82});
  } else if (platform::EqualsNoCase(c, "Auto")) {
    pdu.insert(pdu.end(), {0x8A, 0x83});
  }
  const std::string& p = f.priority;
  if (platform::EqualsNoCase(p, "Low")) pdu.insert(pdu.end(), {0x8F, 0x80});
  if (platform::EqualsNoCase(p, "Normal")) pdu.insert(pdu.end(), {0x8F, 0x81});
  if (platform::EqualsNoCase(p, "High")) pdu.insert(pdu.end(), {0x8F, 0x82});
  if (!f.delivery_report.empty()) {
    pdu.insert(pdu.end(),
               {0x86, static_cast<uint8_t>(IsTrueSetting(f.delivery_report) ? 0x80 : 0x81)});
  }
  if (!f.read_reply.empty() && Relay().settings.enable_read_receipt) {
    pdu.insert(pdu.end(), {0x90, static_cast<uint8_t>(IsTrueSetting(f.read_reply) ? 0x80 : 0x81)});
  }
  const WspMultipart content = ConvertMimeToWSPMultipart(second);
  pdu.push_back(kMmsContentTypeField);
  if (content.part_count > 0) {
    pdu.insert(pdu.end(), content.content_type.begin(), content.content_type.end());
    pdu.insert(pdu.end(), content.body.begin(), content.body.end());
    return pdu;
  }
  // A single part becomes a multipart/mixed of one entry.
  pdu.push_back(0xA3);
  EncodeUintvar(1, pdu);
  const size_t type_length = content.content_type.empty() ? 1 : content.content_type.size();
  EncodeUintvar(static_cast<uint32_t>(type_length + content.headers.size()), pdu);
  EncodeUintvar(static_cast<uint32_t>(content.body.size()), pdu);
  if (content.content_type.empty()) {
    pdu.push_back(0x80);
  } else {
    pdu.insert(pdu.end(), content.content_type.begin(), content.content_type.end());
  }
  pdu.insert(pdu.end(), content.headers.begin(), content.headers.end());
  pdu.insert(pdu.end(), content.body.begin(), content.body.end());
  return pdu;
}

// Routing, quota and pre-authorisation of a new message; false with the
// error set when refused.
bool AdmitMessage(Mm7ServerRequest& r, const std::string& submitter, size_t length) {
  RouteRecipientList(submitter, r.recipients, r.sender, "", static_cast<uint32_t>(length));
  std::string reason;
  const uint32_t count = static_cast<uint32_t>(r.recipients.size());
  bool ok = CheckMMSQuota(submitter, count, true, reason);
  if (ok) {
    ok = MMSPreAuthorizeRecipients("MMSSend", submitter, r.recipients, count,
                                   static_cast<uint32_t>(length), r.sender, reason);
  }
  if (!ok) r.error = reason.empty() ? "Message quota exceeded or invalid recipient" : reason;
  return ok;
}

// Delivers a report PDU to the list.
void DeliverReport(Mm7ServerRequest& r, const std::string& submitter,
                   std::string_view report_sender, std::string_view message_id,
                   const std::vector<uint8_t>& pdu, std::string_view peer, uint32_t number,
                   std::string_view submitted_by, size_t length) {
  RouteRecipientList(submitter, r.recipients, report_sender, "", static_cast<uint32_t>(length));
  std::string reason;
  if (!MMSPreAuthorizeRecipients("MMSDeliveryReport", submitter, r.recipients, 1,
                                 static_cast<uint32_t>(length), report_sender, reason)) {
    r.error = reason.empty() ? "Message quota exceeded or invalid recipient" : reason;
    return;
  }
  MmsDelivery d;
  std::vector<std::string> list = r.recipients;
  d.recipients = &list;
  d.account = submitter;
  d.sender = report_sender;
  d.source = peer;
  d.submitted_by = submitted_by;
  d.message_number = number;
  d.store_path = message_id;
  d.message_id = message_id;
  d.pdu = pdu;
  std::string error;
  r.error.clear();
  if (!Deliver(d, &error)) r.error = error.empty() ? "Error Delivering message" : error;
}

// Steps of a plain XML request: delivery and read reports.
void HandleReport(Mm7ServerRequest& r, std::string_view body, const Mm7ServerSettings& s,
                  const std::string& submitter, std::string_view peer, size_t length) {
  std::string txid;
  GetXmlElementText("TransactionID", true, body, txid, kMm7TransactionIdMax + 1);
  r.transaction_id = txid;
  if (txid.empty()) {
    r.error = "Missing transaction id in request";
    return;
  }
  const bool delivery = ElementPresent(body, "DeliveryReportReq");
  const bool read = !delivery && ElementPresent(body, "ReadReplyReq");
  if (!delivery && !read) {
    r.error = "Unsupported MM7 transaction";
    return;
  }
  r.dialect = delivery ? Mm7Dialect::kDeliveryReportReq : Mm7Dialect::kReadReplyReq;
  const uint32_t number = NextMessageIdRelay();
  const std::string sender = ElementText(body, "Sender", kMm7SenderMax);
  const std::string recipient = ElementText(body, "Recipient", kMm7ReportRecipientMax);
  std::string message_id;
  GetXmlElementText("MessageID", true, body, message_id, kMm7MessageIdMax + 1);
  if (s.escape_ids) message_id = UnescapeMessageID(message_id);
  std::string status;
  GetXmlElementText("MMStatus", true, body, status, kMm7StatusMax + 1);
  if (!message_id.empty()) {
    const std::string peer_id = message_id;
    FindMM7MessageIDTracking(peer_id, message_id);
  }
  const std::vector<uint8_t> pdu = delivery
                                       ? BuildDeliveryIndPdu(message_id, recipient, status)
                                       : BuildReadRecIndPdu(message_id, recipient, sender, status);
  r.recipients.clear();
  if (!sender.empty()) r.recipients.push_back(PlmnAddress(sender));
  DeliverReport(r, submitter, recipient, message_id, pdu, peer, number, "", length);
}

// The steps of a multipart request.
void HandleMultipart(Mm7ServerRequest& r, std::string_view request, const Mm7ServerSettings& s,
                     const std::string& submitter, std::string_view peer) {
  Parts parts;
  if (!SplitMultipart(request, parts, r.error)) return;
  const std::string_view xml = parts.first;
  if (!s.strip_white_space) {
    size_t body = FindBodyStart(xml);
    const std::string_view text = body == 0 ? xml : xml.substr(body);
    // Some line break is followed by content when the first one comes before
    // the last non-blank character.
    const size_t first_break = text.find_first_of("\r\n");
    const size_t last_content = text.find_last_not_of(" \t\r\n");
    r.strip_line_breaks = first_break == std::string_view::npos ||
                          last_content == std::string_view::npos || last_content < first_break;
  }
  GetXmlElementText("TransactionID", true, xml, r.transaction_id, kMm7TransactionIdMax + 1);
  if (r.transaction_id.empty()) {
    GetXmlElementText("Transaction-ID", true, xml, r.transaction_id, kMm7TransactionIdMax + 1);
  }
  ParseMM7Recipients(xml, r.recipients);

  struct Kind {
    const char* element;
    Mm7Dialect dialect;
  };
  static constexpr Kind kKinds[] = {
      {"DeliverReq", Mm7Dialect::kDeliverReq},
      {"deliverRequest", Mm7Dialect::kDeliverRequest},
      {"submitRequest", Mm7Dialect::kSubmitRequest},
      {"MultiMediaDeliver", Mm7Dialect::kMultiMediaDeliver},
      {"MultiMediaSubmit", Mm7Dialect::kMultiMediaSubmit},
      {"SubmitReq", Mm7Dialect::kSubmitReq},
  };
  bool matched = false;
  for (const Kind& k : kKinds) {
    if (ElementPresent(xml, k.element)) {
      r.dialect = k.dialect;
      matched = true;
      break;
    }
  }
  if (!matched) {
    std::string name;
    for (size_t tag = ReadNextXmlTag(xml, 0, name); tag != std::string::npos;
         tag = ReadNextXmlTag(xml, NameTokenEnd(xml, tag), name)) {
      if (platform::EqualsNoCase(name, "push-message")) {
        r.dialect = Mm7Dialect::kPapPushMessage;
        std::string attribute;
        std::string value;
        for (int n = 1;
             n <= kMaxTagAttributes && GetXmlAttributeByIndex(xml, tag, n, attribute, value); ++n) {
          if (platform::EqualsNoCase(attribute, "push-id")) {
            r.push_id = value.substr(0, kMm7TransactionIdMax);
            break;
          }
        }
      } else if (platform::EqualsNoCase(name, "address")) {
        std::string attribute;
        std::string value;
        for (int n = 1;
             n <= kMaxTagAttributes && GetXmlAttributeByIndex(xml, tag, n, attribute, value); ++n) {
          if (platform::EqualsNoCase(attribute, "address-value") &&
              r.recipients.size() < kMaxMmsRecipients) {
            r.recipients.push_back(value.substr(0, kMm7RecipientAddressMax));
          }
        }
      }
    }
  }
  const bool deliver = r.dialect == Mm7Dialect::kDeliverReq ||
                       r.dialect == Mm7Dialect::kDeliverRequest ||
                       r.dialect == Mm7Dialect::kMultiMediaDeliver;
  if (r.recipients.empty() && deliver && !s.mms_routing.empty() && !s.default_recipient.empty()) {
    r.recipients.push_back(s.default_recipient);
  }
  if (r.recipients.empty()) {
    r.error = "No valid recipients";
    Log(r.error);
    return;
  }

  r.sender = ElementText(xml, "SenderAddress", kMm7SenderMax);
  if (r.sender.empty()) r.sender = ElementText(xml, "Sender", kMm7SenderMax);
  if (r.sender.empty()) r.sender = ElementText(xml, "From", kMm7SenderMax);
  if (!AdmitMessage(r, submitter, request.size())) return;

  StoreMessageName store = NextStoreMessageName();
  const uint32_t number = store.number;
  r.store_name = std::move(store.path);
  const std::string message_id = StoreMessageId(r.store_name);

  MessageFields f;
  const bool pap = r.dialect == Mm7Dialect::kPapPushMessage;
  const std::string_view second = parts.second;
  if (pap) {
    r.transaction_id = PartHeader(second, "X-Mms-Transaction-ID:", kMm7TransactionIdMax);
    const std::string from = PartHeader(second, "From:", kMm7SenderMax);
    if (!from.empty()) r.sender = from;
    f.message_class = PartHeader(second, "X-Mms-Message-Class:", kMm7FlagValueMax);
    f.priority = PartHeader(second, "X-Mms-Priority:", kMm7FlagValueMax);
    f.subject = PartHeader(second, "Subject:", kMm7SubjectMax);
    f.delivery_report = PartHeader(second, "X-Mms-Delivery-Report:", kMm7FlagValueMax);
    f.read_reply = PartHeader(second, "X-Mms-Read-Reply:", kMm7FlagValueMax);
    const std::string type = PartHeader(second, "X-MMS-Message-Type:", kMm7FlagValueMax);
    if (StartsWithNoCase(type, "m-delivery-ind")) {
      std::string id = PartHeader(second, "Message-ID:", kMm7MessageIdMax);
      if (!id.empty()) {
        const std::string peer_id = id;
        FindMM7MessageIDTracking(peer_id, id);
      }
      const std::string to = PartHeader(second, "To:", kMm7MessageIdMax);
      const std::string status = PartHeader(second, "X-MMS-Status:", kMm7PapStatusMax);
      const std::vector<uint8_t> pdu = BuildDeliveryIndPdu(id, to, status);
      if (r.recipients.size() > 1) r.recipients.resize(1);
      DeliverReport(r, submitter, to, id, pdu, peer, number, "", request.size());
      return;
    }
    if (!StartsWithNoCase(type, "m-send-req") && !StartsWithNoCase(type, "m-deliver-req")) {
      Log("Unsupported Logica PAP request");
      r.error = "Unsupported PAP request";
      return;
    }
  } else {
    r.transaction_id.clear();
    GetXmlElementText("TransactionID", true, xml, r.transaction_id, kMm7TransactionIdMax + 1);
    if (r.transaction_id.empty()) {
      GetXmlElementText("Transaction-ID", true, xml, r.transaction_id, kMm7TransactionIdMax + 1);
    }
    f.vaspid = ElementText(xml, "VASPID", kMm7VaspIdMax);
    const bool mm =
        r.dialect == Mm7Dialect::kMultiMediaDeliver || r.dialect == Mm7Dialect::kMultiMediaSubmit;
    auto field = [&](const char* name, const char* alt) {
      std::string v = ElementText(xml, name, kMm7FlagValueMax);
      if (v.empty() && mm && alt) v = ElementText(xml, alt, kMm7FlagValueMax);
      return v;
    };
    f.message_class = field("MessageClass", "Message-Class");
    f.priority = field("Priority", nullptr);
    f.subject = ElementText(xml, "Subject", kMm7SubjectMax);
    f.delivery_report = field("DeliveryReport", "Delivery-Report");
    f.read_reply = field("ReadReply", "Read-Reply");
  }

  // The account's own sender address where it may not choose one.
  if (!HasAt(r.sender) && !IsDigitStringRelay(r.sender)) r.sender.clear();
  std::string own;
  bool blocked = false;
  if (GetVASPAccountSender(submitter, own, blocked) && (r.sender.empty() || blocked) &&
      !own.empty()) {
    r.sender = own;
  }

  bool ok = true;
  const std::vector<uint8_t> pdu = BuildSendReqPdu(r, number, message_id, f, second, ok);
  MmsDelivery d;
  std::vector<std::string> list = r.recipients;
  d.recipients = &list;
  d.account = submitter;
  d.sender = r.sender;
  d.source = peer;
  d.submitted_by = f.vaspid;
  d.message_number = number;
  d.store_path = r.store_name;
  d.message_id = message_id;
  d.pdu = pdu;
  std::string error;
  if (Deliver(d, &error)) {
    r.error.clear();
  } else {
    r.error = error.empty() ? "Error Delivering message" : error;
  }
  for (const std::string& e : r.recipients) WriteDebugLogRelay("mm7 Recip", e);
}

// ---- Answers ----

std::string XmlEscaped(std::string_view text) {
  std::string out;
  AppendXmlEscaped(out, text);
  return out;
}

}  // namespace

void SetMm7DeliverFunctionForTesting(Mm7DeliverFunction f) {
  std::lock_guard<std::mutex> lock(g_deliver_mutex);
  g_deliver = std::move(f);
}

Mm7ServerSettings ReadMm7ServerSettings(std::string_view account) {
  Mm7ServerSettings s;
  const std::string ini = VaspInDirectory(account, false) + "VASP.INI";
  s.version = platform::GetProfileString(ini, "VASP", "MM7Version", kMm7DefaultVersion,
                                         kMm7ServerVersionMax + 1);
  if (s.version.empty()) s.version = kMm7DefaultVersion;
  s.schema = platform::GetProfileString(ini, "VASP", "MM7Schema", kMm7DefaultSchema,
                                        kMm7ServerSchemaMax + 1);
  if (s.schema.empty()) s.schema = kMm7DefaultSchema;
  s.service_code = platform::GetProfileString(ini, "VASP", "ServiceCode", "", 250);
  s.mms_routing = platform::GetProfileString(ini, "VASP", "MMSRouting", "", 500);
  if (!s.mms_routing.empty()) {
    std::string domain = GetDomainName();
    if (domain.empty()) domain = "localhost";
    const std::string def =
        HasAt(s.mms_routing) ? s.mms_routing : std::string(kDefaultRecipientMailbox) + "@" + domain;
    s.default_recipient = platform::GetProfileString(ini, "VASP", "DefaultRecipient", def, 500);
  }
  s.strip_white_space =
      IsTrueSetting(platform::GetProfileString(ini, "VASP", "StripWhiteSpace", "No"));
  const std::string base = kMm7SchemaBase;
  auto is = [&](const char* version) { return platform::EqualsNoCase(s.schema, base + version); };
  s.escape_ids = is("REL-5-MM7-1-0") || is("REL-5-MM7-1-1");
  s.submit_rsp_has_id =
      !is("REL-5-MM7-1-0") && FindTextNoCase(s.schema, "v0.09") == std::string::npos;
  return s;
}

void ParseMM7Recipients(std::string_view text, std::vector<std::string>& list) {
  const size_t before = list.size();
  std::string_view recipients;
  if (FindXmlElement("Recipients", 0, text, recipients)) {
    for (const auto& [name, prefix] :
         {std::pair{"To", "TO: "}, std::pair{"Cc", "CC: "}, std::pair{"Bcc", "BCC: "}}) {
      std::string_view pfx = prefix;
      ForEachElement(recipients, name, [&](std::string_view c) { AddAddresses(c, pfx, list); });
    }
  }
  if (list.size() == before) {
    ForEachElement(text, "Recipient", [&](std::string_view c) { AddAddresses(c, "TO: ", list); });
  }
}

std::vector<uint8_t> BuildDeliveryIndPdu(std::string_view message_id, std::string_view recipient,
                                         std::string_view status) {
  std::vector<uint8_t> pdu = {0x8C, 0x86, 0x8D, 0x90};
  AppendText(pdu, 0x8B, message_id);
  AppendText(pdu, 0x97, PlmnAddress(recipient));
  AppendDate(pdu);
  uint8_t value = 0x84;
  if (platform::EqualsNoCase(status, "Expired")) value = 0x80;
  if (status.empty() || platform::EqualsNoCase(status, "Retrieved")) value = 0x81;
  if (platform::EqualsNoCase(status, "Rejected")) value = 0x82;
  pdu.insert(pdu.end(), {0x95, value});
  return pdu;
}

std::vector<uint8_t> BuildReadRecIndPdu(std::string_view message_id, std::string_view from,
                                        std::string_view to, std::string_view status) {
  std::vector<uint8_t> pdu = {0x8C, 0x87, 0x8D, 0x92};
  AppendText(pdu, 0x8B, message_id);
  AppendMmsFromField(pdu, PlmnAddress(from));
  AppendText(pdu, 0x97, PlmnAddress(to));
  AppendDate(pdu);
  pdu.insert(pdu.end(),
             {0x9B, static_cast<uint8_t>(StartsWithNoCase(status, "Deleted") ? 0x81 : 0x80)});
  return pdu;
}

std::string BuildMm7Answer(const Mm7ServerRequest& r, const Mm7ServerSettings& s) {
  const bool ok = r.error.empty();
  const std::string id = XmlEscaped(r.transaction_id.empty() ? "unknown" : r.transaction_id);
  const std::string error = XmlEscaped(r.error);
  std::string message_id = r.store_name;
  if (!message_id.empty()) message_id = StoreMessageId(message_id);
  const std::string escaped_id = s.escape_ids ? EscapeMessageID(message_id) : message_id;
  const std::string version = XmlEscaped(s.version);
  std::string x;
  auto line = [&](std::string_view text) {
    x += text;
    x += "\r\n";
  };
  const bool pap = r.dialect == Mm7Dialect::kPapPushMessage;
  switch (r.dialect) {
    case Mm7Dialect::kMultiMediaDeliver:
    case Mm7Dialect::kMultiMediaSubmit: {
      const bool deliver = r.dialect == Mm7Dialect::kMultiMediaDeliver;
      const std::string name = deliver ? "MultiMediaDeliverResponse" : "MultiMediaSubmitResponse";
      line("<?xml version='1.0' encoding='UTF-8'?>");
      line(std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapEnvelopeNamespace +
           "\" xmlns:xsi=\"" + kXsi1999 + "\" xmlns:xsd=\"" + kXsd1999 + "\">");
      line("<SOAP-ENV:Header>");
      line(std::string("<MM7Header SOAP-ENV:encodingStyle=\"") + kSoapEncodingNamespace +
           "\" xmlns:ns1=\"urn:xml-MM7Header\">");
      line("<Transaction-ID xsi:type=\"xsd:string\">" + id + "</Transaction-ID>");
      line("</MM7Header>");
      line("</SOAP-ENV:Header>");
      line("<SOAP-ENV:Body>");
      line("<" + name + " xmlns=\"" + (deliver ? "urn:MM7Deliver.Res" : "urn:MM7Submit.Res") +
           "\" SOAP-ENV:encodingStyle=\"" + kSoapEncodingNamespace + "\">");
      line("<Version xsi:type=\"xsd:string\">5.3.0</Version>");
      line(std::string("<Message-Type xsi:type=\"xsd:string\">") +
           (deliver ? "MM7Deliver.Res" : "MM7Submit.Res") + "</Message-Type>");
      if (ok && !deliver && !message_id.empty()) {
        line("<Message-ID xsi:type=\"xsd:string\">" + XmlEscaped(message_id) + "</Message-ID>");
      }
      if (ok) {
        line("<Request-Status xsi:type=\"xsd:string\">1000</Request-Status>");
        line("<Request-Status-Text xsi:type=\"xsd:string\">OK</Request-Status-Text>");
      } else {
        line("<Request-Status xsi:type=\"xsd:string\">4003</Request-Status>");
        line("<Request-Status-Text xsi:type=\"xsd:string\">Unsupported request -" + error +
             "</Request-Status-Text>");
      }
      line("</" + name + ">");
      line("</SOAP-ENV:Body>");
      line("</SOAP-ENV:Envelope>");
      break;
    }
    case Mm7Dialect::kDeliverRequest:
    case Mm7Dialect::kSubmitRequest: {
      const std::string name =
          r.dialect == Mm7Dialect::kDeliverRequest ? "mm7:deliverResponse" : "mm7:submitResponse";
      line("<?xml version='1.0' encoding='UTF-8'?>");
      line(std::string("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + kSoapEnvelopeNamespace +
           "\" xmlns:xsi=\"" + kXsi1999 + "\" xmlns:xsd=\"" + kXsd1999 + "\" xmlns:env=\"" +
           kDraftEnvNamespace + "\">");
      line("<SOAP-ENV:Header>");
      line(std::string("<mm7:Transaction-ID xmlns:mm7=\"") + kDraftNamespace +
           "\" SOAP-ENV:mustUnderstand=\"1\">" + id + "</mm7:Transaction-ID>");
      line("</SOAP-ENV:Header>");
      line("<SOAP-ENV:Body>");
      line("<" + name + " xmlns=\"" + kDraftNamespace + "\" xmlns:mm7=\"" + kDraftNamespace +
           "\">");
      line("<MM7-Version>" + version + "</MM7-Version>");
      if (ok) {
        line("<Request-Status>1000</Request-Status>");
        line("<Status-Text>Success - OK</Status-Text>");
      } else {
        line("<Request-Status>4003</Request-Status>");
        line("<Status-Text>Unsupported Operation - " + error + "</Status-Text>");
      }
      if (ok && r.dialect == Mm7Dialect::kSubmitRequest && !message_id.empty()) {
        line("<Message-ID>" + XmlEscaped(escaped_id) + "</Message-ID>");
      }
      line("</" + name + ">");
      line("</SOAP-ENV:Body>");
      line("</SOAP-ENV:Envelope>");
      break;
    }
    case Mm7Dialect::kPapPushMessage:
      line("<?xml version=\"1.0\"?>");
      line(std::string("<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" \"") + kPapDtd +
           "\">");
      line("<pap>");
      line("<push-response push-id=\"" + XmlEscaped(r.push_id.empty() ? "unknown" : r.push_id) +
           "\">");
      if (ok) {
        line("<response-result code=\"1000\" message-id=\"" + XmlEscaped(message_id) + "\"/>");
      } else {
        line("<response-result code=\"2000\" desc=\"" + error + "\"/>");
      }
      line("</push-response>");
      line("</pap>");
      break;
    default: {
      std::string name;
      if (!ok) {
        name = r.dialect == Mm7Dialect::kDeliverReq ? "VASPErrorRsp" : "RSErrorRsp";
      } else if (r.dialect == Mm7Dialect::kReadReplyReq) {
        name = "ReadReplyRsp";
      } else if (r.dialect == Mm7Dialect::kDeliveryReportReq) {
        name = "DeliveryReportRsp";
      } else if (r.dialect == Mm7Dialect::kDeliverReq) {
        name = "DeliverRsp";
      } else {
        name = "SubmitRsp";
      }
      const std::string schema = XmlEscaped(s.schema);
      line("<?xml version=\"1.0\" ?>");
      line(std::string("<env:Envelope xmlns:env=\"") + kSoapEnvelopeNamespace + "\">");
      line("<env:Header>");
      line("<TransactionID xmlns=\"" + schema + "\" env:mustUnderstand=\"1\">" + id +
           "</TransactionID>");
      line("</env:Header>");
      line("<env:Body>");
      line("<" + name + " xmlns=\"" + schema + "\">");
      line("<MM7Version>" + version + "</MM7Version>");
      line("<Status>");
      if (ok) {
        line("<StatusCode>1000</StatusCode>");
        line("<StatusText>Success</StatusText>");
      } else {
        line("<StatusCode>4003</StatusCode>");
        line("<StatusText>Unsupported Operation</StatusText>");
        line("<Details>" + error + "</Details>");
      }
      line("</Status>");
      if (r.dialect == Mm7Dialect::kDeliverReq && !s.service_code.empty()) {
        x += "<ServiceCode>" + XmlEscaped(s.service_code) + "</ServiceCode>";
      }
      if (ok && r.dialect == Mm7Dialect::kSubmitReq && !message_id.empty() && s.submit_rsp_has_id) {
        line("<MessageID>" + XmlEscaped(escaped_id) + "</MessageID>");
      }
      line("</" + name + ">");
      line("</env:Body>");
      line("</env:Envelope>");
      break;
    }
  }
  if (r.strip_line_breaks || s.strip_white_space) RemoveCRLF(x);
  std::string h = pap ? "HTTP/1.0 202 Accepted\r\n" : "HTTP/1.0 200 OK\r\n";
  h += StringPrintf("Content-Length: %zu\r\n", x.size());
  h += pap ? "Content-Type: application/xml\r\n" : "Content-Type: text/xml\r\n";
  h += "Connection: close\r\n\r\n";
  return h + x;
}

void HandleMm7Request(Connection& connection, std::string_view request, size_t header_length,
                      std::string_view account, std::string_view peer) {
  const Mm7ServerSettings s = ReadMm7ServerSettings(account);
  const std::string submitter = "VASP:" + std::string(account);
  Mm7ServerRequest r;
  const std::string_view block = request.substr(0, std::min(header_length, request.size()));
  if (!StartsWithNoCase(request, "POST ")) {
    r.error = "HTTP GET not supported on MM7 interface";
  } else if (FindHeaderAtLineStart(block, "Content-Type:") == std::string::npos) {
    r.error = "Missing Content-type header";
  } else {
    const std::string type = GetHeaderField(block, "Content-Type:", 500);
    if (StartsWithNoCase(type, "multipart/")) {
      HandleMultipart(r, request, s, submitter, peer);
    } else if (StartsWithNoCase(type, "text/xml")) {
      HandleReport(r, request.substr(std::min(header_length, request.size())), s, submitter, peer,
                   request.size());
    } else {
      r.error = "Unsupported content type in request";
    }
  }
  const std::string answer = BuildMm7Answer(r, s);
  Log(answer);
  SendData(connection, answer);
}

Mm7LogIn JudgeMm7LogIn(Connection& connection, std::string_view head, PutOffAnswer* put_off) {
  Mm7LogIn login;
  auto refuse = [&](std::string_view extra) {
    std::string page =
        "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>\r\n"
        "Connection not allowed\r\n</TITLE></HEAD><BODY>\r\nERROR:  Connection not allowed.\r\n";
    if (!extra.empty()) page += std::string(extra) + "\r\n";
    page += "</BODY></HTML>\r\n";
    SendData(connection, page);
  };
  if (!connection.UsesSsl() &&
      IsTrueSetting(RelayIniString("PLENKO", "MM7SSLRequired", "No", 100))) {
    Log("SSL/TLS is required for MM7 connections");
    refuse("SSL/TLS is required for MM7 connections");
    return login;
  }
  std::string peer = platform::GetPeerAddress(connection.fd());
  if (peer.size() > 49) peer.resize(49);

  std::string user;
  std::string password;
  GetBasicCredentials(head, user, password);
  if (user.empty()) {
    std::string_view path = head;
    size_t p = 0;
    while (p < path.size() && static_cast<unsigned char>(path[p]) > ' ') ++p;
    while (p < path.size() && path[p] == ' ') ++p;
    path = path.substr(p);
    if (StartsWithNoCase(path, "/mm7")) path.remove_prefix(4);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t n = 0;
    while (n < path.size() && n<kMm7CredentialMax&& static_cast<unsigned char>(path[n])> ' ' &&
           path[n] != '=' && path[n] != '?') {
      ++n;
    }
    user = std::string(path.substr(0, n));
    path = path.substr(n);
    if (!path.empty() && path.front() == '=') {
      path.remove_prefix(1);
      size_t m = 0;
      while (m < path.size() && m < kMm7CredentialMax && path[m] != '/' && path[m] != '=' &&
             path[m] != '?' && static_cast<unsigned char>(path[m]) > ' ') {
        ++m;
      }
      password = std::string(path.substr(0, m));
    }
  }

  // A log-in waits out the delay of its client's refused log-ins before it
  // is answered in any way, whether it fits or not.
  if (!user.empty() && put_off && !RelayLoginTurn(peer, user, password, *put_off)) return login;
  std::vector<uint8_t> record(VASP_ACCOUNT_RECORD_SIZE + 1, 0);
  std::string account;
  namespace va = accounts::vasp_account;
  if (!user.empty() && VASPFindUserRecord(user.c_str(), record.data())) {
    const std::string own = accounts::GetTextField(record.data(), va::kPassword);
    if (platform::EqualsNoCase(own, password) && record[va::kAllowMm7.offset] != 0) {
      const std::string allowed = accounts::GetTextField(record.data(), va::kIpRestrictions);
      if (!allowed.empty() && !IsAddressInPatternList(peer, allowed)) {
        Log(StringPrintf("Access not allowed for account %s from IP address %s", user.c_str(),
                         peer.c_str()));
        refuse("");
        return login;
      }
      account = accounts::GetTextField(record.data(), va::kName);
    }
  } else {
    std::fill(record.begin(), record.end(), 0);
    if (VASPFindUserRecord(peer.c_str(), record.data()) &&
        accounts::GetTextField(record.data(), va::kPassword).empty() &&
        record[va::kAllowMm7.offset] != 0) {
      account = accounts::GetTextField(record.data(), va::kName);
    }
  }
  if (account.empty()) {
    Log("Requesting authorisation credentials");
    std::string answer = "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=MM7\r\n\r\n";
    if (!user.empty() && put_off) {
      *put_off = RefusedLoginAnswer(kLogName, peer, user, password, std::move(answer));
    } else {
      SendData(connection, answer);
    }
    return login;
  }
  if (!user.empty()) RelayRefusedLogins().Accept(peer, user);
  login.answered = false;
  login.account = std::move(account);
  login.peer = std::move(peer);
  return login;
}

void ProcessMM7Request(Connection& connection, const std::string& request, size_t header_length,
                       PutOffAnswer* put_off) {
  const Mm7LogIn login = JudgeMm7LogIn(
      connection, std::string_view(request).substr(0, std::min(header_length, request.size())),
      put_off);
  if (login.answered) return;
  HandleMm7Request(connection, request, header_length, login.account, login.peer);
}

}  // namespace gw
