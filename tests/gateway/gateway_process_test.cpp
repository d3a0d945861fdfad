// The gateway program started as a real process: one instance per machine,
// stop through the status area, restart after a crash, the default web port,
// the SSL web port, the listening-socket failures and a system out of
// threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/os/shared_memory.h"
#include "platform/os/test_dir.h"
#include "tests/support/gateway_process.h"

namespace {

using testing_support::FreePort;
using testing_support::PortOpen;
using testing_support::ProgramProcess;
using testing_support::ReadFile;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::string UniquePrefix() {
  return "gwtest" + std::to_string(getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_";
}

std::string Ini(uint16_t web_port, const std::string& extra = "") {
  return "[GORVAN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web_port) + "\r\n" + extra;
}

std::optional<std::vector<uint8_t>> StatusBytes(const std::string& prefix) {
  setenv("TIRZEL_SHM_PREFIX", prefix.c_str(), 1);
  auto area = platform::SharedMemory::Open("TIRZEL_GORVAN_ShMem", 512);
  unsetenv("TIRZEL_SHM_PREFIX");
  if (!area) return std::nullopt;
  return std::vector<uint8_t>(area->data(), area->data() + 5);
}

std::string HttpGet(uint16_t port, const std::string& target = "/") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
    (void)!write(fd, req.data(), req.size());
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

class GatewayProcessTest : public ::testing::Test {
 protected:
  platform::TempDir dir_;
  std::string prefix_ = UniquePrefix();
};

TEST_F(GatewayProcessTest, SecondInstanceRefusedAndStopThroughStatusArea) {
  uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port));
  ProgramProcess first("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << first.Output();
  EXPECT_EQ(HttpGet(port).rfind("HTTP/1.0 ", 0), 0u);
  auto bytes = StatusBytes(prefix_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[1], 1);  // web server started
  EXPECT_EQ((*bytes)[0], 0);

  ProgramProcess second("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(second.Start());
  int code = 0;
  ASSERT_TRUE(second.WaitExit(&code));
  EXPECT_EQ(code, -1);
  EXPECT_NE(second.Output().find("Tirzel Messaging Gateway v7.3.1 is already active on this "
                                 "workstation."),
            std::string::npos);
  EXPECT_TRUE(first.Running());  // untouched by the second start

  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  ASSERT_TRUE(first.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
  std::string out = first.Output();
  // Its last line, whole: the terminal's prompt comes on a line of its own.
  EXPECT_TRUE(out.ends_with("Shutdown complete!\n")) << out;
  std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("Tirzel Messaging Gateway v7.3.1 service started.  Using web port " +
                        std::to_string(port) + "."),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("service stopped."), std::string::npos);
  std::string debug = ReadFile(dir_.file("SMSDEBUG.LOG"));
  EXPECT_NE(debug.find("Web server started on port number " + std::to_string(port)),
            std::string::npos);
}

TEST_F(GatewayProcessTest, RestartAfterKillAndSignalStop) {
  uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port));
  {
    ProgramProcess first("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(port); }));
    first.Kill(SIGKILL);
    int code = 0;
    ASSERT_TRUE(first.WaitExit(&code));
  }
  ProgramProcess again("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << again.Output();
  again.Kill(SIGTERM);
  int code = 1;
  ASSERT_TRUE(again.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
  EXPECT_NE(again.Output().find("HandlerRoutine: Initiating shutdown..."), std::string::npos);
}

TEST_F(GatewayProcessTest, DefaultWebPort8800) {
  if (PortOpen(8800)) GTEST_SKIP() << "port 8800 is taken on this machine";
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(8800); })) << gw.Output();
  EXPECT_EQ(HttpGet(8800).rfind("HTTP/1.0 ", 0), 0u);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
}

TEST_F(GatewayProcessTest, SslWebPortAnswersOpensslClient) {
  // Make a certificate in the instance's directory with the SSL library.
  ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  ASSERT_FALSE(ReadFile(dir_.file("SSL.CRT")).empty());

  uint16_t port = FreePort(), ssl_port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port, "WebPortSSL=" + std::to_string(ssl_port) + "\r\n"));
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(ssl_port); })) << gw.Output();
  std::string reply_file = dir_.file("s_client.txt");
  std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet "
                    "-connect 127.0.0.1:" +
                    std::to_string(ssl_port) + " > " + reply_file + " 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << ReadFile(reply_file);
  EXPECT_NE(ReadFile(reply_file).find("HTTP/1.0 "), std::string::npos) << ReadFile(reply_file);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
  std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("Using web SSL port " + std::to_string(ssl_port) + "."), std::string::npos);
}

TEST_F(GatewayProcessTest, NoSslListenerWithoutCertificate) {
  uint16_t port = FreePort(), ssl_port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port, "WebPortSSL=" + std::to_string(ssl_port) + "\r\n"));
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); }));
  EXPECT_FALSE(PortOpen(ssl_port));
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile(dir_.file("EVENTLOG.LOG")).find("SSL port"), std::string::npos);
}

}  // namespace

