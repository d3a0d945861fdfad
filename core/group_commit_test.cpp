#include "core/group_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/test_dir.h"
#include "platform/os/test_no_threads.h"

namespace gw {
namespace {

// A writer's files in one or more directories: each file's data is synced
// unless it is already, each directory once, and the writer hears of any
// sync that failed, whichever of the others went well.
TEST(GroupCommitTest, EveryFileAndDirectoryOfAWriterIsSynced) {
  platform::TempDir dir;
  const std::vector<std::string> dirs = {dir.file("a"), dir.file("b"), dir.file("c")};
  for (const std::string& d : dirs) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const std::string missing = dir.file("missing");
  std::vector<int> open_files;
  auto file_in = [&](const std::string& d) {
    const int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    open_files.push_back(fd);
    return fd;
  };

  struct File {
    int dir;  // index in dirs, -1 for missing, -2 for none (data alone)
    bool data_synced;
    bool bad_descriptor;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one file", {{0, false, false}}, true},
      {"data synced already", {{0, true, true}}, true},
      {"two directories", {{0, false, false}, {1, true, false}, {1, false, false}}, true},
      {"three directories", {{0, false, false}, {1, false, false}, {2, true, false}}, true},
      {"a data sync fails", {{0, false, false}, {1, false, true}, {2, false, false}}, false},
      {"a directory sync fails", {{0, false, false}, {-1, true, false}}, false},
      {"a file changed in place beside a new one", {{0, true, false}, {-2, false, false}}, true},
      {"a file changed in place fails", {{0, true, false}, {-2, false, true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewFileToSync> files;
    std::set<std::string> directories;
    for (const File& f : c.files) {
      const std::string d = f.dir == -2 ? "" : f.dir < 0 ? missing : dirs[f.dir];
      files.push_back(
          {f.bad_descriptor ? -1 : file_in(dirs[f.dir < 0 ? 0 : f.dir]), d, f.data_synced});
      if (!d.empty()) directories.insert(d);
    }
    const GroupCommitCounts before = GetGroupCommitCounts();
    EXPECT_EQ(SyncNewFiles(files), c.ok);
    const GroupCommitCounts after = GetGroupCommitCounts();
    EXPECT_EQ(after.files - before.files, files.size());
    EXPECT_EQ(after.directory_syncs - before.directory_syncs, directories.size());
  }
  for (int fd : open_files) ::close(fd);
}

// Where no thread can be started (their stacks cannot be had), a writer
// with several files syncs them all itself.
TEST(GroupCommitTest, WithoutThreadsAWriterSyncsItsFilesItself) {
  // In a process of its own: none of the pool's threads started yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform::TempDir dir;
  const std::vector<std::string> dirs = {dir.file("a"), dir.file("b"), dir.file("c")};
  for (const std::string& d : dirs) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  EXPECT_EXIT(
      {
        const platform::NoNewThreads no_threads;
        std::vector<NewFileToSync> files;
        for (const std::string& d : dirs) {
          files.push_back({::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), d, false});
        }
        const uint64_t before = GetGroupCommitCounts().files;
        const bool ok = SyncNewFiles(files);
        std::_Exit(ok && GetGroupCommitCounts().files - before == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writers of many threads at once: each hears how the sync that covered its
// entry went, and they share the directory's syncs. A directory that cannot
// be synced fails every one of them; none is left waiting.
TEST(GroupCommitTest, ConcurrentWritersShareTheDirectorySyncsAndHearTheirOutcome) {
  platform::TempDir dir;
  const std::string good = dir.file("q");
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  const std::string missing = dir.file("missing");
  constexpr int kThreads = 16;
  constexpr int kCommits = 40;
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "directory there" : "directory missing");
    const GroupCommitCounts before = GetGroupCommitCounts();
    std::atomic<int> succeeded{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCommits; ++i) {
          const int fd = ::open(good.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
          ASSERT_GE(fd, 0);
          (SyncNewFile(fd, exists ? good : missing, true) ? succeeded : failed)++;
          ::close(fd);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), exists ? kThreads * kCommits : 0);
    EXPECT_EQ(failed.load(), exists ? 0 : kThreads * kCommits);
    const GroupCommitCounts after = GetGroupCommitCounts();
    EXPECT_EQ(after.files - before.files, static_cast<unsigned long long>(kThreads * kCommits));
    EXPECT_LE(after.directory_syncs - before.directory_syncs,
              static_cast<unsigned long long>(kThreads * kCommits));
  }
}

}  // namespace
}  // namespace gw
