// The IP notification queue: a phone whose IP address the relay knows (an
// [IPNotify] entry of PLENKO.INI) gets its notification as a connectionless
// WAP push datagram (UDP from port 9200 to port 2948) instead of an SMS. The
// delivery code queues each push as a *.IPN file in IPNOTIFY; the queue thread
// sends it, repeats it with growing pauses while the message waits to be
// fetched, and gives up once it has been fetched, after a day, or (for a push
// that belongs to no stored message) after the first send.
//
// The retry state lives in the file, as its last lines:
//   RetryCount=<attempts so far>
//   LastRetryTime=YYYYMMDDhhmmss     (local time)
//   FirstAttemptTime=YYYYMMDDhhmmss
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/retry.h"
#include "platform/os/clock.h"
#include "relay/delivery/message_store.h"

namespace gw {

// The queue is looked at every two seconds.
inline constexpr int64_t kIpNotifyPollMs = 2000;
// Widths of the values read from a queue file (characters kept).
inline constexpr size_t kIpNotifyValueMax = 499;
inline constexpr size_t kIpNotifyPushDataMax = 4095;
// Most octets of one push datagram.
inline constexpr size_t kIpNotifyDatagramMax = 2000;
// The pause before a repeat grows by a minute per attempt up to this many.
inline constexpr uint32_t kIpNotifyMaxPauseMinutes = 10;
// An entry is given up this long after its first attempt.
inline constexpr uint32_t kIpNotifyGiveUpMinutes = 1440;
// UDP ports of the push: the phone's push port and ours.
inline constexpr uint16_t kIpNotifyPushPort = 2948;
inline constexpr uint16_t kIpNotifySourcePort = 9200;

// The keys of one queue file.
struct IpNotifyFileState {
  std::string phone_number;
  std::string push_data;   // hexadecimal
  std::string message_id;  // the stored message's path, may be empty
  std::string original_recipient;
  uint32_t retry_count = 0;
  platform::LocalTime last_retry_time;     // year 0 when absent
  platform::LocalTime first_attempt_time;  // year 0 when absent
  // Where the retry lines begin (or are to be appended), and whether a line
  // end must be written before them.
  uint64_t retry_offset = 0;
  bool needs_line_end = false;
};

// Reads the keys of the file from its start: lines beginning (any case)
// "PhoneNumber=", "PushData=", "MessageID=", "OriginalRecipient=",
// "RetryCount=", "LastRetryTime=", "FirstAttemptTime=", values without leading
// blanks and cut to their widths; reading ends at the first empty line or the
// end of the file.
IpNotifyFileState ReadIpNotifyFile(int fd);

// The time as "%04d%02d%02d%02d%02d%02d".
inline std::string FormatTimestamp(const platform::LocalTime& t) {
  return FormatLocalTimestamp(t);
}

// Whether an entry tried count times, last at the local time last, may be
// tried again now: at once for count 0 or a last time of year 0, else once
// min(count, 10) minutes have passed.
bool IsRetryDue(uint32_t count, const platform::LocalTime& last);

// Whether the recipient's [Recipient Status] entry in the status file of the
// stored message is anything but "Pending" (any case); a missing file or key,
// or a path that leads outside the store, counts as not pending.
bool IsRecipientNotPending(std::string_view recipient, std::string_view message_path);

// The octets of the push: pairs of hexadecimal digits up to the first
// character that is no digit, at most 2000 octets; a last single digit gives
// one octet of its value.
std::vector<uint8_t> IpNotifyHexToBytes(std::string_view hex);

// Where the datagrams go; tests move the ports.
struct IpNotifyTransport {
  uint16_t destination_port = kIpNotifyPushPort;
  uint16_t source_port = kIpNotifySourcePort;  // 0: any
};

// Sends the octets in one datagram to the dotted IPv4 address. False when the
// address does not read or no socket could be made.
bool SendIpNotifyDatagram(std::string_view address, const std::vector<uint8_t>& octets,
                          const IpNotifyTransport& transport);

// What became of one file.
enum class IpNotifyOutcome { kSkipped, kNotDue, kSent, kGivenUp };

// One pass over directory (ending in '/'), each *.IPN file that can be
// claimed handled once; stops early when stop is set. The outcome per file
// name, in the order handled.
std::vector<std::pair<std::string, IpNotifyOutcome>> ProcessIpNotifyQueue(
    const std::string& directory, const IpNotifyTransport& transport,
    const std::atomic<bool>& stop);

// The queue thread (ThreadProcessIPNotifyQ): a pass every two seconds until
// the relay stops.
void ThreadProcessIPNotifyQ();

}  // namespace gw
