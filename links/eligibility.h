// Whether a link may and should carry a queued message, the pin that keeps
// the segments of one concatenated message on one link, the copy kept of a
// message that failed for good, and the SMPP statuses never retried.
//
// The link settings read here come from the link's LinkNameToSectionName
// section and are read afresh on every call:
//   AllowedUserOnly, AllowedUser1, AllowedUser2, ...  accounts that may use it
//   BinaryOrTextOnly   "Binary" or "Text": the only content it carries
//   RoutePrefOnly      it carries only messages its preferred routes select
// [SDKLink] lists recipients that only SDK links reach. The route and sender
// tables come from the gateway's start-up tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/queue_file.h"
#include "platform/os/share_file.h"

namespace gw {

// The text that a segment lock holds while a send is under way.
inline constexpr std::string_view kSarPendingPrefix = "Pending:";
// Most bytes of a segment lock that are read.
inline constexpr size_t kSarLockReadMax = 499;
// Longest SMPPRejectErrorCodes value read.
inline constexpr size_t kRejectCodesMax = 499;

// Whether the account may use the link: always without AllowedUserOnly;
// otherwise when an AllowedUser<n> (read up to the first empty one) equals the
// account without regard to case, or is "internalsys" and the account begins
// with "internalsys-".
bool IsAllowedLinkUser(std::string_view account, std::string_view link);
// Whether the sender list has the entry sender,link (both without regard to
// case).
bool IsSenderRouteMatch(std::string_view sender, std::string_view link);
// Whether the link's BinaryOrTextOnly admits the content.
bool IsLinkContentAllowed(std::string_view link, bool binary);

// Whether the link may carry the message: SDK recipients go to SDK links
// only, SDK links carry nothing else; then content and account restrictions,
// the preferred sender and the preferred routes (longest matching pattern,
// ties going to this link), and RoutePrefOnly. When no_route is given and
// every configured link carries preferred routes only and none matches, it is
// set: no link at all can take the message.
bool IsLinkEligible(std::string_view submit_user, std::string_view sender, const QueuedSms& sms,
                    bool binary, std::string_view link, bool* no_route);

// Whether [SDKLink] lists any recipient (a key with a value): without one, no
// message can reach an SDK link unless SMSCRoute pins it there.
bool SdkRecipientsListed();

// The segment pin held while one segment is sent.
class SarLock {
 public:
  bool held() const { return file_.has_value(); }

 private:
  friend bool LockSARSegments(std::string_view, const std::string&, std::string_view, SarLock&);
  friend void ReleaseSARSegments(std::string_view, const std::string&, std::string_view, bool,
                                 SarLock&);
  std::optional<platform::ShareFile> file_;
};

// For a segment file "SAR-<recipient>-<reference>-<count>-<number>.req":
// the lock file "SAR-<recipient>-<reference>.LCK" in the same directory; ""
// for other names.
std::string SarLockFileName(std::string_view file_name);

// Takes the pin of the segment's message for the link (directory is the
// queue file's directory, ending in '/'). True to go ahead, with lock held
// when the file is a segment; false when the segments are bound to another
// link or another link is sending one right now.
bool LockSARSegments(std::string_view file_name, const std::string& directory,
                     std::string_view link, SarLock& lock);
// After the attempt: a success binds the remaining segments to the link; then
// the pin is let go, and the lock file is deleted once no segment file of the
// message is left.
void ReleaseSARSegments(std::string_view file_name, const std::string& directory,
                        std::string_view link, bool failed, SarLock& lock);

// The failure copy of a queue file: its extension replaced by ".ERR".
std::string FailureCopyPath(const std::string& path);
// Writes the content to the failure copy (replacing an earlier copy). An
// error leaves no copy and is not reported.
void SaveFailedMessage(std::string_view content, const std::string& path);

// Whether [GORVAN] SMPPRejectErrorCodes (hexadecimal statuses separated by
// ',' or ';') lists the status.
bool IsSMPPRejectErrorCode(uint32_t status);

}  // namespace gw
