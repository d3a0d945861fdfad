// File creation times. Linux cannot set a file's birth time, so the time of
// creation is recorded in an extended attribute when the system creates a file
// and read back from there, falling back to the birth time, then the
// modification time.
#pragma once

#include <optional>
#include <string>

#include "platform/os/clock.h"

namespace platform {

// The recorded creation time, else birth time, else modification time;
// nullopt when the file does not exist.
std::optional<SystemTime> GetFileCreationTime(const std::string& path);
// The same for an open file.
std::optional<SystemTime> GetFileCreationTime(int fd);
// Records t as the file's creation time. False when the file system refuses
// extended attributes (the birth or modification time then stands in).
bool SetFileCreationTime(const std::string& path, SystemTime t);
// The same for an open file (no path to look up).
bool SetFileCreationTime(int fd, SystemTime t);
std::optional<SystemTime> GetFileModificationTime(const std::string& path);

}  // namespace platform
