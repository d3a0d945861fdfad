#include "relay/delivery/email_handoff.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "accounts/relay_accounts.h"
#include "core/alerts.h"
#include "core/http_server.h"
#include "core/ini.h"
#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/handset_profiles.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/core/relay_texts.h"
#include "relay/core/relay_utils.h"
#include "relay/delivery/relay_accounting.h"
#include "relay/delivery/relay_routing.h"
#include "relay/delivery/vasp_handoff.h"

namespace gw {
namespace {

constexpr const char* kLogName = "DeliverMMSMessage";

constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReply = 0x90;
constexpr uint8_t kFieldSubject = 0x96;
constexpr uint32_t kCharsetUcs2 = 1000;
// Largest converted sound taken into a mail.
constexpr size_t kMailWavMax = 64u << 20;

using platform::StartsWithNoCase;

// The value octets of a field of the PDU (without its code); empty when absent.
std::vector<uint8_t> FieldValue(std::span<const uint8_t> pdu, uint8_t field) {
  std::vector<uint8_t> out;
  if (!FindMmsHeader(pdu, field, out, pdu.size()) || out.empty()) return {};
  out.erase(out.begin());
  return out;
}

// A text of WSP octets up to NUL or end; a leading quote octet is dropped.
std::string ReadText(const uint8_t*& p, const uint8_t* end) {
  if (p < end && *p == 0x7F) ++p;
  std::string out;
  while (p < end && *p != 0) out += static_cast<char>(*p++);
  if (p < end) ++p;  // the NUL
  return out;
}

// A header value that stays on its line.
std::string LineSafe(std::string_view text) {
  std::string out(text);
  ControlCharsToBlanks(out);
  return out;
}

// A file name for a part: no control bytes and no double quotes, which would
// end the quoted parameter that carries it.
std::string SafePartName(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 32 && c != '"') out += c;
  }
  return out;
}

const char* YesNo(uint8_t v) {
  return v == 0x80 ? "Yes" : v == 0x81 ? "No" : "Unknown";
}

// One body part as the mail writes it.
struct MailPart {
  MmsPartHeaders headers;
  std::string file_name;
  std::string charset;  // "" when none
  std::span<const uint8_t> data;
};

std::string PartFileName(const MmsPartHeaders& h, unsigned number) {
  std::string name = !h.content_location.empty() ? h.content_location : h.name;
  if (!name.empty()) {
    StripQuotes(name);
    const size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) name.erase(0, cut + 1);
  }
  if (name.empty() && !h.content_id.empty()) {
    std::string id = h.content_id;
    StripQuotes(id);
    for (char c : id) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_') {
        name += c;
      }
    }
    if (!name.empty() && name.find('.') == std::string::npos) {
      name += ContentTypeToExtension(h.content_type, true);
    }
  }
  if (name.empty())
    name = StringPrintf("unk%u", number) + ContentTypeToExtension(h.content_type, true);
  return SafePartName(name);
}

// The id of a Content-ID as SMIL references name it: quotes and angle
// brackets removed.
std::string CidKey(std::string_view content_id) {
  std::string id(content_id);
  StripQuotes(id);
  return id;
}

std::vector<MailPart> ReadMailParts(std::span<const uint8_t> body) {
  std::vector<MailPart> parts;
  const uint8_t* p = body.data();
  const uint8_t* end = p + body.size();
  uint32_t count = 0;
  if (!DecodeUintvar(p, end, count)) return parts;
  MmsBodyEntry entry;
  for (uint32_t i = 0; i < count && NextMmsBodyEntry(p, end, entry); ++i) {
    MailPart part;
    part.headers = ReadMmsPartHeaders(entry.headers, MmsTextDialect::kRelay);
    // The part's type as every road names it.
    part.headers.content_type = WrittenMediaType(part.headers.content_type);
    part.data = entry.data;
    if (part.headers.charset != 0) {
      const std::string_view name = CharsetCodeToName(part.headers.charset);
      if (name != "unknown") part.charset.assign(name);
    }
    part.file_name = PartFileName(part.headers, i + 1);
    WriteDebugLogRelay(kLogName, StringPrintf("body part #%u Content-Type = %s", i + 1,
                                              part.headers.content_type.c_str()));
    parts.push_back(std::move(part));
  }
  return parts;
}

