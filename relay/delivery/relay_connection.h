// The relay's web server: the listener threads of the plain and SSL web
// ports, and the connection thread that reads the requests of a connection
// one after the other and hands each to the road that serves it:
//   - binary MMS posted by phones (MM1) and application providers (EAIF):
//     submission, forward and read report (mms_submit.h), the PDUs answered
//     here (notification responses, acknowledgements, MMBox requests and PDUs
//     a client must not send);
//   - /ADMIN, /PASSWORD, /SIGNUP, /USER, /PROVISION? and /mm7 to their pages;
//   - any other GET, HEAD or POST without a Content-Type to message retrieval
//     and file serving from the data directory (mms_retrieve.h);
//   - anything else to the unknown-request page.
// It also builds the answers that several roads share: the binary answer PDU
// (m-send-conf and friends), the empty MMS answer and the normalised MMS
// version of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "platform/os/socket.h"
#include "relay/delivery/mm1_auth.h"

namespace gw {

inline constexpr const char* kMmsMimeType = "application/vnd.wap.mms-message";
// Most entries of a request's recipient list.
inline constexpr size_t kMaxMmsRecipients = 200100;
// Longest Transaction-ID field (code and value) copied into an answer.
inline constexpr size_t kMaxTransactionIdField = 500;
// Longest value read by ParseHeaderValueToArray.
inline constexpr size_t kMaxHeaderListValue = 500;

// MMS header field codes the web server and its roads read.
enum MmsField : uint8_t {
  kFieldBcc = 0x81,
  kFieldCc = 0x82,
  kFieldContentLocation = 0x83,
  kFieldContentType = 0x84,
  kFieldFrom = 0x89,
  kFieldMessageClass = 0x8A,
  kFieldMessageId = 0x8B,
  kFieldMessageType = 0x8C,
  kFieldVersion = 0x8D,
  kFieldPriority = 0x8F,
  kFieldResponseStatus = 0x92,
  kFieldResponseText = 0x93,
  kFieldSenderVisibility = 0x94,
  kFieldSubject = 0x96,
  kFieldTo = 0x97,
  kFieldTransactionId = 0x98,
  kFieldReplyCharging = 0x9C,
  kFieldReplyChargingId = 0x9E,
  kFieldPreviouslySentBy = 0xA0,
  kFieldPreviouslySentDate = 0xA1,
};

// Message types (X-Mms-Message-Type values).
enum MmsPduType : uint8_t {
  kMSendReq = 0x80,
  kMSendConf = 0x81,
  kMNotificationInd = 0x82,
  kMNotifyRespInd = 0x83,
  kMRetrieveConf = 0x84,
  kMAcknowledgeInd = 0x85,
  kMDeliveryInd = 0x86,
  kMReadRecInd = 0x87,
  kMReadOrigInd = 0x88,
  kMForwardReq = 0x89,
  kMForwardConf = 0x8A,
  kMMboxStoreReq = 0x8B,
  kMMboxStoreConf = 0x8C,
  kMMboxViewReq = 0x8D,
  kMMboxViewConf = 0x8E,
  kMMboxUploadReq = 0x8F,
  kMMboxUploadConf = 0x90,
  kMMboxDeleteReq = 0x91,
  kMMboxDeleteConf = 0x92,
  kMMboxDescr = 0x93,
};

// X-Mms-Response-Status values the relay answers with.
enum MmsResponseStatus : uint8_t {
  kStatusOk = 0x80,
  kStatusUnspecified = 0x81,
  kStatusServiceDenied = 0x82,
  kStatusMessageFormatCorrupt = 0x83,
  kStatusSendingAddressUnresolved = 0x84,
  kStatusMessageNotFound = 0x85,
  kStatusNetworkProblem = 0x86,
  kStatusContentNotAccepted = 0x87,
  kStatusUnsupportedMessage = 0x88,
  kStatusTransientFailure = 0xC0,
  kStatusTransientSendingAddressUnresolved = 0xC1,
  kStatusPermanentFailure = 0xE0,
  kStatusPermanentMessageFormatCorrupt = 0xE2,
  kStatusPermanentMessageNotFound = 0xE4,
  kStatusPermanentContentNotAccepted = 0xE5,
  kStatusPermanentReplyChargingNotSupported = 0xE9,
  kStatusPermanentAddressHidingNotSupported = 0xEA,
};

// One request of a connection on its way through the web server, and what
// the roads need of the connection.
struct RelayRequest {
  Connection* connection = nullptr;
  std::string peer;      // dotted IPv4 address of the peer
  std::string text;      // the whole request: header block and body
  size_t header_length = 0;  // offset of the body; text.size() without one
  bool keep_alive = true;    // another request is read after this one
  bool http11 = false;       // answers carry "HTTP/1.1" rather than "HTTP/1.0"
  bool handled = false;      // the MMS road or the GET road took the request
  bool head = false;         // a HEAD request
  // An answer the road puts off (a refused retrieval's, a wrong sign-up
  // code's): the connection sends it after the delay, and no worker waits
  // for it meanwhile.
  PutOffAnswer put_off;
  // The sender of an MM1 submission or forward as its connection judged it
  // by the request's head, in its log-in's turn, before the body was read
  // back (JudgeMmsSubmissionByHead): taken as it stands, the request is not
  // authenticated again. Holds for this request only.
  std::optional<MmsSenderAuth> judged_sender;

