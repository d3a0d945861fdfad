// The relay program started as a real process: one instance per machine, stop
// through the status area and by SIGTERM, its logs, a converter left out, a
// web port that is taken, and a route's worker count beyond any use.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/shared_memory.h"
#include "platform/os/socket.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::FreePort;
using testing_support::Occurrences;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kStatusArea = "TIRZEL_PLENKO_ShMem";

std::string UniquePrefix() {
  return "rltest" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
}

std::optional<platform::SharedMemory> OpenStatus(const std::string& prefix) {
  setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
  auto area = platform::SharedMemory::Open(kStatusArea, 512);
  unsetenv("TIRZEL_SHM_PREFIX");
  return area;
}

uint8_t StatusByte(const std::string& prefix, size_t index) {
  auto area = OpenStatus(prefix);
  return area ? area->data()[index] : 0;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

std::string Today(const char* format) {
  const auto now = platform::LocalNow();
  char name[64];
  std::snprintf(name, sizeof name, format, now.year, now.month, now.day);
  return name;
}

class RelayProcessTest : public ::testing::Test {
 protected:
  void WriteSettings(uint16_t port, const std::string& extra = "") {
    WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) +
                                           "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n" +
                                           extra);
  }
  platform::TempDir dir_;
  std::string prefix_ = UniquePrefix();
};

TEST_F(RelayProcessTest, OneInstanceStopThroughStatusAreaAndLogs) {
  const uint16_t port = FreePort();
  WriteSettings(port);
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  EXPECT_EQ(StatusByte(prefix_, 1), 1);
  EXPECT_EQ(StatusByte(prefix_, 2), 0);

  // A second relay is refused and leaves the first one's status area alone.
  {
    ProgramProcess second("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(second.Start());
    int code = 0;
    ASSERT_TRUE(second.WaitExit(&code));
    EXPECT_EQ(code, -1);
    EXPECT_NE(second.Output().find(
                  "Tirzel Messaging Gateway v7.3.1 is already active on this workstation.\n"),
              std::string::npos)
        << second.Output();
  }
  EXPECT_TRUE(relay.Running());
  EXPECT_EQ(StatusByte(prefix_, 1), 1);

  {
    auto area = OpenStatus(prefix_);
    ASSERT_TRUE(area);
    area->data()[0] = 1;
  }
  int code = 1;
  ASSERT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0);
  const std::string out = relay.Output();
  // Its last line, whole: the terminal's prompt comes on a line of its own.
  EXPECT_TRUE(out.ends_with("Shutdown complete!\n")) << out;

  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  EXPECT_NE(log.find("main:  Tirzel Messaging Gateway v7.3.1 service started.  Using web port " +
                     std::to_string(port) + ".\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("main:  Shutdown:  Closing log files\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("MovePlenkoUsersFiles:  Thread ended\r\n"), std::string::npos) << log;
  EXPECT_TRUE(Exists(dir_.file(Today("PLENKO-%04d%02d%02d.LOG"))));
  EXPECT_FALSE(OpenStatus(prefix_).has_value());
}

// An outbound route's ThreadCount far beyond any use starts no more queue
// workers than the gateway's worker counts do, and the operator is told.
TEST_F(RelayProcessTest, RouteThreadCountIsBoundedAndReported) {
  const uint16_t port = FreePort();
  WriteSettings(port);
  WriteFile(dir_.file("VASPOUT/Wide/VASP.INI"), "[VASP]\r\nProtocol=MM7\r\nThreadCount=1000\r\n");
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
  const std::string report =
      "VASPOUT/Wide/VASP.INI [VASP] ThreadCount=1000 cannot be used; using 256 instead.";
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("EVENTLOG.LOG")).find(report) != std::string::npos;
  })) << ReadFile(dir_.file("EVENTLOG.LOG"));
  // Each worker holds a lock file of its index.
  EXPECT_TRUE(WaitFor([&] { return Exists(dir_.file("VASPOUT/Wide/VASPQ255.LCK")); }));
  const size_t threads = testing_support::ProcessThreads(relay.pid());
  EXPECT_GE(threads, 256u);
  EXPECT_LT(threads, 256u + 64u);
  EXPECT_FALSE(Exists(dir_.file("VASPOUT/Wide/VASPQ256.LCK")));

  {
    auto area = OpenStatus(prefix_);
    ASSERT_TRUE(area);
    area->data()[0] = 1;
  }
  int code = 1;
  ASSERT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, 0) << relay.Output();
}

