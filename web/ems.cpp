#include "web/ems.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/accounting.h"
#include "core/codepage.h"
#include "core/gsm7.h"
#include "core/quota.h"
#include "core/sms_segments.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "core/traffic_log.h"
#include "platform/os/dir_list.h"
#include "web/request_params.h"

namespace gw {
namespace {

// ---- The submission loop ----

AccountingMessage Accounting(const Submission& s, const QueuedMessage& m) {
  AccountingMessage a;
  a.account = s.who.account;
  a.submit_ip = s.who.peer;
  a.sender = s.sender;
  a.pid = m.pid;
  a.dcs = m.dcs;
  return a;
}

// ---- EMS parsing ----

constexpr uint8_t kLarge = 0x04;
constexpr uint8_t kSmall = 0x08;
constexpr uint8_t kBold = 0x10;
constexpr uint8_t kItalic = 0x20;
constexpr uint8_t kUnderline = 0x40;
constexpr uint8_t kStrike = 0x80;
constexpr uint8_t kNoColour = 255;
// Hexadecimal characters of the concatenation element.
constexpr size_t kConcatElementHex = 10;

struct FormatTag {
  std::string_view tag;
  uint8_t set;
  uint8_t clear;
};
constexpr FormatTag kFormatTags[] = {
    {"<b>", kBold, 0},           {"</b>", 0, kBold},       {"<i>", kItalic, 0},
    {"</i>", 0, kItalic},        {"<u>", kUnderline, 0},   {"</u>", 0, kUnderline},
    {"<small>", kSmall, kLarge}, {"</small>", 0, kSmall},  {"<big>", kLarge, kSmall},
    {"</big>", 0, kLarge},       {"<strike>", kStrike, 0}, {"</strike>", 0, kStrike},
};

struct NamedValue {
  std::string_view name;
  uint8_t value;
};
constexpr NamedValue kColours[] = {
    {"black", 0},  {"gray", 8},  {"grey", 8},  {"white", 9},    {"red", 10},    {"yellow", 11},
    {"green", 12}, {"cyan", 13}, {"blue", 14}, {"magenta", 15}, {"purple", 15},
};
constexpr NamedValue kSounds[] = {
    {"chimesh", 0}, {"chimesl", 1}, {"ding", 2}, {"tada", 3},    {"noti", 4},
    {"drum", 5},    {"clap", 6},    {"fan", 7},  {"chordsh", 8}, {"chordsl", 9},
};
constexpr NamedValue kAnimations[] = {
    {"flir", 0},  {"glad", 1},  {"scep", 2}, {"skep", 2},  {"sad", 3},  {"wow", 4},
    {"cry", 5},   {"wink", 6},  {"laug", 7}, {"indi", 8},  {"inlo", 9}, {"love", 9},
    {"conf", 10}, {"tong", 11}, {"ang", 12}, {"glas", 13}, {"dev", 14},
};

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Bytes of the UTF-8 character that starts with lead (bounded by the caller).
size_t Utf8CharLength(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xF8 && lead <= 0xFB) return 5;
  if (lead >= 0xFC && lead <= 0xFD) return 6;
  return 1;
}

// The value of a colour, sound or animation tag whose name ends at the start
// of tag: after '=' and an optional quote a name of the table (as a prefix of
// the text) or a decimal number; a number also where the search for '=' first
// meets a digit. nullopt when there is none.
std::optional<uint8_t> TagValue(std::string_view tag, const NamedValue* table, size_t table_size,
                                bool numbers) {
  size_t i = 0;
  while (i < tag.size() && tag[i] != '>' && tag[i] != '=' && !(tag[i] >= '0' && tag[i] <= '9')) ++i;
  if (i == tag.size() || tag[i] == '>') return std::nullopt;
  if (tag[i] == '=') {
    ++i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) ++i;
    std::string_view rest = tag.substr(i);
    for (size_t n = 0; n < table_size; ++n) {
      if (StartsNoCase(rest, table[n].name)) return table[n].value;
    }
  }
  if (!numbers || i >= tag.size() || tag[i] < '0' || tag[i] > '9') return std::nullopt;
  unsigned value = 0;
  for (; i < tag.size() && tag[i] >= '0' && tag[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(tag[i] - '0');
    if (value > 255) return std::nullopt;  // no such element value
  }
  return static_cast<uint8_t>(value);
}

class EmsParser {
 public:
  explicit EmsParser(bool ucs2) : ucs2_(ucs2) { segments_.emplace_back(); }

