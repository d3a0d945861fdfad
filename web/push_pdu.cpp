#include "web/push_pdu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/accounting.h"
#include "core/debug_log.h"
#include "core/drm_emn_compilers.h"
#include "core/gateway_state.h"
#include "core/provisioning_compiler.h"
#include "core/push_compilers.h"
#include "core/settings_compilers.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/template.h"
#include "core/traffic_log.h"
#include "core/wsp_values.h"
#include "platform/os/dir_list.h"
#include "platform/os/socket.h"
#include "web/request_params.h"
#include "web/sms_submit.h"

namespace gw {
namespace {

constexpr const char* kPduLogName = "ParsePushRequest";
constexpr const char* kLogName = "ThreadProcessConnection";
// A push whose PDU, as hexadecimal text with the 14 characters of its UDH,
// fits one message (133 octets of PDU).
constexpr size_t kWholeMessageHex = 280;
constexpr uint8_t kPduTypePush = 0x06;
constexpr uint8_t kHeaderApplicationId = 0xAF;
constexpr uint8_t kHeaderInitiatorUri = 0xB1;
constexpr uint8_t kHeaderPushFlag = 0xB4;
constexpr uint8_t kParameterCharset = 0x81;
constexpr uint8_t kParameterSec = 0x91;
constexpr uint8_t kParameterMac = 0x92;
constexpr uint8_t kLengthQuote = 0x1F;
constexpr uint8_t kTextQuote = 0x7F;
constexpr uint32_t kMibUtf8 = 106;

struct NamedId {
  std::string_view name;
  std::string_view number;
};
constexpr NamedId kApplicationIds[] = {
    {"x-wap-application:push.sia", "1"},   {"x-wap-application:wml.ua", "2"},
    {"x-wap-application:wta.ua", "3"},     {"x-wap-application:mms.ua", "4"},
    {"x-wap-application:push.syncml", "5"}, {"x-wap-application:loc.ua", "6"},
    {"x-wap-application:syncml.dm", "7"},  {"x-wap-application:drm.ua", "8"},
    {"x-wap-application:emn.ua", "9"},     {"x-wap-application:wv.ua", "10"},
};

struct SecValue {
  std::string_view name;
  uint8_t value;
};
constexpr SecValue kSecValues[] = {
    {"NETWPIN", 0x80}, {"USERPIN", 0x81}, {"USERNETWPIN", 0x82}, {"USERPINMAC", 0x83}};

// How the content types that are not sent under their own code go.
struct ContentRule {
  std::string_view type;
  bool has_code;
  uint8_t code;
  std::string_view sent_name;  // when there is no code; empty: the type itself
  bool compiled;
  PushDocumentCompiler compiler;
};
// The client provisioning and SyncML compilers are not part of this build
// yet: their XML forms are refused until they are.
constexpr ContentRule kContentRules[] = {
    {"application/vnd.wap.mms-message", false, 0, "", false, nullptr},
    {"application/vnd.wv.csp.cir", false, 0, "", false, nullptr},
    {"text/vnd.wap.si", true, 0x2E, "", true, PushSICompile},
    {"text/vnd.wap.sl", true, 0x30, "", true, PushSLCompile},
    {"text/vnd.wap.co", true, 0x32, "", true, PushCOCompile},
    {"text/vnd.wap.connectivity-xml", true, 0x36, "", true, OTAOMACompile},
    {"application/vnd.oma.drm.rights+xml", true, 0x4B, "", true, OMADRMCompile},
    {"application/vnd.oma.drm.rights+wbxml", true, 0x4B, "", false, nullptr},
    {"application/vnd.wap.emn+xml", false, 0, "application/vnd.wap.emn+wbxml", true,
     OMAEMNCompile},
    {"text/vnd.wap.emn+xml", false, 0, "application/vnd.wap.emn+wbxml", true, OMAEMNCompile},
    {"application/vnd.syncml+xml", false, 0, "application/vnd.syncml+wbxml", true, SyncMLCompile},
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the leading decimal digits, held at UINT32_MAX.
uint32_t LeadingDecimal(std::string_view text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
    value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(text[i] - '0'), UINT32_MAX);
  }
  return static_cast<uint32_t>(value);
}

// A text up to its first NUL, then the NUL.
void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// A Text-string: a text whose first octet has the top bit set gets the quote
// octet in front, so that it cannot be read as a short integer.
void AppendTextString(std::vector<uint8_t>& out, std::string_view text) {
  if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80) out.push_back(kTextQuote);
  AppendText(out, text);
}

