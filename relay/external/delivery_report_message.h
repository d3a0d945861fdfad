// Delivery report messages for originators whose message an outbound route
// refused, and the probe of a queued PDU's message type.
//
// A report is an RFC 822 message carrying MM4_delivery_report.REQ headers and
// a readable notice. It goes to PLENKOOUT (sent by the SMTP sender) when the
// originator is a mail address, sent with the null return path "<>" so that
// no mail host answers a report with another; else to PLENKOIN, where the
// inbound mail conversion turns it into an MMS delivery report for a phone,
// or for a VASP account one that the account's outbound route sends on (an
// MM7 DeliveryReportReq). Each file is written whole and published under a
// fresh "XXXXXXXX.RFC" name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace gw {

// Longest relay domain and system user name read from the settings.
inline constexpr size_t kReportDomainMax = 149;
inline constexpr size_t kReportSystemUserMax = 499;
// X-Mms-Message-Type when the PDU has none (m-send-req).
inline constexpr uint8_t kDefaultMmsMessageType = 0x80;

// Writes the report for report_recipient (the refused message's sender: a
// mail address, a phone number, or "VASP:" and the account of a VASP's
// message without a sender address) about refused_recipient (passed with
// "/TYPE=PLMN"). message_id: the relay's id of the message; status, e.g.
// "Rejected"; status_text: the peer's reason; report_asked: whether the
// message asked for a delivery report. Empty message id or status text
// leave their lines out. A VASP account is told only what it asked for, and
// only through the outbound route that takes its reports
// (RouteReportRecipient), which the report then names; otherwise nothing is
// written and the debug log says why. submitter: the VASP account whose
// message was refused, when the queue file records it: the report is then
// the VASP's, whatever its sender address (report_recipient), as above. The path of the new file,
// or nullopt when none was written. Control characters in the fields become blanks, so no field can
// add a header line of its own.
std::optional<std::string> WriteDeliveryReportMessage(
    std::string_view report_recipient, std::string_view refused_recipient,
    std::string_view message_id, std::string_view subject, std::string_view status,
    std::string_view status_text, bool report_asked, std::string_view submitter = {});

// The text of such a report (without the directory choice), for tests and
// for the writer above.
std::string FormatDeliveryReportMessage(std::string_view report_recipient,
                                        std::string_view refused_recipient,
                                        std::string_view message_id, std::string_view subject,
                                        std::string_view status, std::string_view status_text);

// The value byte of the PDU's X-Mms-Message-Type field (0x8C), or 0x80 when
// the header block has none.
uint8_t GetMMSMessageType(std::span<const uint8_t> pdu);

}  // namespace gw