  EmsMessage Parse(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !stopped_) {
      if (text[i] != '<') {
        size_t len = std::min(Utf8CharLength(static_cast<unsigned char>(text[i])), text.size() - i);
        AddCharacter(text.substr(i, len));
        i += len;
      } else {
        i = Tag(text, i);
      }
    }
    ClosePending();
    // A segment that was opened for an element that then covered nothing.
    while (segments_.size() > 1 && segments_.back().text.empty() &&
           segments_.back().header.empty()) {
      segments_.pop_back();
    }
    EmsMessage m;
    m.ucs2 = ucs2_;
    for (Segment& s : segments_) m.segments.push_back({std::move(s.text), std::move(s.header)});
    return m;
  }

 private:
  struct Segment {
    std::string text;
    std::string header;
    size_t chars = 0;  // the position counter
    size_t size = 0;   // septets or units, for the room left
  };

  Segment& Current() { return segments_.back(); }

  // Whether the segment still fits kEmsSegmentHex with that much more header
  // (hexadecimal characters) and data (septets or units).
  bool Room(size_t more_header, size_t more_size) {
    const Segment& s = Current();
    const size_t count = s.size + more_size;
    const size_t data_hex = ucs2_ ? 4 * count : 2 * (7 * (count / 8) + count % 8);
    return s.header.size() + more_header + data_hex + kConcatElementHex <= kEmsSegmentHex;
  }

  // Starts the next segment, the active format carried over; false (and
  // parsing stops) when the twentieth is full.
  bool NextSegment() {
    ClosePending();
    if (segments_.size() >= kEmsSegmentsMax) {
      stopped_ = true;
      return false;
    }
    segments_.emplace_back();
    if (Active()) OpenElement();
    return true;
  }

  bool Active() const { return format_ != 0 || colour_ != kNoColour; }

  void OpenElement() {
    Segment& s = Current();
    pending_ = true;
    pending_start_ = s.header.size();
    pending_covered_ = 0;
    const unsigned position = static_cast<unsigned>(s.chars & 0xFF);
    s.header += colour_ == kNoColour
                    ? StringPrintf("0A03%02X00%02X", position, format_)
                    : StringPrintf("0A04%02X00%02X%02X", position, format_, colour_);
  }

  void ClosePending() {
    if (!pending_) return;
    pending_ = false;
    std::string& h = Current().header;
    if (pending_covered_ > 0) {
      h.replace(pending_start_ + 6, 2,
                StringPrintf("%02X", static_cast<unsigned>(pending_covered_ & 0xFF)));
    } else {
      // Only the element itself goes: a sound or an animation placed behind
      // it stays.
      const size_t len = h.compare(pending_start_, 4, "0A04") == 0 ? 12 : 10;
      h.erase(pending_start_, len);
    }
  }

  void AddCharacter(std::string_view ch) {
    std::u16string units;
    std::array<uint8_t, 8> septets{};
    size_t size;
    if (ucs2_) {
      size = Utf8ToUcs2(ch, units, 2);
    } else {
      size = Utf8ToGsm(ch, septets);
    }
    if (size == 0) return;
    if (!Room(0, size) && !NextSegment()) return;
    Segment& s = Current();
    if (ucs2_) {
      for (char16_t& u : units) {
        if (u == 0) u = u' ';
      }
      s.text += UnitsToHex(units);
    } else {
      s.text.append(ch);
    }
    const size_t positions = ucs2_ ? size : 1;
    s.chars += positions;
    s.size += size;
    if (pending_) pending_covered_ += positions;
  }

