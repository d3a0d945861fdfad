#include "web/ota.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include "core/accounting.h"
#include "core/debug_log.h"
#include "core/drm_emn_compilers.h"
#include "core/gateway_state.h"
#include "core/mms_content.h"
#include "core/provisioning_compiler.h"
#include "core/push_compilers.h"
#include "core/quota.h"
#include "core/settings_compilers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "platform/dravik/hmac.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "web/push_pdu.h"

namespace gw {
namespace {

constexpr const char* kLogName = "ThreadProcessConnection";

using K = OtaContentKind;

// What each kind becomes.
struct KindForm {
  OtaCompiler compiler;
  // The content type as the PDU carries it, unsigned.
  std::string_view content_type;
  // Of the kinds that can be signed: the content type that the security part
  // completes (its value length counts the security part).
  std::string_view signed_content_type;
  bool push_headers;
  uint16_t destination_port;
  uint16_t source_port;
};

// Indexed by OtaContentKind.
const KindForm kForms[] = {
    // browser settings: application/x-wap-prov.browser-settings, charset UTF-8
    {OTACompile,
     "2C1F2A6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D73657474696E67730081EA",
     {},
     false,
     49999,
     49154},
    // browser bookmarks: application/x-wap-prov.browser-bookmarks, charset UTF-8
    {OTACompile,
     "2D1F2B6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B730081EA",
     {},
     false,
     49999,
     49154},
    // SyncML settings: the long integer 0x020B, charset UTF-8
    {OTASyncMLCompile, "0502020B81EA", "1F3102020B81EA", true, 49996, 49154},
    // Wireless Village: application/x-vnd.wv.csp-prov.ota+wbxml, charset UTF-8
    {OTAWVCompile,
     "1F2A6170706C69636174696F6E2F782D766E642E77762E6373702D70726F762E6F74612B7762786D6C0081EA",
     "1F566170706C69636174696F6E2F782D766E642E77762E6373702D70726F762E6F74612B7762786D6C0081EA",
     true, 49997, 9200},
    // OMA provisioning: application/vnd.wap.connectivity-wbxml
    {OTAOMACompile, "B6", "1F2DB6", true, 2948, 9200},
    // service indication: application/vnd.wap.sic, charset UTF-8
    {PushSICompile, "03AE81EA", {}, true, 2948, 9200},
    // service loading: application/vnd.wap.slc
    {PushSLCompile, "B0", {}, true, 2948, 9200},
    // cache operation: application/vnd.wap.coc
    {PushCOCompile, "B2", {}, true, 2948, 9200},
    // DRM rights: application/vnd.oma.drm.rights+wbxml, application id 8
    {OMADRMCompile, "CBAF88", {}, true, 2948, 9200},
    // e-mail notification: application/vnd.wap.emn+wbxml, application id 9
    {OMAEMNCompile,
     "6170706C69636174696F6E2F766E642E7761702E656D6E2B7762786D6C00AF89",
     {},
     true,
     2948,
     9200},
    // SyncML: application/vnd.syncml+wbxml, application id 5
    {SyncMLCompile,
     "6170706C69636174696F6E2F766E642E73796E636D6C2B7762786D6C00AF85",
     {},
     true,
     2948,
     9200},
    // PoC settings: the WBXML alone
    {NokiaPoCCompile, {}, {}, false, 49997, 49997},
};
static_assert(std::size(kForms) == static_cast<size_t>(K::kPocSettings) + 1);

const KindForm& FormOf(OtaContentKind kind) {
  return kForms[static_cast<size_t>(kind)];
}

OtaContentKind FirstOf(const OtaKinds& kinds, std::initializer_list<OtaContentKind> order,
                       OtaContentKind otherwise) {
  for (OtaContentKind k : order) {
    if (kinds.Has(k)) return k;
  }
  return otherwise;
}

bool Contains(std::string_view text, std::string_view needle) {
  return FindTextNoCase(text, needle) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view n) { return Contains(text, n); });
}

std::string HexOf(std::span<const uint8_t> octets) {
  return PushBytesToHex(octets);
}

std::string PortHex(const KindForm& f) {
  return StringPrintf("%04X%04X", f.destination_port, f.source_port);
}

