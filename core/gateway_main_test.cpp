// The gateway's start-up run in-process on the injectable clock: a busy web
// port ends the program after its 30-second wait, and the failure is reported
// once a day; a thread and job table with an entry missing is refused.
#include "core/gateway_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/gateway_state.h"
#include "platform/os/clock.h"
#include "platform/os/test_dir.h"
#include "tests/support/free_port.h"

namespace gw {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Every entry of the table filled with a procedure that does nothing.
GatewayThreadProcs IdleTable() {
  GatewayThreadProcs p;
  p.listen_web = p.listen_web_ssl = p.listen_smpp =
      p.listen_smpp_ssl = [](platform::TcpListener&) {};
  p.open_sms_out_log = p.housekeeping = p.close_traffic_logs = [] {};
  p.process_modem = p.inbound_sms = p.inbound_mms = p.scan_alerts = [](int) {};
  return p;
}

TEST(RunGateway, TableWithAnEntryMissingIsRefusedBeforeAnythingStarts) {
  EXPECT_EQ(MissingGatewayThreadProcs(IdleTable()), std::vector<std::string>{});
  GatewayThreadProcs procs = IdleTable();
  procs.inbound_mms = nullptr;
  procs.close_traffic_logs = nullptr;
  EXPECT_EQ(MissingGatewayThreadProcs(procs),
            (std::vector<std::string>{"ThreadProcessInboundMMS", "CloseTrafficLogs"}));

  platform::TempDir dir;
  setenv("TIRZEL_PROGRAM_DIR", dir.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunGateway(procs), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Start-up refused: the gateway's thread and job table has no "
            "ThreadProcessInboundMMS, CloseTrafficLogs.\n");
  EXPECT_EQ(Gateway().status_area, nullptr);
  EXPECT_FALSE(std::ifstream(dir.path() + "/EVENTLOG.LOG").good());
}

TEST(RunGateway, BusyWebPortEndsAfterThirtySecondsAndReportsOncePerDay) {
  platform::TempDir dir;
  setenv("TIRZEL_PROGRAM_DIR", dir.path().c_str(), 1);
  setenv("TIRZEL_SHM_PREFIX", ("gwmain" + std::to_string(getpid())).c_str(), 1);

  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(::testing_support::FreePort());
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  unsigned port = ntohs(a.sin_port);
  std::ofstream(dir.path() + "/GORVAN.INI") << "[GORVAN]\r\nWebPort=" << port << "\r\n";

  // The marker file carries the real time of its last write, so the fake
  // clock starts on the real day: at its noon, so that the 30 seconds of a
  // run never carry it into the next day.
  const std::time_t now = std::time(nullptr);
  std::tm noon{};
  localtime_r(&now, &noon);
  noon.tm_hour = 12;
  noon.tm_min = 0;
  noon.tm_sec = 0;
  noon.tm_isdst = -1;
  platform::FakeClock clock(std::chrono::system_clock::from_time_t(std::mktime(&noon)));
  platform::ScopedClock scoped(&clock);
  auto start = clock.Now();
  EXPECT_EQ(RunGateway(IdleTable()), -1);
  EXPECT_GE(clock.Now() - start, std::chrono::seconds(30));
  std::string text = "Tirzel Messaging Gateway v7.3.1 not started, unable to allocate web port " +
                     std::to_string(port);
  EXPECT_EQ(Count(Slurp(dir.path() + "/EVENTLOG.LOG"), text), 1u);
  EXPECT_TRUE(std::ifstream(dir.path() + "/SOCKET.ERR").good());

  // The same day: no second report. The next day: reported again.
  Gateway().stop.store(false);
  EXPECT_EQ(RunGateway(IdleTable()), -1);
  EXPECT_EQ(Count(Slurp(dir.path() + "/EVENTLOG.LOG"), text), 1u);
  clock.Advance(std::chrono::hours(24));
  Gateway().stop.store(false);
  EXPECT_EQ(RunGateway(IdleTable()), -1);
  EXPECT_EQ(Count(Slurp(dir.path() + "/EVENTLOG.LOG"), text), 2u);
  close(busy);
}

}  // namespace
}  // namespace gw
