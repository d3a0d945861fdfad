#include "relay/external/mail_to_sms.h"

#include <algorithm>
#include <optional>

#include "core/gsm7.h"
#include "core/ini.h"
#include "core/quota.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/message_store.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/external/mail_in.h"
#include "relay/external/mail_parts.h"

namespace gw {
namespace {

constexpr size_t kCharsetMax = 99;
constexpr const char* kSubmitUserDefault = "internalsys-plenko";

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The value of the first header line of that name in the header text.
std::string FirstHeader(std::string_view header_text, std::string_view name) {
  size_t pos = 0;
  while (pos < header_text.size()) {
    size_t end = header_text.find('\n', pos);
    if (end == std::string_view::npos) end = header_text.size();
    std::string_view line = header_text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (StartsNoCase(line, name)) {
      std::string value(TrimTrailingWhitespace(SkipSpaces(line.substr(name.size()))));
      DecodeEncodedWords(value);
      return value;
    }
    pos = end + 1;
  }
  return {};
}

// Every byte below 0x20 becomes a blank, and the run of bytes below 0x21
// after it is dropped.
void FlattenControlBytes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) {
      out += ' ';
      while (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x21) ++i;
    } else {
      out += text[i];
    }
  }
  text = std::move(out);
}

// Cut points of count pieces of at most size items each; a piece does not
// end in the first half of a pair (split_after tells whether an item may
// end a piece).
template <typename T, typename F>
std::vector<std::pair<size_t, size_t>> Segments(const std::vector<T>& items, size_t size,
                                                size_t max_count, F may_end_after) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t start = 0;
  while (start < items.size() && out.size() < max_count) {
    size_t end = std::min(items.size(), start + size);
    if (end < items.size() && end - start > 1 && !may_end_after(items[end - 1])) --end;
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// The messages for a number are paid for before they are queued: by the
// gateway account (credit and quota, a message each), by the VASP account
// (its quota and credit, one a number) or, for mail from anyone else, from
// the recipient's quota. The session that took the mail checked these, but
// before the sender's earlier mails, still waiting to be turned into SMS,
// were charged: the charge is what decides. Refused (and nothing charged)
// when there is nothing left to pay with.
bool PayForMailSms(const InboundMail& mail, const std::string& number, uint32_t count) {
  std::string message;
  bool paid;
  if (mail.FromGatewayAccount()) {
    paid = CheckSMSAccountQuota(mail.auth_user, count, false, message);
    if (paid &&
        CheckAccountCredit(mail.auth_user, &message, static_cast<int32_t>(count), false) < 0) {
      GiveBackCharge(mail.auth_user, count);
      paid = false;
    }
  } else {
    paid = CheckMMSQuota(mail.FromVasp() ? mail.auth_user : number, 1, false, message);
  }
  if (!paid) {
    WriteDebugLogRelay("ThreadRouteSMTPIn", "SMS to " + number + " not sent: " + message);
    WriteRelayLog("SMTPIN", mail.source, mail.auth_user.empty() ? mail.sender : mail.auth_user,
                  number, "REJECTED", "REJECTED");
  }
  return paid;
}

}  // namespace

std::string BuildMailSmsText(std::string_view header_text, const std::vector<MailPart>& parts,
                             bool text_only) {
  std::string text;
  if (!text_only) {
    const std::string from = FirstHeader(header_text, "From:");
    const std::string address = ExtractEMailAddress(from);
    std::string name = ExtractDisplayName(from);
    if (name.empty() || name == address) name = address.substr(0, address.find('@'));
    text = name;
    const std::string subject = FirstHeader(header_text, "Subject:");
    if (!subject.empty()) text += " /" + subject;
    text += " /";
  }
  if (text.size() > kMailSmsTextMax) text.resize(kMailSmsTextMax);
  for (const MailPart& p : parts) {
    if (text.size() >= kMailSmsTextMax) break;
    if (!StartsNoCase(p.type, "text/plain")) continue;
    std::optional<platform::ShareFile> f = platform::ShareFile::OpenRead(p.path);
    if (!f) continue;
    std::string body(kMailSmsTextMax - text.size(), '\0');
    const ssize_t n = f->Read(body.data(), body.size());
    if (n <= 0) continue;
    body.resize(static_cast<size_t>(n));
    std::string charset = p.charset.substr(0, kCharsetMax);
    if (!charset.empty()) ConvertCharsetToUtf8(charset, body);
    text += body;
  }
  if (text.size() > kMailSmsTextMax) text.resize(kMailSmsTextMax);
  FlattenControlBytes(text);
  return text;
}

std::string SegmentHeader(uint8_t reference, size_t count, size_t number) {
  return StringPrintf("050003%02X%02X%02X", reference, static_cast<unsigned>(count & 0xFF),
                      static_cast<unsigned>(number & 0xFF));
}

