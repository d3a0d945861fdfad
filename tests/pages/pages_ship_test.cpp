// How the build puts the pages into the program directory (the script the
// build runs, run here on directories of the test's own): a missing page is
// copied, a page still as shipped before is updated, and a page the operator
// changed or put there first is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

class PagesShipTest : public ::testing::Test {
 protected:
  // Runs the build's step from pages into the program directory; its output.
  std::string Ship(const std::string& pages) {
    const std::string out =
        testing_support::RunCommand("cmake -DPAGES='" + pages + "' -DDEST='" + dest() + "' -P '" +
                                    GW_SHIP_PAGES_SCRIPT + "' 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
    return out;
  }
  std::string source() const { return dir_.file("pages"); }
  std::string dest() const { return dir_.file("out"); }
  std::string Page(const std::string& name) const { return ReadFile(dest() + "/" + name); }

  platform::TempDir dir_;
};

TEST_F(PagesShipTest, FreshProgramDirectoryGetsEveryShippedPage) {
  const std::string pages = testing_support::ShippedPagesDirectory();
  Ship(pages);
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(pages)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const std::string name = fs::relative(e.path(), pages).string();
    EXPECT_EQ(Page(name), ReadFile(e.path().string())) << name;
  }
  EXPECT_GT(count, 30u);
  // Nothing but the pages and the record of what was shipped.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest())) files += e.is_regular_file();
  EXPECT_EQ(files, count + 1);
}

TEST_F(PagesShipTest, ChangedPagesAreKeptAndUntouchedOnesUpdated) {
  WriteFile(source() + "/html/default.htm", "menu 1\n");
  WriteFile(source() + "/WEBADMIN/INDEX.HTM", "index 1\n");
  WriteFile(dest() + "/PLENKOUSER/INDEX.HTM", "the operator's own\n");
  WriteFile(source() + "/PLENKOUSER/INDEX.HTM", "user 1\n");
  Ship(source());
  EXPECT_EQ(Page("html/default.htm"), "menu 1\n");
  EXPECT_EQ(Page("WEBADMIN/INDEX.HTM"), "index 1\n");
  // A page the operator put there before the first build stays.
  EXPECT_EQ(Page("PLENKOUSER/INDEX.HTM"), "the operator's own\n");

  // The operator changes one page and deletes another; a new version of the
  // pages ships.
  WriteFile(dest() + "/WEBADMIN/INDEX.HTM", "index edited\n");
  fs::remove(dest() + "/html/default.htm");
  WriteFile(source() + "/html/default.htm", "menu 2\n");
  WriteFile(source() + "/WEBADMIN/INDEX.HTM", "index 2\n");
  const std::string out = Ship(source());
  EXPECT_EQ(Page("html/default.htm"), "menu 2\n");
  EXPECT_EQ(Page("WEBADMIN/INDEX.HTM"), "index edited\n");
  EXPECT_NE(out.find("kept WEBADMIN/INDEX.HTM"), std::string::npos) << out;

  // A page left as shipped follows every later version.
  WriteFile(source() + "/html/default.htm", "menu 3\n");
  Ship(source());
  EXPECT_EQ(Page("html/default.htm"), "menu 3\n");
  // The operator's changed page stays also when it matches no version any more.
  EXPECT_EQ(Page("WEBADMIN/INDEX.HTM"), "index edited\n");
}

}  // namespace
