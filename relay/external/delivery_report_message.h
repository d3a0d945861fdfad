// Delivery report messages for originators whose message an outbound route
// refused, and the probe of a queued PDU's message type.
//
// A report is an RFC 822 message carrying MM4_delivery_report.REQ headers and
// a readable notice. It goes to PLENKOOUT (sent by the SMTP sender) when the
// originator is a mail address, else to PLENKOIN (turned into an MMS
// delivery report for the phone by the inbound mail conversion). Each file is
// written whole and published under a fresh "XXXXXXXX.RFC" name.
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
// mail address or a phone number) about refused_recipient (passed with
// "/TYPE=PLMN"). message_id: the relay's id of the message; status, e.g.
// "Rejected"; status_text: the peer's reason. Empty message id or status text
// leave their lines out. The path of the new file, or nullopt when it could
// not be created. Control characters in the fields become blanks, so no field
// can add a header line of its own.
std::optional<std::string> WriteDeliveryReportMessage(std::string_view report_recipient,
                                                      std::string_view refused_recipient,
                                                      std::string_view message_id,
                                                      std::string_view subject,
                                                      std::string_view status,
                                                      std::string_view status_text);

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
