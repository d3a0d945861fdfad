#include "core/housekeeping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/share_file.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour, int minute) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  return platform::FromLocalTime(t);
}

class HousekeepingTest : public testing_support::SpoolTest {
 protected:
  platform::SystemTime now_ = At(2024, 3, 10, 12, 0);
  platform::FakeClock clock_{now_};
  platform::ScopedClock scoped_{&clock_};

  // Makes a file (and its directory) whose creation lies age before now.
  void MakeFile(const std::string& relative, std::chrono::minutes age) {
    const std::string path = Path(relative);
    ASSERT_TRUE(platform::EnsureDirectory(path.substr(0, path.rfind('/'))));
    WriteFile(path, "x");
    if (!platform::SetFileCreationTime(path, now_ - age)) xattr_ok_ = false;
  }
  void MakeLog(const std::string& relative) {
    const std::string path = Path(relative);
    ASSERT_TRUE(platform::EnsureDirectory(path.substr(0, path.rfind('/'))));
    WriteFile(path, "log\r\n");
  }
  bool xattr_ok_ = true;
};

TEST(LogAgeDays, CountsRealDays) {
  platform::LocalTime today;
  today.year = 2024;
  today.month = 1;
  today.day = 5;
  struct Case {
    int year, month, day;
    int64_t age;
  } cases[] = {
      {2024, 1, 5, 0},    {2023, 12, 20, 16},
      {2023, 1, 5, 365},  {2022, 12, 31, 370},  // two years back still counts whole
      {2020, 1, 5, 1461}, {2024, 1, 6, -1},     // dated after today
      {2023, 2, 29, 310},                       // a day past the month's end is 1 March
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(LogAgeDays(c.year, c.month, c.day, today), c.age);
  }
}

