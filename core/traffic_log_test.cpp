#include "core/traffic_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/spool_test_support.h"
#include "platform/os/clock.h"
#include "platform/os/dir_list.h"
#include "platform/os/test_no_threads.h"

namespace gw {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

platform::SystemTime At(int year, int month, int day, int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return platform::FromLocalTime(t);
}

class TrafficLogTest : public testing_support::SpoolTest {
 protected:
  void SetUp() override {
    SpoolTest::SetUp();
    clock_.Set(At(2024, 3, 5, 9, 7, 3));
    console_ = std::tmpfile();
    SetTrafficLogConsole(console_);
  }
  void TearDown() override {
    CloseTrafficLogs();
    SetTrafficLogConsole(stdout);
    std::fclose(console_);
    SpoolTest::TearDown();
  }
  std::string Console() {
    FlushTrafficLogConsole();
    std::fflush(console_);
    std::rewind(console_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), console_)) > 0) out.append(buf, n);
    return out;
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{&clock_};
  std::FILE* console_ = nullptr;
  const platform::LocalTime t_ = platform::ToLocalTime(At(2024, 3, 5, 9, 7, 3));
};

TEST_F(TrafficLogTest, SmsOutLineDetails) {
  MessageDetails text;
  text.data = "Hello there";
  text.submit_user = "acct1";
  text.sender = "+4400";
  text.smsc_msg_id = "abc123";
  text.pid = 0;
  text.dcs = 0;
  MessageDetails binary;
  binary.binary = true;
  binary.pid = 0x17F;
  binary.dcs = 0xF5;
  binary.udh = "0605040B8423F0";
  binary.data = "DEADBEEF";
  MessageDetails ids_only;
  ids_only.submit_user = "acct1";
  ids_only.data = "hidden";
  ids_only.dcs = 8;

  struct Case {
    MessageDetails details;
    bool exclude;
    const char* tail;  // after the four fields
  };
  const Case cases[] = {
      {text, false, ",SubmitUser=acct1;Sender=+4400;SMSCMsgId=abc123;Text=\"Hello there\""},
      {text, true, ",SubmitUser=acct1;Sender=+4400;SMSCMsgId=abc123"},
      {binary, false, ",Binary=1;PID=7F;DCS=F5;UDH=0605040B8423F0;Data=DEADBEEF"},
      {binary, true, ""},
      {ids_only, true, ",SubmitUser=acct1"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(
        FormatSmsOutLine(t_, "0A1B2C3D.req", "web", "+4479", "OK -- SMPP - x", c.details,
                         c.exclude),
        std::string("2024-03-05 09:07:03,0A1B2C3D.req,web,+4479,OK -- SMPP - x") + c.tail + "\r\n");
  }
}

TEST_F(TrafficLogTest, OtherLineFormats) {
  EXPECT_EQ(FormatSmsInLine(t_, "+4479", "Text", "hi", "", ""),
            "2024-03-05 09:07:03,+4479,Text,hi,\r\n");
  EXPECT_EQ(FormatSmsInLine(t_, "+4479", "Binary", "0A0B", "+4400", "77"),
            "2024-03-05 09:07:03,+4479,Binary,0A0B,+4400,SMSCReceiptMsgId=77\r\n");
  EXPECT_EQ(FormatSmsWebLine(t_, "10.0.0.1", "acct1", "+4479", "WAPPPG"),
            "2024-03-05 09:07:03,10.0.0.1,acct1,+4479,WAPPPG\r\n");

  MessageDetails d;
  d.sender = "+4400";
  d.data = "two\r\nlines";
  d.pid = 0x40;
  EXPECT_EQ(FormatUserSmsLine(t_, "acct1", "SMSSubmit", "+4479", "10.0.0.1", "0A1B2C3D", "Text", d,
                              false),
            "2024-03-05 09:07:03,acct1,SMSSubmit,+4479,10.0.0.1,0A1B2C3D,Text,"
            "Sender=+4400;PID=40;Text=two\\r\\nlines\r\n");
  EXPECT_EQ(
      FormatUserSmsLine(t_, "acct1", "SMSSubmit", "+4479", "10.0.0.1", "0A1B2C3D", "Text", d, true),
      "2024-03-05 09:07:03,acct1,SMSSubmit,+4479,10.0.0.1,0A1B2C3D,Text,Sender=+4400\r\n");
  EXPECT_EQ(FormatUserSmsLine(t_, "INTERNALSYS", "a", "b", "c", "d", "e", d, false), "");
  EXPECT_EQ(FormatUserSmsLine(t_, "", "a", "b", "c", "d", "e", d, false), "");
}

// No text, in any column of any log, can start a line of its own.
TEST_F(TrafficLogTest, LineBreaksAreEscapedInEveryColumn) {
  const std::string evil = "x\r\n2024-03-05 09:07:03,forged";
  MessageDetails d;
  d.data = evil;
  d.udh = evil;
  d.submit_user = evil;
  d.sender = evil;
  d.smsc_msg_id = evil;
  const std::string lines[] = {
      FormatSmsOutLine(t_, evil, evil, evil, evil, d, false),
      FormatSmsInLine(t_, evil, "Text", evil, evil, evil),
      FormatSmsWebLine(t_, evil, evil, evil, evil),
      FormatUserSmsLine(t_, "acct1", evil, evil, evil, evil, evil, d, false),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    const std::string body = line.substr(0, line.size() - 2);
    EXPECT_EQ(body.find('\r'), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_NE(body.find("x\\r\\n2024"), std::string::npos);
  }
}

TEST_F(TrafficLogTest, LongContentIsCut) {
  const std::string big(10000, 'a');
  MessageDetails d;
  d.data = big;
  d.udh = big;
  d.sender = big;
  d.submit_user = big;
  const std::string out = FormatSmsOutLine(t_, big, "b", "c", "d", d, false);
  EXPECT_EQ(out.size(), 4095u + 2);
  EXPECT_EQ(out.find(",b,"), std::string::npos);  // the fields are cut at 1023 with the time
  EXPECT_EQ(FormatSmsOutLine(t_, "a", "b", "c", "d", d, false).find(std::string(1024, 'a')),
            std::string::npos);  // so is each detail
  EXPECT_EQ(FormatSmsInLine(t_, big, "Text", big, "", "id").size(), 1023u + 2);
  EXPECT_EQ(FormatSmsWebLine(t_, big, "a", "b", "c").size(), 1023u + 2);
  EXPECT_EQ(FormatUserSmsLine(t_, "acct1", "a", "b", "c", "d", "e", d, false).size(), 2047u);
}

TEST_F(TrafficLogTest, DailyFilesMoveOnWithTheDateAndEchoToTheConsole) {
  clock_.Set(At(2024, 3, 5, 23, 59, 59));
  EXPECT_TRUE(OpenSmsOutLog());
  WriteSmsOutLog("System", "", "SMPP - x", "Connect failed");
  WriteSmsInLog("+4479", "Text", "hello", "+4400");
  WriteSmsWebLog("10.0.0.1", "acct1", "+4479", "SendMMS");
  clock_.Advance(std::chrono::seconds(1));
  WriteSmsOutLog("System", "", "SMPP - x", "Connected");
  // A month later on the same day number: a file of its own as well.
  clock_.Set(At(2024, 4, 6, 8, 0, 0));
  WriteSmsOutLog("System", "", "SMPP - x", "Later");

  EXPECT_EQ(ReadFile(Path("SMSOUT-20240305.LOG")),
            "2024-03-05 23:59:59,System,,SMPP - x,Connect failed\r\n");
  EXPECT_EQ(ReadFile(Path("SMSOUT-20240306.LOG")),
            "2024-03-06 00:00:00,System,,SMPP - x,Connected\r\n");
  EXPECT_EQ(ReadFile(Path("SMSOUT-20240406.LOG")),
            "2024-04-06 08:00:00,System,,SMPP - x,Later\r\n");
  EXPECT_EQ(ReadFile(Path("SMSIN-20240305.LOG")), "2024-03-05 23:59:59,+4479,Text,hello,+4400\r\n");
  EXPECT_EQ(ReadFile(Path("SMSWEB-20240305.LOG")),
            "2024-03-05 23:59:59,10.0.0.1,acct1,+4479,SendMMS\r\n");
  EXPECT_EQ(Console(),
            "2024-03-05 23:59:59,System,,SMPP - x,Connect failed\n"
            "2024-03-05 23:59:59,+4479,Text,hello,+4400\n"
            "2024-03-05 23:59:59,10.0.0.1,acct1,+4479,SendMMS\n"
            "2024-03-06 00:00:00,System,,SMPP - x,Connected\n"
            "2024-04-06 08:00:00,System,,SMPP - x,Later\n");
}

// Lines that many threads log at once reach the console each whole and once.
TEST_F(TrafficLogTest, EchoOfManyThreadsKeepsEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WriteSmsInLog("+44" + std::to_string(t), "Text", "line " + std::to_string(i));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::map<std::string, int> seen;
  std::istringstream lines(Console());
  for (std::string line; std::getline(lines, line);) ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, count] : seen) {
    EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(line.rfind("2024-03-05 09:07:03,+44", 0), 0u) << line;
  }
}

