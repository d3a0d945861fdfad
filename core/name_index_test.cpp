#include "core/name_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "platform/os/dir_list.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

void Touch(const std::string& path) {
  std::ofstream(path, std::ios::binary) << "x";
}

// What a listing of the directory answers.
bool ListingHas(const std::string& dir, std::string_view prefix) {
  for (const platform::DirEntry& e : platform::ListDirectoryNames(dir)) {
    if (platform::StartsWithNoCase(e.name, prefix)) return true;
  }
  return false;
}

// Runs work in a child process (another writer, with an index of its own)
// and waits for it.
void InChild(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class DirectoryNameIndexTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // The index agrees with a listing for every prefix.
  void ExpectAgrees(DirectoryNameIndex& index, const std::string& dir) {
    const char* prefixes[] = {"SAR-+44-1f-", "SAR-+44-20-", "sar-+44-2A-", "SAR-+4-",
                              "SAR-+45-",    "SAR-Bob-",    "SAR-dir-",    "SAR-in-",
                              "SAR-out-",    "SAR-gone-",   "SAR-"};
    for (const char* prefix : prefixes) {
      SCOPED_TRACE(prefix);
      EXPECT_EQ(index.AnyBeginningWith(dir, prefix), ListingHas(dir, prefix));
    }
  }

  platform::TempDir dir_;
};

TEST_F(DirectoryNameIndexTest, SeesWhatOtherWritersDoToTheDirectory) {
  const std::string q = Path("Q");
  const std::string other = Path("other");
  ASSERT_EQ(::mkdir(q.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  Touch(q + "/SAR-+44-1f-2-1.req");
  Touch(q + "/SAR-gone-1-2-1.req");
  Touch(q + "/0000ABCD.req");

  DirectoryNameIndex index("SAR-");
  // Read when first asked, then kept by events; a path with a final '/'
  // is the same directory.
  ExpectAgrees(index, q);
  EXPECT_TRUE(index.AnyBeginningWith(q + "/", "SAR-+44-1f-"));
  EXPECT_EQ(index.WatchedDirectories(), 1u);

  // Another process creates, deletes and renames entries; names differ
  // from the question in case only, or twice in case.
  InChild([&] {
    Touch(q + "/sar-+44-2a-3-3.req");
    Touch(q + "/SAR-Bob-7-2-1.req");
    Touch(q + "/SAR-bob-7-2-2.req");
    ::unlink((q + "/SAR-Bob-7-2-1.req").c_str());
    ::unlink((q + "/SAR-gone-1-2-1.req").c_str());
    ::mkdir((q + "/SAR-dir-1").c_str(), 0755);
    Touch(other + "/SAR-in-1-2-1.req");
    ::rename((other + "/SAR-in-1-2-1.req").c_str(), (q + "/SAR-in-1-2-1.req").c_str());
    Touch(q + "/SAR-out-1-2-1.req");
    ::rename((q + "/SAR-out-1-2-1.req").c_str(), (other + "/SAR-out-1-2-1.req").c_str());
    ::rename((q + "/SAR-+44-1f-2-1.req").c_str(), (q + "/SAR-+44-20-2-1.req").c_str());
    return true;
  });
  ExpectAgrees(index, q);
  EXPECT_FALSE(index.AnyBeginningWith(q, "SAR-+44-1f-"));
  EXPECT_TRUE(index.AnyBeginningWith(q, "SAR-bob-"));
  EXPECT_FALSE(index.AnyBeginningWith(q, "SAR-gone-"));

  // A directory removed and made again under its name is read afresh.
  for (const platform::DirEntry& e : platform::ListDirectoryNames(q)) {
    const std::string path = q + "/" + e.name;
    e.is_directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  }
  ASSERT_EQ(::rmdir(q.c_str()), 0);
  EXPECT_FALSE(index.AnyBeginningWith(q, "SAR-"));
  ASSERT_EQ(::mkdir(q.c_str(), 0755), 0);
  Touch(q + "/SAR-+45-1-2-1.req");
  ExpectAgrees(index, q);
  EXPECT_TRUE(index.AnyBeginningWith(q, "SAR-+45-"));
}

// More changes than the kernel queues between two questions: the index
// reads the directory again instead of answering from what it missed.
TEST_F(DirectoryNameIndexTest, LostEventsMakeItReadTheDirectoryAgain) {
  long queued = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%ld", &queued) != 1) queued = 0;
    std::fclose(f);
  }
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "max_queued_events " << queued;

  const std::string q = dir_.path();
  DirectoryNameIndex index("SAR-");
  Touch(q + "/SAR-old-1-2-1.req");
  EXPECT_TRUE(index.AnyBeginningWith(q, "SAR-old-"));
  ::unlink((q + "/SAR-old-1-2-1.req").c_str());
  for (long i = 0; i <= queued; ++i) Touch(q + StringPrintf("/SAR-%ld-1-2-1.req", i));
  Touch(q + "/SAR-new-1-2-1.req");
  EXPECT_FALSE(index.AnyBeginningWith(q, "SAR-old-"));
  EXPECT_TRUE(index.AnyBeginningWith(q, "SAR-new-"));
  EXPECT_TRUE(index.AnyBeginningWith(q, StringPrintf("SAR-%ld-", queued)));
  ::unlink((q + "/SAR-new-1-2-1.req").c_str());
  EXPECT_FALSE(index.AnyBeginningWith(q, "SAR-new-"));
}

TEST_F(DirectoryNameIndexTest, AMissingDirectoryHoldsNothing) {
  DirectoryNameIndex index("SAR-");
  EXPECT_FALSE(index.AnyBeginningWith(Path("missing"), "SAR-"));
  EXPECT_EQ(index.WatchedDirectories(), 0u);
  ASSERT_EQ(::mkdir(Path("missing").c_str(), 0755), 0);
  Touch(Path("missing/SAR-x-1-2-1.req"));
  EXPECT_TRUE(index.AnyBeginningWith(Path("missing"), "SAR-x-"));
}

}  // namespace
}  // namespace gw
