// The outbound VASP queue: the scheduler that keeps one worker running per
// outbound route and thread index, and the worker that sends queued messages
// to its route.
//
// A route is a directory VASPOUT/<route> holding VASP.INI ([VASP]: protocol,
// peer and options). All messages for all routes wait in one queue directory
// as pairs: XXXXXXXX.MMS (the binary message) and XXXXXXXX.INI ([Routing]
// state, [Recipients] keyed lines, each recipient tagged with the routes that
// may carry it by "/TYPE=VASP:r1:r2", or routed by the routing table).
//
// A worker claims an entry by opening its .MMS for reading and writing with
// read sharing only, sends its own route's recipients in batches through the
// route's protocol client, deletes each recipient's key once it reached a
// final outcome, and marks the entry for a later retry when something could
// not be sent. An emptied entry is deleted by the next worker that claims it;
// an entry that keeps failing is moved to ERROR/ by the give-up rule.
//
// The MM7 client and its vendor dialects live beside this file; the MM4, MM1,
// EAIF and form-post clients and the MMS-to-SMS link server are reached
// through VaspQueueServices, which the program fills before the scheduler
// starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/share_file.h"
#include "platform/os/socket.h"
#include "wsp/host/wsp_host.h"

namespace gw {

// Scheduler period and the worker's sleeps between passes.
inline constexpr int64_t kVaspSchedulerPeriodMs = 7000;
inline constexpr int64_t kVaspBusyPassSleepMs = 1000;
inline constexpr int64_t kVaspIdlePassSleepMs = 5000;
// Limits of texts read from the queue entry and the route settings.
inline constexpr size_t kVaspEntryFieldMax = 249;       // MessageID, SenderAddress, RouteBySender
inline constexpr size_t kVaspRecipientValueMax = 1023;  // one [Recipients] value
inline constexpr size_t kVaspRecipientsSectionMax = 524288;
inline constexpr size_t kVaspCredentialMax = 99;
inline constexpr size_t kVaspApnMax = 149;
inline constexpr size_t kVaspRouteSenderMax = 149;
inline constexpr size_t kMm1RecipLineMax = 499;
inline constexpr size_t kVaspSubjectMax = 149;
inline constexpr size_t kVaspRejectReasonMax = 1023;
// Retry rule: the wait grows by a minute per retry up to 15 minutes; an entry
// is given up after more than 10 retries once a day has passed since its
// first failed attempt (or after more than VASPQRetryMaxAttempts retries).
inline constexpr uint32_t kVaspRetryWaitMaxMinutes = 15;
inline constexpr int64_t kVaspGiveUpAfterMinutes = 1440;
inline constexpr uint32_t kVaspGiveUpMinRetries = 10;
// Size written to the traffic line of a dropped report.
inline constexpr uint32_t kDroppedReportSize = 16;

// Message types of the queued PDU that the clients tell apart.
inline constexpr uint8_t kMmsTypeRetrieveConf = 0x84;
inline constexpr uint8_t kMmsTypeDeliveryInd = 0x86;
inline constexpr uint8_t kMmsTypeReadRecInd = 0x87;
inline constexpr uint8_t kMmsTypeReadOrigInd = 0x88;
inline bool IsMmsReportType(uint8_t type) {
  return type == kMmsTypeDeliveryInd || type == kMmsTypeReadRecInd || type == kMmsTypeReadOrigInd;
}

// ---- Route settings ([VASP] of VASPOUT/<route>/VASP.INI) ----

struct VaspRouteSettings {
  std::string ini_path;  // the route's VASP.INI
  uint32_t thread_count = 1;
  std::string protocol;
  bool anny_way = false;
  bool logica_cmg = false;
  bool first_hop = false;
  bool php_multipart_post = false;
  std::string server;    // scheme removed
  bool use_ssl = false;  // the server was given as https://
  std::string domain;
  std::string user_name;
  std::string password;
  std::string wap_gateway_ip;
  std::string dial_up_profile;
  std::string use_modem;
  std::string apn_login;
  std::string apn_pass;
  std::string apn;
  uint32_t max_recips = 100;
  bool disable_delivery_report = false;
  bool strip_white_space = false;
  bool force_sender_address = false;
  bool embed_sender_address = false;
  bool single_level_multipart = false;
  bool force_bcc = false;
  bool support_cc = true;
  int http_timeout = 120;  // seconds
  std::string sender_address;
};

// The protocol client a route's settings select.
enum class VaspClientKind {
  kNone,
  kMM7,
  kMM4,
  kMM1,
  kEAIF,
  kEricssonMM7,
  kLogicaCMG,
  kPHPMultipartPost,
  kAnnyWay,
};

// The route's directory (VASPOUT/<route>/, found without regard to case).
std::string VaspRouteDirectory(std::string_view route);
// Reads the settings of the route's VASP.INI (again at every call).
VaspRouteSettings ReadVaspRouteSettings(std::string_view route);
// The client of the settings: kNone when the protocol and dialect switches
// select none or Server is empty.
VaspClientKind ChooseVaspClient(const VaspRouteSettings& settings);

// ---- One worker and the entry it holds ----

// State of one worker thread, kept from pass to pass.
struct VaspWorkerState {
  std::string route;
  uint32_t thread_index = 0;
  // The modem and dial-up connection an MM1 route keeps between messages
  // (set by the MM1 client).
  DialUpHold dial_up;
  // Recipients that reached a final outcome in the current pass.
  uint32_t finished = 0;
  // The current entry is to be retried later.
  bool retry = false;
};

// A claimed queue entry.
struct ClaimedVaspEntry {
  std::string queue_dir;  // ends in '/'
  std::string file_name;  // "XXXXXXXX.MMS"
  std::string ini_path;
  std::vector<uint8_t> message;
  std::string message_id;
  std::string sender_address;
  // [Routing] SubmitUser: the VASP account whose message it is (empty for
  // anyone else's, and in files written before it was recorded).
  std::string submitter;
  std::string route_by_sender;
  uint8_t message_type = 0x80;
  std::vector<std::string> mm1_recips;  // "TO:addr", "CC:addr", "BCC:addr"
  std::vector<std::string> recipients;  // this route's addresses (cut at "/TYPE=")
  std::vector<std::string> keys;        // their [Recipients] keys
};

// One batch handed to a protocol client: recipients first..last (inclusive)
// of the entry.
struct VaspBatch {
  VaspWorkerState& worker;
  ClaimedVaspEntry& entry;
  VaspRouteSettings& settings;
  size_t first = 0;
  size_t last = 0;
  // The sender toward the route.
  std::string sender;
};

// ---- Outcomes of one recipient (used by every client) ----

// Sent: traffic line "MMSOUT" ... "OK", counted, key deleted, accounting. A
// peer message id is recorded for report matching when the message asked
// for a delivery report (the caller passes peer_id only then).
void VaspRecipientSent(VaspBatch& batch, size_t index, uint32_t size,
                       std::string_view peer_id = {});
// Rejected by the peer: rejection report toward the sender, key deleted,
// traffic line "FAILED", failed accounting.
void VaspRecipientRejected(VaspBatch& batch, size_t index, uint32_t size, std::string_view subject,
                           std::string_view reason);
// A delivery or read report forwarded to the route (recipient before sender
// in the traffic line).
void VaspReportSent(VaspBatch& batch, size_t index, uint32_t size);
// A report the route does not take: key deleted, "MMSOUT-DeliveryReport"
// "FAILED" with size 16.
void VaspReportDropped(VaspBatch& batch, size_t index);
// A temporary failure: the reason logged, the entry marked for retry.
void VaspMarkRetry(VaspBatch& batch, std::string_view reason);
// The message cannot be put into the route's form (its content names no
// media type that can be read, or its body cannot be framed). Another try
// reads the same bytes: the reason is logged and every recipient of the
// batch is rejected with it (VaspRecipientRejected), so that the entry's
// other recipients are not held behind them.
void VaspContentUnreadable(VaspBatch& batch, std::string_view reason);

// Opening of a batch by a client that sends messages only: the index of its
// last recipient, or nothing when no recipient is left or the entry is a
// report (then dropped as VaspReportDropped does).
std::optional<size_t> OpenVaspBatch(VaspBatch& batch);
// The addresses of recipients first..last of the batch.
std::vector<std::string> VaspBatchRecipients(const VaspBatch& batch, size_t last);

// ---- Pieces of the worker, open for the clients and for tests ----

// One line per To, Cc and Bcc header of the PDU's header block ("TO:",
// "CC:", "BCC:" and the address cut at "/TYPE="), up to Content-Type.
std::vector<std::string> ParseMM1Recips(std::span<const uint8_t> pdu);
// The subject of the PDU as UTF-8 (an encoded string read within its length
// and converted from its charset, UCS-2 and UTF-16 included), at most 149
// bytes cut between characters; the translated "Multimedia Message" when
// there is none.
std::string GetVaspSubject(std::span<const uint8_t> pdu);
// Rewrites the subject with the "(FM:sender)" mark, at most 40 characters.
void EmbedSenderAddress(std::string_view sender, std::string& subject);

enum class VaspRetryGate { kProceed, kWait, kGiveUp };
// The retry gate of an entry with the given [Routing] values.
VaspRetryGate CheckVaspRetryGate(uint32_t retry_count, std::string_view last_retry_time,
                                 std::string_view first_attempt_time, uint32_t max_attempts,
                                 platform::SystemTime now);
// Whether a [Recipients] value belongs to the route ("/TYPE=VASP:" list, or
// the routing table asked with the sender); address receives the value cut
// at "/TYPE=".
bool VaspRecipientBelongsToRoute(std::string_view value, std::string_view route,
                                 std::string_view routing_sender, std::string& address);
// The sender toward the route.
std::string VaspSenderTowardRoute(const ClaimedVaspEntry& entry, const VaspRouteSettings& settings);
// The lock file of a worker: VASPOUT/<route>/VASPQ.LCK for index 0,
// VASPQ<n>.LCK for n >= 1.
std::string GetVASPQLockFileName(std::string_view route, uint32_t thread_index);
// The outbound queue directory (ends in '/').
std::string VaspQueueDirectory();
// The client kind's default MaxRecips (MM1 5, EAIF 10, MM4 and LogicaCMG 1,
// every other 100).
uint32_t DefaultVaspMaxRecips(VaspClientKind kind);
// One pass of the scheduler: for every route directory and wanted thread
// index without a running worker, start(argument) ("route" or "route,n").
void StartMissingVaspWorkers(const std::function<bool(std::string)>& start);
// Moves an entry (the .MMS, then its .INI) into the queue's ERROR directory;
// false when the message file could not be moved (it stays in the queue).
bool MoveVaspEntryToError(const std::string& queue_dir, const std::string& mms_name);
// Gives an entry up after its last retry: moves it to ERROR and, once it is
// there, tells of it: the debug-log line "Outbound route %s:  giving up on %s
// after %u attempts, moved to ERROR", an error event (event log and alert
// mail), for every recipient still listed a traffic-log line "MMSOUT" with
// "FAILED", and, when the message asked for a delivery report, the rejection
// report toward its sender that a refused recipient gets.
void GiveUpVaspEntry(const VaspWorkerState& worker, const std::string& queue_dir,
                     const std::string& mms_name, const std::string& ini_path,
                     uint32_t retry_count);

// One pass of a worker over the queue; false when the worker is to end (its
// index is no longer below ThreadCount).
bool RunVaspQueuePass(VaspWorkerState& worker);
// Works one entry (steps after the listing): retry gate, claim, send, retry
// marking.
void ProcessVaspQueueEntry(VaspWorkerState& worker, const std::string& queue_dir,
                           const std::string& mms_name, uint32_t max_attempts);

// ---- The clients and services the program hands in ----

using VaspBatchClient = std::function<void(VaspBatch&)>;

struct VaspQueueServices {
  // Protocol clients of the other interfaces; one that is not given makes its
  // routes log "Unable to route message for VASP".
  VaspBatchClient mm4;
  VaspBatchClient mm1;
  VaspBatchClient eaif;
  VaspBatchClient form_post;  // PHPMultipartPost
  // Starts the MMS-to-SMS link server's accept thread on the listening
  // socket; false when the thread cannot be started.
  std::function<bool(std::shared_ptr<platform::TcpListener>)> start_mms_sms_link;
  // At the end of an idle pass: releases a held modem when another process
  // asks for it (MM1 routes).
  std::function<void(VaspWorkerState&)> idle_pass;
  // At the worker's end: hangs up and releases what the worker holds.
  std::function<void(VaspWorkerState&)> worker_end;
};

// The process's services (filled before ThreadStartVASPQ runs).
VaspQueueServices& VaspServices();

// Thread procedures.
void ThreadStartVASPQ();
void ThreadProcessVASPQ(std::string argument);
// The worker's body without the thread frame (tests run it on a thread of
// their own).
void RunVaspWorker(std::string_view argument);

}  // namespace gw