std::string ErrorPage(bool browser, std::string_view status, std::string_view title,
                      std::string_view heading, std::string_view detail_html) {
  std::string page = PageHead(browser ? "HTTP/1.0 200 OK" : status);
  page += "<HTML><HEAD><TITLE>\r\n";
  page += title;
  page += "\r\n</TITLE></HEAD><BODY><H1>\r\n";
  page += heading;
  page += "\r\n</H1>\r\n";
  if (!detail_html.empty()) {
    page += detail_html;
    page += "\r\n";
  }
  page += "</BODY></HTML>\r\n";
  return page;
}

OtaOutcome PageOutcome(std::string page) {
  OtaOutcome o;
  o.page = std::move(page);
  return o;
}

// Passes the text through a new working file TEMP/<id>.TMP, which is removed
// when closed unless keep is set. The text as read back; nullopt when the
// file cannot be made, written or read. path gets the file's name.
std::optional<std::string> ThroughWorkingFile(std::string_view text, bool keep, std::string& path) {
  const std::string dir = ProgramDirectory() + kOtaWorkDirectory;
  path = dir + "/" + StringPrintf("%08X.TMP", NextMessageId());
  if (!platform::EnsureDirectory(dir)) return std::nullopt;
  std::optional<platform::ShareFile> file =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kCreateNew, !keep);
  if (!file) {
    WriteDebugLog(kLogName, StringPrintf("Error %d creating %s", errno, path.c_str()));
    return std::nullopt;
  }
  std::optional<std::string> back;
  if (file->Write(text)) back = file->ReadWhole(text.size());
  file->Close();
  return back;
}

// A stored settings file's name may not leave the OTA directory.
bool UsableFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The stored settings file: the name as it stands, else with the default
// extension, found without regard to case. path is the one tried last.
std::optional<std::string> ReadStoredSettings(const std::string& name, bool bookmarks,
                                              std::string& path) {
  const std::string dir = ProgramDirectory() + kOtaDirectory;
  for (const std::string& candidate : {name, name + (bookmarks ? ".BM" : ".OTA")}) {
    path = dir + "/" + candidate;
    if (!UsableFileName(candidate)) continue;
    std::optional<std::string> found = platform::FindNameNoCase(dir, candidate);
    if (!found) continue;
    path = dir + "/" + *found;
    std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path);
    if (!file) return std::nullopt;
    return file->ReadWhole(kOtaSettingsFileMax);
  }
  return std::nullopt;
}

const char kFormFieldMissing[] =
    "&lt;CHARACTERISTIC-LIST&gt; or &lt;SyncSettings&gt; or &lt;wap-provisioningdoc&gt; or "
    "&lt;si&gt; or &lt;sl&gt; or &lt;o-ex:rights&gt;header missing in POST data";
const char kBodyMissing[] =
    "&lt;CHARACTERISTIC-LIST&gt; or &lt;SyncSettings&gt; or &lt;wap-provisioningdoc&gt; or "
    "&lt;o-ex:rights&gt; or &lt;emn&gt; or &lt;si&gt; or &lt;sl&gt; header missing in POST data";

// A path for an error page: HTML-escaped, control characters dropped.
std::string PathDetail(std::string_view path) {
  std::string shown;
  for (char c : path) {
    if (static_cast<unsigned char>(c) >= 0x20) shown += c;
  }
  return HtmlEscape(shown);
}

bool CanBeSigned(OtaContentKind kind) {
  return !FormOf(kind).signed_content_type.empty();
}

AccountingMessage Accounting(const Submission& s, const OtaSettings& settings) {
  AccountingMessage m;
  m.type = "SMSSend";
  m.account = s.who.account;
  m.submit_ip = s.who.peer;
  m.sender = s.sender;
  m.binary = true;
  m.pid = 0;
  m.dcs = settings.binary_dcs;
  return m;
}

// The concatenation reference of a recipient's parts: the request's, unless
// segment files of that recipient still queued use it.
uint8_t PartsReference(const std::string& directory, const std::string& recipient,
                       uint8_t reference) {
  std::string dir = directory;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string pattern =
      StringPrintf("SAR-%s-%x-*", SafeFileName(recipient).c_str(), reference);
  if (platform::ListDirectory(dir, pattern).empty()) return reference;
  return NextFreeConcatReference(directory, recipient);
}

