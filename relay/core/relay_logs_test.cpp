#include "relay/core/relay_logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/ini.h"
#include "platform/os/program_dir.h"
#include "platform/os/test_dir.h"
#include "relay/core/relay_state.h"
#include "tests/support/gateway_process.h"

namespace gw {
namespace {

platform::LocalTime At(int y, int mo, int d, int h, int mi, int s) {
  platform::LocalTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

TEST(RelayTrafficLogTest, LineFormat) {
  const auto t = At(2024, 3, 5, 9, 7, 2);
  EXPECT_EQ(FormatRelayLogLine(t, "MMSIN", "1.2.3.4", "acct", "+4477", "20240305/09/1A", "q.REQ", 0),
            "2024-03-05 09:07:02,MMSIN,1.2.3.4,acct,+4477,20240305/09/1A,q.REQ\r\n");
  EXPECT_EQ(FormatRelayLogLine(t, "MMSRETRIEVE", "ip", "", "", "f", "OK", 1234),
            "2024-03-05 09:07:02,MMSRETRIEVE,ip,,,f,OK,1234\r\n");
  // A field cannot start a line of its own.
  EXPECT_EQ(FormatRelayLogLine(t, "SMTPIN", "ip", "a\r\nMMSIN", "", "", "", 0),
            "2024-03-05 09:07:02,SMTPIN,ip,a\\r\\nMMSIN,,,\r\n");
  // The fields are cut at 1024 characters; the number still follows.
  const std::string line =
      FormatRelayLogLine(t, "MMSIN", std::string(2000, 'x'), "", "", "", "", 7);
  EXPECT_EQ(line.size(), kRelayTrafficFieldsMax + 4);
  EXPECT_EQ(line.substr(line.size() - 4), ",7\r\n");
}

TEST(RelayUserSmsLogTest, LineFormat) {
  const auto t = At(2024, 3, 5, 9, 7, 2);
  struct Case {
    RelaySmsDetails details;
    const char* tail;
  } cases[] = {
      {{}, ""},
      {{false, 0, 0, "050003010201", ""}, ",UDH=050003010201"},
      {{true, 0x7F, 0xF5, "", ""}, ",Binary=1;PID=7F;DCS=F5"},
      {{true, 0, 0x04, "", "0A0B"}, ",Binary=1;DCS=4;Data=0A0B"},
      {{false, 0, 0, "", "hi\r\nthere"}, ",Text=hi\\r\\nthere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUserSmsLineRelay(t, "bob", "SMSSubmit", "+4477", "1.2.3.4", "q.REQ", "Text",
                                     c.details),
              std::string("2024-03-05 09:07:02,bob,SMSSubmit,+4477,1.2.3.4,q.REQ,Text") + c.tail +
                  "\r\n");
  }
  for (const char* account : {"", "internalsys", "InternalSYS"}) {
    EXPECT_EQ(FormatUserSmsLineRelay(t, account, "SMSSubmit", "+4477", "", "", "Text", {}), "")
        << account;
  }
}

TEST(RelayUserSmsLogTest, AppendsToTheAccountsDailyFile) {
  platform::TempDir dir;
  platform::SetProgramDirectoryForTesting(dir.path());
  WriteUserSmsLogRelay("alice", "SMSSubmit", "+4477", "1.2.3.4", "a.REQ", "SendMMS");
  WriteUserSmsLogRelay("alice", "SMSSubmit", "+4478", "1.2.3.4", "b.REQ", "Text");
  WriteUserSmsLogRelay("internalsys", "SMSSubmit", "+4478", "1.2.3.4", "c.REQ", "Text");
  const auto now = platform::LocalNow();
  char name[32];
  std::snprintf(name, sizeof name, "SMS-%04d%02d%02d.LOG", now.year, now.month, now.day);
  const std::string log = testing_support::ReadFile(dir.file(std::string("USERS/alice/") + name));
  EXPECT_NE(log.find(",alice,SMSSubmit,+4477,1.2.3.4,a.REQ,SendMMS\r\n"), std::string::npos);
  EXPECT_NE(log.find(",alice,SMSSubmit,+4478,1.2.3.4,b.REQ,Text\r\n"), std::string::npos);
  EXPECT_NE(access(dir.file("USERS/internalsys").c_str(), F_OK), 0);
  platform::SetProgramDirectoryForTesting("");
}

TEST(RelayTrafficLogTest, WritesTheDaysFile) {
  platform::TempDir dir;
  Relay().settings.log_directory = dir.path() + "/";
  ASSERT_TRUE(OpenTrafficLogRelay(false));
  WriteRelayLog("MMSTestSMS", "10.0.0.1", "", "+4477", "", "");
  WriteRelayLog("MMSOUT", "VASP:r1", "s", "r", "OK", "q.REQ", 99);
  CloseTrafficLogRelay();
  const auto now = platform::LocalNow();
  char name[32];
  std::snprintf(name, sizeof name, "PLENKO-%04d%02d%02d.LOG", now.year, now.month, now.day);
  const std::string log = testing_support::ReadFile(dir.file(name));
  EXPECT_NE(log.find(",MMSTestSMS,10.0.0.1,,+4477,,\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(",MMSOUT,VASP:r1,s,r,OK,q.REQ,99\r\n"), std::string::npos) << log;
  Relay().settings.log_directory.clear();
}

TEST(RelayDebugLogTest, LinesGoToTheFileOnlyWhenEnabled) {
  platform::TempDir dir;
  ConfigureRelayDebugLog(false, dir.path(), 0);
  WriteDebugLogRelay("main", "not in the file");
  EXPECT_NE(access(dir.file("PLENKODEBUG.LOG").c_str(), F_OK), 0);
  ConfigureRelayDebugLog(true, dir.path(), 0);
  EXPECT_GT(WriteDebugLogRelay("main", "hello"), 0);
  CloseDebugLogRelay();
  const std::string log = testing_support::ReadFile(dir.file("PLENKODEBUG.LOG"));
  EXPECT_EQ(log.find("not in the file"), std::string::npos);
  EXPECT_NE(log.find("] main:  hello\r\n"), std::string::npos) << log;
  ConfigureRelayDebugLog(false, "", 0);
}

TEST(MmsSmsCodeTest, CounterAndDigits) {
  struct Case {
    uint16_t counter, next, code;
  } cases[] = {{1234, 1237, 7132}, {9998, 1, 1000}, {9997, 0, 0}, {65535, 5538, 8535}};
  for (const auto& c : cases) {
    EXPECT_EQ(AdvanceMmsSmsCounter(c.counter), c.next) << c.counter;
    EXPECT_EQ(MmsSmsCodeOf(c.next), c.code) << c.counter;
  }
  for (int i = 0; i < 100; ++i) EXPECT_LT(NextMmsSmsCode(), 10000);
}

TEST(UnescapeLineBreaksRelayTest, BackslashPairs) {
  EXPECT_EQ(UnescapeLineBreaksRelay("a\\r\\nb"), "a\r\nb");
  EXPECT_EQ(UnescapeLineBreaksRelay("a\\tb\\"), "a\\tb\\");
}

}  // namespace
}  // namespace gw
