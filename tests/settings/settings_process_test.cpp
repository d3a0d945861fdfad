// Settings written by hand that the gateway cannot use as they stand: it
// starts, tells the operator in its event log what it used instead, and
// runs with that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/spool.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
#include "tests/support/stop_check.h"
#include "web/sms_queue_writer.h"

namespace {

using testing_support::Curl;
using testing_support::FreePort;
using testing_support::NodeSmsc;
using testing_support::PortOpen;
using testing_support::ProcessThreads;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Starts the gateway and waits for its web port to open.
void StartAndAwaitWebPort(ProgramProcess& gw, uint16_t port) {
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();
}

// Worker counts: a count far beyond any use must not start that many
// threads (each link thread holds a connection of its own to the message
// centre); a value that is no count starts one worker. Each is reported.
TEST(SettingsProcessTest, WorkerCountsOutOfRangeAreBoundedAndReported) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const struct {
    const char* section;
    const char* key;
    const char* value;
    const char* used;
  } cases[] = {
      {"HTTP - 127.0.0.1:1", "ThreadCount", "1000", "256"},
      {"HTTP - 127.0.0.1:2", "ThreadCount", "two", "1"},
      {"HTTP - 127.0.0.1:3", "ThreadCount", "99999999999999999999", "256"},
      {"GORVAN", "2WaySMSThreadCount", "two", "1"},
  };
  platform::TempDir dir;
  const uint16_t port = FreePort();
  std::string gorvan = "[GORVAN]\r\nWebPort=" + std::to_string(port) + "\r\n";
  std::string links;
  unsigned n = 0;
  for (const auto& c : cases) {
    const std::string line = std::string(c.key) + "=" + c.value + "\r\n";
    if (std::string(c.section) == "GORVAN") {
      gorvan += line;
    } else {
      gorvan += "Modem" + std::to_string(++n) + "=" + c.section + "\r\n";
      links += std::string("[") + c.section + "]\r\n" + line;
    }
  }
  WriteFile(dir.file("GORVAN.INI"), gorvan + links);

  const std::string prefix = "settings" + std::to_string(getpid()) + "_";
  ProgramProcess gw("gorvans", dir.path(), prefix);
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitWebPort(gw, port));
  EXPECT_EQ(Curl("-s -i http://127.0.0.1:" + std::to_string(port) + "/").rfind("HTTP/1.0 ", 0),
            0u);
  // The counts are read as the workers start, after the web listener opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string report = std::string("[") + c.section + "] " + c.key + "=" + c.value +
                               " cannot be used; using " + c.used + " instead.";
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(dir.file("EVENTLOG.LOG")).find(report) != std::string::npos;
    })) << ReadFile(dir.file("EVENTLOG.LOG"));
  }
  // The workers reported: 256 + 1 + 256 link threads and the program's own
  // few threads, not one per unit of the settings.
  const size_t threads = ProcessThreads(gw.pid());
  EXPECT_GE(threads, 256u + 1u + 256u);
  EXPECT_LT(threads, 256u + 1u + 256u + 64u);
  EXPECT_TRUE(gw.Running());

  testing_support::ExpectGatewayStopsCleanly(gw, prefix);
}

