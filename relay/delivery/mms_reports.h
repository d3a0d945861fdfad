// Delivery and read reports for phones of this relay. A report travels back
// to the sender of an earlier message; its recipients are the phone entries
// ("/TYPE=PLMN") of the call. Each is pushed through the notification channel
// of the message store (OUTPPGQ, IPNOTIFY or the SMS queue):
//   delivery report   an m-delivery-ind pushed as it is
//   read report       an m-read-orig-ind pushed to phones of MMS 1.1 and
//                     later; a version 1.0 phone gets a new stored message
//                     ("Read: " and the reported message's subject) and an
//                     ordinary notification of it
// Reports are never stored for the route queue here (vasp_handoff.h queues
// them for routes) nor sent by mail, SMS or WAP push.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/delivery/deliver_message.h"

namespace gw {

// The body text of a read-report message starts with this.
inline constexpr std::string_view kReadReportBodyText = "Message read:  ";
inline constexpr std::string_view kReadReportSubjectPrefix = "Read: ";
// A read-report message is announced with this size.
inline constexpr uint32_t kReadReportNotifiedSize = 500;
// Longest reported subject read from the status file.
inline constexpr size_t kReportedSubjectMax = 1023;

// One phone a report goes to.
struct ReportRecipient {
  std::string address;     // the entry's address cut at "/TYPE="
  std::string normalised;  // normalised against the account; addresses the push
  uint8_t version = 0x90;  // its MMS version byte
};
// The entries that are not listed only and carry "/TYPE=PLMN" (any case).
std::vector<ReportRecipient> ReportRecipients(const MmsDelivery& delivery);

// A sender or recipient text with "/TYPE=PLMN" added when it is not empty and
// holds neither '@' nor "/TYPE=".
std::string PlmnText(std::string_view text);

// The m-delivery-ind pushed to the sender of the reported message.
std::vector<uint8_t> BuildDeliveryIndForPhone(const MmsDelivery& delivery, uint8_t version);

// The From and To texts of a read report: the sender (else the account) and
// the recipient, both in local form when local is set, with "/TYPE=PLMN".
struct ReadReportTexts {
  std::string from;
  std::string to;
};
ReadReportTexts MakeReadReportTexts(const MmsDelivery& delivery, std::string_view normalised,
                                    bool local);

// The m-read-orig-ind pushed to a phone of version 1.1 or later.
std::vector<uint8_t> BuildReadOrigIndForPhone(const MmsDelivery& delivery, uint8_t version,
                                              const ReadReportTexts& texts);

// The subject of the reported message: the submitted report's Message-ID up
// to '@' names a stored message whose status file gives [Message] Subject;
// "" when there is none.
std::string ReportedMessageSubject(std::span<const uint8_t> report_pdu);

// The stored read-report message (header block and its one text part) for a
// version 1.0 phone. store_path: "YYYYMMDD/HH/XXXXXXXX".
std::vector<uint8_t> BuildReadReportMessage(const MmsDelivery& delivery, uint8_t version,
                                            std::string_view store_path,
                                            const ReadReportTexts& texts,
                                            std::string_view reported_subject);

// Writes the read-report message for one version 1.0 phone under a new
// message number with its status entries; its store path, or nullopt when
// the file could not be made ("Error creating file %s" on the error stream).
std::optional<std::string> StoreReadReportMessage(const MmsDelivery& delivery,
                                                  const ReportRecipient& recipient,
                                                  const ReadReportTexts& texts,
                                                  uint32_t* message_number = nullptr);

// The steps of DeliverMMSMessage.
void DeliverDeliveryReport(MmsDelivery& delivery);
void DeliverReadReport(MmsDelivery& delivery);

}  // namespace gw
