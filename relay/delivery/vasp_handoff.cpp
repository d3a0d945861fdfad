#include "relay/delivery/vasp_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_texts.h"
#include "relay/delivery/email_handoff.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/mms_reports.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/delivery/sms_recipients.h"

namespace gw {
namespace {

constexpr const char* kVaspLogName = "DeliverMMSMessage-VASP";

using platform::StartsWithNoCase;

// MMS header fields the queue entry writes or copies.
constexpr uint8_t kFieldCc = 0x82;
constexpr uint8_t kFieldDate = 0x85;
constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldMessageId = 0x8B;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldVersion = 0x8D;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReport = 0x90;
constexpr uint8_t kFieldStatus = 0x95;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint8_t kFieldTo = 0x97;
constexpr uint8_t kFieldTransactionId = 0x98;
constexpr uint8_t kFieldReadStatus = 0x9B;

// A field of the submitted PDU, whole (code and value); empty when absent.
std::vector<uint8_t> CopiedField(std::span<const uint8_t> pdu, uint8_t field) {
  return MmsHeaderField(pdu, field, kStoredHeaderMax);
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The field copied from the PDU; else the current date.
std::vector<uint8_t> DateField(std::span<const uint8_t> pdu, bool only_when_long) {
  std::vector<uint8_t> copied = CopiedField(pdu, kFieldDate);
  if (!copied.empty() && (!only_when_long || copied.size() > 2)) return copied;
  std::vector<uint8_t> now;
  AppendMmsDateNow(now);
  return now;
}

// The text of a copied text field (code, text, NUL), cut to max.
std::string FieldText(const std::vector<uint8_t>& field, size_t max) {
  std::string text;
  for (size_t i = 1; i < field.size() && field[i] != 0 && text.size() < max; ++i) {
    text += static_cast<char>(field[i]);
  }
  return text;
}

// The To and Cc fields of the recipient entries, as many as fit in room.
std::vector<uint8_t> RecipientFields(const MmsDelivery& delivery, size_t room, bool log) {
  std::vector<uint8_t> out;
  if (!delivery.recipients) return out;
  for (const std::string& entry : *delivery.recipients) {
    if (log) WriteDebugLogRelay(kVaspLogName, entry);
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.prefix.empty() || parts.field == RecipientField::kBcc) continue;
    std::vector<uint8_t> field{parts.field == RecipientField::kCc ? kFieldCc : kFieldTo};
    AppendWspText(field, VaspFieldAddress(parts.address));
    if (out.size() + field.size() > room) break;
    Append(out, field);
  }
  return out;
}

}  // namespace

// Publishes content under path in its directory, replacing a file of that
// name that nobody holds. Its data is on stable storage before it has its
// name, and its name before this returns: the submission is answered only
// for a file that survives a power loss.
bool PublishQueueFile(const std::string& directory, const std::string& path,
                      std::string_view content) {
  std::optional<platform::NewFile> file = platform::NewFile::Create(directory);
  if (!file || !file->file().Write(content) || !file->SyncContent()) return false;
  if (!file->Publish(path)) {
    if (errno != EEXIST || !platform::DeleteFileShared(path) || !file->Publish(path)) {
      return false;
    }
  }
  if (CommitNewFile(file->file().ReleaseDescriptor(), directory, true)) return true;
  const int error = errno;
  platform::DeleteFileShared(path);
  errno = error;
  return false;
}

std::string GetVASPQueueDir() {
  std::string dir = RelayIniString("PLENKO", "VASPQDir", "", kVaspQueueDirMax + 1);
  if (dir.empty()) {
    dir = ProgramDirectory() + kVaspQueueDirectory + "/";
    platform::EnsureDirectory(dir);
    return dir;
  }
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  // A relative setting names a directory beside the program.
  if (dir.front() != '/') dir = ProgramDirectory() + dir;
  if (dir.back() != '/') dir += '/';
  platform::EnsureDirectory(dir);
  return dir;
}

void ControlCharsToBlanks(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
}

std::string VaspSenderText(const MmsDelivery& delivery) {
  std::string text(delivery.sender.empty() ? delivery.account : delivery.sender);
  if (!text.empty() && text.find('@') == std::string::npos &&
      text.find(kTypeSuffix) == std::string::npos) {
    text += "/TYPE=PLMN";
  }
  return text;
}

std::string VaspFieldAddress(std::string_view address) {
  std::string out(address);
  size_t at = FindTextNoCase(out, "/TYPE=WAPP");
  if (at != std::string::npos) {
    out.replace(at, std::string::npos, "/TYPE=PLMN");
    return out;
  }
  at = FindTextNoCase(out, "/TYPE=VASP");
  if (at != std::string::npos) {
    const bool email = out.find('@') != std::string::npos;
    out.replace(at, std::string::npos, email ? "" : "/TYPE=PLMN");
  }
  return out;
}

std::string VaspStorePathId(const MmsDelivery& delivery) {
  return StoreMessageId(delivery.store_path);
}

std::vector<uint8_t> BuildVaspQueueHeader(const MmsDelivery& delivery) {
  const std::span<const uint8_t> pdu = delivery.pdu;
  const std::string sender = VaspSenderText(delivery);
  std::vector<uint8_t> out;

  if (delivery.report == ReportKind::kDeliveryReport) {
    out = {kFieldMessageType, 0x86, kFieldVersion, 0x90, kFieldMessageId};
    AppendWspText(out, delivery.message_id.empty() ? VaspStorePathId(delivery)
                                                   : std::string(delivery.message_id));
    // The addressee is a plain text string: a length without a charset
    // octet would make a reader take the first letter for the charset.
    out.push_back(kFieldTo);
    AppendWspText(out, sender);
    Append(out, DateField(pdu, false));
    std::vector<uint8_t> status = CopiedField(pdu, kFieldStatus);
    if (status.empty()) status = {kFieldStatus, 0x81};
    Append(out, status);
    return out;
  }

  if (delivery.report == ReportKind::kReadReport) {
    out = {kFieldMessageType, 0x88, kFieldVersion, 0x92};
    const std::vector<uint8_t> id = CopiedField(pdu, kFieldMessageId);
    if (id.size() > 2) Append(out, id);
    AppendFromField(out, sender);
    std::vector<uint8_t> tail = DateField(pdu, true);
    std::vector<uint8_t> read_status = CopiedField(pdu, kFieldReadStatus);
    if (read_status.empty()) read_status = {kFieldReadStatus, 0x80};
    Append(tail, read_status);
    const size_t used = out.size() + tail.size();
    Append(out,
           RecipientFields(delivery, used < kStoredHeaderMax ? kStoredHeaderMax - used : 0, false));
    Append(out, tail);
    return out;
  }

  out = {kFieldMessageType, 0x80, kFieldTransactionId};
  AppendWspText(out, StringPrintf("%08X", delivery.message_number));
  out.insert(out.end(), {kFieldVersion, 0x90, kFieldMessageId});
  AppendWspText(out, VaspStorePathId(delivery));
  Append(out, DateField(pdu, false));
  AppendFromField(out, sender);

  std::vector<uint8_t> tail;
  const std::vector<uint8_t> subject = CopiedField(pdu, kFieldSubject);
  if (subject.size() > 2) Append(tail, subject);
  for (uint8_t field :
       {kFieldMessageClass, kFieldPriority, kFieldDeliveryReport, kFieldReadReport, kFieldStatus}) {
    Append(tail, CopiedField(pdu, field));
  }
  std::vector<uint8_t> content_type = CopiedField(pdu, kMmsContentTypeField);
  if (content_type.empty()) content_type = {kMmsContentTypeField, 0xA3};
  Append(tail, content_type);
  if (out.size() + tail.size() > kStoredHeaderMax) return {};  // no room for the fields
  const size_t used = out.size() + tail.size();
  Append(out, RecipientFields(delivery, kStoredHeaderMax - used, true));
  Append(out, tail);
  return out;
}

std::vector<std::string> VaspQueueRecipients(const MmsDelivery& delivery) {
  std::vector<std::string> out;
  if (!delivery.recipients) return out;
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only) continue;
    const std::string_view address = parts.address.substr(0, kVaspRecipientMax);
    if (FindTextNoCase(address, "/TYPE=VASP") != std::string_view::npos) {
      out.emplace_back(address);
    }
  }
  return out;
}

