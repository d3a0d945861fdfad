// Settings written by hand that the gateway cannot use as they stand: it
// starts, tells the operator in its event log what it used instead, and
// runs with that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/spool.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"
#include "tests/support/node_smsc.h"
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
      {"GORVAN", "2WaySMSThreadCount", "-3", "1"},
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
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();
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

  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(60))) << gw.Output();
  EXPECT_EQ(code, 0);
}

// Numbers written by hand that are no usable value: each is reported once in
// the event log with the default used instead, and the gateway works on that
// default. SourceTON=999 is not sent as its low octet 231: the SMSC (the npm
// smpp server) gets the TON the sender chooses without a setting.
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
      {nullptr, "MaxQDirEntries", "-3", "10000"},
      {nullptr, "RetryMaxAttempts", "many", "20"},
      {nullptr, "WebThreadCount", "-8", "64"},
      {"", "KeepAlive", "abc", "58"},
      {"", "WindowSize", "-4", "0"},
      {"", "CommandTimeout", "1e3", "120"},
      {"", "SourceTON", "999", "255 (not set)"},
      {"", "PriorityFlag", "9", "0"},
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
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();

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

  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(60))) << gw.Output();
  EXPECT_EQ(code, 0);
}

}  // namespace
