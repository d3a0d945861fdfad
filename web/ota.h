// Over-the-air settings for phones: a settings document (browser and access
// point settings, bookmarks, SyncML and instant-messaging settings, OMA
// client provisioning, or any WAP push document the gateway compiles) turned
// into WBXML, wrapped in a connectionless WSP push PDU (signed with a PIN for
// the kinds that admit one), cut into 8-bit SMS parts with application port
// addressing and queued once per recipient and part.
//
// This file holds what every kind shares: the kinds and their content types,
// ports and compilers, the PIN signing, the PDU and its parts, the working
// settings file, the error pages, the send path, and the requests that name
// a stored settings file or post a document of their own. The documents
// built from request parameters live in ota_settings.h and
// ota_provisioning.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_params.h"
#include "web/sms_submit.h"
#include "web/submission.h"

namespace gw {

// ---- Kinds ----

enum class OtaContentKind : uint8_t {
  kBrowserSettings,
  kBrowserBookmarks,
  kSyncMlSettings,
  kWirelessVillageSettings,
  kOmaProvisioning,
  kServiceIndication,
  kServiceLoading,
  kCacheOperation,
  kDrmRights,
  kEmailNotification,
  kSyncMl,
  kPocSettings,
};

// The kinds a request has collected: a parameter can name one, the document
// text another. Each step picks the first kind of its own order.
class OtaKinds {
 public:
  OtaKinds() = default;
  OtaKinds(OtaContentKind kind) { Set(kind); }  // NOLINT: a single kind is a set
  void Set(OtaContentKind kind) { bits_ |= Bit(kind); }
  bool Has(OtaContentKind kind) const { return (bits_ & Bit(kind)) != 0; }

  // The compiler: service indication, service loading, cache operation, OMA
  // provisioning, SyncML settings, Wireless Village, DRM rights, e-mail
  // notification, SyncML, PoC, else browser settings.
  OtaContentKind CompileKind() const;
  // The content type of the PDU: PoC, service indication, service loading,
  // cache operation, DRM rights, e-mail notification, SyncML, OMA
  // provisioning, SyncML settings, Wireless Village, bookmarks, else browser
  // settings.
  OtaContentKind PduKind() const;
  // The application ports: the WAP push port for the push documents and OMA
  // provisioning, else SyncML settings, Wireless Village, PoC, else the
  // browser settings port.
  OtaContentKind PortKind() const;

