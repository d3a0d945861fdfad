#include "platform/os/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"

namespace platform {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh program directory, a fixed clock and a zone one hour east of UTC.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramDirectoryForTesting(dir_.path());
    setenv("TZ", "XXX-1", 1);
    tzset();
  }
  void TearDown() override {
    SetProgramDirectoryForTesting("");
    unsetenv("TZ");
    tzset();
  }
  std::string LogPath() const { return dir_.file(kEventLogFileName); }

  TempDir dir_;
  // 2026-01-02 03:04:05.678 UTC
  FakeClock clock_{SystemTime{} + std::chrono::milliseconds(1767323045678LL)};
  ScopedClock scoped_{&clock_};
};

// Events name accounts, numbers and addresses: the file is made readable by
// its owner only, and one an earlier version made readable to all is
// tightened at the next event, keeping its lines.
TEST_F(EventLogTest, TheFileIsItsOwnersAlone) {
  auto mode = [&] {
    struct stat st {};
    return ::stat(LogPath().c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ASSERT_TRUE(ReportEvent("TirzelSMS", EventType::kInformation, 0, "first"));
  EXPECT_EQ(mode(), 0600u);
  ASSERT_EQ(::chmod(LogPath().c_str(), 0644), 0);
  ASSERT_TRUE(ReportEvent("TirzelSMS", EventType::kInformation, 0, "second"));
  EXPECT_EQ(mode(), 0600u);
  uint64_t next = 0;
  EXPECT_EQ(ReadEventLog(0, 10, &next).size(), 2u);
}

TEST_F(EventLogTest, LineFormatAndEscaping) {
  ASSERT_TRUE(ReportEvent("TirzelSMS", EventType::kInformation, 0, "service started."));
  ASSERT_TRUE(ReportEvent("TirzelSMS", EventType::kError, 7,
                          "port busy\r\n2026-01-02 04:04:05 +0100\tError\tTirzelSMS\t0\tforged"));
  ASSERT_TRUE(ReportEvent("Src\tX", EventType::kWarning, 4294967295u,
                          std::string("back\\slash bell\a nul", 20) + std::string(1, '\0')));
  EXPECT_EQ(ReadFile(LogPath()),
            "2026-01-02 04:04:05 +0100\tInformation\tTirzelSMS\t0\tservice started.\n"
            "2026-01-02 04:04:05 +0100\tError\tTirzelSMS\t7\tport busy\\r\\n2026-01-02 "
            "04:04:05 +0100\\tError\\tTirzelSMS\\t0\\tforged\n"
            "2026-01-02 04:04:05 +0100\tWarning\tSrc\\tX\t4294967295\tback\\\\slash bell\\x07 "
            "nul\\x00\n");
}

TEST_F(EventLogTest, EntriesReadBackAsWritten) {
  struct Case {
    EventType type;
    std::string source;
    uint32_t id;
    std::string text;
  } cases[] = {
      {EventType::kInformation, "TirzelSMS", 0, "plain"},
      {EventType::kError, "TirzelSMS", 1, "two\r\nlines\tand a tab"},
      {EventType::kWarning, "a\\b", 2, "\\r is not a line end, \\x41 is not A"},
      {EventType::kError, "TirzelSMS", 3, std::string("\x01\x7f\0 \xc3\xa9", 6)},
      {EventType::kInformation, "", 4, ""},
  };
  for (const auto& c : cases) ASSERT_TRUE(ReportEvent(c.source, c.type, c.id, c.text));
  uint64_t next = 0;
  auto entries = ReadEventLog(0, 100, &next);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, cases[i].type) << i;
    EXPECT_EQ(entries[i].source, cases[i].source) << i;
    EXPECT_EQ(entries[i].id, cases[i].id) << i;
    EXPECT_EQ(entries[i].text, cases[i].text) << i;
    EXPECT_EQ(entries[i].time.hour, 4) << i;
    EXPECT_EQ(entries[i].time.utc_offset_seconds, 3600) << i;
  }
  EXPECT_EQ(next, ReadFile(LogPath()).size());
}

TEST_F(EventLogTest, OverlongTextIsCutToALineThatReadsBack) {
  const std::string text = std::string(20000, 'a') + std::string(40000, '\n') + "end";
  ASSERT_TRUE(ReportEvent("TirzelSMS", EventType::kError, 0, text));
  uint64_t next = 0;
  auto entries = ReadEventLog(0, 10, &next);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LT(entries[0].text.size(), text.size());
  EXPECT_EQ(entries[0].text, text.substr(0, entries[0].text.size()));
  EXPECT_EQ(next, ReadFile(LogPath()).size());
}

TEST_F(EventLogTest, ReadingResumesAtTheNextRecordAndAfterAClear) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ReportEvent("S", EventType::kError, i, "e"));
  std::ofstream(LogPath(), std::ios::app) << "not an event line\n";
  ASSERT_TRUE(ReportEvent("S", EventType::kError, 5, "e"));

  uint64_t next = 0;
  auto first = ReadEventLog(0, 2, &next);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].id, 1u);
  EXPECT_EQ(first[1].record, next / 2) << "records are line offsets";
  auto rest = ReadEventLog(next, 100, &next);
  ASSERT_EQ(rest.size(), 4u) << "the foreign line is skipped";
  EXPECT_EQ(rest.back().id, 5u);
  EXPECT_TRUE(ReadEventLog(next, 100, &next).empty());

  // Cleared by the configuration program, then written again: the old record
  // lies beyond the end, and reading starts over.
  ASSERT_TRUE(ClearEventLog());
  uint64_t old_next = next;
  EXPECT_TRUE(ReadEventLog(old_next, 100, &next).empty());
  ASSERT_TRUE(ReportEvent("S", EventType::kWarning, 9, "after clear"));
  auto after = ReadEventLog(old_next, 100, &next);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].text, "after clear");

  // A record in the middle of a line skips to the next whole line.
  ASSERT_TRUE(ReportEvent("S", EventType::kWarning, 10, "second"));
  auto mid = ReadEventLog(3, 100, &next);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].id, 10u);
}

