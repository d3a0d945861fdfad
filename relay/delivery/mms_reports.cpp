#include "relay/delivery/mms_reports.h"

#include <cstdio>

#include "core/alerts.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/profile.h"
#include "relay/core/message_status.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_routing.h"
#include "relay/delivery/vasp_handoff.h"

namespace gw {
namespace {

constexpr uint8_t kFieldContentType = 0x84;
constexpr uint8_t kFieldDate = 0x85;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldMessageId = 0x8B;
constexpr uint8_t kFieldMessageType = 0x8C;
constexpr uint8_t kFieldVersion = 0x8D;
constexpr uint8_t kFieldStatus = 0x95;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint8_t kFieldTo = 0x97;
constexpr uint8_t kFieldReadStatus = 0x9B;

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The report's Date when its encoding is longer than 2 bytes, else now.
void AppendDate(std::vector<uint8_t>& out, std::span<const uint8_t> pdu) {
  const std::vector<uint8_t> date = MmsHeaderField(pdu, kFieldDate, kStoredHeaderMax);
  if (date.size() > 2) {
    Append(out, date);
  } else {
    AppendMmsDateNow(out);
  }
}

PushChannelOptions ReportChannelOptions(std::span<const uint8_t> pdu) {
  PushChannelOptions options;
  options.ppg_data = OctetsHex(pdu);
  options.write_notify_entries = false;
  options.log_type = "MMSIN-DeliveryReport";
  options.accounting_type = "MMSDeliveryReport";
  return options;
}

void PushReport(const MmsDelivery& delivery, const ReportRecipient& recipient,
                std::span<const uint8_t> pdu) {
  const uint8_t transaction = NextConcatReference();
  // The report itself is the news: no stored message waits for this phone,
  // and the store path names the reported message, of which the phone is
  // not a recipient.
  PushChannelOptions options = ReportChannelOptions(pdu);
  options.announces_stored_message = false;
  SendPushThroughChannel(delivery, recipient.normalised, recipient.address, transaction,
                         BuildMmsPushText(transaction, pdu), options);
}

}  // namespace

std::string PlmnText(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.find('@') == std::string::npos &&
      out.find(kTypeSuffix) == std::string::npos) {
    out += "/TYPE=PLMN";
  }
  return out;
}

std::vector<ReportRecipient> ReportRecipients(const MmsDelivery& delivery) {
  std::vector<ReportRecipient> out;
  if (!delivery.recipients) return out;
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only || FindTextNoCase(parts.address, "/TYPE=PLMN") == std::string::npos) {
      continue;
    }
    ReportRecipient r;
    r.address.assign(CutAtTypeNoCase(parts.address));
    r.normalised = r.address;
    NormalizePhoneNumber(delivery.account, r.normalised);
    r.version = RecipientMmsVersion(r.normalised);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<uint8_t> BuildDeliveryIndForPhone(const MmsDelivery& delivery, uint8_t version) {
  std::vector<uint8_t> out{kFieldMessageType, 0x86, kFieldVersion, version, kFieldMessageId};
  AppendWspText(out, delivery.message_id.empty() ? VaspStorePathId(delivery)
                                                 : std::string(delivery.message_id));
  out.push_back(kFieldTo);
  AppendWspText(out, PlmnText(delivery.sender));
  AppendMmsDateNow(out);
  Append(out, MmsHeaderField(delivery.pdu, kFieldStatus, kStoredHeaderMax));
  return out;
}

ReadReportTexts MakeReadReportTexts(const MmsDelivery& delivery, std::string_view normalised,
                                    bool local) {
  ReadReportTexts t;
  std::string to(normalised);
  if (local) {
    to = ConvertToLocalNumber(to);
    WriteDebugLogRelay("DeliverMMSMessage", "Converted recipient to local number");
  }
  t.to = PlmnText(to);
  if (!delivery.sender.empty()) {
    t.from = PlmnText(delivery.sender);
  } else {
    t.from =
        PlmnText(local ? ConvertToLocalNumber(delivery.account) : std::string(delivery.account));
  }
  return t;
}

std::vector<uint8_t> BuildReadOrigIndForPhone(const MmsDelivery& delivery, uint8_t version,
                                              const ReadReportTexts& texts) {
  std::vector<uint8_t> out{kFieldMessageType, 0x88, kFieldVersion, version};
  const std::vector<uint8_t> id = MmsHeaderField(delivery.pdu, kFieldMessageId, kStoredHeaderMax);
  if (id.size() > 2) Append(out, id);
  out.push_back(kFieldTo);
  AppendWspText(out, texts.to);
  AppendFromField(out, texts.from);
  AppendDate(out, delivery.pdu);
  std::vector<uint8_t> status = MmsHeaderField(delivery.pdu, kFieldReadStatus, kStoredHeaderMax);
  if (status.empty()) status = {kFieldReadStatus, 0x80};
  Append(out, status);
  return out;
}

