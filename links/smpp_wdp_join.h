// Joining the segments of a concatenated message into one submit, for SMSCs
// that do the WDP adaptation themselves (WDPAdaptation on, UseTLV off).
//
// Segment files are named "SAR-<recipient>-<reference>-<count>-<number>.req"
// (reference in hexadecimal). When the file in hand is such a segment, every
// sibling must be in the same directory; the joined message carries the
// first segment's UDH without its concatenation elements and the data of all
// segments in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/queue_file.h"
#include "platform/os/share_file.h"

namespace gw {

inline constexpr size_t kJoinedUdhOctetsMax = 149;

struct SarSegmentName {
  std::string prefix;  // "SAR-<recipient>"
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t number = 0;
};

// Parses a segment file name; nullopt when the name is none, or count or
// number is 0 (the file is then sent as it is).
std::optional<SarSegmentName> ParseSarSegmentName(std::string_view file_name);

// The name of segment i of the message: "<prefix>-<REF>-<count>-<i>.req".
std::string SarSiblingName(const SarSegmentName& name, uint32_t i);

// The UDH (hexadecimal, its first octet the length) without the elements
// 0x00 and 0x08 (concatenation); "" when nothing else remains.
std::string UdhWithoutConcatenation(std::string_view udh_hex);

// A joined message: the siblings stay claimed until the submit is settled.
struct JoinedMessage {
  std::string udh;
  std::string data;
  bool binary = false;
  struct Sibling {
    std::string name;
    platform::ShareFile file;
  };
  std::vector<Sibling> siblings;
};

// Joins the segments of the message whose segment file in hand is sms (read
// from directory + name). nullopt when a sibling cannot be opened: then
// nothing stays claimed and the message waits for a later pass. The joined
// data is cut to max_data.
std::optional<JoinedMessage> JoinSarSegments(const std::string& directory,
                                             const SarSegmentName& name, const QueuedSms& sms,
                                             bool binary, size_t max_data = kDataMax);

// After the joined message was sent: every other segment file is emptied and
// deleted, with its own SMSOUT line "OK -- <link>" (its file name, the
// message's SubmittedBy and recipient, SubmitUser and the sender in the
// details) and one count on the link's day counter.
void SettleJoinedSegments(JoinedMessage& joined, std::string_view link, const QueuedSms& sms,
                          std::string_view sender);

}  // namespace gw
