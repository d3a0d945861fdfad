#include "relay/delivery/mms_submit.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/http_client.h"
#include "core/http_message.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "relay/core/content_screening.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_requests.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/mms_retrieve.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"

namespace gw {
namespace {

constexpr const char* kLog = "ThreadProcessConnection";
// Longest peer address passed on as the source of a message.
constexpr size_t kSourceAddressMax = 49;

std::mutex g_deliverer_lock;
MmsDeliverer g_deliverer;

int Deliver(MmsDelivery& delivery, std::string& error) {
  MmsDeliverer deliverer;
  {
    std::lock_guard<std::mutex> lock(g_deliverer_lock);
    deliverer = g_deliverer;
  }
  if (deliverer) return deliverer(delivery, error);
  return DeliverMMSMessage(delivery, &error);
}

using platform::StartsWithNoCase;

// Offset of "/TYPE=" (any case); npos without one.
size_t FindTypeWord(std::string_view text) {
  for (size_t i = 0; i + 6 <= text.size(); ++i) {
    if (platform::EqualsNoCase(text.substr(i, 6), "/TYPE=")) return i;
  }
  return std::string_view::npos;
}

// One field of an MMS header block: its code and the whole field (code and
// value).
struct PduField {
  uint8_t code = 0;
  std::span<const uint8_t> bytes;
  std::span<const uint8_t> value() const { return bytes.subspan(1); }
};

// The fields of the header block in their order, up to (without) the
// Content-Type field; content_type gets its offset, or npos when the block
// ends without one. A field cut short by the end of the data is the last
// one and holds what there is of it.
std::vector<PduField> HeaderFields(std::span<const uint8_t> pdu, size_t* content_type = nullptr) {
  std::vector<PduField> fields;
  if (content_type) *content_type = std::string_view::npos;
  const uint8_t* const begin = pdu.data();
  const uint8_t* const end = begin + pdu.size();
  const uint8_t* p = begin;
  while (p < end) {
    const uint8_t* start = p;
    if (*p == kFieldContentType) {
      if (content_type) *content_type = static_cast<size_t>(p - begin);
      break;
    }
    if (*p >= 0x80) {
      ++p;
    } else {
      // An application header: a name text, then the value.
      while (p < end && *p != 0) ++p;
      if (p == end) break;
      ++p;
    }
    if (p >= end) break;
    const uint8_t* next = SkipWspValue(p, end);
    if (next == p) break;
    fields.push_back(PduField{*start, std::span<const uint8_t>(start, next)});
    p = next;
  }
  return fields;
}

// The text of an encoded-string value: a plain text up to its NUL, or the
// text behind the charset of a value-length form; charset gets the MIBenum
// (0 for a plain text). False for a value whose first byte has its top bit
// set or that does not fit.
bool EncodedStringText(std::span<const uint8_t> value, std::string& text, uint32_t* charset) {
  text.clear();
  if (charset) *charset = 0;
  if (value.empty() || value[0] >= 0x80) return false;
  const uint8_t* p = value.data();
  const uint8_t* end = p + value.size();
  if (*p <= 0x1F) {
    uint32_t length = 0;
    if (*p == 0x1F) {
      ++p;
      if (!DecodeUintvar(p, end, length)) return false;
    } else {
      length = *p++;
    }
    if (length > static_cast<size_t>(end - p)) return false;
    end = p + length;
    uint32_t mib = 0;
    if (!DecodeWspIntegerValue(p, end, mib)) return false;
    if (charset) *charset = mib;
  }
  if (p < end && *p == 0x7F) ++p;  // quote of a text beginning with a high byte
  const uint8_t* nul = std::find(p, end, uint8_t{0});
  text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
  return true;
}

std::string AddressEntry(std::string_view prefix, std::string_view address) {
  std::string entry(prefix);
  entry.append(address);
  WriteDebugLogRelay(kLog, entry);
  while (!entry.empty() && static_cast<unsigned char>(entry.back()) <= 0x20) entry.pop_back();
  if (entry.find('@') != std::string::npos) {
    const size_t type = FindTypeWord(entry);
    if (type != std::string::npos) entry.resize(type);
  }
  return entry;
}

// Splits an address text at ',' and ';' (blanks after a ',' skipped) and
// appends the entries.
void AppendAddresses(std::string_view text, std::string_view prefix,
                     std::vector<std::string>& list) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of(",;", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view address = text.substr(i, end - i);
    if (!address.empty() && list.size() < kMaxMmsRecipients) {
      list.push_back(AddressEntry(prefix, address));
    }
    if (end >= text.size()) break;
    i = end + 1;
    if (text[end] == ',') {
      while (i < text.size() && text[i] == ' ') ++i;
    }
  }
}

// The sender of a From field with the address-present token; empty for any
// other form.
std::string SenderFromField(std::span<const uint8_t> value) {
  if (value.empty() || value[0] > 0x1F) return {};
  const uint8_t* p = value.data();
  const uint8_t* end = p + value.size();
  uint32_t length = 0;
  if (*p == 0x1F) {
    ++p;
    if (!DecodeUintvar(p, end, length)) return {};
  } else {
    length = *p++;
  }
  if (length == 0 || length > static_cast<size_t>(end - p) || *p != 0x80) return {};
  const std::span<const uint8_t> address(p + 1, p + length);
  std::string text;
  uint32_t charset = 0;
  if (!EncodedStringText(address, text, &charset)) return {};
  if (address[0] <= 0x1F) {
    text.resize(std::min(text.size(), kSubmitSenderMax));
    std::string name(CharsetCodeToName(charset));
    ConvertCharsetToUtf8(name, text);
    return text;
  }
  return ExtractEMailAddress(text);
}

// The sender the SMS gateway names for its submission ("SENDER=" of the
// request's query) when the message's From names none: up to its first
// control byte, at most kSubmitSenderMax characters.
std::string InternalSubmissionSender(const MmsSenderAuth& auth) {
  const std::optional<std::string_view> given =
      FindExtraParameter(&auth.path.extra_parameters, "SENDER");
  if (!given) return {};
  std::string sender(given->substr(0, kSubmitSenderMax));
  const auto control = std::find_if(sender.begin(), sender.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  sender.erase(control, sender.end());
  return sender;
}

// The address of an entry that is tested for validity: behind "TO: ",
// "CC: " or "BCC: " and its blanks, or the whole entry.
std::string_view EntryAddress(std::string_view entry) {
  for (std::string_view prefix : {"TO: ", "CC: ", "BCC: "}) {
    if (StartsWithNoCase(entry, prefix)) {
      entry.remove_prefix(prefix.size());
      while (!entry.empty() && entry[0] == ' ') entry.remove_prefix(1);
      return entry;
    }
  }
  return entry;
}

bool IsValidRecipient(std::string_view entry, long phone_number_max_length) {
  if (StartsWithNoCase(entry, "D-TO: ") || StartsWithNoCase(entry, "D-CC: ")) return true;
  std::string_view address = EntryAddress(entry);
  address = address.substr(0, std::min(address.size(), kRecipientAddressMax));
  address = address.substr(0, std::min(address.size(), FindTypeWord(address)));
  const size_t at = address.find('@');
  if (at != std::string_view::npos) return address.find('@', at + 1) == std::string_view::npos;
  return IsDigitStringRelay(address) &&
         (phone_number_max_length <= 0 ||
          static_cast<size_t>(phone_number_max_length) >= address.size());
}

// The EAIF answer: status line, connection line, EAIF headers, empty line.
void SendEaifAnswer(RelayRequest& r, std::string_view status, std::string_view message_id = {}) {
  std::string answer = StringPrintf("%s %.*s\r\n%s", r.VersionWord(),
                                    static_cast<int>(status.size()), status.data(),
                                    r.ConnectionLine());
  if (!message_id.empty()) {
    answer += kEaifMessageIdHeader;
    answer += ' ';
    answer.append(message_id);
    answer += "\r\n";
  }
  answer += kEaifVersionHeader;
  answer += ' ';
  answer += kEaifVersion;
  answer += "\r\n\r\n";
  WriteDebugLogRelay(kLog, answer);
  SendData(*r.connection, answer);
}

// The state of one submission.
struct Submission {
  Submission(RelayRequest& request, uint8_t request_version)
      : r(request), version(request_version) {}

  RelayRequest& r;
  uint8_t version;
  ConfPdu conf;
  MmsSenderAuth auth;
  // The message: the request's body (no copy of it: it may be megabytes),
  // or the one a forward request made (forwarded).
  std::span<const uint8_t> pdu;
  std::vector<uint8_t> forwarded;
  std::string sender;
  bool eaif_recipients = false;
  bool eaif_sender = false;
  std::vector<std::string> list;
  // The relay users this request looks at, each looked up once.
  RelayUserLookup users;

  bool Eaif() const { return auth.authenticated && auth.vasp && auth.path.eaif; }
  uint8_t ByVersion(uint8_t version_10, uint8_t later) const {
    return StatusForVersion(version, version_10, later);
  }
  // The binary answer with status and an optional tail.
  void Answer(uint8_t status, uint8_t tail_field = 0, std::string tail = {}) {
    conf.status = status;
    conf.tail_field = tail_field;
    conf.tail = std::move(tail);
    SendMmsAnswer(r, EncodeConfPdu(conf), true);
  }
  std::string Source() const {
    if (!auth.imsi.empty()) return "IMSI=" + auth.imsi;
    return r.peer.substr(0, kSourceAddressMax);
  }
};

// Fills the delivery of a submission or read report.
MmsDelivery MakeDelivery(Submission& s, const std::string& source, uint32_t number,
                         std::string_view path, std::string_view message_id) {
  MmsDelivery d;
  d.recipients = &s.list;
  d.account = s.auth.account;
  d.sender = s.sender;
  d.sender_display = s.auth.full_name;
  d.source = source;
  d.submitted_by = s.auth.submitted_by;
  d.message_number = number;
  d.store_path = path;
  d.message_id = message_id;
  d.from_email = false;
  d.pdu = s.pdu;
  d.extra = s.auth.internal ? &s.auth.path.extra_parameters : nullptr;
  d.users = &s.users;
  return d;
}

// Steps of a forward: fetch the original and build the m-send-req. 0 when
// the PDU of s is the new request.
uint8_t PrepareForward(Submission& s, std::string& text) {
  std::vector<uint8_t> location;
  if (!FindMmsHeader(s.pdu, kFieldContentLocation, location, s.pdu.size())) {
    text = "Forward request missing content-location header";
    return kStatusPermanentMessageNotFound;
  }
  std::string url;
  EncodedStringText(std::span<const uint8_t>(location).subspan(1), url, nullptr);
  // Only the relay's own stored messages are fetched: any other URL would
  // make the relay a client of whatever the sender names.
  if (!IsOwnStoredMessageUrl(url)) {
    WriteDebugLogRelay(kLog, "Forward content-location is not a message of this relay: " + url);
    text = "Unable to retrieve message";
    return kStatusPermanentMessageNotFound;
  }
  // The relay fetches from its own address, to which its retrieval gives out
  // any stored message whose URL names no recipient. Anyone but this
  // machine's internal account names one, as a notification's URL does, for
  // the retrieval to check as it does for a phone.
  if (!s.auth.internal && RetrievalRecipient(url).empty()) {
    WriteDebugLogRelay(kLog, "Forward content-location names no recipient: " + url);
    text = "Unable to retrieve message";
    return kStatusPermanentMessageNotFound;
  }
  UrlResponse response;
  if (!RetrieveURL(url, "", response, RelayUrlClient())) {
    text = "Unable to retrieve message";
    return kStatusPermanentMessageNotFound;
  }
  const std::string_view body = response.body();
  const std::span<const uint8_t> retrieved(reinterpret_cast<const uint8_t*>(body.data()),
                                           body.size());
  std::vector<uint8_t> pdu;
  const uint32_t now = static_cast<uint32_t>(platform::UnixSeconds(platform::Now()));
  const uint8_t status = BuildForwardedSendReq(s.pdu, retrieved, s.version, now, pdu, text);
  if (status == 0) {
    s.forwarded = std::move(pdu);
    s.pdu = s.forwarded;
  }
  return status;
}

// The status of a message of more parts than any phone sends: not taken,
// before anything is done for its parts.
uint8_t RefuseManyParts(const Submission& s) {
  WriteDebugLogRelay(kLog, StringPrintf("Message has more than %zu parts", kMaxMessageParts));
  return s.ByVersion(kStatusContentNotAccepted, kStatusPermanentContentNotAccepted);
}

// Creates DataDir/YYYYMMDD/HH and names the message: its path and Message-ID.
void NameMessage(uint32_t& number, std::string& path, std::string& message_id) {
  StoreMessageName name = NextStoreMessageName();
  number = name.number;
  path = std::move(name.path);
  message_id = StoreMessageId(path);
}

// Whether the sender gave a name with a password that does not fit: its
// answer waits out the delay of the client's refusals, to slow down guessing
// (RefusedLogin).
bool RefusedWithPassword(const MmsSenderAuth& auth) {
  return !auth.authenticated && !auth.path.user.empty() && !auth.path.password.empty();
}

// The answer conf to such a sender, put off.
PutOffAnswer RefusedLogin(const RelayRequest& r, const MmsSenderAuth& auth, const ConfPdu& conf) {
  return RefusedLoginAnswer(kLog, r.peer, auth.path.user, auth.path.password,
                            MmsAnswer(r, EncodeConfPdu(conf), true));
}

// The status of a refusal that names none: sending address unresolved.
uint8_t UnresolvedStatus(uint8_t version) {
  return StatusForVersion(version, kStatusSendingAddressUnresolved,
                          kStatusTransientSendingAddressUnresolved);
}

// Refuses a submission before its recipients were read: an authenticated
// VASP on the EAIF path gets "499 Rejected", everyone else the binary answer
// with the status (0xC1, 0x84 for version 1.0, when none was set).
void RefuseEarly(Submission& s, uint8_t status) {
  if (s.Eaif()) {
    SendEaifAnswer(s.r, "499 Rejected");
    return;
  }
  if (status == 0) status = UnresolvedStatus(s.version);
  if (RefusedWithPassword(s.auth)) {
    s.conf.status = status;
    s.r.put_off = RefusedLogin(s.r, s.auth, s.conf);
    return;
  }
  s.Answer(status);
}

void Submit(Submission& s, bool forward) {
  RelayRequest& r = s.r;
  const RelaySettings& settings = Relay().settings;
  uint8_t status = 0;
  std::string text;
  std::vector<uint8_t> field;

  if (!forward && !FindMmsHeader(s.pdu, kFieldContentType, field, s.pdu.size())) {
    WriteDebugLogRelay(kLog, "Message missing content-type header");
    status = s.ByVersion(kStatusMessageFormatCorrupt, kStatusPermanentMessageFormatCorrupt);
  } else if (!forward && !IsWholeMmsMultipartBody(s.pdu)) {
    // Parts cut short, past the end, or not as many as counted: stored, the
    // recipients' phones could not read the message.
    WriteDebugLogRelay(kLog, "Message body is corrupt");
    status = s.ByVersion(kStatusMessageFormatCorrupt, kStatusPermanentMessageFormatCorrupt);
  } else if (!forward && HasTooManyMmsParts(s.pdu)) {
    status = RefuseManyParts(s);
  }
  if (r.judged_sender) {
    // Judged by the request's head in its log-in's turn.
    s.auth = std::move(*r.judged_sender);
    r.judged_sender.reset();
  } else {
    s.auth = AuthenticateMmsSender(r.text, r.peer, s.version, &s.users);
    // A log-in in the path waits out the delay of its client's refused
    // log-ins before it is answered, whether it fits or not.
    if (!s.auth.path.user.empty() &&
        !RelayLoginTurn(r.peer, s.auth.path.user, s.auth.path.password, r.put_off)) {
      return;
    }
    if (s.auth.authenticated && !s.auth.path.user.empty()) {
      RelayRefusedLogins().Accept(r.peer, s.auth.path.user);
    }
  }

  if (s.auth.authenticated && status == 0) {
    if (FindMmsHeader(s.pdu, kFieldSenderVisibility, field, 16) && field.size() == 2 &&
        field[1] == 0x80) {
      WriteDebugLogRelay(kLog, "Address hiding not supported");
      if (s.version > 0x91) status = kStatusPermanentAddressHidingNotSupported;
    }
  }
  if (s.auth.authenticated && status == 0) {
    if (FindMmsHeader(s.pdu, kFieldReplyCharging, field, s.pdu.size()) ||
        FindMmsHeader(s.pdu, kFieldReplyChargingId, field, s.pdu.size())) {
      WriteDebugLogRelay(kLog, "Reply charging not supported");
      status = s.ByVersion(kStatusContentNotAccepted, kStatusPermanentReplyChargingNotSupported);
    }
  }
  if (s.auth.authenticated && status == 0 && forward) {
    status = PrepareForward(s, text);
    if (status != 0) WriteDebugLogRelay(kLog, text);
    if (status == 0 && HasTooManyMmsParts(s.pdu)) status = RefuseManyParts(s);
  }
  if (!s.auth.authenticated || status != 0) {
    RefuseEarly(s, status);
    return;
  }

  if (s.auth.vasp) {
    ParseHeaderValueToArray(r.HeaderBlock(), kEaifRecipientHeader, "BCC: ", s.list,
                            kMaxMmsRecipients);
    s.eaif_recipients = !s.list.empty();
    std::string value = GetHeaderField(r.HeaderBlock(), kEaifSenderHeader, kEaifSenderValueMax);
    if (!value.empty()) {
      value.resize(std::min(value.size(), kSubmitSenderMax));
      s.sender = std::move(value);
      s.eaif_sender = true;
    }
  }
  CollectPduRecipients(s.pdu, s.eaif_recipients, s.list);
  if ((s.auth.internal || s.auth.vasp) && !s.eaif_sender &&
      FindMmsHeader(s.pdu, kFieldFrom, field, s.pdu.size())) {
    std::string from = SenderFromField(std::span<const uint8_t>(field).subspan(1));
    if (!from.empty()) s.sender = std::move(from);
  }
  if (s.auth.internal && s.sender.empty()) s.sender = InternalSubmissionSender(s.auth);

  RemoveInvalidRecipients(s.list, settings.phone_number_max_length);
  if (s.list.empty()) {
    WriteDebugLogRelay(kLog, "No valid recipients!");
    if (s.Eaif()) {
      SendEaifAnswer(r, "400 No Valid Message Recipients");
    } else {
      s.Answer(s.ByVersion(kStatusMessageFormatCorrupt, kStatusPermanentMessageFormatCorrupt),
               kFieldResponseText, "No valid recipients for message");
    }
    return;
  }
  if (s.auth.vasp) ApplyVaspSenderRule(s.auth, s.sender);

  const uint32_t size = static_cast<uint32_t>(s.pdu.size());
  RouteRecipientList(s.auth.account, s.list, s.sender, "", size, &s.users);

  if (!s.auth.internal) {
    std::string quota_text;
    std::string reason;
    const uint32_t count = static_cast<uint32_t>(s.list.size());
    if (!CheckMMSQuota(s.auth.account, count, true, quota_text, &s.users) ||
        !MMSPreAuthorizeRecipients("MMSSend", s.auth.account, s.list, count, size, "", reason)) {
      if (s.Eaif()) {
        SendEaifAnswer(r, "599 Message Quota Exceeded");
      } else {
        s.Answer(kStatusServiceDenied, kFieldResponseText,
                 reason.empty() ? std::string("Message rejected") : reason);
      }
      return;
    }
  }

  const uint32_t limit = settings.mms_message_size_limit;
  if (limit != 0 && s.pdu.size() > limit) {
    text = StringPrintf("Message Size Limit Exceeded:  %u > %u", size, limit);
    WriteDebugLogRelay(kLog, text);
    if (s.Eaif()) {
      SendEaifAnswer(r, "599 Message Size Limit Exceeded");
    } else {
      s.Answer(kStatusServiceDenied, kFieldResponseText, text);
    }
    return;
  }

  if (!s.auth.vasp && !s.auth.path.eaif && CheckMMSBlockedContent(s.pdu)) {
    text = "Message Content is not allowed";
    WriteDebugLogRelay(kLog, text);
    s.Answer(kStatusServiceDenied, kFieldResponseText, text);
    return;
  }

  if (s.auth.vasp) ApplyVaspSenderRule(s.auth, s.sender);
  // The sender and the recipients were looked up: the store is not held
  // open while the message is stored and synced.
  s.users.Close();
  uint32_t number = 0;
  std::string path;
  std::string message_id;
  NameMessage(number, path, message_id);
  const std::string source = s.Source();
  MmsDelivery delivery = MakeDelivery(s, source, number, path, message_id);
  std::string error;
  int delivered = 0;
  bool synced = true;
  {
    // What the delivery wrote (the stored message, its status file, the
    // notifications) is on stable storage before the answer: one sync
    // shared with the submissions of other connections.
    QueueFileCommitBatch commit;
    delivered = Deliver(delivery, error);
    synced = QueueFileCommitBatch::CommitChecked();
  }
  if ((delivered != 0 && !synced) || (delivered == 0 && delivery.store_failed)) {
    // Not known to be kept, or not stored at all (a full disk): nothing is
    // wrong with the message, and the phone is to try again later.
    WriteDebugLogRelay(kLog, "Message could not be stored");
    if (delivered != 0) RemoveStoredMms(path);
    if (s.Eaif()) {
      SendEaifAnswer(r, "503 Service Unavailable");
    } else {
      s.Answer(s.ByVersion(kStatusUnspecified, kStatusTransientFailure), kFieldResponseText,
               "Message could not be stored");
    }
    return;
  }
  if (delivered != 0) {
    if (s.Eaif()) {
      SendEaifAnswer(r, "204 No Content", message_id);
    } else {
      s.Answer(kStatusOk, kFieldMessageId, message_id);
    }
    return;
  }
  if (error.empty()) error = "Invalid message recipient";
  WriteDebugLogRelay(kLog, error);
  if (s.Eaif()) {
    SendEaifAnswer(r, "400 Message Format Corrupt");
  } else {
    s.Answer(s.ByVersion(kStatusMessageFormatCorrupt, kStatusPermanentMessageFormatCorrupt),
             kFieldResponseText, error);
  }
}

}  // namespace

bool JudgeMmsSubmissionByHead(RelayRequest& r) {
  const IniReadScope settings(1000, IniScopeFiles::kSettingsOnly);
  ReadRequestFlags(r, Relay().settings.enable_keep_alive);
  const std::string_view body = r.Body();
  const std::span<const uint8_t> pdu(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  std::vector<uint8_t> field;
  if (!FindMmsHeader(pdu, kFieldMessageType, field, 16) || field.size() != 2 ||
      (field[1] != kMSendReq && field[1] != kMForwardReq)) {
    return false;
  }
  const bool forward = field[1] == kMForwardReq;
  MmsRequestPath path = ParseMmsRequestPath(r.text);
  // A log-in in the path waits out the delay of its client's refused
  // log-ins before it is checked, its body on disk meanwhile.
  if (!path.user.empty() && !RelayLoginTurn(r.peer, path.user, path.password, r.put_off)) {
    return true;
  }
  WriteDebugLogRelay(kLog, "Got application/vnd.wap.mms-message");
  WriteDebugLogRelay(kLog, forward ? "Got m-forward-req" : "Got m-send-req");
  const uint8_t version = NormalizedMmsVersion(pdu, Relay().settings.default_mms_version);
  MmsSenderAuth auth;
  {
    RelayUserLookup users;
    auth = AuthenticateMmsSender(r.text, std::move(path), r.peer, version, &users);
  }
  if (auth.authenticated && !auth.path.user.empty()) {
    RelayRefusedLogins().Accept(r.peer, auth.path.user);
  }
  if (RefusedWithPassword(auth)) {
    // Answered without its body: it is never read back.
    ConfPdu conf;
    conf.type = forward ? kMForwardConf : kMSendConf;
    conf.transaction_id = TransactionIdField(pdu);
    conf.version = version;
    conf.status = UnresolvedStatus(version);
    r.put_off = RefusedLogin(r, auth, conf);
    return true;
  }
  r.judged_sender = std::move(auth);
  return false;
}

void ProcessMmsSubmission(RelayRequest& request, uint8_t version, bool forward) {
  // A sender judged by the request's head was logged as such then.
  if (!request.judged_sender) {
    WriteDebugLogRelay(kLog, forward ? "Got m-forward-req" : "Got m-send-req");
  }
  const std::string_view body = request.Body();
  Submission s(request, version);
  s.pdu = {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
  s.conf.type = forward ? kMForwardConf : kMSendConf;
  s.conf.transaction_id = TransactionIdField(s.pdu);
  s.conf.version = version;
  Submit(s, forward);
}

void ProcessMmsReadReport(RelayRequest& request, uint8_t version) {
  WriteDebugLogRelay(kLog, "Got m-read-rec-ind");
  const RelaySettings& settings = Relay().settings;
  const std::string_view body = request.Body();
  Submission s(request, version);
  s.pdu = {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
  s.auth = AuthenticateMmsSender(request.text, request.peer, version, &s.users);
  s.users.Close();

  std::vector<uint8_t> field;
  std::string recipient;
  std::string message_id;
  bool ok = FindMmsHeader(s.pdu, kFieldTo, field, s.pdu.size()) &&
            EncodedStringText(std::span<const uint8_t>(field).subspan(1), recipient, nullptr) &&
            !recipient.empty();
  ok = ok && FindMmsHeader(s.pdu, kFieldMessageId, field, s.pdu.size()) &&
       EncodedStringText(std::span<const uint8_t>(field).subspan(1), message_id, nullptr);
  if (s.auth.authenticated && ok) {
    const std::string as_sent(CutAtTypeNoCase(recipient));
    if (settings.msisdn_header_convert_to_local_number &&
        !settings.msisdn_header_default_country_code.empty()) {
      NormalizeMsisdn(recipient, settings);
    }
    const std::optional<StoredMessageOrigin> origin =
        ReadMessageOrigin(std::string_view(message_id).substr(0, message_id.find('@')));
    // The reader of a report posted by the internal account is named by the
    // report, by the gateway's query, or else by the reported message when
    // it had one recipient.
    if (s.auth.internal && s.sender.empty()) {
      if (FindMmsHeader(s.pdu, kFieldFrom, field, s.pdu.size())) {
        s.sender = SenderFromField(std::span<const uint8_t>(field).subspan(1));
      }
      if (s.sender.empty()) s.sender = InternalSubmissionSender(s.auth);
      if (s.sender.empty() && origin) s.sender = origin->only_recipient;
    }
    // A VASP's message: its read report goes by the route that takes the
    // VASP's reports, or nowhere, whatever sender address the message named
    // ("VASP:acme/TYPE=PLMN" or "+447700900123/TYPE=PLMN" as phones see it).
    // Only a report to that sender is the VASP's.
    std::string submitter;
    if (origin && !origin->submitter.empty() &&
        (platform::EqualsNoCase(as_sent, origin->sender) ||
         platform::EqualsNoCase(CutAtTypeNoCase(recipient), origin->sender))) {
      submitter = origin->submitter;
    }
    const bool delivered_anywhere =
        (submitter.empty() && !IsVASPAccount(CutAtTypeNoCase(recipient))) ||
        RouteReportRecipient(recipient, submitter);
    if (delivered_anywhere) {
      s.list.push_back(recipient);
      if (s.auth.vasp) ApplyVaspSenderRule(s.auth, s.sender);
      const std::string source = s.Source();
      MmsDelivery delivery =
          MakeDelivery(s, source, NextMessageIdRelay(), message_id, message_id);
      std::string error;
      Deliver(delivery, error);
    }
  }
  SendEmptyMMSResponse(*request.connection, request.http11, request.keep_alive);
}

void SetMmsDeliverer(MmsDeliverer deliverer) {
  std::lock_guard<std::mutex> lock(g_deliverer_lock);
  g_deliverer = std::move(deliverer);
}

void CollectPduRecipients(std::span<const uint8_t> pdu, bool eaif_recipients,
                          std::vector<std::string>& list) {
  for (const PduField& field : HeaderFields(pdu)) {
    std::string_view prefix;
    switch (field.code) {
      case kFieldTo: prefix = eaif_recipients ? "D-TO: " : "TO: "; break;
      case kFieldCc: prefix = eaif_recipients ? "D-CC: " : "CC: "; break;
      case kFieldBcc:
        if (eaif_recipients) continue;
        prefix = "BCC: ";
        break;
      default: continue;
    }
    std::string text;
    if (!EncodedStringText(field.value(), text, nullptr)) continue;
    AppendAddresses(text, prefix, list);
  }
}

void RemoveInvalidRecipients(std::vector<std::string>& list, long phone_number_max_length) {
  std::erase_if(list, [phone_number_max_length](const std::string& entry) {
    return !IsValidRecipient(entry, phone_number_max_length);
  });
}

void ApplyVaspSenderRule(const MmsSenderAuth& auth, std::string& sender) {
  if (sender.find('@') == std::string::npos && !IsDigitStringRelay(sender)) sender.clear();
  if (auth.sender_override_forbidden && !auth.vasp_sender_address.empty()) {
    sender = auth.vasp_sender_address;
  }
  if (sender.empty() && !auth.vasp_sender_address.empty()) sender = auth.vasp_sender_address;
}

uint8_t BuildForwardedSendReq(std::span<const uint8_t> forward_req,
                              std::span<const uint8_t> retrieved, uint8_t version, uint32_t now,
                              std::vector<uint8_t>& pdu, std::string& text) {
  pdu.clear();
  std::vector<uint8_t> field;
  if (!FindMmsHeader(retrieved, kFieldMessageType, field, 16) || field.size() < 2) {
    text = "Forwarded message missing message type header";
    return kStatusPermanentMessageNotFound;
  }
  if (field[1] != kMRetrieveConf) {
    text = "Forwarded message is not in m-retrieve-conf format";
    return kStatusPermanentMessageNotFound;
  }

  pdu = {kFieldMessageType, kMSendReq};
  const std::vector<uint8_t> transaction = TransactionIdField(forward_req);
  pdu.insert(pdu.end(), transaction.begin(), transaction.end());
  pdu.insert(pdu.end(), {kFieldVersion, version, kFieldFrom, 0x81});
  for (const PduField& f : HeaderFields(forward_req)) {
    if (f.code == kFieldTo || f.code == kFieldCc || f.code == kFieldBcc) {
      pdu.insert(pdu.end(), f.bytes.begin(), f.bytes.end());
    }
  }

  size_t content_type = std::string_view::npos;
  const std::vector<PduField> fields = HeaderFields(retrieved, &content_type);
  if (content_type == std::string_view::npos) {
    pdu.clear();
    text = "Could not locate content-type header in forwarded message";
    return kStatusPermanentMessageFormatCorrupt;
  }
  unsigned sent_by = 0;
  std::span<const uint8_t> from;
  for (const PduField& f : fields) {
    switch (f.code) {
      case kFieldPreviouslySentBy:
        ++sent_by;
        [[fallthrough]];
      case kFieldMessageClass:
      case kFieldPriority:
      case kFieldSubject:
      case kFieldPreviouslySentDate:
        pdu.insert(pdu.end(), f.bytes.begin(), f.bytes.end());
        break;
      case kFieldFrom:
        if (from.empty()) from = f.value();
        break;
      default: break;
    }
  }
  if (sent_by < kMaxPreviouslySentBy && !from.empty() && from[0] <= 0x1F) {
    // The From value: its length prefix, then the address-present token.
    size_t prefix = 1;
    if (from[0] == 0x1F) {
      const uint8_t* p = from.data() + 1;
      uint32_t length = 0;
      prefix = DecodeUintvar(p, from.data() + from.size(), length)
                   ? static_cast<size_t>(p - from.data())
                   : from.size();
    }
    if (prefix < from.size() && from[prefix] == 0x80) {
      const uint8_t count = static_cast<uint8_t>(0x80 | (sent_by & 0x7F));
      pdu.push_back(kFieldPreviouslySentBy);
      pdu.insert(pdu.end(), from.begin(), from.end());
      pdu[pdu.size() - from.size() + prefix] = count;
      std::vector<uint8_t> date;
      EncodeWspLongInteger(now, date);
      if (!date.empty() && date.size() <= 9) {
        pdu.insert(pdu.end(), {kFieldPreviouslySentDate, static_cast<uint8_t>(date.size() + 1),
                               count});
        pdu.insert(pdu.end(), date.begin(), date.end());
      }
    }
  }
  pdu.insert(pdu.end(), retrieved.begin() + static_cast<ptrdiff_t>(content_type), retrieved.end());
  return 0;
}

}  // namespace gw
