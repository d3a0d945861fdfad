// The mode of every file the programs make: what they keep holds messages,
// numbers and counters of customers, so it is readable and writable by its
// owner only. Programs that read the gateway's files (SMS-IN, MMS-IN) run as
// its user.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

inline constexpr mode_t kPrivateFileMode = 0600;
// The same for the directories they make: the names of messages, accounts
// and numbers in them are their owner's too.
inline constexpr mode_t kPrivateDirectoryMode = 0700;

// Gives an open regular file of this user's the private mode when an
// earlier version or a hand left it readable to others (a log that is
// appended to for ever keeps the mode it was made with). A file of another
// user is left as it is. True when the file has the private mode afterwards.
bool MakeFilePrivate(int fd);
// The same for a file by name; a symbolic link is not followed.
bool MakeFilePrivate(const std::string& path);

}  // namespace platform
