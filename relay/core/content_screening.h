// Content screening of the relay: the administrator's list of forbidden
// content types (MMSBLOCK.TXT beside the program, re-read while the relay
// runs), the check of a whole binary MMS against it, and the match of a
// content type against a handset's list of accepted types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The block list's file in the program directory.
inline constexpr const char* kBlockListFileName = "MMSBLOCK.TXT";
// Once a list is held, the file is looked at no more often than this.
inline constexpr int64_t kBlockListLookIntervalMs = 15000;
// Longest content type of the list; a longer token is cut.
inline constexpr size_t kMaxBlockedTypeLength = 1023;
// Most of the file that is read; the rest is not part of the list.
inline constexpr size_t kMaxBlockListBytes = 1024 * 1024;

// A list of blocked content types read from one file. The file holds content
// types separated by any bytes up to 0x20; there is no comment syntax and no
// wildcard. Safe to use from many threads at once.
class ContentBlockList {
 public:
  explicit ContentBlockList(std::string path) : path_(std::move(path)) {}

  // True when the type's media type equals an entry's (BareMediaType of
  // both). While no list is held, the file is looked for on every call; once
  // one is held, at most every 15 seconds, and read again only when its
  // last-write time has changed. A file that has gone or cannot be read
  // leaves the list as it was.
  bool IsBlocked(std::string_view content_type);
  // True when the list blocks any type at all (a file is held and holds an
  // entry); looks at the file as IsBlocked does.
  bool HasEntries();

 private:
  void RefreshLocked();

  const std::string path_;
  std::mutex mu_;
  bool held_ = false;
  bool looked_ = false;
  int64_t last_look_ms_ = 0;
  timespec modified_{};
  std::vector<std::string> types_;  // as BareMediaType gives them
};

// The relay's list, MMSBLOCK.TXT in the program directory.
bool IsContentTypeBlocked(std::string_view content_type);

// Multipart bodies inside parts are screened this many levels deep.
inline constexpr int kMaxScreenedNesting = 8;

// True when the binary MMS must be refused. A message whose Content-Type is
// not multipart has a single body, the one part it is: it is refused when
// the relay's list blocks that type, and its bytes are not walked. A
// multipart body is refused when one of its parts, or a part of a multipart
// body inside a part, has a content type that the list blocks, or, while the
// list blocks anything, when it cannot be walked through what its readers
// read (a cut entry count, a counted entry whose lengths cannot be read or
// that runs past the end, bodies nested more than kMaxScreenedNesting levels
// deep, more than kMaxMessageParts entries in the body or in its nested
// bodies together), since a part the screen cannot see could still be
// stored and delivered. A multipart body is walked entry after entry to its
// end, as the store's text form reads it, also behind the counted entries;
// bytes there that read as no entry end the walk and pass. Without a list
// nothing is screened and such a body passes as it always has. The entry
// count is read as a uintvar; each entry's type is logged. A PDU without a
// body passes.
bool CheckMMSBlockedContent(std::span<const uint8_t> pdu);
// The same against a given list (tests and callers with a list of their own).
bool CheckMMSBlockedContent(std::span<const uint8_t> pdu, ContentBlockList& list);

// True when the handset's list of accepted types takes the type: an empty
// list takes every type; an entry equal to the type (ignoring case) takes it;
// an entry that does not begin with '*' but holds one is a prefix (the text
// before the '*' must begin the type, ignoring case). An entry beginning with
// '*' (such as "*/*") takes only a type equal to it.
bool MatchContentTypeList(std::string_view content_type, const std::vector<std::string>& accepted);

}  // namespace gw