namespace {

// Puts a stand-in SMPP library of the given variant into the program directory.
void InstallSmppLibrary(const std::string& dir, const std::string& variant) {
  std::string lib = ReadFile(std::string(GW_TESTLIBS_DIR) + "/" + variant + "/liboskelt.so");
  ASSERT_FALSE(lib.empty());
  WriteFile(dir + "/liboskelt.so", lib);
}

// Holds a port busy with a listening socket.
struct BusyPort {
  int fd = -1;
  uint16_t port = 0;
  BusyPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(FreePort());
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 1);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd); }
};

TEST_F(GatewayProcessTest, BusySmppPortReportedAndGatewayRuns) {
  InstallSmppLibrary(dir_.path(), "complete");
  uint16_t port = FreePort();
  BusyPort busy;
  WriteFile(dir_.file("GORVAN.INI"), Ini(port, "SMPPPort=" + std::to_string(busy.port) + "\r\n"));
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("EVENTLOG.LOG")).find("service started.") != std::string::npos;
  }));
  std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("SMPP server not started, unable to allocate port " +
                        std::to_string(busy.port)),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("Using SMPP port"), std::string::npos);
  auto bytes = StatusBytes(prefix_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[4], 1);
  EXPECT_EQ((*bytes)[3], 0);
  EXPECT_TRUE(gw.Running());
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
}

TEST_F(GatewayProcessTest, SmppPortOpensOnlyWithACompleteLibrary) {
  struct Case {
    const char* variant;
    bool opens;
  } cases[] = {{"complete", true}, {"no_activity_callback", true}, {"no_check_link_status", false}};
  for (const auto& c : cases) {
    platform::TempDir dir;
    InstallSmppLibrary(dir.path(), c.variant);
    uint16_t port = FreePort(), smpp_port = FreePort();
    WriteFile(dir.file("GORVAN.INI"), Ini(port, "SMPPPort=" + std::to_string(smpp_port) + "\r\n"));
    ProgramProcess gw("gorvans", dir.path(), prefix_ + c.variant);
    ASSERT_TRUE(gw.Start());
    // The start event is reported once every listening socket is settled.
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(dir.file("EVENTLOG.LOG")).find("service started.") != std::string::npos;
    })) << gw.Output();
    EXPECT_EQ(PortOpen(smpp_port), c.opens) << c.variant;
    if (c.opens) {
      auto bytes = StatusBytes(prefix_ + c.variant);
      ASSERT_TRUE(bytes);
      EXPECT_EQ((*bytes)[3], 1);
    }
    ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_ + c.variant));
    int code = 1;
    ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
    if (c.opens) {
      EXPECT_NE(ReadFile(dir.file("EVENTLOG.LOG")).find("Using SMPP port " +
                                                         std::to_string(smpp_port) + "."),
                std::string::npos);
    }
  }
}

}  // namespace

namespace {

TEST_F(GatewayProcessTest, BusySmppSslPortReportedWhilePlainSmppServes) {
  ASSERT_EQ(testing_support::MakeServerCertificate(dir_.path()), "");
  InstallSmppLibrary(dir_.path(), "complete");
  uint16_t port = FreePort(), smpp_port = FreePort();
  BusyPort busy;
  WriteFile(dir_.file("GORVAN.INI"),
            Ini(port, "SMPPPort=" + std::to_string(smpp_port) +
                          "\r\nSMPPPortSSL=" + std::to_string(busy.port) + "\r\n"));
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir_.file("EVENTLOG.LOG")).find("service started.") != std::string::npos;
  })) << gw.Output();
  std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  EXPECT_NE(events.find("SMPP SSL server not started, unable to allocate port " +
                        std::to_string(busy.port)),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("Using SMPP port " + std::to_string(smpp_port) + "."), std::string::npos);
  EXPECT_TRUE(PortOpen(smpp_port));
  auto bytes = StatusBytes(prefix_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[3], 1);
  EXPECT_EQ((*bytes)[4], 1);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  EXPECT_EQ(code, 0);
}

// Holds a port of the test's own with a listening socket on every address.
struct HeldPort {
  uint16_t port = FreePort();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    held = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0;
  }
  ~HeldPort() { close(fd); }
  bool held = false;
};

