// SMS PDUs of GSM modems in PDU mode: the SMS-SUBMIT that the modem link
// writes after AT+CMGS, and the decoding of what a modem hands back
// (SMS-DELIVER messages and SMS-STATUS-REPORT receipts, from its storage
// listing or from +CMT:/+CDS: indications).
//
// PDUs travel as hexadecimal text: the service-centre part (one length octet,
// then type and digits) followed by the TPDU. Addresses are semi-octets, two
// digits an octet, low half first, a final odd digit padded with F.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gw {

// Longest SMS-SUBMIT PDU text the modem link accepts (characters).
inline constexpr size_t kSubmitPduMaxChars = 499;
// Most octets of user data in one SMS (160 septets of the GSM alphabet).
inline constexpr size_t kMaxUserDataOctets = 140;
inline constexpr size_t kMaxUserDataSeptets = 160;
// Most digits of an address (recipient or service centre) in a PDU.
inline constexpr size_t kMaxAddressDigits = 20;
// Decoding reads at most this many octets of a received PDU.
inline constexpr size_t kMaxReceivedPduOctets = 1024;
// Longest human-readable status report text, and the part of the service
// centre's address that it quotes.
inline constexpr size_t kReportTextMax = 160;
inline constexpr size_t kReportSmscMax = 50;

// ---------------------------------------------------------------------------
// Sending

// An address field as hexadecimal text: the digit count, the type (91 after a
// leading '+', else 81; none for an empty number), and the digits in swapped
// pairs, a last odd digit written as F and the digit. "+4412345" gives
// "0791442143F5"; "" gives "00". The number is taken as it stands.
std::string EncodeSemiOctetAddress(std::string_view number);

// The next TP message reference of this process: 1, 2, ..., 255, 1, ...
// (0 is never used). Shared by every modem thread.
uint8_t NextSubmitReference();

// The relative validity octet (TP-VP) for a validity text such as "2D",
// "13H" or "30M"; -1 when the text gives no period (unparsable, or 0). The
// period is rounded up to the next value the octet can give: 5-minute steps
// up to 12 hours, half hours up to 24 hours, days up to 30 days, weeks up to
// 63 weeks (longer periods give 63 weeks).
int RelativeValidityPeriod(std::string_view validity);

// One message as the modem link hands it over.
struct SubmitPduRequest {
  std::string_view recipient = {};  // an optional '+' and digits
  std::string_view smsc = {};       // the link's SMSC number; empty: the modem's own
  uint8_t pid = 0;
  uint8_t dcs = 0;
  // Text message: the UTF-8 text. Binary message: hexadecimal text, the UDH
  // (length octet first) when present, followed by the data.
  std::string_view user_data = {};
  bool udh_present = false;
  uint32_t flags = 0;  // MessageFlag bits: reply path, receipt requested
  bool text = true;    // false for a binary message
  std::string_view validity = {};
  bool exclude_smsc = false;  // leave the service-centre part out altogether
};

struct SubmitPdu {
  std::string hex;         // the whole PDU, upper-case hexadecimal
  size_t tpdu_length = 0;  // octets after the service-centre part (for AT+CMGS)
  uint8_t reference = 0;   // the TP message reference it carries
};

// Builds the SMS-SUBMIT for one message (one part: longer messages are cut by
// the caller). Each call takes the next message reference. A text message
// goes out as packed septets under a GSM-alphabet dcs, as UTF-16 units under
// a UCS-2 dcs, and as its bytes under any other. False, with a reason in
// error, when the message cannot go out as one PDU: an address that is not an
// optional '+' and one to kMaxAddressDigits digits (the recipient of an
// alphanumeric destination cleans to nothing; only the SMSC may be empty),
// binary data that is not hexadecimal octets or whose UDH is longer than the
// data, or user data above kMaxUserDataOctets octets (kMaxUserDataSeptets
// septets of text).
bool BuildSubmitPDU(const SubmitPduRequest& request, SubmitPdu& out, std::string& error);

// The body of a text-mode AT+CMGS: the UTF-8 text taken into the GSM default
// alphabet (characters it lacks transliterated, or '-'), then written in the
// modem's TE character set as AT+CSCS names it (without regard to case):
//   "GSM"    each septet as one byte; an escape pair and the septet 0x1A,
//            which the modem would take as the end or the cancel of the
//            body, as '-';
//   "HEX"    each septet as two hexadecimal digits (escape pairs included);
//   "UCS2"   each character as four hexadecimal digits;
//   "UTF-8"  the characters in UTF-8;
//   "8859-1" the characters in Latin-1 ('-' for those it lacks);
//   any other name, or none ("IRA" and unknown sets): the characters in
//            7-bit ASCII, '-' for those it lacks.
// No body holds a Ctrl-Z or an ESC, so none ends early or lets the rest of
// the text reach the modem as commands.
std::string TextModeBody(std::string_view text, std::string_view charset);

// ---------------------------------------------------------------------------
// Receiving

// True when the text, after one optional leading '+', is not empty and holds
// only decimal digits.
bool IsDigitString(std::string_view text);