// Signs, builds and cuts the PDU of a compiled document, then admits, queues,
// logs and charges it.
OtaOutcome QueueOta(const WebRequest& request, const Submission& s, const OtaSettings& settings,
                    std::span<const uint8_t> wbxml, const OtaKinds& kinds, uint8_t reference,
                    const OtaRequestValues& values, std::string_view log_type,
                    std::string_view invalid_what) {
  const bool browser = s.who.browser;
  const OtaContentKind pdu_kind = kinds.PduKind();
  std::string security;
  if (!values.pin.pin.empty() && CanBeSigned(pdu_kind)) {
    std::optional<OtaSecurityKey> key = OtaPinKey(values.pin);
    if (!key) return PageOutcome(InvalidParameterPage(browser, "Invalid value for OTAPIN"));
    security = OtaSecurityPart(*key, wbxml);
  }
  const std::string pdu = BuildOtaPdu(pdu_kind, reference, wbxml, security, values.push);
  if (pdu.size() > kOtaPduHexMax) {
    // Cutting it would send a document the phone cannot read.
    WriteDebugLog(kLogName,
                  StringPrintf("OTA document too large (%zu octets of PDU)", pdu.size() / 2));
    return PageOutcome(OtaInvalidFormatPage(browser, invalid_what));
  }
  const std::vector<std::string> parts = CutOtaPdu(pdu, settings.sms.send_long_messages_as_is);
  const size_t count = parts.size();
  const OtaContentKind port_kind = kinds.PortKind();
  const std::string single_udh = OtaSingleUdh(port_kind);
  const std::string& account = s.who.account;

  OtaOutcome outcome;
  if (!account.empty()) {
    const uint32_t admitted = static_cast<uint32_t>(s.recipients.size() * count);
    std::string reason;
    AccountingMessage admit = Accounting(s, settings);
    admit.udh_hex = single_udh;
    admit.data = pdu;
    if (!AdmitAccountMessages(account, admit, s.recipients, admitted, reason)) {
      return PageOutcome(QuotaExceededPage(browser, reason));
    }
  }

  SmsQueueFields fields = CommonQueueFields(s);
  fields.pid = 0;
  fields.dcs = settings.binary_dcs;
  fields.binary = true;
  const std::string sub = settings.sms.separate_user_queues ? account : std::string();
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t part_reference =
        count > 1 ? PartsReference(directory, recipient, reference) : reference;
    fields.phone_number = recipient;
    for (size_t k = 0; k < count; ++k) {
      fields.data = parts[k];
      fields.udh = count == 1 ? single_udh : OtaPartUdh(port_kind, part_reference, count, k + 1);
      const std::string text =
          SmsQueueFileText(fields, QueueKeyOrder::kParts, &request, &settings.sms.extra_http_args);
      const std::optional<std::string> path =
          count == 1 ? CreateUniqueFile(directory, "req", text)
                     : CreateSegmentQueueFile(directory, recipient, part_reference,
                                              static_cast<uint32_t>(count),
                                              static_cast<uint32_t>(k + 1), text);
      if (!path) {  // that part is neither sent nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name(FileBaseName(*path));
      WriteSmsWebLog(s.who.peer, account, name, log_type);
      if (!account.empty()) {
        MessageDetails details;
        details.binary = true;
        details.dcs = settings.binary_dcs;
        details.udh = fields.udh;
        details.data = fields.data;
        details.sender = s.sender;
        WriteUserSmsLog(account, "SMSSubmit", recipient, s.who.peer, name, log_type, details);
        AccountingMessage notify = Accounting(s, settings);
        notify.udh_hex = fields.udh;
        notify.data = fields.data;
        AccountingNotify(notify, recipient, name);
        ChargeAccountMessages(account, 1);
      }
      outcome.answers.push_back(
          StringPrintf("MessageID=%s, Recipient=%s", name.c_str(), recipient.c_str()));
    }
  }
  return outcome;
}

}  // namespace

// ---- Kinds ----

OtaContentKind OtaKinds::CompileKind() const {
  return FirstOf(*this,
                 {K::kServiceIndication, K::kServiceLoading, K::kCacheOperation,
                  K::kOmaProvisioning, K::kSyncMlSettings, K::kWirelessVillageSettings,
                  K::kDrmRights, K::kEmailNotification, K::kSyncMl, K::kPocSettings},
                 K::kBrowserSettings);
}

OtaContentKind OtaKinds::PduKind() const {
  return FirstOf(*this,
                 {K::kPocSettings, K::kServiceIndication, K::kServiceLoading, K::kCacheOperation,
                  K::kDrmRights, K::kEmailNotification, K::kSyncMl, K::kOmaProvisioning,
                  K::kSyncMlSettings, K::kWirelessVillageSettings, K::kBrowserBookmarks},
                 K::kBrowserSettings);
}