  std::string_view HeaderBlock() const { return std::string_view(text).substr(0, header_length); }
  std::string_view Body() const { return std::string_view(text).substr(header_length); }
  // "HTTP/1.1" or "HTTP/1.0".
  const char* VersionWord() const { return http11 ? "HTTP/1.1" : "HTTP/1.0"; }
  // "Connection: Keep-Alive\r\n" or "Connection: close\r\n".
  const char* ConnectionLine() const;
};

// ---- Threads ----

// The web ports' listener threads: serve connections until the relay stops
// or the listener is closed (core/connection_server.h; [PLENKO]
// WebMaxConnections, WebMaxConnectionsPerAddress and WebThreadCount bound
// each). The TLS handshake and each request are read as they come without
// a worker, and a request is served on a worker once it is whole; between
// the requests of a kept-alive connection it waits without one (at most 180
// seconds), and so it does while an answer put off is due.
void ThreadListenForConnections(platform::TcpListener& listener);
void ThreadListenForSSLConnections(platform::TcpListener& listener);

// Serves one accepted connection until it ends, then closes it, on the
// calling thread, waiting out an answer put off itself; with ssl the server
// side of the handshake runs first.
void ThreadProcessConnection(platform::Socket socket, bool ssl);

// Serves one request that ProcessRead returned (the connection's request
// loop calls it; so do tests). Leaves the keep-alive decision in request,
// and in request.put_off an answer that is to be sent only after a delay.
void ServeRelayRequest(RelayRequest& request);

// ---- Reading requests ----

// The answer to a request of the web ports whose bytes find no room on disk
// (a full disk, or the bound of bodies in flight), given its header block and
// the first bytes of its body: an MM1 submission or forward is answered as
// one that could not be stored (a transient failure: the phone tries again
// later), as on a full store; any other request "503 Service Unavailable"
// with Retry-After. The connection closes after it.
std::string RelayNoRoomAnswer(std::string_view head);

// Offset behind the empty line that ends the header block: the first LF that
// is followed by an optional CR and another LF; the text's size without one.
size_t RelayHeaderLength(std::string_view text);

// The flags of a request's first line and header block: HTTP/1.1 and
// keep-alive (enable_keep_alive, cleared by HTTP/1.0 or "Connection: close";
// an answer without keep-alive is an HTTP/1.0 answer).
void ReadRequestFlags(RelayRequest& request, bool enable_keep_alive);

// The request URI behind the method and its blanks, up to the first byte at
// or below 0x20. With skip_absolute, an "http://" URI is shortened to its
// path (from the first '/' behind the host; empty without one).
std::string_view RelayRequestPath(std::string_view request, bool skip_absolute);

// Every value of every header named name (with its colon, matched without
// regard to case at the start of a line of the header block): values are
// separated by ',' (parameters after ';' skipped), end at a byte at or below
// 0x20, are cut to 500 bytes, and continue on folded lines. Each non-empty
// value is appended as prefix + value while list holds fewer than max
// entries, and logged.
void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& list, size_t max);

// True for a non-empty text of decimal digits only.
bool IsAllDigits(std::string_view text);

// ---- MMS answers ----

// The MMS version byte of a PDU: its X-Mms-MMS-Version value brought into
// 0x90..0x93; default_version without the field.
uint8_t NormalizedMmsVersion(std::span<const uint8_t> pdu, uint8_t default_version);

// The request's Transaction-ID field (code and value, at most 500 bytes), or
// 0x98 "nil" NUL when it has none.
std::vector<uint8_t> TransactionIdField(std::span<const uint8_t> pdu);

// The binary answer to an MMS POST: message type, transaction id field,
// version, status and an optional tail (tail_field 0x93 with a response text
// or 0x8B with a message id, each NUL-terminated; 0 for none).
struct ConfPdu {
  uint8_t type = kMSendConf;
  std::vector<uint8_t> transaction_id;
  uint8_t version = 0x90;
  uint8_t status = kStatusOk;
  uint8_t tail_field = 0;
  std::string tail;
};
std::vector<uint8_t> EncodeConfPdu(const ConfPdu& pdu);

// Status chosen by version: version_10 for a version 1.0 request, later
// otherwise.
inline uint8_t StatusForVersion(uint8_t version, uint8_t version_10, uint8_t later) {
  return version <= 0x90 ? version_10 : later;
}

// Sends an MMS answer carrying pdu with the request's version word and
// connection line; with dump, the answer is also traced in the debug log.
bool SendMmsAnswer(RelayRequest& request, std::span<const uint8_t> pdu, bool dump = false);
// The whole answer that SendMmsAnswer sends (logged the same way).
std::string MmsAnswer(const RelayRequest& request, std::span<const uint8_t> pdu, bool dump = false);

// "200 OK" with the MMS content type and no body; "Connection: Keep-Alive"
// or "Connection: Close".
bool SendEmptyMMSResponse(Connection& connection, bool http11, bool keep_alive);

}  // namespace gw