bool IsSmil(const MailPart& part) {
  return BareMediaType(part.headers.content_type) == "application/smil";
}
bool IsTextPlain(const MailPart& part) {
  return BareMediaType(part.headers.content_type) == "text/plain";
}
bool IsAmr(const MailPart& part) {
  const std::string type = BareMediaType(part.headers.content_type);
  return type == "audio/amr" || type == "audio/x-amr";
}

std::string AsText(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string Ucs2ToUtf8(std::span<const uint8_t> data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    units += static_cast<char16_t>((data[i] << 8) | data[i + 1]);
  }
  return Ucs2ToUtf8Relay(units);
}

// Every ".amr" inside a src= value becomes ".wav".
std::string AmrSourcesToWav(std::string smil) {
  size_t pos = 0;
  while (true) {
    const size_t src = FindTextNoCase(std::string_view(smil).substr(pos), "src=");
    if (src == std::string::npos) break;
    size_t v = pos + src + 4;
    char quote = 0;
    if (v < smil.size() && (smil[v] == '"' || smil[v] == '\'')) quote = smil[v++];
    size_t value_end = v;
    while (value_end < smil.size() &&
           (quote ? smil[value_end] != quote
                  : smil[value_end] != ' ' && smil[value_end] != '>' && smil[value_end] != '/')) {
      ++value_end;
    }
    for (size_t i = v; i + 4 <= value_end; ++i) {
      if (platform::EqualsNoCase(std::string_view(smil).substr(i, 4), ".amr")) {
        smil.replace(i, 4, ".wav");
      }
    }
    pos = value_end;
  }
  return smil;
}

// The AMR part as WAV when ConvertEMailWAVAMR is on and the converter made
// one; else nothing.
std::optional<std::string> ConvertAmrPart(const MailPart& part) {
  const std::string dir = ProgramDirectory() + "TEMP/";
  platform::EnsureDirectory(dir);
  const std::string base = dir + StringPrintf("%08X", NextMessageIdRelay());
  std::optional<std::string> wav;
  {
    std::optional<platform::ShareFile> amr = platform::ShareFile::Open(
        base + ".amr", platform::FileAccess::kReadWrite, platform::kShareReadWrite,
        platform::FileDisposition::kCreateAlways);
    if (amr && amr->Write(part.data.data(), part.data.size()) && amr->Close()) {
      ConvertAMRtoWAV(base + ".amr", base + ".wav");
      std::optional<platform::ShareFile> in = platform::ShareFile::OpenRead(base + ".wav");
      if (in) wav = in->ReadWhole(kMailWavMax);
    }
  }
  platform::DeleteFileShared(base + ".amr");
  platform::DeleteFileShared(base + ".wav");
  if (wav && wav->empty()) wav.reset();
  return wav;
}

