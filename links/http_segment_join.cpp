#include "links/http_segment_join.h"

#include <limits>

#include "core/strings.h"

namespace gw {

SegmentJoin JoinHttpSegments(const OutboundMessage& message, QueuedSms& sms,
                             std::optional<JoinedMessage>& joined) {
  joined.reset();
  const std::optional<SarSegmentName> name = ParseSarSegmentName(message.file_name);
  if (!name) return SegmentJoin::kNotSegment;
  const std::string directory =
      message.path.substr(0, message.path.size() - message.file_name.size());
  // Never cut: the files of every segment go when the joined message is
  // sent, so each segment's data must be in it.
  joined = JoinSarSegments(directory, *name, sms, sms.binary, std::numeric_limits<size_t>::max());
  if (!joined) return SegmentJoin::kMissing;
  sms.data = joined->data;
  sms.udh = joined->udh;
  sms.binary = joined->binary;
  return SegmentJoin::kJoined;
}

}  // namespace gw
