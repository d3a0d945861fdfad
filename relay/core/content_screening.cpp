#include "relay/core/content_screening.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/mms_headers.h"
#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_logs.h"

namespace gw {
namespace {

// The tokens of the file's text (runs of bytes above 0x20), each as the
// media type it names.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    const size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
    if (i > start) {
      std::string type =
          BareMediaType(text.substr(start, std::min(i - start, kMaxBlockedTypeLength)));
      if (!type.empty()) out.push_back(std::move(type));
    }
  }
  return out;
}

}  // namespace

bool ContentBlockList::IsBlocked(std::string_view content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  RefreshLocked();
  if (!held_) return false;
  const std::string type = BareMediaType(content_type);
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

bool ContentBlockList::HasEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  RefreshLocked();
  return held_ && !types_.empty();
}

void ContentBlockList::RefreshLocked() {
  const int64_t now = platform::MonotonicMs();
  if (held_ && looked_ && now - last_look_ms_ <= kBlockListLookIntervalMs) return;
  last_look_ms_ = now;
  looked_ = true;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (held_ && st.st_mtim.tv_sec == modified_.tv_sec && st.st_mtim.tv_nsec == modified_.tv_nsec) {
    return;
  }
  std::optional<platform::ShareFile> file = platform::ShareFile::OpenRead(path_);
  if (!file) return;
  std::string text(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxBlockListBytes), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = file->Read(text.data() + got, text.size() - got);
    if (n < 0) return;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  modified_ = st.st_mtim;
  types_ = Tokens(text);
  held_ = true;
}

namespace {

// The relay's list: MMSBLOCK.TXT in the program directory. One list per
// program directory, so that a change of directory (tests) starts afresh.
ContentBlockList& RelayBlockList() {
  static std::mutex mu;
  static std::string dir;
  static std::unique_ptr<ContentBlockList> list;
  std::lock_guard<std::mutex> lock(mu);
  const std::string program_dir = ProgramDirectory();
  if (!list || dir != program_dir) {
    dir = program_dir;
    // The old list is kept alive: another thread may still be reading it.
    static std::vector<std::unique_ptr<ContentBlockList>> retired;
    if (list) retired.push_back(std::move(list));
    list = std::make_unique<ContentBlockList>(program_dir + kBlockListFileName);
  }
  return *list;
}

}  // namespace

bool IsContentTypeBlocked(std::string_view content_type) {
  return RelayBlockList().IsBlocked(content_type);
}

bool CheckMMSBlockedContent(std::span<const uint8_t> pdu) {
  return CheckMMSBlockedContent(pdu, RelayBlockList());
}

namespace {

// kTooDeep: nested deeper, or more parts in all, than the screen walks.
enum class BodyWalk { kPassed, kBlocked, kUnreadable, kTooDeep };

// Walks the multipart body at p: its uintvar entry count, then its entries,
// each entry's type looked up (and logged) as soon as it is read, so that a
// blocked part counts even when the body stops fitting behind it. The
// message's own body (depth 0) is walked entry after entry to its end,
// whatever its count says: the store's text form of a message reads it so,
// and the parts it finds there are delivered and composed anew; the walk
// ends only where an entry cannot be read behind the counted ones (bytes no
// reader takes for a part). A body inside a part is read by its count, as
// phones and the conversions to mail read it. An entry that is a multipart
// body itself is walked the same way, at most kMaxScreenedNesting levels
// deep; one deeper cannot be vouched for; nor can more than kMaxMessageParts
// entries in one body, or in all the nested ones (walked counts them), which
// no phone sends. label names the entry in the log ("#2.1").
BodyWalk ScreenMultipartBody(const uint8_t* p, const uint8_t* end, ContentBlockList& list,
                             size_t& walked, int depth = 0, const std::string& label = "") {
  constexpr const char* kLogName = "CheckMMSBlockedContent";
  uint32_t count = 0;
  if (!DecodeUintvar(p, end, count)) {
    WriteDebugLogRelay(kLogName, "body cannot be read: entry count cut short");
    return BodyWalk::kUnreadable;
  }
  MmsBodyEntry entry;
  // A body that ends where an entry would begin hides nothing: it is walked.
  for (uint32_t part = 1; p < end; ++part) {
    const bool counted = part <= count;
    if (!counted && depth > 0) break;
    const std::string name = label + std::to_string(part);
    if (!NextMmsBodyEntry(p, end, entry)) {
      if (!counted) break;  // where the store stops reading too
      WriteDebugLogRelay(kLogName, StringPrintf("body part #%s cannot be read", name.c_str()));
      return BodyWalk::kUnreadable;
    }
    if (part > kMaxMessageParts || (depth > 0 && ++walked > kMaxMessageParts)) {
      WriteDebugLogRelay(kLogName,
                         StringPrintf("body part #%s is more than a message holds", name.c_str()));
      return BodyWalk::kTooDeep;
    }
    const std::string type = ReadMmsPartHeaders(entry.headers, MmsTextDialect::kRelay).content_type;
    WriteDebugLogRelay(kLogName,
                       StringPrintf("body part #%s Content-Type = %s", name.c_str(), type.c_str()));
    if (list.IsBlocked(type)) return BodyWalk::kBlocked;
    if (!IsMultipartMediaType(type)) continue;
    if (depth >= kMaxScreenedNesting) {
      WriteDebugLogRelay(kLogName, StringPrintf("body part #%s is nested too deep", name.c_str()));
      return BodyWalk::kTooDeep;
    }
    const BodyWalk nested =
        ScreenMultipartBody(entry.data.data(), entry.data.data() + entry.data.size(), list, walked,
                            depth + 1, name + ".");
    if (nested != BodyWalk::kPassed) return nested;
  }
  return BodyWalk::kPassed;
}

}  // namespace

bool CheckMMSBlockedContent(std::span<const uint8_t> pdu, ContentBlockList& list) {
  const std::optional<MmsMessageBody> body = FindMmsMessageBody(pdu, MmsTextDialect::kRelay);
  if (!body) return false;  // no body to screen
  if (!body->multipart) {
    // A single body is the one part it is, to the store and every reader:
    // its own type decides, whatever its bytes would spell.
    WriteDebugLogRelay("CheckMMSBlockedContent", "body Content-Type = " + body->type.content_type);
    return list.IsBlocked(body->type.content_type);
  }
  // What the screen cannot walk it cannot vouch for: a part it does not
  // see could still be stored and delivered. Without a list there is
  // nothing to vouch for, and phones whose bodies end a byte off are
  // served as before.
  size_t walked = 0;
  const BodyWalk walk = ScreenMultipartBody(body->bytes.data(),
                                            body->bytes.data() + body->bytes.size(), list, walked);
  if (walk == BodyWalk::kUnreadable || walk == BodyWalk::kTooDeep) return list.HasEntries();
  return walk == BodyWalk::kBlocked;
}

bool MatchContentTypeList(std::string_view content_type, const std::vector<std::string>& accepted) {
  if (accepted.empty()) return true;
  for (const std::string& entry : accepted) {
    if (platform::EqualsNoCase(entry, content_type)) return true;
    if (entry.empty() || entry.front() == '*') continue;
    const size_t star = entry.find('*');
    if (star != std::string::npos &&
        platform::StartsWithNoCase(content_type, std::string_view(entry).substr(0, star))) {
      return true;
    }
  }
  return false;
}

}  // namespace gw