// The end of a part's (or a single body's) headers and its data, in a
// transfer encoding that mail carries whole.
void AppendPartData(std::string& mail, std::string_view data) {
  switch (ChooseTransferEncoding(data)) {
    case TransferEncoding::k7Bit:
      mail += "\r\n";
      mail += data;
      break;
    case TransferEncoding::kQuotedPrintable:
      mail += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      mail += EncodeQuotedPrintable(data, true);
      break;
    case TransferEncoding::kBase64:
      mail += "Content-Transfer-Encoding: base64\r\n\r\n";
      mail += EncodeBase64Lines(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      mail += "\r\n";
      break;
  }
}

void AppendMultipartBody(std::string& mail, std::span<const uint8_t> body,
                         const std::string& boundary, const MailOptions& options) {
  mail += " This is the preamble of a MIME multipart message.\r\n\r\n";
  std::vector<MailPart> parts = ReadMailParts(body);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const MailPart& part : parts) {
    if (part.headers.content_id.empty()) continue;
    const std::string id = CidKey(part.headers.content_id);
    if (!id.empty() && !platform::EqualsNoCase(id, part.file_name) &&
        pairs.size() < kMailCidPairsMax) {
      WriteDebugLogRelay(kLogName, StringPrintf("cid:%s=%s", id.c_str(), part.file_name.c_str()));
      pairs.emplace_back(id, part.file_name);
    }
  }

  unsigned written = 0;
  for (MailPart& part : parts) {
    if (IsSmil(part) && !options.keep_smil) continue;
    mail += "--" + boundary + "\r\n";
    ++written;
    std::string type = LineSafe(part.headers.content_type);
    if (IsAmr(part) && options.convert_amr) {
      std::optional<std::string> wav = ConvertAmrPart(part);
      std::string data;
      if (wav) {
        const size_t dot = part.file_name.rfind('.');
        part.file_name =
            (dot == std::string::npos ? part.file_name : part.file_name.substr(0, dot)) + ".wav";
        type = "audio/wav";
        data = std::move(*wav);
      } else {
        data = AsText(part.data);
      }
      mail += "Content-Type: " + type + "; name=\"" + part.file_name + "\"\r\n";
      mail += "Content-disposition: attachment; filename=\"" + part.file_name + "\"\r\n";
      mail += "Content-Transfer-Encoding: base64\r\n\r\n";
      mail += EncodeBase64Lines(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      mail += "\r\n";
      continue;
    }
    const bool text_plain = IsTextPlain(part);
    if (written == 1 && !text_plain) {
      mail += "Content-Type: text/plain\r\n\r\n\r\n--" + boundary + "\r\n";
      ++written;
    }
    std::string charset = part.charset;
    if (part.headers.charset == kCharsetUcs2) charset = "utf-8";
    if (written == 1) {
      mail += "Content-Type: " + type;
    } else {
      mail += "Content-Type: " + type + "; name=\"" + part.file_name + "\"";
    }
    if (!charset.empty()) mail += "; charset=\"" + LineSafe(charset) + "\"";
    mail += "\r\n";
    if (written > 1) {
      if (text_plain && !options.keep_smil) {
        mail += "Content-disposition: inline\r\n";
      } else {
        mail += "Content-disposition: attachment; filename=\"" + part.file_name + "\"\r\n";
      }
    }
    mail += "Content-location: " + part.file_name + "\r\n";
    if (!part.headers.content_id.empty()) {
      mail += "Content-ID: " + LineSafe(part.headers.content_id) + "\r\n";
    }
    std::string data =
        part.headers.charset == kCharsetUcs2 ? Ucs2ToUtf8(part.data) : AsText(part.data);
    if (IsSmil(part)) {
      if (options.convert_amr) data = AmrSourcesToWav(std::move(data));
      if (FindTextNoCase(data, "cid:") != std::string::npos && !pairs.empty()) {
        WriteDebugLogRelay(kLogName, "SMIL file contains cid: reference");
        data = ReplaceCidReferences(data, pairs);
      }
    }
    AppendPartData(mail, data);
    mail += "\r\n";
  }
  mail += "--" + boundary + "--\r\n";
}

// Charging and logging of one mail address.
void BookMailAddress(const MmsDelivery& delivery, const MailOptions& options,
                     const std::string& address) {
  WriteDeliveryLog(delivery, "MMSIN", address, delivery.store_path,
                   StringPrintf("%08X.RFC", delivery.message_number));
  const std::string_view account = delivery.account;
  if (delivery.from_email || StartsWithNoCase(account, "internalsys-")) return;
  WriteDebugLogRelay(kLogName, std::string(account) + " sending to " + address);
  if (StartsWithNoCase(account, "SMS:") || options.no_charge) return;
  std::string message;
  CheckMMSQuota(account, 1, false, message);
  MMSAccountingEvent("MMSSend", account, address, delivery.store_path,
                     static_cast<uint32_t>(delivery.pdu.size()), "",
                     IsVASPAccount(account) ? delivery.sender : std::string_view());
}

}  // namespace

MailOptions ReadMailOptions() {
  const RelaySettings& s = Relay().settings;
  MailOptions o;
  o.remove_plus = s.remove_plus_from_email;
  o.read_receipt = s.enable_read_receipt;
  o.convert_amr = s.convert_email_wav_amr;
  o.keep_smil = s.email_keep_smil;
  o.no_charge = s.no_charge_mms_to_email;
  return o;
}

std::string MailSenderAddress(const MmsDelivery& delivery, const MailOptions& options) {
  std::string from(delivery.sender.empty() ? delivery.account : delivery.sender);
  if (from.find('@') == std::string::npos) {
    from.assign(CutAtType(from));
    std::string alias;
    std::vector<char> record(RELAY_USER_RECORD_SIZE + 64, 0);
    if (!delivery.account.empty() &&
        PlenkoFindUserRecord(std::string(delivery.account).c_str(), record.data())) {
      alias = accounts::GetTextField(record.data(), accounts::relay_user::kAlias);
    }
    if (!alias.empty()) {
      from = alias;
    } else if (options.remove_plus && !from.empty() && from.front() == '+') {
      from.erase(0, 1);
    }
    std::string domain = GetDomainName();
    if (domain.empty()) domain = RelayIniString("PLENKO", "HostName", "unknown", 150);
    if (domain.empty()) domain = "unknown";
    from += "@" + domain;
  }
  return LineSafe(from).substr(0, kMailSenderMax);
}

