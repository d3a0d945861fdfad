// Directory listing with Windows-style wildcard patterns. Windows ignores case
// in file names, so patterns match without regard to case and names come back
// in case-insensitive order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"

namespace platform {

struct DirEntry {
  std::string name;  // name within the directory
  bool is_directory = false;
  uint64_t size = 0;
  SystemTime modified{};
};

// '*' matches any run, '?' one character; everything else (brackets, dots)
// stands for itself. ASCII letters compare without regard to case.
// "*.*" matches every name, as on Windows.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Case-insensitive ASCII comparison (<0, 0, >0) and equality.
int CompareNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Whether text begins with prefix, compared as EqualsNoCase does.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Lists the entries of dir whose names match pattern ("." and ".." excluded),
// in case-insensitive name order. A missing directory gives an empty list.
std::vector<DirEntry> ListDirectory(const std::string& dir, std::string_view pattern = "*");
// The same with only names and the directory flag filled in, taken from the
// entries' types where the file system records them: no stat per entry (a
// symbolic link is still followed). For scans that run often over large
// directories.
std::vector<DirEntry> ListDirectoryNames(const std::string& dir, std::string_view pattern = "*");

// Splits "dir/pattern" into its two parts and lists (like FindFirstFile).
std::vector<DirEntry> ListMatching(const std::string& path_with_pattern);

// Finds an existing entry of dir whose name equals name without regard to case.
std::optional<std::string> FindNameNoCase(const std::string& dir, std::string_view name);
// base joined with a '/'-separated relative path, each piece taken as the
// existing entry whose name it matches without regard to case (as given when
// there is none).
std::string ResolvePathNoCase(const std::string& base, std::string_view relative);

// Every directory the programs make is made here, open to its owner only
// (kPrivateDirectoryMode); one that exists keeps its mode.
//
// Creates the directory (one level) when missing, its entry in its parent on
// stable storage before this returns (a directory whose entry cannot be
// synced is removed again); true when it exists afterwards. Spool files made
// in it are synced in it only: their directory's own entry must be durable
// already.
bool MakeDirectory(const std::string& dir);
// The same for the directory and every missing parent.
bool EnsureDirectory(const std::string& dir);
// Creates the directory (one level) only when nothing has its name yet, as
// a claim of the name: true when this call made it; false with errno
// (EEXIST when the name was taken) otherwise. Its entry is not synced.
bool MakeNewDirectory(const std::string& dir);

}  // namespace platform
