// Kinds of SMSC links and the interface through which the outbound queue
// engine sends through one of them.
//
// A link's kind follows from the beginning of its name: "SMPP - ", "UCP - ",
// "CIMD - ", "HTTP - " and "SDKLink - " (without regard to case); any other
// name is a GSM modem. Each kind's connection and send live in a file of their
// own behind LinkSender; a kind makes itself available by registering a
// factory at start-up. The engine runs the connection loop, the queue scan,
// the per-file checks and the bookkeeping of every outcome; the kind only
// opens, sends, tests and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/link_section_name.h"
#include "core/queue_wake.h"
#include "links/queue_file.h"

namespace gw {

enum class LinkKind { kSmpp, kUcp, kCimd, kHttp, kSdk, kModem };

// The name of the link with index 0, the virtual SDK link.
inline constexpr const char* kVirtualSdkLinkName = "SDKLINK - VirtualSMSC";
// Longest link name read from [GORVAN] Modem<n>.
inline constexpr size_t kLinkNameMax = 500;

LinkKind LinkKindOf(std::string_view link_name);

// The section of a link's shared settings (send limit, eligibility) is
// LinkNameToSectionName (core/link_section_name.h).

// The section from which a link kind reads its own keys (RouteName, Validity,
// DisableDeliveryReceipt, SenderAddress, SenderAddressOverride): the link
// name itself, except for modems, whose keys live in LinkNameToSectionName.
std::string LinkOwnSectionName(std::string_view link_name);

// The name of link n: the virtual SDK link for 0, else [GORVAN] Modem<n>
// (empty when not configured).
std::string LinkNameFromIndex(int n);

// A link's settings as the engine and every kind use them.
struct LinkSettings {
  int index = 0;
  std::string name;
  LinkKind kind = LinkKind::kModem;
  std::string route_name;
  std::string validity;
  bool disable_delivery_receipt = false;
  std::string sender_address;
  bool sender_address_override = true;
  // Smallest interval between two submissions, from SMSCSendLimit; 0 = none.
  int64_t send_spacing_ms = 0;
};

// Milliseconds between two submissions for an SMSCSendLimit of "N" or "N/S"
// (at most N messages in S seconds; S absent or 0 counts as 1): S * 1000 / N,
// rounded down. No blanks may follow the slash. 0 (no limit) when the value
// does not begin with a digit or N is 0.
int64_t SendSpacingMs(std::string_view limit);
// Whether an SMSCSendLimit reads as it was meant: empty, or "N" or "N/S"
// (blanks around N and at the ends allowed) with N and S whole numbers that
// 32 bits hold.
bool SendLimitUsable(std::string_view limit);

// Reads the settings of the named link.
LinkSettings ReadLinkSettings(int index, std::string_view link_name);

// One message handed to a link.
struct OutboundMessage {
  const QueuedSms& sms;
  std::string path;           // full path of the claimed queue file
  std::string file_name;      // its name
  std::string sub_directory;  // first-level sub-directory, "" for the queue root
  std::string message_id;     // the file name without its extension
  std::string sender;         // the sender to use (own or the link's)
  bool binary = false;        // binary flag, set as well when a UDH is present
};

enum class SendOutcome {
  kSent,
  kFailed,   // settled as a retry or a permanent failure by the give-up rule
  kLeave,    // not attempted after all: the file stays untouched
  kPending,  // handed to the peer; the result comes later (TakeCompleted)
};

struct SendResult {
  SendOutcome outcome = SendOutcome::kSent;
  uint32_t status = 0;     // the link's error code of a failure
  std::string error_text;  // text of a failure for the logs
  std::string smsc_message_id;
  // kPending: the sender's number for the message, given back with its result.
  uint64_t pending_id = 0;
};

// The result of a message that a sender took as kPending.
struct CompletedSend {
  uint64_t pending_id = 0;
  SendResult result;  // kSent or kFailed
};

// The give-up rule of the UCP, CIMD, HTTP, SDK and modem links: give up when
// retry_count + 1 is greater than retry_max_attempts (unsigned).
bool GivesUpByCount(uint32_t retry_count, uint32_t retry_max_attempts);
// The give-up rule of SMPP links: a status listed in SMPPRejectErrorCodes
// gives up; else a file older than RetryMaxAge; else throttling (0x58) and a
// full message queue (0x14) are retried; else the count rule, and the
// statuses 0x0B, 0x0A and 0x66 give up at once.
bool SmppGivesUp(uint32_t status, uint32_t retry_count, uint32_t retry_max_attempts,
                 const std::string& path);

// One link connection as the engine drives it. Calls come from the link's
// own thread only.
class LinkSender {
 public:
  virtual ~LinkSender() = default;
  // Opens the connection (connect and bind, initialise a modem). "" when the
  // link is up, else the failure text for the logs.
  virtual std::string Open() = 0;
  // Sends one message.
  virtual SendResult Send(const OutboundMessage& message) = 0;
  // After a failed send: whether the link still works (a link that does not
  // ends the connection after the file in hand).
  virtual bool TestLink() { return true; }
  // End of a scan pass: keep-alive, link check, receiving what has come;
  // link_failed tells whether the pass found the link broken. Whether the
  // link is usable for another pass. Kinds that wait here for their peer
  // (a library's own wait, a modem) keep the default WaitForWork.
  virtual bool EndOfPass(bool link_failed) = 0;
  // Between passes: waits for new work (wake.Wait with the generation seen
  // before the pass) at most timeout_ms, handling what the peer sends
  // meanwhile. kReady when results came in that the engine should settle
  // before waiting on. The default returns at once: the kind has waited in
  // EndOfPass.
  virtual QueueWake::Woke WaitForWork(QueueWake& wake, uint64_t seen, int timeout_ms) {
    (void)wake;
    (void)seen;
    (void)timeout_ms;
    return QueueWake::Woke::kTimeout;
  }
  // Whether the connection is known to be broken (found while waiting).
  virtual bool LinkBroken() const { return false; }
  // Closes the connection.
  virtual void Close() {}