// The four numbers of a dotted address as IsDottedIPv4Address accepts it
// (blanks around it, an empty number counting as 0), in network order.
std::optional<uint32_t> DottedAddress(std::string_view text) {
  std::string copy(text);
  if (!IsDottedIPv4Address(copy)) return std::nullopt;
  uint32_t numbers[4] = {0, 0, 0, 0};
  int part = 0;
  for (char c : SkipSpaces(copy)) {
    if (c == '.') {
      ++part;
    } else {
      numbers[part] = numbers[part] * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return htonl(numbers[0] << 24 | numbers[1] << 16 | numbers[2] << 8 | numbers[3]);
}

std::string QueueFileText(const std::string& account, const std::string& peer,
                          const std::string& recipient, std::string_view data,
                          std::string_view udh, uint8_t dcs) {
  SpoolText t;
  t.Section("SMS");
  if (!account.empty()) t.Key("SubmitUser", account);
  t.Key("SubmittedBy", peer);
  t.Key("PhoneNumber", recipient);
  t.Key("Data", data);
  t.Key("UDH", udh);
  t.Key("dcs", StringPrintf("%02X", dcs));
  t.Key("Binary", "1");
  return t.str();
}

}  // namespace

std::string PushBytesToHex(std::span<const uint8_t> octets) {
  std::string hex;
  hex.reserve(octets.size() * 2);
  for (uint8_t b : octets) {
    hex += NibbleToHex(b >> 4);
    hex += NibbleToHex(b & 0x0F);
  }
  return hex;
}

std::vector<uint8_t> PushHexToBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexDigitValue(hex[i]) * 16 + HexDigitValue(hex[i + 1])));
  }
  return out;
}

std::string TranslatePushApplicationId(std::string_view id) {
  std::string text(id);
  for (const NamedId& n : kApplicationIds) {
    if (platform::EqualsNoCase(text, n.name)) {
      text = n.number;
      break;
    }
  }
  if (StartsWithNoCase(text, "0x")) {
    uint64_t value = 0;
    for (size_t i = 2; i < text.size() && IsHex(text[i]); ++i) {
      value = std::min<uint64_t>(value * 16 + static_cast<unsigned>(HexDigitValue(text[i])),
                                 UINT32_MAX);
    }
    text = value == 0 ? std::string() : std::to_string(value);
  }
  return text;
}

PushContentForm PushContentFormOf(std::string_view content_type) {
  PushContentForm form;
  for (const ContentRule& rule : kContentRules) {
    if (!platform::EqualsNoCase(content_type, rule.type)) continue;
    form.has_code = rule.has_code;
    form.code = rule.code;
    form.name = rule.sent_name.empty() ? std::string(content_type) : std::string(rule.sent_name);
    form.compiled = rule.compiled;
    form.compiler = rule.compiler;
    return form;
  }
  const uint8_t code = ContentTypeNameToCode(content_type);
  form.has_code = code != kUnknownContentType;
  form.code = form.has_code ? code : 0;
  form.name = std::string(content_type);
  return form;
}

