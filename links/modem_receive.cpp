#include "links/modem_receive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/link_section_name.h"
#include "core/strings.h"
#include "core/traffic_log.h"
#include "links/inbound_intake.h"
#include "links/sms_pdu.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/sulmo/sulmo_api.h"

namespace gw {
namespace {

constexpr const char* kReceiveRoutine = "ReceiveModemCommand";
constexpr const char* kListRoutine = "ModemReceiveMessages";
// Longest slice of one wait, so that the stop flag is seen.
constexpr int64_t kReadSliceMs = 250;
// Indications handled within one reply (each may bring more with its
// acknowledgement).
constexpr size_t kIndicationsPerReplyMax = 256;
// Longest PDU text taken from a line (two digits an octet).
constexpr size_t kPduTextMax = 2 * kMaxReceivedPduOctets + 1;
// How long the answer to an acknowledgement is waited for.
constexpr int kAcknowledgeSeconds = 5;
// Sizes of the message-id store's answers.
constexpr size_t kStoreTextSize = 250;
constexpr size_t kReferenceSuffix = 8;
constexpr size_t kMessageIdMax = 249;
// Most listing buffers one storage listing is read in (about 2800 messages):
// a modem that lists on and on is not read for ever.
constexpr size_t kListingChunksMax = 16;

// Most octets of a PDU's service-centre part after its length octet (the
// type of number and ten octets of digits).
constexpr size_t kSmscPartOctetsMax = 11;

// How long a listing is waited for, and the longest pause within a text-mode
// body that read like a result.
constexpr int kListingSeconds = 60;
constexpr int kListingPauseSeconds = 5;
// How long the rest of an indication that has begun is waited for.
constexpr int kIndicationRestSeconds = 5;
// How often a message that could not be stored is tried again.
constexpr int64_t kStoreRetrySeconds = 10;
// Tries of the single-read reply reader, each waiting the whole time.
constexpr int kReadOnceTries = 3;
// Longest unfinished line carried from one read into the next: a notice or
// report line, never a whole buffer.
constexpr size_t kCarriedLineMax = 512;

// Unsolicited result codes that modems send on their AT port between
// replies, besides the indications (+CMT:, +CDS:): stored-message and
// broadcast notices, network registration and packet events, supplementary
// service and call notices, signal, mode and traffic reports.
constexpr std::string_view kUnsolicitedCodes[] = {
    "+CMTI:", "+CDSI:", "+CBMI:",      "+CBM:",  "+CREG:",      "+CGREG:",  "+CEREG:",   "+CGEV:",
    "+CUSD:", "+CIEV:", "+CRING:",     "+CLIP:", "+CCWA:",      "+PACSP",   "RING",      "^RSSI:",
    "^HCSQ:", "^MODE:", "^DSFLOWRPT:", "^BOOT:", "^SRVST:",     "^SIMST:",  "^SYSSTART", "^CEND:",
    "^ORIG:", "^CONF:", "^CONN:",      "^STIN:", "^SMMEMFULL:", "^NWTIME:", "NO CARRIER"};

// Whether the line is one of those codes. exact: as a modem writes it, in
// upper case, and a code without a ':' as the whole line (digits may follow,
// as in "+PACSP1"), so that a line of a message's text ("Ring me", "RING
// RING") is none; otherwise any case, and any line that begins with a code.
bool IsUnsolicitedCode(std::string_view line, bool exact) {
  for (std::string_view code : kUnsolicitedCodes) {
    if (!exact) {
      if (platform::StartsWithNoCase(line, code)) return true;
      continue;
    }
    if (!line.starts_with(code)) continue;
    if (code.ends_with(':')) return true;
    const std::string_view rest = line.substr(code.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// An indication's line with three commas or more is a text-mode one: a
// PDU-mode one holds at most "<alpha>,<length>".
bool IsTextModeIndicationLine(std::string_view line) {
  return std::count(line.begin(), line.end(), ',') >= 3;
}

bool IsResultLine(std::string_view line) {
  return line == "OK" || line == "ERROR" || line.starts_with("+CMS ERROR:") ||
         line.starts_with("+CME ERROR:");
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int64_t NowSeconds() {
  return platform::MonotonicMs() / 1000;
}

// The end of the line that starts at pos (first CR or LF, or the end).
size_t LineEnd(std::string_view text, size_t pos) {
  const size_t e = text.find_first_of("\r\n", pos);
  return e == std::string_view::npos ? text.size() : e;
}

// The start of the next line after a line ending at end: one CR and/or one LF.
size_t NextLine(std::string_view text, size_t end) {
  if (end < text.size() && text[end] == '\r') ++end;
  if (end < text.size() && text[end] == '\n') ++end;
  return end;
}

// Up to the first byte below 0x20, at most max characters.
std::string UpToControl(std::string_view text, size_t max) {
  size_t n = 0;
  while (n < text.size() && n < max && static_cast<unsigned char>(text[n]) >= 0x20) ++n;
  return std::string(text.substr(0, n));
}

// A quoted or bare field: blanks and an opening quote skipped, up to a byte
// below 0x20, a comma or a quote, at most max characters.
std::string AddressField(std::string_view text, size_t max) {
  text = SkipSpaces(text);
  if (!text.empty() && text.front() == '"') text.remove_prefix(1);
  size_t n = 0;
  while (n < text.size() && n < max && static_cast<unsigned char>(text[n]) >= 0x20 &&
         text[n] != ',' && text[n] != '"') {
    ++n;
  }
  return std::string(text.substr(0, n));
}

bool Contains(std::string_view text, std::string_view needle) {
  return FindTextNoCase(text, needle) != std::string_view::npos;
}

std::string Suffix(std::string_view recipient) {
  return std::string(recipient.size() > kReferenceSuffix
                         ? recipient.substr(recipient.size() - kReferenceSuffix)
                         : recipient);
}

bool StoreGet(std::string_view link_name, const std::string& key, std::string& message_id,
              std::string& account, std::string& sender) {
  char id[kStoreTextSize] = {};
  char user[kStoreTextSize] = {};
  char from[kStoreTextSize] = {};
  char to[kStoreTextSize] = {};
  const std::string in = sender.substr(0, kStoreTextSize - 1);
  std::copy(in.begin(), in.end(), from);
  const std::string store(link_name);
  if (!SMSCMessageIdGet(store.c_str(), key.c_str(), id, sizeof id, user, sizeof user, from,
                        sizeof from, to, sizeof to)) {
    return false;
  }
  id[kStoreTextSize - 1] = user[kStoreTextSize - 1] = from[kStoreTextSize - 1] = '\0';
  message_id = id;
  account = user;
  sender = from;
  return true;
}

// Whether an indication's line is a text-mode status report: "+CDS:" with
// its fields on that one line, no body or PDU line after it.
bool IsOneLineIndication(std::string_view line) {
  return platform::StartsWithNoCase(line, "+CDS:") && IsTextModeIndicationLine(line);
}

// Where what follows the indication that begins at at starts: after its
// line and, unless it is a one-line status report, the line of its body or
// PDU.
size_t IndicationEnd(std::string_view text, size_t at) {
  const size_t end = LineEnd(text, at);
  const size_t next = NextLine(text, end);
  if (IsOneLineIndication(text.substr(at, end - at))) return next;
  return NextLine(text, LineEnd(text, next));
}

// Whether the last indication in the text (+CMT: or +CDS:, its line and the
// line of its body or PDU) has not come whole yet.
bool IndicationStillComing(std::string_view text) {
  size_t last = std::string_view::npos;
  for (size_t at = FindUnsolicitedMessage(text); at != std::string_view::npos;) {
    last = at;
    const size_t next = FindUnsolicitedMessage(text.substr(at + 1));
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  if (last == std::string_view::npos) return false;
  const size_t end = LineEnd(text, last);
  if (end == text.size()) return true;
  if (IsOneLineIndication(text.substr(last, end - last))) return false;
  return LineEnd(text, NextLine(text, end)) == text.size();
}

// The number a header's <length> field holds (blanks around it skipped); -1
// when it holds none.
int LengthField(std::string_view field) {
  field = TrimTrailingWhitespace(SkipSpaces(field));
  if (field.empty() || field.size() > 5) return -1;
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Field n (from 0) of a header's comma-separated fields, its double quotes
// dropped (a comma between them splits nothing), up to a byte below 0x20, at
// most max characters.
std::string HeaderField(std::string_view fields, size_t n, size_t max) {
  std::string out;
  size_t field = 0;
  bool quoted = false;
  for (char c : fields) {
    if (static_cast<unsigned char>(c) < 0x20) break;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      if (++field > n) break;
    } else if (field == n && out.size() < max) {
      out += c;
    }
  }
  return out;
}

// The final result line of a storage listing (IsModemListingEnded); empty
// while none has come.
std::string_view ListingResult(std::string_view listing) {
  size_t pos = 0;
  for (size_t at = FindTextNoCase(listing, "+CMGL:"); at != std::string_view::npos;) {
    pos = NextLine(listing, LineEnd(listing, at));
    const size_t next = FindTextNoCase(listing.substr(pos), "+CMGL:");
    at = next == std::string_view::npos ? next : pos + next;
  }
  while (pos < listing.size()) {
    const size_t end = LineEnd(listing, pos);
    if (end == listing.size()) return {};  // a line still coming
    const std::string_view line = listing.substr(pos, end - pos);
    if (IsResultLine(line)) return line;
    pos = end + 1;
  }
  return {};
}

// Whether a line within a listing is one the modem sent unasked, as it
// writes such lines: an unsolicited result code or the first line of an
// indication.
bool IsUnaskedLine(std::string_view line) {
  return IsUnsolicitedCode(line, true) || line.starts_with("+CMT:") || line.starts_with("+CDS:");
}

// Longest storage name taken from a notice ("SM", "ME", "MT", "SR"...).
constexpr size_t kStorageNameMax = 8;

// The storage and index that the modem's notice of a message it has stored
// names, as it writes one: "+CMTI: <mem>,<index>". False for any other line.
bool ParseStoredNotice(std::string_view line, std::string& storage, unsigned& index) {
  if (!line.starts_with("+CMTI:")) return false;
  const std::string_view fields = line.substr(6);
  const std::string name = HeaderField(fields, 0, kStorageNameMax + 2);
  storage = std::string(TrimTrailingWhitespace(SkipSpaces(name)));
  const int number = LengthField(HeaderField(fields, 1, 8));
  if (storage.empty() || storage.size() > kStorageNameMax || number < 0) return false;
  index = static_cast<unsigned>(number);
  return true;
}

}  // namespace

std::string WithoutIndications(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = FindUnsolicitedMessage(text); at != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    from = IndicationEnd(text, at);
    const size_t next = FindUnsolicitedMessage(text.substr(from));
    at = next == std::string_view::npos ? next : from + next;
  }
  out.append(text.substr(from));
  return out;
}

std::string WithoutUnsolicited(std::string_view text) {
  const std::string rest = WithoutIndications(text);
  const std::string_view r = rest;
  std::string out;
  for (size_t pos = 0; pos < r.size();) {
    const size_t end = LineEnd(r, pos);
    const size_t next = NextLine(r, end);
    if (!IsUnsolicitedCode(SkipSpaces(r.substr(pos, end - pos)), false)) {
      out.append(r.substr(pos, next - pos));
    }
    pos = next;
  }
  return out;
}

bool IsOnlyUnsolicited(std::string_view text) {
  return IndicationStillComing(text) ||
         WithoutUnsolicited(text).find_first_not_of("\r\n ") == std::string::npos;
}

bool IsModemReplyOK(std::string_view reply) {
  return reply.find("\nOK") != std::string_view::npos ||
         reply.find("\rOK") != std::string_view::npos;
}

bool IsFinalModemReply(std::string_view reply, bool prompt) {
  std::string rest;
  if (FindUnsolicitedMessage(reply) != std::string_view::npos) {
    rest = WithoutIndications(reply);
    reply = rest;
  }
  if (reply.empty()) return false;
  if (IsModemReplyOK(reply) || reply.find("ERROR") != std::string_view::npos) return true;
  if (!prompt) return false;
  for (size_t at = reply.find('>'); at != std::string_view::npos; at = reply.find('>', at + 1)) {
    if (at == 0 || reply[at - 1] == '\r' || reply[at - 1] == '\n') return true;
  }
  return false;
}

size_t FindUnsolicitedMessage(std::string_view text) {
  return std::min(FindTextNoCase(text, "+CMT:"), FindTextNoCase(text, "+CDS:"));
}

bool IsModemListingEnded(std::string_view listing) {
  return !ListingResult(listing).empty();
}

bool IsSafeAtArgument(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == ';') return false;
  }
  return true;
}

std::vector<ModemIndication> ParseIndications(std::string_view text) {
  std::vector<ModemIndication> out;
  size_t pos = FindUnsolicitedMessage(text);
  while (pos != std::string_view::npos && out.size() < kIndicationsPerReplyMax) {
    const size_t end = LineEnd(text, pos);
    const std::string_view line = text.substr(pos, end - pos);
    const size_t next = NextLine(text, end);
    const std::string_view next_line = text.substr(next, LineEnd(text, next) - next);
    ModemIndication ind;
    if (IsOneLineIndication(line)) {
      ind.text_mode = true;
      ind.report = true;
      // Its fields after "+CDS:"; the next line is none of it.
      ind.body = UpToControl(SkipSpaces(line.substr(5)), kIndicationBodyMax);
    } else if (IsTextModeIndicationLine(line)) {
      ind.text_mode = true;
      if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        ind.sender = AddressField(line.substr(colon + 1), kIndicationSenderMax);
      }
      ind.body = UpToControl(next_line, kIndicationBodyMax);
    } else {
      ind.decodable = !next_line.empty() && IsHexDigit(next_line.front());
      ind.body = std::string(next_line.substr(0, kPduTextMax));
      // "+CMT: [<alpha>],<length>", "+CDS: <length>".
      const std::string_view fields = line.substr(5);
      const size_t comma = fields.rfind(',');
      ind.length = LengthField(comma == std::string_view::npos ? fields : fields.substr(comma + 1));
    }
    out.push_back(std::move(ind));
    const size_t found = FindUnsolicitedMessage(text.substr(next));
    pos = found == std::string_view::npos ? found : next + found;
  }
  return out;
}

std::vector<ModemListingEntry> ParseModemListing(std::string_view listing, bool text_mode) {
  std::vector<ModemListingEntry> out;
  size_t pos = 0;
  while (pos < listing.size()) {
    const size_t found = FindTextNoCase(listing.substr(pos), "+CMGL:");
    if (found == std::string_view::npos) break;
    size_t p = pos + found + 6;
    while (p < listing.size() && listing[p] == ' ') ++p;
    const size_t end = LineEnd(listing, p);
    const size_t next = NextLine(listing, end);
    pos = next;
    if (p >= listing.size() || listing[p] < '0' || listing[p] > '9') continue;
    uint64_t index = 0;
    size_t digits = p;
    while (digits < end && listing[digits] >= '0' && listing[digits] <= '9') {
      index = std::min<uint64_t>(index * 10 + static_cast<uint64_t>(listing[digits] - '0'),
                                 UINT32_MAX);
      ++digits;
    }
    ModemListingEntry e;
    e.index = static_cast<unsigned>(index);
    if (text_mode) {
      // Index, status, then the sender.
      std::string_view line = listing.substr(digits, end - digits);
      const size_t c1 = line.find(',');
      const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
      ReceivedPdu report;
      if (c2 != std::string_view::npos &&
          ParseTextModeStatusReport(TrimTrailingWhitespace(line.substr(c2 + 1)), report)) {
        // A status report: its fields on its one line, no body.
        e.report = true;
        e.body = std::string(line.substr(c2 + 1, kListingBodyMax));
        out.push_back(std::move(e));
        continue;
      }
      if (c2 != std::string_view::npos) {
        // "<oa>,[<alpha>],[<scts>]...": the time stamp tells a message from
        // another with the same text from the same sender.
        e.sender = AddressField(line.substr(c2 + 1), kListingSenderMax);
        e.time = HeaderField(line.substr(c2 + 1), 2, kListingTimeMax);
      }
      // The body runs over lines up to a line with the next entry or a
      // result, or a line the modem sent in between unasked (an unsolicited
      // result code or an indication), which is no part of it.
      size_t b = next;
      while (b < listing.size()) {
        if (listing[b] == '\r' || listing[b] == '\n') {
          const std::string_view after = listing.substr(b + 1);
          if (after.rfind("OK", 0) == 0 || after.rfind("+CMGL:", 0) == 0 ||
              after.rfind("ERROR", 0) == 0 || IsUnaskedLine(after.substr(0, LineEnd(after, 0)))) {
            break;
          }
        }
        ++b;
      }
      e.body = std::string(listing.substr(next, std::min(b - next, kListingBodyMax)));
      TrimTrailingWhitespace(e.body);
      pos = b;
    } else {
      const std::string_view pdu = listing.substr(next, LineEnd(listing, next) - next);
      e.decodable = !pdu.empty() && IsHexDigit(pdu.front());
      e.body = std::string(pdu.substr(0, kPduTextMax));
      // "+CMGL: <index>,<stat>,[<alpha>],<length>".
      const std::string_view fields = listing.substr(digits, end - digits);
      if (std::count(fields.begin(), fields.end(), ',') >= 2) {
        e.length = LengthField(fields.substr(fields.rfind(',') + 1));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool IsPduLineCutShort(std::string_view pdu_line, int tpdu_length) {
  pdu_line = TrimTrailingWhitespace(pdu_line);
  // A line longer than any PDU is no cut one.
  if (pdu_line.size() >= kPduTextMax) return false;
  if (!std::all_of(pdu_line.begin(), pdu_line.end(), IsHexDigit) || pdu_line.size() % 2 != 0) {
    return true;
  }
  if (tpdu_length < 0) return false;
  const size_t octets = pdu_line.size() / 2;
  const size_t tpdu = static_cast<size_t>(tpdu_length);
  if (octets == tpdu) return false;  // a TPDU without its service-centre part
  if (octets < tpdu) return true;
  // The service-centre part: its length octet, then that many octets. A
  // first octet above what such a part can hold says nothing of the length.
  const auto nibble = [](char c) -> size_t {
    return static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  const size_t smsc = nibble(pdu_line[0]) * 16 + nibble(pdu_line[1]);
  return smsc <= kSmscPartOctetsMax && octets < 1 + smsc + tpdu;
}

int ParseCmgsReference(std::string_view reply) {
  size_t p = FindTextEndNoCase(reply, "+CMGS:");
  if (p == std::string_view::npos) return -1;
  while (p < reply.size() && reply[p] == ' ') ++p;
  if (p >= reply.size() || reply[p] < '0' || reply[p] > '9') return -1;
  unsigned value = 0;
  while (p < reply.size() && reply[p] >= '0' && reply[p] <= '9') {
    value = std::min(value * 10 + static_cast<unsigned>(reply[p] - '0'), 1000u);
    ++p;
  }
  return value == 0 || value > 255 ? -1 : static_cast<int>(value);
}

std::string ModemReferenceKey(uint8_t reference, std::string_view recipient) {
  return StringPrintf("%02X-", static_cast<unsigned>(reference)) + Suffix(recipient);
}

bool RecordModemMessageReference(std::string_view link_name, std::string_view reply,
                                 std::string_view queue_file_name, std::string_view submit_user,
                                 std::string_view sender, std::string_view recipient) {
  const int reference = ParseCmgsReference(reply);
  if (reference < 0) return false;
  std::string id(queue_file_name.substr(0, queue_file_name.find('.')));
  if (id.size() > kMessageIdMax) id.resize(kMessageIdMax);
  const std::string key = ModemReferenceKey(static_cast<uint8_t>(reference), recipient);
  return SMSCMessageIdAdd(std::string(link_name).c_str(), key.c_str(), id.c_str(),
                          std::string(submit_user).c_str(), std::string(sender).c_str(),
                          std::string(recipient).c_str()) != 0;
}

bool LookupModemMessageReference(std::string_view link_name, std::string_view timestamp_key,
                                 uint8_t reference, std::string_view recipient,
                                 std::string& message_id, std::string& account,
                                 std::string& sender) {
  if (!timestamp_key.empty() &&
      StoreGet(link_name, std::string(timestamp_key) + "-" + Suffix(recipient), message_id,
               account, sender)) {
    return true;
  }
  return reference != 0 &&
         StoreGet(link_name, ModemReferenceKey(reference, recipient), message_id, account, sender);
}

namespace {

// Hands over a status report as the receipt of the sent message that its
// reference finds; whether it is stored.
bool TakeStatusReport(const ModemReceiveContext& context, const ReceivedPdu& r, bool traffic_line) {
  const std::string& phone = context.phone_number;
  std::string id;
  std::string account;
  std::string original_sender = phone;
  LookupModemMessageReference(context.link_name, StatusReportTimestampKey(r), r.message_reference,
                              r.sender, id, account, original_sender);
  const std::string recipient = original_sender.empty() ? phone : original_sender;
  const std::string text =
      Gateway().settings.old_modem_receipt_format ? StatusReportText(r) : ModemReceiptText(r, id);
  WriteDebugLog(kListRoutine, "Message = " + text);
  if (traffic_line) WriteSmsInLog(r.sender, "Text", text, phone);
  return WriteInboundMessage(context.link_name, r.sender, recipient, "", text, 0, 0, r.flags, false,
                             id, account.empty() ? "" : "RouteToLocalUser=" + account);
}

}  // namespace

bool DecodeModemPDU(ModemReceiveContext& context, std::string_view pdu_text, PduOutcome* outcome,
                    const PduTake& take) {
  const bool traffic_line = take.traffic_line;
  PduOutcome kept;
  if (!outcome) outcome = &kept;
  *outcome = PduOutcome{};
  const std::string section = LinkNameToSectionName(context.link_name);
  PduDecodeOptions options;
  options.alpha_sender_address_bug =
      IsTrueSetting(GatewayIniString(section, "AlphaSenderAddressBug", "", 50));
  options.disable_invalid_status_report_check =
      Gateway().settings.disable_invalid_status_report_check;
  const auto log = [](std::string_view line) { WriteDebugLog(kListRoutine, line); };
  const ReceivedPdu r = DecodeReceivedPdu(pdu_text, options, log);
  const std::string& phone = context.phone_number;
  switch (r.kind) {
    case ReceivedPduKind::kDeliver:
      if (r.binary) {
        WriteDebugLog(kListRoutine, "Binary message = " + r.udh_hex + r.data);
        if (traffic_line) WriteSmsInLog(r.sender, "Binary", r.udh_hex + r.data, phone);
      } else {
        WriteDebugLog(kListRoutine, "Message = " + r.data);
        if (traffic_line) WriteSmsInLog(r.sender, "Text", r.data, phone);
      }
      outcome->stored = WriteInboundMessage(context.link_name, r.sender, phone, r.udh_hex, r.data,
                                            r.pid, r.dcs, 0, r.binary, "", "");
      context.last_received = NowSeconds();
      return true;
    case ReceivedPduKind::kStatusReport:
      outcome->stored = TakeStatusReport(context, r, traffic_line);
      return false;
    case ReceivedPduKind::kOtherType:
      WriteDebugLog(kListRoutine, StringPrintf("SMS Message type = %02X", r.message_type));
      return false;
    case ReceivedPduKind::kUnknown:
      break;
  }
  if (take.again && IsPduLineCutShort(pdu_text, take.tpdu_length)) {
    // Damaged on its way from the modem, not unreadable: the modem keeps
    // it, to be read again.
    WriteDebugLog(kListRoutine,
                  StringPrintf("PDU cut short (%zu characters, TPDU length %d): not taken",
                               TrimTrailingWhitespace(pdu_text).size(), take.tpdu_length));
    outcome->stored = false;
    outcome->cut_short = true;
    return false;
  }
  if (traffic_line) WriteSmsInLog(r.sender, "Unknown", pdu_text, phone);
  return false;
}

bool TakeTextModeStatusReport(ModemReceiveContext& context, std::string_view fields,
                              bool traffic_line) {
  WriteDebugLog(kListRoutine, "Status report = " + std::string(fields));
  ReceivedPdu r;
  if (!ParseTextModeStatusReport(fields, r)) {
    if (traffic_line) WriteSmsInLog("", "Unknown", fields, context.phone_number);
    return true;
  }
  return TakeStatusReport(context, r, traffic_line);
}

bool TakeTextModeMessage(ModemReceiveContext& context, std::string_view sender,
                         std::string_view body, bool traffic_line) {
  WriteDebugLog(kListRoutine, "Message = " + std::string(body));
  if (traffic_line) WriteSmsInLog(sender, "Text", body, context.phone_number);
  return WriteInboundMessage(context.link_name, sender, context.phone_number, "", body, 0, 0, 0,
                             false, "", "");
}

ModemChannel::ModemChannel(platform::SerialPort& port, ModemReceiveContext& context,
                           const std::atomic<bool>* stop)
    : port_(port), context_(context), stop_(stop) {}

bool ModemChannel::Write(std::string_view text) {
  const long delay = Gateway().settings.modem_send_delay;
  if (delay > 0) platform::SleepFor(std::chrono::milliseconds(delay), stop_);
  return port_.Write(text, kModemWriteTimeoutMs, stop_);
}

size_t ModemChannel::ReadUntilFinal(std::string& text, size_t max, bool prompt, int seconds) {
  text.clear();
  TakeCarriedLine(text, max);
  const size_t carried = text.size();
  ReadUntilFinalAppending(text, max, prompt, seconds);
  // A line carried over is no reply when nothing else came.
  return KeepCarriedIfNothingCame(text, carried);
}

size_t ModemChannel::KeepCarriedIfNothingCame(std::string& text, size_t carried) {
  if (text.size() > carried) return text.size();
  if (!text.empty()) {
    // Its rest may come with a later reply: it waits for it there.
    carried_line_ = std::move(text);
    text.clear();
  }
  return 0;
}

size_t ModemChannel::ReadOn(std::string& text, size_t max, int seconds) {
  const size_t before = text.size();
  TakeCarriedLine(text, max);
  const size_t taken = text.size();
  ReadUntilFinalAppending(text, max, false, seconds);
  const size_t read = text.size() - taken;
  CarryUnfinishedLine(text, false);
  if (text.size() > before) {
    // The line the text ended in before was not whole: it is taken now.
    size_t line = before;
    while (line > 0 && text[line - 1] != '\r' && text[line - 1] != '\n') --line;
    NoteStoredNotices(std::string_view(text).substr(line));
    const std::string_view added = std::string_view(text).substr(before);
    if (FindUnsolicitedMessage(added) != std::string_view::npos) HandOver(added);
  }
  return read;
}

size_t ModemChannel::ReadUntilFinalAppending(std::string& text, size_t max, bool prompt,
                                             int seconds) {
  const int64_t end = platform::MonotonicMs() + int64_t{seconds} * 1000;
  while (!(stop_ && stop_->load()) && text.size() < max) {
    const int64_t left = end - platform::MonotonicMs();
    if (left < 0) break;
    const long n = port_.Read(text, max - text.size(), static_cast<int>(std::min(left + 1, kReadSliceMs)));
    if (n < 0) {
      WriteDebugLog(kReceiveRoutine, StringPrintf("Error - %X", static_cast<unsigned>(errno)));
      break;
    }
    if (n > 0 && IsFinalModemReply(text, prompt)) break;
  }
  return text.size();
}

size_t ModemChannel::ReadOnce(std::string& text, size_t max, int seconds) {
  // What the first read brings is the reply, even when more of it follows.
  // Unsolicited lines that come before it are no reply: they stay in the
  // text (for the hand-over of the indications among them) and the reply is
  // read after them, within the time the tries would take.
  text.clear();
  TakeCarriedLine(text, max);
  const size_t carried = text.size();
  // No reply: unsolicited lines that came stay in the text for their
  // hand-over; a carried line alone waits on.
  const auto no_reply = [&] {
    KeepCarriedIfNothingCame(text, carried);
    return size_t{0};
  };
  const int64_t wait_ms = int64_t{seconds} * 1000;
  const int64_t end = platform::MonotonicMs() + wait_ms * kReadOnceTries;
  int empty = 0;
  while (text.size() < max) {
    const int64_t left = end - platform::MonotonicMs();
    const long n = port_.Read(text, max - text.size(),
                              static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms)));
    if (n < 0) {
      WriteDebugLog(kReceiveRoutine, StringPrintf("Error - %X", static_cast<unsigned>(errno)));
      return no_reply();
    }
    if (n > 0 && !IsOnlyUnsolicited(text)) return text.size();
    if (n == 0) {
      if (++empty >= kReadOnceTries) return no_reply();
      WriteDebugLog(kReceiveRoutine, "trying again...");
    }
    if (platform::MonotonicMs() >= end) return no_reply();
  }
  return text.size();
}

size_t ModemChannel::Receive(std::string& reply, size_t max, int seconds, bool prompt) {
  const size_t first = Gateway().settings.old_modem_handler && !prompt
                           ? ReadOnce(reply, max, seconds)
                           : ReadUntilFinal(reply, max, prompt, seconds);
  if (FindUnsolicitedMessage(reply) != std::string::npos) {
    // The last indication may still be arriving: its rest is read, and no
    // more (what the modem sends after it waits for the next reply).
    const int64_t end = platform::MonotonicMs() + int64_t{kIndicationRestSeconds} * 1000;
    while (reply.size() < max && IndicationStillComing(reply) && !(stop_ && stop_->load())) {
      const int64_t left = end - platform::MonotonicMs();
      if (left < 0 || port_.Read(reply, max - reply.size(),
                                 static_cast<int>(std::min(left + 1, kReadSliceMs))) < 0) {
        break;
      }
    }
  }
  CarryUnfinishedLine(reply, prompt);
  if (FindUnsolicitedMessage(reply) != std::string::npos) HandOver(reply);
  NoteStoredNotices(reply);
  if (prompt) {
    if (const size_t cds = FindTextNoCase(reply, "+CDS:"); cds != std::string::npos) {
      WriteDebugLog("ReceiveModemCommandWaitToSend", reply.substr(cds));
    }
  }
  return std::min(first, reply.size());
}

void ModemChannel::CarryUnfinishedLine(std::string& text, bool prompt) {
  if (text.empty() || text.back() == '\r' || text.back() == '\n') return;
  const size_t last = text.find_last_of("\r\n");
  const size_t start = last == std::string::npos ? 0 : last + 1;
  // Only what comes after a final result is none of the reply: a line of
  // the reply itself, or of an indication, is left where it is.
  if (text.size() - start > kCarriedLineMax || IndicationStillComing(text) ||
      !IsFinalModemReply(std::string_view(text).substr(0, start), prompt)) {
    return;
  }
  carried_line_ = text.substr(start);
  text.resize(start);
}

void ModemChannel::TakeCarriedLine(std::string& text, size_t max) {
  if (carried_line_.empty()) return;
  if (text.size() < max) text.append(carried_line_, 0, max - text.size());
  carried_line_.clear();
}

void ModemChannel::NoteStoredNotices(std::string_view text) {
  if (!Contains(text, "+CMTI:")) return;
  const std::string rest = WithoutIndications(text);
  const std::string_view r = rest;
  for (size_t pos = 0; pos < r.size();) {
    const size_t end = LineEnd(r, pos);
    if (end == r.size()) break;  // a line still coming: taken with the rest of it
    std::string storage;
    unsigned index = 0;
    if (ParseStoredNotice(r.substr(pos, end - pos), storage, index)) {
      const auto names = [&](const std::pair<std::string, unsigned>& entry) {
        return entry.second == index && platform::EqualsNoCase(entry.first, storage);
      };
      if (context_.deleting && names(*context_.deleting)) {
        context_.deletion_announced = true;
      } else {
        auto& undeleted = context_.stored_undeleted;
        for (auto it = undeleted.begin(); it != undeleted.end();) {
          if (!names(it->first)) {
            ++it;
            continue;
          }
          WriteDebugLog(kListRoutine, StringPrintf("Message index %u in message storage %s "
                                                   "holds a new message",
                                                   index, it->first.first.c_str()));
          it = undeleted.erase(it);
        }
      }
    }
    pos = NextLine(r, end);
  }
}

void ModemChannel::HandOver(std::string_view text) {
  std::deque<ModemIndication> work;
  for (ModemIndication& i : ParseIndications(text)) work.push_back(std::move(i));
  TakeIndications(std::move(work));
}

void ModemChannel::TakeIndications(std::deque<ModemIndication> work) {
  size_t handled = 0;
  while (!work.empty() && handled < kIndicationsPerReplyMax) {
    ModemIndication ind = std::move(work.front());
    work.pop_front();
    ++handled;
    WriteDebugLog(kReceiveRoutine, "Processing +CMT: Message");
    if (!ind.text_mode && !ind.decodable) {
      WriteDebugLog(kReceiveRoutine, "Indication without a PDU line skipped");
      continue;
    }
    bool stored = true;
    if (ind.report) {
      stored = TakeTextModeStatusReport(context_, ind.body);
    } else if (ind.text_mode) {
      stored = TakeTextModeMessage(context_, ind.sender, ind.body);
    } else {
      // Cut short, it is not acknowledged: the network delivers it again.
      PduTake take;
      take.tpdu_length = ind.length;
      take.again = context_.acknowledge;
      PduOutcome outcome;
      DecodeModemPDU(context_, ind.body, &outcome, take);
      stored = outcome.stored;
    }
    if (context_.acknowledge) {
      // Only what is stored is acknowledged: the network delivers the rest
      // again (and the modem keeps further messages in its storage then).
      if (!stored) {
        WriteDebugLog(kReceiveRoutine, "Message not stored: not acknowledged");
        continue;
      }
      if (hold_acknowledgements_) {
        ++held_acknowledgements_;
        WriteDebugLog(kReceiveRoutine, "AT+CNMA once the message being sent is through");
        continue;
      }
      Acknowledge(work);
    }
  }
}

void ModemChannel::Acknowledge(std::deque<ModemIndication>& more) {
  // The acknowledgement's own answer is read here, so that it cannot be
  // taken for the answer of the next command.
  WriteDebugLog(kReceiveRoutine, "AT+CNMA");
  if (!Write("AT+CNMA\r")) return;
  std::string answer;
  ReadUntilFinal(answer, kModemReplyMax, false, kAcknowledgeSeconds);
  CarryUnfinishedLine(answer, false);
  NoteStoredNotices(answer);
  for (ModemIndication& i : ParseIndications(answer)) more.push_back(std::move(i));
}

void ModemChannel::ReleaseAcknowledgements() {
  hold_acknowledgements_ = false;
  std::deque<ModemIndication> more;
  for (; held_acknowledgements_ > 0; --held_acknowledgements_) Acknowledge(more);
  if (!more.empty()) TakeIndications(std::move(more));
}

ModemChannel::AcknowledgementsHeld::AcknowledgementsHeld(ModemChannel& channel)
    : channel_(channel) {
  channel_.hold_acknowledgements_ = true;
}

ModemChannel::AcknowledgementsHeld::~AcknowledgementsHeld() {
  channel_.ReleaseAcknowledgements();
}

ModemChannel::Outcome ModemChannel::Command(std::string_view text, std::string& reply, int seconds,
                                            size_t max) {
  reply.clear();
  if (!Write(std::string(text) + "\r")) return Outcome::kNotWritten;
  if (Receive(reply, max, seconds) == 0) return Outcome::kNoReply;
  return IsModemReplyOK(reply) ? Outcome::kOk : Outcome::kNotOk;
}

namespace {

// What a record of the context keeps of an entry.
std::string Listed(const ModemListingEntry& e) {
  return e.sender + '\n' + e.time + '\n' + e.body;
}

// Whether the entry's PDU line came cut short: a listing that holds it so
// says nothing of which message the entry is.
bool ListedCutShort(const ModemListingEntry& e, bool text_mode) {
  return !text_mode && IsPduLineCutShort(e.body, e.length);
}

// A text body may hold what reads like a result ("ERROR" in it, a line
// "OK"): while no result line of its own has come after the last entry, a
// body is still open and the listing is read on. Lines the modem sends after
// that result do not extend it.
void ReadTextListingOn(ModemChannel& channel, std::string& listing) {
  const int64_t until = platform::MonotonicMs() + int64_t{kListingSeconds} * 1000;
  while (listing.size() < kModemListingMax && IsFinalModemReply(listing, false) &&
         !IsModemListingEnded(listing) && platform::MonotonicMs() < until &&
         channel.ReadOn(listing, kModemListingMax, kListingPauseSeconds) > 0) {
  }
}

// What the modem's storage holds at an index, after a deletion.
enum class EntryNow { kUnknown, kGone, kSame, kOther };

// Lists the whole storage (unread entries become read, and are taken with
// the read ones) and says what the index holds: nothing, the entry listed
// before (listed, as Listed gives it), another one, or unknown when the
// listing did not end with OK within its buffer, or gave the entry cut
// short. answered: false when nothing came.
EntryNow ListEntryAgain(ModemChannel& channel, unsigned index, std::string_view listed,
                        bool& answered) {
  const bool text_mode = channel.context().text_mode;
  std::string listing;
  answered = channel.Write(text_mode ? "AT+CMGL=\"ALL\"\r" : "AT+CMGL=4\r") &&
             channel.Receive(listing, kModemListingMax, kListingSeconds) > 0;
  if (!answered) return EntryNow::kUnknown;
  if (text_mode) ReadTextListingOn(channel, listing);
  WriteDebugLog(kListRoutine, listing);
  if (listing.size() >= kModemListingMax || ListingResult(listing) != "OK") {
    return EntryNow::kUnknown;
  }
  for (const ModemListingEntry& e : ParseModemListing(listing, text_mode)) {
    if (e.index != index) continue;
    if (ListedCutShort(e, text_mode)) return EntryNow::kUnknown;
    return Listed(e) == listed ? EntryNow::kSame : EntryNow::kOther;
  }
  return EntryNow::kGone;
}

// The entries of a listing read into listing handed over, a listing longer
// than the buffer in chunks, and those stored deleted. read_ones: the
// listing is of the messages the modem has marked read. tried: the indices
// of this storage handed over in this poll, each tried once a poll. False
// when the modem refused a deletion.
bool TakeListing(ModemChannel& channel, std::string& listing, bool read_ones,
                 const char* pass_storage, const std::string& storage_key,
                 std::set<unsigned>& tried) {
  ModemReceiveContext& context = channel.context();
  if (context.text_mode) ReadTextListingOn(channel, listing);
  // A listing longer than the buffer goes on in the modem after the cut:
  // its entries are taken in chunks, the entry cut at a chunk's end with the
  // next chunk. Deletions wait for the end of the listing.
  // Entries to delete, with what was listed under them.
  std::vector<std::pair<unsigned, std::string>> handled;
  for (size_t chunk = 1;; ++chunk) {
    const bool cut = listing.size() >= kModemListingMax && !IsFinalModemReply(listing, false);
    size_t complete = listing.size();
    if (cut) {
      const size_t last = listing.rfind("+CMGL:");
      complete = last == std::string::npos ? 0 : last;
    }
    for (const ModemListingEntry& e :
         ParseModemListing(std::string_view(listing).substr(0, complete), context.text_mode)) {
      // A listing that repeats itself, or lists again what was tried in this
      // poll, hands nothing in twice.
      if (!tried.insert(e.index).second) continue;
      const std::pair<std::string, unsigned> entry(storage_key, e.index);
      const std::string listed = Listed(e);
      auto undeleted = context.stored_undeleted.find(entry);
      auto failed = context.not_stored.find(entry);
      // Listed with other content, read or unread (a listing of the whole
      // storage marks new entries read), the index holds a new message; one
      // listed cut short is not known yet to be either.
      if (undeleted != context.stored_undeleted.end() && undeleted->second != listed) {
        if (!ListedCutShort(e, context.text_mode)) context.stored_undeleted.erase(undeleted);
        undeleted = context.stored_undeleted.end();
      }
      if (!read_ones) {
        // Unread: a new message under that index, unless it is the one
        // recorded there, which the modem left unread.
        if (failed != context.not_stored.end() && failed->second.listed != listed) {
          context.not_stored.erase(failed);
          failed = context.not_stored.end();
        }
      }
      if (undeleted != context.stored_undeleted.end()) {
        WriteDebugLog(kListRoutine, StringPrintf("Message index %u in message storage %s was "
                                                 "stored before; deleting it",
                                                 e.index, pass_storage));
        handled.push_back({e.index, listed});
        continue;
      }
      // A message tried before is tried again once in a while, and has its
      // SMSIN line already: one a message.
      const bool again = failed != context.not_stored.end();
      if (again && NowSeconds() - failed->second.tried < kStoreRetrySeconds) continue;
      const bool logged = again && failed->second.traffic_logged;
      WriteDebugLog(kListRoutine, StringPrintf("Decoding received message index %u from "
                                               "message storage %s",
                                               e.index, pass_storage));
      const int64_t clock = context.last_received;
      bool stored = true;
      bool cut_short = false;
      if (e.report) {
        stored = TakeTextModeStatusReport(context, e.body, !logged);
      } else if (context.text_mode) {
        stored = TakeTextModeMessage(context, e.sender, e.body, !logged);
        context.last_received = NowSeconds();
      } else {
        if (!e.decodable) continue;
        PduTake take;
        take.tpdu_length = e.length;
        take.again = true;
        take.traffic_line = !logged;
        PduOutcome outcome;
        DecodeModemPDU(context, e.body, &outcome, take);
        stored = outcome.stored;
        cut_short = outcome.cut_short;
      }
      if (!stored) {
        // Deleted, it would be lost: it stays where the modem keeps it, to
        // be tried again in a while (listed as read, or still as unread). A
        // try again is no new traffic.
        if (read_ones || again) context.last_received = clock;
        context.not_stored[entry] = {NowSeconds(), logged || !cut_short, listed};
        WriteDebugLog(kListRoutine,
                      StringPrintf(cut_short ? "Message index %u was listed cut short; it stays "
                                               "in message storage %s"
                                             : "Message index %u could not be stored; it stays "
                                               "in message storage %s",
                                   e.index, pass_storage));
        continue;
      }
      context.not_stored.erase(entry);
      handled.push_back({e.index, listed});
    }
    if (!cut || chunk >= kListingChunksMax) break;
    // An entry longer than a whole buffer is no message: it is dropped.
    listing.erase(0, complete == 0 ? listing.size() : complete);
    if (channel.ReadOn(listing, kModemListingMax, kListingSeconds) == 0) break;
    if (Contains(listing, "+CMGL:")) WriteDebugLog(kListRoutine, listing);
  }
  bool result = true;
  // Whether the modem still answers: one that does not is not asked about
  // each deletion it left unanswered.
  bool answering = true;
  std::string reply;
  for (auto& [index, listed] : handled) {
    const std::pair<std::string, unsigned> entry(storage_key, index);
    const std::string del = StringPrintf("AT+CMGD=%u", index);
    WriteDebugLog(kListRoutine, del);
    reply.clear();
    // A notice of a message stored at the index from now on is of one that
    // came after this deletion freed it.
    context.deleting = entry;
    context.deletion_announced = false;
    const bool written = channel.Write(del + "\r");
    if (written) channel.Receive(reply, kModemReplyMax, 60);
    WriteDebugLog(kListRoutine, reply);
    const bool refused = reply.find("ERROR") != std::string::npos;
    if (refused) result = false;
    context.not_stored.erase(entry);
    if (IsModemReplyOK(reply) && !refused) {
      context.stored_undeleted.erase(entry);
      context.deleting.reset();
      continue;
    }
    // Stored and maybe still there: not stored again when it is listed.
    context.stored_undeleted[entry] = listed;
    // The answer was lost, and the deletion may have been done: the modem
    // puts the next message it receives at the freed index, maybe the same
    // text from the same sender. Its notice of that message (+CMTI) while
    // the answer was awaited says so; without one, what the index holds is
    // asked now, before any such message is taken for the one stored. A
    // notice that comes with the listing says so too.
    EntryNow now = EntryNow::kUnknown;
    if (written && !refused && context.deletion_announced) {
      now = EntryNow::kOther;
    } else if (written && !refused && answering) {
      now = ListEntryAgain(channel, index, listed, answering);
      if (context.deletion_announced) now = EntryNow::kOther;
    }
    context.deleting.reset();
    switch (now) {
      case EntryNow::kGone:
        WriteDebugLog(kListRoutine, StringPrintf("Message index %u is gone from message "
                                                 "storage %s",
                                                 index, pass_storage));
        context.stored_undeleted.erase(entry);
        break;
      case EntryNow::kOther:
        WriteDebugLog(kListRoutine, StringPrintf("Message index %u in message storage %s "
                                                 "holds a new message",
                                                 index, pass_storage));
        context.stored_undeleted.erase(entry);
        break;
      case EntryNow::kSame:
        WriteDebugLog(kListRoutine, StringPrintf("Message index %u is still in message "
                                                 "storage %s",
                                                 index, pass_storage));
        break;
      case EntryNow::kUnknown:
        break;
    }
  }
  return result;
}

}  // namespace

bool ModemReceiveMessages(ModemChannel& channel) {
  ModemReceiveContext& context = channel.context();
  const std::string section = LinkNameToSectionName(context.link_name);
  std::string storage = GatewayIniString(section, "ReceiveTo", "", 20);
  const bool direct = platform::EqualsNoCase(storage, "Direct");
  if (direct) storage.clear();
  bool result = true;
  std::string reply;
  if (storage.empty() && channel.Write("AT+CPMS=?\r") &&
      channel.Receive(reply, kModemReplyMax, 60) > 0 && reply.find("\"ME\"") == std::string::npos) {
    storage = "SM";
  }
  std::string listing;
  // Per storage: the indices handed over in this poll (with a storage name
  // set, both passes list the same storage).
  std::map<std::string, std::set<unsigned>> tried;
  for (const char* pass_storage : {"ME", "SM"}) {
    if (storage.empty()) {
      if (!channel.Write(StringPrintf("AT+CPMS=\"%s\"\r", pass_storage))) return result;
      channel.Receive(listing, kModemListingMax, 60);
    }
    const std::string storage_key = storage.empty() ? pass_storage : storage;
    if (context.text_mode) {
      if (!channel.Write("AT+CMGL=\"REC UNREAD\"\r") ||
          channel.Receive(listing, kModemListingMax, kListingSeconds) == 0) {
        continue;
      }
      if (Contains(listing, "+CMGL:")) {
        WriteDebugLog(kListRoutine, listing);
      } else if (!IsModemReplyOK(listing) && !direct && Contains(listing, "ERROR")) {
        result = false;
        if (channel.Write("AT+CMGL=\"UREAD\"\r") &&
            channel.Receive(listing, kModemListingMax, kListingSeconds) > 0 &&
            (Contains(listing, "+CMGL:") || IsModemReplyOK(listing))) {
          WriteDebugLog(kListRoutine, listing);
          result = true;
        }
      }
    } else {
      if (!channel.Write("AT+CMGL=0\r") ||
          channel.Receive(listing, kModemListingMax, kListingSeconds) == 0) {
        continue;
      }
      if (Contains(listing, "+CMGL:")) {
        WriteDebugLog(kListRoutine, listing);
      } else if (!IsModemReplyOK(listing) && !direct) {
        WriteDebugLog(kListRoutine, listing);
        if (Contains(listing, "ERROR")) result = false;
      }
    }
    std::set<unsigned>& tried_here = tried[storage_key];
    if (!TakeListing(channel, listing, false, pass_storage, storage_key, tried_here)) {
      result = false;
    }
    if (!result) continue;
    // The received messages the modem has marked read: those the gateway
    // could not store before, or whose deletion the modem did not confirm,
    // are taken now. A modem that cannot list them is not questioned for it.
    if (!channel.Write(context.text_mode ? "AT+CMGL=\"REC READ\"\r" : "AT+CMGL=1\r") ||
        channel.Receive(listing, kModemListingMax, kListingSeconds) == 0) {
      continue;
    }
    if (!Contains(listing, "+CMGL:")) {
      if (!IsModemReplyOK(listing)) WriteDebugLog(kListRoutine, listing);
      continue;
    }
    WriteDebugLog(kListRoutine, listing);
    if (!TakeListing(channel, listing, true, pass_storage, storage_key, tried_here)) {
      result = false;
    }
  }
  return result;
}

}  // namespace gw
