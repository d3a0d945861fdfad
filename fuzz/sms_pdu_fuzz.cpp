// Feeds outside bytes to the modem PDU decoder, as the hexadecimal text a
// modem sends or as raw octets written out in hex, with every decoding
// option; as a storage listing and a reply with indications; as the fields
// of a text-mode status report; read as a queued
// message, to the SMS-SUBMIT encoder; and as a modem's answer to AT+CSCS?
// and a text-mode body in each character set.
//
// The first byte chooses: bit 0 the input is raw octets (hex-encoded before
// decoding), bit 1 the alphanumeric address length bug, bit 2 no check for
// a missing service-centre part, bits 3-7 the encoder's flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "links/modem_link.h"
#include "links/modem_receive.h"
#include "links/sms_pdu.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

bool IsUpperHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text.size() % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string text;
  if (mode & 1) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
      text.push_back(kDigits[c >> 4]);
      text.push_back(kDigits[c & 0x0F]);
    }
  } else {
    text.assign(bytes);
  }
  gw::PduDecodeOptions options;
  options.alpha_sender_address_bug = mode & 2;
  options.disable_invalid_status_report_check = mode & 4;
  size_t log_lines = 0;
  const gw::ReceivedPdu m =
      gw::DecodeReceivedPdu(text, options, [&](std::string_view) { ++log_lines; });
  Check(log_lines > 0);
  switch (m.kind) {
    case gw::ReceivedPduKind::kDeliver:
      Check(IsUpperHex(m.udh_hex));
      Check(!m.binary || IsUpperHex(m.data));
      Check(m.binary || m.udh_hex.empty());
      Check(m.data.size() <= 4 * 256);
      break;
    case gw::ReceivedPduKind::kStatusReport: {
      Check(gw::StatusReportText(m).size() <= gw::kReportTextMax);
      Check(!gw::ModemReceiptText(m, m.sender).empty());
      Check(gw::StatusReportTimestampKey(m).size() == 14);
      Check(m.flags != 0);
      break;
    }
    case gw::ReceivedPduKind::kOtherType:
    case gw::ReceivedPduKind::kUnknown:
      Check(m.data.empty() && m.udh_hex.empty() && m.flags == 0);
      break;
  }

  // A whole line of hex digits is never taken for one cut short: not without
  // a length, nor under the length of a TPDU without service-centre part.
  if (mode & 1) {
    Check(!gw::IsPduLineCutShort(text, -1));
    Check(text.size() >= 2 * 1024 + 1 ||
          !gw::IsPduLineCutShort(text, static_cast<int>(text.size() / 2)));
  }

  // The bytes as a modem's storage listing, in either mode, and as a reply
  // that holds indications: what each entry keeps stays within its bounds.
  for (bool text_mode : {false, true}) {
    for (const gw::ModemListingEntry& e : gw::ParseModemListing(bytes, text_mode)) {
      Check(e.body.size() <= (text_mode ? gw::kListingBodyMax : 2 * gw::kMaxReceivedPduOctets + 1));
      Check(e.sender.size() <= gw::kListingSenderMax);
      Check(e.length >= -1 && (text_mode ? e.length == -1 : e.length <= 99999));
      if (!text_mode) gw::IsPduLineCutShort(e.body, e.length);
    }
  }
  for (const gw::ModemIndication& i : gw::ParseIndications(bytes)) {
    Check(i.sender.size() <= gw::kIndicationSenderMax);
    Check(i.body.size() <=
          (i.text_mode ? gw::kIndicationBodyMax : 2 * gw::kMaxReceivedPduOctets + 1));
    Check(i.length >= -1 && i.length <= 99999);
  }

  // The bytes as the fields of a status report that a modem in text mode
  // gives on one line.
  gw::ReceivedPdu report;
  report.sender = "kept";
  if (gw::ParseTextModeStatusReport(bytes, report)) {
    Check(report.kind == gw::ReceivedPduKind::kStatusReport);
    Check(report.sender.size() <= gw::kMaxTextReportAddress + 1);
    Check(report.smsc.empty() && report.flags != 0);
    Check(gw::StatusReportText(report).size() <= gw::kReportTextMax);
    Check(!gw::ModemReceiptText(report, report.sender).empty());
    Check(gw::StatusReportTimestampKey(report).size() == 14);
  } else {
    Check(report.sender == "kept" && report.kind == gw::ReceivedPduKind::kUnknown);
  }

  // The same bytes as a queued message: recipient, SMSC and user data.
  const size_t third = bytes.size() / 3;
  gw::SubmitPduRequest request;
  request.recipient = bytes.substr(0, third % 24);
  request.smsc = bytes.substr(third, third % 24);
  request.user_data = bytes.substr(2 * third);
  request.dcs = static_cast<uint8_t>(mode & 0xF4);
  request.pid = mode;
  request.udh_present = mode & 8;
  request.text = !(mode & 16);
  request.flags = (mode >> 5) & 0x03;
  request.validity = (mode & 128) ? std::string_view("13H") : request.smsc;
  request.exclude_smsc = mode & 64;
  gw::SubmitPdu pdu;
  std::string error;
  if (gw::BuildSubmitPDU(request, pdu, error)) {
    Check(error.empty());
    Check(IsUpperHex(pdu.hex));
    Check(pdu.hex.size() <= gw::kSubmitPduMaxChars);
    Check(pdu.tpdu_length * 2 <= pdu.hex.size());
    Check(pdu.reference != 0);
    // Read back as received octets it is a submit, not a message.
    Check(gw::DecodeReceivedPdu(pdu.hex).kind != gw::ReceivedPduKind::kDeliver ||
          request.exclude_smsc);
  } else {
    Check(!error.empty());
  }

  // A text-mode body never holds the Ctrl-Z that ends it or the ESC that
  // cancels it, whatever the text and the modem's character set.
  const std::string answered = gw::ParseCscsCharset(bytes);
  Check(answered.size() <= 20);
  for (std::string_view charset :
       {std::string_view(answered), std::string_view("GSM"), std::string_view("HEX"),
        std::string_view("UCS2"), std::string_view("UTF-8"), std::string_view("8859-1")}) {
    const std::string body = gw::TextModeBody(bytes, charset);
    Check(body.find('\x1A') == std::string::npos && body.find('\x1B') == std::string::npos);
  }
  return 0;
}
