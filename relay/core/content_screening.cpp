#include "relay/core/content_screening.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/spool.h"
#include "core/strings.h"
#include "core/wsp_values.h"
#include "platform/os/clock.h"
#include "platform/os/share_file.h"
#include "relay/core/relay_codecs.h"
#include "relay/core/relay_logs.h"

namespace gw {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (CharToLower(a[i]) != CharToLower(b[i])) return false;
  }
  return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The tokens of the file's text: runs of bytes above 0x20.
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    const size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > 0x20) ++i;
    if (i > start) {
      out.push_back(Lower(text.substr(start, std::min(i - start, kMaxBlockedTypeLength))));
    }
  }
  return out;
}

// The content type at the start of a body part's headers: a well-known code
// by its name, else (after an optional value length) a code or a text.
std::string PartContentType(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return {};
  if (*p >= 0x80) return std::string(ContentTypeCodeToNameRelay(*p));
  if (*p < 0x1F) {
    ++p;
  } else if (*p == 0x1F) {
    ++p;
    uint32_t length = 0;
    if (!DecodeUintvar(p, end, length)) return {};
  }
  if (p >= end) return {};
  if (*p >= 0x80) return std::string(ContentTypeCodeToNameRelay(*p));
  if (*p < 0x20) return {};  // a Long-integer type has no name
  std::string text;
  while (p < end && *p != 0 && text.size() < kMaxPartContentTypeText) {
    text += static_cast<char>(*p++);
  }
  return text;
}

}  // namespace

bool ContentBlockList::IsBlocked(std::string_view content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  RefreshLocked();
  if (!held_) return false;
  const std::string type = Lower(content_type.substr(0, kMaxBlockedTypeLength + 1));
  return std::find(types_.begin(), types_.end(), type) != types_.end();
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

bool CheckMMSBlockedContent(std::span<const uint8_t> pdu, ContentBlockList& list) {
  const uint8_t* p = pdu.data();
  const uint8_t* const end = pdu.data() + pdu.size();
  // Headers up to and including Content-Type.
  bool content_type_seen = false;
  while (p < end && !content_type_seen) {
    const uint8_t code = *p;
    if (code >= 0x80) {
      ++p;
      content_type_seen = code == kMmsContentTypeField;
    } else {
      while (p < end && *p != 0) ++p;  // a header named by text
      if (p < end) ++p;
    }
    p = SkipWspValue(p, end);
  }
  if (!content_type_seen || p >= end) return false;
  ++p;  // the entry count
  for (unsigned part = 1; p < end; ++part) {
    uint32_t headers_length = 0;
    uint32_t data_length = 0;
    if (!DecodeUintvar(p, end, headers_length) || !DecodeUintvar(p, end, data_length)) {
      return false;
    }
    const size_t room = static_cast<size_t>(end - p);
    if (headers_length > room || data_length > room - headers_length) return false;
    const std::string type = PartContentType(p, p + headers_length);
    WriteDebugLogRelay("CheckMMSBlockedContent",
                       StringPrintf("body part #%u Content-Type = %s", part, type.c_str()));
    if (list.IsBlocked(type)) return true;
    p += headers_length + data_length;
  }
  return false;
}

bool MatchContentTypeList(std::string_view content_type, const std::vector<std::string>& accepted) {
  if (accepted.empty()) return true;
  for (const std::string& entry : accepted) {
    if (EqualNoCase(entry, content_type)) return true;
    if (entry.empty() || entry.front() == '*') continue;
    const size_t star = entry.find('*');
    if (star != std::string::npos &&
        StartsNoCase(content_type, std::string_view(entry).substr(0, star))) {
      return true;
    }
  }
  return false;
}

}  // namespace gw
