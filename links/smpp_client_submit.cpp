#include "links/smpp_client_submit.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_record.h"
#include "core/accounting.h"
#include "core/address_lists.h"
#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/gsm7.h"
#include "core/quota.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/traffic_log.h"
#include "links/inbound_intake.h"
#include "links/local_delivery.h"
#include "links/queue_engine.h"
#include "links/queue_file.h"
#include "links/smpp_server.h"
#include "platform/os/clock.h"
#include "platform/os/share_file.h"
#include "platform/sulmo/sulmo_api.h"
#include "smpp/oskelt_api.h"

namespace gw {
namespace {

constexpr const char* kLogName = "SMPPServerReceiveMessageCallback";

// One submission as the library hands it over.
struct ClientMessage {
  std::string_view peer;
  std::string_view account;
  std::string_view sender;
  std::string_view recipient;
  int pid = 0;
  int dcs = 0;
  std::string_view udh;
  std::string_view message;
  uint32_t flags = 0;
  bool binary = false;
  std::string_view receipted_id;
  std::string_view extra;
};

std::string_view Text(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

ClientMessage FromArguments(const char* peer, const char* account, const char* sender,
                            const char* recipient, int pid, int dcs, const char* udh,
                            const char* message, int flags, int binary,
                            const char* receipted_message_id, const char* extra) {
  ClientMessage m;
  m.peer = Text(peer);
  m.account = Text(account);
  m.sender = Text(sender);
  m.recipient = Text(recipient);
  m.pid = pid;
  m.dcs = dcs;
  m.udh = Text(udh);
  m.message = Text(message);
  m.flags = static_cast<uint32_t>(flags);
  m.binary = binary != 0;
  m.receipted_id = Text(receipted_message_id);
  m.extra = Text(extra);
  return m;
}

// At most max_bytes, never ending inside a UTF-8 character.
std::string_view CutText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

unsigned Octet(int value) {
  return static_cast<unsigned>(value) & 0xFF;
}

const char* Kind(bool binary) {
  return binary ? "Binary" : "Text";
}

void LogInbound(const ClientMessage& m, std::string_view sender) {
  if (!DefaultDebugLog().Writes()) return;  // the debug log is off and silent
  std::string line = StringPrintf(
      "inbound message:  sender=%s, recip=%s, pid=%X, dcs=%X, msgFlags=%X, udh=%s, msg=%s",
      std::string(sender).c_str(), std::string(m.recipient).c_str(), static_cast<unsigned>(m.pid),
      static_cast<unsigned>(m.dcs), m.flags, std::string(m.udh).c_str(),
      std::string(m.message).c_str());
  if (!m.extra.empty()) line += ", extraParms=" + std::string(m.extra);
  WriteDebugLog(kLogName, line);
}

std::string QueueSubDirectory(std::string_view account) {
  return Gateway().settings.separate_user_queues ? std::string(account) : std::string();
}

// The account's ForcedSenderAddress ("" without an account record or a list).
std::string_view ForcedSenderList(const std::optional<SmsAccountRecord>& record) {
  if (!record) return {};
  return std::string_view(record->ForcedSenderAddress,
                          strnlen(record->ForcedSenderAddress, sizeof record->ForcedSenderAddress));
}

std::string SenderAfterRule(std::string_view sender, std::string_view forced) {
  if (forced.empty() || IsInCommaList(sender, forced)) return std::string(sender);
  return std::string(CutText(forced.substr(0, forced.find(',')), kSmppClientSenderMax));
}

std::string QueueFileText(const ClientMessage& m, std::string_view sender,
                          const ExtraParameters& extra) {
  SpoolText t;
  t.Section("SMS");
  t.Key("SubmittedBy", m.peer);
  if (!m.account.empty()) t.Key("SubmitUser", m.account);
  t.Key("Sender", sender);
  t.Key("PhoneNumber", m.recipient);
  t.EscapedKey("Data", m.message);
  if (!m.udh.empty()) t.Key("UDH", m.udh);
  t.Key("pid", StringPrintf("%02X", Octet(m.pid)));
  t.Key("dcs", StringPrintf("%02X", Octet(m.dcs)));
  t.Key("Binary", m.binary ? "1" : "0");
  WriteReceiptKeys(t, m.flags, m.receipted_id);
  if (!extra.service_type.empty()) t.Key("ServiceType", extra.service_type);
  if (!extra.validity.empty()) t.Key("Validity", extra.validity);
  if (!extra.route_to_local_user.empty()) t.Key("RouteToLocalUser", extra.route_to_local_user);
  if (!extra.smpp_options.empty()) t.Key("SMPPOptions", extra.smpp_options);
  return t.str();
}

AccountingMessage ForAccounting(const ClientMessage& m, std::string_view sender) {
  AccountingMessage a;
  a.account = m.account;
  a.submit_ip = m.peer;
  a.sender = sender;
  a.binary = m.binary;
  a.pid = Octet(m.pid);
  a.dcs = Octet(m.dcs);
  a.udh_hex = m.udh;
  a.data = m.message;
  return a;
}

// Whether the submissions of accounts ask an accounting service.
bool AccountingConfigured() {
  return !Gateway().settings.sms_accounting_url.empty();
}

// 0 when the account may submit one more message, else the status to refuse
// it with. charge holds what the checks found for the charge.
int Admit(const ClientMessage& m, std::string_view sender, SubmissionCharge& charge) {
  std::string reason;
  uint32_t code = 0;
  bool refused = !charge.CheckQuota(reason);
  if (!refused) {
    code = AccountingPreAuthorize(ForAccounting(m, sender), m.recipient, 1, &reason);
    refused = code != 0;
  }
  if (!refused) refused = charge.CheckCredit(&reason) < 0;
  if (!refused) return 0;
  if (!reason.empty()) WriteDebugLog(kLogName, reason);
  WriteDebugLog(kLogName, "User over quota");
  return code != 0 ? static_cast<int>(code) : kSmppStatusOverQuota;
}

// The charges of the submissions this thread names at its batch's commit.
QuotaChargeRun& ChargeRun() {
  thread_local QuotaChargeRun run;
  return run;
}

void SetMessageId(char* out, const std::string& path) {
  if (!out || out[0] != '\0') return;
  const std::string id = MessageIdFromPath(path);
  const size_t n = std::min(id.size(), static_cast<size_t>(OSKELT_MESSAGE_ID_SIZE - 1));
  std::memcpy(out, id.data(), n);
  out[n] = '\0';
}

// Waits until the account's pacing lets this submission be accepted.
void Pace(SmppAccountState& state) {
  const int64_t now = platform::MonotonicMs();
  const int64_t slot = state.ClaimSubmitSlot(now);
  if (slot > now) WaitUntilElapsed(slot - now, now);
}

int QueueOne(const ClientMessage& m, char* message_id_out, std::string* queued_path = nullptr) {
  const std::string copied_sender(CutText(m.sender, kSmppClientSenderMax));
  LogInbound(m, copied_sender);
  const ExtraParameters extra = ParseExtraParameters(m.extra);
  if (!IsDeliverableRecipient(m.recipient, extra.route_to_local_user)) {
    WriteDebugLog(kLogName,
                  "Refused:  invalid destination address \"" + std::string(m.recipient) + "\"");
    return kSmppStatusInvalidDestination;
  }
  // The account's record is read once for the submission: its limits and
  // its forced sender. The quota and credit files stay claimed from the
  // checks to the charge, unless an accounting service is asked in between.
  std::optional<SmsAccountRecord> record;
  std::optional<SubmissionCharge> charge;
  if (!m.account.empty()) {
    if (SmsAccountRecord r; FindAccountRecord(m.account, r)) record = r;
    charge.emplace(m.account, 1, !AccountingConfigured());
    charge->UseAccountRecord(record ? &*record : nullptr);
    if (int refused = Admit(m, copied_sender, *charge)) return refused;
  }
  SmppAccountState* state = m.account.empty() ? nullptr : FindSmppAccountState(m.account);
  const std::string sender = SenderAfterRule(copied_sender, ForcedSenderList(record));

  std::string logged(m.udh);
  logged += m.message;
  WriteSmsInLog(sender, Kind(m.binary), logged, m.recipient);

  const UdhInfo concat = ParseUdh(m.udh);
  const std::string directory = GetQueueDirectory(QueueSubDirectory(m.account));
  const std::string content = QueueFileText(m, sender, extra);
  const bool segment = concat.count != 0 && concat.part != 0;
  // A submission whose charge only counts is named, and charged right
  // after, at the commit of the session's batch; any other is named and
  // charged now.
  const bool at_commit = !segment && charge && charge->CountsOnly();
  std::string error;
  std::optional<std::string> path;
  if (segment) {
    path = CreateSegmentQueueFile(directory, m.recipient, concat.reference, concat.count,
                                  concat.part, content, &error);
  } else if (at_commit) {
    const std::string account(m.account);
    path = CreateQueueFileNamedAtCommit(
        directory, content, [account] { ChargeRun().Charge(account, 1); },
        [account] { GiveBackCharge(account, 1); });
    QueueFileCommitBatch::AfterNaming([] { ChargeRun().Release(); });
  } else {
    path = CreateUniqueFile(directory, "req", content);
  }
  if (!path) {
    // Answered as a failure, so the client keeps the message and tries again.
    WriteDebugLog(kLogName, "Error creating queue file in " + directory +
                                (error.empty() ? std::string() : ": " + error));
    return kSmppStatusSystemError;
  }
  const std::string name = path->substr(path->find_last_of('/') + 1);
  if (queued_path) *queued_path = *path;
  SetMessageId(message_id_out, *path);
  WriteSmsWebLog(m.peer, m.account, name, Kind(m.binary));
  if (!m.account.empty()) {
    MessageDetails details;
    details.binary = m.binary;
    details.pid = Octet(m.pid);
    details.dcs = Octet(m.dcs);
    details.udh = m.udh;
    details.data = m.message;
    details.sender = sender;
    WriteUserSmsLog(m.account, "SMSSubmit", m.recipient, m.peer, name, Kind(m.binary), details);
    AccountingNotify(ForAccounting(m, sender), m.recipient, name);
    if (!at_commit) {
      // Charged right after its name was made; given back should the commit
      // of the session's batch take the file back.
      std::string reason;
      charge->Charge(reason);
      QueueFileCommitBatch::UndoIfTakenBack(
          [account = std::string(m.account)] { GiveBackCharge(account, 1); });
    }
  }
  if (state) Pace(*state);
  return 0;
}

// 0 when the account can take every segment of a long message, else the
// status to refuse the whole message with before any segment is queued.
int AdmitSegments(const ClientMessage& m, size_t segments) {
  if (m.account.empty() || segments < 2) return 0;
  // A destination no link can send to is refused as such by the first
  // segment.
  if (!IsDeliverableRecipient(m.recipient, ParseExtraParameters(m.extra).route_to_local_user)) {
    return 0;
  }
  SubmissionCharge charge(m.account, static_cast<uint32_t>(segments), false);
  std::string reason;
  if (charge.CheckQuota(reason) && charge.CheckCredit(&reason) >= 0) return 0;
  if (!reason.empty()) WriteDebugLog(kLogName, reason);
  WriteDebugLog(kLogName, "User over quota");
  return kSmppStatusOverQuota;
}

// The segments queued for a message whose later segment was refused: the
// client is told the message failed and sends it again, so none of it may
// stay queued or charged. A segment a link holds already is on its way.
void TakeBackSegments(const ClientMessage& m, const std::vector<std::string>& paths,
                      char* message_id_out) {
  if (message_id_out) message_id_out[0] = '\0';
  for (const std::string& path : paths) {
    if (!platform::DeleteFileShared(path)) {
      WriteDebugLog(kLogName, "Segment " + path + " of a refused message is being sent already");
      continue;
    }
    WriteDebugLog(kLogName, "Segment " + path + " of a refused message taken back");
    if (!m.account.empty()) GiveBackCharge(m.account, 1);
  }
}

// Queues the segments one after another; at the first refusal the segments
// queued before it are taken back and the refusal is the answer.
int QueueSegments(const ClientMessage& message, const std::vector<std::string>& parts,
                  uint8_t reference, std::string_view kept, char* message_id_out) {
  ClientMessage m = message;
  std::vector<std::string> queued;
  for (size_t n = 0; n < parts.size(); ++n) {
    const std::string udh = ConcatPartUdh(reference, parts.size(), n + 1, kept);
    m.udh = udh;
    m.message = parts[n];
    std::string path;
    if (int result = QueueOne(m, message_id_out, &path)) {
      TakeBackSegments(m, queued, message_id_out);
      return result;
    }
    queued.push_back(path);
  }
  return 0;
}

// A binary message with more than 140 octets of header and data: segments
// carrying the client's other header elements behind a concatenation element.
int QueueBinarySegments(ClientMessage m, char* message_id_out) {
  LogInbound(m, m.sender);
  std::string kept;
  if (!KeptHeaderElements(m.udh, kept)) {
    WriteDebugLog(kLogName, "The user data header leaves no room for data in a segment");
    return kSmppStatusSubmitFailed;
  }
  const std::vector<std::string> parts =
      SplitBinaryParts(m.message, kept.size(), IsUcs2Dcs(static_cast<uint8_t>(m.dcs)));
  if (parts.empty() || parts.size() > kMaxConcatParts) {
    WriteDebugLog(kLogName, "The message needs more segments than a header can number");
    return kSmppStatusInvalidLength;
  }
  if (int refused = AdmitSegments(m, parts.size())) return refused;
  const uint8_t reference =
      NextFreeConcatReference(GetQueueDirectory(QueueSubDirectory(m.account)), m.recipient);
  return QueueSegments(m, parts, reference, kept, message_id_out);
}

// A text of more than 160 septets: packed 7-bit segments behind a
// concatenation element; the client's header is not used.
int QueueTextSegments(ClientMessage m, char* message_id_out) {
  const GatewaySettings& settings = Gateway().settings;
  std::vector<uint8_t> septets(kMaxCountedSeptets);
  septets.resize(Utf8ToGsm(m.message, septets, kMaxCountedSeptets));
  const std::vector<std::string> parts = SplitSeptetParts(septets, settings.alt_long_text);
  if (int refused = AdmitSegments(m, parts.size())) return refused;
  const uint8_t reference =
      NextFreeConcatReference(GetQueueDirectory(QueueSubDirectory(m.account)), m.recipient);
  if (m.dcs == 0) m.dcs = settings.long_text_dcs;
  m.binary = true;
  return QueueSegments(m, parts, reference, {}, message_id_out);
}

}  // namespace

int SMPPServerReceiveMessageCallback(const char* peer, const char* account, const char* sender,
                                     const char* recipient, int protocol_id, int data_coding,
                                     const char* udh, const char* message, int flags, int binary,
                                     const char* receipted_message_id, char* message_id_out,
                                     const char* extra) {
  try {
    if (message_id_out) message_id_out[0] = '\0';
    const ClientMessage m =
        FromArguments(peer, account, sender, recipient, protocol_id, data_coding, udh, message,
                      flags, binary, receipted_message_id, extra);
    int status;
    if (m.binary && m.udh.size() + m.message.size() > kSingleBinaryHexMax) {
      status = QueueBinarySegments(m, message_id_out);
    } else if (!m.binary && CountGsmSeptets(m.message) > kSingleSeptetsMax) {
      status = QueueTextSegments(m, message_id_out);
    } else {
      status = QueueOne(m, message_id_out);
    }
    // The session answers it after its batch commits; the files made next
    // belong to the next submission.
    if (status == 0) QueueFileCommitBatch::NoteAccepted();
    return status;
  } catch (...) {
    return kSmppStatusSystemError;  // nothing throws into the library
  }
}

int QueueMessageFromSMPPClient(const char* peer, const char* account, const char* sender,
                               const char* recipient, int protocol_id, int data_coding,
                               const char* udh, const char* message, int flags, int binary,
                               const char* receipted_message_id, char* message_id_out,
                               const char* extra) {
  try {
    return QueueOne(FromArguments(peer, account, sender, recipient, protocol_id, data_coding, udh,
                                  message, flags, binary, receipted_message_id, extra),
                    message_id_out);
  } catch (...) {
    return kSmppStatusSystemError;
  }
}

}  // namespace gw