// A gateway started by hand whose web port is taken says why on its
// terminal at once, with the debug log off, each time it is started (the
// event goes out once a day); it flags the failure in its status area and
// ends with -1 after its pause.
TEST_F(GatewayProcessTest, ATakenWebPortIsToldOnTheTerminalAtOnce) {
  HeldPort taken;
  ASSERT_TRUE(taken.held);
  WriteFile(dir_.file("GORVAN.INI"), "[GORVAN]\r\nWebPort=" + std::to_string(taken.port) + "\r\n");
  const std::string why =
      "main: Tirzel Messaging Gateway v7.3.1 not started, unable to allocate "
      "web port " +
      std::to_string(taken.port) + "\n";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ProgramProcess gw("gorvans", dir_.path(), prefix_);
    ASSERT_TRUE(gw.Start());
    ASSERT_TRUE(WaitFor([&] { return gw.Output().find(why) != std::string::npos; })) << gw.Output();
    // Told while it waits out its pause, not when it ends.
    EXPECT_TRUE(gw.Running());
    EXPECT_NE(gw.Output().find("main: Error 98 from socket bind\n"), std::string::npos)
        << gw.Output();
    auto bytes = StatusBytes(prefix_);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[2], 1);  // web port failed
    EXPECT_EQ((*bytes)[1], 0);
    int code = 0;
    if (start == 2) {
      gw.Kill(SIGKILL);  // its end was seen the first time
      ASSERT_TRUE(gw.WaitExit(&code));
      continue;
    }
    ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(90)));
    EXPECT_EQ(code, -1);
  }
  const std::string events = ReadFile(dir_.file("EVENTLOG.LOG"));
  const std::string event = "not started, unable to allocate web port";
  EXPECT_NE(events.find(event), std::string::npos) << events;
  EXPECT_EQ(events.find(event), events.rfind(event)) << events;  // once a day
}

// The mode of a file, 0 when it is missing.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every log the gateway writes (event log, debug log and its roll-over,
// traffic logs) is its owner's alone: made so, and logs an earlier version
// left readable to all are tightened when the gateway next writes them,
// keeping what they hold.
TEST_F(GatewayProcessTest, LogsAreReadableByTheirOwnerOnly) {
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  char smsout[32];
  std::strftime(smsout, sizeof smsout, "SMSOUT-%Y%m%d.LOG", &today);
  const std::vector<std::string> old_logs = {"EVENTLOG.LOG", "SMSDEBUG.LOG", smsout};
  for (const std::string& name : old_logs) {
    WriteFile(dir_.file(name), "kept from before\n");
    std::filesystem::permissions(dir_.file(name), std::filesystem::perms(0644));
  }
  const uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port));
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();
  EXPECT_EQ(HttpGet(port).rfind("HTTP/1.0 ", 0), 0u);
  ASSERT_TRUE(testing_support::RequestGatewayStop(prefix_));
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(10)));
  // The debug log of before is its roll-over now.
  EXPECT_EQ(ReadFile(dir_.file("SMSDEBUG.BAK")), "kept from before\n");
  EXPECT_EQ(ReadFile(dir_.file("EVENTLOG.LOG")).rfind("kept from before\n", 0), 0u);
  EXPECT_EQ(ReadFile(dir_.file(smsout)).rfind("kept from before\n", 0), 0u);
  size_t logs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string ext = e.path().extension().string();
    if (ext != ".LOG" && ext != ".BAK") continue;
    ++logs;
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path().filename();
  }
  EXPECT_GE(logs, 4u);  // the three above and the debug log's roll-over
}

// A system out of threads: the gateway serves on the worker it has, logs
// the message it took on the console without a thread for the echo, and
// stops in order. A web worker stays a minute after its request, so the
// first request leaves one for the second.
TEST_F(GatewayProcessTest, WithoutThreadsToBeHadItServesOnItsWorkerAndStopsInOrder) {
  const uint16_t port = FreePort();
  WriteFile(dir_.file("GORVAN.INI"), Ini(port));
  const std::string no_threads = dir_.file("no-threads");
  ProgramProcess gw("gorvans", dir_.path(), prefix_);
  gw.SetEnv("LD_PRELOAD", GW_NO_THREADS_PRELOAD);
  gw.SetEnv("GW_NO_THREADS", no_threads);
  ASSERT_TRUE(gw.Start());
  ASSERT_TRUE(WaitFor([&] { return PortOpen(port); })) << gw.Output();
  EXPECT_EQ(HttpGet(port).rfind("HTTP/1.0 ", 0), 0u);
  WriteFile(no_threads, "");
  const std::string reply = HttpGet(port, "/?Phone=%2B4479&Text=alone");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply << gw.Output();
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  char smsweb[32];
  std::strftime(smsweb, sizeof smsweb, "SMSWEB-%Y%m%d.LOG", &today);
  std::string line = ReadFile(dir_.file(smsweb));
  ASSERT_TRUE(line.ends_with("\r\n")) << line;
  line.resize(line.size() - 2);
  EXPECT_TRUE(WaitFor([&] { return gw.Output().find(line + "\n") != std::string::npos; }))
      << gw.Output();
  gw.Kill(SIGTERM);
  int code = 1;
  ASSERT_TRUE(gw.WaitExit(&code, std::chrono::seconds(30)));
  const std::string out = gw.Output();
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(out.ends_with("Shutdown complete!\n")) << out;
  EXPECT_NE(out.find("no thread to be had"), std::string::npos) << out;
}

}  // namespace
