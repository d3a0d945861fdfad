// The MM1 client: an outbound route with Protocol "MM1" makes the relay act
// as a handset toward another operator's MMS relay. Each batch becomes one
// m-send-req posted to the peer's MMS URL, either as WSP through a WAP
// gateway (over a connection the relay dials itself, on a modem it shares
// with other processes through the WSP library) or as a plain HTTP or HTTPS
// POST. Reports cannot travel over MM1 and are dropped.
//
// The m-send-req builder, the HTTP post and the reading of a peer's answer
// are shared with the EAIF client.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/external/vasp_queue.h"

namespace gw {

// Room added to the queued message's size for the m-send-req.
inline constexpr size_t kSendReqExtraRoom = 4096;
// Accept header of the WSP session.
inline constexpr const char* kMm1WspAccept = "text/plain,application/vnd.wap.mms-message";

// ---- The m-send-req ----

struct SendReqInput {
  std::span<const uint8_t> queued;  // the queued PDU
  std::string transaction_id;       // "%08X"
  std::string sender;               // empty: the insert-address token
  std::vector<std::string> recipients;
  // MM1: the subject text written as a new field. EAIF: the queued Subject
  // field is copied as it stands (copy_subject).
  std::string subject;
  bool copy_subject = false;
};
// The m-send-req of a batch: type, transaction id, version 1.0, From, one To
// per recipient, Subject, the class, expiry, delivery time, priority,
// delivery report and read reply fields of the queued PDU, its Content-Type
// (multipart/related when it has none) and its body.
std::vector<uint8_t> BuildSendReq(const SendReqInput& in);
// An address as a handset writes it: "/TYPE=PLMN" appended when it holds
// neither an at sign nor "/TYPE=".
std::string PlmnAddress(std::string_view address);
// Appends a From field (0x89): a value length (one octet up to 30, else 31
// and a uintvar), the address-present token and the address; an empty
// address gives the insert-address token.
void AppendMmsFromField(std::vector<uint8_t>& out, std::string_view address);
// Whether the queued PDU asks for a delivery report (X-Mms-Delivery-Report
// 0x80).
bool AsksForDeliveryReport(std::span<const uint8_t> pdu);

// ---- Posting and answers ----

// Server split at its first '/' (else '\'): host[:port] and the path; the
// port is 443 for https, else 80, unless given.
struct ServerAddress {
  std::string host_port;
  std::string host;
  uint16_t port = 80;
  std::string path;
};
ServerAddress SplitServerAddress(std::string_view server, bool https);

// One HTTP exchange with a server. error is the log text of a failure to
// connect ("<prefix> - unable to connect to server %s", "<prefix> - unable
// to negotiate SSL/TLS connection with server %s"); answer is empty when
// none came in time.
struct HttpPostResult {
  bool connected = false;
  std::string error;
  std::string answer;
};
HttpPostResult PostToServer(const ServerAddress& server, bool https, std::string_view request,
                            int timeout_seconds, std::string_view log_prefix);

enum class ClientVerdict { kSent, kRejected, kRetry };
struct AnswerJudgement {
  ClientVerdict verdict = ClientVerdict::kRetry;
  std::string log;      // the decisive log text
  std::string peer_id;  // the peer's message id, when one was found
};
// Applies a judgement to every recipient first..last of the batch: sent
// (with the peer's id when a delivery report was asked for), rejected, or
// the whole entry marked for retry.
void ApplyAnswerVerdict(VaspBatch& batch, size_t last, const AnswerJudgement& j, uint32_t size,
                        std::string_view subject, bool report_asked);
// The MM1 reading of an answer; through_wap: it came through a WAP gateway.
// An m-send-conf counts by its X-Mms-Response-Status (SendConfVerdict).
AnswerJudgement JudgeMm1Answer(std::string_view answer, bool through_wap);
// The verdict of an m-send-conf body: Ok (0x80) is sent, a transient error
// (0xC0 to 0xDF, or the first version's network problem 0x86) is tried again
// by the queue's rules, any other status is a refusal; a body without the
// status field counts as sent. log gets the decisive log text, begun with
// prefix and " - " (the client's log prefix).
ClientVerdict SendConfVerdict(std::span<const uint8_t> body, std::string_view prefix,
                              std::string& log);
// The Message-ID of an m-send-conf body when it is plain text.
std::string SendConfMessageId(std::span<const uint8_t> body, std::vector<std::string>* missing);

// The MM1 HTTP request text (header block and PDU): through a WAP gateway
// the request line carries the full URL.
std::string BuildMm1Request(const VaspRouteSettings& settings, std::span<const uint8_t> pdu,
                            bool through_wap);

// ---- The client ----

// The client entry of the VASP queue worker for one batch.
void SendMM1Batch(VaspBatch& batch);
// At the end of an idle pass: gives the held modem up when another process
// asks for it.
void Mm1IdlePass(VaspWorkerState& worker);
// At the worker's end: hangs up and releases the modem.
void Mm1WorkerEnd(VaspWorkerState& worker);

}  // namespace gw
