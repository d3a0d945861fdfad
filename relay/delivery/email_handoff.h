// E-mail recipients: the binary MMS becomes one RFC 822 MIME message in
// PLENKOOUT/XXXXXXXX.RFC (the message number), which the SMTP sender delivers
// to the addresses of its To, Cc and Bcc lines; its first line names the
// sender to be told of a refusal (MailReportToLine). Lines end with CR LF; the file
// is written whole and then published under its name.
//
// The mail: From (the sender at the relay's domain), the address lines, the
// MMS headers as X-Mms-* lines, Message-ID, Date, Subject (an encoded word
// for a subject with a charset), the read-receipt lines, and the message's
// content type as MIME. A multipart message keeps its parts in order, each
// with its type, file name and transfer encoding; a first part that is not
// plain text gets an empty text part before it; the SMIL part is left out
// unless EMailKeepSmil is on, and then its "cid:" references are turned into
// the file names of the parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/delivery/deliver_message.h"

namespace gw {

inline constexpr const char* kMailOutDirectory = "PLENKOOUT";
// Longest sender address kept for the receipt lines.
inline constexpr size_t kMailSenderMax = 249;
// Most Content-ID pairs kept for the SMIL rewrite.
inline constexpr size_t kMailCidPairsMax = 10000;

// Mail options read from the relay's settings.
struct MailOptions {
  bool remove_plus = false;  // RemovePlusFromEMail
  bool read_receipt = true;  // EnableReadReceipt
  bool convert_amr = false;  // ConvertEMailWAVAMR
  bool keep_smil = false;    // EMailKeepSmil
  bool no_charge = false;    // NoChargeMMSToEMail
};
MailOptions ReadMailOptions();

// The sender's mail address (From line and receipt lines).
std::string MailSenderAddress(const MmsDelivery& delivery, const MailOptions& options);

// The envelope line naming whom a refusal of the mail is told to by a
// delivery report (the SMTP sender reads it, the recipients never see it):
// "X-PLENKO-Report-To: " and the sender, else the account, CR LF, and for a
// VASP's message "X-PLENKO-Report-Submitter: " and the VASP account, CR LF;
// empty for a message of the relay's own (no sender, an "internalsys"
// account).
std::string MailReportToLine(const MmsDelivery& delivery);

// The To, Cc and Bcc lines, and the addresses they carry.
struct MailAddresses {
  std::string lines;
  std::vector<std::string> addresses;
};
MailAddresses BuildMailAddressLines(const MmsDelivery& delivery);

// The Subject header line (CR LF ended) of the PDU's subject, else of the
// "Multimedia Message" text: a text of a charset is read in that charset
// (16-bit ones by units) and turned into UTF-8, and written as
// EncodedMailHeader writes it.
std::string MailSubject(std::span<const uint8_t> pdu);

// The MIME form of a WSP Content-Type value (the field's bytes after 0x84).
// multipart is set for a multipart type ("application/vnd.wap.multipart.*").
std::string WspContentTypeToMime(std::span<const uint8_t> value, bool* multipart);

// The whole mail text.
std::string BuildMailMessage(const MmsDelivery& delivery, const MailOptions& options,
                             const std::string& from_address, const MailAddresses& addresses);

// Every "cid:<id>" followed by '>', '\'', '"' or '/' whose id is a kept pair
// becomes the pair's file name (ids compared without regard to case).
std::string ReplaceCidReferences(std::string_view smil,
                                 const std::vector<std::pair<std::string, std::string>>& pairs);

// The e-mail step of DeliverMMSMessage: writes the mail file and books each
// address. False when the mail file could not be made.
bool HandOffToEmail(MmsDelivery& delivery);

}  // namespace gw