std::string ReportedMessageSubject(std::span<const uint8_t> report_pdu) {
  const std::vector<uint8_t> id = MmsHeaderField(report_pdu, kFieldMessageId, kStoredHeaderMax);
  std::string name;
  for (size_t i = 1; i < id.size() && id[i] != 0 && id[i] != '@'; ++i) {
    name += static_cast<char>(id[i]);
  }
  if (name.empty()) return {};
  const std::optional<std::string> status = MessageStatusPath(name);
  if (!status) return {};
  return platform::GetProfileString(*status, "Message", "Subject", "")
      .substr(0, kReportedSubjectMax);
}

std::vector<uint8_t> BuildReadReportMessage(const MmsDelivery& delivery, uint8_t version,
                                            std::string_view store_path,
                                            const ReadReportTexts& texts,
                                            std::string_view reported_subject) {
  std::vector<uint8_t> out{kFieldMessageType, 0x84, kFieldVersion, version, kFieldMessageId};
  AppendWspText(out, StoreMessageId(store_path));
  AppendDate(out, delivery.pdu);
  AppendFromField(out, texts.from);
  out.push_back(kFieldTo);
  AppendWspText(out, texts.to);
  out.push_back(kFieldSubject);
  AppendWspText(out, std::string(kReadReportSubjectPrefix) + std::string(reported_subject));
  out.insert(out.end(), {kFieldMessageClass, 0x83, kFieldContentType, 0xA3});

  const platform::LocalTime now = platform::LocalNow();
  std::string text(kReadReportBodyText);
  text += reported_subject;
  text += "\r\n" + FormatLocalDate(now) + " @ " + FormatLocalTime(now);
  out.push_back(0x01);  // one entry
  EncodeUintvar(1, out);
  EncodeUintvar(static_cast<uint32_t>(text.size()), out);
  out.push_back(0x83);  // text/plain
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::optional<std::string> StoreReadReportMessage(const MmsDelivery& delivery,
                                                  const ReportRecipient& recipient,
                                                  const ReadReportTexts& texts,
                                                  uint32_t* message_number) {
  const StoreMessageName name = NextStoreMessageName();
  const uint32_t number = name.number;
  const std::string& store_path = name.path;
  const std::string data_dir = GetRelayDataDirectory();
  const std::string path = data_dir + store_path + ".MMS";

  const std::string subject = ReportedMessageSubject(delivery.pdu);
  const std::vector<uint8_t> message =
      BuildReadReportMessage(delivery, recipient.version, store_path, texts, subject);
  if (!WriteStoredMms(path, message, {})) {
    std::fprintf(stderr, "Error creating file %s\r\n", path.c_str());
    return std::nullopt;
  }
  WriteMessageInfo(store_path, delivery.sender.empty() ? delivery.account : delivery.sender,
                   std::string(kReadReportSubjectPrefix) + subject, delivery.message_id, false);
  SetRecipientPending(store_path, recipient.address, recipient.version);
  if (message_number) *message_number = number;
  return store_path;
}

void DeliverDeliveryReport(MmsDelivery& delivery) {
  for (const ReportRecipient& r : ReportRecipients(delivery)) {
    PushReport(delivery, r, BuildDeliveryIndForPhone(delivery, r.version));
  }
}

void DeliverReadReport(MmsDelivery& delivery) {
  const std::vector<ReportRecipient> recipients = ReportRecipients(delivery);
  const bool local = LocalNumberConversionApplies(delivery);
  for (const ReportRecipient& r : recipients) {
    const ReadReportTexts texts = MakeReadReportTexts(delivery, r.normalised, local);
    if (r.version > 0x90) {
      PushReport(delivery, r, BuildReadOrigIndForPhone(delivery, r.version, texts));
      continue;
    }
    uint32_t number = 0;
    const std::optional<std::string> store_path =
        StoreReadReportMessage(delivery, r, texts, &number);
    if (!store_path) continue;
    // The notification of the new message, pushed like any other.
    MmsDelivery stored = delivery;
    stored.store_path = *store_path;
    stored.message_number = number;
    const std::string url = BuildContentLocationUrl(delivery.host_name, *store_path, r.address);
    NotificationFields fields;
    fields.message_number = number;
    fields.version = r.version;
    fields.from = texts.from;
    fields.pdu = delivery.pdu;
    fields.message_class = 0x83;
    fields.size = kReadReportNotifiedSize;
    fields.content_location = url;
    const std::vector<uint8_t> notification = BuildMmsNotificationInd(fields);
    const uint8_t transaction = NextConcatReference();
    PushChannelOptions options = ReportChannelOptions(notification);
    SendPushThroughChannel(stored, r.normalised, r.address, transaction,
                           BuildMmsPushText(transaction, notification), options);
  }
}

}  // namespace gw