// Where no thread can be started (their stacks cannot be had), a writer
// echoes its line itself: nothing ends the program or holds the writers,
// and once threads can be had again the echo takes one, the order kept.
TEST_F(TrafficLogTest, WithoutAThreadWritersEchoTheirLinesThemselves) {
  const auto echo = [this] {
    std::optional<platform::NoNewThreads> no_threads(std::in_place);
    for (int i = 0; i < 3; ++i) WriteSmsInLog("+4479", "Text", "alone " + std::to_string(i));
    const std::string alone = Console();
    no_threads.reset();
    WriteSmsInLog("+4479", "Text", "echoed");
    const std::string all = Console();
    const std::string expected =
        "2024-03-05 09:07:03,+4479,Text,alone 0,\n"
        "2024-03-05 09:07:03,+4479,Text,alone 1,\n"
        "2024-03-05 09:07:03,+4479,Text,alone 2,\n";
    if (alone == expected && all == expected + "2024-03-05 09:07:03,+4479,Text,echoed,\n") {
      return true;
    }
    std::fprintf(stderr, "console:\n%s", all.c_str());
    return false;
  };
  // In a process of its own: the echo's thread not started yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(echo() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(TrafficLogTest, UnwritableLogDirectoryLeavesTheConsoleEcho) {
  Gateway().settings.log_directory = Path("missing/");
  WriteSmsInLog("+4479", "Text", "hello");
  EXPECT_FALSE(Exists(Path("missing")));
  EXPECT_EQ(Console(), "2024-03-05 09:07:03,+4479,Text,hello,\n");
}

