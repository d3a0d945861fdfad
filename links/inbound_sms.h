// Inbound workers: drain the SMS-IN directory that the links' receive side
// fills. Each received message goes, in this order, to a local account's
// mailbox, to the store of segments waiting for the rest of their message, to
// MMS retrieval (a WAP push carrying an MMS notification), or to the 2-way
// commands. One worker also joins stored segments back into whole messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sms_segments.h"
#include "platform/os/clock.h"

namespace gw {

inline constexpr uint16_t kWapPushPort = 2948;
// Segments wait this long for the rest of their message.
inline constexpr uint32_t kSegmentWaitMinutes = 30;
// The most parts a concatenated message can have (one octet in the header).
inline constexpr uint32_t kMaxSegmentCount = 255;
// Longest data read from one segment.
inline constexpr size_t kSegmentDataMax = 1023;

// "<sender>-<reference %X>-<count>-<part>.SAR": the sender with each '-'
// turned into '_' and made safe as a file name.
std::string SegmentPartFileName(std::string_view sender, uint32_t reference, uint32_t count,
                                uint32_t part);

// What became of one received message.
enum class InboundOutcome {
  kDone,       // handled: the file is deleted
  kKeep,       // a temporary failure: tried again next pass
  kRenameSms,  // nobody took it: kept as .SMS
  kRenameBad,  // a command reported an error: kept as .BAD
};

// Handles the message of one SMS-IN file (name within SMS-IN, its text and
// its last-write time) with the 2-way proxy given.
InboundOutcome ProcessInboundMessage(const std::string& file_name, std::string_view text,
                                     platform::SystemTime written, std::string_view proxy);

// One scan of SMS-IN/*.IN; with recombine, then the recombination of
// segments.
void ProcessInboundPass(bool recombine);
// Joins the segments whose parts are all there, or have waited long enough,
// into new SMS-IN files.
void RecombineSARMessages();

// Thread procedure: passes a second apart until the gateway stops; a non-zero
// argument adds the recombination.
void ThreadProcessInboundSMS(int recombine);

}  // namespace gw
