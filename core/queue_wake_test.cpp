#include "core/queue_wake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/os/test_dir.h"

namespace gw {
namespace {

using Woke = QueueWake::Woke;
constexpr int kLong = 60000;  // a wait that only an event ends in a test's time

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(QueueWake, NoticesEndTheWaitAndNoneIsMissed) {
  QueueWake wake;
  // A notice counted after the generation was read ends the wait at once.
  uint64_t seen = QueueWorkGeneration();
  NotifyQueueWork();
  EXPECT_EQ(wake.Wait(seen, -1, kLong), Woke::kWork);
  // A notice from another thread wakes a thread that sleeps.
  seen = QueueWorkGeneration();
  std::future<Woke> woke =
      std::async(std::launch::async, [&] { return wake.Wait(seen, -1, kLong); });
  while (woke.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    NotifyQueueWork();
  }
  EXPECT_EQ(woke.get(), Woke::kWork);
  // Nothing new: the time runs out.
  EXPECT_EQ(wake.Wait(QueueWorkGeneration(), -1, 10), Woke::kTimeout);
}

TEST(QueueWake, FilesOfOtherProgramsAndNewSubDirectoriesWake) {
  platform::TempDir dir;
  QueueWake wake;
  wake.Watch(dir.path());
  wake.Watch(dir.path());  // once per path
  const uint64_t seen = QueueWorkGeneration();
  // Published by rename, as another program does, without any notice.
  WriteFile(dir.file(".tmp"), "[SMS]\r\n");
  std::filesystem::rename(dir.file(".tmp"), dir.file("0000ABCD.req"));
  EXPECT_EQ(wake.Wait(seen, -1, kLong), Woke::kWork);
  std::filesystem::create_directory(dir.file("account"));
  EXPECT_EQ(wake.Wait(seen, -1, kLong), Woke::kWork);
  wake.Watch(dir.file("account"));
  WriteFile(dir.file("account/0000ABCE.req"), "[SMS]\r\n");
  EXPECT_EQ(wake.Wait(seen, -1, kLong), Woke::kWork);
  // Everything was taken: nothing wakes any more.
  EXPECT_EQ(wake.Wait(seen, -1, 10), Woke::kTimeout);
}

// A sub-directory that a link removed when it was empty and a writer made
// again is watched again: files of other programs there wake the link.
TEST(QueueWake, ADirectoryMadeAgainIsWatchedAgain) {
  platform::TempDir dir;
  QueueWake wake;
  const std::string account = dir.file("account");
  std::filesystem::create_directory(account);
  wake.Watch(account);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(account);
    // The link's wait takes the news of the removal.
    EXPECT_EQ(wake.Wait(QueueWorkGeneration(), -1, 10), Woke::kWork);
    std::filesystem::create_directory(account);
    wake.Watch(account);  // the next pass
    const uint64_t seen = QueueWorkGeneration();
    WriteFile(account + "/.tmp", "[SMS]\r\n");
    std::filesystem::rename(account + "/.tmp", account + "/0000ABCF.req");
    EXPECT_EQ(wake.Wait(seen, -1, kLong), Woke::kWork);
    std::filesystem::remove(account + "/0000ABCF.req");
  }
}

TEST(QueueWake, TheCallersDescriptorEndsTheWait) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  QueueWake wake;
  const uint64_t seen = QueueWorkGeneration();
  EXPECT_EQ(wake.Wait(seen, pair[0], 10), Woke::kTimeout);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(wake.Wait(seen, pair[0], kLong), Woke::kReady);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace gw
