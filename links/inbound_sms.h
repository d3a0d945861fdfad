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

// The name a received segment waits under in SMS-IN for the rest of its
// message: "<sender>-<receiver>-<8|16>-<reference %X>-<count>-<part>.SAR".
// The receiver is the recipient, or, for a message received without one, "@"
// and the receiving link's name; 8 or 16 is the size of the concatenation
// element's reference. So two messages with one sender and reference, sent to
// two of the gateway's numbers or under references of both sizes, are kept
// apart, and a part sent again under the same name replaces the one before.
// Sender and receiver have each '-' turned into '_' and are made safe as file
// names; one longer than 64 characters keeps its first 47 and "~" and 16
// digits of its MD5, so the name stays short whatever the link received.
std::string SegmentPartFileName(std::string_view sender, std::string_view recipient,
                                std::string_view link_name, const UdhInfo& udh);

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
// into new SMS-IN files. A part kept under the earlier name
// "<sender>-<reference %X>-<count>-<part>.SAR" (stored before an upgrade) is
// first renamed to its name of today, read from what it holds, so it joins the
// parts that arrive since; one that does not hold its name's segment is joined
// with the parts of that earlier name.
void RecombineSARMessages();

// Thread procedure: passes a second apart until the gateway stops; a non-zero
// argument adds the recombination.
void ThreadProcessInboundSMS(int recombine);

}  // namespace gw
