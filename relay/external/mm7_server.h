// The relay's MM7 server: the web server hands every request whose path
// begins with "/mm7" to ProcessMM7Request. Application providers and other
// relays submit and deliver messages and return delivery and read reports
// here. The caller is authenticated against the inbound VASP accounts; the
// dialect it speaks is recognised (3GPP MM7 SOAP in its schema versions, the
// draft-schema SOAP form, the MultiMediaSubmit/MultiMediaDeliver form, a PAP
// 2.0 push-message carrying an MMS); the request becomes a binary MMS
// (m-send-req, m-delivery-ind or m-read-rec-ind) that goes to
// DeliverMMSMessage as submitted by "VASP:<account>"; and the answer is
// given in the caller's own dialect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_server.h"
#include "core/net_connection.h"
#include "relay/delivery/deliver_message.h"

namespace gw {

// Limits of the texts read from a request (characters kept).
inline constexpr size_t kMm7TransactionIdMax = 249;
inline constexpr size_t kMm7SenderMax = 249;
inline constexpr size_t kMm7ReportRecipientMax = 149;
inline constexpr size_t kMm7MessageIdMax = 249;
inline constexpr size_t kMm7StatusMax = 149;
inline constexpr size_t kMm7VaspIdMax = 149;
inline constexpr size_t kMm7FlagValueMax = 99;
inline constexpr size_t kMm7SubjectMax = 249;
inline constexpr size_t kMm7PapStatusMax = 49;
inline constexpr size_t kMm7CredentialMax = 250;
inline constexpr size_t kMm7BoundaryMax = 150;
inline constexpr size_t kMm7RecipientAddressMax = 999;
inline constexpr size_t kMm7ServerSchemaMax = 499;
inline constexpr size_t kMm7ServerVersionMax = 249;

// The request kinds (dialect and operation) the server tells apart.
enum class Mm7Dialect {
  kSubmitReq,
  kDeliverReq,
  kDeliveryReportReq,
  kReadReplyReq,
  kSubmitRequest,   // draft schema
  kDeliverRequest,  // draft schema
  kMultiMediaSubmit,
  kMultiMediaDeliver,
  kPapPushMessage,
};

// Per-account settings (VASPIN/<account>/VASP.INI [VASP]).
struct Mm7ServerSettings {
  std::string version;  // MM7Version, default 5.3.0
  std::string schema;   // MM7Schema, default REL-5-MM7-1-2
  std::string service_code;
  std::string mms_routing;
  std::string default_recipient;  // read only with MMSRouting
  bool strip_white_space = false;
  // Derived from the schema.
  bool escape_ids = false;        // REL-5-MM7-1-0 and REL-5-MM7-1-1
  bool submit_rsp_has_id = true;  // not REL-5-MM7-1-0 or the v0.09 namespace
};
Mm7ServerSettings ReadMm7ServerSettings(std::string_view account);

// The recipient entries of an MM7 document: every Recipients/To, then
// Recipients/Cc, then Recipients/Bcc address ("TO: ", "CC: ", "BCC: ", or
// "D-TO: " and "D-CC: " for displayOnly ones; display-only Bcc left out),
// "/TYPE=PLMN" appended to addresses without '@' and "/TYPE="; only when that
// yields none, every Recipient element as "TO: ". At most kMaxMmsRecipients
// entries in the list.
void ParseMM7Recipients(std::string_view text, std::vector<std::string>& list);

// What one request says, and the state of its handling.
struct Mm7ServerRequest {
  Mm7Dialect dialect = Mm7Dialect::kSubmitReq;
  std::string transaction_id;
  std::string push_id;
  std::string error;  // empty: success
  std::vector<std::string> recipients;
  std::string sender;
  std::string store_name;  // of a new message
  bool strip_line_breaks = false;
};

// The answer in the request's dialect: header block and XML.
std::string BuildMm7Answer(const Mm7ServerRequest& r, const Mm7ServerSettings& s);

// The binary reports built from MM7 reports.
std::vector<uint8_t> BuildDeliveryIndPdu(std::string_view message_id, std::string_view recipient,
                                         std::string_view status);
std::vector<uint8_t> BuildReadRecIndPdu(std::string_view message_id, std::string_view from,
                                        std::string_view to, std::string_view status);

// What the server hands accepted messages to (DeliverMMSMessage unless a
// test installs another).
using Mm7DeliverFunction = std::function<int(MmsDelivery&, std::string*)>;
void SetMm7DeliverFunctionForTesting(Mm7DeliverFunction f);

// Handles one request after the caller was authenticated as account (the
// name without "VASP:"); the answer goes to the connection.
void HandleMm7Request(Connection& connection, std::string_view request, size_t header_length,
                      std::string_view account, std::string_view peer);

// The web server's entry for a path beginning "/mm7": the connection gate
// (SSL requirement, credentials from the Authorization header or the path,
// the account's IP restriction, the peer-address account), then the request.
// A name with a password that does not fit is refused only after the delay
// of the client's refusals (RefusedLoginAnswer): the answer is left in
// *put_off, or sent at once without one.
void ProcessMM7Request(Connection& connection, const std::string& request, size_t header_length,
                       PutOffAnswer* put_off = nullptr);

// The connection gate of ProcessMM7Request on the request's header block
// (head) alone, so that a log-in is judged before the body is read back:
// answered (refused at once, its refusal left in *put_off, or waiting for
// its turn there), or the account it is served for and the peer.
struct Mm7LogIn {
  bool answered = true;
  std::string account;
  std::string peer;
};
Mm7LogIn JudgeMm7LogIn(Connection& connection, std::string_view head, PutOffAnswer* put_off);

}  // namespace gw