OtaContentKind OtaKinds::PortKind() const {
  if (Has(K::kOmaProvisioning) || Has(K::kServiceIndication) || Has(K::kServiceLoading) ||
      Has(K::kCacheOperation) || Has(K::kDrmRights) || Has(K::kSyncMl) ||
      Has(K::kEmailNotification)) {
    return K::kOmaProvisioning;
  }
  return FirstOf(*this, {K::kSyncMlSettings, K::kWirelessVillageSettings, K::kPocSettings},
                 K::kBrowserSettings);
}

std::optional<OtaContentKind> ClassifyOtaDocument(std::string_view text) {
  if (Contains(text, "<CHARACTERISTIC-LIST>")) return K::kBrowserSettings;
  if (Contains(text, "<SyncSettings>")) return K::kSyncMlSettings;
  if (Contains(text, "<WVSettings>")) return K::kWirelessVillageSettings;
  if (Contains(text, "<si>")) return K::kServiceIndication;
  if (ContainsAny(text, {"<sl>", "<sl "})) return K::kServiceLoading;
  if (ContainsAny(text, {"<co>", "<co "})) return K::kCacheOperation;
  if (ContainsAny(text, {"<wap-provisioningdoc>", "<wap-provisioning>", "<wap-provisioningdoc ",
                         "<wap-provisioning "})) {
    return K::kOmaProvisioning;
  }
  if (Contains(text, "<o-ex:rights")) return K::kDrmRights;
  if (Contains(text, "<emn")) return K::kEmailNotification;
  if (ContainsAny(text, {"<SyncML>", "<SyncML "})) return K::kSyncMl;
  if (Contains(text, "<characteristic") && Contains(text, "APPID") &&
      Contains(text, "w-nokia-poc-group")) {
    return K::kPocSettings;
  }
  return std::nullopt;
}

OtaCompiler OtaCompilerOf(OtaContentKind kind) {
  return FormOf(kind).compiler;
}

std::string OtaSingleUdh(OtaContentKind port_kind) {
  return "060504" + PortHex(FormOf(port_kind));
}

std::string OtaPartUdh(OtaContentKind port_kind, uint8_t reference, size_t count, size_t number) {
  return PushPartUdh("0504" + PortHex(FormOf(port_kind)), reference, count, number);
}

// ---- Signing ----

std::optional<OtaSecurityKey> OtaPinKey(const OtaPin& pin) {
  OtaSecurityKey k;
  const bool network = platform::EqualsNoCase(pin.type, "NETWPIN") ||
                       platform::EqualsNoCase(pin.type, "USERNETWPIN");
  if (!network) {
    k.sec = 0x81;
    k.key.assign(pin.pin.begin(), pin.pin.end());
    return k;
  }
  const size_t colon = pin.pin.find(':');
  k.sec = colon == std::string::npos ? 0x80 : 0x82;
  const std::string_view imsi = std::string_view(pin.pin).substr(0, colon);
  const size_t digits = std::min<size_t>(imsi.size(), 15);
  k.key.push_back(digits % 2 == 1 ? 0x09 : 0x01);
  for (size_t i = 0; i < digits; ++i) {
    const uint8_t value = static_cast<uint8_t>(HexDigitValue(imsi[i]) & 0x0F);
    if (i % 2 == 0) {
      k.key.back() = static_cast<uint8_t>(k.key.back() | (value << 4));
    } else {
      k.key.push_back(value);
    }
  }
  if (digits % 2 == 0) k.key.back() = static_cast<uint8_t>(k.key.back() | 0xF0);
  WriteDebugLog(kLogName, "Encoded IMSI is " + HexOf(k.key));
  if (colon != std::string::npos) {
    const std::string_view user = std::string_view(pin.pin).substr(colon + 1);
    if (k.key.size() + user.size() > kOtaNetworkKeyMax) {
      WriteDebugLog(kLogName, "User PIN of OTAPIN too long");
      return std::nullopt;
    }
    k.key.insert(k.key.end(), user.begin(), user.end());
    WriteDebugLog(kLogName, "Encoded IMSI is " + HexOf(k.key));
  }
  return k;
}

std::string OtaSecurityPart(const OtaSecurityKey& key, std::span<const uint8_t> wbxml) {
  const std::array<char, platform::kHmacTextLength> mac = platform::GenerateHMAC(key.key, wbxml);
  std::string hex = StringPrintf("91%02X92", key.sec);
  for (char c : mac) hex += StringPrintf("%02X", static_cast<unsigned char>(c));
  hex += "00";
  return hex;
}

