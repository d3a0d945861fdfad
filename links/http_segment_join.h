// Joining the segments of a concatenated message for the HTTP and SDK links:
// when a link that sends long messages whole takes one segment file, every
// other segment of the message is claimed beside it, their texts or data are
// joined into the taken message, and on success the other segment files go
// with it. The joining itself is the one the SMPP links use
// (links/smpp_wdp_join.h); this adds the decision and the settlement.
#pragma once

#include <optional>
#include <string_view>

#include "links/link_kinds.h"
#include "links/queue_file.h"
#include "links/smpp_wdp_join.h"

namespace gw {

enum class SegmentJoin {
  kNotSegment,  // the file name is no segment's: send the message as it is
  kMissing,     // another segment cannot be claimed now: leave the file for later
  kJoined,      // sms holds the whole message; joined holds the other segments
};

// Joins the message whose segment file the engine handed over. sms is the
// link's working copy of the message: on kJoined its Data becomes the joined
// text (whole, however long: every segment file goes with it), its UDH loses
// the concatenation elements, and its Binary flag is cleared for a joined
// GSM 7-bit text
// (otherwise it stays as the file had it, turned on while a UDH remains).
// The other segment files stay claimed in joined until it is destroyed.
SegmentJoin JoinHttpSegments(const OutboundMessage& message, QueuedSms& sms,
                             std::optional<JoinedMessage>& joined);

}  // namespace gw