std::string BuildVaspQueueIni(const MmsDelivery& delivery,
                              const std::vector<std::string>& recipients) {
  std::string message_id;
  if (delivery.report == ReportKind::kReadReport) {
    const std::vector<uint8_t> id = CopiedField(delivery.pdu, kFieldMessageId);
    if (id.size() > 2) message_id = FieldText(id, kVaspMessageIdMax);
  } else if (delivery.report == ReportKind::kDeliveryReport) {
    message_id.assign(delivery.message_id);
  }
  if (message_id.empty()) message_id = VaspStorePathId(delivery);

  SpoolText text;
  text.Section("Routing").Key("MessageID", message_id);
  const std::string sender = VaspSenderText(delivery);
  if (!sender.empty()) text.Key("SenderAddress", sender);
  // Whose message it is: a refusal is reported to the VASP, whatever
  // sender address it named.
  if (delivery.report == ReportKind::kNone && IsVASPAccount(delivery.account)) {
    text.Key("SubmitUser", delivery.account);
  }
  text.Section("Recipients");
  for (size_t i = 0; i < recipients.size(); ++i) {
    text.Key(StringPrintf("Recip%zu", i + 1), recipients[i]);
  }
  return text.str();
}

bool WriteVaspQueueEntry(const MmsDelivery& delivery, const std::vector<std::string>& recipients) {
  const std::string directory = GetVASPQueueDir();
  const std::string base = directory + StringPrintf("%08X", delivery.message_number);
  std::vector<uint8_t> mms = BuildVaspQueueHeader(delivery);
  if (mms.empty()) return false;
  if (delivery.report == ReportKind::kNone) {
    const size_t body = FindMmsBodyOffset(delivery.pdu);
    if (body != std::string::npos)
      mms.insert(mms.end(), delivery.pdu.begin() + body, delivery.pdu.end());
  }
  // The worker claims the .MMS: its companion is complete before it shows.
  if (!PublishQueueFile(directory, base + ".INI", BuildVaspQueueIni(delivery, recipients))) {
    return false;
  }
  if (!PublishQueueFile(directory, base + ".MMS",
                        std::string_view(reinterpret_cast<const char*>(mms.data()), mms.size()))) {
    const int error = errno;
    platform::DeleteFileShared(base + ".INI");
    errno = error;
    return false;
  }
  return true;
}