// ---- The PDU ----

std::string BuildOtaPdu(OtaContentKind pdu_kind, uint8_t transaction_id,
                        std::span<const uint8_t> wbxml, std::string_view security_part,
                        const OtaPushValues& push) {
  const KindForm& form = FormOf(pdu_kind);
  std::string hex;
  if (pdu_kind != K::kPocSettings) {
    hex = StringPrintf("%02X06", transaction_id);
    if (form.push_headers) {
      std::string content_type;
      if (!security_part.empty() && !form.signed_content_type.empty()) {
        content_type = std::string(form.signed_content_type) + std::string(security_part);
      } else {
        content_type = form.content_type;
      }
      BuildPushHeaders(hex, content_type, push.initiator_uri, push.push_flag);
    } else {
      hex += form.content_type;
    }
  }
  hex += HexOf(wbxml);
  return hex;
}

std::vector<std::string> CutOtaPdu(std::string_view pdu_hex, bool send_as_is) {
  if (send_as_is || pdu_hex.size() <= kOtaWholeHexMax) return {std::string(pdu_hex)};
  std::vector<std::string> parts;
  for (std::string_view part : CutHex(pdu_hex, kOtaPartHex)) parts.emplace_back(part);
  return parts;
}

// ---- Generated documents ----

uint32_t OtaLeadingNumber(std::string_view value) {
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
  }
  return static_cast<uint32_t>(n);
}

std::string OtaXmlValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '$':
        out += "$$";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

OtaDocumentText& OtaDocumentText::Line(std::string_view markup) {
  text_.append(markup);
  text_ += "\r\n";
  return *this;
}

OtaDocumentText& OtaDocumentText::Element(std::string_view name, std::string_view value) {
  if (value.empty()) return *this;
  text_ += "<";
  text_.append(name);
  text_ += ">";
  text_ += OtaXmlValue(value);
  text_ += "</";
  text_.append(name);
  text_ += ">\r\n";
  return *this;
}

OtaDocumentText& OtaDocumentText::Parm(std::string_view name, std::string_view value) {
  if (value.empty()) return *this;
  text_ += "<parm name=\"";
  text_.append(name);
  text_ += "\" value=\"" + OtaXmlValue(value) + "\"/>\r\n";
  return *this;
}

OtaDocumentText& OtaDocumentText::UpperParm(std::string_view name, std::string_view value) {
  if (value.empty()) return *this;
  text_ += "<PARM NAME=\"";
  text_.append(name);
  text_ += "\" VALUE=\"" + OtaXmlValue(value) + "\"/>\r\n";
  return *this;
}

// ---- Pages ----

std::string OtaFileNotFoundPage(bool browser, std::string_view detail_html) {
  return ErrorPage(browser, "HTTP/1.0 400 Bad Request", "OTA File Not Found",
                   "Error: OTA File Not Found:", detail_html);
}

std::string OtaInvalidFormatPage(bool browser, std::string_view what) {
  const std::string title = "Invalid Format for " + std::string(what);
  return ErrorPage(browser, "HTTP/1.0 400 Bad Request", title, "Error: " + title, "");
}

std::string OtaInternalErrorPage(bool browser) {
  return ErrorPage(browser, "HTTP/1.0 500 Internal Error", "Internal Error", "Internal Error",
                   "Error creating temporary server file");
}

std::string OtaViewXmlPage(std::string_view xml) {
  std::string page =
      "HTTP/1.0 200 OK\r\n"
      "Content-type: text/xml\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n";
  page += StringPrintf("Content-Length: %zu\r\n\r\n", xml.size());
  page.append(xml);
  page += "\r\n";
  return page;
}

// ---- Sending ----

OtaSettings OtaSettings::FromGateway() {
  const GatewayState& g = Gateway();
  OtaSettings s;
  s.sms = SmsSettings::FromGateway();
  s.binary_dcs = g.settings.binary_dcs;
  s.debug_xml_settings = g.settings.debug_xml_settings;
  return s;
}

OtaRequestValues OtaRequestValues::FromRequest(const WebRequest& request) {
  OtaRequestValues v;
  v.push.initiator_uri = RequestValue(request, "WAPPushInitiatorURI", kOtaInitiatorUriMax);
  v.push.push_flag = RequestValue(request, "WAPPushFlag", kOtaPushFlagMax);
  v.pin.pin = RequestValue(request, "OTAPIN", kOtaPinMax);
  v.pin.type = RequestValue(request, "OTAPINTYPE", kOtaPinTypeMax);
  return v;
}

