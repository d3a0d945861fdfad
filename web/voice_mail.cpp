#include "web/voice_mail.h"

#include <vector>

#include "core/gsm7.h"
#include "core/sms_segments.h"
#include "core/strings.h"
#include "core/text_encoding.h"
#include "platform/os/dir_list.h"

namespace gw {
namespace {

constexpr uint8_t kActive = 0xC8;
// Octets of the header the text is packed behind: length, element id,
// element length, type, count.
constexpr size_t kIndicationHeaderOctets = 5;

struct NamedKind {
  std::string_view name;
  VoiceMailKind kind;
};
constexpr NamedKind kKinds[] = {
    {"FaxOn", {0xC9, 0x01}},    {"FaxOff", {0xC1, 0x01}},   {"EMailOn", {0xCA, 0x02}},
    {"EMailOff", {0xC2, 0x02}}, {"OtherOn", {0xCB, 0x03}},  {"OtherOff", {0xC3, 0x03}},
    {"VideoOn", {0xCB, 0x07}},  {"VideoOff", {0xC3, 0x07}},
};

}  // namespace

VoiceMailKind VoiceMailKindOf(std::string_view value) {
  for (const NamedKind& k : kKinds) {
    if (platform::EqualsNoCase(value, k.name)) return k.kind;
  }
  return IsTrueSetting(value) ? VoiceMailKind{0xC8, 0x00} : VoiceMailKind{0xC0, 0x00};
}

uint8_t VoiceMailCount(std::string_view text) {
  text = SkipWhitespace(text);
  unsigned count = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    count = count * 10 + static_cast<unsigned>(text[i] - '0');
    if (count > 255) return 255;
  }
  return count == 0 ? 1 : static_cast<uint8_t>(count);
}

QueuedMessage PlanVoiceMail(std::string_view value, std::string_view count_text,
                            const Submission& s) {
  const VoiceMailKind kind = VoiceMailKindOf(value);
  const uint8_t count = (kind.dcs & kActive) == kActive ? VoiceMailCount(count_text) : 0;
  QueuedMessage m;
  m.order = QueueKeyOrder::kUcs2Parts;
  m.web_type_word = "VoiceMail";
  m.account_type_word = "VoiceMail";
  m.pid = 0;
  m.dcs = kind.dcs;
  QueuedMessage::Part part;
  part.elements = StringPrintf("0102%02X%02X", kind.type, count);
  // A binary request's data is no text for the phone.
  const std::string_view text = s.binary ? std::string_view() : std::string_view(s.text);
  if (!text.empty()) {
    if (UTF8StringRequiresUnicodeEncoding(text)) {
      std::u16string units;
      Utf8ToUcs2(text, units, kVoiceMailUcs2Units);
      part.data = UnitsToHex(units);
      m.dcs |= 0x20;  // store the message, UCS-2
    } else {
      std::vector<uint8_t> septets(kVoiceMailSeptets);
      septets.resize(Utf8ToGsm(text, septets, kVoiceMailSeptets));
      part.data = PackSeptetsToHex(septets, kIndicationHeaderOctets);
      m.dcs |= 0x10;  // store the message, 7-bit
    }
  }
  m.parts.push_back(part);
  m.admit_binary = true;
  m.admit_udh = m.PartUdh(0, 0);
  m.admit_data = part.data;
  return m;
}

SubmitOutcome SubmitVoiceMail(const WebRequest& request, const Submission& s,
                              const SmsSettings& settings) {
  const std::string value = RequestValue(request, "VoiceMail", 100);
  const std::string count = RequestValue(request, "VoiceMailMessageCount", 100);
  return SubmitQueuedMessage(request, s, settings, PlanVoiceMail(value, count, s));
}

}  // namespace gw