TEST_F(EventLogTest, MalformedLinesDoNotParse) {
  const char* bad[] = {
      "",
      "2026-01-02 04:04:05 +0100\tError\tS\t0",                 // a field short
      "2026-01-02 04:04:05 +0100\tError\tS\t0\ttext\textra",    // a field over
      "2026-01-02 04:04:05\tError\tS\t0\ttext",                 // no zone
      "2026-1-02 04:04:05 +0100\tError\tS\t0\ttext",            // short month
      "2026-01-02 04:04:05 +0100\tFatal\tS\t0\ttext",           // unknown type
      "2026-01-02 04:04:05 +0100\tError\tS\t4294967296\ttext",  // id too large
      "2026-01-02 04:04:05 +0100\tError\tS\t-1\ttext",
      "2026-01-02 04:04:05 +0100\tError\tS\t\ttext",
  };
  for (const char* line : bad) EXPECT_FALSE(ParseEventLogLine(line)) << line;
  auto good = ParseEventLogLine("2026-07-08 09:10:11 -0530\tWarning\tS\t12\tok\r");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->time.month, 7);
  EXPECT_EQ(good->time.second, 11);
  EXPECT_EQ(good->time.utc_offset_seconds, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(good->text, "ok");
}

TEST_F(EventLogTest, ConcurrentWritersNeverMixLines) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kLines = 300;
  const std::string text(300, 'x');
  // Processes first: a child forked while threads run could inherit a held lock.
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kLines; ++i) {
        ok &= ReportEvent("P" + std::to_string(p), EventType::kInformation, i, text);
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &text] {
      for (int i = 0; i < kLines; ++i) {
        ReportEvent("T" + std::to_string(t), EventType::kWarning, i, text);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  uint64_t next = 0;
  auto entries = ReadEventLog(0, 100000, &next);
  std::set<std::pair<std::string, uint32_t>> seen;
  for (const auto& e : entries) {
    EXPECT_EQ(e.text, text);
    seen.insert({e.source, e.id});
  }
  EXPECT_EQ(entries.size(), size_t{(kProcesses + kThreads) * kLines});
  EXPECT_EQ(seen.size(), entries.size());
  EXPECT_EQ(next, ReadFile(LogPath()).size()) << "every line parsed";
}

// A line written from a signal handler is the line ReportEvent writes for
// the same event: the date worked out from the clock in zones east and west
// of UTC, across a day, a year, a leap day and a century; the source and
// the text escaped alike; a long text cut, never inside an escape.
TEST_F(EventLogTest, LinesFromASignalHandlerAreThoseOfReportEvent) {
  struct Case {
    const char* zone;
    int64_t utc_seconds;
    const char* source;
    std::string text;
  } cases[] = {
      {"XXX-1", 1767323045, "TirzelSMS", "service ended: signal 11 (SIGSEGV)"},
      {"YYY+5:30", 1709182800, "TirzelSMS", "a day back on a leap day\ttab\\ and\r\nlines"},
      {"XXX-1", 946683000, "Src\tX", "a year on \x01\x7f"},
      {"UTC0", 4107542400, "TirzelSMS", "no leap day in 2100"},
      {"ZZZ-14", 2147483648, "TirzelSMS", std::string(600, '\n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + std::string(" ") + std::to_string(c.utc_seconds));
    ASSERT_TRUE(ClearEventLog());
    setenv("TZ", c.zone, 1);
    tzset();
    clock_.Set(SystemTime{} + std::chrono::seconds(c.utc_seconds));
    PrepareSignalEvents(c.source);
    ASSERT_TRUE(ReportEvent(c.source, EventType::kError, 0, c.text));
    const std::string reported = ReadFile(LogPath());
    ASSERT_TRUE(ClearEventLog());
    ASSERT_TRUE(ReportEventFromSignalHandler(EventType::kError, c.text.c_str()));
    const std::string line = ReadFile(LogPath());
    if (c.text.size() < 500) {
      EXPECT_EQ(line, reported);
      continue;
    }
    // Cut: 1000 bytes of escapes at most, and whole escapes read back.
    uint64_t next = 0;
    const auto entries = ReadEventLog(0, 10, &next);
    ASSERT_EQ(entries.size(), 1u) << line;
    EXPECT_EQ(entries[0].text, std::string(500, '\n'));
    EXPECT_EQ(line.substr(0, 40), reported.substr(0, 40));
  }
}

TEST_F(EventLogTest, UnwritableDirectoryIsReportedAsFailure) {
  SetProgramDirectoryForTesting(dir_.file("missing"));
  errno = 0;
  EXPECT_FALSE(ReportEvent("TirzelSMS", EventType::kError, 0, "lost"));
  EXPECT_EQ(errno, ENOENT);
  uint64_t next = 42;
  EXPECT_TRUE(ReadEventLog(0, 10, &next).empty());
  EXPECT_EQ(next, 0u);
  EXPECT_TRUE(ClearEventLog()) << "nothing to clear";
}

}  // namespace
}  // namespace platform
