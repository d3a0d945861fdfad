#include "platform/os/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/os/clock.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Written under another name and moved over the path, as editors save.
void Replace(const std::string& path, const std::string& content) {
  Write(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

TEST(FileCacheTest, AnEditShowsOnTheNextLook) {
  TempDir dir;
  const std::string path = dir.file("page.htm");
  FileCache cache(8, 1 << 20);
  Write(path, "first");
  ASSERT_NE(cache.Get(path, 100), nullptr);
  EXPECT_EQ(*cache.Get(path, 100), "first");
  // Rewritten in place at once, same size: within the file system's
  // timestamp tick the size and times may all be as they were.
  Write(path, "secnd");
  EXPECT_EQ(*cache.Get(path, 100), "secnd");
  Replace(path, "third, longer");
  EXPECT_EQ(*cache.Get(path, 100), "third, longer");
  // Cut at the limit.
  EXPECT_EQ(*cache.Get(path, 5), "third");
  ::unlink(path.c_str());
  EXPECT_EQ(cache.Get(path, 100), nullptr);
  EXPECT_EQ(cache.Get(dir.path(), 100), nullptr);
}

TEST(FileCacheTest, ASettledFileIsReadOnceUntilItChanges) {
  TempDir dir;
  const std::string path = dir.file("page.htm");
  Write(path, "kept");
  // Seen from a time well after the file's last change.
  FakeClock later(Now() + std::chrono::seconds(10));
  ScopedClock clock(&later);
  FileCache cache(8, 1 << 20);
  const std::shared_ptr<const std::string> first = cache.Get(path, 100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.Get(path, 100), first);
  Write(path, "kept, then edited");
  EXPECT_EQ(*cache.Get(path, 100), "kept, then edited");
  Replace(path, "moved over");
  EXPECT_EQ(*cache.Get(path, 100), "moved over");
  // More files than it keeps: it starts afresh and still answers right.
  for (int i = 0; i < 20; ++i) {
    const std::string other = dir.file("f" + std::to_string(i));
    Write(other, std::to_string(i));
    EXPECT_EQ(*cache.Get(other, 100), std::to_string(i));
  }
  EXPECT_EQ(*cache.Get(path, 100), "moved over");
}

}  // namespace
}  // namespace platform
