// Small files read on hot paths (settings, page templates), read once and
// kept while the file stays as it was. A file is known by its identity
// (device, inode, size, modification and change times): an edit in place or a
// new file moved over the name shows on the next look, and an unchanged file
// costs one stat.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform {

// What identifies one state of a file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

// Reads up to limit bytes of an open file into out; false on a read error.
bool ReadUpTo(int fd, size_t limit, std::string& out);

// Reads an existing regular file whole, at most limit bytes, with the
// identity of what was read. A file that changes while it is read is read
// again (up to three times). False when it is missing, not a regular file
// or cannot be read.
bool ReadRegularFile(const std::string& path, size_t limit, std::string& out, FileIdentity& id);

// Whole files by path, each read again when its identity has changed. A file
// whose change time is within a second of its reading is read again on each
// look until it is older: a second edit within the file system's timestamp
// tick, which would keep size and times, is not missed. Safe across threads.
class FileCache {
 public:
  // Past max_files files or max_bytes bytes it starts afresh; a file larger
  // than a quarter of max_bytes is read each time and not kept.
  FileCache(size_t max_files, size_t max_bytes) : max_files_(max_files), max_bytes_(max_bytes) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The file's bytes (at most limit); nullptr when ReadRegularFile fails.
  // Once the file has settled, the same pointer comes back as long as it
  // stays as it was.
  std::shared_ptr<const std::string> Get(const std::string& path, size_t limit);

 private:
  struct Entry {
    FileIdentity id;
    size_t limit = 0;
    bool settled = false;  // read more than a second after its last change
    std::shared_ptr<const std::string> bytes;
  };

  const size_t max_files_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
  size_t bytes_ = 0;
};

}  // namespace platform