MailSmsMessages CutMailSmsText(std::string_view text, unsigned sms_per_email,
                               bool send_long_as_is) {
  if (sms_per_email == 0) sms_per_email = 1;
  MailSmsMessages m;
  if (UTF8StringRequiresUnicodeEncoding(text)) {
    m.ucs2 = true;
    std::u16string units;
    Utf8ToUcs2(text, units, kMailSmsUcs2UnitsMax);
    const std::vector<char16_t> all(units.begin(), units.end());
    std::vector<std::pair<size_t, size_t>> pieces;
    if (sms_per_email == 1 || all.size() <= kSingleUcs2Units) {
      pieces =
          Segments(all, kSingleUcs2Units, 1, [](char16_t u) { return u < 0xD800 || u > 0xDBFF; });
    } else {
      m.segmented = true;
      pieces = Segments(all, kSegmentUcs2Units, sms_per_email,
                        [](char16_t u) { return u < 0xD800 || u > 0xDBFF; });
      if (pieces.size() < 2) m.segmented = false;
    }
    for (const auto& [start, end] : pieces) {
      std::string data;
      std::string utf8;
      for (size_t i = start; i < end; ++i) data += StringPrintf("%04X", all[i]);
      AppendUcs2AsUtf8(std::u16string_view(units).substr(start, end - start), utf8,
                       kMailSmsTextMax * 2);
      m.data.push_back(std::move(data));
      m.texts.push_back(std::move(utf8));
      m.length += end - start;
    }
    return m;
  }
  std::vector<uint8_t> septets(kMailSmsTextMax);
  const size_t limit = sms_per_email == 1 ? kSingleGsmSeptets : sms_per_email * kSegmentGsmSeptets;
  septets.resize(Utf8ToGsm(text, septets, std::min(limit, kMailSmsTextMax)));
  if (send_long_as_is || septets.size() <= kSingleGsmSeptets) {
    std::string utf8;
    GsmToUtf8(septets, utf8, kMailSmsTextMax * 2);
    m.data.push_back(utf8);
    m.texts.push_back(std::move(utf8));
    m.length = septets.size();
    return m;
  }
  m.segmented = true;
  // An escape septet stays with the character it introduces.
  for (const auto& [start, end] :
       Segments(septets, kSegmentGsmSeptets, sms_per_email, [](uint8_t s) { return s != 0x1B; })) {
    const std::span<const uint8_t> piece(septets.data() + start, end - start);
    m.data.push_back(PackSeptetsToHexRelay(piece, 6));
    std::string utf8;
    GsmToUtf8(piece, utf8, kMailSmsTextMax * 2);
    m.texts.push_back(std::move(utf8));
    m.length += piece.size();
  }
  return m;
}

size_t SendMailAsSms(const InboundMail& mail, std::string_view header_text,
                     const std::vector<MailPart>& parts, std::vector<std::string>* refused) {
  if (mail.sms.empty()) return 0;
  const RelaySettings& s = Relay().settings;
  const unsigned per_mail = static_cast<unsigned>(
      std::max(0L, std::atol(RelayIniString("PLENKO", "SMSPerEMail", "1", 20).c_str())));
  const std::string text = BuildMailSmsText(header_text, parts, s.email_sms_text_only);
  const MailSmsMessages messages = CutMailSmsText(text, per_mail, s.send_long_messages_as_is);
  const bool vasp = mail.FromVasp();
  const bool gateway = mail.FromGatewayAccount();
  const std::string directory =
      GetSMSQueueDir(vasp && s.separate_user_queues ? mail.auth_user : std::string());
  size_t written = 0;
  for (const std::string& number : mail.sms) {
    if (!PayForMailSms(mail, number, static_cast<uint32_t>(messages.data.size()))) {
      if (refused) refused->push_back(number);
      continue;
    }
    const size_t written_before = written;
    const uint8_t reference = NextFreeConcatReference(directory, number);
    for (size_t i = 0; i < messages.data.size(); ++i) {
      const bool segment = messages.segmented;
      const std::string udh = segment ? SegmentHeader(reference, messages.data.size(), i + 1) : "";
      SpoolText q;
      q.Section("SMS");
      if (!mail.sender_override.empty()) q.Key("Sender", mail.sender_override);
      q.Key("SubmittedBy", "SMTP sender " + mail.sender + " to " + number);
      q.Key("SubmitUser", gateway ? mail.auth_user : kSubmitUserDefault);
      q.Key("PhoneNumber", number);
      if (segment && !messages.ucs2) q.Key("UDH", udh);
      q.Key("Data", messages.data[i]);
      if (segment && messages.ucs2) q.Key("UDH", udh);
      q.Key("pid", "0");
      q.Key("dcs", messages.ucs2 ? "08" : "0");
      q.Key("Binary", messages.ucs2 || segment ? "1" : "0");

      std::optional<std::string> path;
      if (segment) {
        path = CreateSegmentQueueFileRelay(directory, number, reference,
                                           static_cast<uint32_t>(messages.data.size()),
                                           static_cast<uint32_t>(i + 1), q.str());
      } else {
        path = CreateUniqueFile(directory, "req", q.str());
      }
      if (!path) {
        if (gateway) GiveBackCharge(mail.auth_user, 1);  // paid for, never queued
        continue;
      }
      ++written;
      const std::string file_name = path->substr(path->rfind('/') + 1);
      WriteRelayLog("SMTPIN", mail.source, gateway ? mail.auth_user : mail.sender, number, "",
                    file_name);
      if (gateway) {
        RelaySmsDetails details;
        details.udh = udh;
        details.data = messages.texts[i];
        WriteUserSmsLogRelay(mail.auth_user, "SMSSubmit", number, mail.source, file_name,
                             segment ? "LongText" : "Text", details);
        SMSAccountingEvent("SMSSend", mail.auth_user, number, file_name);
      }
    }
    if (written == written_before) {
      if (refused) refused->push_back(number);
      continue;
    }
    if (vasp) {
      MMSAccountingEvent("MMSVASP", mail.auth_user, number, "",
                         static_cast<uint32_t>(messages.length), "", "");
    } else if (!gateway) {
      MMSAccountingEvent("MMSEMail", mail.sender, number, "",
                         static_cast<uint32_t>(messages.length), "", "");
    }
  }
  return written;
}

}  // namespace gw