  // Kinds that keep several messages outstanding (kPending). The engine keeps
  // each such file claimed until its result is taken, and settles it then.
  // The results that have come in since the last call, in any order.
  virtual std::vector<CompletedSend> TakeCompleted() { return {}; }
  // Whether messages are outstanding whose results were not taken yet.
  virtual bool HasOutstanding() const { return false; }
  // Asks for every outstanding message to complete at once (as a failure
  // when its answer has not come).
  virtual void CancelOutstanding() {}
  // Reads what the peer has sent without waiting, so that results come in.
  virtual void Pump() {}
  // Whether another message may be sent now: a kind with a window has room
  // while fewer of its messages than the window are outstanding, their
  // results taken or not. The engine settles what came in (AwaitResults,
  // TakeCompleted) until there is room, so that a kill resends at most a
  // window of messages.
  virtual bool HasRoom() const { return true; }
  // The window: how many messages may be outstanding at once (0: one at a
  // time, each settled before the next is sent), and how many are.
  virtual size_t WindowSize() const { return 0; }
  virtual size_t Outstanding() const { return 0; }
  // Waits a little for results (reading what the peer sends).
  virtual void AwaitResults() {}
  // Whether a failed message is given up for good. retry_count may be
  // changed (the value that the retry record gets is retry_count + 1).
  virtual bool GivesUp(const SendResult& result, uint32_t& retry_count, uint32_t retry_max_attempts,
                       const std::string& path) {
    (void)result;
    (void)path;
    return GivesUpByCount(retry_count, retry_max_attempts);
  }
  // The status of the error receipt of a message given up for good.
  virtual uint32_t ReceiptStatus(const SendResult& result) {
    (void)result;
    return 0x45;
  }
};

using LinkSenderFactory = std::function<std::unique_ptr<LinkSender>(const LinkSettings&)>;

// Makes a kind available (replacing an earlier factory); an empty factory
// withdraws it.
void RegisterLinkSender(LinkKind kind, LinkSenderFactory factory);
// A sender for the link, or nullptr while its kind has none.
std::unique_ptr<LinkSender> CreateLinkSender(const LinkSettings& settings);

}  // namespace gw
