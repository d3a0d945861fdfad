// Joining the segments of long SMS in a gateway account's mailbox
// (USERS/<account>/Q/) before a mail client sees them through the POP3
// server. Each received segment is first renamed to
// "SAR-<sender>-<receiver>-<8|16>-<reference>-<count>-<number>.REQ" (the
// fields as SegmentPartStem gives them: the receiver is the number it was
// sent to, or "@" and the receiving link; 8 or 16 the size of its
// reference), and a segment sent again under that name replaces the one
// before; once a set is complete (or has waited 30 minutes) its segments
// become one queue file. A segment stored under the earlier name
// "SAR-<sender>-<reference>-<count>-<number>.REQ" takes the name of today
// from what it holds at the next pass. The relay's
// thread joins only segmented MMS notifications at once (and hands those
// that came in through a modem back to the gateway's SMS-IN directory); every
// other set is joined when the account logs in to the POP3 server.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace gw {

// Marker whose modification time is the time of the previous scan that found
// new files.
inline constexpr const char* kScanFlagName = "SCAN.FLG";
// A set waits this long for missing segments.
inline constexpr uint32_t kSegmentWaitMinutes = 30;
// The thread's pause between passes over the mailboxes.
inline constexpr int kRecombinePassMs = 5000;
// The WAP push port of MMS notifications.
inline constexpr uint16_t kWapPushPort = 2948;

// Joins the segment sets of one mailbox directory (ending in '/'). forced: a
// POP3 login (every complete or timed-out set is joined); otherwise only
// MMS notification sets are joined. Passes over one mailbox take turns
// (LockMailboxPasses).
void RecombineSARMessages(const std::string& mailbox_dir, bool forced);

// Keeps the passes of this process over one mailbox directory apart: the
// thread and the POP3 log-ins each run theirs on their own thread. A pass
// that found a set claimed by another would leave it waiting (a log-in would
// then list the mailbox without that message), and one that found a segment
// of a set past its wait gone (joined and deleted by the other) would leave
// an empty stand-in in its place, for a later message under the same
// reference to be joined with. Passes are short; the holder may run
// RecombineSARMessages (the lock is re-entrant). The key is the directory's
// name without regard to case; a few mailboxes share a lock.
std::unique_lock<std::recursive_mutex> LockMailboxPasses(const std::string& mailbox_dir);

// Where a pass stands, for a test that makes two passes meet there.
enum class RecombinePoint {
  kSetClaimed,         // every segment of a set is held, nothing decided yet
  kWaitingForMailbox,  // another pass holds the mailbox's lock; this one waits
};
// Called at those points (nullptr: nothing). Set while no pass runs.
void SetRecombineHookForTesting(std::function<void(RecombinePoint)> hook);

// Thread procedure: every 5 seconds runs RecombineSARMessages (not forced)
// on the mailbox of every gateway account that may log in by SMTP, until the
// relay stops.
void ThreadRecombineSARMessages();

// Data coding classes: GSM default alphabet (bits 7-6 and 3-2 clear, or
// bits 7-4 set and bit 2 clear) and UCS-2 (bits 7-6 clear, bit 3 set).
bool IsDCSDefaultAlphabet(uint8_t dcs);
bool IsDCSUCS2(uint8_t dcs);

// Hexadecimal packed septets that follow a user data header of udh_octets
// octets (its length octet included), unpacked and converted to UTF-8 (at
// most 8192 septets; a final padding septet 0 on a group boundary dropped).
std::string UnpackGSM7BitHex(std::string_view hex, size_t udh_octets);

// The content type of a WSP push PDU given as hexadecimal text (transaction
// id, PDU type 6, header length, content type as a well-known code, a text or
// a length-prefixed value holding either); "" when the PDU is no push or
// holds no readable content type. not_push is set when the type byte is not 6.
std::string WapPushContentType(std::string_view data_hex, bool* not_push = nullptr);

}  // namespace gw
