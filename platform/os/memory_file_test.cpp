#include "platform/os/memory_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(MemoryFileTest, ReadsItsBytesFromTheStartAndClosesWithTheObject) {
  const std::string bytes = std::string("line\r\n\0binary", 13) + std::string(100000, 'x');
  int fd = -1;
  {
    std::optional<MemoryFile> file = MemoryFile::Holding(bytes);
    ASSERT_TRUE(file);
    fd = file->fd();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(ReadAll(fd), bytes);
    MemoryFile moved = std::move(*file);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(file->fd(), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed

  std::optional<MemoryFile> empty = MemoryFile::Holding("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(ReadAll(empty->fd()), "");
}

}  // namespace
}  // namespace platform