TEST_F(TrafficLogTest, PerAccountLogs) {
  MessageDetails d;
  d.data = "a\r\nb";
  // Without USERS the line is dropped, and USERS is not made.
  WriteUserSmsLog("acct1", "SMSSubmit", "+4479", "10.0.0.1", "1", "Text", d);
  EXPECT_FALSE(Exists(Path("USERS")));

  ASSERT_TRUE(platform::EnsureDirectory(Path("USERS")));
  for (int i = 0; i < 2; ++i) {
    WriteUserSmsLog("acct1", "SMSSubmit", "+4479", "10.0.0.1", "1", "Text", d);
    WriteUserSmsLog("acct2", "SMSReceive", "+4400", "", "2", "Text", {});
    WriteUserSmsLog("internalsys", "SMSSubmit", "+4479", "", "3", "Text", d);
  }
  const std::string line1 =
      "2024-03-05 09:07:03,acct1,SMSSubmit,+4479,10.0.0.1,1,Text,Text=a\\r\\nb\r\n";
  const std::string line2 = "2024-03-05 09:07:03,acct2,SMSReceive,+4400,,2,Text\r\n";
  EXPECT_EQ(ReadFile(Path("USERS/acct1/SMS-20240305.LOG")), line1 + line1);
  EXPECT_EQ(ReadFile(Path("USERS/acct2/SMS-20240305.LOG")), line2 + line2);
  EXPECT_FALSE(Exists(Path("USERS/internalsys")));
}

// The day's logs are their owner's alone: made so, and one an earlier
// version made readable to all is tightened when next written, keeping
// its lines.
TEST_F(TrafficLogTest, LogsAreReadableByTheirOwnerOnly) {
  ASSERT_TRUE(platform::EnsureDirectory(Path("USERS/acct1")));
  const std::vector<std::string> old_logs = {"SMSOUT-20240305.LOG", "USERS/acct1/SMS-20240305.LOG"};
  for (const std::string& name : old_logs) {
    WriteFile(Path(name), "before\r\n");
    ASSERT_EQ(::chmod(Path(name).c_str(), 0644), 0);
  }
  WriteSmsOutLog("System", "", "SMPP - x", "Connected");
  WriteSmsInLog("+4479", "Text", "hello");
  WriteUserSmsLog("acct1", "SMSSubmit", "+4479", "10.0.0.1", "1", "Text", {});
  for (const std::string& name : old_logs) {
    EXPECT_EQ(ReadFile(Path(name)).rfind("before\r\n2024-03-05 09:07:03,", 0), 0u) << name;
  }
  for (const char* name :
       {"SMSOUT-20240305.LOG", "SMSIN-20240305.LOG", "USERS/acct1/SMS-20240305.LOG"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// Python's csv module reads the log back row by row, field by field.
TEST_F(TrafficLogTest, SmsOutLogParsesAsCsv) {
  MessageDetails d;
  d.submit_user = "acct1";
  d.sender = "+4400";
  d.data = "Hi \"you\"\r\nsecond line";
  WriteSmsOutLog("0A1B2C3D.req", "web", "+4479", "OK -- SMPP - x", d);
  WriteSmsOutLog("System", "", "SMPP - x", "Bind failed\r\nforged,line");
  MessageDetails b;
  b.binary = true;
  b.pid = 0x7F;
  b.data = "C0FFEE";
  WriteSmsOutLog("SAR-+4479-1f-2-1.req", "web", "+4479", "OK -- SMPP - x", b);
  CloseSmsOutLog();

  const std::string script = Path("check.py");
  testing_support::WriteFile(script,
                             "import csv, sys\n"
                             "with open(sys.argv[1], newline='') as f:\n"
                             "    for row in csv.reader(f):\n"
                             "        print('|'.join(row))\n");
  const std::string command = "python3 " + script + " " + Path("SMSOUT-20240305.LOG");
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out,
            "2024-03-05 09:07:03|0A1B2C3D.req|web|+4479|OK -- SMPP - x|"
            "SubmitUser=acct1;Sender=+4400;Text=\"Hi \"you\"\\r\\nsecond line\"\n"
            "2024-03-05 09:07:03|System||SMPP - x|Bind failed\\r\\nforged|line\n"
            "2024-03-05 09:07:03|SAR-+4479-1f-2-1.req|web|+4479|OK -- SMPP - x|"
            "Binary=1;PID=7F;Data=C0FFEE\n");
}

}  // namespace
}  // namespace gw
