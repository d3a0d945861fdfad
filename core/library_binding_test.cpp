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

// Whether or not the library can be found, every thread gets the same
// answer from one binding.
TEST(LoadWspLibrary, IsBoundOnceUnderConcurrency) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  std::vector<std::thread> threads;
  std::vector<const void*> results(16, reinterpret_cast<const void*>(1));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = LoadWspLibrary(); });
  }
  for (auto& t : threads) t.join();
  for (const void* r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(static_cast<const void*>(LoadWspLibrary()), results[0]);
  platform::SetProgramDirectoryForTesting("");
}

}  // namespace
}  // namespace gw