OtaOutcome SendOtaDocument(const WebRequest& request, const Submission& s,
                           const OtaSettings& settings, const OtaDocument& document) {
  std::string path;
  const std::optional<std::string> xml =
      ThroughWorkingFile(document.xml, settings.debug_xml_settings, path);
  if (!xml) return PageOutcome(OtaInternalErrorPage(s.who.browser));
  if (s.view_only) return PageOutcome(OtaViewXmlPage(*xml));
  std::vector<uint8_t> wbxml;
  const size_t length = OtaCompilerOf(document.kind)(*xml, wbxml, false);
  if (length == 0 || length > wbxml.size()) {
    return PageOutcome(OtaInvalidFormatPage(s.who.browser, document.invalid_what));
  }
  wbxml.resize(length);
  return QueueOta(request, s, settings, wbxml, OtaKinds(document.kind), document.reference,
                  document.values, document.log_type, document.invalid_what);
}

OtaOutcome SubmitOtaXmlSettings(const WebRequest& request, const Submission& s,
                                const OtaSettings& settings) {
  const uint8_t reference = NextConcatReference();
  const bool browser = s.who.browser;
  const OtaRequestValues values = OtaRequestValues::FromRequest(request);

  // The file named, and the kind its parameter stands for.
  OtaKinds kinds;
  std::string name;
  struct Named {
    std::string_view parameter;
    std::optional<OtaContentKind> kind;
  };
  const Named named[] = {{"OTABookmark", K::kBrowserBookmarks},
                         {"OTASyncML", K::kSyncMlSettings},
                         {"OTAOMA", K::kOmaProvisioning},
                         {"OMAOTA", K::kOmaProvisioning}};
  std::optional<std::string> value = GetRequestParameter(request, "OTA", kOtaFileNameMax);
  if (value && !value->empty()) {
    name = *value;
  } else {
    for (const Named& n : named) {
      value = GetRequestParameter(request, n.parameter, kOtaFileNameMax);
      if (!value) continue;
      name = *value;
      kinds.Set(*n.kind);
      break;
    }
  }

  std::string xml;
  if (request.request_line().substr(0, 5) == "POST ") {
    // A posted document, never a stored file.
    const std::optional<std::string> field =
        GetFormParameter(request, "OTAXMLSettings", kOtaPostedXmlMax);
    const std::string_view text = field ? std::string_view(*field) : request.body();
    const std::optional<OtaContentKind> kind = ClassifyOtaDocument(text);
    if (!kind)
      return PageOutcome(OtaFileNotFoundPage(browser, field ? kFormFieldMissing : kBodyMissing));
    kinds.Set(*kind);
    std::string path;
    std::optional<std::string> back = ThroughWorkingFile(text, settings.debug_xml_settings, path);
    if (!back) return PageOutcome(OtaFileNotFoundPage(browser, PathDetail(path)));
    xml = std::move(*back);
  } else {
    std::string path;
    std::optional<std::string> text =
        ReadStoredSettings(name, kinds.Has(K::kBrowserBookmarks), path);
    if (!text) return PageOutcome(OtaFileNotFoundPage(browser, PathDetail(path)));
    xml = std::move(*text);
    if (std::optional<OtaContentKind> kind = ClassifyOtaDocument(xml)) kinds.Set(*kind);
  }

  const OtaContentKind compile_kind = kinds.CompileKind();
  const bool utf8 = compile_kind == K::kServiceIndication || compile_kind == K::kServiceLoading ||
                    compile_kind == K::kCacheOperation;
  std::vector<uint8_t> wbxml;
  const size_t length = OtaCompilerOf(compile_kind)(xml, wbxml, utf8);
  if (length == 0 || length > wbxml.size()) {
    return PageOutcome(OtaInvalidFormatPage(browser, "OTA File"));
  }
  wbxml.resize(length);
  const char* log_type = kinds.Has(K::kOmaProvisioning)  ? "OMAOTA"
                         : kinds.Has(K::kSyncMlSettings) ? "WAPOTASyncML"
                                                         : "WAPOTA";
  return QueueOta(request, s, settings, wbxml, kinds, reference, values, log_type, "OTA File");
}

}  // namespace gw
