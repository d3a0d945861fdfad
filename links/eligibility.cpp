#include "links/eligibility.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/debug_log.h"
#include "core/gateway_state.h"
#include "core/ini.h"
#include "core/name_index.h"
#include "core/strings.h"
#include "links/link_kinds.h"
#include "links/two_way.h"
#include "platform/os/dir_list.h"
#include "platform/os/profile.h"

namespace gw {
namespace {

constexpr const char* kSdkLinkSection = "SDKLink";
constexpr std::string_view kInternalSys = "internalsys";
constexpr std::string_view kInternalSysPrefix = "internalsys-";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool SettingTrue(std::string_view link, std::string_view key) {
  return IsTrueSetting(GatewayIniString(LinkNameToSectionName(link), key, "", 100));
}

// "pattern,link" or "sender,link": split at the first comma.
bool SplitEntry(std::string_view entry, std::string_view& first, std::string_view& link) {
  size_t comma = entry.find(',');
  if (comma == std::string_view::npos) return false;
  first = entry.substr(0, comma);
  link = entry.substr(comma + 1);
  return true;
}

bool MatchRecipient(std::string_view pattern, std::string_view recipient) {
  return MatchWildcard(pattern, recipient);
}

// The link named by the longest route pattern that matches the recipient,
// among the entries accepted by filter and whose link is this link or would
// take the message itself; ties go to this link. Empty when none matches.
template <typename Filter>
std::string_view PickRoute(std::string_view link, std::string_view recipient,
                           std::string_view submit_user, bool binary, Filter filter) {
  std::string_view best;
  size_t best_length = 0;
  bool found = false;
  for (const std::string& entry : Gateway().tables.preferred_routing) {
    std::string_view pattern, entry_link;
    if (!SplitEntry(entry, pattern, entry_link)) continue;
    if (!filter(entry_link)) continue;
    if (!MatchRecipient(pattern, recipient)) continue;
    const bool this_link = platform::EqualsNoCase(entry_link, link);
    if (!this_link &&
        !(IsAllowedLinkUser(submit_user, entry_link) && IsLinkContentAllowed(entry_link, binary))) {
      continue;
    }
    if (!found || pattern.size() > best_length || (pattern.size() == best_length && this_link)) {
      found = true;
      best = entry_link;
      best_length = pattern.size();
    }
  }
  return best;
}

bool InSenderList(std::string_view sender) {
  for (const std::string& entry : Gateway().tables.preferred_sender) {
    std::string_view number, entry_link;
    if (SplitEntry(entry, number, entry_link) && platform::EqualsNoCase(number, sender))
      return true;
  }
  return false;
}

// What a lock file holding text holds: the text and one NUL.
std::string LockFileBytes(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  return bytes;
}

// The lock file's text up to its first NUL (at most kSarLockReadMax bytes).
std::string ReadLockContent(platform::ShareFile& file) {
  std::string content;
  if (!file.Seek(0)) return content;
  char buffer[kSarLockReadMax];
  size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = file.Read(buffer + have, sizeof buffer - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  content.assign(buffer, have);
  const size_t nul = content.find('\0');
  if (nul != std::string::npos) content.resize(nul);
  return content;
}

void WriteLockContent(platform::ShareFile& file, std::string_view text) {
  const std::string bytes = LockFileBytes(text);
  if (file.Seek(0) && file.Write(bytes)) file.Truncate(bytes.size());
}

bool IsOwnPending(std::string_view content, std::string_view link) {
  return StartsWithNoCase(content, kSarPendingPrefix) &&
         platform::EqualsNoCase(content.substr(kSarPendingPrefix.size()), link);
}

bool IsConfiguredLink(std::string_view link) {
  if (platform::EqualsNoCase(link, kVirtualSdkLinkName)) return true;
  for (const auto& [n, name] : ConfiguredLinks()) {
    if (platform::EqualsNoCase(name, link)) return true;
  }
  return false;
}

// The name up to (not including) the second '-' after "SAR-"; npos when
// the name is no segment name.
size_t SarStemLength(std::string_view file_name) {
  if (!StartsWithNoCase(file_name, "SAR-")) return std::string_view::npos;
  size_t first = file_name.find('-', 4);
  if (first == std::string_view::npos) return std::string_view::npos;
  return file_name.find('-', first + 1);
}

}  // namespace

bool IsAllowedLinkUser(std::string_view account, std::string_view link) {
  if (!SettingTrue(link, "AllowedUserOnly")) return true;
  if (account.empty()) return false;
  const std::string section = LinkNameToSectionName(link);
  for (int n = 1;; ++n) {
    const std::string user = GatewayIniString(section, StringPrintf("AllowedUser%d", n), "", 250);
    if (user.empty()) break;
    if (platform::EqualsNoCase(user, account)) return true;
    if (platform::EqualsNoCase(user, kInternalSys) &&
        StartsWithNoCase(account, kInternalSysPrefix)) {
      return true;
    }
  }
  return false;
}

bool IsSenderRouteMatch(std::string_view sender, std::string_view link) {
  for (const std::string& entry : Gateway().tables.preferred_sender) {
    std::string_view number, entry_link;
    if (SplitEntry(entry, number, entry_link) && platform::EqualsNoCase(number, sender) &&
        platform::EqualsNoCase(entry_link, link)) {
      return true;
    }
  }
  return false;
}

bool IsLinkContentAllowed(std::string_view link, bool binary) {
  const std::string only =
      GatewayIniString(LinkNameToSectionName(link), "BinaryOrTextOnly", "", 50);
  if (platform::EqualsNoCase(only, "Binary") && !binary) return false;
  if (platform::EqualsNoCase(only, "Text") && binary) return false;
  return true;
}

bool IsLinkEligible(std::string_view submit_user, std::string_view sender, const QueuedSms& sms,
                    bool binary, std::string_view link, bool* no_route) {
  const std::string_view recipient = sms.recipient;
  const bool sdk_link = LinkKindOf(link) == LinkKind::kSdk;
  if (!recipient.empty() && !GatewayIniString(kSdkLinkSection, recipient, "", 250).empty())
    return sdk_link;
  if (sdk_link) return false;
  if (!IsLinkContentAllowed(link, binary) || !IsAllowedLinkUser(submit_user, link)) return false;
  if (no_route) *no_route = false;

  if (!sender.empty()) {
    if (IsSenderRouteMatch(sender, link)) {
      std::string_view pick =
          PickRoute(link, recipient, submit_user, binary,
                    [&](std::string_view l) { return IsSenderRouteMatch(sender, l); });
      return pick.empty() || platform::EqualsNoCase(pick, link);
    }
    if (InSenderList(sender)) return false;
  }

  std::string_view pick =
      PickRoute(link, recipient, submit_user, binary, [](std::string_view) { return true; });
  if (!pick.empty()) return platform::EqualsNoCase(pick, link);

  if (!SettingTrue(link, "RoutePrefOnly")) return true;
  if (!no_route) return false;
  *no_route = true;
  for (int n = 1;; ++n) {
    const std::string other = LinkNameFromIndex(n);
    if (other.empty()) break;
    if (!SettingTrue(other, "RoutePrefOnly")) {
      *no_route = false;
      break;
    }
  }
  return false;
}

bool SdkRecipientsListed() {
  for (const auto& [recipient, value] :
       platform::GetProfileSection(Gateway().ini_path, kSdkLinkSection)) {
    // A value of two quotes reads as empty, as GatewayIniString gives it.
    const bool quoted_empty = value == "\"\"" || value == "''";
    if (!recipient.empty() && !value.empty() && !quoted_empty) return true;
  }
  return false;
}

std::string SarLockFileName(std::string_view file_name) {
  const size_t stem = SarStemLength(file_name);
  if (stem == std::string_view::npos) return "";
  return std::string(file_name.substr(0, stem)) + ".LCK";
}

bool LockSARSegments(std::string_view file_name, const std::string& directory,
                     std::string_view link, SarLock& lock) {
  lock.file_.reset();
  const std::string lock_name = SarLockFileName(file_name);
  if (lock_name.empty()) return true;
  const std::string path = directory + lock_name;
  const std::string pending = std::string(kSarPendingPrefix) + std::string(link);

  // The first open shares reading only, so it fails while any thread holds
  // the lock for a send under way. It is closed before the lock is held
  // below, which shares writing.
  {
    std::optional<platform::ShareFile> first =
        platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareRead,
                                  platform::FileDisposition::kOpenAlways);
    if (first) {
      const std::string content = ReadLockContent(*first);
      const bool pending_other =
          StartsWithNoCase(content, kSarPendingPrefix) && !IsOwnPending(content, link);
      // Bound to a link that is no longer configured (taken out, or renamed
      // for a new SMSC address): nothing would ever send the rest, so the
      // pin is taken over like a pending one.
      const bool bound_to_gone = !content.empty() && !pending_other &&
                                 !platform::EqualsNoCase(content, link) &&
                                 !IsOwnPending(content, link) && !IsConfiguredLink(content);
      if (bound_to_gone) {
        WriteDebugLog(link, StringPrintf("Segments of %s were bound to %s, no longer configured",
                                         std::string(file_name).c_str(), content.c_str()));
      }
      if (content.empty() || pending_other || bound_to_gone) {
        WriteLockContent(*first, pending);
      } else if (!platform::EqualsNoCase(content, link) && !IsOwnPending(content, link)) {
        return false;  // bound to another link
      }
    }
  }

