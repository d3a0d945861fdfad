// Mail sent on as SMS: one text made of the sender's name, the subject and
// the mail's plain-text parts, coded in the GSM alphabet or UCS-2, cut into
// at most SMSPerEMail messages, and queued in the gateway's queue directory
// as one queue file per message and recipient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct InboundMail;
struct MailPart;

inline constexpr size_t kMailSmsTextMax = 4095;
inline constexpr size_t kMailSmsUcs2UnitsMax = 8192;
inline constexpr size_t kSingleGsmSeptets = 160;
inline constexpr size_t kSegmentGsmSeptets = 153;
inline constexpr size_t kSingleUcs2Units = 70;
inline constexpr size_t kSegmentUcs2Units = 63;

// The text of the mail: "<name> /<subject> /<body>" (or the body alone with
// text_only), control bytes turned into one blank each with the run of
// blanks and control bytes after them dropped, at most kMailSmsTextMax bytes.
// header_text: the MMS header file's text (its first From: and Subject:
// lines); parts: the decoded parts (text/plain ones are read).
std::string BuildMailSmsText(std::string_view header_text, const std::vector<MailPart>& parts,
                             bool text_only);

// The messages one text becomes.
struct MailSmsMessages {
  bool ucs2 = false;
  bool segmented = false;          // each message carries a concatenation header
  std::vector<std::string> data;   // the Data= values, in order
  std::vector<std::string> texts;  // the same as UTF-8 text (for logs)
  size_t length = 0;               // septets (GSM) or units (UCS-2) sent in all
};
// Codes and cuts the text (sms_per_email 0 counts as 1).
MailSmsMessages CutMailSmsText(std::string_view text, unsigned sms_per_email, bool send_long_as_is);
// The concatenation header of one segment.
std::string SegmentHeader(uint8_t reference, size_t count, size_t number);

// Queues the mail's text for every number of mail.sms; the number of queue
// files written. refused (when given) gets the entries of mail.sms for
// which nothing was queued: nothing left to pay with, or no queue file
// could be written; the sender is to be told of them.
size_t SendMailAsSms(const InboundMail& mail, std::string_view header_text,
                     const std::vector<MailPart>& parts,
                     std::vector<std::string>* refused = nullptr);

}  // namespace gw