enum class ReceivedPduKind {
  kDeliver,       // a received message
  kStatusReport,  // a delivery receipt for a message sent earlier
  kOtherType,     // a PDU of another type (message type 1 or 3): ignored
  kUnknown,       // not decodable: truncated, or a length that does not fit
};

// A service-centre time stamp as written in the PDU (swapped decimal digits);
// a PDU may carry digits above 9, which are read as they come.
struct PduTimestamp {
  int year = 0;  // two digits below 80 read as 20xx, else 19xx
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int zone_quarters = 0;  // quarter hours from UTC, negative west of it
};

struct ReceivedPdu {
  ReceivedPduKind kind = ReceivedPduKind::kUnknown;
  uint8_t message_type = 0;  // the low two bits of the TPDU's first octet
  std::string smsc;          // service-centre address, '+' for international
  // The originating address of a message, or the recipient named by a status
  // report (the receipt's sender). An alphanumeric address is its text. For an
  // unknown PDU: the address when it was read before the PDU gave out.
  std::string sender;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  std::string udh_hex;  // the UDH, length octet first (binary messages only)
  std::string data;     // UTF-8 text, or the user data as hexadecimal when binary
  uint32_t flags = 0;   // MessageFlag bits of a receipt: delivered or failed

  // Status reports only.
  uint8_t message_reference = 0;
  uint8_t status = 0;
  PduTimestamp submitted;  // TP-SCTS
  PduTimestamp reported;   // TP-DT
  std::array<uint8_t, 7> submitted_octets{};
};

struct PduDecodeOptions {
  // The modem reports the length of an alphanumeric address wrongly: the
  // length octet L stands for 2 * (L - 1) semi-octets.
  bool alpha_sender_address_bug = false;
  // Do not take a status report whose service-centre part looks misread as
  // one that comes without that part.
  bool disable_invalid_status_report_check = false;
};

// Receives each line that decoding writes to the debug log.
using PduLog = std::function<void(std::string_view line)>;

// Decodes a received PDU given as hexadecimal text. The text ends at its first
// character that is not a hexadecimal digit; at most kMaxReceivedPduOctets
// octets are read, and a single digit left at the end gives the high half of
// an octet. Every length in the PDU is checked against the octets present:
// a PDU that ends before a field it announces is kUnknown.
//
// A message with a UDH is binary (UDH and the rest of the user data as hex);
// one in the GSM alphabet without UDH is UTF-8 text; any other coding is
// binary hex. A status report gives its reference, status, both time stamps
// and the receipt flags: delivered for a completed transaction
// (IsCompletedReportStatus), en route for a temporary error while the
// centre still tries (IsTemporaryReportStatus), failed otherwise.
ReceivedPdu DecodeReceivedPdu(std::string_view pdu_text, const PduDecodeOptions& options = {},
                              const PduLog& log = {});

// The text of a status report's status, e.g. "(Delivered)".
std::string_view StatusReportStatusText(uint8_t status);

// The human-readable report: "Report: <recipient> SMSC: <smsc> Submitted:
// <time> Reported: <time> Status: <XX> <status text>", cut to kReportTextMax
// characters, the last then being ')'.
std::string StatusReportText(const ReceivedPdu& report);

// Whether a status report's status is a temporary error after which the
// service centre goes on trying to deliver (0x20 to 0x3F): the message is
// still on its way, not failed.
bool IsTemporaryReportStatus(uint8_t status);
// Whether a status report's status says the short message transaction was
// completed: received by the recipient (0x00), forwarded to it without a
// confirmation of delivery (0x01), or replaced by the service centre (0x02).
bool IsCompletedReportStatus(uint8_t status);

// The receipt text: "id:<message id, or unknown when empty> sub:001 dlvrd:..
// submit date:.. done date:.. stat:DELIVRD|ENROUTE|REJECTD err:<status>"
// (DELIVRD and dlvrd:001 for a completed transaction, ENROUTE for a
// temporary status).
std::string ModemReceiptText(const ReceivedPdu& report, std::string_view message_id);

// The receipt flags of a status report's status: a receipt, delivered for a
// completed transaction, en route for a temporary error, failed otherwise.
uint32_t ReportFlags(uint8_t status);

// Longest recipient address taken from a text-mode status report.
inline constexpr size_t kMaxTextReportAddress = 49;

// A status report as a modem in text mode gives it, all on one line: the
// fields "<fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>" of a +CDS: indication,
// or of a report's storage listing entry after its index and status. The
// time stamps are in double quotes as "yy/MM/dd,hh:mm:ss" with an optional
// zone "+zz" or "-zz" in quarter hours; a recipient of type 145 without its
// '+' gets one. Read into the report that DecodeReceivedPdu gives for the
// same report in PDU mode, without the service centre (text mode does not
// give it). False, the report untouched, when the text is no such report.
bool ParseTextModeStatusReport(std::string_view fields, ReceivedPdu& report);

// The time-stamp key of a report: each TP-SCTS octet's two swapped decimal
// digits read as a number, written as two upper-case hexadecimal digits.
std::string StatusReportTimestampKey(const ReceivedPdu& report);

}  // namespace gw
