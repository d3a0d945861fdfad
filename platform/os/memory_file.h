// A file that lives in memory only, for routines that read a file through
// its descriptor: it holds the bytes it was made with and reads them from
// position 0. The descriptor is close-on-exec and closed with the object.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

class MemoryFile {
 public:
  // nullopt when no such file can be made or written.
  static std::optional<MemoryFile> Holding(std::string_view bytes);

  MemoryFile(MemoryFile&& other) noexcept;
  MemoryFile& operator=(MemoryFile&& other) noexcept;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();

  int fd() const { return fd_; }

 private:
  explicit MemoryFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
