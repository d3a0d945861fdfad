#include "core/library_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

TEST(BoundLibrary, RequiredEntryPointsDecide) {
  // The SQLite library stands in for a library the program loads by name.
  auto ok = BoundLibrary::Bind("libsqlite3.so", {{"sqlite3_open", true}, {"no_such_entry_point", false}});
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->Entry("sqlite3_open"), nullptr);
  EXPECT_EQ(ok->Entry("no_such_entry_point"), nullptr);
  EXPECT_FALSE(BoundLibrary::Bind("libsqlite3.so", {{"sqlite3_open", true}, {"no_such_entry_point", true}}));
  EXPECT_FALSE(BoundLibrary::Bind("NOSUCHLIBRARY.DLL", {{"sqlite3_open", true}}));
}

TEST(LoadWspLibrary, AbsentLibraryIsBoundOnceUnderConcurrency) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  std::vector<std::thread> threads;
  std::atomic<int> null_results{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (LoadWspLibrary() == nullptr) ++null_results;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(null_results.load(), 16);
  EXPECT_EQ(LoadWspLibrary(), nullptr);
  platform::SetProgramDirectoryForTesting("");
}

}  // namespace
}  // namespace gw
