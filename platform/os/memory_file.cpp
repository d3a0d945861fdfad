#include "platform/os/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

std::optional<MemoryFile> MemoryFile::Holding(std::string_view bytes) {
  MemoryFile file(::memfd_create("memory-file", MFD_CLOEXEC));
  if (file.fd_ < 0) return std::nullopt;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  if (::lseek(file.fd_, 0, SEEK_SET) != 0) return std::nullopt;
  return file;
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
