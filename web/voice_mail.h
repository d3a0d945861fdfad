// Message waiting indications: a submission with "VoiceMail" switches the
// phone's voice mail, fax, e-mail, other or video mail indicator on (with the
// number of waiting messages) or off. The indication goes twice: as a
// message-waiting data coding scheme and as the special SMS message
// indication element (0x01) of the user data header. An optional text makes
// the indication a message that the phone stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/ems.h"
#include "web/submission.h"

namespace gw {

// Most UCS-2 units and septets of the text of an indication.
inline constexpr size_t kVoiceMailUcs2Units = 60;
inline constexpr size_t kVoiceMailSeptets = 140;

// The dcs and the indication type of a "VoiceMail" value: FaxOn/FaxOff,
// EMailOn/EMailOff, OtherOn/OtherOff, VideoOn/VideoOff (any case), else a
// voice mail indication that is on for a true value.
struct VoiceMailKind {
  uint8_t dcs = 0xC0;
  uint8_t type = 0x00;
};
VoiceMailKind VoiceMailKindOf(std::string_view value);

// "VoiceMailMessageCount" as the count octet: decimal, above 255 taken as
// 255, 0 or no number taken as 1.
uint8_t VoiceMailCount(std::string_view text);

// The one part of the indication: UDH "040102" + type + count (count 0 for an
// indication that is off); a text (only when the request was not binary) as
// UCS-2 (dcs + 0x20) or packed septets (dcs + 0x10); pid 0.
QueuedMessage PlanVoiceMail(std::string_view value, std::string_view count_text,
                            const Submission& submission);

// The voice mail type section.
SubmitOutcome SubmitVoiceMail(const WebRequest& request, const Submission& submission,
                              const SmsSettings& settings);

}  // namespace gw