TEST_F(HousekeepingTest, LogRetentionDeletesOnlyOldDatedLogs) {
  platform::TempDir outside;
  WriteFile(outside.file("SMS-20200101.LOG"), "not ours");
  platform::TempDir log_dir;
  Gateway().settings.log_directory = log_dir.path() + "/";
  SetIni("[GORVAN]\r\nLogRetainDays=2\r\n");

  const char* deleted[] = {
      "SMSOUT-20240307.LOG",  // 3 days old
      "smsin-20240101.log",      "SMSWEB-20230310.LOG",
      "SMSOUT-20240007.LOG",  // month 0 counts as January
      "SMSOUT-20240307-old.LOG", "USERS/bob/SMS-20240301.LOG", "USERS/Ann Lee/SMS-20231231.LOG",
  };
  const char* kept[] = {
      "SMSOUT-20240308.LOG",  // 2 days old
      "SMSOUT-20240310.LOG",
      "SMSOUT-20250101.LOG",  // a date ahead of the clock
      "SMSOUT-LOG.LOG",
      "SMS-2024.LOG",
      "SMSOUT-20241399.LOG",  // no such month
      "SMSX-20200101.LOG",
      "OTHER-20200101.LOG",
      "SMSOUT-20200101.TXT",
      "USERS/bob/SMS-20240309.LOG",
      "USERS/bob/sub/SMS-20200101.LOG",  // account directories only, not below them
      "Q/SMSOUT-20200101.LOG",
  };
  for (const char* name : deleted) MakeLog(name);
  for (const char* name : kept) MakeLog(name);
  ASSERT_TRUE(platform::EnsureDirectory(Path("USERS/SMS-20200101.LOG")));
  ASSERT_EQ(::symlink(outside.path().c_str(), Path("USERS/evil").c_str()), 0);
  WriteFile(log_dir.file("SMSIN-20240301.LOG"), "old");
  WriteFile(log_dir.file("SMSIN-20240309.LOG"), "new");

  PurgeOldSmsLogs();

  for (const char* name : deleted) EXPECT_FALSE(Exists(Path(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(Exists(Path(name))) << name;
  EXPECT_TRUE(Exists(Path("USERS/SMS-20200101.LOG")));
  EXPECT_TRUE(Exists(outside.file("SMS-20200101.LOG")));
  EXPECT_FALSE(Exists(log_dir.file("SMSIN-20240301.LOG")));
  EXPECT_TRUE(Exists(log_dir.file("SMSIN-20240309.LOG")));
}

TEST_F(HousekeepingTest, LogRetainDaysSetting) {
  struct Case {
    const char* ini;
    const char* deleted;
    const char* kept;
  } cases[] = {
      // Absent, 0 and a value whose low 16 bits are 0 all mean 30 days.
      {"", "SMSOUT-20240208.LOG", "SMSOUT-20240209.LOG"},
      {"LogRetainDays=0\r\n", "SMSOUT-20240208.LOG", "SMSOUT-20240209.LOG"},
      {"LogRetainDays=65536\r\n", "SMSOUT-20240208.LOG", "SMSOUT-20240209.LOG"},
      {"LogRetainDays=10\r\n", "SMSOUT-20240228.LOG", "SMSOUT-20240229.LOG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    SetIni(std::string("[GORVAN]\r\n") + c.ini);
    MakeLog(c.deleted);
    MakeLog(c.kept);
    PurgeOldSmsLogs();
    EXPECT_FALSE(Exists(Path(c.deleted)));
    EXPECT_TRUE(Exists(Path(c.kept)));
    ::unlink(Path(c.kept).c_str());
  }
}

TEST_F(HousekeepingTest, QueuePassesDeleteByCreationTime) {
  using std::chrono::minutes;
  const minutes day(1440);
  platform::TempDir outside;
  WriteFile(outside.file("OLD.ERR"), "not ours");
  ASSERT_TRUE(platform::SetFileCreationTime(outside.file("OLD.ERR"), now_ - 30 * day) ||
              !xattr_ok_);

  const std::pair<const char*, minutes> deleted[] = {
      {"SMPPDATA/a.dat", 7 * day + minutes(1)},
      {"SMPPDATA/sub/deeper/b", 8 * day},
      {"MMSINQ/m.K2I", 8 * day},
      {"MMSINQ/sub/m.k2a", 8 * day},
      {"Q/00000001.ERR", 3 * day + minutes(1)},
      {"Q/acct1/00000002.err", 4 * day},
  };
  const std::pair<const char*, minutes> kept[] = {
      {"SMPPDATA/c.dat", 6 * day},
      {"MMSINQ/m.txt", 30 * day},
      {"MMSINQ/m.K2", 30 * day},
      {"MMSINQ/n.K2I", 6 * day},
      {"Q/00000003.ERR", 2 * day + minutes(23 * 60)},
      {"Q/00000004.req", 30 * day},
  };
  for (const auto& [name, age] : deleted) MakeFile(name, age);
  for (const auto& [name, age] : kept) MakeFile(name, age);
  if (!xattr_ok_) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(platform::EnsureDirectory(Path("MMSINQ/empty")));
  ASSERT_EQ(::symlink(outside.path().c_str(), Path("Q/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("OLD.ERR").c_str(), Path("Q/LINKED.ERR").c_str()), 0);

  PurgeOldQueueFiles();

  for (const auto& [name, age] : deleted) EXPECT_FALSE(Exists(Path(name))) << name;
  for (const auto& [name, age] : kept) EXPECT_TRUE(Exists(Path(name))) << name;
  // Emptied directories of SMPPDATA go; those of the other passes stay.
  EXPECT_FALSE(Exists(Path("SMPPDATA/sub")));
  EXPECT_TRUE(Exists(Path("SMPPDATA")));
  EXPECT_TRUE(Exists(Path("MMSINQ/empty")));
  EXPECT_TRUE(Exists(Path("MMSINQ/sub")));
  EXPECT_TRUE(Exists(Path("Q/acct1")));
  // Nothing behind a link is touched.
  EXPECT_TRUE(Exists(outside.file("OLD.ERR")));
  EXPECT_TRUE(Exists(Path("Q/LINKED.ERR")));
}

TEST_F(HousekeepingTest, HeldFileWaitsForTheNextPass) {
  MakeFile("SMPPDATA/held", std::chrono::minutes(8 * 1440));
  if (!xattr_ok_) GTEST_SKIP() << "no extended attributes here";
  {
    std::optional<platform::ShareFile> claim =
        platform::ShareFile::OpenClaim(Path("SMPPDATA/held"));
    ASSERT_TRUE(claim);
    PurgeOldQueueFiles();
    EXPECT_TRUE(Exists(Path("SMPPDATA/held")));
  }
  PurgeOldQueueFiles();
  EXPECT_FALSE(Exists(Path("SMPPDATA/held")));
  // The emptied SMPPDATA itself is removed as well.
  EXPECT_FALSE(Exists(Path("SMPPDATA")));
}

}  // namespace
}  // namespace gw
