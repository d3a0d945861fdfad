#include "wsp/connection_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ras/ras.h"

namespace varsk {
namespace {

// Records the route commands instead of running them.
class RecordingRas : public platform::RasBackend {
 public:
  std::vector<std::string> commands;
  bool fail = false;
  bool Available() override { return true; }
  std::string UnavailableReason() override { return ""; }
  int Dial(const platform::RasDialParams&, std::string*) override { return 0; }
  bool IsConnected(std::string_view) override { return false; }
  void HangUp(std::string_view) override {}
  std::vector<std::string> Entries() override { return {}; }
  std::string EntryDevice(std::string_view) override { return ""; }
  std::pair<std::string, std::string> EntryCredentials(std::string_view) override { return {}; }
  bool SetModemEntry(std::string_view, std::string_view, std::string_view) override { return true; }
  std::vector<platform::RasAdapter> Adapters() override { return {}; }
  std::vector<std::string> LocalAddresses() override { return {}; }
  bool DeleteHostRoute(std::string_view a) override {
    commands.push_back("DELETE " + std::string(a));
    return !fail;
  }
  bool AddHostRoute(std::string_view a, std::string_view hop) override {
    commands.push_back("ADD " + std::string(a) + " " + std::string(hop));
    return !fail;
  }
};

class ConnectionRouteTest : public testing::Test {
 protected:
  void SetUp() override { platform::SetRasBackend(&ras_); }
  void TearDown() override {
    for (const char* name : {"A", "B", "C"}) RemoveConnectionRoute(name);
    platform::SetRasBackend(nullptr);
  }
  RecordingRas ras_;
};

TEST_F(ConnectionRouteTest, ConnectionsToOneGatewayTakeTurns) {
  SetConnectionRoute("A", "10.0.0.9", "192.168.1.1");
  SetConnectionRoute("B", "10.0.0.9", "10.64.0.2");
  { RouteHold a("A"); }
  EXPECT_EQ(ras_.commands,
            (std::vector<std::string>{"DELETE 10.0.0.9", "ADD 10.0.0.9 192.168.1.1"}));
  ras_.commands.clear();
  { RouteHold b("b"); }  // names compare without regard to case
  EXPECT_EQ(ras_.commands, (std::vector<std::string>{"DELETE 10.0.0.9", "ADD 10.0.0.9 10.64.0.2"}));
  EXPECT_FALSE(InspectConnectionRoute("A").active);
  ras_.commands.clear();
  { RouteHold b("B"); }
  EXPECT_TRUE(ras_.commands.empty());

  // A redirect (new gateway, no next hop) clears the flag: the next send
  // routes the new address.
  SetConnectionRoute("B", "10.1.2.3", nullptr);
  { RouteHold b("B"); }
  EXPECT_EQ(ras_.commands, (std::vector<std::string>{"DELETE 10.1.2.3", "ADD 10.1.2.3 10.64.0.2"}));
  EXPECT_EQ(InspectConnectionRoute("B").users, 0);
}

TEST_F(ConnectionRouteTest, UnknownConnectionsTakeNoHold) {
  SetConnectionRoute("C", "10.0.0.9", nullptr);  // no next hop: no entry made
  { RouteHold c("C"); }
  { RouteHold none(nullptr); }
  EXPECT_TRUE(ras_.commands.empty());
  EXPECT_FALSE(InspectConnectionRoute("C").found);
}

TEST_F(ConnectionRouteTest, WaitsWhileTheOtherConnectionSends) {
  SetConnectionRoute("A", "10.0.0.9", "192.168.1.1");
  SetConnectionRoute("B", "10.0.0.9", "10.64.0.2");
  std::thread b_thread;
  {
    RouteHold a("A");
    b_thread = std::thread([] { RouteHold b("B"); });
    // B cannot take the route while A sends.
    for (int i = 0; i < 50 && ras_.commands.size() == 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(ras_.commands.size(), 2u);
    EXPECT_FALSE(InspectConnectionRoute("B").active);
  }
  b_thread.join();
  ASSERT_EQ(ras_.commands.size(), 4u);
  EXPECT_EQ(ras_.commands[3], "ADD 10.0.0.9 10.64.0.2");
}

TEST(RouteCommands, LinesForTheIpCommand) {
  EXPECT_EQ(platform::DeleteRouteCommand("10.0.0.9"), "ip route del 10.0.0.9/32");
  EXPECT_EQ(platform::AddRouteCommand("10.0.0.9", "192.168.1.1", ""),
            "ip route add 10.0.0.9/32 via 192.168.1.1");
  EXPECT_EQ(platform::AddRouteCommand("10.0.0.9", "10.64.0.2", "ppp0"),
            "ip route add 10.0.0.9/32 dev ppp0 src 10.64.0.2");
  const auto gateways = platform::ParseProcNetRoute(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n"
      "bad\n");
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0].first, "eth0");
  EXPECT_EQ(gateways[0].second, "192.168.1.1");
}

}  // namespace
}  // namespace varsk