  // Applies the tag at text[at] ('<'); the position behind it.
  size_t Tag(std::string_view text, size_t at) {
    const std::string_view rest = text.substr(at);
    size_t close = rest.find('>');
    const size_t end = close == std::string_view::npos ? text.size() : at + close + 1;
    const std::string_view tag = text.substr(at, end - at);

    for (const FormatTag& f : kFormatTags) {
      if (StartsNoCase(rest, f.tag)) {
        const uint8_t format = static_cast<uint8_t>((format_ | f.set) & ~f.clear);
        if (format != format_) {
          format_ = format;
          Changed();
        }
        return at + f.tag.size();
      }
    }
    if (StartsNoCase(rest, "</color") || StartsNoCase(rest, "</colour")) {
      if (colour_ != 0) {
        colour_ = 0;
        Changed();
      }
      return end;
    }
    if (StartsNoCase(rest, "<colour") || StartsNoCase(rest, "<color")) {
      const size_t name = StartsNoCase(rest, "<colour") ? 7 : 6;
      std::optional<uint8_t> colour =
          TagValue(tag.substr(name), kColours, std::size(kColours), false);
      if (colour && *colour != colour_) {
        colour_ = *colour;
        Changed();
      }
      return end;
    }
    if (StartsNoCase(rest, "<sound")) {
      Element("0B02", TagValue(tag.substr(6), kSounds, std::size(kSounds), true));
      return end;
    }
    if (StartsNoCase(rest, "<animation")) {
      Element("0D02", TagValue(tag.substr(10), kAnimations, std::size(kAnimations), true));
      return end;
    }
    return end;  // a tag of no meaning here is dropped
  }

  // A predefined sound or animation at the current position.
  void Element(const char* id, std::optional<uint8_t> value) {
    if (!value) return;
    if (!Room(8, 0) && !NextSegment()) return;
    Segment& s = Current();
    s.header += StringPrintf("%s%02X%02X", id, static_cast<unsigned>(s.chars & 0xFF), *value);
  }

  // The format or the colour changed: the element so far ends, and one for
  // what follows begins.
  void Changed() {
    ClosePending();
    if (!Active()) return;
    if (!Room(colour_ == kNoColour ? 10 : 12, 0) && !NextSegment()) return;
    if (!pending_) OpenElement();  // a new segment has its own already
  }

  const bool ucs2_;
  std::vector<Segment> segments_;
  bool stopped_ = false;
  uint8_t format_ = 0;
  uint8_t colour_ = kNoColour;
  bool pending_ = false;
  size_t pending_start_ = 0;
  size_t pending_covered_ = 0;
};

}  // namespace

std::string QueuedMessage::PartUdh(uint8_t reference, size_t index) const {
  const std::string& elements = parts[index].elements;
  if (parts.size() > 1) return ConcatPartUdh(reference, parts.size(), index + 1, elements);
  return StringPrintf("%02X", static_cast<unsigned>((elements.size() / 2) & 0xFF)) + elements;
}