std::string MailReportToLine(const MmsDelivery& delivery) {
  std::string sender(delivery.sender.empty() ? delivery.account : delivery.sender);
  if (sender.empty() || (delivery.sender.empty() && StartsWithNoCase(sender, "internalsys"))) {
    return {};
  }
  std::string line = "X-PLENKO-Report-To: " + LineSafe(sender) + "\r\n";
  // Whose message it is: a refusal is reported to the VASP, whatever
  // sender address it named.
  if (IsVASPAccount(delivery.account)) {
    line += "X-PLENKO-Report-Submitter: " + LineSafe(delivery.account) + "\r\n";
  }
  return line;
}

MailAddresses BuildMailAddressLines(const MmsDelivery& delivery) {
  MailAddresses out;
  if (!delivery.recipients) return out;
  struct Line {
    const char* name;
    std::vector<std::string> addresses;
  };
  Line lines[3] = {{"To: ", {}}, {"Cc: ", {}}, {"Bcc: ", {}}};
  for (const std::string& entry : *delivery.recipients) {
    const RecipientEntryParts parts = SplitRecipientEntry(entry);
    if (parts.listed_only) continue;
    std::string address(SkipSpaces(parts.address));
    if (address.empty() || address.find(kTypeSuffix) != std::string::npos) continue;
    ControlCharsToBlanks(address);
    const int index = parts.field == RecipientField::kCc    ? 1
                      : parts.field == RecipientField::kBcc ? 2
                                                            : 0;
    lines[index].addresses.push_back(address);
    out.addresses.push_back(address);
  }
  for (const Line& line : lines) {
    if (line.addresses.empty()) continue;
    out.lines += line.name;
    for (size_t i = 0; i < line.addresses.size(); ++i) {
      if (i > 0) out.lines += ",\r\n ";
      out.lines += line.addresses[i];
    }
    out.lines += "\r\n";
  }
  return out;
}

std::string MailSubject(std::span<const uint8_t> pdu) {
  const std::vector<uint8_t> value = FieldValue(pdu, kFieldSubject);
  std::optional<MmsEncodedString> subject;
  if (value.size() > 1) subject = ReadMmsEncodedString(value);
  if (!subject) return EncodedMailHeader("Subject", TranslateMultimediaMessage(1024));
  if (subject->has_charset) {
    std::string name(CharsetCodeToName(subject->charset));
    ConvertCharsetToUtf8(name, subject->text);
  }
  return EncodedMailHeader("Subject", subject->text);
}

