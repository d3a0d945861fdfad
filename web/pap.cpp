#include "web/pap.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/http_message.h"
#include "core/mms_content.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/xml_reader.h"
#include "platform/os/dir_list.h"
#include "web/submission.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ParsePushRequest";
// Refusals are logged under this name, blank included.
constexpr const char* kRefusalLogName = "ThreadProcessConnection ";

constexpr std::string_view kMissingContentType =
    "Unsupported or invalid Push Access Protocol (PAP) request - missing content type";
constexpr std::string_view kNotMultipart =
    "Unsupported or invalid Push Access Protocol (PAP) request - request is not multipart";
constexpr std::string_view kNoBoundary = "Multipart MIME boundary invalid or missing";
constexpr std::string_view kBoundaryNotFound = "Invalid MIME boundary";
constexpr std::string_view kNoClosingBoundary = "Closing MIME boundary not found";
constexpr std::string_view kNoContentPart = "Push MIME content part not found";
constexpr std::string_view kNoContentClosingBoundary =
    "Closing MIME boundary for push content part not found";
constexpr std::string_view kNoRecipients = "No valid push recipients";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsValueEnd(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == ';' || c == '"' || c == '\'';
}

// A header value: blanks skipped, then one double and one single quote when
// present; up to a byte at or below 0x20, ';' or a quote; at most max kept.
std::string ReadHeaderValue(std::string_view text, size_t max) {
  text = SkipSpaces(text);
  if (!text.empty() && text[0] == '"') text.remove_prefix(1);
  if (!text.empty() && text[0] == '\'') text.remove_prefix(1);
  size_t end = 0;
  while (end < text.size() && !IsValueEnd(text[end])) ++end;
  return std::string(text.substr(0, std::min(end, max)));
}

// Blanks skipped, then decimal digits; held at UINT32_MAX.
uint32_t ReadDecimal(std::string_view text) {
  text = SkipSpaces(text);
  uint64_t value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(value);
}

// Blanks skipped, then decimal digits accumulated in one octet.
uint8_t ReadFlag(std::string_view text) {
  text = SkipSpaces(text);
  uint8_t value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = static_cast<uint8_t>(value * 10 + (text[i] - '0'));
  }
  return value;
}

// The boundary parameter's value ("" when there is none) and the offset
// behind it.
std::string ReadBoundary(std::string_view text, size_t& after) {
  size_t at = FindTextEndNoCase(text, "boundary=");
  if (at == std::string::npos) return std::string();
  while (at < text.size() && text[at] == ' ') ++at;
  size_t start = at;
  size_t end;
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const char quote = text[at];
    start = at + 1;
    end = text.find(quote, start);
    if (end == std::string::npos) end = text.size();
    after = std::min(end + 1, text.size());
  } else {
    end = start;
    while (end < text.size() && !IsValueEnd(text[end])) ++end;
    after = end;
  }
  return std::string(text.substr(start, std::min(end - start, kPapBoundaryMax)));
}

// Behind one optional CR and one optional LF.
size_t SkipLineEnd(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '\r') ++at;
  if (at < text.size() && text[at] == '\n') ++at;
  return at;
}

// Length of a part's header block up to and including the LF of its first
// empty line (a line of blanks and CRs counts as empty; an LF followed by a
// CR that has no LF of its own ends the block behind that CR); the whole
// length without an empty line.
size_t PartHeaderLength(std::string_view part) {
  for (size_t lf = part.find('\n'); lf != std::string::npos; lf = part.find('\n', lf + 1)) {
    size_t i = lf + 1;
    if (i + 1 < part.size() && part[i] == '\r' && part[i + 1] != '\n') return i + 1;
    while (i < part.size() && (part[i] == ' ' || part[i] == '\r')) ++i;
    if (i < part.size() && part[i] == '\n') return i + 1;
  }
  return part.size();
}

// The value of the named attribute of the tag at tag; false when the tag has
// none among its first kPapAttributesMax attributes.
bool FindAttribute(std::string_view xml, size_t tag, std::string_view wanted, std::string& value) {
  std::string name;
  for (int n = 1; n <= kPapAttributesMax; ++n) {
    if (!GetXmlAttributeByIndex(xml, tag, n, name, value)) return false;
    if (platform::EqualsNoCase(name, wanted)) return true;
  }
  return false;
}

