#include "core/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "platform/os/clock.h"
#include "platform/os/file_time.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace gw {
namespace {

using platform::FakeClock;
using platform::LocalTime;
using platform::ScopedClock;

platform::SystemTime At(int year, int month, int day, int hour, int minute, int second, int ms) {
  LocalTime lt;
  lt.year = year;
  lt.month = month;
  lt.day = day;
  lt.hour = hour;
  lt.minute = minute;
  lt.second = second;
  lt.millisecond = ms;
  return platform::FromLocalTime(lt);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Everything echoed so far.
std::string Echoed(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return out;
}

class DebugLogTest : public ::testing::Test {
 protected:
  DebugLogTest() : clock_(At(2024, 6, 14, 12, 0, 0, 0)), scope_(&clock_) { echo_ = std::tmpfile(); }
  ~DebugLogTest() override { std::fclose(echo_); }

  DebugLogOptions Options() {
    DebugLogOptions o;
    o.directory = dir_.path();
    o.threads = &threads_;
    o.echo = echo_;
    return o;
  }
  std::string Log() const { return dir_.file("SMSDEBUG.LOG"); }
  std::string Bak() const { return dir_.file("SMSDEBUG.BAK"); }
  // Makes a file that looks created at t; skips the test where the file
  // system keeps no creation times of ours.
  void MakeFileCreatedAt(const std::string& path, const std::string& content,
                         platform::SystemTime t) {
    WriteFile(path, content);
    if (!platform::SetFileCreationTime(path, t)) GTEST_SKIP() << "no extended attributes here";
  }

  platform::TempDir dir_;
  FakeClock clock_;
  ScopedClock scope_;
  ThreadTable threads_;
  std::FILE* echo_ = nullptr;
};

TEST_F(DebugLogTest, DebugOffCreatesNoFileButStillEchoes) {
  DebugLog log(Options());
  EXPECT_EQ(log.Write("ThreadProcessModem", "hello"), 26);
  EXPECT_EQ(log.Write("main", ""), 7);
  EXPECT_EQ(Echoed(echo_), "ThreadProcessModem: hello\nmain: \n");
  EXPECT_FALSE(Exists(Log()));
  EXPECT_FALSE(log.IsOpen());
}

// A log made silent while off (the gateway's own) writes nothing anywhere
// until it is on.
TEST_F(DebugLogTest, SilentWhileOffEchoesOnlyWhenOn) {
  DebugLogOptions o = Options();
  o.echo_when_off = false;
  DebugLog log(o);
  EXPECT_EQ(log.Write("ThreadProcessModem", "hello"), 0);
  EXPECT_EQ(Echoed(echo_), "");
  EXPECT_FALSE(Exists(Log()));
  log.SetEnabled(true);
  EXPECT_EQ(log.Write("main", "on"), 9);
  EXPECT_EQ(Echoed(echo_), "main: on\n");
}

// A program's start-up reports reach the terminal with the log off: the
// lines of the thread that starts the program, not those of the threads it
// starts meanwhile, which are debug lines; once the start is over, neither.
TEST_F(DebugLogTest, StartUpEchoesOnlyTheStartingThreadsLines) {
  DebugLog log(Options());
  log.SetEchoWhenOff(false);
  log.EchoWhenOffFromThisThread(true);
  EXPECT_TRUE(log.Writes());
  std::thread([&] {
    EXPECT_FALSE(log.Writes());
    EXPECT_EQ(log.Write("MovePlenkoUsersFiles", "Thread started"), 0);
  }).join();
  EXPECT_EQ(log.Write("main", "port taken"), 17);
  log.EchoWhenOffFromThisThread(false);
  EXPECT_EQ(log.Write("main", "started"), 0);
  EXPECT_EQ(Echoed(echo_), "main: port taken\n");
  EXPECT_FALSE(Exists(Log()));
}

// A library's debug mode: non-zero turns the log on; with the file-only bit
// its lines go to the file and are not echoed; 1 alone echoes them again.
TEST_F(DebugLogTest, FileOnlyDebugModeEchoesNothing) {
  DebugLog log(Options());
  log.ApplyDebugMode(1 | kDebugModeFileOnly);
  EXPECT_TRUE(log.enabled());
  EXPECT_EQ(log.Write("SMPPBind", "to the file"), 0);
  EXPECT_EQ(Echoed(echo_), "");
  log.ApplyDebugMode(1);
  EXPECT_EQ(log.Write("SMPPBind", "both"), 15);
  EXPECT_EQ(Echoed(echo_), "SMPPBind: both\n");
  const std::string file = ReadFile(Log());
  EXPECT_NE(file.find("[0] SMPPBind:  to the file\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("[0] SMPPBind:  both\r\n"), std::string::npos) << file;
  log.ApplyDebugMode(0);
  EXPECT_FALSE(log.enabled());
}

// The previous run's log, readable to all as an earlier version left it,
// becomes the roll-over readable by its owner only.
TEST_F(DebugLogTest, FirstLineMovesSameDayLogToBakReplacingTheOldBak) {
  MakeFileCreatedAt(Log(), "previous run\r\n", clock_.Now());
  ASSERT_EQ(::chmod(Log().c_str(), 0644), 0);
  WriteFile(Bak(), "older run\r\n");
  DebugLog log(Options());
  log.SetEnabled(true);
  const int64_t before = clock_.MonotonicMs();
  log.Write("main", "first");
  EXPECT_EQ(clock_.MonotonicMs() - before, 2000);  // both pauses went through the clock
  log.Write("main", "second");
  EXPECT_EQ(ReadFile(Bak()), "previous run\r\n");
  EXPECT_EQ(ReadFile(Log()), "12:00:00:000 [0] main:  first\r\n12:00:02:000 [0] main:  second\r\n");
  EXPECT_EQ(Echoed(echo_), "main: first\nmain: second\n");
  for (const std::string& path : {Log(), Bak()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(DebugLogTest, SizeLimitRollsAtTheFirstLinePastIt) {
  DebugLog log(Options());
  log.SetEnabled(true);
  log.SetMaxSizeMb(1);
  log.Write("R", "one");
  const std::string first = ReadFile(Log());
  // Fill the file to exactly 1,048,576 bytes: not yet past the limit.
  const size_t overhead = first.size() - 3;  // a line without its text
  log.Write("R", std::string(1048576 - first.size() - overhead, 'x'));
  ASSERT_EQ(ReadFile(Log()).size(), 1048576u);
  log.Write("R", "three");  // at the limit: no roll-over, the file grows past it
  EXPECT_FALSE(Exists(Bak()));
  log.Write("R", "four");  // past the limit: this line starts a new file
  EXPECT_EQ(ReadFile(Bak()).size(), 1048576u + overhead + 5);
  EXPECT_EQ(ReadFile(Log()), "12:00:02:000 [0] R:  four\r\n");
}

TEST_F(DebugLogTest, ZeroSizeLimitNeverRollsOnSize) {
  DebugLog log(Options());
  log.SetEnabled(true);
  log.SetMaxSizeBytes(0);
  log.Write("R", std::string(5000, 'x'));
  log.Write("R", "next");
  EXPECT_FALSE(Exists(Bak()));
  log.SetMaxSizeBytes(100);  // the same file with a small limit rolls at once
  log.Write("R", "rolled");
  EXPECT_TRUE(Exists(Bak()));
}

TEST_F(DebugLogTest, LinesEitherSideOfMidnightLandInDifferentFiles) {
  DebugLog log(Options());
  log.SetEnabled(true);
  clock_.Set(At(2024, 6, 14, 23, 59, 0, 0));
  log.Write("R", "start");
  clock_.Set(At(2024, 6, 14, 23, 59, 59, 999));
  log.Write("R", "late");
  clock_.Set(At(2024, 6, 15, 0, 0, 0, 0));
  log.Write("R", "early");
  EXPECT_EQ(ReadFile(Bak()), "23:59:00:000 [0] R:  start\r\n23:59:59:999 [0] R:  late\r\n");
  EXPECT_EQ(ReadFile(Log()), "00:00:00:000 [0] R:  early\r\n");
}

TEST_F(DebugLogTest, OpenMovesAsideOnlyALogFromAnotherDay) {
  MakeFileCreatedAt(Log(), "yesterday\r\n", clock_.Now() - std::chrono::hours(24));
  DebugLog log(Options());
  ASSERT_TRUE(log.Open());
  EXPECT_EQ(ReadFile(Bak()), "yesterday\r\n");
  auto created = platform::GetFileCreationTime(Log());
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(platform::ToLocalTime(*created).day, 14);  // a new file is stamped today
  log.Close();

  WriteFile(Bak(), "kept");
  ASSERT_TRUE(log.Open());  // today's file stays and is appended to
  log.SetEnabled(true);
  log.Write("R", "appended");
  EXPECT_EQ(ReadFile(Bak()), "kept");
  EXPECT_EQ(ReadFile(Log()), "12:00:02:000 [0] R:  appended\r\n");
}

TEST_F(DebugLogTest, OpenCanJudgeTheDateByTheLastWrite) {
  DebugLogOptions o = Options();
  o.date_from_modification_time = true;
  WriteFile(Log(), "old\r\n");
  const auto yesterday = clock_.Now() - std::chrono::hours(24);
  const timespec times[2] = {{platform::UnixSeconds(yesterday), 0},
                             {platform::UnixSeconds(yesterday), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Log().c_str(), times, 0), 0);
  DebugLog log(o);
  ASSERT_TRUE(log.Open());
  EXPECT_EQ(ReadFile(Bak()), "old\r\n");
}

TEST_F(DebugLogTest, FirstLineCanOpenInsteadOfRolling) {
  DebugLogOptions o = Options();
  o.roll_at_first_line = false;
  MakeFileCreatedAt(Log(), "same day\r\n", clock_.Now());
  DebugLog log(o);
  log.SetEnabled(true);
  log.Write("R", "more");
  EXPECT_FALSE(Exists(Bak()));
  EXPECT_EQ(ReadFile(Log()), "same day\r\n12:00:00:000 [0] R:  more\r\n");
}

TEST_F(DebugLogTest, LineTagShowsSlotThreadIdOrNothing) {
  struct Case {
    DebugLineTag tag;
    std::string expected;
  } cases[] = {
      {DebugLineTag::kThreadSlot, "[1] R:  t"},
      {DebugLineTag::kThreadIdHex, StringPrintf("[%X] R:  t", CurrentThreadId())},
      {DebugLineTag::kNone, "R:  t"},
  };
  threads_.Register();
  for (const auto& c : cases) {
    platform::TempDir dir;
    DebugLogOptions o = Options();
    o.directory = dir.path();
    o.tag = c.tag;
    DebugLog log(o);
    log.SetEnabled(true);
    log.Write("R", "t");
    EXPECT_EQ(ReadFile(dir.file("SMSDEBUG.LOG")), "12:00:00:000 " + c.expected + "\r\n");
    clock_.Set(At(2024, 6, 14, 12, 0, 0, 0));
  }
  threads_.Unregister();
}

TEST_F(DebugLogTest, UnopenableLogEchoesAndRetriesOnlyAtTheNextDay) {
  DebugLog log(Options());
  log.SetDirectory(dir_.file("missing"));
  log.SetEnabled(true);
  log.Write("R", "one");
  const int64_t after_first = clock_.MonotonicMs();
  log.Write("R", "two");
  EXPECT_EQ(clock_.MonotonicMs(), after_first);  // no roll-over on every line
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(Echoed(echo_), "R: one\nR: two\n");
  ASSERT_EQ(::mkdir(dir_.file("missing").c_str(), 0755), 0);
  clock_.Advance(std::chrono::hours(24));
  log.Write("R", "three");
  EXPECT_TRUE(log.IsOpen());
  EXPECT_NE(ReadFile(dir_.file("missing/SMSDEBUG.LOG")).find("R:  three\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, LinesOfManyThreadsNeverInterleave) {
  DebugLog log(Options());
  log.SetEnabled(true);
  constexpr int kThreads = 8, kLines = 200;
  std::atomic<int32_t> running{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadFrame frame(threads_, running);
      for (int i = 0; i < kLines; ++i) {
        log.Write("Worker" + std::to_string(t), std::string(100, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string content = ReadFile(Log());
  size_t count = 0, pos = 0;
  for (size_t end; (end = content.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    // "12:00:0x:000 [s] Worker<t>:  " and 100 times the letter of worker t.
    const std::string one = content.substr(pos, end - pos);
    ASSERT_EQ(one.size(), 27u + 100u) << one;
    const char slot = one[14], worker = one[23];
    EXPECT_TRUE(one.compare(0, 7, "12:00:0") == 0 && one.compare(8, 6, ":000 [") == 0 &&
                slot >= '1' && slot <= '8' && one.compare(15, 8, "] Worker") == 0 &&
                one.compare(24, 3, ":  ") == 0)
        << one;
    EXPECT_EQ(one.substr(27), std::string(100, static_cast<char>('a' + (worker - '0')))) << one;
    ++count;
  }
  EXPECT_EQ(pos, content.size());
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST_F(DebugLogTest, DefaultInstanceWritesSmsDebugLogInTheProgramDirectory) {
  platform::SetProgramDirectoryForTesting(dir_.path());
  DefaultDebugLog().SetEnabled(true);
  EXPECT_EQ(WriteDebugLog("HandlerRoutine", "Initiating shutdown..."),
            static_cast<int>(std::string("HandlerRoutine: Initiating shutdown...\n").size()));
  EXPECT_TRUE(DefaultDebugLog().IsOpen());
  CloseDebugLog();
  EXPECT_FALSE(DefaultDebugLog().IsOpen());
  DefaultDebugLog().SetEnabled(false);
  platform::SetProgramDirectoryForTesting("");
  EXPECT_EQ(ReadFile(Log()), "12:00:00:000 [0] HandlerRoutine:  Initiating shutdown...\r\n");
}

TEST(WriteFileString, WritesAtThePositionAndReportsFailure) {
  platform::TempDir dir;
  int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteFileString(fd, "hello"), 5u);
  ::lseek(fd, 1, SEEK_SET);
  EXPECT_EQ(WriteFileString(fd, "EL"), 2u);
  ::close(fd);
  EXPECT_EQ(ReadFile(dir.file("f")), "hELlo");
  EXPECT_EQ(WriteFileString(-1, "x"), 0u);
}

}  // namespace
}  // namespace gw