void HandOffToVaspQueue(MmsDelivery& delivery) {
  const std::vector<std::string> recipients = VaspQueueRecipients(delivery);
  if (recipients.empty()) return;
  if (!WriteVaspQueueEntry(delivery, recipients)) {
    // Nothing is queued, logged or charged; the delivery fails, so the
    // submitter is not told that the message went.
    WriteDebugLogRelay(kVaspLogName,
                       StringPrintf("Unable to write the queue entry %08X in %s: %s",
                                    delivery.message_number, GetVASPQueueDir().c_str(),
                                    std::strerror(errno)));
    delivery.store_failed = true;
    return;
  }
  const bool delivery_report = delivery.report == ReportKind::kDeliveryReport;
  const std::string file_field = StringPrintf("%08X.mms", delivery.message_number);
  for (const std::string& address : recipients) {
    const size_t type = FindTextNoCase(address, kTypeSuffix);
    std::string recipient = address.substr(0, type);
    NormalizePhoneNumber(delivery.account, recipient);
    const std::string path_field = address.substr(type + kTypeSuffix.size());
    WriteDeliveryLog(delivery, delivery_report ? "MMSIN-DeliveryReport" : "MMSIN", recipient,
                     path_field, file_field);
    VaspHandOffCharge(delivery, recipient, path_field);
  }
}

void VaspHandOffCharge(const MmsDelivery& delivery, std::string_view recipient,
                       std::string_view path_field) {
  const std::string_view account = delivery.account;
  if (account.empty() || StartsWithNoCase(account, "internalsys-")) return;
  const bool delivery_report = delivery.report == ReportKind::kDeliveryReport;
  const std::string_view accounting = delivery_report ? "MMSDeliveryReport" : "MMSSend";
  if (StartsWithNoCase(account, "SMS:")) {
    // Charged as any delivery of such an account, also when it came by mail.
    MmsDelivery copy = delivery;
    copy.from_email = false;
    ChargeDelivery(copy, recipient, path_field, nullptr, accounting);
    return;
  }
  std::string message;
  CheckMMSQuota(account, 1, false, message);
  const size_t routes = FindTextNoCase(path_field, "VASP:");
  MMSAccountingEvent(
      accounting, account, recipient, path_field, static_cast<uint32_t>(delivery.pdu.size()),
      routes == std::string_view::npos ? std::string_view() : path_field.substr(routes + 5),
      IsVASPAccount(account) ? delivery.sender : std::string_view());
}

DeliveryClassHandlers MakeDeliveryClassHandlers() {
  DeliveryClassHandlers h;
  h.sms = DeliverToSmsRecipients;
  h.wap_push = DeliverToWapPushRecipients;
  h.delivery_report = DeliverDeliveryReport;
  h.read_report = DeliverReadReport;
  h.route_queue = HandOffToVaspQueue;
  h.email = HandOffToEmail;
  return h;
}

}  // namespace gw