void ReadControlEntity(std::string_view xml, PapSubmission& out) {
  std::string name;
  std::string value;
  for (size_t tag = ReadNextXmlTag(xml, 0, name); tag != std::string::npos;
       tag = ReadNextXmlTag(xml, tag, name)) {
    if (platform::EqualsNoCase(name, "push-message")) {
      if (out.push_id.empty() && FindAttribute(xml, tag, "push-id", value)) {
        out.push_id = value.substr(0, kPapPushIdMax);
      }
    } else if (platform::EqualsNoCase(name, "address")) {
      if (!FindAttribute(xml, tag, "address-value", value)) continue;
      std::string recipient = PapRecipient(std::string_view(value).substr(0, kPapAddressMax));
      if (!recipient.empty() && out.recipients.size() < kPapRecipientsMax) {
        out.recipients.push_back(std::move(recipient));
      }
    }
  }
}

void ReadContentHeaders(std::string_view block, PapSubmission& out, uint32_t& length) {
  PushContent& c = out.content;
  size_t i = 0;
  while (i < block.size()) {
    size_t end = i;
    while (end < block.size() && block[end] != '\r' && block[end] != '\n') ++end;
    const std::string_view line = block.substr(i, end - i);
    i = end;
    while (i < block.size() && (block[i] == '\r' || block[i] == '\n')) ++i;

    if (StartsWithNoCase(line, "Content-type:")) {
      std::string_view rest = SkipSpaces(line.substr(13));
      c.content_type = ReadHeaderValue(rest, kPushContentTypeMax);
      for (size_t p = 0; p < rest.size(); ++p) {
        const std::string_view at = rest.substr(p);
        if (StartsWithNoCase(at, "charset=")) {
          c.charset = ReadHeaderValue(at.substr(8), kPushParameterMax);
        } else if (StartsWithNoCase(at, "SEC=")) {
          c.sec = ReadHeaderValue(at.substr(4), kPushParameterMax);
        } else if (StartsWithNoCase(at, "MAC=")) {
          c.mac = ReadHeaderValue(at.substr(4), kPushParameterMax);
        }
      }
    } else if (StartsWithNoCase(line, "Content-length:")) {
      length = ReadDecimal(line.substr(15));
    } else if (StartsWithNoCase(line, "X-Wap-Application-ID:")) {
      c.application_id = TranslatePushApplicationId(ReadHeaderValue(line.substr(21),
                                                                    kPushParameterMax));
    } else if (StartsWithNoCase(line, "X-Wap-Initiator-URI:")) {
      c.initiator_uri = ReadHeaderValue(line.substr(20), kPushInitiatorMax);
    } else if (StartsWithNoCase(line, "Push-flag:")) {
      c.push_flag = ReadFlag(line.substr(10));
    }
  }
}