// Numbers written by hand that are no usable value: each is reported once in
// the event log with the default used instead, and the gateway works on that
// default: the SMSC (the npm smpp server) gets the TON the sender chooses
// without a setting, and priority 0.
TEST(SettingsProcessTest, UnusableNumbersAreReportedOnceAndTheirDefaultsUsed) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  if (!failure.empty()) GTEST_SKIP() << failure;
  platform::TempDir dir;
  const uint16_t port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  const struct {
    const char* section;  // nullptr: [GORVAN]
    const char* key;
    const char* value;
    const char* used;
  } cases[] = {
      {nullptr, "DefaultMsgLimitPerDay", "lots", "0 (no limit)"},
      {nullptr, "UserQueueThreshold", "-5", "10"},
      {nullptr, "MaxQDirEntries", "3k", "10000"},
      {nullptr, "RetryMaxAttempts", "many", "20"},
      {nullptr, "WebThreadCount", "-8", "64"},
      {"", "KeepAlive", "abc", "58"},
      {"", "WindowSize", "-4", "0"},
      {"", "CommandTimeout", "1e3", "120"},
      {"", "SourceTON", "x9", "255 (not set)"},
      {"", "PriorityFlag", "300", "0"},
      {"", "SenderPort", "local", "none"},
      {"", "SMSCSendLimit", "5/ 10", "200 ms between messages"},
  };
  std::string gorvan =
      "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) + "\r\nModem1=" + link + "\r\n";
  std::string section = "[" + link + "]\r\nUserName=gw\r\nPassword=pw\r\n";
  for (const auto& c : cases) {
    (c.section ? section : gorvan) += std::string(c.key) + "=" + c.value + "\r\n";
  }
  WriteFile(dir.file("GORVAN.INI"), gorvan + section);
  std::filesystem::create_directories(dir.file("Q"));

  const std::string prefix = "settingsnum" + std::to_string(getpid()) + "_";
  ProgramProcess gw("gorvans", dir.path(), prefix);
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitWebPort(gw, port));

  // Two messages, so that the settings read for each are read twice.
  for (int i = 0; i < 2; ++i) {
    gw::SmsQueueFields f;
    f.submitted_by = "127.0.0.1";
    f.phone_number = "447700900001";
    f.sender = "4470000";
    f.data = "settings " + std::to_string(i);
    ASSERT_TRUE(gw::CreateUniqueFile(dir.file("Q/"), ".req",
                                     gw::SmsQueueFileText(f, gw::QueueKeyOrder::kSingle)));
  }
  ASSERT_TRUE(WaitFor([&] { return smsc.Count("submit_sm") >= 2; }, std::chrono::seconds(60)))
      << smsc.AllLines();
  for (const auto& pdu : smsc.Pdus("submit_sm")) {
    EXPECT_EQ(pdu.Number("source_addr_ton"), 0) << "a sender of digits, no setting";
    EXPECT_EQ(pdu.Number("source_addr_npi"), 1);
    EXPECT_EQ(pdu.Number("priority_flag"), 0);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string name = c.section ? "[" + link + "] " + c.key : std::string(c.key);
    const std::string report =
        name + "=" + c.value + " cannot be used; using " + c.used + " instead.";
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir.file("EVENTLOG.LOG")).find(report) != std::string::npos;
    })) << ReadFile(dir.file("EVENTLOG.LOG"));
  }
  // Each is told once, also those read for every message or by both the
  // gateway and its SMPP library.
  const std::string events = ReadFile(dir.file("EVENTLOG.LOG"));
  for (const auto& c : cases) {
    const std::string told = std::string(c.key) + "=" + c.value + " cannot be used";
    EXPECT_EQ(events.find(told), events.rfind(told)) << events;
  }

  testing_support::ExpectGatewayStopsCleanly(gw, prefix);
}

// Values the settings give a meaning are used so, and none is told as one
// that cannot be used: with MaxSMPPShortCodeLen=30 a sender of 9 digits is
// a short code (TON 3, NPI 0 at the SMSC, the npm smpp server);
// DeliveryReceiptFlag=257 asks for a receipt (its low 8 bits are 1); all bits
// set is no message limit; a 2WaySMSThreadCount of 1 or less starts no
// further worker; RetryMaxAttempts=-1 is 4294967295 attempts.
TEST(SettingsProcessTest, ValuesTheSettingsGiveAMeaningAreUsedSoAndUntold) {
  NodeSmsc smsc;
  const std::string failure = smsc.Start();
  if (!failure.empty()) GTEST_SKIP() << failure;
  platform::TempDir dir;
  const uint16_t port = FreePort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(dir.file("GORVAN.INI"),
            "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) + "\r\nModem1=" + link +
                "\r\nMaxSMPPShortCodeLen=30\r\nDefaultMsgLimitPerDay=4294967295\r\n"
                "DefaultMsgLimitPerMonth=-1\r\n2WaySMSThreadCount=-3\r\nRetryMaxAttempts=-1\r\n"
                "[SMPP]\r\nDeliveryReceiptFlag=257\r\n[" +
                link + "]\r\nUserName=gw\r\nPassword=pw\r\n");

  const std::string prefix = "settingsmeant" + std::to_string(getpid()) + "_";
  ProgramProcess gw("gorvans", dir.path(), prefix);
  ASSERT_NO_FATAL_FAILURE(StartAndAwaitWebPort(gw, port));
  ASSERT_TRUE(testing_support::SubmitOverHttp(
      port, "PhoneNumber=447700900001&Text=short+code&Sender=447700900"));
  ASSERT_TRUE(WaitFor([&] { return smsc.Count("submit_sm") >= 1; }, std::chrono::seconds(60)))
      << smsc.AllLines();
  const auto pdus = smsc.Pdus("submit_sm");
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(pdus[0].fields.at("source_addr"), "447700900");
  EXPECT_EQ(pdus[0].Number("source_addr_ton"), 3);
  EXPECT_EQ(pdus[0].Number("source_addr_npi"), 0);
  EXPECT_EQ(pdus[0].Number("registered_delivery"), 1);
  EXPECT_EQ(ReadFile(dir.file("EVENTLOG.LOG")).find(" cannot be used"), std::string::npos)
      << ReadFile(dir.file("EVENTLOG.LOG"));

  testing_support::ExpectGatewayStopsCleanly(gw, prefix);
}

