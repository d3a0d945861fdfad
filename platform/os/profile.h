// Profile (INI) files: our own reader and writer with the rules the system's
// settings files were written for.
//
// Reading: sections and keys compare without regard to (ASCII) case and
// without the blanks around them; the first of two sections or keys of the
// same name wins; blanks around keys and values are dropped and one pair of
// matching double or single quotes around a value is removed; lines starting
// with ';' are comments; lines before the first section belong to none; a
// key line without '=' reads as an empty value. CR LF, LF and a lone CR all
// end a line; a UTF-8 byte-order mark is skipped.
//
// Parsed files are cached by device, inode, size, modification and change
// time, so a key read on every call costs a stat and a hash lookup, and an
// edit is seen by the next read. (An edit by another program that keeps the
// size within the same time stamp tick is the only blind spot; our writers
// always move the modification time forward.) A thread that reads many keys
// in a row (a link's pass, one message) opens a ProfileReadScope: inside it
// each file is looked at once, and again only after the scope's refresh
// time, so its reads cost a hash lookup.
//
// Writing: the file is rewritten whole and swapped in by rename, so readers
// see the old or the new file; the new file keeps the old one's creation
// time (platform/os/file_time.h). Writers hold an exclusive lock on the file's
// directory meanwhile (flock, per open, so it holds between threads as
// between processes), and writers of several threads or processes lose
// nothing; no lock file is left beside the file. Lines written get CR LF;
// all other lines, comments and their order stay byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Files larger than this are read only this far and never rewritten.
inline constexpr size_t kMaxProfileFileBytes = 8 * 1024 * 1024;

// The scope as calls (for the settings library's export); every begin needs
// its end on the same thread.
void BeginProfileReadScope(int64_t refresh_ms);
void EndProfileReadScope();
// Whether the calling thread is inside a scope.
bool InProfileReadScope();

// While one lives on a thread, that thread looks at each profile file for
// changes only when it first reads it in the scope and then once per
// refresh_ms (the outermost scope's). Its own writes are seen at once.
class ProfileReadScope {
 public:
  explicit ProfileReadScope(int64_t refresh_ms = 1000) { BeginProfileReadScope(refresh_ms); }
  ~ProfileReadScope() { EndProfileReadScope(); }
  ProfileReadScope(const ProfileReadScope&) = delete;
  ProfileReadScope& operator=(const ProfileReadScope&) = delete;
};

// The value of key in section; def when the file, the section or the key is
// missing (def without its trailing spaces), "" for an empty value. size > 0
// cuts the result to size - 1 characters (a caller's buffer of size bytes);
// 0 = no cut.
std::string GetProfileString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view def, size_t size = 0);

// The decimal number at the start of the value (after an optional sign): def
// when the key is missing or its value empty; a value that is not a number
// reads 0. Out-of-range numbers stop at the limits of long.
long GetProfileInt(const std::string& path, std::string_view section, std::string_view key,
                   long def);

// Sets key=value in section, creating the file and the section as needed (a
// new key goes after the section's last key; a new section at the end of the
// file). value == nullopt deletes the key (every line of that name in the
// section). False, with nothing written, when the file cannot be written or
// when the section, key or value could break the file's structure: a CR, LF
// or NUL anywhere, a ']' in the section, an '=' in the key, an empty name, or
// a key that would read as a comment or a section.
bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::optional<std::string_view> value);

// One key write of WriteProfileStrings: value nullopt deletes the key.
struct ProfileEdit {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

// The edits in their order, written as one rewrite of the file (what
// WriteProfileString would leave after each of them in turn), so a reader
// sees the file before all of them or after all of them. False, with
// nothing written, when the file cannot be written or one edit is refused
// as WriteProfileString refuses it. With kept_fd given, the new file's data
// is synced before it takes the file's name, and the file is kept open and
// its descriptor handed to the caller (who closes it), so that the caller
// can make its name durable; -1 when nothing was written.
bool WriteProfileStrings(const std::string& path, const std::vector<ProfileEdit>& edits,
                         int* kept_fd = nullptr);

// A profile file that does not exist yet, holding what WriteProfileStrings
// would write into a missing file: made as a new file and given its name
// only when the name is free, without the temporary file and rename of a rewrite. False with
// errno EEXIST, and nothing written, when the file exists (write it with
// WriteProfileStrings then); false on any other failure. Its data is synced
// before it has its name. On success *kept_fd is the new file's
// descriptor, for the caller to make its name durable and close.
bool CreateProfileFile(const std::string& path, const std::vector<ProfileEdit>& edits,
                       int* kept_fd);

// Removes the temporary files that writers which ended before they were
// done (a kill) left in the directory: a rewrite's "<file>.~<pid>-...tmp"
// (and a new file's ".~new-<pid>-...tmp" where files are made under a
// hidden name), when no process of that id runs. Several programs write in
// the same directories: the files of a running one stay. The number of
// files removed.
size_t RemoveTempFilesOfEndedWriters(const std::string& directory);

// Removes every section of that name with all its lines. True when no such
// section remains (a missing file included).
bool DeleteProfileSection(const std::string& path, std::string_view section);

// Section names in file order, each name once (as first spelled).
std::vector<std::string> GetProfileSectionNames(const std::string& path);

// Key names of the section in file order, each name once (as first spelled).
std::vector<std::string> GetProfileKeys(const std::string& path, std::string_view section);

// Every key line of the section in file order, duplicates included, with the
// value trimmed but its quotes kept (as a whole-section read returns them).
std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& path,
                                                                   std::string_view section);

}  // namespace platform