std::string WspContentTypeToMime(std::span<const uint8_t> value, bool* multipart) {
  const uint8_t* p = value.data();
  const uint8_t* end = p + value.size();
  // The media type as every road names it; the parameters of the binary
  // value follow it.
  std::string type =
      WrittenMediaType(ReadMmsPartHeaders(value, MmsTextDialect::kRelay).content_type);
  const uint8_t* params_end = end;
  if (p < end && (*p & 0x80)) {
    params_end = ++p;
  } else if (p<end&& * p> 0x1F) {
    ReadText(p, end);
    params_end = p;
  } else if (p < end) {
    uint32_t length = 0;
    if (*p == 0x1F) {
      ++p;
      if (!DecodeUintvar(p, end, length)) length = 0;
    } else {
      length = *p++;
    }
    params_end = length <= static_cast<size_t>(end - p) ? p + length : end;
    p = SkipWspValue(p, params_end);
  }
  const bool is_multipart = IsMultipartMediaType(type);
  if (is_multipart) {
    // Its parameters are those of the binary value and the mail's boundary.
    constexpr std::string_view kWapMultipart = "application/vnd.wap.multipart.";
    type = BareMediaType(type);
    if (type.starts_with(kWapMultipart)) type = "multipart/" + type.substr(kWapMultipart.size());
    if (type == "multipart/related") type = "multipart/mixed";
  }
  if (multipart) *multipart = is_multipart;

  std::string out = type;
  while (p < params_end) {
    if (!(*p & 0x80)) break;  // an untyped parameter: not carried over
    const uint8_t code = *p++ & 0x7F;
    uint32_t n = 0;
    const uint8_t* before = p;
    switch (code) {
      case 0x00: {  // Q
        if (!DecodeUintvar(p, params_end, n)) return out;
        out += n <= 100 ? StringPrintf("; Q=0.%02u", n > 0 ? n - 1 : 0)
                        : StringPrintf("; Q=0.%03u", n - 100);
        break;
      }
      case 0x01:  // Charset
        if (p<params_end&& * p> 0x1F && *p < 0x80) {
          out += "; charset=" + ReadText(p, params_end);
        } else {
          if (!DecodeWspIntegerValue(p, params_end, n)) return out;
          out += "; charset=" + std::string(CharsetCodeToName(n));
        }
        break;
      case 0x02:  // Level
        if (p < params_end && (*p & 0x80)) {
          const unsigned v = *p++ & 0x7F;
          out += (v & 0x0F) == 0x0F ? StringPrintf("; version=%u", (v >> 4) & 7)
                                    : StringPrintf("; version=%u.%u", (v >> 4) & 7, v & 0x0F);
        } else {
          out += "; version=" + ReadText(p, params_end);
        }
        break;
      case 0x03:  // Type
      case 0x07:  // Differences
      case 0x09:  // Type (multipart/related)
      case 0x0A:  // Start
      case 0x19:  // Start
        p = SkipWspValue(p, params_end);
        break;
      case 0x05:
      case 0x17:
        out += "; name=" + ReadText(p, params_end);
        break;
      case 0x06:
      case 0x18:
        out += "; filename=" + ReadText(p, params_end);
        break;
      case 0x08:
      case 0x0E:
      case 0x11:
      case 0x16: {
        if (!DecodeWspIntegerValue(p, params_end, n)) return out;
        const char* name = code == 0x08   ? "padding"
                           : code == 0x0E ? "max-age"
                           : code == 0x11 ? "SEC"
                                          : "size";
        out += StringPrintf("; %s=%u", name, n);
        break;
      }
      case 0x0B:
      case 0x1A:
        out += "; start-info=" + ReadText(p, params_end);
        break;
      case 0x0C:
      case 0x1B:
        out += "; comment=" + ReadText(p, params_end);
        break;
      case 0x0D:
      case 0x1C:
        out += "; domain=" + ReadText(p, params_end);
        break;
      case 0x0F:
      case 0x1D:
        out += "; path=" + ReadText(p, params_end);
        break;
      case 0x12:
        out += "; MAC=" + ReadText(p, params_end);
        break;
      case 0x10:  // Secure: no value
        if (p < params_end && *p == 0) ++p;
        out += "; secure";
        break;
      case 0x13:
      case 0x14:
      case 0x15: {
        if (!DecodeWspLongInteger(p, params_end, n)) return out;
        const char* name = code == 0x13   ? "creation-date"
                           : code == 0x14 ? "modification-date"
                                          : "read-date";
        out += StringPrintf("; %s=", name) +
               FormatHttpDate(platform::ToUtcTime(platform::SystemTime(std::chrono::seconds(n))));
        break;
      }
      default:
        return LineSafe(out);
    }
    if (p == before && code != 0x10) break;  // nothing read: stop
  }
  return LineSafe(out);
}

std::string ReplaceCidReferences(std::string_view smil,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  // One look-up per reference: the id runs up to its terminator.
  std::unordered_map<std::string, std::string_view> names;
  for (const auto& [id, name] : pairs) {
    std::string key = id;
    for (char& c : key) c = CharToLower(c);
    names.emplace(std::move(key), name);
  }
  std::string out;
  size_t pos = 0;
  while (pos < smil.size()) {
    const size_t cid = FindTextNoCase(smil.substr(pos), "cid:");
    if (cid == std::string::npos) break;
    const size_t id_start = pos + cid + 4;
    out.append(smil.substr(pos, cid));
    const size_t id_end = smil.find_first_of(">'\"/", id_start);
    std::string key(
        smil.substr(id_start, id_end == std::string_view::npos ? 0 : id_end - id_start));
    for (char& c : key) c = CharToLower(c);
    const auto found = id_end == std::string_view::npos ? names.end() : names.find(key);
    if (found != names.end()) {
      out.append(found->second);
      pos = id_end;
    } else {
      out.append(smil.substr(pos + cid, 4));
      pos = id_start;
    }
  }
  out.append(smil.substr(std::min(pos, smil.size())));
  return out;
}