// A value read from the client's XML goes back into an attribute: quotes,
// angle brackets and control bytes are written as references (the value was
// read without decoding references, so '&' stays as it is).
std::string EscapeAttributeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (u < 0x20) {
      out += StringPrintf("&#%u;", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string PapAnswer(std::string_view status, const std::string& body) {
  return StringPrintf(
             "%.*s\r\nContent-type: application/xml\r\nConnection: close\r\nContent-length: "
             "%zu\r\n\r\n",
             static_cast<int>(status.size()), status.data(), body.size()) +
         body;
}

}  // namespace

std::string PapRecipient(std::string_view value) {
  if (StartsWithNoCase(value, "wappush=")) value.remove_prefix(8);
  value = value.substr(0, value.find('@'));
  value = value.substr(0, FindTextNoCase(value, "/TYPE="));
  return std::string(value);
}

std::string ParsePapRequest(const WebRequest& request, PapSubmission& out) {
  out = PapSubmission{};
  const std::string_view text = request.text();
  const std::string_view head = request.head();

  // The request and its content type.
  const size_t type = FindHeaderAtLineStart(head, "Content-Type:");
  if (!StartsWithNoCase(text, "POST ") || type == std::string::npos) {
    return std::string(kMissingContentType);
  }
  if (!StartsWithNoCase(SkipSpaces(head.substr(type)), "multipart/")) {
    return std::string(kNotMultipart);
  }
  size_t after = 0;
  std::string boundary = ReadBoundary(text, after);
  if (boundary.empty()) return std::string(kNoBoundary);
  boundary.insert(0, "--");

  // The control entity between the first two boundaries, then the content
  // part up to the third.
  size_t at = FindTextNoCase(text.substr(after), boundary);
  if (at == std::string::npos) return std::string(kBoundaryNotFound);
  const size_t control = SkipLineEnd(text, after + at + boundary.size());
  at = FindTextNoCase(text.substr(control), boundary);
  if (at == std::string::npos) return std::string(kNoClosingBoundary);
  const size_t control_end = control + at;
  const size_t part = SkipLineEnd(text, control_end + boundary.size());
  if (part >= text.size()) return std::string(kNoContentPart);
  at = FindBytes(text.substr(part), boundary);
  if (at == std::string::npos) return std::string(kNoContentClosingBoundary);
  const size_t part_end = part + at;

  ReadControlEntity(text.substr(control, control_end - control), out);
  if (out.recipients.empty()) {
    WriteDebugLog(kRefusalLogName, kNoRecipients);
    return std::string(kNoRecipients);
  }

  const std::string_view part_text = text.substr(part, part_end - part);
  const size_t header = PartHeaderLength(part_text);
  uint32_t length = 0;
  ReadContentHeaders(part_text.substr(0, header), out, length);

  // Without a length the content runs to the closing boundary, less the line
  // break in front of it; a length beyond the boundary ends there.
  std::string_view content = part_text.substr(header);
  if (length == 0) {
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  } else if (length < content.size()) {
    content = content.substr(0, length);
  }
  if (content.empty() || out.content.content_type.empty()) {
    return std::string(kInvalidPushContent);
  }
  out.content.body = content;
  return std::string();
}

std::string PapPushResponse(std::string_view push_id) {
  const std::string id = push_id.empty() ? std::string("unknown") : EscapeAttributeValue(push_id);
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
      "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
      "<pap>\r\n"
      "<push-response push-id=\"" +
      id +
      "\">\r\n"
      "<response-result code=\"1001\"/>\r\n"
      "</push-response>\r\n"
      "</pap>\r\n";
  return PapAnswer("HTTP/1.0 202 Accepted", body);
}

std::string PapBadMessageResponse(std::string_view error) {
  const std::string body = "<pap>\r\n<badmessage-response code=\"2000\" desc=\"" +
                           EscapeAttributeValue(HtmlEscape(error)) + "\"/>\r\n</pap>\r\n";
  return PapAnswer("HTTP/1.0 200 OK", body);
}

std::string AnswerPapRequest(const WebRequest& request, const std::string& account,
                             const std::string& peer) {
  return AnswerPapRequest(request, account, peer, PushDeliverySettings::FromGateway());
}

std::string AnswerPapRequest(const WebRequest& request, const std::string& account,
                             const std::string& peer, const PushDeliverySettings& settings) {
  if (DefaultDebugLog().enabled()) {
    const std::string masked = MaskedPacketDumpHead(request.text());
    DumpPacket(
        kLogName,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(masked.data()), masked.size()),
        request.text().size());
  }
  PapSubmission submission;
  std::string error = ParsePapRequest(request, submission);
  if (error.empty()) {
    std::optional<std::vector<uint8_t>> pdu =
        BuildPushPdu(submission.content, NextConcatReference(), &error);
    if (pdu) error = DeliverPushPdu(*pdu, submission.recipients, account, peer, settings);
  }
  for (const std::string& recipient : submission.recipients) {
    WriteDebugLog("push Recip", recipient);
  }
  const std::string answer =
      error.empty() ? PapPushResponse(submission.push_id) : PapBadMessageResponse(error);
  WriteDebugLog(kLogName, answer);
  return answer;
}

}  // namespace gw