// With an SMS route the relay runs the route's MMS-to-SMS link server; a
// stop through the status area ends it with the rest, also while a client
// holds a connection to it open.
TEST_F(RelayProcessTest, StopEndsTheMmsToSmsLinkServerOfAnSmsRoute) {
  const uint16_t port = FreePort();
  const uint16_t link_port = FreePort();
  WriteSettings(port);
  WriteFile(
      dir_.file("VASPOUT/SmsRoute/VASP.INI"),
      "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerPort=" + std::to_string(link_port) + "\r\n");
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port) && PortOpen(link_port); })) << relay.Output();
  std::optional<platform::Socket> client = platform::ConnectTcp("127.0.0.1", link_port, 5000);
  ASSERT_TRUE(client);
  {
    auto area = OpenStatus(prefix_);
    ASSERT_TRUE(area);
    area->data()[0] = 1;
  }
  int code = 1;
  // The test's usual deadline: a listener that waited out a 30-second
  // select before it saw the stop would miss it.
  ASSERT_TRUE(relay.WaitExit(&code, std::chrono::seconds(20))) << relay.Output();
  EXPECT_EQ(code, 0);
  EXPECT_NE(ReadFile(dir_.file("PLENKODEBUG.LOG"))
                .find("Web interface for MMS message retrieval started on port " +
                      std::to_string(link_port)),
            std::string::npos);
}

TEST_F(RelayProcessTest, SigtermStopsAndSecondRunKeepsFirstLogAsBackup) {
  const uint16_t port = FreePort();
  const std::string logs = dir_.file("logs");
  WriteFile(logs + "/keep", "");
  WriteSettings(port, "DebugLogDirectory=" + logs + "\r\n");
  for (int run = 1; run <= 2; ++run) {
    ProgramProcess relay("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
    relay.Kill(SIGTERM);
    int code = 1;
    ASSERT_TRUE(relay.WaitExit(&code));
    EXPECT_EQ(code, 0) << relay.Output();
    EXPECT_NE(relay.Output().find("HandlerRoutine: Initiating shutdown..."), std::string::npos);
  }
  EXPECT_TRUE(Exists(logs + "/PLENKODEBUG.LOG"));
  EXPECT_TRUE(Exists(logs + "/PLENKODEBUG.BAK"));
  EXPECT_FALSE(Exists(dir_.file("PLENKODEBUG.LOG")));
}

// A fault signal ends the relay with the exception code, and says why, with
// its debug log on or off: the signal in the debug log and on the error
// stream, the stack of the thread it hit there, and the end of the service
// in the event log.
TEST_F(RelayProcessTest, CrashSignalIsLoggedAndEndsWithTheExceptionCode) {
  const uint16_t port = FreePort();
  const struct {
    int signal;
    const char* name;
    bool debug;
  } cases[] = {{SIGSEGV, "signal 11 (SIGSEGV)", true}, {SIGABRT, "signal 6 (SIGABRT)", false}};
  size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t started = ++runs;
    WriteFile(dir_.file("PLENKO.INI"),
              std::string("[PLENKO]\r\nDebug=") + (c.debug ? "Yes" : "No") + "\r\nWebPort=" +
                  std::to_string(port) + "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    ProgramProcess relay("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay.Start());
    // Running, past its start event.
    ASSERT_TRUE(WaitFor([&] {
      return PortOpen(port) &&
             Occurrences(ReadFile(dir_.file("EVENTLOG.LOG")), "service started.") == started;
    })) << relay.Output();
    relay.Kill(c.signal);
    int code = 0;
    ASSERT_TRUE(relay.WaitExit(&code));
    // 45233 as the exit status of a process: its low byte, read signed.
    EXPECT_EQ(code, static_cast<signed char>(45233 & 0xFF)) << relay.Output();
    const std::string output = relay.Output();
    const std::string line = "UnhandledExceptionFilter: Exception occurred in thread #";
    const size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << output;
    const std::string said =
        output.substr(at + line.size(), output.find('\n', at) - at - line.size());
    EXPECT_NE(said.find(std::string(": ") + c.name), std::string::npos) << said;
    // The stack follows, a frame a line, the program's own among them.
    EXPECT_NE(output.find("/plenko(", at), std::string::npos) << output;
    const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
    EXPECT_EQ(log.find("UnhandledExceptionFilter:  Exception occurred in thread #" + said) !=
                  std::string::npos,
              c.debug)
        << log;
    const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
    EXPECT_NE(events.find(" service ended: Exception occurred in thread #" + said + "\n"),
              std::string::npos)
        << events;
    EXPECT_EQ(Occurrences(events, "\tError\tTirzelSMS\t0\t"), started) << events;
  }
}