SubmitOutcome SubmitQueuedMessage(const WebRequest& request, const Submission& s,
                                  const SmsSettings& settings, const QueuedMessage& m) {
  SubmitOutcome outcome;
  const std::string& account = s.who.account;
  if (m.parts.empty()) return outcome;

  if (!account.empty()) {
    const uint32_t count = static_cast<uint32_t>(s.recipients.size() * m.parts.size());
    std::string reason;
    AccountingMessage admit = Accounting(s, m);
    admit.binary = m.admit_binary;
    admit.udh_hex = m.admit_udh;
    admit.data = m.admit_data;
    if (!AdmitAccountMessages(account, admit, s.recipients, count, reason)) {
      outcome.refused = true;
      outcome.reason = reason;
      return outcome;
    }
  }

  SmsQueueFields fields = CommonQueueFields(s);
  fields.pid = m.pid;
  fields.dcs = m.dcs;
  fields.binary = true;
  const std::string sub = settings.separate_user_queues ? account : std::string();
  const uint32_t count = static_cast<uint32_t>(m.parts.size());
  uint32_t written = 0;
  for (size_t i = 0; i < s.recipients.size(); ++i) {
    const std::string& recipient = s.recipients[i];
    const std::string directory = GetQueueDirectory(sub, static_cast<uint32_t>(i));
    const uint8_t reference = count > 1 ? NextFreeConcatReference(directory, recipient) : 0;
    fields.phone_number = recipient;
    for (uint32_t part = 0; part < count; ++part) {
      fields.data = m.parts[part].data;
      fields.udh = m.PartUdh(reference, part);
      const std::string text =
          SmsQueueFileText(fields, m.order, &request, &settings.extra_http_args);
      std::optional<std::string> path =
          count == 1
              ? CreateUniqueFile(directory, "req", text)
              : CreateSegmentQueueFile(directory, recipient, reference, count, part + 1, text);
      if (!path) {  // that part is neither sent nor charged
        outcome.not_queued.Add(recipient);
        continue;
      }
      const std::string name = std::string(FileBaseName(*path));
      WriteSmsWebLog(s.who.peer, account, name, m.web_type_word);
      if (!account.empty()) {
        MessageDetails details;
        details.binary = true;
        details.pid = m.pid;
        details.dcs = m.dcs;
        details.udh = fields.udh;
        details.data = fields.data;
        details.sender = s.sender;
        WriteUserSmsLog(account, "SMSSubmit", recipient, s.who.peer, name, m.account_type_word,
                        details);
        AccountingMessage notify = Accounting(s, m);
        notify.binary = true;
        notify.udh_hex = fields.udh;
        notify.data = fields.data;
        AccountingNotify(notify, recipient, name);
        ++written;
      }
      outcome.answers.push_back(
          StringPrintf("MessageID=%s, Recipient=%s", name.c_str(), recipient.c_str()));
    }
  }
  if (!account.empty() && written > 0) {
    ChargeAccountMessages(account, written);
  }
  return outcome;
}

EmsMessage ParseEmsText(std::string_view text) {
  return EmsParser(UTF8StringRequiresUnicodeEncoding(text)).Parse(text);
}

QueuedMessage PlanEmsMessage(const EmsMessage& ems, std::string_view text, uint8_t pid,
                             uint8_t dcs) {
  QueuedMessage m;
  m.order = QueueKeyOrder::kParts;
  m.web_type_word = "EMSText";
  m.account_type_word = "EMSTText";
  m.pid = pid;
  m.dcs = ems.ucs2 ? 0x08 : dcs;
  m.admit_binary = false;
  m.admit_data = std::string(text);
  const size_t concat_octets = ems.segments.size() > 1 ? 5 : 0;
  for (const EmsSegment& segment : ems.segments) {
    QueuedMessage::Part part;
    part.elements = segment.header;
    if (ems.ucs2) {
      part.data = segment.text.substr(0, kEmsUcs2DataMax - kEmsUcs2DataMax % 4);
    } else {
      std::vector<uint8_t> septets(kMaxCountedSeptets);
      septets.resize(Utf8ToGsm(segment.text, septets));
      const size_t header_octets = segment.header.size() / 2 + concat_octets;
      part.data = PackSeptetsToHex(septets, header_octets + 1);
    }
    m.parts.push_back(std::move(part));
  }
  return m;
}

SubmitOutcome SubmitEmsMessage(const WebRequest& request, const Submission& s,
                               const SmsSettings& settings) {
  std::string text = RequestValue(request, "EMSText", kEmsTextMax);
  if (s.code_page != 0) CodePageToUtf8(text, kEmsTextMax + 1, s.code_page);
  const EmsMessage ems = ParseEmsText(text);
  return SubmitQueuedMessage(request, s, settings, PlanEmsMessage(ems, text, s.pid, s.dcs));
}

}  // namespace gw