// The local date days before today, as a dated log names it (YYYYMMDD).
std::string DaysAgo(int days) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 12;
  tm.tm_mday -= days;
  const std::time_t then = std::mktime(&tm);
  localtime_r(&then, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

// LogRetainDays keeps its low 16 bits: -1 keeps the traffic logs 65535 days,
// so logs of 31 and 40 days ago stay; 65571 (65536 + 35) keeps them 35 days.
// Neither is told as a value that cannot be used.
TEST(SettingsProcessTest, LogRetainDaysKeepsItsLow16Bits) {
  const struct {
    const char* value;
    bool keeps_40_days;
  } cases[] = {{"-1", true}, {"65571", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    platform::TempDir dir;
    const uint16_t port = FreePort();
    WriteFile(dir.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(port) +
                                          "\r\nLogRetainDays=" + c.value + "\r\n");
    const std::string old_log = dir.file("SMSOUT-" + DaysAgo(40) + ".LOG");
    const std::string month_log = dir.file("SMSIN-" + DaysAgo(31) + ".LOG");
    WriteFile(old_log, "40 days\r\n");
    WriteFile(month_log, "31 days\r\n");
    // Emptied by the queue pass that follows the log pass.
    std::filesystem::create_directories(dir.file("SMPPDATA/old"));

    const std::string prefix = "settingsdays" + std::to_string(getpid()) + "_";
    ProgramProcess gw("gorvans", dir.path(), prefix);
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir.file("SMPPDATA/old")); }))
        << gw.Output();
    EXPECT_EQ(std::filesystem::exists(old_log), c.keeps_40_days);
    EXPECT_TRUE(std::filesystem::exists(month_log));
    EXPECT_EQ(ReadFile(dir.file("EVENTLOG.LOG")).find("LogRetainDays="), std::string::npos)
        << ReadFile(dir.file("EVENTLOG.LOG"));

    ASSERT_NO_FATAL_FAILURE(testing_support::ExpectGatewayStopsCleanly(gw, prefix));
  }
}

// RetryMaxAttempts is compared unsigned: -1 is 4294967295 attempts, as is
// 4294967295 itself. A message the SMSC (the npm smpp server) keeps refusing
// is tried again and again, past 21 tries and past 40, and never fails for
// good.
TEST(SettingsProcessTest, RetryMaxAttemptsOfAllBitsSetKeepsRetrying) {
  for (const char* value : {"-1", "4294967295"}) {
    SCOPED_TRACE(value);
    NodeSmsc smsc;
    const std::string failure = smsc.Start();
    if (!failure.empty()) GTEST_SKIP() << failure;
    ASSERT_TRUE(smsc.Command(R"({"cmd":"submit_mode","mode":"status","status":8})"));
    platform::TempDir dir;
    const uint16_t port = FreePort();
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
    WriteFile(dir.file("GORVAN.INI"), "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) +
                                          "\r\nModem1=" + link + "\r\nRetryMaxAttempts=" + value +
                                          "\r\nRetryDelay=0\r\n[" + link +
                                          "]\r\nUserName=gw\r\nPassword=pw\r\nKeepAlive=0\r\n");
    // Tried 38 times already, the last long ago.
    std::filesystem::create_directories(dir.file("Q"));
    WriteFile(dir.file("TRIED038.tmp"),
              "[SMS]\r\nPhoneNumber=447700900001\r\nSender=4470000\r\nData=again\r\n"
              "[ErrorDetail]\r\nRetryCount=38\r\nLastRetryTime=20000101000000\r\n");
    std::filesystem::rename(dir.file("TRIED038.tmp"), dir.file("Q/TRIED038.req"));

    const std::string prefix = "settingsretry" + std::to_string(getpid()) + "_";
    ProgramProcess gw("gorvans", dir.path(), prefix);
    ASSERT_NO_FATAL_FAILURE(StartAndAwaitWebPort(gw, port));
    auto tries = [&] {
      const auto keys = testing_support::FileKeys(ReadFile(dir.file("Q/TRIED038.req")));
      const auto it = keys.find("RetryCount");
      return it == keys.end() ? 0ul : std::strtoul(it->second.c_str(), nullptr, 10);
    };
    // The file is rewritten at each try: the most seen is what counts.
    unsigned long seen = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          seen = std::max(seen, tries());
          return seen >= 41 || std::filesystem::exists(dir.file("Q/TRIED038.ERR"));
        },
        std::chrono::seconds(60)))
        << ReadFile(dir.file("Q/TRIED038.req"));
    EXPECT_GE(seen, 41u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("Q/TRIED038.ERR")));
    // The SMSC notes a submission once it has answered it: the third may be
    // noted just after the gateway counted its answer.
    EXPECT_TRUE(WaitFor([&] { return smsc.Count("submit_sm") >= 3u; }, std::chrono::seconds(10)))
        << smsc.Count("submit_sm");
    EXPECT_EQ(ReadFile(dir.file("EVENTLOG.LOG")).find("RetryMaxAttempts="), std::string::npos)
        << ReadFile(dir.file("EVENTLOG.LOG"));

    ASSERT_NO_FATAL_FAILURE(testing_support::ExpectGatewayStopsCleanly(gw, prefix));
  }
}

}  // namespace