 private:
  static uint32_t Bit(OtaContentKind kind) { return 1u << static_cast<unsigned>(kind); }
  uint32_t bits_ = 0;
};

// The kind a document text names by its root element (searched without
// regard to case; first rule that matches): "<CHARACTERISTIC-LIST>" browser
// settings, "<SyncSettings>", "<WVSettings>", "<si>", "<sl>"/"<sl ",
// "<co>"/"<co ", "<wap-provisioningdoc>"/"<wap-provisioning>" (or either
// followed by a blank), "<o-ex:rights", "<emn", "<SyncML>"/"<SyncML ", and
// PoC settings for "<characteristic" with "APPID" and "w-nokia-poc-group".
// nullopt when no rule matches.
std::optional<OtaContentKind> ClassifyOtaDocument(std::string_view text);

// Compiles one document: the WBXML length, 0 when it does not compile.
using OtaCompiler = size_t (*)(std::string_view document, std::vector<uint8_t>& out,
                               bool document_is_utf8);
OtaCompiler OtaCompilerOf(OtaContentKind kind);

// The UDH of a PDU that fits one message: "060504", destination and source
// port, four hexadecimal digits each.
std::string OtaSingleUdh(OtaContentKind port_kind);
// The UDH of part number (from 1) of count: "0B0504", the ports, "0003",
// reference, count and number.
std::string OtaPartUdh(OtaContentKind port_kind, uint8_t reference, size_t count, size_t number);

// ---- Signing ----

// The PIN values of a request: OTAPIN signs the document (empty: unsigned);
// OTAPINTYPE "NETWPIN" or "USERNETWPIN" (any case) makes it a network PIN.
struct OtaPin {
  std::string pin;
  std::string type;
};

// The key of a PIN and the SEC value that names its kind.
struct OtaSecurityKey {
  uint8_t sec = 0x81;  // 0x80 NETWPIN, 0x81 USERPIN, 0x82 USERNETWPIN
  std::vector<uint8_t> key;
};

// Longest key of a network PIN: the IMSI (at most 8 octets) and the user PIN
// behind its ':'.
inline constexpr size_t kOtaNetworkKeyMax = 51;

// A user PIN is its own key. A network PIN is "IMSI" or "IMSI:userpin": the
// IMSI's first 15 characters as a mobile identity (first octet's low nibble 9
// for an odd count, 1 for an even one, then the digits a nibble each, F
// filling the last octet of an even count), followed by the user PIN's text;
// the presence of ':' decides between NETWPIN and USERNETWPIN. Logs "Encoded
// IMSI is %s". nullopt when a network key would pass kOtaNetworkKeyMax.
std::optional<OtaSecurityKey> OtaPinKey(const OtaPin& pin);

// The SEC and MAC parameters of the content type as hexadecimal text: "91",
// the SEC value, "92", the 40 characters of the document's HMAC under the key
// (each as two hexadecimal digits) and "00".
std::string OtaSecurityPart(const OtaSecurityKey& key, std::span<const uint8_t> wbxml);

// ---- The PDU ----

// Longest PDU, in hexadecimal characters: 16 parts of 128 octets.
inline constexpr size_t kOtaPduHexMax = 4096;
// A PDU of at most this many hexadecimal characters goes in one message.
inline constexpr size_t kOtaWholeHexMax = 266;
// Hexadecimal characters of each part of a longer PDU.
inline constexpr size_t kOtaPartHex = 256;

// Values that shape the push headers.
struct OtaPushValues {
  std::string initiator_uri;  // empty: [GORVAN] WAPPushInitiatorURI
  std::string push_flag;      // empty: [GORVAN] WAPPushFlag
};

// The PDU as hexadecimal text: the transaction id, 06 (Push), the headers of
// the kind (with security_part in the content type of the kinds that can be
// signed) and the WBXML. A PoC document is the WBXML alone.
std::string BuildOtaPdu(OtaContentKind pdu_kind, uint8_t transaction_id,
                        std::span<const uint8_t> wbxml, std::string_view security_part,
                        const OtaPushValues& push);

// The PDU cut into the data of its parts: one part when send_as_is or when
// it has at most kOtaWholeHexMax characters, else parts of kOtaPartHex.
std::vector<std::string> CutOtaPdu(std::string_view pdu_hex, bool send_as_is);

// ---- Generated documents ----

// The decimal number a value begins with (at most 0xFFFFFFFF); 0 when it does
// not begin with a digit.
uint32_t OtaLeadingNumber(std::string_view value);

// A value as it may stand in an element's text or an attribute of a settings
// document: '&', '<', '>', '"' and '\'' as entities, '$' doubled (a single
// '$' starts a variable reference), control characters dropped.
std::string OtaXmlValue(std::string_view value);

// The lines of a generated document, each ended by CR LF.
class OtaDocumentText {
 public:
  // A line of markup, as it stands.
  OtaDocumentText& Line(std::string_view markup);
  // "<name>value</name>" when the value is not empty.
  OtaDocumentText& Element(std::string_view name, std::string_view value);
  // "<parm name="NAME" value="value"/>" when the value is not empty.
  OtaDocumentText& Parm(std::string_view name, std::string_view value);
  // "<PARM NAME="NAME" VALUE="value"/>" when the value is not empty.
  OtaDocumentText& UpperParm(std::string_view name, std::string_view value);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// ---- Pages ----

// "OTA File Not Found" (400, or 200 for a browser); detail is HTML already.
std::string OtaFileNotFoundPage(bool browser, std::string_view detail_html);
// "Invalid Format for <what>" (400, or 200 for a browser), what being "OTA
// File", "OTA SyncML File", "OTA IMPS File" or "OTA OMA File".
std::string OtaInvalidFormatPage(bool browser, std::string_view what);
// "Internal Error" (500, or 200 for a browser): the working file could not
// be made.
std::string OtaInternalErrorPage(bool browser);
// The document itself as the answer (always 200, text/xml).
std::string OtaViewXmlPage(std::string_view xml);

// ---- Sending ----

// The gateway's settings that shape an OTA submission.
struct OtaSettings {
  SmsSettings sms;
  uint8_t binary_dcs = 0xF5;        // [GORVAN] BinaryDCS
  bool debug_xml_settings = false;  // [GORVAN] DebugXmlSettings: keep working files
  static OtaSettings FromGateway();
};

// Longest file read from the OTA directory.
inline constexpr size_t kOtaSettingsFileMax = 1024 * 1024;
// Widths of the request's values (characters kept).
inline constexpr size_t kOtaFileNameMax = 1023;
inline constexpr size_t kOtaPostedXmlMax = 8191;
inline constexpr size_t kOtaInitiatorUriMax = 249;
inline constexpr size_t kOtaPushFlagMax = 49;
inline constexpr size_t kOtaPinMax = 149;
inline constexpr size_t kOtaPinTypeMax = 19;
// The directory of stored settings files and of working files, in the
// program directory.
inline constexpr const char* kOtaDirectory = "OTA";
inline constexpr const char* kOtaWorkDirectory = "TEMP";

// The push values and PIN of a request (WAPPushInitiatorURI, WAPPushFlag,
// OTAPIN, OTAPINTYPE).
struct OtaRequestValues {
  OtaPushValues push;
  OtaPin pin;
  static OtaRequestValues FromRequest(const WebRequest& request);
};

// What an OTA submission came to: a page that answers the request (an error,
// or the document shown), or the answer lines of the result page.
struct OtaOutcome {
  std::string page;
  std::vector<std::string> answers;
  NotQueued not_queued;
};

// A document built from request parameters, ready to send.
struct OtaDocument {
  std::string xml;
  OtaContentKind kind = OtaContentKind::kBrowserSettings;
  uint8_t reference = 0;          // transaction id and concatenation reference
  OtaRequestValues values;        // push values and PIN (none for browser settings)
  const char* log_type = "";      // request type of the logs
  const char* invalid_what = "";  // the "Invalid Format for ..." page's subject
};

// The send path of the documents built from parameters: the document goes
// through a working file in TEMP (kept only with DebugXmlSettings), is shown
// when the request asks for the XML (OTA_SUBMIT_VIEWXML), else compiled,
// signed when the kind admits a PIN and one is given, and queued.
OtaOutcome SendOtaDocument(const WebRequest& request, const Submission& submission,
                           const OtaSettings& settings, const OtaDocument& document);

// A request that names a stored settings file (OTA, OTABookmark, OTASyncML,
// OTAOMA, OMAOTA) or posts a document (a POST: the form field OTAXMLSettings,
// else the whole body).
OtaOutcome SubmitOtaXmlSettings(const WebRequest& request, const Submission& submission,
                                const OtaSettings& settings);

}  // namespace gw