std::optional<std::vector<uint8_t>> BuildPushPdu(const PushContent& c, uint8_t transaction_id,
                                                 std::string* error) {
  const auto fail = [error](std::string_view text) {
    if (error) *error = text;
    return std::nullopt;
  };
  const PushContentForm form = PushContentFormOf(c.content_type);
  const uint32_t mib = c.charset.empty() ? 0 : CharsetNameToCode(c.charset);

  std::vector<uint8_t> body;
  if (form.compiled) {
    // A document that does not compile would go out as an empty push.
    if (!form.compiler) return fail(kInvalidPushContent);
    if (form.compiler(c.body, body, mib == 0 || mib == kMibUtf8) == 0 || body.empty()) {
      return fail(kInvalidPushContent);
    }
  } else {
    body.assign(c.body.begin(), c.body.end());
  }

  std::vector<uint8_t> pdu = {transaction_id, kPduTypePush};
  const bool parameters = mib != 0 || !c.sec.empty() || !c.mac.empty();
  if (form.has_code && !parameters && c.initiator_uri.empty() && c.application_id.empty() &&
      c.push_flag == 0) {
    pdu.push_back(0x01);
    pdu.push_back(static_cast<uint8_t>(form.code | 0x80));
  } else {
    std::vector<uint8_t> value;
    if (form.has_code) {
      value.push_back(static_cast<uint8_t>(form.code | 0x80));
    } else {
      AppendText(value, form.name);
    }
    if (mib != 0) {
      value.push_back(kParameterCharset);
      EncodeWspIntegerValue(mib, value);
    }
    if (!c.sec.empty()) {
      value.push_back(kParameterSec);
      for (const SecValue& s : kSecValues) {
        if (platform::EqualsNoCase(c.sec, s.name)) {
          value.push_back(s.value);
          break;
        }
      }
      // An unknown SEC value adds nothing; only the parameter octet stays.
      if (value.back() == kParameterSec) value.pop_back();
    }
    if (!c.mac.empty()) {
      value.push_back(kParameterMac);
      AppendTextString(value, c.mac);
    }
    std::vector<uint8_t> headers;
    if (!parameters || value.size() == 1) {
      headers = value;
    } else {
      if (value.size() <= 30) {
        headers.push_back(static_cast<uint8_t>(value.size()));
      } else {
        headers.push_back(kLengthQuote);
        EncodeUintvar(static_cast<uint32_t>(value.size()), headers);
      }
      headers.insert(headers.end(), value.begin(), value.end());
    }
    if (!c.application_id.empty()) {
      headers.push_back(kHeaderApplicationId);
      const uint32_t number = LeadingDecimal(c.application_id);
      if (IsDigit(c.application_id[0]) && number != 0) {
        EncodeWspIntegerValue(number, headers);
      } else {
        AppendTextString(headers, c.application_id);
      }
    }
    if (!c.initiator_uri.empty()) {
      headers.push_back(kHeaderInitiatorUri);
      AppendTextString(headers, c.initiator_uri);
    }
    if (c.push_flag != 0) {
      headers.push_back(kHeaderPushFlag);
      headers.push_back(static_cast<uint8_t>(c.push_flag | 0x80));
    }
    EncodeUintvar(static_cast<uint32_t>(headers.size()), pdu);
    pdu.insert(pdu.end(), headers.begin(), headers.end());
  }
  pdu.insert(pdu.end(), body.begin(), body.end());
  if (pdu.size() > kPushPduMax) return fail(kPushContentTooLarge);
  WriteDebugLog(kPduLogName, PushBytesToHex(pdu));
  return pdu;
}

bool SendPushDatagram(std::string_view address, std::span<const uint8_t> octets,
                      const PushTransport& transport) {
  const std::optional<uint32_t> to_address = DottedAddress(address);
  if (!to_address) return false;
  platform::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    WriteDebugLog(kLogName, StringPrintf("Error %d creating the push socket", errno));
    return false;
  }
  if (transport.source_port != 0) {
    // Threads that push at the same time share the source port.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(transport.source_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      WriteDebugLog(kLogName, StringPrintf("Error %d binding the push socket to port %u", errno,
                                           transport.source_port));
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(transport.destination_port);
  to.sin_addr.s_addr = *to_address;
  const size_t n = std::min(octets.size(), kPushDatagramMax);
  ::sendto(s.fd(), octets.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return true;
}

std::string PushPartUdh(std::string_view port_element, uint8_t reference, size_t count,
                        size_t number) {
  std::string udh = StringPrintf("%02X", static_cast<unsigned>(port_element.size() / 2 + 5));
  udh += port_element;
  udh += StringPrintf("0003%02X%02X%02X", reference, static_cast<unsigned>(count & 0xFF),
                      static_cast<unsigned>(number & 0xFF));
  return udh;
}

std::vector<std::string_view> CutHex(std::string_view hex, size_t part_hex) {
  std::vector<std::string_view> parts;
  if (hex.empty() || part_hex == 0) {
    parts.emplace_back();
    return parts;
  }
  for (size_t at = 0; at < hex.size(); at += part_hex) parts.push_back(hex.substr(at, part_hex));
  return parts;
}

