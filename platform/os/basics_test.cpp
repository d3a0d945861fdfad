#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

TEST(WildcardMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.REQ", "0000ABCD.req", true},    {"*.req", "0000ABCD.REQ", true},
      {"*.req", "0000ABCD.req.tmp", false}, {"SAR-*", "sar-123.req", true},
      {"a?c", "abc", true},               {"a?c", "ac", false},
      {"[x].txt", "[X].TXT", true},       {"[x].txt", "x.txt", false},
      {"a.b", "aXb", false},              {"*.*", "noext", true},
      {"name.*", "name", true},           {"*a*b*", "xxaYYbzz", true},
      {"*a*b", "xxaYYbzz", false},        {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(ListDirectory, PatternAndCaseInsensitiveOrder) {
  TempDir dir;
  for (const char* n : {"b.REQ", "A.req", "c.txt", "[1].req", "a.Req.bak"}) {
    std::ofstream(dir.path() + "/" + n) << "x";
  }
  ASSERT_TRUE(EnsureDirectory(dir.path() + "/sub/deeper"));
  auto list = ListDirectory(dir.path(), "*.req");
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[1].req", "A.req", "b.REQ"}));
  auto all = ListMatching(dir.path() + "/*");
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(FindNameNoCase(dir.path(), "B.req").value_or(""), "b.REQ");
  EXPECT_TRUE(ListDirectory(dir.path() + "/missing", "*").empty());
}

// Every way a directory is made leaves it to its owner alone, whatever the
// umask lets by; a directory that exists keeps the mode it has.
TEST(MakeDirectory, DirectoriesMadeAreTheirOwnersOnly) {
  TempDir dir;
  const mode_t umask_before = ::umask(0);
  const auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_TRUE(MakeDirectory(dir.file("Q")));
  EXPECT_TRUE(EnsureDirectory(dir.file("PLENKODATA/20261216/07/")));
  EXPECT_TRUE(MakeNewDirectory(dir.file("0000ABCD")));
  EXPECT_FALSE(MakeNewDirectory(dir.file("0000ABCD")));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0755), 0);
  EXPECT_TRUE(MakeDirectory(dir.file("shared")));
  EXPECT_TRUE(EnsureDirectory(dir.file("shared/mine")));
  ::umask(umask_before);
  for (const char* made : {"Q", "PLENKODATA", "PLENKODATA/20261216", "PLENKODATA/20261216/07",
                           "0000ABCD", "shared/mine"}) {
    EXPECT_EQ(mode(dir.file(made)), 0700u) << made;
  }
  EXPECT_EQ(mode(dir.file("shared")), 0755u);
}

TEST(ResolvePathNoCase, PiecesMatchWithoutRegardToCaseAndStayBelowTheBase) {
  TempDir dir;
  ASSERT_TRUE(EnsureDirectory(dir.path() + "/20260105/07"));
  std::ofstream(dir.path() + "/20260105/07/0000ABCD.MMS") << "x";
  const std::string stored = dir.path() + "/20260105/07/0000ABCD.MMS";
  EXPECT_EQ(ResolvePathNoCase(dir.path(), "20260105/07/0000abcd.mms"), stored);
  EXPECT_EQ(ResolvePathNoCase(dir.path() + "/", "/20260105/07/0000ABCD.MMS"), stored);
  // What does not exist keeps the case it was given in.
  EXPECT_EQ(ResolvePathNoCase(dir.path(), "20260105/07/0000abcd.ini"),
            dir.path() + "/20260105/07/0000abcd.ini");
  // A leading '/' does not leave the base.
  EXPECT_EQ(ResolvePathNoCase(dir.path(), "/etc/hostname"), dir.path() + "/etc/hostname");
  EXPECT_EQ(ResolvePathNoCase(dir.path(), ""), dir.path());
}

TEST(FakeClock, SleepAdvancesAndStopEndsEarly) {
  FakeClock fake;
  ScopedClock scope(&fake);
  auto t0 = Now();
  int64_t m0 = MonotonicMs();
  EXPECT_TRUE(SleepFor(std::chrono::hours(24)));
  EXPECT_EQ(Now() - t0, std::chrono::hours(24));
  EXPECT_EQ(MonotonicMs() - m0, 24 * 3600 * 1000);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(SleepFor(Millis(10), &stop));
}

TEST(LocalTime, RoundTrip) {
  LocalTime lt{2024, 2, 29, 23, 59, 59, 999};
  auto t = FromLocalTime(lt);
  auto back = ToLocalTime(t);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(back.millisecond, 999);
  EXPECT_EQ(ToLocalTime(t + Millis(1)).day, 1);
}

TEST(ProgramDirectory, EnvironmentOverrideAndJoin) {
  TempDir dir;
  setenv(kProgramDirEnv, (dir.path() + "/").c_str(), 1);
  EXPECT_EQ(GetProgramDirectory(), dir.path());
  EXPECT_EQ(ProgramPath("GORVAN.INI"), dir.path() + "/GORVAN.INI");
  unsetenv(kProgramDirEnv);
  EXPECT_NE(GetProgramDirectory(), dir.path());
  EXPECT_EQ(JoinPath("a/", "/b"), "/b");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
}

TEST(FileTime, RecordedCreationTimeWins) {
  TempDir dir;
  std::string f = dir.path() + "/x.log";
  std::ofstream(f) << "x";
  auto t = SystemTime{} + std::chrono::seconds(1000000000);
  if (SetFileCreationTime(f, t)) {
    EXPECT_EQ(GetFileCreationTime(f).value(), t);
    // Through an open descriptor, read back by name.
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const SystemTime later = t + std::chrono::milliseconds(1500);
    EXPECT_TRUE(SetFileCreationTime(fd, later));
    ::close(fd);
    EXPECT_EQ(GetFileCreationTime(f).value(), later);
  }
  EXPECT_TRUE(GetFileCreationTime(f).has_value());
  EXPECT_FALSE(GetFileCreationTime(dir.path() + "/none").has_value());
}

}  // namespace
}  // namespace platform