  auto held =
      platform::ShareFile::Open(path, platform::FileAccess::kReadWrite, platform::kShareReadWrite,
                                platform::FileDisposition::kOpenAlways);
  if (!held) return false;
  const std::string content = ReadLockContent(*held);
  if (!content.empty() && !platform::EqualsNoCase(content, link) && !IsOwnPending(content, link)) {
    return false;
  }
  lock.file_ = std::move(held);
  return true;
}

void ReleaseSARSegments(std::string_view file_name, const std::string& directory,
                        std::string_view link, bool failed, SarLock& lock) {
  if (!lock.file_) return;
  const size_t stem = SarStemLength(file_name);
  if (!failed) {
    const std::string content = ReadLockContent(*lock.file_);
    if (content.empty() || StartsWithNoCase(content, kSarPendingPrefix)) {
      WriteLockContent(*lock.file_, link);
    }
  }
  lock.file_->Close();
  lock.file_.reset();
  if (stem == std::string_view::npos) return;
  const std::string stem_text(file_name.substr(0, stem));
  // Asked of the index of segment names, not of a listing: a listing of the
  // whole queue directory for every segment sent grew with the queue, and
  // held the directory against the writers of new files all the while.
  const std::string pattern = stem_text + "-*.REQ";
  bool segments_left = false;
  QueuedSegmentNames().ForEachBeginningWith(
      directory, stem_text + "-", [&](std::string_view name) {
        if (!platform::WildcardMatch(pattern, name)) return true;
        struct stat st {};
        const std::string path = directory + std::string(name);
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return true;
        segments_left = true;
        return false;
      });
  if (!segments_left) platform::DeleteFileShared(directory + stem_text + ".LCK");
}

std::string FailureCopyPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".ERR";
  return path.substr(0, dot) + ".ERR";
}

void SaveFailedMessage(std::string_view content, const std::string& path) {
  auto copy =
      platform::ShareFile::Open(FailureCopyPath(path), platform::FileAccess::kReadWrite,
                                platform::kShareRead, platform::FileDisposition::kOpenAlways);
  if (!copy) return;
  if (copy->Write(content)) copy->Truncate(content.size());
}

bool IsSMPPRejectErrorCode(uint32_t status) {
  const std::string list =
      GatewayIniString("GORVAN", "SMPPRejectErrorCodes", "", kRejectCodesMax + 1);
  if (list.empty()) return false;
  const std::string code = StringPrintf("%X", status);
  size_t pos = 0;
  while (pos < list.size()) {
    while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t')) ++pos;
    size_t end = list.find_first_of(",;", pos);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + pos, end - pos);
    while (!entry.empty() && static_cast<unsigned char>(entry.back()) <= 0x20)
      entry.remove_suffix(1);
    if (platform::EqualsNoCase(entry, code)) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace gw