// A relay whose AMR converter was left out says so at start, and which
// switches that turns off, on the error stream even with its debug log
// off; once the converter is beside it, it says nothing of the kind.
TEST_F(RelayProcessTest, MissingConverterIsNamedAtStart) {
  const std::string kOff =
      "Content conversion is off (ConvertImages, ConvertEMailWAVAMR, ConvertEMailBMPJPG and "
      "ConvertScaleToScreen): missing AudioBin/converter";
  const uint16_t port = FreePort();
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "left out");
    WriteFile(dir_.file("PLENKO.INI"),
              std::string("[PLENKO]\r\nDebug=") + (installed ? "Yes" : "No") + "\r\nWebPort=" +
                  std::to_string(port) + "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n");
    if (installed) {
      WriteFile(dir_.file("AudioBin/keep"), "");
      ASSERT_TRUE(testing_support::InstallProgram("AudioBin/converter", dir_.path()));
    }
    ProgramProcess relay("plenko", dir_.path(), prefix_);
    ASSERT_TRUE(relay.Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << relay.Output();
    relay.Kill(SIGTERM);
    int code = 1;
    ASSERT_TRUE(relay.WaitExit(&code));
    EXPECT_EQ(code, 0) << relay.Output();
    if (installed) {
      EXPECT_EQ(relay.Output().find("Content conversion is off"), std::string::npos)
          << relay.Output();
      const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
      EXPECT_NE(log.find("service started."), std::string::npos) << log;
      EXPECT_EQ(log.find("Content conversion is off"), std::string::npos) << log;
    } else {
      EXPECT_NE(relay.Output().find("main: " + kOff + "\n"), std::string::npos) << relay.Output();
    }
  }
}

TEST_F(RelayProcessTest, TakenWebPortIsReportedAndEndsTheRelay) {
  auto taken = platform::TcpListener::Listen("0.0.0.0", FreePort());
  ASSERT_TRUE(taken);
  WriteSettings(taken->port());
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(relay.Start());
  // The relay flags the failure, then pauses before it ends; a stop signal
  // cuts the pause short.
  ASSERT_TRUE(WaitFor([&] { return StatusByte(prefix_, 2) == 1; })) << relay.Output();
  EXPECT_EQ(StatusByte(prefix_, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_.file("MMSSOCK.ERR")); }));
  relay.Kill(SIGTERM);
  int code = 0;
  ASSERT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, -1);
  const std::string log = ReadFile(dir_.file("PLENKODEBUG.LOG"));
  EXPECT_NE(log.find("main:  Error "), std::string::npos) << log;
  EXPECT_NE(log.find(" from socket bind\r\n"), std::string::npos) << log;
}

// A relay started by hand whose web port is taken says why on its terminal at
// once, with the debug log off, while it waits out its pause.
TEST_F(RelayProcessTest, ATakenWebPortIsToldOnTheTerminalAtOnce) {
  const uint16_t port = FreePort();
  auto taken = platform::TcpListener::Listen("0.0.0.0", port);
  ASSERT_TRUE(taken);
  WriteFile(dir_.file("PLENKO.INI"), "[PLENKO]\r\nWebPort=" + std::to_string(port) + "\r\n");
  ProgramProcess relay("plenko", dir_.path(), prefix_);
  ASSERT_TRUE(relay.Start());
  const std::string why =
      " not started, unable to allocate web port " + std::to_string(port) + "\n";
  ASSERT_TRUE(WaitFor([&] { return relay.Output().find(why) != std::string::npos; }))
      << relay.Output();
  EXPECT_TRUE(relay.Running());
  EXPECT_NE(relay.Output().find(" from socket bind\n"), std::string::npos) << relay.Output();
  relay.Kill(SIGTERM);
  int code = 0;
  ASSERT_TRUE(relay.WaitExit(&code));
  EXPECT_EQ(code, -1);
  // A thread started before the port was tried writes debug lines: with the
  // debug log off, none of them reached the terminal.
  for (const char* line : {": Thread started\n", ": Thread ended\n"}) {
    EXPECT_EQ(relay.Output().find(line), std::string::npos) << relay.Output();
  }
}

}  // namespace
