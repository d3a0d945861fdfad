// The MM7 client: a route with Protocol "MM7" posts each batch of a queued
// message to an MM7 server as one SOAP 1.1 request over HTTP or HTTPS.
//
// A delivery report (m-delivery-ind) goes as DeliveryReportReq, a read report
// (read-rec-ind, read-orig-ind) as ReadReplyReq, both for the batch's first
// recipient only; a retrieved message (m-retrieve-conf) as DeliverReq and
// every other message as SubmitReq, unless mm7DeliverReq or mm7SubmitReq
// force the kind. Submit and deliver requests travel as multipart/related:
// the SOAP part, then the message content converted to MIME.
//
// The HTTP exchange, the address elements and the content conversion are
// shared with the vendor dialects (mm7_dialects.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "relay/external/mime_multipart.h"
#include "relay/external/vasp_queue.h"

namespace gw {

inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSoapEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr const char* kXmlSchemaInstanceNamespace =
    "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXmlSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kMm7SchemaBase =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
// The schema used when MM7Schema is empty.
inline constexpr const char* kMm7DefaultSchema =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
inline constexpr const char* kMm7DefaultVersion = "5.3.0";
// Limits of the route's MM7 texts.
inline constexpr size_t kMm7VersionMax = 249;
inline constexpr size_t kMm7SchemaMax = 499;
inline constexpr size_t kMm7SettingMax = 249;
inline constexpr size_t kMm7ExtraHeaderMax = 1023;
inline constexpr size_t kMm7AddressMax = 1023;
inline constexpr size_t kMm7AnswerIdMax = 249;

// The route's MM7 settings ([VASP] and [AdditionalSettings] of its VASP.INI).
struct Mm7Settings {
  std::string version = kMm7DefaultVersion;  // MM7Version
  std::string schema = kMm7DefaultSchema;    // MM7Schema
  bool deliver_req = false;                  // mm7DeliverReq
  bool submit_req = false;                   // mm7SubmitReq
  std::string vaspid;
  std::string vasid;
  std::string service_code;
  bool reverse_charging = false;
  bool first_hop = false;
  std::string extra_header;  // line breaks restored; empty: none
  std::vector<std::pair<std::string, std::string>> additional;
};
Mm7Settings ReadMm7Settings(const VaspRouteSettings& route);

// How a schema's documents differ.
enum class Mm7SchemaGroup {
  kPlain,
  kOldStyle,   // REL-5-MM7-1-0, REL-5-MM7-1-1: escaped ids, bare sender, no False values
  kTimeStamp,  // REL-5-MM7-1-4, REL-6-MM7-1-1: TimeStamp in delivery reports
};
Mm7SchemaGroup Mm7SchemaGroupOf(std::string_view schema);

enum class Mm7Request { kDeliveryReport, kReadReply, kSubmit, kDeliver };
Mm7Request ChooseMm7Request(uint8_t message_type, const Mm7Settings& s);

// The element of one address: RFC2822Address for one with '@', else (cut at
// "/TYPE=") ShortCode when it does not begin with '+' and is no longer than
// ShortCodeMaxLength, else Number. attributes go into the start tag; with
// line_end a CR LF follows. The text is XML-escaped.
std::string Mm7AddressElement(std::string_view address, bool line_end,
                              std::string_view attributes = {});

// The recipients block of a submit or deliver request.
std::string BuildMm7RecipientsBlock(const VaspBatch& batch);

// The value byte of a header field of the PDU (up to Content-Type).
std::optional<uint8_t> MmsHeaderByte(std::span<const uint8_t> pdu, uint8_t field);

// The subject sent toward the route: the PDU's subject (or the translated
// "Multimedia Message"), with the sender mark when ForceSenderAddress and
// EmbedSenderAddress are both on; XML-escaped when escape is set.
std::string VaspBatchSubject(const VaspBatch& batch, bool escape);

// The SOAP documents. transaction_id as it is written; utc the time of a
// report's Date or TimeStamp.
std::string BuildMm7ReportDocument(const VaspBatch& batch, const Mm7Settings& s, bool read_reply,
                                   std::string_view transaction_id, const platform::LocalTime& utc);
// asks_report receives whether the request carries DeliveryReport True.
std::string BuildMm7SubmitDocument(const VaspBatch& batch, const Mm7Settings& s, bool deliver,
                                   std::string_view transaction_id, std::string_view subject,
                                   bool& asks_report);
// The envelope around a request element (prefix "env", or "soap-env" with
// FirstHop).
std::string WrapMm7Envelope(const Mm7Settings& s, std::string_view transaction_id,
                            std::string_view request_element);

// The content (framed by WrapMmsContentEntry of mm4_client.h) converted to
// MIME (boundary given only for single-level multipart); nullopt when it
// cannot be converted.
std::optional<MimeEntity> ConvertMm7Content(std::span<const uint8_t> pdu,
                                            std::string_view boundary);
// The multipart/related body: the SOAP part (content_id "mm7_msg" or
// "mm7-submit"), then the content.
std::string BuildMm7MultipartBody(std::string_view boundary, std::string_view content_id,
                                  std::string_view soap, const MimeEntity& content,
                                  bool single_level);

// Where a route posts: Server split into host[:port] and path.
struct VaspHttpTarget {
  std::string host_port;  // as written, for the Host header
  std::string host;
  uint16_t port = 80;
  std::string path;
  bool ssl = false;
};
VaspHttpTarget ParseVaspHttpTarget(const VaspRouteSettings& settings);

// The request header block. soap_action nullopt leaves the header out.
std::string BuildVaspHttpHeader(const VaspHttpTarget& target, const VaspRouteSettings& settings,
                                std::optional<std::string_view> soap_action,
                                std::string_view content_type, size_t body_length,
                                std::string_view extra_header);

// Posts header and body and reads the answer. The answer when its status
// begins with '2'; nullopt after logging the reason and marking the entry
// for retry (no socket, no connection, SSL failure, no answer, other status).
std::optional<std::string> PostVaspHttpRequest(VaspBatch& batch, const VaspHttpTarget& target,
                                               std::string_view header, std::string_view body);

// The status code of an HTTP answer (first word after the status line's
// first blank).
std::string_view HttpAnswerStatus(std::string_view answer);

// Lowers the route's MaxRecips to 1 after a 3003 answer.
void LowerVaspMaxRecips(const VaspRouteSettings& settings, std::string_view answer);

// A fresh "%04d%02d%02d%02d%02d%02d-%08X@%s" identifier and MIME boundary.
std::string NewVaspTransactionId();
std::string NewVaspBoundary();

// The client entry of the queue worker for one batch.
void SendMM7Batch(VaspBatch& batch);

}  // namespace gw
