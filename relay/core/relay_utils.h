// Small services of the relay that its delivery and interface code call
// everywhere: bounded string helpers, the base-62 digits of compact retrieval
// addresses, the per-user directory of relay users, the MMS-to-SMS store, the
// relay's message ids, segment queue files, RFC 822 dates, the alert mail,
// and the start-up thread that moves relay users' statistics files of the
// older flat layout into the per-user directories.
//
// Directory names returned here end in '/'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/alerts.h"
#include "core/strings.h"
#include "platform/os/clock.h"

namespace gw {

inline constexpr const char* kRelayUsersDirectory = "PLENKOUSERS";
inline constexpr const char* kMmsSmsDirectory = "MMSSMS";
// A relay user's statistics file holds 366 day counters of 32 bits.
inline constexpr size_t kQuotaDays = 366;
inline constexpr size_t kQuotaFileBytes = kQuotaDays * 4;
// How long the migration waits for a statistics file that another thread holds.
inline constexpr int64_t kMigrationOpenDeadlineMs = 30000;

// Appends text while buffer holds fewer than size characters, so that the
// result stays below size characters (at most size - length - 1 are added).
void AppendBoundedRelay(std::string& buffer, std::string_view text, size_t size);

// Whether a report to the address goes out as Internet mail: it holds '@'
// and no "/TYPE=" suffix (any case) that routing gave it; a mail address
// that an outbound route takes ("joe@example.com/TYPE=VASP:route") goes by
// that route.
inline bool IsPlainMailAddress(std::string_view address) {
  return address.find('@') != std::string_view::npos &&
         FindTextNoCase(address, "/TYPE=") == std::string_view::npos;
}

// Removes trailing bytes at or below 0x20.
inline void TrimTrailingWhitespaceRelay(std::string& text) {
  TrimTrailingWhitespace(text);
}

// Offset of the first place where the whole text appears in data (bytes
// compared exactly; data may hold NUL bytes); npos when absent or empty.
size_t FindBytesRelay(std::string_view data, std::string_view text);

// 0-9 '0'-'9', 10-35 'A'-'Z', 36-61 'a'-'z', 62 and above '0'.
char Base62Digit(unsigned value);
// The inverse of Base62Digit; 0 for any other character.
unsigned Base62DigitValue(char c);

// The directory of a relay user: PLENKOUSERS/ in the program directory, then
// the name's first six characters padded with 'X' to six, its 7th to 9th
// characters padded with 'X' to three, and the whole name ("X" when empty);
// each level is created when missing. An existing level whose name differs
// only in case is used. Each level is made safe as a file name, so no name
// leads outside PLENKOUSERS.
std::string GetUserDirectoryRelay(std::string_view user);
// The directory names alone (no program directory, nothing created).
std::string UserDirectoryRelayLevels(std::string_view user);

// [PLENKO] MmsSmsDataDir (not created), else MMSSMS in the program directory
// (created).
std::string GetMmsSmsDataDirectory();

// The next relay message id: x := x * 1345 + 9876543 (32 bits), x started
// from the clock; not increasing, so callers create files with create-new
// semantics and try again.
uint32_t NextMessageIdRelay();
// The step alone.
inline uint32_t AdvanceMessageIdRelay(uint32_t x) {
  return x * 1345u + 9876543u;
}

// A new message's place in the store: its number and its path
// "YYYYMMDD/HH/XXXXXXXX" for the current local hour, the hour directory made.
// No stored message of that hour directory has the number (a run started
// at the second an earlier one did, the clock having been reset, draws the
// same numbers again).
struct StoreMessageName {
  uint32_t number = 0;
  std::string path;
};
StoreMessageName NextStoreMessageName();

// Publishes one segment of a long binary SMS with its content as
// "SAR-<recipient>-<reference hex>-<total>-<sequence>.req" in directory; the
// path, or nullopt (a segment of that name still queued is never replaced).
std::optional<std::string> CreateSegmentQueueFileRelay(const std::string& directory,
                                                       std::string_view recipient,
                                                       uint32_t reference, uint32_t total,
                                                       uint32_t sequence,
                                                       std::string_view content);

// A concatenation reference for a recipient's segment files in directory
// that none of the recipient's segment files still queued there uses, nor a
// writer of this process holds: the preferred one when it is free, else the
// next free value counting up (the names carry one octet of it); nullopt
// when all 256 are taken. The reference returned is held for the recipient
// from now on, so that two messages written at once (one of them still
// without names, in another thread's commit batch) never take the same one:
// its writer gives it back with ReleaseSegmentReferenceRelay once its
// segment files are named (their names keep it then) or given up.
std::optional<uint8_t> FreeSegmentReferenceRelay(const std::string& directory,
                                                 std::string_view recipient, uint8_t preferred);
void ReleaseSegmentReferenceRelay(const std::string& directory, std::string_view recipient,
                                  uint8_t reference);

// Notifications whose segments found no free name wait in this directory
// of the program directory ("<8 hex digits>.HLD" files: [Notify] StorePath,
// PhoneNumber) until a later pass queues them from the message's status file.
inline constexpr const char* kHeldNotificationsDirectory = "NOTIFYHOLD";
// Records a held notification; false when the file could not be written.
bool HoldNotificationRelay(std::string_view store_path, std::string_view phone_number);

// "Mon, 5 Mar 2007 14:03:09 +0100" for the local time.
inline std::string FormatRfc822DateRelay() {
  return FormatRfc822Date();
}

// The envelope line of a mail in PLENKOOUT that goes out with the null
// return path "<>": a delivery status notification or a delivery report,
// which no mail host is to answer with another.
inline constexpr const char* kNullReturnPathLine = "X-PLENKOSMTP-MAIL-FROM: <>";

// The relay's alert mails: a .RFC file in PLENKOOUT with an
// "X-PLENKO-RCPT-TO:" line per recipient; a level other than 0, 1, 2 is
// "Unknown".
inline constexpr AlertMailFormat kRelayAlertMailFormat{"X-PLENKO-RCPT-TO: ", "Unknown"};
// Queues an alert mail when [GORVAN] AlertEMailRecip is set and the level's
// switch is on.
void SendAlertEMailRelay(int level, std::string_view text);

// Merges two statistics files' day counters: the larger of each day.
void MergeQuotaCounters(uint8_t* target, const uint8_t* old_data);
// One pass of the migration; stops early when stop becomes
// true. Moves "*.QTA" and "*.ERR" files whose names hold a '-' from the old
// flat directory into the users' directories (QTA files already there are
// merged day by day, keeping the larger counter).
void MovePlenkoUsersFilesIn(const std::atomic<bool>& stop);
// Thread procedure (inside the thread frame) around MovePlenkoUsersFilesIn.
void MovePlenkoUsersFiles();

}  // namespace gw
