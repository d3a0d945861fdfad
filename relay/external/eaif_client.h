// Two outbound dialects that post a queued message over plain HTTP or HTTPS
// without SOAP:
//   - EAIF (Protocol "EAIF"): the binary m-send-req in the body, optionally
//     with the EAIF 2.0 header set of a delivery to an application; the peer
//     answers through its own headers or an m-send-conf.
//   - Form post (Protocol "MM7" with PHPMultipartPost): a multipart/form-data
//     post with the sender, the recipients and the subject as form fields and
//     every content part as a file field.
// Neither carries reports; the queue worker drops those before calling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/external/mm1_client.h"
#include "relay/external/vasp_queue.h"

namespace gw {

// EAIF headers beside the ones the relay reads on its own EAIF entry.
inline constexpr const char* kEaifMessageTypeHeader = "X-NOKIA-MMSC-Message-Type:";
inline constexpr const char* kEaifChargedPartyHeader = "X-NOKIA-MMSC-Charged-Party:";
// Recipient headers are added while the header text stays below this.
inline constexpr size_t kEaifHeaderTextMax = 8192;

struct EaifRequestInput {
  const VaspRouteSettings* settings = nullptr;
  std::span<const uint8_t> pdu;  // the m-send-req
  std::string sender;            // toward the route
  std::string message_id;        // the entry's MessageID
  std::vector<std::string> recipients;
  bool reverse_charging = false;  // ReverseCharging
  bool deliver_req = false;       // mm7DeliverReq: the EAIF 2.0 header set
  std::string extra_header;       // ExtraHeader, line breaks restored
};
// The whole request: header block and PDU.
std::string BuildEaifRequest(const EaifRequestInput& in);
// The EAIF reading of an answer. An m-send-conf counts by its
// X-Mms-Response-Status (SendConfVerdict): a refusal is retried or rejected
// by the queue's rules, never taken as sent.
AnswerJudgement JudgeEaifAnswer(std::string_view answer);

struct FormPostInput {
  std::span<const uint8_t> pdu;  // the queued PDU
  std::string sender;            // already chosen, cut at "/TYPE="
  std::vector<std::string> recipients;
  std::string subject;
  std::string boundary;
};
// The form body; nullopt when the content cannot be converted.
std::optional<std::string> BuildFormPostBody(const FormPostInput& in);
// "---mime-boundary-%08X.%08X---" with two fresh ids.
std::string NewFormBoundary();

// Client entries of the VASP queue worker for one batch.
void SendEAIFBatch(VaspBatch& batch);
void SendFormPostBatch(VaspBatch& batch);

}  // namespace gw