std::string BuildMailMessage(const MmsDelivery& delivery, const MailOptions& options,
                             const std::string& from_address, const MailAddresses& addresses) {
  const std::span<const uint8_t> pdu = delivery.pdu;
  std::string mail = "From: " + from_address + "\r\n";
  mail += addresses.lines;
  mail += "X-Mms-Message-Type: m-retrieve-conf\r\nMIME-Version: 1.0\r\nX-Mms-Mms-Version: 1.0\r\n";
  mail += "Message-ID: <" + LineSafe(StoreMessageId(delivery.store_path)) + ">\r\n";
  mail += "Date: " + FormatRfc822Date() + "\r\n";
  mail += MailSubject(pdu);

  const std::vector<uint8_t> message_class = FieldValue(pdu, kFieldMessageClass);
  if (!message_class.empty()) {
    static const char* const kClasses[] = {"Personal", "Advertisement", "Informational", "Auto"};
    const uint8_t v = message_class[0];
    mail += "X-Mms-Message-Class: ";
    mail += v >= 0x80 && v <= 0x83 ? kClasses[v - 0x80] : "Unknown";
    mail += "\r\n";
  }
  const std::vector<uint8_t> priority = FieldValue(pdu, kFieldPriority);
  if (!priority.empty()) {
    static const char* const kPriorities[] = {"Low", "Normal", "High"};
    const uint8_t v = priority[0];
    mail += "X-Mms-Priority: ";
    mail += v >= 0x80 && v <= 0x82 ? kPriorities[v - 0x80] : "Unknown";
    mail += "\r\n";
  }
  const std::vector<uint8_t> delivery_report = FieldValue(pdu, kFieldDeliveryReport);
  if (!delivery_report.empty()) {
    mail += std::string("X-Mms-Delivery-Report: ") + YesNo(delivery_report[0]) + "\r\n";
  }
  const std::vector<uint8_t> read_reply = FieldValue(pdu, kFieldReadReply);
  if (!read_reply.empty()) {
    mail += std::string("X-Mms-Read-Reply: ") + YesNo(read_reply[0]) + "\r\n";
  }
  const bool read_asked = !read_reply.empty() && read_reply[0] == 0x80;
  const bool delivery_asked = !delivery_report.empty() && delivery_report[0] == 0x80;
  if (options.read_receipt) {
    if (read_asked) mail += "Return-Receipt-To: " + from_address + "\r\n";
    if (read_asked || delivery_asked)
      mail += "Disposition-Notification-To: " + from_address + "\r\n";
  }

  const std::vector<uint8_t> content_type = FieldValue(pdu, kMmsContentTypeField);
  bool multipart = false;
  const std::string boundary =
      StringPrintf("--mime-boundary-mms-message-%08X", delivery.message_number);
  if (!content_type.empty()) {
    mail += "Content-Type: " + WspContentTypeToMime(content_type, &multipart);
    if (multipart) mail += "; boundary=\"" + boundary + "\"";
    mail += "\r\n";
  }
  const size_t body_offset = FindMmsBodyOffset(pdu);
  if (body_offset == std::string::npos || body_offset >= pdu.size()) return mail + "\r\n";
  const std::span<const uint8_t> body = pdu.subspan(body_offset);
  if (!multipart) {
    // A single body: the one part it is, whole.
    AppendPartData(mail, AsText(body));
    return mail;
  }
  mail += "\r\n";
  AppendMultipartBody(mail, body, boundary, options);
  return mail;
}

bool HandOffToEmail(MmsDelivery& delivery) {
  const MailOptions options = ReadMailOptions();
  const std::string directory = ProgramDirectory() + kMailOutDirectory + "/";
  platform::EnsureDirectory(directory);
  const std::string path = directory + StringPrintf("%08X.RFC", delivery.message_number);
  WriteDebugLogRelay(kLogName, path);
  const MailAddresses addresses = BuildMailAddressLines(delivery);
  const std::string mail =
      MailReportToLine(delivery) +
      BuildMailMessage(delivery, options, MailSenderAddress(delivery, options), addresses);
  if (!PublishQueueFile(directory, path, mail)) {
    delivery.store_failed = true;
    return false;
  }
  for (const std::string& address : addresses.addresses)
    BookMailAddress(delivery, options, address);
  return true;
}

}  // namespace gw