PushDeliverySettings PushDeliverySettings::FromGateway() {
  const GatewayState& g = Gateway();
  PushDeliverySettings s;
  s.binary_dcs = g.settings.binary_dcs;
  s.separate_user_queues = g.settings.separate_user_queues;
  return s;
}

std::string DeliverPushPdu(std::span<const uint8_t> pdu, const std::vector<std::string>& recipients,
                           const std::string& account, const std::string& peer,
                           const PushDeliverySettings& settings) {
  const std::string hex = PushBytesToHex(pdu);
  const bool whole = hex.size() + kWapPushUdh.size() <= kWholeMessageHex;
  const std::vector<std::string_view> parts =
      whole ? std::vector<std::string_view>{hex} : CutHex(hex, kPushPartHex);
  if (!account.empty()) {
    // Every segment is charged as a message of its own, so the account is
    // asked for all of them: a push of several segments never takes the
    // account beyond its credit or quota.
    const uint32_t count = static_cast<uint32_t>(recipients.size() * parts.size());
    std::string reason;
    bool refused = !CheckMessageQuota(account, reason, count, true);
    std::string error;
    if (!refused) {
      AccountingMessage m;
      m.account = account;
      m.submit_ip = peer;
      m.binary = true;
      m.dcs = settings.binary_dcs;
      m.udh_hex = kWapPushUdh;
      m.data = hex;
      std::string rejection;
      if (AccountingPreAuthorize(m, {}, count, &rejection) != 0) {
        refused = true;
        error = rejection;
      }
    }
    if (!refused) refused = CheckCredit(account, &reason, static_cast<int32_t>(count), true) < 0;
    if (refused) {
      if (error.empty()) error = "User account over quota:  " + account;
      WriteDebugLog("ThreadProcessConnection ", error);
      return error;
    }
  }

  const std::string sub = settings.separate_user_queues ? account : std::string();
  uint32_t written = 0;
  NotQueued not_queued;
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::string& recipient = recipients[i];
    if (DottedAddress(recipient)) {
      WriteSmsWebLog(peer, account, recipient, "WAPPPG");
      if (!SendPushDatagram(recipient, pdu, settings.transport)) {
        WriteDebugLog(kLogName, "Push to " + recipient + " not sent");
      }
      continue;
    }
    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t reference = whole ? 0 : NextFreeConcatReference(directory, recipient);
    const uint32_t count = static_cast<uint32_t>(parts.size());
    for (uint32_t k = 0; k < count; ++k) {
      const std::string udh =
          whole ? std::string(kWapPushUdh) : PushPartUdh(kWapPushPortElement, reference, count, k + 1);
      const std::string text =
          QueueFileText(account, peer, recipient, parts[k], udh, settings.binary_dcs);
      const std::optional<std::string> path =
          whole ? CreateUniqueFile(directory, "req", text)
                : CreateSegmentQueueFile(directory, recipient, reference, count, k + 1, text);
      if (!path) {  // that part is neither sent nor charged
        not_queued.Add(recipient);
        continue;
      }
      const std::string name(FileBaseName(*path));
      WriteSmsWebLog(peer, account, name, "WAPPPG");
      if (account.empty()) continue;
      MessageDetails details;
      details.binary = true;
      details.dcs = settings.binary_dcs;
      details.udh = udh;
      details.data = parts[k];
      WriteUserSmsLog(account, "SMSSubmit", recipient, peer, name, "WAPPPG", details);
      AccountingMessage m;
      m.account = account;
      m.submit_ip = peer;
      m.binary = true;
      m.dcs = settings.binary_dcs;
      m.udh_hex = udh;
      m.data = parts[k];
      AccountingNotify(m, recipient, name);
      ++written;
    }
  }
  if (!account.empty() && written > 0) {
    ChargeAccountMessages(account, written);
  }
  if (not_queued.empty()) return std::string();
  std::string failed;
  for (const std::string& recipient : not_queued.recipients) {
    failed += (failed.empty() ? "" : ", ") + recipient;
  }
  return "Unable to write the queue file (" + not_queued.reason + ") for " + failed;
}

}  // namespace gw
