// Vendor dialects of MM7 for application platforms that speak an early or
// vendor-specific form of it:
//   EricssonMM7 (Protocol "EricssonMM7"): SOAP-encoded MultiMediaSubmit;
//   LogicaCMG (Protocol "MM7", LogicaCMG on): a PAP push-message document,
//     then the message as a MIME part with m-send-req text headers;
//   AnnyWay (Protocol "MM7", AnnyWay on; wins over LogicaCMG): an early
//     Release 5 submitRequest under a scheme-less namespace.
// All three post one multipart/related request per batch and carry no
// delivery or read reports: a report queued for such a route is dropped.
// Every text (settings, addresses, subjects, ids) is XML-escaped.
#pragma once

#include <string>
#include <string_view>

#include "relay/external/mm7_client.h"
#include "relay/external/vasp_queue.h"

namespace gw {

// The namespace of the AnnyWay documents.
inline constexpr const char* kAnnyWayNamespace =
    "//www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-0";
inline constexpr const char* kPapDoctype =
    "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
    "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">";
// Characters kept of a LogicaCMG message-id attribute.
inline constexpr size_t kLogicaMessageIdMax = 249;

// The SOAP documents; asks_report receives whether the request asks for a
// delivery report.
std::string BuildEricssonMM7Document(const VaspBatch& batch, const Mm7Settings& s,
                                     std::string_view transaction_id, std::string_view subject,
                                     bool& asks_report);
std::string BuildAnnyWayDocument(const VaspBatch& batch, const Mm7Settings& s,
                                 std::string_view transaction_id, std::string_view subject,
                                 bool& asks_report);
// The PAP document of a LogicaCMG request.
std::string BuildLogicaCMGPapDocument(const VaspBatch& batch, std::string_view push_id);
// The whole LogicaCMG body; asks_report as above.
std::string BuildLogicaCMGBody(const VaspBatch& batch, std::string_view boundary,
                               std::string_view pap, const MimeEntity& content,
                               std::string_view subject, std::string_view transaction_id,
                               bool& asks_report);
// The message-id attribute of the first response-result tag that has one.
std::string LogicaCMGAnswerMessageId(std::string_view answer);

// Client entries of the queue worker for one batch.
void SendEricssonMM7Batch(VaspBatch& batch);
void SendLogicaCMGBatch(VaspBatch& batch);
void SendAnnyWayBatch(VaspBatch& batch);

}  // namespace gw
